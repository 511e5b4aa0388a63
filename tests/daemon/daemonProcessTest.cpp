// Runs the built daemon as a process, in a private mount and network
// namespace, and checks what it leaves in its fixed folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <string>

#include "tests/support/sandbox.h"

namespace {

using QuillTest::ReadFile;
using QuillTest::Sandbox;

const char kCoreConfig[] = R"(<config>
  <proxy><restPort>5490</restPort></proxy>
</config>
)";

class DaemonProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!QuillTest::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    mCoreConfig = mSandbox.Files().Write("core.xml", kCoreConfig);
    mMapFile = mSandbox.Files().Write("endpoints.conf", "");
  }

  std::string LogFile() const { return mSandbox.LogDir() + "/quillproxy/quillproxy.log"; }

  Sandbox mSandbox;
  std::string mCoreConfig;
  std::string mMapFile;
};

TEST_F(DaemonProcessTest, RunsWritesItsPidAndStopsOnSigterm) {
  mSandbox.Start({QUILLPROXY_BINARY, "-r", mCoreConfig, "-f", mMapFile});
  const std::string pidFile = mSandbox.RunDir() + "/korvan-quillproxy.PID";
  ASSERT_TRUE(mSandbox.WaitForText(LogFile(), "Shutdown handler installed."))
      << mSandbox.Stderr();
  EXPECT_EQ(ReadFile(pidFile), std::to_string(mSandbox.Pid()));

  mSandbox.Signal(SIGTERM);
  EXPECT_EQ(mSandbox.WaitForExit(), 0) << mSandbox.Stderr();
  const std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("Received a shutdown request."), std::string::npos) << log;
  EXPECT_NE(log.find("No proxy config directory is specified."), std::string::npos) << log;
}

TEST_F(DaemonProcessTest, SigintStopsItToo) {
  mSandbox.Start({QUILLPROXY_BINARY, "-r", mCoreConfig, "-f", mMapFile, "-d", "/nonexistent"});
  ASSERT_TRUE(mSandbox.WaitForText(LogFile(), "Shutdown handler installed.")) << mSandbox.Stderr();
  mSandbox.Signal(SIGINT);
  EXPECT_EQ(mSandbox.WaitForExit(), 0) << mSandbox.Stderr();
  EXPECT_EQ(ReadFile(LogFile()).find("No proxy config directory is specified."), std::string::npos);
}

TEST_F(DaemonProcessTest, MapFileFromTheCoreConfiguration) {
  std::string config = mSandbox.Files().Write(
      "with-map.xml", "<config><proxy><endpoints>" + mMapFile + "</endpoints></proxy></config>");
  mSandbox.Start({QUILLPROXY_BINARY, "-r", config});
  ASSERT_TRUE(mSandbox.WaitForText(LogFile(), "Shutdown handler installed.")) << mSandbox.Stderr();
  mSandbox.Signal(SIGTERM);
  EXPECT_EQ(mSandbox.WaitForExit(), 0);
}

TEST_F(DaemonProcessTest, WithoutAMapFileItStopsWithStatusOne) {
  mSandbox.Start({QUILLPROXY_BINARY, "-r", mCoreConfig, "-d", "/etc/maps"});
  EXPECT_EQ(mSandbox.WaitForExit(), 1);
  EXPECT_NE(ReadFile(LogFile()).find("No proxy config file specified. Stopping quillproxy"),
            std::string::npos);
}

TEST_F(DaemonProcessTest, UnreadableCoreConfigurationIsAnApplicationError) {
  mSandbox.Start({QUILLPROXY_BINARY, "-r", mSandbox.Files().File("missing.xml"), "-f", mMapFile});
  EXPECT_EQ(mSandbox.WaitForExit(), 1);
  const std::string errors = mSandbox.Stderr();
  EXPECT_NE(errors.find("Application error: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("missing.xml"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Backtrace:\n"), std::string::npos) << errors;
}

TEST_F(DaemonProcessTest, UnwritablePidFileIsReportedAndStartUpGoesOn) {
  // A folder where the PID file belongs: opening it for writing fails, even as root.
  ASSERT_EQ(mkdir((mSandbox.RunDir() + "/korvan-quillproxy.PID").c_str(), 0755), 0);
  mSandbox.Start({QUILLPROXY_BINARY, "-r", mCoreConfig, "-f", mMapFile});
  ASSERT_TRUE(mSandbox.WaitForText(LogFile(), "Shutdown handler installed.")) << mSandbox.Stderr();
  mSandbox.Signal(SIGTERM);
  EXPECT_EQ(mSandbox.WaitForExit(), 0);
  EXPECT_NE(mSandbox.Stderr().find("Failed to write PID file /var/run/korvan/korvan-quillproxy.PID: "),
            std::string::npos)
      << mSandbox.Stderr();
}

TEST_F(DaemonProcessTest, HelpPrintsTheUsageAndExitsOne) {
  mSandbox.Start({QUILLPROXY_BINARY, "--help"});
  EXPECT_EQ(mSandbox.WaitForExit(), 1);
  const std::string out = mSandbox.Stdout();
  EXPECT_EQ(out.rfind(std::string("Usage: ") + QUILLPROXY_BINARY + " [options]\n", 0), 0u) << out;
  EXPECT_NE(out.find("  -h                         Print help information.\n"), std::string::npos);
}

TEST_F(DaemonProcessTest, BadPortPrintsTheReasonAndTheUsage) {
  mSandbox.Start({QUILLPROXY_BINARY, "-e", "0"});
  EXPECT_EQ(mSandbox.WaitForExit(), 1);
  EXPECT_EQ(mSandbox.Stdout().rfind("REST API port must be positive.\nUsage: ", 0), 0u);
}

}  // namespace
