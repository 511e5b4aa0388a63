/*
 * Exercises the logging layer from message building up to the sink that writes lines to a file or
 * to standard error. FormatPositional and ToLogText turn a format and its arguments into the
 * message text. A Logger drops records below its level before formatting them and hands the kept
 * ones to the process-wide sink that SetLogSink replaces. The file sink follows the process's
 * error location between writes, which is why its fixture clears that location after each test.
 * Several tests give the sink an injected microsecond clock, so retry and recheck intervals can be
 * stepped exactly.
 */
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ombrix/logging.h"
#include "ombrix/process.h"
#include "tests/support/testSupport.h"

namespace {

using namespace Ombrix::Logging;
using QuillTest::ScopedCapture;
using QuillTest::TempDir;

// One table row: a format, the arguments that %1, %2 and so on stand for, and the exact text
// expected.
struct FormatCase {
  const char* format;
  std::vector<std::string> arguments;
  const char* expected;
};

// The rows pin the edge rules. An index is read with all its digits, so "%10" with one argument
// stays literal instead of becoming "a0". A missing or zero index is left as written. "%%" gives
// one percent sign, and a % before a non-digit or at the end passes through. Substituted text is
// not scanned again.
TEST(FormatPositionalTest, ReplacesPlaceholders) {
  const std::vector<std::string> ten = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  const FormatCase cases[] = {
      {"%1 and %2", {"x", "y"}, "x and y"},
      {"%2%1%2", {"x", "y"}, "yxy"},
      {"%10 %1", ten, "j a"},
      {"%10", {"a"}, "%10"},
      {"%3 missing", {"a"}, "%3 missing"},
      {"%0", {"a"}, "%0"},
      {"100%% done", {}, "100% done"},
      {"%%1", {"a"}, "%1"},
      {"%x and trailing %", {"a"}, "%x and trailing %"},
      {"no placeholders", {"a"}, "no placeholders"},
      {"%1", {"%2"}, "%2"},  // arguments are not formatted again
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatPositional(c.format, c.arguments), c.expected) << "format: " << c.format;
  }
}

// Pointers print in lowercase hex with a 0x prefix, even when null. Doubles print without padding
// or trailing zeros, so 1.0 gives "1" and 1/3 gives sixteen threes. A null C string prints
// "(null)".
TEST(ToLogTextTest, PrintsEachKindOfArgument) {
  EXPECT_EQ(ToLogText(true), "true");
  EXPECT_EQ(ToLogText(false), "false");
  EXPECT_EQ(ToLogText(static_cast<const void*>(nullptr)), "0x0");
  EXPECT_EQ(ToLogText(reinterpret_cast<const void*>(0xbeef)), "0xbeef");
  EXPECT_EQ(ToLogText(0.1), "0.1");
  EXPECT_EQ(ToLogText(1.0), "1");
  EXPECT_EQ(ToLogText(1e20), "1e+20");
  EXPECT_EQ(ToLogText(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(ToLogText(-42), "-42");
  EXPECT_EQ(ToLogText(static_cast<uint64_t>(18446744073709551615u)), "18446744073709551615");
  EXPECT_EQ(ToLogText(static_cast<const char*>(nullptr)), "(null)");
  // ASPrintInternal joins both steps: each argument goes through ToLogText, so 549 becomes "549"
  // and true becomes "true", and the results fill the positional format.
  EXPECT_EQ(ASPrintInternal("%1=%2 %3", "port", 549, true), "port=549 true");
}

// CountFormatting raises this counter each time it is evaluated, so a nonzero value shows that a
// dropped call still built its arguments.
int gFormattedArguments = 0;
int CountFormatting() { return ++gFormattedArguments; }

TEST(LoggerTest, WritesOnlyEnabledLevelsWithItsName) {
  ScopedCapture capture;
  // At kWarning this logger keeps kWarning and kError and drops kInfo and kVerbose, as the two
  // records checked below show.
  Logger logger("net", kWarning);
  // OMBRIX_LOG has to test the level before it evaluates its arguments, or CountFormatting would
  // run here.
  OMBRIX_LOG(logger, kInfo, "dropped %1", CountFormatting());
  OMBRIX_LOG(logger, kWarning, "kept %1", "w");
  OMBRIX_LOG(logger, kError, "kept %1", "e");
  // Calling Write directly is filtered by the same level.
  logger.Write(kVerbose, "also dropped");

  EXPECT_EQ(gFormattedArguments, 0) << "a disabled level must not format its arguments";
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, kWarning);
  EXPECT_EQ(records[0].loggerName, "net");
  EXPECT_EQ(records[0].message, "kept w");
  EXPECT_EQ(records[1].level, kError);
  // The stamp is in microseconds since the epoch. The check only requires a plausible current
  // value, not an exact one.
  EXPECT_GT(records[1].utcMicroseconds, 1600000000LL * 1000000);
}

// A child copies its parent's level when it is created. Later changes to the parent do not reach
// it.
TEST(LoggerTest, ChildStartsAtParentLevel) {
  Logger parent("parent", kTrivia);
  Ombrix::Ref<Logger> child;
  CreateLogger(parent, "child", child);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->GetName(), "child");
  EXPECT_EQ(child->GetLevel(), kTrivia);
  parent.SetLevel(kError);
  EXPECT_EQ(child->GetLevel(), kTrivia);
}

