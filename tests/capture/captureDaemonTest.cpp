// The built daemon captures from start-up to SIGTERM.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "apps/quillproxy/captureFiles.h"
#include "ombrix/system.h"
#include "tests/capture/captureTestSupport.h"
#include "tests/support/sandbox.h"

namespace {

using QuillTest::Sandbox;

constexpr uint32_t kFrameLength = 200;

// The daemon capturing on "lo" into its log folder, with more capture
// settings when given.
void StartCapturingDaemon(Sandbox& sandbox, const std::string& settings) {
  // The capture sizes its files by the free space in its folder.
  sandbox.KeepLogsInMemory(512);
  QuillTest::ServeTestCertificate(sandbox.Files().Path() + "/tessard");
  const std::string config = sandbox.Files().Write("core.xml", R"(<config>
  <proxy><restPort>5490</restPort></proxy>
  <ssl>
    <certificate>/var/run/korvan/quillproxy.crt</certificate>
    <privateKey>/var/run/korvan/quillproxy.key</privateKey>
  </ssl>
  <log><name>qpcap</name></log>
  <packetCapture>
    <enabled>true</enabled>
    <directory>/var/log/korvan</directory>
    )" + settings + R"(
    <interface id="0[lo]"><name>lo</name></interface>
  </packetCapture>
</config>
)");
  const std::string mapFile = sandbox.Files().Write("endpoints.conf", "");
  sandbox.Start({QUILLPROXY_BINARY, "-r", config, "-f", mapFile});
}

TEST(CaptureDaemonTest, CapturesFromStartUpAndLeavesTheFileUncompressedAtShutdown) {
  QUILL_REQUIRE_NAMESPACES();
  Sandbox sandbox;
  StartCapturingDaemon(sandbox, "");
  const std::string log = sandbox.LogDir() + "/quillproxy/quillproxy.log";
  ASSERT_TRUE(sandbox.WaitForText(log, "Maximum number of pcap files to rotate amongst: 5.")) << sandbox.Stderr() << QuillTest::ReadFile(log);

  const std::string expectedStart = "qpcap-" + std::to_string(sandbox.Pid()) + "-0x";
  sandbox.Signal(SIGTERM);
  EXPECT_EQ(sandbox.WaitForExit(), 0) << sandbox.Stderr();
  std::vector<std::string> captures;
  for (const std::string& name : Ombrix::System::GetSystemFactory().ListDirectory(sandbox.LogDir())) {
    if (QuillProxy::IsCaptureFileName(name, "qpcap")) captures.push_back(name);
  }
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].substr(0, expectedStart.size()), expectedStart);
  EXPECT_EQ(captures[0].substr(captures[0].size() - 10), "-lo-1.pcap");
  // The file header sits in the writer's buffer until the capture is closed.
  const std::string content = QuillTest::ReadFile(sandbox.LogDir() + "/" + captures[0]);
  ASSERT_GE(content.size(), 24u);
  EXPECT_EQ(content.substr(0, 4), std::string("\xd4\xc3\xb2\xa1"));
}

