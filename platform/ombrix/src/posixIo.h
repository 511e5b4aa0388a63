// Descriptor helpers shared by the sources of this library (not installed).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace Ombrix {
namespace Internal {

// Owns one file descriptor and closes it when destroyed.
class UniqueFd {
public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : mFd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : mFd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return mFd; }
  bool IsOpen() const noexcept { return mFd >= 0; }
  int Release() noexcept { return std::exchange(mFd, -1); }
  void Reset(int fd = -1) noexcept {
    const int old = std::exchange(mFd, fd);
    if (old >= 0) {
      ::close(old);  // Linux frees the descriptor even on EINTR: never retry
    }
  }

private:
  int mFd = -1;
};

// Opens path, retrying on EINTR; -1 with errno set on failure.
inline int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of data; false with errno set when a write failed.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Reads up to size bytes; -1 with errno set on failure.
inline ssize_t ReadRetrying(int fd, char* buffer, size_t size) {
  ssize_t count;
  do {
    count = ::read(fd, buffer, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

// Appends everything up to the end of fd to out; false with errno set on failure.
inline bool ReadAll(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    const ssize_t count = ReadRetrying(fd, buffer, sizeof buffer);
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      return true;
    }
    out.append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace Internal
}  // namespace Ombrix
