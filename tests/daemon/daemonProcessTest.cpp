// Runs the built daemon as a process, in a private mount and network
// namespace, and checks what it leaves in its fixed folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

using QuillTest::ReadFile;
using QuillTest::Sandbox;

// The controller's copies of the machine certificate go where the daemon may
// write in the sandbox.
const char kSslSettings[] =
    "<ssl><certificate>/var/run/korvan/quillproxy.crt</certificate>"
    "<privateKey>/var/run/korvan/quillproxy.key</privateKey></ssl>";
const std::string kCoreConfig = std::string("<config><proxy><restPort>5490</restPort></proxy>") + kSslSettings +
                                 "</config>\n";

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Each case runs in a sandbox of its own; the fixture only checks the host.
class DaemonProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
    QuillTest::ServeTestCertificate(mCertificateDaemon.Path());
  }

  static std::string LogFile(const Sandbox& sandbox) { return sandbox.LogDir() + "/quillproxy/quillproxy.log"; }

  QuillTest::TempDir mCertificateDaemon;
};

TEST_F(DaemonProcessTest, RunsWritesItsPidAndStopsOnSigterm) {
  Sandbox sandbox;
  const std::string config = sandbox.Files().Write("core.xml", kCoreConfig);
  const std::string mapFile = sandbox.Files().Write("endpoints.conf", "");
  sandbox.Start({QUILLPROXY_BINARY, "-r", config, "-f", mapFile});
  ASSERT_TRUE(sandbox.WaitForText(LogFile(sandbox), "Shutdown handler installed.")) << sandbox.Stderr();
  EXPECT_EQ(ReadFile(sandbox.RunDir() + "/korvan-quillproxy.PID"), std::to_string(sandbox.Pid()));

  sandbox.Signal(SIGTERM);
  EXPECT_EQ(sandbox.WaitForExit(), 0) << sandbox.Stderr();
  const std::string log = ReadFile(LogFile(sandbox));
  EXPECT_EQ(CountOf(log, "Received a shutdown request."), 1u) << log;
}

