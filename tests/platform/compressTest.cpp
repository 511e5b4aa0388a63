/*
 * Checks CompressFile, which turns a source file into a gzip destination and deletes the source on
 * success. The tests decode the output with zlib through Gunzip and look for leftovers with
 * Exists, including the destination plus ".new", which they treat as the partial output.
 * FailingSyncFactory passes every call to the host's factory but wraps the writers from CreateFile
 * and CreateNewFile so that Sync throws, which drives the failure path after the data has been
 * written. Every file lives in a temporary folder, and the last test plants symlinks to show that
 * neither the source nor the partial output is read or written through a link.
 */
#include "ombrix/compress.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

#include "ombrix/exception.h"
#include "ombrix/system.h"
#include "tests/support/testSupport.h"

namespace Ombrix {
namespace System {
namespace {

bool Exists(const std::string& path) {
  // lstat does not follow links, so a symlink counts as existing even when it dangles.
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

std::string Gunzip(const std::string& compressed) {
  z_stream stream{};
  // Adding 16 to the 15-bit window tells zlib to expect a gzip header and trailer instead of a raw
  // zlib stream.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // One 4 MiB buffer must hold the whole output; the test content is about 249 KB.
  std::string out(1 << 22, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One Z_FINISH call must reach Z_STREAM_END, which fails if the stream is truncated or overflows
  // the buffer.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer is cut back to the bytes actually produced.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// The host's files, with writers whose Sync fails as on a full disk.
class FailingSyncFactory final : public SystemFactory {
public:
  void CreateServerSocket(Ref<ServerSocket>& out) override { mHost.CreateServerSocket(out); }
  void OpenFileForWriting(const std::string& path, Ref<Writer>& out) override { mHost.OpenFileForWriting(path, out); }
  // Only the two create calls are wrapped; files opened for writing or reading come straight from
  // the host.
  void CreateFile(const std::string& path, const std::string& permissions, Ref<Writer>& out) override {
    Ref<Writer> real;
    mHost.CreateFile(path, permissions, real);
    out = MakeRef<FailingSyncWriter>(real, path);
  }
  void CreateNewFile(const std::string& path, Ref<Writer>& out) override {
    Ref<Writer> real;
    mHost.CreateNewFile(path, real);
    out = MakeRef<FailingSyncWriter>(real, path);
  }
  void OpenFileForReading(const std::string& path, Ref<Reader>& out) override { mHost.OpenFileForReading(path, out); }
  void OpenFileForReadingNoFollow(const std::string& path, Ref<Reader>& out) override {
    mHost.OpenFileForReadingNoFollow(path, out);
  }
  void OpenRegularFileForReading(const std::string& path, uint64_t maxBytes, Ref<Reader>& out) override {
    mHost.OpenRegularFileForReading(path, maxBytes, out);
  }
  void GetFile(const std::string& path, Ref<File>& out) override { mHost.GetFile(path, out); }
  std::vector<std::string> ListDirectory(const std::string& path) override { return mHost.ListDirectory(path); }

private:
  class FailingSyncWriter final : public Writer {
  public:
    FailingSyncWriter(Ref<Writer> real, std::string path) : mReal(std::move(real)), mPath(std::move(path)) {}
    void Write(std::string_view data) override { mReal->Write(data); }
    // Write and Close go to the real file, so data reaches disk before Sync throws; the message
    // carries the path, which the test later looks for.
    void Sync() override { throw IOException("Cannot sync " + mPath + ": No space left on device"); }
    void Close() override { mReal->Close(); }

  private:
    Ref<Writer> mReal;
    std::string mPath;
  };

  // The host factory is bound once as a reference, so this object does not own it.
  SystemFactory& mHost = GetSystemFactory();
};

class CompressFileTest : public ::testing::Test {
protected:
  std::string Content() const {
    std::string content;
    // 20000 similar lines, about 249 KB in all, which gzip shrinks well below a quarter.
    for (int line = 0; line < 20000; ++line) content += "record " + std::to_string(line) + "\n";
    return content;
  }
  QuillTest::TempDir mDir;
};

TEST_F(CompressFileTest, WritesGzipThatReadsBackAndRemovesTheSource) {
  const std::string content = Content();
  const std::string source = mDir.Write("capture.pcap", content);
  CompressFile(source, source + ".gz", -1);
  // Success leaves only the .gz: the source and the .new partial are both gone.
  EXPECT_FALSE(Exists(source));
  EXPECT_FALSE(Exists(source + ".gz.new"));
  const std::string compressed = QuillTest::ReadFile(source + ".gz");
  // The quarter bound shows that real compression happened.
  EXPECT_LT(compressed.size(), content.size() / 4);
  EXPECT_EQ(Gunzip(compressed), content);

  const std::string empty = mDir.Write("empty.pcap", "");
  // An empty source must still yield a valid gzip stream that decodes to nothing.
  CompressFile(empty, empty + ".gz");
  EXPECT_EQ(Gunzip(QuillTest::ReadFile(empty + ".gz")), "");
}

TEST_F(CompressFileTest, FailuresKeepTheSourceAndLeaveNoOutput) {
  const std::string source = mDir.Write("capture.pcap", Content());
  // The folder gone/ is never created, so opening the output fails.
  const std::string missingFolder = mDir.File("gone/capture.pcap.gz");
  try {
    CompressFile(source, missingFolder);
    FAIL() << "no exception";
  } catch (const IOException& e) {
    // The message must carry the destination path.
    EXPECT_NE(std::string(e.what()).find(missingFolder), std::string::npos) << e.what();
  }
  // A missing source throws and creates no .gz.
  EXPECT_THROW(CompressFile(mDir.File("missing.pcap"), mDir.File("missing.pcap.gz")), IOException);
  EXPECT_FALSE(Exists(mDir.File("missing.pcap.gz")));

  FailingSyncFactory failing;
  const std::string destination = source + ".gz";
  try {
    // This overload takes the factory first, and its sync failure comes after all the data has
    // been written.
    CompressFile(failing, source, destination);
    FAIL() << "no exception";
  } catch (const IOException& e) {
    EXPECT_NE(std::string(e.what()).find(destination), std::string::npos) << e.what();
  }
  // After the failure the source is still complete, and neither the destination nor its partial
  // remains.
  EXPECT_TRUE(Exists(source));
  EXPECT_EQ(QuillTest::ReadFile(source), Content());
  EXPECT_FALSE(Exists(destination));
  EXPECT_FALSE(Exists(destination + ".new"));
}

// Capture folders are listed by others: a link planted at the source or at
// the partial output must not make the daemon read or write another file.
TEST_F(CompressFileTest, LinksAtTheSourceOrThePartialOutputAreNeverFollowed) {
  const std::string victim = mDir.Write("victim", "precious");
  const std::string source = mDir.Write("capture.pcap", Content());
  const std::string destination = source + ".gz";
  // A link to victim takes the partial output's name before compression starts.
  ASSERT_EQ(symlink(victim.c_str(), (destination + ".new").c_str()), 0);
  CompressFile(source, destination);
  // victim keeps its bytes, so nothing was written through the link.
  EXPECT_EQ(QuillTest::ReadFile(victim), "precious");
  struct stat status {};
  ASSERT_EQ(lstat(destination.c_str(), &status), 0);
  // The destination is a regular file, not the link renamed into place.
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(Gunzip(QuillTest::ReadFile(destination)), Content());
  EXPECT_FALSE(Exists(destination + ".new"));
  EXPECT_FALSE(Exists(source));

  const std::string linked = mDir.File("linked.pcap");
  // Now the source itself is a link to victim.
  ASSERT_EQ(symlink(victim.c_str(), linked.c_str()), 0);
  // Compressing a linked source throws, and it leaves the link and victim as they were with no
  // output of either name.
  EXPECT_THROW(CompressFile(linked, linked + ".gz"), IOException);
  EXPECT_TRUE(Exists(linked));
  EXPECT_EQ(QuillTest::ReadFile(victim), "precious");
  EXPECT_FALSE(Exists(linked + ".gz"));
  EXPECT_FALSE(Exists(linked + ".gz.new"));
}

}  // namespace
}  // namespace System
}  // namespace Ombrix
