// Captures on "lo" in private namespaces: real libpcap, real traffic, real
// files read back.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "apps/quillproxy/captureFiles.h"
#include "apps/quillproxy/packetSniffer.h"
#include "ombrix/compress.h"
#include "ombrix/threadpool.h"
#include "tests/capture/captureTestSupport.h"
#include "tests/support/sandbox.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

namespace System = Ombrix::System;
using QuillTest::MakeTcpTraffic;
using QuillTest::PcapContent;
using QuillTest::WaitForMessage;

// Payload repeats this 30 times, so one segment carries 480 bytes of it; finding the mark in a
// capture file would mean that payload was kept.
constexpr char kPayloadMark[] = "QUILLPAYLOADMARK";
// Long enough for the kernel to hand a ring block to the capture loop.
constexpr auto kDeliveryDelay = std::chrono::milliseconds(2000);

std::string Payload() {
  std::string payload;
  for (int repeat = 0; repeat < 30; ++repeat) payload += kPayloadMark;
  return payload;
}

// The link, IP and TCP header length of a captured loopback frame.
uint32_t HeadersLength(const std::vector<uint8_t>& frame, int& ipVersion) {
  // Loopback frames carry a 14-byte Ethernet header, so byte 14 starts the IP header, whose high
  // nibble is the version.
  ipVersion = frame.at(14) >> 4;
  // IPv4 takes its header length from the low nibble in 32-bit words; IPv6 is taken as its fixed
  // 40 bytes, ignoring extension headers.
  const uint32_t ipLength = ipVersion == 4 ? (frame.at(14) & 0x0fu) * 4 : 40;
  // The TCP data offset is the high nibble of TCP byte 12, again in words; for example, IPv4 with
  // IHL 5 and offset 8 gives 14 + 20 + 32 = 66.
  return 14 + ipLength + (frame.at(14 + ipLength + 12) >> 4) * 4u;
}

// A which of 0 reads the TCP source port and 1 the destination port, both big-endian right after
// the IP header.
uint16_t Port(const std::vector<uint8_t>& frame, size_t which) {
  const uint32_t ipLength = (frame.at(14) >> 4) == 4 ? (frame.at(14) & 0x0fu) * 4 : 40;
  const size_t at = 14 + ipLength + which * 2;
  return static_cast<uint16_t>((frame.at(at) << 8) | frame.at(at + 1));
}

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// A pool, the process-style sniffer set and a log capture, inside the child.
struct CaptureRig {
  // Mounts a 512 MiB tmpfs on the folder, so the capture writes into a fresh, size-limited file
  // system.
  explicit CaptureRig(const std::string& folder) : directory(folder) {
    QuillTest::MountTmpfs(directory, 512);
  }
  // Sniffers go first, while the pool they use is still running; only then is the pool stopped.
  ~CaptureRig() {
    sniffers.reset();
    pool->Stop();
  }

  // Writes a configuration that enables capture into the rig's directory with prefix qp; body adds
  // interfaces or limits.
  std::string WriteConfig(const std::string& body) const {
    return config.Write("core.xml", "<config><log><name>qp</name></log><packetCapture>"
                                    "<enabled>true</enabled><directory>" +
                                        directory + "</directory>" + body + "</packetCapture></config>");
  }

  // Builds settings directly, bypassing the configuration reader and its floor, so tests can use
  // limits as low as 1000 bytes.
  std::shared_ptr<const CaptureSettings> Settings(const std::string& filter, int64_t maxData,
                                                  int32_t maxFiles) const {
    auto settings = std::make_shared<CaptureSettings>();
    settings->interfaceName = "lo";
    settings->directory = directory;
    settings->filePrefix = "qp";
    settings->filter = filter;
    settings->maxDataInPcapFile = maxData;
    settings->maxPcapFilesCount = maxFiles;
    return settings;
  }

  std::string directory;
  QuillTest::TempDir config;
  QuillTest::ScopedCapture log;
  std::unique_ptr<System::ThreadPool> pool = System::CreateThreadPool({2, 6, 1, 256});
  System::SystemFactory& factory = System::GetSystemFactory();
  // Compresses with the real library, so rotated files really end up compressed on disk.
  std::unique_ptr<PacketSniffers> sniffers = std::make_unique<PacketSniffers>(
      *pool, factory, [this](const std::string& source, const std::string& destination) {
        System::CompressFile(factory, source, destination);
      });
};

class CaptureTest : public ::testing::Test {
protected:
  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
  }
  QuillTest::TempDir mHostDir;
};

