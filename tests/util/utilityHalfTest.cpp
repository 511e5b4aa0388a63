// The core library's C half: formatting, error texts, locks and log lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ombrix/utilityHalf.h"
#include "tests/support/testSupport.h"

namespace {

TEST(StrFormatTest, SnprintfReportsTextThatDoesNotFit) {
  struct Case {
    size_t size;
    int expected;
    const char* buffer;
  };
  // "abc" needs 4 bytes with its NUL.
  for (const Case& c : {Case{8, 3, "abc"}, Case{4, 3, "abc"}, Case{3, -1, "ab"}, Case{1, -1, ""}}) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(Str_Snprintf(buffer, c.size, "%s", "abc"), c.expected) << c.size;
    EXPECT_STREQ(buffer, c.buffer) << c.size;
  }
}

TEST(StrFormatTest, AsprintfAllocatesAndGivesTheLength) {
  size_t length = 0;
  char* text = Str_Asprintf(&length, "%d-%s", 42, "x");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "42-x");
  EXPECT_EQ(length, 4u);
  std::free(text);
  text = Str_SafeAsprintf(nullptr, "%s", "");
  EXPECT_STREQ(text, "");
  std::free(text);
}

TEST(StrFormatTest, StrcpyCopiesWithTheTerminator) {
  char buffer[4];
  EXPECT_EQ(Str_Strcpy(buffer, "abc", sizeof buffer), buffer);
  EXPECT_STREQ(buffer, "abc");
}

TEST(ErrTest, OneStablePointerPerErrorNumberFoundBackByPointer) {
  const char* noEntry = Err_Errno2String(ENOENT);
  EXPECT_STREQ(noEntry, std::strerror(ENOENT));
  EXPECT_EQ(Err_Errno2String(ENOENT), noEntry);
  EXPECT_EQ(Err_String2Errno(noEntry), ENOENT);
  // The same text at another address is not one handed out.
  const std::string copy = noEntry;
  EXPECT_EQ(Err_String2Errno(copy.c_str()), -1);
  EXPECT_EQ(Err_String2Errno(nullptr), -1);
  const char* unknown = Err_Errno2String(99999);
  EXPECT_NE(unknown, nullptr);
  EXPECT_EQ(Err_String2Errno(unknown), 99999);
}

TEST(MXUserTest, RacingFirstCallersShareOneLockThatExcludes) {
  static MXUserExclLock* storage = nullptr;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<MXUserExclLock*> seen(kThreads);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = MXUser_CreateSingletonExclLockInt(&storage, "testLock", 0);
      for (int i = 0; i < kRounds; ++i) {
        MXUser_AcquireExclLock(seen[t]);
        const long value = counter;
        std::this_thread::yield();
        counter = value + 1;
        MXUser_ReleaseExclLock(seen[t]);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (MXUserExclLock* lock : seen) {
    EXPECT_EQ(lock, storage);
  }
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(LogTest, LogAndWarningWriteOneLineAtTheirLevels) {
  QuillTest::ScopedCapture capture;
  Log("loaded %d features\n", 3);
  Warning("%s = entry not in dict\n", "feature.x");
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[0].message, "loaded 3 features");
  EXPECT_EQ(records[1].level, 4);
  EXPECT_EQ(records[1].message, "feature.x = entry not in dict");
}

}  // namespace
