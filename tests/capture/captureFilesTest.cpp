/*
 * Tests the capture-file bookkeeping and the disk rules around it. PcapFiles keeps a map from
 * counter to path, deletes the oldest files beyond a count, and swaps a raw file for its
 * compressed copy through an injected compressor. ChooseCaptureLimits picks the per-file and
 * file-count limits from the free space. The name helpers tell the daemon's own files apart, and
 * RemoveExpiredCaptureFiles deletes old ones found through a configuration. The PcapFiles tests
 * share a temporary directory, a captured log and a logger, and the race test parks the compressor
 * on promises so that Prune lands mid-compression.
 */
#include "apps/quillproxy/captureFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "apps/quillproxy/daemon.h"
#include "ombrix/compress.h"
#include "ombrix/config.h"
#include "ombrix/exception.h"
#include "ombrix/threadpool.h"
#include "tests/capture/captureTestSupport.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

namespace System = Ombrix::System;
namespace Config = Ombrix::Service::Config;
using Ombrix::Ref;

// Uses lstat, so a symlink counts as present by itself without being followed, and a dangling link
// still exists.
bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

class PcapFilesTest : public ::testing::Test {
protected:
  // Every PcapFiles here shares the fixture's factory and logger; only the compressor differs
  // between tests.
  PcapFiles MakeFiles(FileCompressor compressor) { return PcapFiles(mFactory, std::move(compressor), mLogger); }
  FileCompressor RealCompressor() {
    // Captures this, so the returned compressor must not outlive the fixture.
    return [this](const std::string& source, const std::string& destination) {
      System::CompressFile(mFactory, source, destination);
    };
  }

  QuillTest::TempDir mDir;
  QuillTest::ScopedCapture mLog;
  System::SystemFactory& mFactory = System::GetSystemFactory();
  const Ombrix::Logging::Logger mLogger{"sniffer", 7};
};

// With a keep-count of 2, adding counter 3 deletes counter 1 from disk and from the map; Prune(1)
// then drops counter 2, the lowest left, and keeps only 3.
TEST_F(PcapFilesTest, AddAndPruneDeleteTheOldestFiles) {
  PcapFiles files = MakeFiles(RealCompressor());
  for (uint32_t counter = 1; counter <= 3; ++counter) {
    files.Add(counter, mDir.Write("f" + std::to_string(counter), "x"), 2);
  }
  EXPECT_FALSE(Exists(mDir.File("f1")));
  EXPECT_EQ(files.GetFiles(), (std::map<uint32_t, std::string>{{2, mDir.File("f2")}, {3, mDir.File("f3")}}));
  files.Prune(1);
  EXPECT_FALSE(Exists(mDir.File("f2")));
  EXPECT_TRUE(Exists(mDir.File("f3")));
  EXPECT_EQ(files.GetFiles().size(), 1u);
}

TEST_F(PcapFilesTest, CompressionReplacesTheFileAndItsEntry) {
  PcapFiles files = MakeFiles(RealCompressor());
  // 100000 identical bytes compress to far under a tenth of their size, which the size check below
  // relies on to show real compressed output.
  const std::string content(100000, 'p');
  files.Add(1, mDir.Write("f1.pcap", content), 2);
  files.CompressFile(1);
  EXPECT_FALSE(Exists(mDir.File("f1.pcap")));
  EXPECT_EQ(files.GetFiles().at(1), mDir.File("f1.pcap.gz"));
  EXPECT_LT(QuillTest::ReadFile(mDir.File("f1.pcap.gz")).size(), content.size() / 10);
  // A counter that is no longer there is left alone.
  files.CompressFile(7);
  EXPECT_EQ(files.GetFiles().size(), 1u);
}

