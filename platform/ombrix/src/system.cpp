/*
 * Host implementations of the system layer. A factory makes listening sockets, file readers and
 * writers, and path-based file handles. Alongside it are durable replace and rename, condition
 * waits on MutexValue, clocks and the host name. GetSystemFactory returns the factory passed to
 * SetSystemFactory while one is set, otherwise a static host factory. Failures throw IOException
 * or SystemException carrying the errno text.
 */
#include "ombrix/system.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

#include "ombrix/exception.h"
#include "posixIo.h"

namespace Ombrix {
namespace System {
namespace {

// Reads errno, so it must be called before anything else can change it.
std::string ErrnoText() { return SystemErrorCode().GetText(); }

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

struct DirDeleter {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// Holds at most one listening socket; GetDescriptor returns -1 until Bind succeeds.
class HostServerSocket final : public ServerSocket {
public:
  // An empty host means every local address, through AI_PASSIVE. IPv4 entries are moved first
  // while keeping the resolver's order otherwise, and the first address that listens is kept. The
  // move into mSocket closes a socket from an earlier Bind. With no candidates the error is
  // EADDRNOTAVAIL; otherwise it is the last candidate's errno.
  void Bind(const std::string& host, int port) override {
    const std::string where = host + ":" + std::to_string(port);
    if (port < 0 || port > 65535) {
      throw InvalidArgumentException("Invalid port in " + where);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // AI_NUMERICSERV: the service is always a number, so no service lookup is done.
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
      throw Exception("Cannot resolve " + host + ": " + ::gai_strerror(status));
    }
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

    std::vector<const addrinfo*> candidates;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
      candidates.push_back(entry);
    }
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const addrinfo* entry) { return entry->ai_family == AF_INET; });

    int lastError = EADDRNOTAVAIL;
    for (const addrinfo* candidate : candidates) {
      Internal::UniqueFd socket = TryListen(*candidate);
      if (socket.IsOpen()) {
        mSocket = std::move(socket);
        return;
      }
      lastError = errno;
    }
    throw SystemException("bind " + where, SystemErrorCode(lastError));
  }

  std::string GetLocalEndpoint() const override {
    if (!mSocket.IsOpen()) {
      return {};
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(mSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, &address, sizeof v6);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }

  int GetDescriptor() const override { return mSocket.Get(); }

private:
  // A listening socket on the address, or a closed one with errno set.
  static Internal::UniqueFd TryListen(const addrinfo& address) {
    // SO_REUSEADDR allows a rebind while old connections linger in TIME_WAIT. IPV6_V6ONLY keeps an
    // IPv6 socket from also taking IPv4 on the port, which the IPv4 candidate may hold.
    Internal::UniqueFd socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
    if (!socket.IsOpen()) {
      return socket;
    }
    const int on = 1;
    bool ready = ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    if (ready && address.ai_family == AF_INET6) {
      ready = ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
    }
    // Plain ::bind: the process may interpose it.
    ready = ready && ::bind(socket.Get(), address.ai_addr, address.ai_addrlen) == 0 &&
            ::listen(socket.Get(), SOMAXCONN) == 0;
    if (!ready) {
      // close() in Reset may change errno, and Bind reads it after this returns.
      const int error = errno;
      socket.Reset();
      errno = error;
    }
    return socket;
  }

  Internal::UniqueFd mSocket;
};

class FileWriter final : public Writer {
public:
  FileWriter(std::string path, Internal::UniqueFd file) : mPath(std::move(path)), mFile(std::move(file)) {}

  // Throws after Close, since the descriptor is then gone.
  void Write(std::string_view data) override {
    if (!mFile.IsOpen()) {
      throw IOException("Cannot write " + mPath + ": the file is closed");
    }
    if (!Internal::WriteAll(mFile.Get(), data)) {
      throw IOException("Cannot write " + mPath + ": " + ErrnoText());
    }
  }

