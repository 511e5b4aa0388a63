// Packet capture control, as the start-up and shutdown paths see it.
#pragma once

namespace QuillProxy {

// Stops every running capture; harmless when none runs.
void StopPacketSniffers();

}  // namespace QuillProxy