// Rotation compresses on the core pool, whose threads have small stacks.
TEST_F(PcapFilesTest, CompressesOnAPoolThreadWithTheDaemonsStackSize) {
  // Numbered lines give about 300 KB of varied text, so compression does real work on the pool
  // thread's stack.
  std::string content;
  for (int record = 0; content.size() < 300000; ++record) content += "record " + std::to_string(record) + "\n";
  const std::string path = mDir.Write("f1.pcap", content);
  // EXPECT_EXIT runs the block in a child process, so a stack overflow kills only the child and
  // shows as a wrong exit status; the parent then checks the files the child left on disk.
  EXPECT_EXIT(
      {
        PcapFiles files = MakeFiles(RealCompressor());
        files.Add(1, path, 2);
        const std::unique_ptr<System::ThreadPool> pool =
            System::CreateThreadPool({1, 1, 1, kThreadPoolStackSizeKb});
        std::promise<void> done;
        pool->Post([&] {
          // The promise set after this call makes the child wait for the posted task before it
          // stops the pool and reads the map.
          files.CompressFile(1);
          done.set_value();
        });
        done.get_future().wait();
        pool->Stop();
        std::exit(files.GetFiles().at(1) == path + ".gz" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(Exists(path));
  // Gunzip must give back the exact input, so a truncated or corrupt archive fails here.
  EXPECT_EQ(QuillTest::Gunzip(path + ".gz"), content);
}

// Orders the race step by step: the compressor writes the .gz, signals compressed, then blocks on
// released while Prune(0) empties the map; after release, CompressFile must find its entry gone
// and leave neither file behind.
TEST_F(PcapFilesTest, FilePrunedWhileCompressingLeavesNoCompressedFile) {
  std::promise<void> compressed;
  std::promise<void> release;
  // Shared, so the compressing thread can wait on it while the test keeps the promise to release
  // it.
  std::shared_future<void> released = release.get_future().share();
  FileCompressor real = RealCompressor();
  PcapFiles files = MakeFiles([&](const std::string& source, const std::string& destination) {
    real(source, destination);
    compressed.set_value();
    released.wait();
  });
  files.Add(1, mDir.Write("f1.pcap", "data"), 2);
  std::thread compressing([&] { files.CompressFile(1); });
  compressed.get_future().wait();
  // Runs while the compressing thread is parked inside the compressor, after the .gz exists but
  // before CompressFile updates the map.
  files.Prune(0);
  release.set_value();
  compressing.join();
  EXPECT_TRUE(files.GetFiles().empty());
  EXPECT_FALSE(Exists(mDir.File("f1.pcap")));
  EXPECT_FALSE(Exists(mDir.File("f1.pcap.gz")));
}

TEST_F(PcapFilesTest, FailedCompressionKeepsTheRawFileAndItsEntry) {
  // This compressor leaves a partial destination and then throws, as a full disk would.
  PcapFiles files = MakeFiles([](const std::string&, const std::string& destination) {
    std::ofstream(destination) << "partial";
    throw Ombrix::IOException("Cannot write " + destination + ": No space left on device");
  });
  const std::string raw = mDir.Write("f1.pcap", "data");
  files.Add(1, raw, 2);
  files.CompressFile(1);
  // After the failure the map still points at the raw file, its content is intact and the partial
  // .gz is deleted.
  EXPECT_EQ(files.GetFiles().at(1), raw);
  EXPECT_EQ(QuillTest::ReadFile(raw), "data");
  EXPECT_FALSE(Exists(raw + ".gz"));
  // The logged text wraps the exception message after the raw path, and exactly one such line is
  // expected.
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "Cannot compress " + raw + ": Cannot write " + raw +
                                                ".gz: No space left on device"),
            1u);
  // The failure is also the last record logged, at level 3.
  EXPECT_EQ(mLog->Records().back().level, 3);
}

// One row of the free-space table: the configured limits, the bytes available, the expected result
// (nullopt for refusal) and the single expected log line, empty when nothing may be logged.
struct LimitsCase {
  std::string name;
  int64_t maxData;
  int32_t maxFiles;
  uint64_t available;
  std::optional<CaptureLimits> limits;
  std::string logLine;
};

class CaptureLimitsTest : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(CaptureLimitsTest, FollowsTheFreeSpace) {
  const LimitsCase& row = GetParam();
  QuillTest::ScopedCapture log;
  const Ombrix::Logging::Logger logger("sniffer", 7);
  CaptureSettings settings;
  settings.directory = "/captures";
  settings.maxDataInPcapFile = row.maxData;
  settings.maxPcapFilesCount = row.maxFiles;
  // Only the directory and the two limits are set, and the directory shows up in the expected log
  // lines.
  const std::optional<CaptureLimits> limits = ChooseCaptureLimits(settings, row.available, logger);
  ASSERT_EQ(limits.has_value(), row.limits.has_value());
  if (limits) {
    EXPECT_EQ(limits->maxDataInPcapFile, row.limits->maxDataInPcapFile);
    EXPECT_EQ(limits->maxPcapFilesCount, row.limits->maxPcapFilesCount);
  }
  // An empty logLine demands a silent call; otherwise exactly one record with that text is
  // expected.
  if (row.logLine.empty()) {
    EXPECT_TRUE(log->Records().empty());
  } else {
    ASSERT_EQ(log->Records().size(), 1u);
    EXPECT_EQ(log->Records()[0].message, row.logLine);
  }
}

constexpr uint64_t kMiB = 1048576;
// 5242880 bytes times 2 files is 10 MiB, the figure the reduced log line quotes.
const CaptureLimits kReduced{5242880, 2};
const std::string kReducedLine =
    "The packet capture will use strictly less than 10 MB as there is insufficient disk space in /captures.";
const std::string kRefusedLine = "The packet capture cannot be enabled as there is insufficient disk space in /captures.";

// Worked through: 52428800 x 5 is 250 MiB of limits, which are kept with 600 MiB free but reduced
// with exactly 500 MiB. Tiny limits (1000 x 2) are reduced at 0xFFFFFFF bytes yet kept at
// 0x10000000 (256 MiB), so a fixed floor applies. 100 MiB is the least that still gets the reduced
// limits, and one byte less refuses. Limits whose product overflows int64 are reduced even with
// the largest uint64 free.
INSTANTIATE_TEST_SUITE_P(
    Budgets, CaptureLimitsTest,
    ::testing::Values(
        LimitsCase{"Plenty", 52428800, 5, 600 * kMiB, CaptureLimits{52428800, 5}, ""},
        LimitsCase{"ExactlyTheNeedIsNotEnough", 52428800, 5, 500 * kMiB, kReduced, kReducedLine},
        LimitsCase{"SmallLimitsStillNeedTheFloor", 1000, 2, 0xFFFFFFF, kReduced, kReducedLine},
        LimitsCase{"AboveTheFloor", 1000, 2, 0x10000000, CaptureLimits{1000, 2}, ""},
        LimitsCase{"OneHundredMiBIsReduced", 52428800, 5, 100 * kMiB, kReduced, kReducedLine},
        LimitsCase{"JustBelowOneHundredMiBIsRefused", 52428800, 5, 100 * kMiB - 1, std::nullopt, kRefusedLine},
        LimitsCase{"OverflowingLimitsNeedMoreThanAnyDisk", std::numeric_limits<int64_t>::max() / 4, 5,
                   std::numeric_limits<uint64_t>::max(), kReduced, kReducedLine}),
    [](const ::testing::TestParamInfo<LimitsCase>& row) { return row.param.name; });

TEST(CaptureFileNameTest, RecognisesOnlyTheDaemonsOwnForm) {
  // The accepted form is prefix, decimal number, 0x-prefixed hex, interface name (which may itself
  // contain dashes, as veth-a does) and counter, ending in .pcap or .pcap.gz.
  for (const char* name : {"qp-12-0x7f00ab-eth0-3.pcap", "qp-12-0x7f00ab-eth0-3.pcap.gz", "qp-12-0x7f-veth-a-10.pcap"}) {
    EXPECT_TRUE(IsCaptureFileName(name, "qp")) << name;
  }
  // Each rejected name breaks one part: no number, an empty counter or interface, a longer or
  // other prefix, an extra suffix, a letter in the number, hex without 0x, junk after the counter,
  // or nothing after the prefix.
  for (const char* name : {"qp-notes.pcap", "qp-12-0x7f-eth0-.pcap", "qp-12-0x7f--3.pcap", "qpx-12-0x7f-eth0-3.pcap",
                           "qp-12-0x7f-eth0-3.pcap.gz.new", "qp-1a-0x7f-eth0-3.pcap", "qp-12-7f-eth0-3.pcap",
                           "qp-12-0x7f-eth0-3x.pcap", "qp.pcap", "other-12-0x7f-eth0-3.pcap"}) {
    EXPECT_FALSE(IsCaptureFileName(name, "qp")) << name;
  }
  // A .pcap.gz.new name counts as a compression leftover only when the rest is a valid .pcap
  // capture name with the right prefix.
  EXPECT_TRUE(IsCompressionLeftoverName("qp-12-0x7f00ab-eth0-3.pcap.gz.new", "qp"));
  for (const char* name : {"qp-12-0x7f00ab-eth0-3.pcap.new", "qp-12-0x7f00ab-eth0-3.pcap.gz", "qp-notes.pcap.gz.new",
                           "other-12-0x7f-eth0-3.pcap.gz.new"}) {
    EXPECT_FALSE(IsCompressionLeftoverName(name, "qp")) << name;
  }
  // Positional fields, matching the members read elsewhere: interface, directory, prefix, filter,
  // per-file data limit and file count.
  const CaptureSettings settings{"eth0", "/captures", "qp", "tcp", 1, 2};
  EXPECT_EQ(CaptureFilePath(settings, 12, "0x7f00ab", 3), "/captures/qp-12-0x7f00ab-eth0-3.pcap");
}

class ExpiredFilesTest : public ::testing::Test {
protected:
  // One hour in microseconds, the unit of mNow, as the division by 1000000 in SetAge shows.
  static constexpr int64_t kHour = 3600000000;

  // A file whose modification time lies hoursAgo before mNow.
  std::string Aged(const std::string& name, int hoursAgo) {
    const std::string path = mDir.Write(name, "x");
    SetAge(path, hoursAgo, 0);
    return path;
  }
  // Sets both the access time and the modification time to whole seconds; AT_SYMLINK_NOFOLLOW in
  // flags ages a link itself instead of its target.
  void SetAge(const std::string& path, int hoursAgo, int flags) {
    const int64_t when = mNow - hoursAgo * kHour;
    const timespec times[2] = {{when / 1000000, 0}, {when / 1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
  }
  // Wraps the body in a config root element, so each test writes only the sections it needs.
  Ref<Config::View> Root(const std::string& body) {
    Ref<Config::Config> config;
    Config::CreateXmlTextConfig("<config>" + body + "</config>", config);
    Ref<Config::View> root;
    config->GetRootView(root);
    return root;
  }
  void Remove(const std::string& body) {
    RemoveExpiredCaptureFiles(*Root(body), System::GetSystemFactory(), mNow, mLogger);
  }

  QuillTest::TempDir mDir;
  QuillTest::ScopedCapture mLog;
  const Ombrix::Logging::Logger mLogger{"default", 7};
  // Read once, so every file's age is measured against the same instant the removal uses.
  const int64_t mNow = System::GetUtcDateTime();
};

// A file 73 hours old goes and one 71 hours old stays, so the default cutoff lies between them,
// and leftovers follow the same rule. A symlink and a directory with matching names stay despite
// being 100 hours old, as do an unrelated name, another prefix and the link's target.
TEST_F(ExpiredFilesTest, RemovesOnlyOldRegularFilesOfTheDaemonsForm) {
  const std::string oldCompressed = Aged("qp-12-0x7f-eth0-1.pcap.gz", 73);
  const std::string oldRaw = Aged("qp-12-0x7f-veth-a-2.pcap", 100);
  const std::string oldLeftover = Aged("qp-12-0x7f-eth0-6.pcap.gz.new", 80);
  const std::string young = Aged("qp-12-0x7f-eth0-3.pcap", 71);
  const std::string youngLeftover = Aged("qp-12-0x7f-eth0-7.pcap.gz.new", 1);
  const std::string notes = Aged("qp-notes.pcap", 100);
  const std::string otherPrefix = Aged("other-12-0x7f-eth0-1.pcap", 100);
  const std::string target = Aged("target", 100);
  const std::string link = mDir.File("qp-12-0x7f-eth0-4.pcap");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  SetAge(link, 100, AT_SYMLINK_NOFOLLOW);
  const std::string folder = mDir.File("qp-12-0x7f-eth0-5.pcap");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  SetAge(folder, 100, 0);

  Remove("<log><name>qp</name></log><packetCapture><directory>" + mDir.Path() + "</directory></packetCapture>");

  EXPECT_FALSE(Exists(oldCompressed));
  EXPECT_FALSE(Exists(oldRaw));
  EXPECT_FALSE(Exists(oldLeftover));
  for (const std::string& kept : {young, youngLeftover, notes, otherPrefix, target, link, folder}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  // The cutoff is logged once per removal run.
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "[PacketCapture] Removing pcap files last modified before: "), 1u);
}

TEST_F(ExpiredFilesTest, ValidityAndLogDirectoryComeFromTheConfiguration) {
  // The prefix is the default quillproxy because log/name is absent, and the directory falls back
  // to log/directory.
  const std::string twoHours = Aged("quillproxy-12-0x7f-any-1.pcap", 2);
  // A validity of 1 makes the two-hour-old file expired.
  Remove("<log><directory>" + mDir.Path() + "</directory></log><packetCapture><validity>1</validity></packetCapture>");
  EXPECT_FALSE(Exists(twoHours));
}

TEST_F(ExpiredFilesTest, MissingDirectoryOrUnsafePrefixRemovesNothing) {
  Remove("<packetCapture><directory>" + mDir.File("missing") + "</directory></packetCapture>");
  // Two records are logged, and the second, at level 4, names the missing directory.
  ASSERT_EQ(mLog->Records().size(), 2u);
  EXPECT_EQ(mLog->Records()[1].level, 4);
  EXPECT_NE(mLog->Records()[1].message.find(mDir.File("missing")), std::string::npos);

  // A prefix of .. is refused outright, so even an old file matching that form stays.
  const std::string old = Aged("..-12-0x7f-eth0-1.pcap", 100);
  Remove("<log><name>..</name></log><packetCapture><directory>" + mDir.Path() + "</directory></packetCapture>");
  EXPECT_TRUE(Exists(old));
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "[PacketCapture] Invalid value '..' for log/name: not removing expired pcap files."),
            1u);
}

}  // namespace
}  // namespace QuillProxy