TEST_F(CaptureTest, KeepsOnlyHeadersOfLoopbackTrafficAndStopLeavesTheFileUncompressed) {
  const std::string directory = mHostDir.Path();
  QuillTest::RunInPrivateNamespaces([&] {
    CaptureRig rig(directory);
    // Waiting for the Settings: line makes sure the capture has started before any traffic is
    // sent.
    rig.sniffers->Reset(rig.WriteConfig("<interface id=\"0[lo]\"><name>lo</name></interface>"));
    ASSERT_TRUE(WaitForMessage(*rig.log, "Settings:"));
    MakeTcpTraffic(AF_INET, 40001, Payload());
    MakeTcpTraffic(AF_INET6, 40001, Payload());
    std::this_thread::sleep_for(kDeliveryDelay);
    // Stop closes the only file without compressing it, which the .gz check below confirms.
    rig.sniffers->Stop();

    const std::map<uint32_t, std::string> files = (*rig.sniffers)[0].GetFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string& path = files.begin()->second;
    // Names start with directory/qp- and end with the interface and counter 1.
    EXPECT_EQ(path.substr(0, directory.size() + 4), directory + "/qp-");
    EXPECT_EQ(path.substr(path.size() - 10), "-lo-1.pcap");
    EXPECT_FALSE(Exists(path + ".gz"));
    // The raw bytes must not contain the mark anywhere, so the payload was cut away.
    EXPECT_EQ(QuillTest::ReadFile(path).find(kPayloadMark), std::string::npos);

    const PcapContent content = QuillTest::ReadPcapFile(path);
    // In the pcap format, link type 1 is Ethernet.
    EXPECT_EQ(content.linkType, 1);
    int ipv4 = 0;
    int ipv6 = 0;
    int withPayload = 0;
    for (const QuillTest::PcapRecord& record : content.records) {
      int version = 0;
      // Each record keeps exactly the headers: the captured length equals the link, IP and TCP
      // header lengths added up.
      EXPECT_EQ(record.capturedLength, HeadersLength(record.bytes, version));
      EXPECT_GE(record.wireLength, record.capturedLength);
      ipv4 += version == 4;
      ipv6 += version == 6;
      // The payload alone is longer than the whole kept frame.
      withPayload += record.wireLength > record.capturedLength + sizeof kPayloadMark;
    }
    // Both address families must appear, and at least one record must have dropped payload.
    EXPECT_GT(ipv4, 0);
    EXPECT_GT(ipv6, 0);
    EXPECT_GT(withPayload, 0);
  });
}

TEST_F(CaptureTest, NewFilterKeepsTheCaptureAndItsFile) {
  const std::string directory = mHostDir.Path();
  QuillTest::RunInPrivateNamespaces([&] {
    CaptureRig rig(directory);
    PacketSniffer& sniffer = (*rig.sniffers)[0];
    sniffer.Reset(rig.Settings("tcp", 5242880, 2));
    ASSERT_TRUE(WaitForMessage(*rig.log, "Settings:"));
    // A second Reset that differs only in the filter; the capture must keep running and change its
    // filter in place.
    sniffer.Reset(rig.Settings("tcp port 40001", 5242880, 2));
    ASSERT_TRUE(WaitForMessage(*rig.log, "Setting filter to: tcp port 40001"));
    // The filter is installed just after that line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MakeTcpTraffic(AF_INET, 40002, Payload());
    // Port 40002 traffic goes first, so a filter left at tcp would let it in.
    MakeTcpTraffic(AF_INET, 40001, Payload());
    std::this_thread::sleep_for(kDeliveryDelay);
    rig.sniffers->Stop();

    // A single Start line shows the capture was not restarted, and counter 1 shows the same file
    // went on.
    EXPECT_EQ(QuillTest::CountMessages(*rig.log, "Start"), 1u);
    const std::map<uint32_t, std::string> files = sniffer.GetFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, 1u);
    const PcapContent content = QuillTest::ReadPcapFile(files.begin()->second);
    EXPECT_FALSE(content.records.empty());
    for (const QuillTest::PcapRecord& record : content.records) {
      // Either port may be 40001, depending on which way the segment travels.
      EXPECT_TRUE(Port(record.bytes, 0) == 40001 || Port(record.bytes, 1) == 40001);
    }
  });
}

