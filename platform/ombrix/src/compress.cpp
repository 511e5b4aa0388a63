#include "ombrix/compress.h"

#include <zlib.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "ombrix/exception.h"

namespace Ombrix {
namespace System {
namespace {

constexpr size_t kChunkSize = 65536;
// 15 window bits plus 16 asks zlib for the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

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

// Deletes the file at path unless the scope ends after Keep().
class DeleteUnlessKept {
public:
  DeleteUnlessKept(SystemFactory& factory, const std::string& path) { factory.GetFile(path, mFile); }
  ~DeleteUnlessKept() {
    if (mFile) {
      mFile->Delete();
    }
  }
  DeleteUnlessKept(const DeleteUnlessKept&) = delete;
  DeleteUnlessKept& operator=(const DeleteUnlessKept&) = delete;

  void Keep() { mFile = nullptr; }

private:
  Ref<File> mFile;
};

void Deflate(Reader& input, Writer& output, int level, const std::string& source,
             const std::string& destination) {
  GzipStream gzip(level, destination);
  z_stream& stream = gzip.Get();
  // On the heap: compression runs on pool threads, whose stacks are small.
  const std::unique_ptr<char[]> in = std::make_unique<char[]>(kChunkSize);
  const std::unique_ptr<char[]> out = std::make_unique<char[]>(kChunkSize);
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    const size_t count = input.Read(in.get(), kChunkSize);
    stream.next_in = reinterpret_cast<Bytef*>(in.get());
    stream.avail_in = static_cast<uInt>(count);
    const int flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.get());
      stream.avail_out = static_cast<uInt>(kChunkSize);
      status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) {
        throw IOException("Cannot compress " + source + ": deflate failed");
      }
      output.Write(std::string_view(out.get(), kChunkSize - stream.avail_out));
    } while (stream.avail_out == 0);
  }
}

}  // namespace

void CompressFile(SystemFactory& factory, const std::string& source, const std::string& destination, int level) {
  // Both names are predictable in a shared folder: neither is followed
  // through a link, and the output never writes through what is there.
  Ref<Reader> input;
  factory.OpenFileForReadingNoFollow(source, input);
  const std::string partial = destination + ".new";
  Ref<File> stale;
  factory.GetFile(partial, stale);
  if (!stale->Delete() && errno != ENOENT) {
    throw IOException("Cannot compress " + source + ": cannot remove " + partial + ": " + SystemErrorCode().GetText());
  }
  Ref<Writer> output;
  factory.CreateNewFile(partial, output);
  DeleteUnlessKept partialGuard(factory, partial);
  Deflate(*input, *output, level, source, destination);
  output->Sync();
  output->Close();
  RenameDurably(partial, destination);
  partialGuard.Keep();

  DeleteUnlessKept destinationGuard(factory, destination);
  Ref<File> sourceFile;
  factory.GetFile(source, sourceFile);
  // Someone else removing the source first is as good as removing it here.
  if (!sourceFile->Delete() && errno != ENOENT) {
    throw IOException("Cannot remove " + source + " after compressing it: " + SystemErrorCode().GetText());
  }
  destinationGuard.Keep();
}

void CompressFile(const std::string& source, const std::string& destination, int level) {
  CompressFile(GetSystemFactory(), source, destination, level);
}

}  // namespace System
}  // namespace Ombrix
