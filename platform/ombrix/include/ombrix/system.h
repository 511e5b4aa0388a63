// The host's sockets, files, locks, clocks and name, behind a factory that
// tests can replace.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/exception.h"
#include "ombrix/object.h"

namespace Ombrix {
namespace System {

// A file holds more bytes than its reader was allowed to take.
class FileTooLargeException final : public IOException {
public:
  using IOException::IOException;
};

// A listening TCP socket.
class ServerSocket : public ObjectImpl {
public:
  // Binds to host and port and listens. A host name binds its first IPv4
  // address, else its first IPv6 one. Failure throws SystemException naming
  // host and port.
  virtual void Bind(const std::string& host, int port) = 0;
  // "127.0.0.1:549" or "[::1]:549"; empty before Bind.
  virtual std::string GetLocalEndpoint() const = 0;
  virtual int GetDescriptor() const = 0;
};

class Writer : public ObjectImpl {
public:
  // Writes everything or throws IOException naming the file.
  virtual void Write(std::string_view data) = 0;
  // Flushes what was written to the storage device; IOException naming the
  // file on failure.
  virtual void Sync() = 0;
  virtual void Close() = 0;
};

class Reader : public ObjectImpl {
public:
  // Bytes read into buffer, 0 at the end; IOException on failure.
  virtual size_t Read(char* buffer, size_t size) = 0;
};

class File : public ObjectImpl {
public:
  virtual const std::string& GetPath() const = 0;
  virtual bool Exists() const = 0;
  // Whether the path names a folder, links followed; false when it is missing.
  virtual bool IsDirectory() const = 0;
  // Microseconds since the epoch, UTC; IOException when the file is missing.
  virtual int64_t GetModificationTime() const = 0;
  // False when the file could not be removed (errno tells why).
  virtual bool Delete() = 0;
  // The file at its new path, or null when the rename failed.
  virtual Ref<File> Rename(const std::string& newPath) = 0;
};

class SystemFactory {
public:
  virtual ~SystemFactory() = default;

  virtual void CreateServerSocket(Ref<ServerSocket>& out) = 0;
  // Created or truncated with mode 0666 less the umask.
  virtual void OpenFileForWriting(const std::string& path, Ref<Writer>& out) = 0;
  // Created or truncated; permissions "0600" or "0644" are set exactly,
  // "" leaves the default mode.
  virtual void CreateFile(const std::string& path, const std::string& permissions,
                          Ref<Writer>& out) = 0;
  // Creates path, which must not exist yet, with mode 0666 less the umask;
  // whatever is at path (a link too) makes it fail. IOException naming the
  // file on failure.
  virtual void CreateNewFile(const std::string& path, Ref<Writer>& out) = 0;
  virtual void OpenFileForReading(const std::string& path, Ref<Reader>& out) = 0;
  // The same, but a link at path is refused instead of followed.
  virtual void OpenFileForReadingNoFollow(const std::string& path, Ref<Reader>& out) = 0;
  // For files that others may place where the daemon reads: opens path
  // without waiting for a writer (a FIFO would hold the open forever) and
  // takes it only when it is a regular file, a link to one followed; a FIFO,
  // socket or device throws IOException naming the file. The reader throws
  // FileTooLargeException naming the file rather than go past maxBytes.
  virtual void OpenRegularFileForReading(const std::string& path, uint64_t maxBytes, Ref<Reader>& out) = 0;
  virtual void GetFile(const std::string& path, Ref<File>& out) = 0;
  // Names in the directory, without "." and "..", sorted; IOException when the
  // directory cannot be read.
  virtual std::vector<std::string> ListDirectory(const std::string& path) = 0;
};

// The process's factory. Only start-up code should call this; components
// receive the factory in their constructor.
SystemFactory& GetSystemFactory();
// Replaces the process's factory; null restores the host's. For tests.
void SetSystemFactory(SystemFactory* factory);

// Replaces path with content so that path always holds either the old or the
// new content, also across a crash or power loss: writes "<path>.new" with the
// permissions ("0600", "0644", or "" for 0666 less the umask), syncs it,
// renames it over path and syncs the directory. Failure throws IOException
// naming the file and removes "<path>.new"; path is then unchanged.
void WriteFileDurably(const std::string& path, std::string_view content, const std::string& permissions);

// WriteFileDurably in steps, for replacing several files together: all are
// prepared before any is renamed. The constructor writes and syncs
// "<path>.new" as WriteFileDurably does (a stale one removed, the new one
// created exclusively) and throws IOException naming the file. A replacement
// destroyed before Rename succeeded removes "<path>.new".
class DurableReplacement {
public:
  DurableReplacement(std::string path, std::string_view content, const std::string& permissions);
  ~DurableReplacement();
  DurableReplacement(const DurableReplacement&) = delete;
  DurableReplacement& operator=(const DurableReplacement&) = delete;

  const std::string& GetPath() const { return mPath; }
  // Renames "<path>.new" over path; IOException naming both when that fails
  // (path is then unchanged).
  void Rename();
  // Syncs path's folder, so that the rename outlasts a crash; IOException
  // naming the folder on failure. The file is in place either way.
  void SyncFolder();

private:
  const std::string mPath;
  const std::string mSibling;
  bool mRenamed = false;
};
// For writers that produce the new file themselves: syncs fromPath, renames it
// to toPath and syncs toPath's directory. Failure throws IOException naming
// the files; fromPath is left to the caller.
void RenameDurably(const std::string& fromPath, const std::string& toPath);

// A mutex held by value.
class MutexValue {
public:
  void Lock() { mMutex.lock(); }
  void Unlock() { mMutex.unlock(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

private:
  friend class Condition;
  std::mutex mMutex;
};

class Condition {
public:
  // The mutex must be held; it is held again on return.
  void Wait(MutexValue& mutex);
  // False when the timeout passed without a signal.
  bool WaitFor(MutexValue& mutex, int64_t timeoutMicroseconds);
  void Signal() { mCondition.notify_one(); }
  void Broadcast() { mCondition.notify_all(); }

private:
  std::condition_variable mCondition;
};

// Microseconds of a clock that never goes back.
uint64_t GetMonotonicTime();
// Microseconds since the epoch, UTC.
int64_t GetUtcDateTime();
std::string GetHostName();

}  // namespace System
}  // namespace Ombrix