// Frames of a TCP/IPv4 packet with the longest IP and TCP headers, sent on
// "lo" in the network namespace of pid until the process is killed.
[[noreturn]] void SendFramesInNamespaceOf(pid_t pid) {
  const int space = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (space < 0 || setns(space, CLONE_NEWNET) != 0) _exit(2);
  const int sender = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  to.sll_halen = ETH_ALEN;
  if (sender < 0 || to.sll_ifindex == 0) _exit(3);
  unsigned char frame[kFrameLength] = {};
  frame[12] = 0x08;  // IPv4
  unsigned char* ip = frame + 14;
  ip[0] = 0x4f;  // version 4, 60 bytes
  ip[8] = 64;
  ip[9] = 6;  // TCP
  const unsigned char from[] = {127, 0, 0, 1};
  const unsigned char toAddress[] = {192, 0, 2, 1};  // not local: the stack drops it
  std::memcpy(ip + 12, from, 4);
  std::memcpy(ip + 16, toAddress, 4);
  std::memset(ip + 20, 1, 40);  // no-op options
  unsigned char* tcp = ip + 60;
  tcp[1] = 80;
  tcp[3] = 80;
  tcp[12] = 0xf0;  // 60 bytes
  tcp[13] = 0x18;
  std::memset(tcp + 20, 1, 40);
  for (;;) {
    for (int burst = 0; burst < 100; ++burst) {
      sendto(sender, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    usleep(1000);
  }
}

// The capture files of the daemon by file counter, as named in the folder.
std::map<uint32_t, std::string> CaptureFiles(const std::string& folder) {
  std::map<uint32_t, std::string> files;
  for (const std::string& name : Ombrix::System::GetSystemFactory().ListDirectory(folder)) {
    if (!QuillProxy::IsCaptureFileName(name, "qpcap")) continue;
    const size_t end = name.find(".pcap");
    const size_t dash = name.rfind('-', end);
    files[static_cast<uint32_t>(std::stoul(name.substr(dash + 1, end - dash - 1)))] = name;
  }
  return files;
}

// Rotation compresses on the daemon's pool, whose threads have small stacks.
TEST(CaptureDaemonTest, RotatesAtTheSmallestFileSizeAndCompressesWhatItRotated) {
  QUILL_REQUIRE_NAMESPACES();
  Sandbox sandbox;
  StartCapturingDaemon(sandbox, "<maxDataInPcapFile>1</maxDataInPcapFile>");
  const std::string log = sandbox.LogDir() + "/quillproxy/quillproxy.log";
  ASSERT_TRUE(sandbox.WaitForText(log, "Maximum amount of capture data in each pcap file: ~5.00 MB."))
      << sandbox.Stderr() << QuillTest::ReadFile(log);

  // Traffic until the third file is open, then the two rotated ones must be
  // compressed; stopping early keeps all three below the file count.
  const pid_t sender = fork();
  ASSERT_GE(sender, 0);
  if (sender == 0) SendFramesInNamespaceOf(sandbox.Pid());
  auto compressed = [](const std::map<uint32_t, std::string>& files, uint32_t counter) {
    const auto found = files.find(counter);
    return found != files.end() && found->second.substr(found->second.size() - 3) == ".gz";
  };
  std::optional<int> died;
  std::map<uint32_t, std::string> files;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool sending = true;
  while (!(compressed(files, 1) && compressed(files, 2)) && !died && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    files = CaptureFiles(sandbox.LogDir());
    if (sending && files.count(3) != 0) {
      kill(sender, SIGKILL);
      sending = false;
    }
    died = sandbox.WaitForExit(std::chrono::seconds(0));
  }
  kill(sender, SIGKILL);
  waitpid(sender, nullptr, 0);
  ASSERT_FALSE(died) << "the daemon ended with " << *died << "\n" << sandbox.Stderr();
  ASSERT_TRUE(compressed(files, 1) && compressed(files, 2)) << files.size() << " capture files";
  EXPECT_EQ(files.begin()->first, 1u) << "nothing was pruned";

  sandbox.Signal(SIGTERM);
  EXPECT_EQ(sandbox.WaitForExit(), 0) << sandbox.Stderr();
  for (uint32_t counter : {1u, 2u}) {
    const QuillTest::PcapContent content = QuillTest::ReadPcapFile(sandbox.LogDir() + "/" + files.at(counter));
    uint64_t kept = 0;
    for (const QuillTest::PcapRecord& record : content.records) {
      EXPECT_EQ(record.capturedLength, 14u + 60 + 60);
      EXPECT_EQ(record.wireLength, kFrameLength);
      kept += record.capturedLength;
    }
    // A file is closed by the first packet that takes it past the limit.
    EXPECT_GT(kept, 5242880u) << files.at(counter);
    EXPECT_LE(kept, 5242880u + 14 + 60 + 60) << files.at(counter);
  }
}

}  // namespace
