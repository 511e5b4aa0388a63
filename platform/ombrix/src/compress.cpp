#include "ombrix/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string_view>

#include "ombrix/exception.h"
#include "posixIo.h"

namespace Ombrix {
namespace System {
namespace {

constexpr size_t kChunkSize = 65536;
// 15 window bits plus 16 asks zlib for the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

std::string ErrnoText() { return SystemErrorCode().GetText(); }

// A deflate stream that ends with its scope.
class GzipStream {
public:
  GzipStream(int level, const std::string& destination) {
    if (deflateInit2(&mStream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw IOException("Cannot compress into " + destination + ": invalid level " + std::to_string(level));
    }
  }
  ~GzipStream() { deflateEnd(&mStream); }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  z_stream& Get() { return mStream; }

private:
  z_stream mStream{};
};

// Removes the file at path unless the scope ends after Keep().
class RemoveUnlessKept {
public:
  explicit RemoveUnlessKept(std::string path) : mPath(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (!mKept) {
      ::unlink(mPath.c_str());
    }
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;

  void Keep() { mKept = true; }

private:
  std::string mPath;
  bool mKept = false;
};

void Deflate(int input, const std::string& source, int output, const std::string& partial, int level,
             const std::string& destination) {
  GzipStream gzip(level, destination);
  z_stream& stream = gzip.Get();
  char in[kChunkSize];
  char out[kChunkSize];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    const ssize_t count = Internal::ReadRetrying(input, in, sizeof in);
    if (count < 0) {
      throw IOException("Cannot read " + source + ": " + ErrnoText());
    }
    stream.next_in = reinterpret_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(count);
    const int flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = sizeof out;
      status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) {
        throw IOException("Cannot compress " + source + ": deflate failed");
      }
      const size_t produced = sizeof out - stream.avail_out;
      if (!Internal::WriteAll(output, std::string_view(out, produced))) {
        throw IOException("Cannot write " + partial + ": " + ErrnoText());
      }
    } while (stream.avail_out == 0);
  }
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SyncDirectory(const std::string& directory) {
  Internal::UniqueFd handle(Internal::OpenRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.IsOpen() || ::fsync(handle.Get()) != 0) {
    throw IOException("Cannot sync directory " + directory + ": " + ErrnoText());
  }
}

}  // namespace

void CompressFile(const std::string& source, const std::string& destination, int level) {
  Internal::UniqueFd input(Internal::OpenRetrying(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.IsOpen()) {
    throw IOException("Cannot open " + source + " for compression: " + ErrnoText());
  }
  const std::string partial = destination + ".new";
  Internal::UniqueFd output(Internal::OpenRetrying(
      partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!output.IsOpen()) {
    throw IOException("Cannot create " + partial + ": " + ErrnoText());
  }
  RemoveUnlessKept partialGuard(partial);
  Deflate(input.Get(), source, output.Get(), partial, level, destination);
  if (::fsync(output.Get()) != 0 || ::close(output.Release()) != 0) {
    throw IOException("Cannot sync " + partial + ": " + ErrnoText());
  }
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    throw IOException("Cannot rename " + partial + " to " + destination + ": " + ErrnoText());
  }
  partialGuard.Keep();
  RemoveUnlessKept destinationGuard(destination);
  SyncDirectory(ParentOf(destination));
  // Someone else removing the source first is as good as removing it here.
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) {
    throw IOException("Cannot remove " + source + " after compressing it: " + ErrnoText());
  }
  destinationGuard.Keep();
}

}  // namespace System
}  // namespace Ombrix
