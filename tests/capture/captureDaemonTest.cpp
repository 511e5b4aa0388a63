// The built daemon captures from start-up to SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "apps/quillproxy/captureFiles.h"
#include "ombrix/system.h"
#include "tests/support/sandbox.h"

namespace {

using QuillTest::Sandbox;

TEST(CaptureDaemonTest, CapturesFromStartUpAndLeavesTheFileUncompressedAtShutdown) {
  QUILL_REQUIRE_NAMESPACES();
  Sandbox sandbox;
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
    <interface id="0[lo]"><name>lo</name></interface>
  </packetCapture>
</config>
)");
  const std::string mapFile = sandbox.Files().Write("endpoints.conf", "");
  sandbox.Start({QUILLPROXY_BINARY, "-r", config, "-f", mapFile});
  const std::string log = sandbox.LogDir() + "/quillproxy/quillproxy.log";
  ASSERT_TRUE(sandbox.WaitForText(log, "Maximum number of pcap files to rotate amongst: 5.")) << sandbox.Stderr();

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

}  // namespace
