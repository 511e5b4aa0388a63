#include "apps/quillproxy/packetSniffer.h"

namespace QuillProxy {

// No capture runs yet, so there is nothing to stop.
void StopPacketSniffers() {}

}  // namespace QuillProxy