// Start-ups that reach the run loop and stop on a signal with status 0.
TEST_F(DaemonProcessTest, StopsOnEitherSignalWhateverTheStartUp) {
  struct Case {
    const char* what;
    std::vector<std::string> extraArguments;  // after -r <core configuration>
    bool mapFileInCoreConfig;
    bool pidFileBlocked;
    int signalNumber;
    const char* logged;     // must be in the log
    const char* notLogged;  // must not be
    const char* onStderr;   // must be on standard error ("" for no check)
    std::string coreExtra;  // more of the core configuration
  };
  const Case cases[] = {
      {"no map directory", {"-f", "@map"}, false, false, SIGTERM, "No proxy config directory is specified.", "",
       "", ""},
      {"SIGINT", {"-f", "@map", "-d", "/nonexistent"}, false, false, SIGINT, "Received a shutdown request.",
       "No proxy config directory is specified.", "", ""},
      {"map file from the core configuration", {}, true, false, SIGTERM, "Received a shutdown request.", "", "", ""},
      // A folder where the PID file belongs: opening it fails, even as root.
      {"unwritable PID file", {"-f", "@map"}, false, true, SIGTERM, "Received a shutdown request.", "",
       "Failed to write PID file /var/run/korvan/korvan-quillproxy.PID: ", ""},
      // Clamped with a warning, whatever the integer's magnitude.
      {"huge client certificate size", {"-f", "@map"}, false, false, SIGTERM,
       "Invalid client certificate max size: 99999999999. Using default size (4096) instead.", "", "",
       "<ombrix><http><requestClientCertificate>true</requestClientCertificate>"
       "<clientCertificateMaxSize>99999999999</clientCertificateMaxSize></http></ombrix>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    const std::string mapFile = sandbox.Files().Write("endpoints.conf", "");
    const std::string core = c.mapFileInCoreConfig
                                 ? "<config><proxy><endpoints>" + mapFile + "</endpoints></proxy>" + kSslSettings +
                                       "</config>"
                                 : kCoreConfig;
    const std::string config =
        sandbox.Files().Write("core.xml", core.substr(0, core.rfind("</config>")) + c.coreExtra + "</config>\n");
    if (c.pidFileBlocked) {
      ASSERT_EQ(mkdir((sandbox.RunDir() + "/korvan-quillproxy.PID").c_str(), 0755), 0);
    }
    std::vector<std::string> argv = {QUILLPROXY_BINARY, "-r", config};
    for (const std::string& argument : c.extraArguments) {
      argv.push_back(argument == "@map" ? mapFile : argument);
    }
    sandbox.Start(argv);
    ASSERT_TRUE(sandbox.WaitForText(LogFile(sandbox), "Shutdown handler installed.")) << sandbox.Stderr();
    sandbox.Signal(c.signalNumber);
    EXPECT_EQ(sandbox.WaitForExit(), 0) << sandbox.Stderr();
    const std::string log = ReadFile(LogFile(sandbox));
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (*c.notLogged != '\0') {
      EXPECT_EQ(log.find(c.notLogged), std::string::npos) << log;
    }
    EXPECT_NE(sandbox.Stderr().find(c.onStderr), std::string::npos) << sandbox.Stderr();
  }
}

// Before its handler exists SIGTERM keeps its default action, so a start-up
// that hangs on its core configuration (a FIFO nobody writes) still ends.
TEST_F(DaemonProcessTest, StartUpHangingOnItsCoreConfigurationEndsOnSigterm) {
  Sandbox sandbox;
  const std::string fifo = sandbox.Files().File("core.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string mapFile = sandbox.Files().Write("endpoints.conf", "");
  sandbox.Start({QUILLPROXY_BINARY, "-r", fifo, "-f", mapFile});
  // Long enough to be blocked opening the FIFO: start-up gets there in a
  // few milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sandbox.Signal(SIGTERM);
  const std::optional<int> status = sandbox.WaitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_EQ(*status, 128 + SIGTERM) << sandbox.Stderr();
}

// Start-ups that end with status 1 before the run loop.
TEST_F(DaemonProcessTest, EndsWithStatusOneAndSaysWhy) {
  enum class Where { kLog, kStdout, kStderr };
  struct Case {
    const char* what;
    std::vector<std::string> arguments;  // "@core": the core configuration, "@missing": a file that is not there
    Where where;
    std::vector<std::string> expected;  // each in the output, the first at its start for standard output
  };
  const Case cases[] = {
      {"no map file", {"-r", "@core", "-d", "/etc/maps"}, Where::kLog,
       {"No proxy config file specified. Stopping quillproxy"}},
      {"unreadable core configuration", {"-r", "@missing", "-f", "/dev/null"}, Where::kStderr,
       {"Application error: Cannot read configuration file ", "missing.xml", "Backtrace:\n"}},
      {"--help", {"--help"}, Where::kStdout,
       {std::string("Usage: ") + QUILLPROXY_BINARY + " [options]\n",
        "  -h                         Print help information.\n"}},
      {"bad port", {"-e", "0"}, Where::kStdout, {"REST API port must be positive.\nUsage: "}},
      {"port above the range", {"-a", "65536"}, Where::kStdout,
       {"HTTP port (-a, --http) must be between 1 and 65535.\nUsage: "}},
      {"port beyond 32 bits", {"-b", "99999999999"}, Where::kStdout,
       {"HTTPS port (-b, --https) must be between 1 and 65535.\nUsage: "}},
      {"REST port 0 in the core configuration", {"-r", "@port0", "-f", "/dev/null"}, Where::kStderr,
       {"Application error: Invalid port 0 in the core configuration key proxy/restPort"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    const std::string core = sandbox.Files().Write("core.xml", kCoreConfig);
    const std::string port0 =
        sandbox.Files().Write("port0.xml", std::string("<config><proxy><restPort>0</restPort></proxy>") +
                                               kSslSettings + "</config>\n");
    std::vector<std::string> argv = {QUILLPROXY_BINARY};
    for (const std::string& argument : c.arguments) {
      argv.push_back(argument == "@core"      ? core
                     : argument == "@port0"   ? port0
                     : argument == "@missing" ? sandbox.Files().File("missing.xml")
                                              : argument);
    }
    sandbox.Start(argv);
    EXPECT_EQ(sandbox.WaitForExit(), 1) << sandbox.Stderr();
    const std::string output = c.where == Where::kLog      ? ReadFile(LogFile(sandbox))
                               : c.where == Where::kStdout ? sandbox.Stdout()
                                                           : sandbox.Stderr();
    for (const std::string& text : c.expected) {
      EXPECT_NE(output.find(text), std::string::npos) << output;
    }
    if (c.where == Where::kStdout) {
      EXPECT_EQ(output.rfind(c.expected.front(), 0), 0u) << output;
    }
  }
}

}  // namespace
