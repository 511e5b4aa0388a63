// Safe allocation and the general helpers.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostinfo.h"
#include "tests/support/deadlineChild.h"
#include "util.h"

namespace {

// Lets unique_ptr release heap strings with free.
struct Freed {
  void operator()(void* pointer) const { std::free(pointer); }
};
using Owned = std::unique_ptr<char, Freed>;

TEST(SafeAllocTest, NullOnlyWhereTheCallAllowsIt) {
  // Size 0 and a null string may give null without ending the process.
  std::free(UtilSafeMalloc0(0));
  std::free(UtilSafeCalloc0(0, 8));
  std::free(UtilSafeCalloc0(8, 0));
  // A null string gives null instead of ending the process.
  EXPECT_EQ(UtilSafeStrdup0(nullptr), nullptr);
  EXPECT_EQ(Util_SafeStrndup(nullptr, 3), nullptr);

  auto* numbers = static_cast<int*>(Util_SafeCalloc(4, sizeof(int)));
  EXPECT_EQ(numbers[3], 0);
  // Growing to 1000 ints; writing the last one touches the far end of the new block.
  numbers = static_cast<int*>(Util_SafeRealloc(numbers, 1000 * sizeof(int)));
  numbers[999] = 7;
  std::free(numbers);
}

TEST(SafeAllocTest, StrndupStopsAtLengthOrNul) {
  struct Case {
    const char* text;
    size_t length;
    const char* expected;
  };
  // A length of 0 gives an empty string, and a length past the end stops at the NUL.
  for (const Case& c : {Case{"abcdef", 3, "abc"}, Case{"abcdef", 10, "abcdef"},
                        Case{"abcdef", 0, ""}, Case{"", 5, ""}}) {
    Owned copy(UtilSafeStrndup0(c.text, c.length));
    EXPECT_STREQ(copy.get(), c.expected) << c.text << " " << c.length;
  }
  Owned copy(Util_SafeStrdup("xyz"));
  EXPECT_STREQ(copy.get(), "xyz");
}

TEST(MemoryTest, MemcpyCopiesEveryAlignment) {
  // 64-bit, 32-bit and byte paths, with lengths that leave tails.
  alignas(8) unsigned char source[64];
  for (size_t i = 0; i < sizeof source; ++i) {
    // For i below 64, i * 7 + 1 is never a multiple of 256, so no source byte is 0.
    source[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  // Offsets 0, 4 and 1 make the copy 8-byte aligned, 4-byte aligned and unaligned; 12 and 13 leave
  // 4- and 1-byte tails after 8.
  for (size_t offset : {0u, 4u, 1u}) {
    for (size_t length : {0u, 8u, 12u, 13u, 40u}) {
      alignas(8) unsigned char destination[64] = {};
      EXPECT_EQ(Util_Memcpy(destination + offset, source + offset, length), destination + offset);
      EXPECT_EQ(std::memcmp(destination + offset, source + offset, length), 0)
          << offset << " " << length;
      // No source byte is 0, so one byte copied past the length would show here.
      EXPECT_EQ(destination[offset + length], 0) << "wrote past the length";
    }
  }
}

TEST(MemoryTest, MemdupCopiesAndGivesNullForNothing) {
  // A length of 0 gives null.
  EXPECT_EQ(Util_Memdup("abc", 0), nullptr);
  // The length 4 includes the terminator, so the copy can be compared as a string.
  void* copy = Util_Memdup("abc", 4);
  EXPECT_STREQ(static_cast<char*>(copy), "abc");
  Util_Memfree(copy);
}

TEST(PtrUtilTest, StepsCountInElements) {
  int64_t values[4] = {10, 20, 30, 40};
  void* at = values;
  // The offset counts elements: 3 steps of 8 bytes each.
  EXPECT_EQ(PtrUtil_PtrPlusOffset(values, 3, sizeof(int64_t)), &values[3]);
  // The pointer is moved in place, and the new value is returned.
  EXPECT_EQ(PtrUtil_PtrPlusPlus(&at, sizeof(int64_t)), &values[1]);
  EXPECT_EQ(PtrUtil_PtrMinusMinus(&at, sizeof(int64_t)), &values[0]);
  const void* constant = &values[2];
  EXPECT_EQ(PtrUtil_PtrPlusPlusConst(&constant, sizeof(int64_t)), &values[3]);
  EXPECT_EQ(PtrUtil_PtrMinusPtr(&values[3], &values[0], sizeof(int64_t)), 3);
  // The difference is signed and counted in elements.
  EXPECT_EQ(PtrUtil_PtrMinusPtr(&values[0], &values[3], sizeof(int64_t)), -3);

  PtrUtil_Swap(&values[0], &values[3], sizeof(int64_t));
  EXPECT_EQ(values[0], 40);
  EXPECT_EQ(values[3], 10);
  // Overlapping copy moves the way memmove does.
  PtrUtil_CopyOnto(&values[1], &values[0], 2 * sizeof(int64_t));
  EXPECT_EQ(values[1], 40);
  EXPECT_EQ(values[2], 20);
}

TEST(PtrUtilTest, SwapOfLargeAreas) {
  std::vector<char> a(1000, 'a');
  std::vector<char> b(1000, 'b');
  PtrUtil_Swap(a.data(), b.data(), a.size());
  EXPECT_EQ(a, std::vector<char>(1000, 'b'));
  EXPECT_EQ(b, std::vector<char>(1000, 'a'));
}

TEST(ConstTimeTest, MemDiffCountsEveryDifferingByte) {
  size_t count = 99;
  // The count receives the number of differing bytes; false means the strings are equal.
  EXPECT_FALSE(UtilConstTimeMemDiff("abcd", "abcd", 4, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(UtilConstTimeMemDiff("abcd", "xbcy", 4, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(Util_ConstTimeMemDiff("abcd", "abcx", 4));
  // Only the first 3 bytes are compared, so the difference in the 4th is missed.
  EXPECT_FALSE(Util_ConstTimeMemDiff("abcd", "abcx", 3));
}

TEST(ConstTimeTest, StrDiffComparesPastTheShorterString) {
  struct Case {
    const char* s1;
    const char* s2;
    size_t count;
  };
  // A length difference counts as differing bytes: "abc" against "ab" gives 1, and "abcd" against
  // "" gives 4.
  for (const Case& c : {Case{"abc", "abc", 0}, Case{"abc", "abd", 1}, Case{"abc", "ab", 1},
                        Case{"ab", "abc", 1}, Case{"", "", 0}, Case{"abcd", "", 4},
                        Case{"", "x", 1}}) {
    size_t count = 99;
    EXPECT_EQ(UtilConstTimeStrDiff(c.s1, c.s2, &count), c.count != 0) << c.s1 << "|" << c.s2;
    EXPECT_EQ(count, c.count) << c.s1 << "|" << c.s2;
    EXPECT_EQ(Util_ConstTimeStrDiff(c.s1, c.s2), c.count != 0);
  }
}

TEST(PathTest, AbsolutePathsAndAddresses) {
  EXPECT_TRUE(Util_IsAbsolutePath("/etc"));
  EXPECT_FALSE(Util_IsAbsolutePath("etc"));
  // A null path is not absolute.
  EXPECT_FALSE(Util_IsAbsolutePath(nullptr));

  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  // A zone alone, a doubled "::" and nine groups are all invalid.
  for (const Case& c : {Case{"1.2.3.4", true, false}, Case{"1.2.3", false, false},
                        Case{"fe80::1%eth0", false, true}, Case{"::1", false, true},
                        Case{"%eth0", false, false}, Case{"", false, false},
                        Case{"::ffff:1.2.3.4", false, true}, Case{"1::2::3", false, false},
                        Case{"0000:0000:0000:0000:0000:0000:0000:0000:0000", false, false}}) {
    EXPECT_EQ(Util_IPv4AddrValid(c.text), c.v4) << c.text;
    EXPECT_EQ(Util_IPv6AddrValid(c.text), c.v6) << c.text;
    EXPECT_EQ(Util_IPAddrValid(c.text), c.v4 || c.v6) << c.text;
  }
  EXPECT_FALSE(Util_IPAddrValid(nullptr));
}

TEST(HomeDirTest, OverrideKeepsACopy) {
  std::string directory = "/h";
  // The source string is changed afterwards, yet the override stays "/h", so it keeps its own
  // copy.
  Util_OverrideHomeDir(directory.c_str());
  directory = "/changed";
  EXPECT_STREQ(gHomeDirOverride, "/h");
}

TEST(SleepTest, SleepsAtLeastTheTimeAsked) {
  const int64_t start = Hostinfo_SystemTimerNS();
  Util_Usleep(20000);
  // 20000 microseconds are 20000000 nanoseconds.
  EXPECT_GE(Hostinfo_SystemTimerNS() - start, 20000000);
  // 0 returns at once; a negative wait counts as 0.
  Util_Usleep(0);
  Util_Usleep(-5);
}

TEST(SleepTest, WaitsTooLongToCountInNanosecondsStillSleep) {
  // 18446744073709552 us is 2^64 + 384 ns: a wrapped target would be 384 ns.
  for (const long microseconds : {18446744073709552L, LONG_MAX}) {
    // ended must be false: the sleep has not returned when the 300 ms deadline passes.
    const QuillTest::ChildOutcome outcome = QuillTest::RunChildFor(
        [microseconds] {
          Util_Usleep(microseconds);
          return 0;
        },
        std::chrono::milliseconds(300));
    EXPECT_FALSE(outcome.ended) << microseconds << " us returned early";
  }
}

TEST(SleepTest, SignalsDoNotCutTheSleepShort) {
  // An alarm with a do-nothing handler wakes usleep early.
  struct sigaction action {};
  // The handler does nothing, so the signal only interrupts the sleep.
  action.sa_handler = [](int) {};
  struct sigaction previous {};
  // The previous action is saved and restored once the sleep is done.
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  const int64_t start = Hostinfo_SystemTimerNS();
  // A one-shot alarm after 10 ms arrives during the 60 ms sleep.
  ualarm(10000, 0);
  Util_Usleep(60000);
  const int64_t elapsed = Hostinfo_SystemTimerNS() - start;
  sigaction(SIGALRM, &previous, nullptr);
  // 60000 microseconds are 60000000 nanoseconds, so the whole wait must have passed.
  EXPECT_GE(elapsed, 60000000);
}

}  // namespace
