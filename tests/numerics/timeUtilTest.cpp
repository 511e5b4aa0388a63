// Calendar arithmetic, clock conversions and the Windows time-zone lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "timeutil.h"

namespace {

// Time fields default to midnight, so calendar-only rows need just three numbers.
TimeUtil_Date Date(uint32_t year, uint32_t month, uint32_t day, uint32_t hour = 0,
                   uint32_t minute = 0, uint32_t second = 0) {
  return {year, month, day, hour, minute, second};
}

std::string Text(const TimeUtil_Date& date) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", date.year, date.month,
                date.day, date.hour, date.minute, date.second);
  return text;
}

// Sets TZ for a scope and puts the old value back.
class ScopedTimeZone {
public:
  // The old TZ is copied into a string at once because setenv may reuse the storage that getenv
  // pointed to; tzset then makes the C library reread TZ.
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    mHadOld = old != nullptr;
    if (mHadOld) {
      mOld = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // TZ is unset when it was absent before, rather than left with some value, and tzset runs again
  // so later tests see the original zone.
  ~ScopedTimeZone() {
    if (mHadOld) {
      ::setenv("TZ", mOld.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Copying is disabled so the destructor's restore runs once per scope.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
  bool mHadOld = false;
  std::string mOld;
};

TEST(TimeUtilTest, StringToDate) {
  // Dashes, slashes or no separator are accepted but not mixed; the month needs two digits, and
  // year 0, a bad day or month, and trailing characters are refused.
  const std::pair<const char*, bool> rows[] = {
      {"2024-02-29", true}, {"2024/02/29", true}, {"20240229", true},
      {"2023-02-29", false}, {"2024/02-29", false}, {"2024-2-29", false},
      {"20240230", false}, {"2024-13-01", false}, {"0000-01-01", false},
      {"2024-0a-01", false}, {"", false}, {"2024-02-290", false},
  };
  for (const auto& [text, valid] : rows) {
    // The preset time 07:08:09 must survive a successful parse, and on failure the whole preset
    // date must stay as it was.
    TimeUtil_Date date = Date(1, 1, 1, 7, 8, 9);
    EXPECT_EQ(TimeUtil_StringToDate(&date, text), valid) << text;
    if (valid) {
      EXPECT_EQ(Text(date), "2024-02-29 07:08:09") << text;
    } else {
      EXPECT_EQ(Text(date), "0001-01-01 07:08:09") << text;
    }
  }
}

TEST(TimeUtilTest, DaysAddRows) {
  struct Row {
    TimeUtil_Date from;
    uint32_t count;
    const char* expected;
  };
  // 2100 is a century year with no leap day and 2000 is a 400th year with one; 10957 = 30 × 365 +
  // 7 leap days, 1972 through 1996.
  const Row rows[] = {
      {Date(2023, 12, 31, 5, 6, 7), 1, "2024-01-01 05:06:07"},
      {Date(2024, 2, 28), 1, "2024-02-29 00:00:00"},
      {Date(2100, 2, 28), 1, "2100-03-01 00:00:00"},
      {Date(2000, 2, 28), 1, "2000-02-29 00:00:00"},
      {Date(1970, 1, 1), 10957, "2000-01-01 00:00:00"},
      {Date(2023, 2, 31), 1, "2023-03-01 00:00:00"},  // a day beyond its month steps first
      {Date(2023, 2, 31), 2, "2023-03-02 00:00:00"},
      {Date(1, 1, 1), 3652058, "9999-12-31 00:00:00"},
      {Date(2024, 5, 5), 0, "2024-05-05 00:00:00"},
  };
  for (const Row& row : rows) {
    TimeUtil_Date date = row.from;
    // Time of day passes through unchanged, as the first row shows.
    TimeUtil_DaysAdd(&date, row.count);
    EXPECT_EQ(Text(date), row.expected) << Text(row.from) << " + " << row.count;
  }
}

TEST(TimeUtilTest, DeltaDaysRows) {
  auto a = Date(1970, 1, 1, 23, 59, 59);
  auto b = Date(2000, 1, 1);
  // Time of day is ignored: 23:59:59 on the first day still yields the full 10957.
  EXPECT_EQ(TimeUtil_DeltaDays(&a, &b), 10957);
  // The sign follows the order, second date minus first.
  EXPECT_EQ(TimeUtil_DeltaDays(&b, &a), -10957);
  a = Date(2024, 3, 1, 12);
  b = Date(2024, 2, 28, 1);
  // 2024-02-28 is two days before 2024-03-01 because 2024 has a 29 February.
  EXPECT_EQ(TimeUtil_DeltaDays(&a, &b), -2);
  EXPECT_EQ(TimeUtil_DeltaDays(&a, &a), 0);
  // Distant dates are computed, not walked.
  a = Date(1, 1, 1);
  b = Date(4000000000u, 1, 1);
  // The leap years from 1 through 3999999999 are 999999999 − 39999999 + 9999999 = 969999999: every
  // 4th, minus centuries, plus every 400th.
  EXPECT_EQ(TimeUtil_DeltaDays(&a, &b), int64_t{3999999999} * 365 + 969999999);  // that many leap years
}

TEST(TimeUtilTest, DaysSubtractAgreesWithDeltaDays) {
  auto date = Date(2024, 3, 1, 4, 5, 6);
  ASSERT_TRUE(TimeUtil_DaysSubtract(&date, 1));
  EXPECT_EQ(Text(date), "2024-02-29 04:05:06");
  date = Date(1, 1, 5);
  // Going before 0001-01-01 fails and leaves the date unchanged, while landing exactly on it
  // succeeds.
  EXPECT_FALSE(TimeUtil_DaysSubtract(&date, 10));
  EXPECT_EQ(Text(date), "0001-01-05 00:00:00");
  date = Date(1, 1, 5);
  ASSERT_TRUE(TimeUtil_DaysSubtract(&date, 4));
  EXPECT_EQ(Text(date), "0001-01-01 00:00:00");

  // A fixed seed keeps the 2000 cases the same on every run, and days stop at 28 so every start
  // date is valid in any month.
  std::mt19937 random(11);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t year = 1600 + random() % 900;
    const uint32_t month = 1 + random() % 12;
    const auto original = Date(year, month, 1 + random() % 28);
    const uint32_t count = random() % 3000;
    auto earlier = original;
    ASSERT_TRUE(TimeUtil_DaysSubtract(&earlier, count)) << Text(original);
    ASSERT_TRUE(TimeUtil_IsValidDate(&earlier)) << Text(earlier);
    // Each subtraction must agree with DeltaDays and be undone exactly by DaysAdd.
    EXPECT_EQ(TimeUtil_DeltaDays(&earlier, &original), count) << Text(original) << " - " << count;
    TimeUtil_DaysAdd(&earlier, count);
    EXPECT_EQ(Text(earlier), Text(original));
  }
}

TEST(TimeUtilTest, ValidityAndOrder) {
  // Second 60 is allowed and 61 is not; hour 24, minute 60, year 0, month 0, day 0 and 31 April
  // are refused.
  const std::pair<TimeUtil_Date, bool> rows[] = {
      {Date(2024, 2, 29, 23, 59, 60), true}, {Date(2024, 2, 29, 24, 0, 0), false},
      {Date(2024, 2, 29, 0, 60, 0), false},  {Date(2024, 2, 29, 0, 0, 61), false},
      {Date(0, 1, 1), false},                 {Date(2024, 0, 1), false},
      {Date(2024, 4, 31), false},             {Date(2024, 4, 0), false},
  };
  for (const auto& [date, valid] : rows) {
    EXPECT_EQ(TimeUtil_IsValidDate(&date), valid) << Text(date);
  }
  const auto a = Date(2024, 1, 1, 0, 0, 1);
  const auto b = Date(2024, 1, 1, 0, 1, 0);
  // The comparison reaches the time fields and is strict, so a date is not lower than itself.
  EXPECT_TRUE(TimeUtil_DateLowerThan(&a, &b));
  EXPECT_FALSE(TimeUtil_DateLowerThan(&b, &a));
  EXPECT_FALSE(TimeUtil_DateLowerThan(&a, &a));
}

TEST(TimeUtilTest, EpochSeconds) {
  auto date = Date(2000, 1, 1);
  // SecondsSinceEpoch is checked before any TZ is set, while MakeTime below needs TZ=UTC to give
  // the same 946684800.
  EXPECT_EQ(TimeUtil_SecondsSinceEpoch(&date), 946684800);
  date = Date(2038, 1, 19, 3, 14, 7);
  // 2147483647 is the largest signed 32-bit count.
  EXPECT_EQ(TimeUtil_SecondsSinceEpoch(&date), 2147483647);
  date = Date(1969, 12, 31, 23, 59, 59);
  // Dates before 1970 give negative counts.
  EXPECT_EQ(TimeUtil_SecondsSinceEpoch(&date), -1);
  ScopedTimeZone utc("UTC");
  date = Date(2000, 1, 1);
  EXPECT_EQ(TimeUtil_MakeTime(&date), 946684800);
}

TEST(TimeUtilTest, CurrentTime) {
  TimeUtil_Date date{};
  // The date is taken before time() is sampled, so it cannot be later; five seconds of slack
  // covers a slow run.
  TimeUtil_PopulateWithCurrent(false, &date);
  EXPECT_TRUE(TimeUtil_IsValidDate(&date)) << Text(date);
  const time_t before = ::time(nullptr);
  const time_t seconds = TimeUtil_SecondsSinceEpoch(&date);
  EXPECT_LE(seconds, before);
  EXPECT_GE(seconds, before - 5);
  TimeUtil_TimeOfDay timeOfDay{};
  TimeUtil_GetTimeOfDay(&timeOfDay);
  // GetTimeOfDay runs after before was sampled, so its seconds cannot be smaller, and microseconds
  // stay below one million.
  EXPECT_GE(timeOfDay.seconds, before);
  EXPECT_LT(timeOfDay.useconds, 1000000);
}

TEST(TimeUtilTest, TimeFormat) {
  ScopedTimeZone utc("UTC");
  // The result is a heap string freed by the caller, in the fixed-width ctime layout with a
  // space-padded day and no trailing newline.
  char* text = TimeUtil_GetTimeFormat(0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Thu Jan  1 00:00:00 1970");
  std::free(text);
  // A time too far out to format gives nullptr rather than text.
  EXPECT_EQ(TimeUtil_GetTimeFormat(INT64_MAX), nullptr);
}

TEST(TimeUtilTest, NtTime) {
  struct timespec unixTime{5, 5};
  // 116444736000000000 is the NT tick count that maps to Unix time 0.
  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&unixTime, 116444736000000000ULL), 0);
  EXPECT_EQ(unixTime.tv_sec, 0);
  EXPECT_EQ(unixTime.tv_nsec, 0);
  unixTime = {5, 5};
  // One tick earlier falls before the Unix epoch: the call returns -1 and zeroes the timespec.
  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&unixTime, 116444735999999999ULL), -1);
  EXPECT_EQ(unixTime.tv_sec, 0);
  EXPECT_EQ(unixTime.tv_nsec, 0);
  // Ticks are 100 ns, so the 7 extra ticks become tv_nsec 700.
  EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&unixTime, 116444736000000000ULL + 946684800ULL * 10000000 + 7),
            0);
  EXPECT_EQ(unixTime.tv_sec, 946684800);
  EXPECT_EQ(unixTime.tv_nsec, 700);
  // The reverse conversion truncates: 799 ns is 7 whole ticks, and the remaining 99 ns are
  // dropped.
  EXPECT_EQ(TimeUtil_UnixTimeToNtTime({946684800, 799}),
            116444736000000000ULL + 946684800ULL * 10000000 + 7);
  EXPECT_EQ(TimeUtil_UnixTimeToNtTime({0, 0}), 116444736000000000ULL);
}

TEST(TimeUtilTest, WindowsTimeZone) {
  const struct {
    const char* zone;
    int index;
    const char* name;
  } rows[] = {
      {"UTC", 85, "GMT Standard Time"},
      {"Asia/Kolkata", 190, "India Standard Time"},
      {"Asia/Kathmandu", 193, "Nepal Standard Time"},
      {"XST-0:20", -1, nullptr},  // 20 minutes east: no Windows zone
  };
  for (const auto& row : rows) {
    ScopedTimeZone zone(row.zone);
    // A non-null preset shows whether the call really wrote the name, including nullptr on
    // failure.
    char* name = reinterpret_cast<char*>(1);
    EXPECT_EQ(TimeUtil_GetLocalWindowsTimeZoneIndexAndName(&name), row.index) << row.zone;
    if (row.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, row.name);
    }
    // The name is heap memory owned by the caller; std::free does nothing for the nullptr row.
    std::free(name);
  }
}

}  // namespace
