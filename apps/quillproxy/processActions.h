// What the daemon does when asked to stop and when the process ends.
#pragma once

namespace QuillProxy {

// SIGINT and SIGTERM: ends the run loop and the packet capture.
void ShutdownAction();

// Registered with the core library's exit handler.
void ExitAction();

}  // namespace QuillProxy
