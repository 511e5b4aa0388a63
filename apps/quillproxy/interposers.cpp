#include "apps/quillproxy/interposers.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ombrix/exception.h"
#include "ombrix/logging.h"

namespace QuillProxy {
namespace {

constexpr uint32_t kIPv4BoundBit = 1;
constexpr uint32_t kIPv6BoundBit = 2;

// Bits are only ever set, so readers need no lock.
std::atomic<uint32_t> gBindFlags{0};

using BindFunction = int (*)(int, const struct sockaddr*, socklen_t);

std::string ErrnoText(int error) { return Ombrix::SystemErrorCode(error).GetText(); }

// The ADS socket is Envoy's alone: mode 0700, owned by Envoy's user. A failure
// only leaves a log line; the socket stays usable by root.
void RestrictAdsSocket() {
  using Ombrix::Logging::sDefaultLogger;
  if (chmod(kAdsSocketPath, 0700) != 0) {
    int error = errno;
    OMBRIX_LOG(sDefaultLogger, 3, "chmod: %1: %2", kAdsSocketPath, ErrnoText(error));
    return;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwnam_r(kAdsSocketUser, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    OMBRIX_LOG(sDefaultLogger, 3, "user %1 does not exist", kAdsSocketUser);
    return;
  }
  if (chown(kAdsSocketPath, found->pw_uid, found->pw_gid) != 0) {
    int error = errno;
    OMBRIX_LOG(sDefaultLogger, 3, "chown: changing ownership of %1: %2", kAdsSocketPath,
               ErrnoText(error));
  }
}

bool IsAdsSocketAddress(const struct sockaddr* address, socklen_t length) noexcept {
  constexpr size_t kPathOffset = offsetof(struct sockaddr_un, sun_path);
  if (length <= kPathOffset) {
    return false;
  }
  const auto* unixAddress = reinterpret_cast<const struct sockaddr_un*>(address);
  size_t pathLength = strnlen(unixAddress->sun_path, length - kPathOffset);
  return pathLength == sizeof kAdsSocketPath - 1 &&
         std::memcmp(unixAddress->sun_path, kAdsSocketPath, pathLength) == 0;
}

}  // namespace

bool IsIPv4Bound() { return (gBindFlags.load() & kIPv4BoundBit) != 0; }
bool IsIPv6Bound() { return (gBindFlags.load() & kIPv6BoundBit) != 0; }

}  // namespace QuillProxy

// Every bind in the process, gRPC's included, comes through here.
extern "C" __attribute__((visibility("default"))) int bind(int socket,
                                                           const struct sockaddr* address,
                                                           socklen_t length) noexcept {
  // Looked up at every call: cheap next to a bind, and no state to race on.
  auto next = reinterpret_cast<QuillProxy::BindFunction>(dlsym(RTLD_NEXT, "bind"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  int result = next(socket, address, length);
  if (result != 0 || address == nullptr) {
    return result;
  }
  switch (address->sa_family) {
    case AF_INET:
      QuillProxy::gBindFlags.fetch_or(QuillProxy::kIPv4BoundBit);
      break;
    case AF_INET6:
      QuillProxy::gBindFlags.fetch_or(QuillProxy::kIPv6BoundBit);
      break;
    case AF_UNIX:
      if (QuillProxy::IsAdsSocketAddress(address, length)) {
        QuillProxy::RestrictAdsSocket();
      }
      break;
    default:
      break;
  }
  return 0;
}

// No thread of the process gets a name, gRPC's included.
extern "C" __attribute__((visibility("default"))) int pthread_setname_np(pthread_t, const char*) noexcept {
  return 0;
}
