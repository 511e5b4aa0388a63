// The daemon's PID file, locked for as long as the daemon runs, so a second
// daemon finds out before it touches the file or the ADS socket.
#pragma once

#include <sys/types.h>

#include <string>

namespace QuillProxy {

class PidFile {
public:
  PidFile() = default;
  // Closing lets go of the lock.
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Opens path (created with mode 0666 less the umask when missing, never
  // truncated here) and takes an exclusive lock without waiting. False when
  // another process holds it; Ombrix::IOException naming the file on any
  // other failure.
  bool Lock(const std::string& path);
  // Replaces the content with pid as decimal text, without a newline.
  // Ombrix::IOException naming the file on failure.
  void Write(pid_t pid);

private:
  std::string mPath;
  int mFd = -1;
};

}  // namespace QuillProxy