TEST(LoggerTest, DefaultLoggerIsNamedDefaultAtInfo) {
  EXPECT_EQ(sDefaultLogger->GetName(), "default");
  EXPECT_EQ(sDefaultLogger->GetLevel(), kInfo);
}

class ThrowingSink final : public LogSink {
public:
  // Throws on every record, so any log call routed here reaches a failing sink.
  void Write(const LogRecord&) override { throw std::runtime_error("disk full"); }
};

TEST(LoggerTest, FailingSinkDoesNotThrowOutOfALogCall) {
  auto previous = GetLogSink();
  SetLogSink(std::make_shared<ThrowingSink>());
  // The exception must stop inside the logging path instead of escaping to the caller.
  EXPECT_NO_THROW(OMBRIX_LOG(sDefaultLogger, kError, "lost"));
  // The sink is process-wide, so later tests would log into the throwing one unless it is put
  // back.
  SetLogSink(previous);
}

// Gives an empty string when the file cannot be opened, so a missing log compares unequal instead
// of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Restores the process's error location after a test that moves it.
class FileSinkTest : public ::testing::Test {
protected:
  // An empty location makes any sink created later write to standard error, which the stderr tests
  // rely on.
  void TearDown() override { Ombrix::System::SetErrorLocation("", ""); }

  TempDir mTemp;
};

// Each line is the stamp, one level letter, the logger name in brackets, the message and a
// newline. The test never creates "logs/nested", so a missing directory is created on the sink's
// side.
TEST_F(FileSinkTest, WritesLinesToTheApplicationLogAndFollowsTheLocation) {
  const std::string first = mTemp.File("logs/nested");
  Ombrix::System::SetErrorLocation("/usr/sbin/quilltest", first);
  auto sink = CreateFileAndSyslogSink();
  const int64_t when = 1797083292123456;  // 2026-12-12T13:48:12.123456Z
  sink->Write(LogRecord{when, kWarning, "net", "hello"});
  sink->Write(LogRecord{when, kTrivia, "net", "second"});
  EXPECT_EQ(ReadFile(first + "/quilltest.log"),
            "2026-12-12T13:48:12.123456Z W [net] hello\n"
            "2026-12-12T13:48:12.123456Z T [net] second\n");

  const std::string second = mTemp.File("other");
  // The same sink object is reused. Its next write must land in the new directory.
  Ombrix::System::SetErrorLocation("quilltest", second);
  sink->Write(LogRecord{when, kError, "db", "moved"});
  EXPECT_EQ(ReadFile(second + "/quilltest.log"), "2026-12-12T13:48:12.123456Z E [db] moved\n");
}