TEST_F(CaptureTest, StopReturnsWhileTheInterfaceIsIdle) {
  const std::string directory = mHostDir.Path();
  QuillTest::RunInPrivateNamespaces([&] {
    CaptureRig rig(directory);
    rig.sniffers->Reset(rig.WriteConfig(""));  // "any"
    ASSERT_TRUE(WaitForMessage(*rig.log, "Settings:"));
    // Let the loop settle into waiting for packets that never come.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Stop runs on another thread, so a hang can be caught with a deadline.
    auto stopped = std::async(std::launch::async, [&] { rig.sniffers->Stop(); });
    if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "Stop did not return on an idle interface";
      // Flushes before _exit, which skips normal shutdown, so the failure text is not lost;
      // leaving at once avoids waiting forever on the stuck Stop.
      std::fflush(stdout);
      _exit(1);
    }
    const std::map<uint32_t, std::string> files = (*rig.sniffers)[0].GetFiles();
    ASSERT_EQ(files.size(), 1u);
    // Even with no packets, the capture file for any exists and is registered.
    EXPECT_NE(files.begin()->second.find("-any-1.pcap"), std::string::npos);
    EXPECT_TRUE(Exists(files.begin()->second));
  });
}

TEST_F(CaptureTest, RotatesCompressesAndPrunesToTheFileCount) {
  const std::string directory = mHostDir.Path();
  QuillTest::RunInPrivateNamespaces([&] {
    CaptureRig rig(directory);
    PacketSniffer& sniffer = (*rig.sniffers)[0];
    // Limits far below the configuration's floor, so a few packets rotate.
    sniffer.Reset(rig.Settings("tcp", 1000, 2));
    ASSERT_TRUE(WaitForMessage(*rig.log, "Settings:"));
    const auto deadline = std::chrono::steady_clock::now() + QuillTest::kPatience;
    // Sends traffic until rotation reaches counter 5 or patience runs out; with 1000-byte files a
    // few packets rotate.
    while (sniffer.GetFiles().rbegin()->first < 5 && std::chrono::steady_clock::now() < deadline) {
      MakeTcpTraffic(AF_INET, 40001, Payload());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    rig.sniffers->Stop();

    // Closed files are compressed on the pool; wait for the last of them.
    std::map<uint32_t, std::string> files = sniffer.GetFiles();
    ASSERT_GE(files.rbegin()->first, 5u);
    const uint32_t newest = files.rbegin()->first;
    // Waits until the oldest entry has its .gz name, because the previous file's compression runs
    // on the pool after Stop.
    while (files.begin()->first != newest && files.begin()->second.find(".gz") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline + QuillTest::kPatience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      files = sniffer.GetFiles();
    }
    // A count of 2 keeps only the newest two counters.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.begin()->first, newest - 1);

    size_t onDisk = 0;
    // Every file left on disk has the capture form, none of them is counter 1, and there are
    // exactly two, so pruned files and leftovers are gone.
    for (const std::string& name : rig.factory.ListDirectory(directory)) {
      EXPECT_TRUE(IsCaptureFileName(name, "qp")) << name;
      EXPECT_EQ(name.find("-lo-1.pcap"), std::string::npos) << name;
      ++onDisk;
    }
    EXPECT_EQ(onDisk, 2u);
    const std::string& older = files.begin()->second;
    ASSERT_EQ(older.substr(older.size() - 8), ".pcap.gz");
    const PcapContent content = QuillTest::ReadPcapFile(older);
    EXPECT_EQ(content.linkType, 1);
    uint32_t kept = 0;
    for (const QuillTest::PcapRecord& record : content.records) kept += record.capturedLength;
    // A closed file here holds more than 1000 captured bytes in all, the per-file limit given to
    // Settings.
    EXPECT_GT(kept, 1000u);
    // The newest file, closed by Stop, stays uncompressed.
    EXPECT_EQ(files.rbegin()->second.substr(files.rbegin()->second.size() - 5), ".pcap");
  });
}

TEST_F(CaptureTest, ExistingFileOrLinkAtTheNextNameIsNeverWrittenThrough) {
  const std::string directory = mHostDir.Path();
  QuillTest::RunInPrivateNamespaces([&] {
    CaptureRig rig(directory);
    PacketSniffer& sniffer = (*rig.sniffers)[0];
    // The sniffer's address as log text is the hex part of its file names, which lets the test
    // predict the first path.
    const std::string identity = Ombrix::Logging::ToLogText(static_cast<const void*>(&sniffer));
    const std::shared_ptr<const CaptureSettings> settings = rig.Settings("tcp", 5242880, 2);
    const std::string first = CaptureFilePath(*settings, getpid(), identity, 1);
    const std::string target = directory + "/precious";
    { std::ofstream(target) << "precious"; }
    // A symlink to the precious file sits where capture file 1 will be created.
    ASSERT_EQ(symlink(target.c_str(), first.c_str()), 0);

    sniffer.Reset(settings);
    // Opening must fail rather than follow the link, leaving the target untouched and no file
    // registered.
    ASSERT_TRUE(WaitForMessage(*rig.log, "Error opening savefile " + first + " for writing: "));
    EXPECT_EQ(QuillTest::ReadFile(target), "precious");
    EXPECT_TRUE(sniffer.GetFiles().empty());

    // The sniffer stays stopped until the next reset, which goes on counting.
    sniffer.Reset(settings);
    ASSERT_TRUE(WaitForMessage(*rig.log, "Settings:"));
    rig.sniffers->Stop();
    const std::map<uint32_t, std::string> files = sniffer.GetFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, CaptureFilePath(*settings, getpid(), identity, 2));
    EXPECT_EQ(QuillTest::ReadFile(target), "precious");
  });
}

