// The process entry of the daemon.
#pragma once

namespace QuillProxy {

inline constexpr const char kLogDirectory[] = "/var/log/korvan/quillproxy";
inline constexpr const char kPidFilePath[] = "/var/run/korvan/korvan-quillproxy.PID";
inline constexpr const char kSerialQueueName[] = "quillproxy.serial.queue";
// The core thread pool's stacks: what runs there keeps big buffers elsewhere.
inline constexpr int kThreadPoolStackSizeKb = 96;

}  // namespace QuillProxy

// Runs the daemon until a shutdown request; 0 after a normal shutdown, 1 after
// a start-up or run-time failure. With parseOptions false the command line is
// not read.
int Quill_Main(int argc, char** argv, bool parseOptions);