  void Sync() override {
    if (!mFile.IsOpen()) {
      throw IOException("Cannot sync " + mPath + ": the file is closed");
    }
    if (::fsync(mFile.Get()) != 0) {
      throw IOException("Cannot sync " + mPath + ": " + ErrnoText());
    }
  }

  // Release hands the descriptor to close before the call, so it counts as closed even when close
  // fails, and a second Close does nothing. EINTR is not reported.
  void Close() override {
    if (mFile.IsOpen() && ::close(mFile.Release()) != 0 && errno != EINTR) {
      throw IOException("Cannot close " + mPath + ": " + ErrnoText());
    }
  }

private:
  const std::string mPath;
  Internal::UniqueFd mFile;
};

class FileReader final : public Reader {
public:
  FileReader(std::string path, Internal::UniqueFd file) : mPath(std::move(path)), mFile(std::move(file)) {}

  // Returns 0 at end of file; a read error throws with errno.
  size_t Read(char* buffer, size_t size) override {
    const ssize_t count = Internal::ReadRetrying(mFile.Get(), buffer, size);
    if (count < 0) {
      throw IOException("Cannot read " + mPath + ": " + ErrnoText());
    }
    return static_cast<size_t>(count);
  }

private:
  const std::string mPath;
  Internal::UniqueFd mFile;
};

FileTooLargeException TooLarge(const std::string& path, uint64_t maxBytes) {
  return FileTooLargeException("Cannot read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
}

// A reader that refuses to go past a byte limit, so a file that keeps
// growing cannot make its reader take without end.
class BoundedFileReader final : public Reader {
public:
  BoundedFileReader(std::string path, Internal::UniqueFd file, uint64_t maxBytes)
      : mPath(std::move(path)), mFile(std::move(file)), mLeft(maxBytes), mMaxBytes(maxBytes) {}

  // For maxBytes 10 and an 11-byte file read with a 64-byte buffer, asked is min(64, 11) = 11. The
  // count 11 is more than mLeft 10, so it throws. Once exactly 10 bytes are read, the next call
  // asks 1 byte: 0 means the end, 1 throws.
  size_t Read(char* buffer, size_t size) override {
    if (size == 0) {
      return 0;
    }
    // One byte past the limit is asked for, to tell a file of exactly the
    // limit from a longer one.
    const size_t asked = static_cast<size_t>(std::min<uint64_t>(size, mLeft + 1));
    const ssize_t count = Internal::ReadRetrying(mFile.Get(), buffer, asked);
    if (count < 0) {
      throw IOException("Cannot read " + mPath + ": " + ErrnoText());
    }
    if (static_cast<uint64_t>(count) > mLeft) {
      throw TooLarge(mPath, mMaxBytes);
    }
    mLeft -= static_cast<uint64_t>(count);
    return static_cast<size_t>(count);
  }

private:
  const std::string mPath;
  Internal::UniqueFd mFile;
  uint64_t mLeft;
  const uint64_t mMaxBytes;
};

// Keeps only the path: each call looks it up again, so the answers follow whatever is at the path
// now.
class HostFile final : public File {
public:
  explicit HostFile(std::string path) : mPath(std::move(path)) {}

  const std::string& GetPath() const override { return mPath; }

  bool Exists() const override {
    struct stat status {};
    return ::stat(mPath.c_str(), &status) == 0;
  }

  bool IsDirectory() const override {
    struct stat status {};
    return ::stat(mPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }

  // Microseconds since the epoch; throws when stat fails, while Exists and IsDirectory return
  // false instead.
  int64_t GetModificationTime() const override {
    struct stat status {};
    if (::stat(mPath.c_str(), &status) != 0) {
      throw IOException("Cannot stat " + mPath + ": " + ErrnoText());
    }
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000 + status.st_mtim.tv_nsec / 1000;
  }

  // lstat, so a symbolic link is removed itself and not its target. A folder is removed only when
  // empty; false on any failure.
  bool Delete() override {
    struct stat status {};
    if (::lstat(mPath.c_str(), &status) != 0) {
      return false;
    }
    return (S_ISDIR(status.st_mode) ? ::rmdir(mPath.c_str()) : ::unlink(mPath.c_str())) == 0;
  }

  // nullptr when rename fails. This object keeps its old path either way.
  Ref<File> Rename(const std::string& newPath) override {
    if (::rename(mPath.c_str(), newPath.c_str()) != 0) {
      return nullptr;
    }
    return MakeRef<HostFile>(newPath);
  }

private:
  const std::string mPath;
};

// The mode a permission text stands for; "" is the default, 0666 (less the umask).
mode_t ParsePermissions(const std::string& permissions, const std::string& path) {
  if (permissions.empty()) {
    return 0666;
  }
  if (permissions == "0600") {
    return 0600;
  }
  if (permissions == "0644") {
    return 0644;
  }
  throw InvalidArgumentException("Unsupported permissions '" + permissions + "' for " + path);
}

// "a/b" gives "a", "/x" gives "/" and "x" gives ".".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Syncs a file or folder by path; false with errno set on failure.
bool SyncPath(const std::string& path, int flags) {
  Internal::UniqueFd fd(Internal::OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.IsOpen() || ::fsync(fd.Get()) != 0) {
    return false;
  }
  // Failing with EINTR still counts as success: the descriptor is freed and the data was already
  // synced.
  return ::close(fd.Release()) == 0 || errno == EINTR;
}

// Makes a new or renamed entry in the folder survive a crash, on top of the file's own contents.
void SyncDirectoryOf(const std::string& path, const std::string& what) {
  const std::string directory = DirectoryOf(path);
  if (!SyncPath(directory, O_DIRECTORY)) {
    throw IOException(what + ": cannot sync folder " + directory + ": " + ErrnoText());
  }
}

// Removes the file when destroyed, unless kept: no half-written sibling stays.
class RemovedUnlessKept {
public:
  explicit RemovedUnlessKept(std::string path) : mPath(std::move(path)) {}
  ~RemovedUnlessKept() {
    if (!mKept) {
      ::unlink(mPath.c_str());
    }
  }
  RemovedUnlessKept(const RemovedUnlessKept&) = delete;
  RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
  void Keep() { mKept = true; }

private:
  const std::string mPath;
  bool mKept = false;
};

// O_TRUNC empties an existing file, and mode applies only when the file is created.
Internal::UniqueFd OpenForWriting(const std::string& path, mode_t mode) {
  Internal::UniqueFd file(Internal::OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file.IsOpen()) {
    throw IOException("Cannot open " + path + " for writing: " + ErrnoText());
  }
  return file;
}

// Returns sorted names without "." and "..". errno is cleared before each readdir, because a null
// result means both the end and an error.
std::vector<std::string> ListHostDirectory(const std::string& path) {
  const std::unique_ptr<DIR, DirDeleter> directory(::opendir(path.c_str()));
  if (!directory) {
    throw IOException("Cannot open directory " + path + ": " + ErrnoText());
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) {
        throw IOException("Cannot read directory " + path + ": " + ErrnoText());
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class HostSystemFactory final : public SystemFactory {
public:
  void CreateServerSocket(Ref<ServerSocket>& out) override { out = MakeRef<HostServerSocket>(); }

  void OpenFileForWriting(const std::string& path, Ref<Writer>& out) override {
    out = MakeRef<FileWriter>(path, OpenForWriting(path, 0666));
  }

  // Empty permissions fall back to OpenFileForWriting with 0666, less the umask. An unsupported
  // text throws before anything is opened.
  void CreateFile(const std::string& path, const std::string& permissions, Ref<Writer>& out) override {
    if (permissions.empty()) {
      OpenFileForWriting(path, out);
      return;
    }
    const mode_t mode = ParsePermissions(permissions, path);
    Internal::UniqueFd file = OpenForWriting(path, mode);
    // The umask may have taken bits away, and an existing file keeps its mode.
    if (::fchmod(file.Get(), mode) != 0) {
      throw IOException("Cannot set permissions " + permissions + " on " + path + ": " + ErrnoText());
    }
    out = MakeRef<FileWriter>(path, std::move(file));
  }

  // O_EXCL makes the open fail with EEXIST when anything, even a dangling symbolic link, is
  // already at the path.
  void CreateNewFile(const std::string& path, Ref<Writer>& out) override {
    Internal::UniqueFd file(
        Internal::OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.IsOpen()) {
      throw IOException("Cannot create " + path + ": " + ErrnoText());
    }
    out = MakeRef<FileWriter>(path, std::move(file));
  }

  void OpenFileForReading(const std::string& path, Ref<Reader>& out) override { OpenForReading(path, 0, out); }

  void OpenFileForReadingNoFollow(const std::string& path, Ref<Reader>& out) override {
    OpenForReading(path, O_NOFOLLOW, out);
  }

  // The checks use fstat on the opened descriptor, so the file checked is the one that will be
  // read.
  void OpenRegularFileForReading(const std::string& path, uint64_t maxBytes, Ref<Reader>& out) override {
    // O_NONBLOCK lets the open of a FIFO return at once; O_NOCTTY keeps a
    // terminal from becoming ours. Neither changes how a regular file reads.
    Internal::UniqueFd file(
        Internal::OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.IsOpen()) {
      throw IOException("Cannot open " + path + " for reading: " + ErrnoText());
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
      throw IOException("Cannot stat " + path + ": " + ErrnoText());
    }
    if (!S_ISREG(status.st_mode)) {
      throw IOException("Cannot read " + path + ": not a regular file");
    }
    // Refused before anything is read; the reader still stops one that grows.
    if (static_cast<uint64_t>(status.st_size) > maxBytes) {
      throw TooLarge(path, maxBytes);
    }
    out = MakeRef<BoundedFileReader>(path, std::move(file), maxBytes);
  }

  void GetFile(const std::string& path, Ref<File>& out) override { out = MakeRef<HostFile>(path); }

  std::vector<std::string> ListDirectory(const std::string& path) override { return ListHostDirectory(path); }

private:
  static void OpenForReading(const std::string& path, int flags, Ref<Reader>& out) {
    Internal::UniqueFd file(Internal::OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (!file.IsOpen()) {
      throw IOException("Cannot open " + path + " for reading: " + ErrnoText());
    }
    out = MakeRef<FileReader>(path, std::move(file));
  }
};

// Not owned: the caller keeps the factory alive while it is set, and nullptr restores the host
// factory.
std::atomic<SystemFactory*> gFactoryOverride{nullptr};

int64_t ClockMicroseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

SystemFactory& GetSystemFactory() {
  static HostSystemFactory hostFactory;
  SystemFactory* factory = gFactoryOverride.load(std::memory_order_acquire);
  return factory != nullptr ? *factory : hostFactory;
}

void SetSystemFactory(SystemFactory* factory) { gFactoryOverride.store(factory, std::memory_order_release); }

// The caller must hold mutex.mMutex. adopt_lock lets wait unlock and relock it, and release()
// keeps the unique_lock from unlocking it on exit. Like any condition variable wait it can wake
// spuriously, so callers recheck their condition.
void Condition::Wait(MutexValue& mutex) {
  // The caller owns the lock before and after; the unique_lock only borrows it.
  std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
  mCondition.wait(lock);
  lock.release();
}

// false on timeout. A spurious wakeup also returns true.
bool Condition::WaitFor(MutexValue& mutex, int64_t timeoutMicroseconds) {
  std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
  const std::cv_status status = mCondition.wait_for(lock, std::chrono::microseconds(timeoutMicroseconds));
  lock.release();
  return status == std::cv_status::no_timeout;
}

// Writes the sibling, renames it over path, then syncs the folder. If the rename throws, the
// replacement's destructor removes the sibling.
void WriteFileDurably(const std::string& path, std::string_view content, const std::string& permissions) {
  DurableReplacement replacement(path, content, permissions);
  replacement.Rename();
  replacement.SyncFolder();
}

// The sibling is path plus ".new", so "/etc/a.conf" gets "/etc/a.conf.new". The permissions are
// checked before any file is touched. Any failure after the create throws, and removal unlinks the
// half-written sibling. Keep() hands that job to the destructor, which still removes the sibling
// unless Rename succeeds.
DurableReplacement::DurableReplacement(std::string path, std::string_view content, const std::string& permissions)
    : mPath(std::move(path)), mSibling(mPath + ".new") {
  const mode_t mode = ParsePermissions(permissions, mPath);
  const std::string what = "Cannot replace " + mPath;
  // A sibling left by a crash, or anything planted there, is not written through.
  if (::unlink(mSibling.c_str()) != 0 && errno != ENOENT) {
    throw IOException(what + ": cannot remove " + mSibling + ": " + ErrnoText());
  }
  Internal::UniqueFd file(
      Internal::OpenRetrying(mSibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file.IsOpen()) {
    throw IOException(what + ": cannot create " + mSibling + ": " + ErrnoText());
  }
  RemovedUnlessKept removal(mSibling);
  // The umask may have taken bits away from an explicit mode.
  if (!permissions.empty() && ::fchmod(file.Get(), mode) != 0) {
    throw IOException(what + ": cannot set permissions " + permissions + " on " + mSibling + ": " + ErrnoText());
  }
  if (!Internal::WriteAll(file.Get(), content)) {
    throw IOException(what + ": cannot write " + mSibling + ": " + ErrnoText());
  }
  if (::fsync(file.Get()) != 0) {
    throw IOException(what + ": cannot sync " + mSibling + ": " + ErrnoText());
  }
  if (::close(file.Release()) != 0 && errno != EINTR) {
    throw IOException(what + ": cannot close " + mSibling + ": " + ErrnoText());
  }
  removal.Keep();
}

DurableReplacement::~DurableReplacement() {
  if (!mRenamed) {
    ::unlink(mSibling.c_str());
  }
}

// On one filesystem rename is atomic: readers see the old content or the new, never a mix.
void DurableReplacement::Rename() {
  if (::rename(mSibling.c_str(), mPath.c_str()) != 0) {
    throw IOException("Cannot replace " + mPath + ": cannot rename " + mSibling + " over it: " + ErrnoText());
  }
  mRenamed = true;
}

// Until the folder is synced, a crash may lose the rename even though the contents were synced.
void DurableReplacement::SyncFolder() { SyncDirectoryOf(mPath, "Replaced " + mPath); }

// Syncs fromPath's contents before the rename and the destination folder after it, so after a
// crash toPath holds the complete file.
void RenameDurably(const std::string& fromPath, const std::string& toPath) {
  const std::string what = "Cannot rename " + fromPath + " to " + toPath;
  if (!SyncPath(fromPath, 0)) {
    throw IOException(what + ": cannot sync " + fromPath + ": " + ErrnoText());
  }
  if (::rename(fromPath.c_str(), toPath.c_str()) != 0) {
    throw IOException(what + ": " + ErrnoText());
  }
  SyncDirectoryOf(toPath, what);
}

// Microseconds since an arbitrary start; never goes back, unlike GetUtcDateTime.
uint64_t GetMonotonicTime() { return static_cast<uint64_t>(ClockMicroseconds(CLOCK_MONOTONIC)); }

int64_t GetUtcDateTime() { return ClockMicroseconds(CLOCK_REALTIME); }

// The buffer is zeroed and one byte longer than the length passed, so the name stays terminated
// even if gethostname truncates it. "" on failure.
std::string GetHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return {};
  }
  return name;
}

}  // namespace System
}  // namespace Ombrix
