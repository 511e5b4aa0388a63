/*
 * Checks the system layer reached through GetSystemFactory: listening sockets, file creation with
 * exact modes, bounded reads of regular files, durable whole-file replacement, and the mutex,
 * condition and clock wrappers. File tests each get a fresh temporary directory from the FileTest
 * fixture. Tests that must survive a hang or a kill run the risky part in a forked child.
 * SetSystemFactory swaps the object that GetSystemFactory returns, and passing nullptr brings back
 * the host one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "ombrix/exception.h"
#include "ombrix/system.h"
#include "tests/support/deadlineChild.h"
#include "tests/support/testSupport.h"

namespace {

using namespace Ombrix::System;
using Ombrix::Ref;
using QuillTest::TempDir;

// Returns an unbound socket. It has no endpoint until Bind.
Ref<ServerSocket> NewSocket() {
  Ref<ServerSocket> socket;
  GetSystemFactory().CreateServerSocket(socket);
  return socket;
}

int PortOf(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

TEST(ServerSocketTest, BindsAndReportsItsEndpoint) {
  Ref<ServerSocket> socket = NewSocket();
  EXPECT_EQ(socket->GetLocalEndpoint(), "");
  // Port 0 lets the kernel choose a free port, which the endpoint then reports.
  socket->Bind("127.0.0.1", 0);
  const std::string endpoint = socket->GetLocalEndpoint();
  const int port = PortOf(endpoint);
  EXPECT_GT(port, 0);
  EXPECT_EQ(endpoint, "127.0.0.1:" + std::to_string(port));
  EXPECT_GE(socket->GetDescriptor(), 0);

  Ref<ServerSocket> second = NewSocket();
  try {
    // The port is already taken by the first socket. The error must carry EADDRINUSE, and its text
    // must start with "bind host:port: ".
    second->Bind("127.0.0.1", port);
    ADD_FAILURE() << "second bind on " << port << " succeeded";
  } catch (const Ombrix::SystemException& e) {
    EXPECT_EQ(e.GetErrorCode().GetValue(), EADDRINUSE);
    EXPECT_EQ(e.GetText().rfind("bind 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << e.GetText();
  }
}

TEST(ServerSocketTest, HostNameBindsItsIPv4AddressFirst) {
  Ref<ServerSocket> socket = NewSocket();
  // "localhost" can resolve to both families, and the IPv4 address must be the one used.
  socket->Bind("localhost", 0);
  EXPECT_EQ(socket->GetLocalEndpoint().rfind("127.0.0.1:", 0), 0u) << socket->GetLocalEndpoint();
}

TEST(ServerSocketTest, BindsIPv6OnlyToIPv6) {
  // A plain IPv6 socket is created first, so hosts without IPv6 skip the test instead of failing.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) {
    GTEST_SKIP() << "no IPv6 here";
  }
  ::close(probe);
  Ref<ServerSocket> v6 = NewSocket();
  try {
    v6->Bind("::1", 0);
  } catch (const Ombrix::SystemException& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.GetText();
  }
  const std::string endpoint = v6->GetLocalEndpoint();
  EXPECT_EQ(endpoint, "[::1]:" + std::to_string(PortOf(endpoint)));
  // IPV6_V6ONLY: the IPv4 loopback on the same port stays free.
  Ref<ServerSocket> v4 = NewSocket();
  // This bind succeeds only if the IPv6 socket did not also claim the IPv4 side of the port.
  EXPECT_NO_THROW(v4->Bind("127.0.0.1", PortOf(endpoint)));
}

TEST(ServerSocketTest, PortOutOfRangeIsRejected) {
  // One below and one above the valid range 0 to 65535.
  for (int port : {-1, 65536}) {
    EXPECT_THROW(NewSocket()->Bind("127.0.0.1", port), Ombrix::InvalidArgumentException) << port;
  }
}

// umask 0 for the test, so only the library decides the mode.
class ScopedUmask {
public:
  // umask returns the previous mask, and the destructor puts it back so other tests keep their
  // usual mask.
  explicit ScopedUmask(mode_t mask) : mPrevious(::umask(mask)) {}
  ~ScopedUmask() { ::umask(mPrevious); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  mode_t mPrevious;
};

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits, and drops the file type.
  return status.st_mode & 07777;
}

std::string ReadAll(const std::string& path) {
  Ref<Reader> reader;
  GetSystemFactory().OpenFileForReading(path, reader);
  std::string content;
  char buffer[4];  // small, so reads loop
  for (size_t count; (count = reader->Read(buffer, sizeof buffer)) > 0;) {
    content.append(buffer, count);
  }
  return content;
}

class FileTest : public ::testing::Test {
protected:
  TempDir mTemp;
};

TEST_F(FileTest, CreateFileSetsExactPermissions) {
  ScopedUmask noMask(0);
  struct Case {
    const char* permissions;
    mode_t expected;
  };
  // With umask 0, an explicit mode is applied exactly. An empty string leaves a new file at 0666.
  const Case cases[] = {{"0600", 0600}, {"0644", 0644}, {"", 0666}};
  for (const Case& c : cases) {
    const std::string path = mTemp.File((std::string("file")) + c.permissions);
    {
      std::ofstream(path) << "old content that must go";
    }
    ::chmod(path.c_str(), 0640);
    Ref<Writer> writer;
    GetSystemFactory().CreateFile(path, c.permissions, writer);
    writer->Write("new");
    writer->Close();
    // An existing file is truncated; "" keeps the mode it had.
    EXPECT_EQ(ModeOf(path), *c.permissions != '\0' ? c.expected : 0640) << c.permissions;
    EXPECT_EQ(ReadAll(path), "new");

    const std::string fresh = path + ".fresh";
    GetSystemFactory().CreateFile(fresh, c.permissions, writer);
    EXPECT_EQ(ModeOf(fresh), c.expected) << c.permissions;
  }

  Ref<Writer> writer;
  // "0777" is refused.
  EXPECT_THROW(GetSystemFactory().CreateFile(mTemp.File("x"), "0777", writer), Ombrix::InvalidArgumentException);
}

TEST_F(FileTest, WriterAndReaderErrorsNameThePath) {
  const std::string missing = mTemp.File("no/such/dir/file");
  Ref<Writer> writer;
  try {
    GetSystemFactory().OpenFileForWriting(missing, writer);
    ADD_FAILURE() << "opened " << missing;
  } catch (const Ombrix::IOException& e) {
    // The message names the path and the operation, then the system error text.
    EXPECT_EQ(e.GetText(), "Cannot open " + missing + " for writing: No such file or directory");
  }
  Ref<Reader> reader;
  EXPECT_THROW(GetSystemFactory().OpenFileForReading(missing, reader), Ombrix::IOException);

  GetSystemFactory().OpenFileForWriting(mTemp.File("closed"), writer);
  writer->Close();
  // A write after Close throws instead of being ignored.
  EXPECT_THROW(writer->Write("late"), Ombrix::IOException);
}

// What reading a found file gave, as a child's exit code.
enum FoundFileOutcome : int { kRead = 0, kRefused = 1, kTooLarge = 2, kOther = 3 };

TEST_F(FileTest, RegularFileReaderTakesOnlyBoundedRegularFiles) {
  const std::string fifo = mTemp.File("fifo");
  // Opening a FIFO for reading while it has no writer blocks. This is one reason each case runs in
  // a child with a time limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = [&](const std::string& name, const std::string& target) {
    const std::string path = mTemp.File(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  };
  struct Case {
    const char* what;
    std::string path;
    uint64_t maxBytes;
    int outcome;
    std::string content;  // when read
  };
  const std::string eight = mTemp.Write("eight", "12345678");
  // Files up to maxBytes are read. One byte more gives FileTooLargeException. Symlinks to regular
  // files are followed. FIFOs, devices, directories and missing paths are refused, directly or
  // through a link. Each error text must name the path.
  const Case cases[] = {
      {"regular file", eight, 64, kRead, "12345678"},
      {"exactly the limit", eight, 8, kRead, "12345678"},
      {"one byte past the limit", eight, 7, kTooLarge, ""},
      {"empty file", mTemp.Write("empty", ""), 0, kRead, ""},
      {"link to a regular file", link("to-eight", eight), 64, kRead, "12345678"},
      {"FIFO without a writer", fifo, 64, kRefused, ""},
      {"link to a FIFO", link("to-fifo", fifo), 64, kRefused, ""},
      {"link to an endless device", link("to-zero", "/dev/zero"), 64, kRefused, ""},
      {"device", "/dev/zero", 64, kRefused, ""},
      {"directory", mTemp.Path(), 64, kRefused, ""},
      {"missing file", mTemp.File("missing"), 64, kRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In a child: the fault this guards against is a read that never ends.
    const QuillTest::ChildOutcome outcome = QuillTest::RunChildFor(
        [&] {
          try {
            Ref<Reader> reader;
            GetSystemFactory().OpenRegularFileForReading(c.path, c.maxBytes, reader);
            std::string content;
            char buffer[3];  // small, so reads loop
            for (size_t count; (count = reader->Read(buffer, sizeof buffer)) > 0;) {
              content.append(buffer, count);
            }
            // Any result other than the expected content becomes kOther, so a wrong read cannot
            // pass as kRead.
            return content == c.content ? kRead : kOther;
          } catch (const FileTooLargeException& e) {
            return e.GetText().find(c.path) != std::string::npos ? kTooLarge : kOther;
          } catch (const Ombrix::IOException& e) {
            return e.GetText().find(c.path) != std::string::npos ? kRefused : kOther;
          }
        },
        std::chrono::seconds(10));
    // A false value means the child was still running after ten seconds.
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exitCode, c.outcome);
  }
}

TEST_F(FileTest, RenameDeleteListAndModificationTime) {
  const std::string original = mTemp.File("b.txt");
  { std::ofstream(original) << "x"; }
  ASSERT_EQ(::mkdir((mTemp.File("a-dir")).c_str(), 0755), 0);

  Ref<File> file;
  GetSystemFactory().GetFile(original, file);
  EXPECT_TRUE(file->Exists());
  const timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, original.c_str(), times, 0), 0);
  // 1700000000 s and 123456789 ns give 1700000000123456 µs, so the extra nanoseconds are dropped.
  EXPECT_EQ(file->GetModificationTime(), 1700000000123456);

  // Rename returns a new File for the target path. The old object still names the old path, which
  // no longer exists.
  Ref<File> renamed = file->Rename(mTemp.File("c.txt"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->GetPath(), mTemp.File("c.txt"));
  EXPECT_FALSE(file->Exists());
  EXPECT_TRUE(renamed->Exists());
  // A failed rename returns an empty Ref instead of throwing.
  EXPECT_FALSE(renamed->Rename(mTemp.File("no/such/dir/c.txt")));
  EXPECT_THROW(file->GetModificationTime(), Ombrix::IOException);

  // Only the two entries appear, so "." and ".." are not listed.
  EXPECT_EQ(GetSystemFactory().ListDirectory(mTemp.Path()), (std::vector<std::string>{"a-dir", "c.txt"}));

  Ref<File> directory;
  GetSystemFactory().GetFile(mTemp.File("a-dir"), directory);
  EXPECT_TRUE(directory->IsDirectory());
  EXPECT_FALSE(renamed->IsDirectory());
  EXPECT_TRUE(directory->Delete());
  EXPECT_FALSE(directory->IsDirectory());
  EXPECT_TRUE(renamed->Delete());
  // Deleting a path that is already gone returns false.
  EXPECT_FALSE(renamed->Delete());
  EXPECT_TRUE(GetSystemFactory().ListDirectory(mTemp.Path()).empty());

  try {
    GetSystemFactory().ListDirectory(mTemp.File("gone"));
    ADD_FAILURE() << "listed a missing directory";
  } catch (const Ombrix::IOException& e) {
    EXPECT_NE(e.GetText().find(mTemp.File("gone")), std::string::npos) << e.GetText();
  }
}

TEST_F(FileTest, WriterSyncsUntilClosed) {
  Ref<Writer> writer;
  GetSystemFactory().OpenFileForWriting(mTemp.File("synced"), writer);
  writer->Write("kept");
  EXPECT_NO_THROW(writer->Sync());
  writer->Close();
  EXPECT_EQ(ReadAll(mTemp.File("synced")), "kept");
  EXPECT_THROW(writer->Sync(), Ombrix::IOException);
}

TEST_F(FileTest, WriteFileDurablyReplacesWithTheRequestedMode) {
  ScopedUmask mask(022);
  struct Case {
    const char* permissions;
    mode_t expected;
  };
  // With umask 022, an explicit mode is applied exactly, and an empty string gives 0644.
  const Case cases[] = {{"0600", 0600}, {"0644", 0644}, {"", 0644}};
  for (const Case& c : cases) {
    const std::string path = mTemp.File(std::string("durable") + c.permissions);
    WriteFileDurably(path, "old", c.permissions);
    // A sibling left behind by a crash is replaced, not written through.
    mTemp.Write(path.substr(path.rfind('/') + 1) + ".new", "stale");
    WriteFileDurably(path, "new", c.permissions);
    EXPECT_EQ(ReadAll(path), "new") << c.permissions;
    EXPECT_EQ(ModeOf(path), c.expected) << c.permissions;
    struct stat status {};
    EXPECT_NE(::stat((path + ".new").c_str(), &status), 0) << "sibling left for " << c.permissions;
  }
}

TEST_F(FileTest, FailedDurableWriteLeavesTheOldFileAndNoSibling) {
  // A folder in the way: the rename fails after the sibling was written.
  const std::string blocked = mTemp.File("blocked");
  // A non-empty directory at the target makes the final rename fail after the sibling was written.
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  mTemp.Write("blocked/inside", "keep");
  try {
    WriteFileDurably(blocked, "content", "0600");
    ADD_FAILURE() << "replaced a folder";
  } catch (const Ombrix::IOException& e) {
    EXPECT_EQ(e.GetText().rfind("Cannot replace " + blocked + ": ", 0), 0u) << e.GetText();
  }
  EXPECT_EQ(QuillTest::ReadFile(blocked + "/inside"), "keep");
  // The sibling was removed, and the directory and its contents were left untouched.
  EXPECT_EQ(GetSystemFactory().ListDirectory(mTemp.Path()), std::vector<std::string>{"blocked"});

  EXPECT_THROW(WriteFileDurably(mTemp.File("no/such/folder/file"), "x", ""), Ombrix::IOException);
  EXPECT_THROW(WriteFileDurably(mTemp.File("odd"), "x", "0777"), Ombrix::InvalidArgumentException);
}

TEST_F(FileTest, RenameDurablyMovesTheFile) {
  const std::string from = mTemp.Write("made.gz.new", "compressed");
  const std::string to = mTemp.File("made.gz");
  RenameDurably(from, to);
  EXPECT_EQ(ReadAll(to), "compressed");
  EXPECT_EQ(GetSystemFactory().ListDirectory(mTemp.Path()), std::vector<std::string>{"made.gz"});
  try {
    // The source is already gone, and the error must name it.
    RenameDurably(from, to);
    ADD_FAILURE() << "renamed a missing file";
  } catch (const Ombrix::IOException& e) {
    EXPECT_NE(e.GetText().find(from), std::string::npos) << e.GetText();
  }
}

// A child rewrites the file in a loop and is killed at some point: the file
// must always hold one whole version, never a mix or a truncated one.
TEST_F(FileTest, KilledWriterLeavesTheOldOrTheNewContent) {
  const std::string path = mTemp.File("config");
  // The two sizes differ, so a truncated or mixed file cannot equal either version. Both are large
  // enough that a kill can land mid-write.
  const std::string versions[] = {std::string(256 * 1024, 'a'), std::string(300 * 1024, 'b')};
  WriteFileDurably(path, versions[0], "0600");
  // Different delays kill the child at different points in its write loop.
  for (int delayMs : {1, 3, 7, 15, 30}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child alternates between the two versions until it is killed. It never leaves the loop.
    if (child == 0) {
      for (size_t i = 1;; ++i) {
        WriteFileDurably(path, versions[i % 2], "0600");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // SIGKILL cannot be caught, so no cleanup in the child can run.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string content = QuillTest::ReadFile(path);
    EXPECT_TRUE(content == versions[0] || content == versions[1])
        << "after " << delayMs << " ms: " << content.size() << " bytes";
  }
}

// Every override does nothing except OpenFileForWriting, which records the path it was given.
class RecordingFactory final : public SystemFactory {
public:
  void CreateServerSocket(Ref<ServerSocket>&) override {}
  void OpenFileForWriting(const std::string& path, Ref<Writer>&) override { lastPath = path; }
  void CreateFile(const std::string&, const std::string&, Ref<Writer>&) override {}
  void CreateNewFile(const std::string&, Ref<Writer>&) override {}
  void OpenFileForReading(const std::string&, Ref<Reader>&) override {}
  void OpenFileForReadingNoFollow(const std::string&, Ref<Reader>&) override {}
  void OpenRegularFileForReading(const std::string&, uint64_t, Ref<Reader>&) override {}
  void GetFile(const std::string&, Ref<File>&) override {}
  std::vector<std::string> ListDirectory(const std::string&) override { return {}; }

  std::string lastPath;
};

TEST(SystemFactoryTest, TestsCanReplaceAndRestoreTheFactory) {
  SystemFactory& host = GetSystemFactory();
  RecordingFactory fake;
  SetSystemFactory(&fake);
  Ref<Writer> writer;
  GetSystemFactory().OpenFileForWriting("/pid", writer);
  EXPECT_EQ(fake.lastPath, "/pid");
  // nullptr brings back the host factory seen before the swap.
  SetSystemFactory(nullptr);
  EXPECT_EQ(&GetSystemFactory(), &host);
}

TEST(ConditionTest, WaitForTimesOutOrWakesOnSignal) {
  MutexValue mutex;
  Condition condition;
  mutex.Lock();
  // No one signals, so WaitFor returns false once its timeout passes.
  EXPECT_FALSE(condition.WaitFor(mutex, 1000));
  mutex.Unlock();

  bool ready = false;  // guarded by mutex
  std::thread signaller([&] {
    mutex.Lock();
    ready = true;
    condition.Signal();
    mutex.Unlock();
  });
  mutex.Lock();
  // The loop covers a signal sent before this Wait started and any wakeup while ready is still
  // false.
  while (!ready) {
    condition.Wait(mutex);
  }
  mutex.Unlock();  // still held after Wait: unlocking must be valid
  signaller.join();
}

TEST(ClockTest, ClocksAndHostName) {
  const uint64_t before = GetMonotonicTime();
  EXPECT_GE(GetMonotonicTime(), before);
  const int64_t wall = GetUtcDateTime();
  const int64_t seconds = static_cast<int64_t>(::time(nullptr));
  // GetUtcDateTime is in microseconds. After dividing by a million, it must be within five seconds
  // of time().
  EXPECT_NEAR(static_cast<double>(wall / 1000000), static_cast<double>(seconds), 5.0);
  EXPECT_FALSE(GetHostName().empty());
}

}  // namespace