TEST_F(FileSinkTest, WithoutDirectoryWritesToStandardError) {
  auto sink = CreateFileAndSyslogSink();
  testing::internal::CaptureStderr();
  sink->Write(LogRecord{1797083292000001, kInfo, "x", "to stderr"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "2026-12-12T13:48:12.000001Z I [x] to stderr\n");
}

// A regular file sits where the directory should be, so opening the log fails. The line then goes
// to standard error, and no exception escapes.
TEST_F(FileSinkTest, UnwritableDirectoryFallsBackToStandardError) {
  const std::string blocker = mTemp.File("file");
  std::ofstream(blocker) << "not a directory";
  Ombrix::System::SetErrorLocation("app", blocker + "/logs");
  auto sink = CreateFileAndSyslogSink();
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(sink->Write(LogRecord{1797083292000001, kVerbose, "x", "kept"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "2026-12-12T13:48:12.000001Z V [x] kept\n");
}

// "after rename" must appear neither in the renamed file nor in the final file. So the sink
// stopped writing to the moved file and recreated the path, and that copy was then removed by the
// unlink.
TEST_F(FileSinkTest, RotatedLogFileIsReopenedAtItsPath) {
  Ombrix::System::SetErrorLocation("app", mTemp.Path());
  const std::string path = mTemp.File("app.log");
  auto sink = CreateFileAndSyslogSink();
  sink->Write(LogRecord{1797083292000001, kInfo, "x", "before"});
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  sink->Write(LogRecord{1797083292000002, kInfo, "x", "after rename"});
  ASSERT_EQ(::unlink(path.c_str()), 0);
  sink->Write(LogRecord{1797083292000003, kInfo, "x", "after removal"});
  EXPECT_EQ(ReadFile(path + ".1"), "2026-12-12T13:48:12.000001Z I [x] before\n");
  EXPECT_EQ(ReadFile(path), "2026-12-12T13:48:12.000003Z I [x] after removal\n");
}

TEST_F(FileSinkTest, FailedOpenBacksOffBeforeTryingAgain) {
  // A folder where the log file belongs: opening it fails until it is gone.
  const std::string path = mTemp.File("app.log");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  Ombrix::System::SetErrorLocation("app", mTemp.Path());
  uint64_t now = 5000000;
  // The injected clock returns microseconds, and the test moves it by hand.
  auto sink = CreateFileAndSyslogSink([&now] { return now; });
  auto write = [&](const char* message) {
    testing::internal::CaptureStderr();
    sink->Write(LogRecord{1797083292000001, kInfo, "x", message});
    return testing::internal::GetCapturedStderr();
  };
  // The open fails because a directory is in the way, so the line goes to standard error.
  EXPECT_NE(write("one"), "");
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  now += 999999;
  // At 999999 µs after the failure, the sink must not retry yet. The directory is already gone, so
  // a retry would have succeeded.
  EXPECT_NE(write("two"), "") << "tried again within the first pause";
  // The file's absence confirms that no open was attempted.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  now += 1;
  // At exactly 1000000 µs the sink retries, the open succeeds, and nothing reaches standard error.
  EXPECT_EQ(write("three"), "");
  EXPECT_EQ(ReadFile(path), "2026-12-12T13:48:12.000001Z I [x] three\n");
}

TEST_F(FileSinkTest, MovedFolderIsNoticedWithinASecond) {
  // The file itself is not touched, so only looking at the path finds it.
  const std::string folder = mTemp.File("logs");
  Ombrix::System::SetErrorLocation("app", folder);
  uint64_t now = 3000000;
  auto sink = CreateFileAndSyslogSink([&now] { return now; });
  sink->Write(LogRecord{1797083292000001, kInfo, "x", "one"});
  sink->Write(LogRecord{1797083292000002, kInfo, "x", "two"});
  ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
  now += 999999;
  // At one microsecond under a second since the file was opened, a path recheck is allowed but not
  // required.
  sink->Write(LogRecord{1797083292000003, kInfo, "x", "three"});
  now += 1;
  // A full second has passed, so the path is checked, and the sink recreates the folder and the
  // file there.
  sink->Write(LogRecord{1797083292000004, kInfo, "x", "four"});
  // "three" may go either way; a second later the new file is in use.
  const std::string before = "2026-12-12T13:48:12.000001Z I [x] one\n2026-12-12T13:48:12.000002Z I [x] two\n";
  // Only a prefix is compared because "three" may also have gone to the old file.
  EXPECT_EQ(ReadFile(folder + ".old/app.log").substr(0, before.size()), before);
  const std::string after = ReadFile(folder + "/app.log");
  const std::string last = "2026-12-12T13:48:12.000004Z I [x] four\n";
  EXPECT_TRUE(after.size() >= last.size() && after.substr(after.size() - last.size()) == last) << after;
}

// Each stamp tests a field at its lowest or highest value. The last one tests a fraction of 10 µs,
// which must print as 000010.
TEST_F(FileSinkTest, StampFieldsAreZeroPaddedAtTheirEdges) {
  const struct {
    int64_t micros;
    const char* line;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z E [x] m\n"},
      {1798761599999999, "2026-12-31T23:59:59.999999Z E [x] m\n"},
      {951782400000010, "2000-02-29T00:00:00.000010Z E [x] m\n"},
  };
  // No location is set, so every line goes to standard error, where it is captured.
  auto sink = CreateFileAndSyslogSink();
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    sink->Write(LogRecord{c.micros, kError, "x", "m"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.micros;
  }
}

// With a second callback, the sink asks whether the syslog daemon is reachable. Here the answer is
// always no.
TEST_F(FileSinkTest, SyslogDaemonIsLookedForAtMostOnceASecond) {
  // With no daemon listening, every syslog() call would try to connect anew.
  OpenSyslog("ombrix-logging-test", LOG_PID, LOG_USER);
  Ombrix::System::SetErrorLocation("app", mTemp.Path());
  uint64_t now = 7000000;
  int asked = 0;
  auto sink = CreateFileAndSyslogSink([&now] { return now; }, [&asked] {
    ++asked;
    return false;
  });
  const struct {
    uint64_t advance;
    int asked;
  } steps[] = {{0, 1}, {0, 1}, {999999, 1}, {1, 2}, {500000, 2}, {500000, 3}};
  for (const auto& step : steps) {
    now += step.advance;
    sink->Write(LogRecord{1797083292000001, kInfo, "x", "line"});
    EXPECT_EQ(asked, step.asked) << "at " << now;
  }
  // Every line still reaches the file.
  std::string expected;
  // One line for each of the six writes, whether or not the daemon was asked.
  for (size_t i = 0; i < std::size(steps); ++i) {
    expected += "2026-12-12T13:48:12.000001Z I [x] line\n";
  }
  EXPECT_EQ(ReadFile(mTemp.File("app.log")), expected);
}

}  // namespace
