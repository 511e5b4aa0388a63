/*
 * Takes the PID file's exclusive flock without waiting and rewrites its content. System-call
 * failures become Ombrix::IOException texts that name the step and the file. Write works only
 * after a successful Lock.
 */
#include "apps/quillproxy/pidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "ombrix/exception.h"

namespace QuillProxy {

namespace {

// Gives "Cannot <what> <path>: <error text>". The error arrives as an argument because the caller
// may make other calls, such as close, that change errno after the failing one.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw Ombrix::IOException("Cannot " + what + " " + path + ": " + Ombrix::SystemErrorCode(error).GetText());
}

}  // namespace

PidFile::~PidFile() {
  if (mFd >= 0) {
    ::close(mFd);
  }
}

bool PidFile::Lock(const std::string& path) {
  mPath = path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    Fail("open", path, errno);
  }
  // On any lock failure the new fd is closed before returning or throwing. A descriptor from an
  // earlier Lock stays as it was. EWOULDBLOCK means another process holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return false;
    }
    Fail("lock", path, error);
  }
  // An earlier descriptor is released only once the new lock is held.
  if (mFd >= 0) {
    ::close(mFd);
  }
  mFd = fd;
  return true;
}

void PidFile::Write(pid_t pid) {
  if (mFd < 0) {
    throw Ombrix::IOException("Cannot write " + mPath + ": it is not locked");
  }
  const std::string text = std::to_string(pid);
  // The content is cut to zero first. pwrite then writes at explicit offsets counted from 0, so a
  // short write resumes where it stopped, and EINTR retries.
  if (::ftruncate(mFd, 0) != 0) {
    Fail("truncate", mPath, errno);
  }
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t result =
        ::pwrite(mFd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      Fail("write", mPath, errno);
    }
    written += static_cast<size_t>(result);
  }
}

}  // namespace QuillProxy
