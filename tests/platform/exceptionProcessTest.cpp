/*
 * Checks the exception and process helpers. System exceptions build their text from an optional
 * context plus the errno message, and thrown exceptions carry the throw site's backtrace.
 * SourceName trims a source-file extension. Exit, Panic, VERIFY and fatal-signal reporting are
 * checked in death tests. Each death test runs in its own child process, so exit handlers, error
 * locations and signal handlers installed there never reach the other tests. The error-location
 * test resets the location to empty strings when it finishes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "ombrix/exception.h"
#include "ombrix/process.h"
#include "ombrix/threadpool.h"

namespace {

using namespace Ombrix::System;

TEST(ExceptionTest, SystemExceptionTextAndCode) {
  const Ombrix::SystemException withContext("open /etc/quill.xml", Ombrix::SystemErrorCode(ENOENT));
  EXPECT_EQ(withContext.GetText(), "open /etc/quill.xml: No such file or directory");
  EXPECT_STREQ(withContext.what(), "open /etc/quill.xml: No such file or directory");
  EXPECT_EQ(withContext.GetErrorCode().GetValue(), ENOENT);

  EXPECT_EQ(Ombrix::SystemException(Ombrix::SystemErrorCode(EACCES)).GetText(), "Permission denied");

  // A default-constructed SystemErrorCode captures the current errno, so errno must be set right
  // before it is built.
  errno = EPIPE;
  const Ombrix::SystemErrorCode captured;
  EXPECT_EQ(captured.GetValue(), EPIPE);
  EXPECT_EQ(Ombrix::SystemErrorCode(-1).GetText(), "Unknown error -1");
}

// noinline keeps a separate frame for the throw site, so the backtrace holds more than the test
// body's own frame.
[[gnu::noinline]] void ThrowFromHere() { throw Ombrix::IOException("disk gone"); }

TEST(ExceptionTest, CarriesTheBacktraceOfTheThrowSite) {
  try {
    ThrowFromHere();
    FAIL() << "nothing thrown";
  } catch (const Ombrix::Exception& e) {
    EXPECT_EQ(e.GetText(), "disk gone");
    const std::string backtrace = e.GetBacktrace();
    ASSERT_FALSE(backtrace.empty());
    EXPECT_EQ(backtrace.back(), '\n');
    // At least three newline-terminated frame lines are expected; the backtrace is printed on
    // failure to show what was captured.
    EXPECT_GE(std::count(backtrace.begin(), backtrace.end(), '\n'), 3) << backtrace;
    EXPECT_EQ(backtrace.find("\n\n"), std::string::npos) << "empty frame line";
  }
}

TEST(SourceNameTest, StripsTheSourceExtension) {
  // Only a trailing .cpp, .cc or .c is removed: a header keeps .h, a dot inside a directory name
  // is left alone, and an empty path stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"apps/quillproxy/daemon.cpp", "apps/quillproxy/daemon"},
      {"lib/misc/util.cc", "lib/misc/util"},
      {"lib/unicode/init.c", "lib/unicode/init"},
      {"include/header.h", "include/header.h"},
      {"dir.cpp/file", "dir.cpp/file"},
      {"", ""},
  };
  for (const auto& [file, expected] : cases) {
    EXPECT_EQ(SourceName(file), expected) << file;
  }
}

// Death tests run in a fresh process each, so exit handlers and signal
// dispositions of one test never leak into the others.
class ProcessDeathTest : public ::testing::Test {
protected:
  // The threadsafe style re-executes the test binary for each death test instead of only forking,
  // which matters once threads exist, as in the stack-overflow test.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// This calls write directly rather than stdio, so no buffered output is lost when the process
// leaves through a quick exit. 12 is the byte length of the marker.
void WriteMarker() { ::write(STDERR_FILENO, "handler-ran\n", 12); }

// Registered with atexit to show that a quick exit requested after std::exit does not run the exit
// handler a second time.
void QuickExitFromAtExit() { QuickExit(4); }

TEST_F(ProcessDeathTest, QuickExitRunsTheExitHandlerOnce) {
  // The anchored pattern requires the marker exactly once on stderr.
  EXPECT_EXIT(
      {
        SetExitHandler(&WriteMarker);
        QuickExit(7);
      },
      ::testing::ExitedWithCode(7), "^handler-ran\n$");
}

TEST_F(ProcessDeathTest, ExitRunsTheExitHandlerOnceEvenWhenQuickExitFollows) {
  // Exit code 4 proves the atexit callback's QuickExit ran, while the single marker proves the
  // handler was not repeated.
  EXPECT_EXIT(
      {
        std::atexit(&QuickExitFromAtExit);  // runs after the handler's hook
        SetExitHandler(&WriteMarker);
        std::exit(3);
      },
      ::testing::ExitedWithCode(4), "^handler-ran\n$");
}

TEST_F(ProcessDeathTest, PanicWritesTheMessageAndAborts) {
  // Panic formats its message printf-style before aborting.
  EXPECT_DEATH(Panic("bad value %d in %s", 42, "restPort"), "bad value 42 in restPort");
}

TEST_F(ProcessDeathTest, VerifyNamesTheSourceWithoutExtension) {
  // The report names the file without its .cpp extension and follows it with a line number.
  EXPECT_DEATH(VERIFY(1 + 1 == 3), "VERIFY tests/platform/exceptionProcessTest:[0-9]+");
}

TEST_F(ProcessDeathTest, FatalSignalIsReportedWithTheErrorLocationName) {
  EXPECT_EXIT(
      {
        SetErrorLocation("sigtest", "");
        InstallErrorHandlers();
        std::raise(SIGFPE);
      },
      ::testing::KilledBySignal(SIGFPE), "Fatal signal 8 in sigtest");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILL_TEST_ADDRESS_SANITIZER 1
#endif

// Read on every call, so the compiler cannot treat the recursion as endless and remove it.
volatile bool gStopRecursing = false;

// Eats stack until the guard page stops it.
[[gnu::noinline]] int Recurse(int depth) {
  // Each call uses a volatile 512-byte frame, and adding frame[0] after the recursive call
  // prevents a tail call, so the stack keeps growing.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (gStopRecursing) {
    return frame[0];
  }
  return Recurse(depth + 1) + frame[0];
}

TEST_F(ProcessDeathTest, StackOverflowOnASmallPoolThreadIsStillReported) {
#if QUILL_TEST_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reports stack overflows itself";
#endif
  EXPECT_EXIT(
      {
        SetErrorLocation("overflow", "");
        InstallErrorHandlers();
        ThreadPoolSettings settings;
        settings.threadStackSizeKb = 96;
        auto pool = CreateThreadPool(settings);
        pool->Post([] { Recurse(0); });
        ::pause();
      },
      ::testing::KilledBySignal(SIGSEGV), "Fatal signal 11 in overflow");
}

TEST(ErrorLocationTest, SetAndGet) {
  SetErrorLocation("/usr/sbin/quillproxy", "/var/log/quill");
  EXPECT_EQ(GetErrorLocationName(), "/usr/sbin/quillproxy");
  EXPECT_EQ(GetErrorLocationDirectory(), "/var/log/quill");
  SetErrorLocation("", "");
}

TEST(SystemErrorProtectorTest, RestoresErrno) {
  errno = EINTR;
  {
    // The protector saves errno when it is constructed and restores it when its scope ends,
    // undoing the EBADF.
    SystemErrorProtector keep;
    errno = EBADF;
  }
  EXPECT_EQ(errno, EINTR);
}

}  // namespace