// A size-limited tmpfs gives the disk-space check its three outcomes.
TEST_F(CaptureTest, DiskSpaceDecidesTheLimits) {
  const std::string directory = mHostDir.Path();
  QuillTest::RunInPrivateNamespaces([&] {
    QuillTest::ScopedCapture log;
    const Ombrix::Logging::Logger logger("sniffer", 7);
    CaptureSettings settings;
    settings.directory = directory;

    QuillTest::MountTmpfs(directory, 50);
    // A 50 MiB file system is below the least amount needed, so capture is refused.
    EXPECT_FALSE(CheckDiskSpace(settings, logger));
    EXPECT_EQ(QuillTest::CountMessages(
                  *log, "The packet capture cannot be enabled as there is insufficient disk space in " + directory + "."),
              1u);

    QuillTest::MountTmpfs(directory, 150);
    // 150 MiB gives the reduced limits, and the available space is logged in KB: 150 x 1024 =
    // 153600.
    const std::optional<CaptureLimits> reduced = CheckDiskSpace(settings, logger);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->maxDataInPcapFile, 5242880);
    EXPECT_EQ(reduced->maxPcapFilesCount, 2);
    EXPECT_EQ(QuillTest::CountMessages(*log, "The packet capture will use strictly less than 10 MB as there is "
                                             "insufficient disk space in " + directory + "."),
              1u);
    EXPECT_EQ(QuillTest::CountMessages(*log, "Available space in " + directory + ": 153600 KB"), 1u);

    QuillTest::MountTmpfs(directory, 600);
    // With 600 MiB the limits of a default-constructed CaptureSettings are kept: 52428800 bytes
    // and 5 files.
    const std::optional<CaptureLimits> full = CheckDiskSpace(settings, logger);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->maxDataInPcapFile, 52428800);
    EXPECT_EQ(full->maxPcapFilesCount, 5);

    settings.directory = directory + "/missing";
    // For a missing directory the space query fails, errno 2 is logged and no limits are returned.
    EXPECT_FALSE(CheckDiskSpace(settings, logger));
    EXPECT_EQ(QuillTest::CountMessages(*log, "unable to calculate the amount of available disk space in " +
                                                 settings.directory + ". Errno: 2."),
              1u);
  });
}

TEST_F(CaptureTest, ReducedBudgetShowsInTheSettingsLine) {
  const std::string directory = mHostDir.Path();
  QuillTest::RunInPrivateNamespaces([&] {
    CaptureRig rig(directory);
    // Mounted over the rig's 512 MiB tmpfs, this 150 MiB one sets the space that Reset sees.
    QuillTest::MountTmpfs(directory, 150);
    rig.sniffers->Reset(rig.WriteConfig(""));
    ASSERT_TRUE(WaitForMessage(*rig.log, "Settings:"));
    // The reduced limits reach the logged settings: 2 files of about 5.00 MB each, and the
    // expected size is that times 1.35, about 6.75 MB.
    EXPECT_EQ(QuillTest::CountMessages(*rig.log,
                                       "Settings:\nMaximum number of pcap files to rotate amongst: 2.\n"
                                       "Maximum amount of capture data in each pcap file: ~5.00 MB.\n"
                                       "Expected size of each pcap file: ~5.00 MB * ~1.35 = ~6.75 MB."),
              1u);
    rig.sniffers->Stop();
  });
}

}  // namespace
}  // namespace QuillProxy
