/*
 * Calendar arithmetic on TimeUtil_Date records, and conversions between those records, the system
 * clock, Unix times and NT times. Day arithmetic maps a date to a serial day count with DayNumber,
 * shifts that count, and maps it back with FromDayNumber, so the cost does not grow with the
 * number of days. Before that, StepOntoRealDay moves a day of 0, or a day past the end of its
 * month, onto a real date. String parsing checks its result through TimeUtil_IsValidDate. The
 * time-zone lookup matches the current standard UTC offset against kWindowsTimeZones.
 */
#include "timeutil.h"

#include <sys/time.h>

#include <cctype>
#include <cstring>

#include "ombrix/utilityHalf.h"
#include "unicodeBase.h"
#include "util.h"

namespace {

// Names this source in the Panic message raised when TimeUtil_PopulateWithCurrent cannot break
// down the current time.
constexpr const char* kSourceName = "lib/misc/timeutil";

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(uint64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

uint32_t DaysInMonth(uint64_t year, uint32_t month) {
  // Indexes with month - 1, so month must be 1..12. Every caller checks this first through
  // MonthInRange, either directly or as the first test of TimeUtil_IsValidDate.
  static const uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 0000-03-01 of the proleptic Gregorian calendar; years run to
// 2^32, so single steps could take 10^12 iterations.
int64_t DayNumber(int64_t year, uint32_t month, uint32_t day) {
  // Counting from March puts the leap day at the end of the year, so January and February belong
  // to the previous year. For 2000-01-01: year 1999, era 4, yearOfEra 399, dayOfYear 306, total
  // 730425.
  if (month <= 2) {
    --year;
  }
  // Rounds down for negative years: year -1 gives era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;
  // (153 * m + 2) / 5 counts the days before month m, with March as 0. For April (m = 1) it gives
  // 31; for January (m = 10) it gives 306.
  const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 146097 is the number of days in 400 Gregorian years. 2000-03-01 gives era 5 and dayOfEra 0, so
  // 730485; that is 60 more than 2000-01-01 (31 + 29).
  return era * 146097 + dayOfEra;
}

struct CivilDate {
  int64_t year;
  uint32_t month;
  uint32_t day;
};

// Inverse of DayNumber. 730485 gives era 5, dayOfEra 0, yearOfEra 0, March 1 of year 2000.
CivilDate FromDayNumber(int64_t number) {
  const int64_t era = (number >= 0 ? number : number - 146096) / 146097;
  const int64_t dayOfEra = number - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<uint32_t>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const auto month = static_cast<uint32_t>(monthFromMarch < 10 ? monthFromMarch + 3
                                                               : monthFromMarch - 9);
  // Months counted from March push January and February into the next civil year, undoing the
  // --year in DayNumber.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Guard that every day-arithmetic entry point runs before DaysInMonth indexes its table.
bool MonthInRange(const TimeUtil_Date* date) { return date->month >= 1 && date->month <= 12; }

// A date whose day is 0 or beyond its month: one single step, as the
// calendar walk would take it, brings it onto a real day.
bool StepOntoRealDay(TimeUtil_Date* date) {
  if (date->day != 0 && date->day <= DaysInMonth(date->year, date->month)) {
    return false;
  }
  // Day 0 becomes day 1 of the same month. A day past the end rolls over: 2023-02-30 becomes
  // 2023-03-01, and 2023-12-32 becomes 2024-01-01. Returns true only when the date moved.
  ++date->day;
  if (date->day > DaysInMonth(date->year, date->month)) {
    date->day = 1;
    if (++date->month > 12) {
      date->month = 1;
      ++date->year;
    }
  }
  return true;
}

void SetFromDayNumber(TimeUtil_Date* date, int64_t number) {
  const CivilDate civil = FromDayNumber(number);
  // The year is stored into the record's unsigned field.
  date->year = static_cast<uint32_t>(civil.year);
  date->month = civil.month;
  date->day = civil.day;
}

struct WindowsTimeZone {
  // index is the value handed back to callers. standardOffsetMinutes is minutes east of UTC
  // without daylight saving.
  int index;
  int standardOffsetMinutes;
  const char* name;
};

// Only the first row of each offset is ever found.
constexpr WindowsTimeZone kWindowsTimeZones[] = {
    {0, -720, "Dateline Standard Time"},
    {2, -600, "Hawaiian Standard Time"},
    {3, -540, "Alaskan Standard Time"},
    {4, -480, "Pacific Standard Time"},
    {10, -420, "Mountain Standard Time"},
    {13, -420, "Mountain Standard Time (Mexico)"},
    {15, -420, "US Mountain Standard Time"},
    {20, -360, "Central Standard Time"},
    {25, -360, "Canada Central Standard Time"},
    {30, -360, "Central Standard Time (Mexico)"},
    {33, -360, "Central America Standard Time"},
    {35, -300, "Eastern Standard Time"},
    {40, -300, "US Eastern Standard Time"},
    {45, -300, "SA Pacific Standard Time"},
    {50, -240, "Atlantic Standard Time"},
    {55, -240, "SA Western Standard Time"},
    {56, -240, "Pacific SA Standard Time"},
    {60, -210, "Newfoundland Standard Time"},
    {65, -180, "E. South America Standard Time"},
    {70, -180, "SA Eastern Standard Time"},
    {73, -180, "Greenland Standard Time"},
    {75, -120, "Mid-Atlantic Standard Time"},
    {80, -60, "Azores Standard Time"},
    {83, -60, "Cape Verde Standard Time"},
    {85, 0, "GMT Standard Time"},
    {90, 0, "Greenwich Standard Time"},
    {110, 60, "W. Europe Standard Time"},
    {95, 60, "Central Europe Standard Time"},
    {100, 60, "Central European Standard Time"},
    {105, 60, "Romance Standard Time"},
    {113, 60, "W. Central Africa Standard Time"},
    {115, 120, "E. Europe Standard Time"},
    {120, 120, "Egypt Standard Time"},
    {125, 120, "FLE Standard Time"},
    {130, 120, "GTB Standard Time"},
    {135, 120, "Israel Standard Time"},
    {140, 120, "South Africa Standard Time"},
    {150, 180, "Arab Standard Time"},
    {155, 180, "E. Africa Standard Time"},
    {158, 180, "Arabic Standard Time"},
    {160, 210, "Iran Standard Time"},
    {145, 240, "Russian Standard Time"},
    {165, 240, "Arabian Standard Time"},
    {170, 240, "Caucasus Standard Time"},
    {175, 270, "Afghanistan Standard Time"},
    {185, 300, "West Asia Standard Time"},
    {190, 330, "India Standard Time"},
    {200, 330, "Sri Lanka Standard Time"},
    {193, 345, "Nepal Standard Time"},
    {180, 360, "Ekaterinburg Standard Time"},
    {195, 360, "Central Asia Standard Time"},
    {203, 390, "Myanmar Standard Time"},
    {201, 420, "N. Central Asia Standard Time"},
    {205, 420, "SE Asia Standard Time"},
    {210, 480, "China Standard Time"},
    {207, 480, "North Asia Standard Time"},
    {215, 480, "Singapore Standard Time"},
    {220, 480, "Taipei Standard Time"},
    {225, 480, "W. Australia Standard Time"},
    {235, 540, "Tokyo Standard Time"},
    {230, 540, "Korea Standard Time"},
    {227, 540, "North Asia East Standard Time"},
    {245, 570, "AUS Central Standard Time"},
    {250, 570, "Cen. Australia Standard Time"},
    {255, 600, "AUS Eastern Standard Time"},
    {260, 600, "E. Australia Standard Time"},
    {265, 600, "Tasmania Standard Time"},
    {240, 600, "Yakutsk Standard Time"},
    {275, 600, "West Pacific Standard Time"},
    {280, 660, "Central Pacific Standard Time"},
    {270, 660, "Vladivostok Standard Time"},
    {290, 720, "New Zealand Standard Time"},
    {285, 720, "Fiji Standard Time"},
    {1, 780, "Samoa Standard Time"},
    {300, 780, "Tonga Standard Time"},
};

uint32_t Digits(const char* text, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    // Does no checking; TimeUtil_StringToDate has already confirmed that every byte is a decimal
    // digit.
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return value;
}

struct tm ToBrokenDown(const TimeUtil_Date* date) {
  struct tm broken{};
  broken.tm_year = static_cast<int>(date->year) - 1900;
  broken.tm_mon = static_cast<int>(date->month) - 1;
  broken.tm_mday = static_cast<int>(date->day);
  broken.tm_hour = static_cast<int>(date->hour);
  broken.tm_min = static_cast<int>(date->minute);
  broken.tm_sec = static_cast<int>(date->second);
  // -1 leaves mktime to decide whether daylight saving applies.
  broken.tm_isdst = -1;
  return broken;
}

}  // namespace

extern "C" {

bool TimeUtil_StringToDate(TimeUtil_Date* date, const char* text) {
  const size_t length = std::strlen(text);
  char digits[8];
  // Accepts "YYYYMMDD", or "YYYY-MM-DD" and "YYYY/MM/DD". The digits are gathered into one 8-byte
  // run so that a single path parses both forms.
  if (length == 8) {
    std::memcpy(digits, text, 8);
  } else if (length == 10 && (text[4] == '/' || text[4] == '-') && text[7] == text[4]) {
    std::memcpy(digits, text, 4);
    std::memcpy(digits + 4, text + 5, 2);
    std::memcpy(digits + 6, text + 8, 2);
  } else {
    return false;
  }
  for (char digit : digits) {
    if (std::isdigit(static_cast<unsigned char>(digit)) == 0) {
      return false;
    }
  }
  // Works on a copy so that a failed parse leaves *date untouched. The time fields are zeroed so
  // that the caller's hour, minute or second cannot make a good date fail the check.
  TimeUtil_Date parsed = *date;
  parsed.year = Digits(digits, 4);
  parsed.month = Digits(digits + 4, 2);
  parsed.day = Digits(digits + 6, 2);
  parsed.hour = parsed.minute = parsed.second = 0;  // only the date is checked
  if (!TimeUtil_IsValidDate(&parsed)) {
    return false;
  }
  // Only the date fields are written; the caller's time of day is kept.
  date->year = parsed.year;
  date->month = parsed.month;
  date->day = parsed.day;
  return true;
}

bool TimeUtil_IsValidDate(const TimeUtil_Date* date) {
  // Year 0 is rejected, and second may be 60 to allow for a leap second.
  return MonthInRange(date) && date->year != 0 && date->day != 0 &&
         date->day <= DaysInMonth(date->year, date->month) && date->hour <= 23 &&
         date->minute <= 59 && date->second <= 60;
}

void TimeUtil_DaysAdd(TimeUtil_Date* date, uint32_t count) {
  // A count of 0 returns at once, so even a day that is 0 or past its month is left as it is.
  if (count == 0 || !MonthInRange(date)) {
    return;
  }
  // The step onto a real day counts as one of the days added: 2023-02-30 + 1 gives 2023-03-01, and
  // + 2 gives 2023-03-02.
  if (StepOntoRealDay(date)) {
    --count;
  }
  SetFromDayNumber(date, DayNumber(date->year, date->month, date->day) + count);
}

bool TimeUtil_DaysSubtract(TimeUtil_Date* date, uint32_t count) {
  if (!MonthInRange(date)) {
    return false;
  }
  TimeUtil_Date day = *date;
  // Here the step does not use up any of the count: 2023-02-30 - 1 steps to 03-01, then gives
  // 2023-02-28.
  StepOntoRealDay(&day);
  const CivilDate result = FromDayNumber(DayNumber(day.year, day.month, day.day) - count);
  // A result before year 1 is refused and *date is left unchanged.
  if (result.year < 1) {
    return false;
  }
  date->year = static_cast<uint32_t>(result.year);
  date->month = result.month;
  date->day = result.day;
  return true;
}

// Returns b minus a in days, negative when b is earlier. An out-of-range month in either date
// gives 0, the same result as two equal dates. Time fields are ignored.
int64_t TimeUtil_DeltaDays(const TimeUtil_Date* a, const TimeUtil_Date* b) {
  TimeUtil_Date from = *a;
  TimeUtil_Date to = *b;
  if (!MonthInRange(&from) || !MonthInRange(&to)) {
    return 0;
  }
  StepOntoRealDay(&from);
  StepOntoRealDay(&to);
  return DayNumber(to.year, to.month, to.day) - DayNumber(from.year, from.month, from.day);
}

bool TimeUtil_DateLowerThan(const TimeUtil_Date* a, const TimeUtil_Date* b) {
  // Compares field by field, from most to least significant, without any validity check. Equal
  // dates give false.
  const uint32_t left[] = {a->year, a->month, a->day, a->hour, a->minute, a->second};
  const uint32_t right[] = {b->year, b->month, b->day, b->hour, b->minute, b->second};
  for (size_t i = 0; i < 6; ++i) {
    if (left[i] != right[i]) {
      return left[i] < right[i];
    }
  }
  return false;
}

void TimeUtil_PopulateWithCurrent(bool local, TimeUtil_Date* date) {
  const time_t now = ::time(nullptr);
  struct tm broken;
  // Panics instead of returning, so every caller always receives a filled record.
  if ((local ? ::localtime_r(&now, &broken) : ::gmtime_r(&now, &broken)) == nullptr) {
    Panic("VERIFY %s:%d\n", kSourceName, __LINE__);
  }
  date->year = static_cast<uint32_t>(broken.tm_year + 1900);
  date->month = static_cast<uint32_t>(broken.tm_mon + 1);
  date->day = static_cast<uint32_t>(broken.tm_mday);
  date->hour = static_cast<uint32_t>(broken.tm_hour);
  date->minute = static_cast<uint32_t>(broken.tm_min);
  date->second = static_cast<uint32_t>(broken.tm_sec);
}

void TimeUtil_GetTimeOfDay(TimeUtil_TimeOfDay* timeOfDay) {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  timeOfDay->seconds = now.tv_sec;
  timeOfDay->useconds = now.tv_usec;
}

// Reads the fields as local time and uses mktime's result as is, including its -1.
time_t TimeUtil_MakeTime(const TimeUtil_Date* date) {
  struct tm broken = ToBrokenDown(date);
  return ::mktime(&broken);
}

time_t TimeUtil_SecondsSinceEpoch(const TimeUtil_Date* date) {
  // Dates before 1970 return -1 without calling timegm; later dates are read as UTC.
  if (date->year < 1970) {
    return -1;
  }
  struct tm broken = ToBrokenDown(date);
  return ::timegm(&broken);
}

char* TimeUtil_GetTimeFormat(int64_t epochSeconds) {
  const time_t seconds = static_cast<time_t>(epochSeconds);
  // The newline that ctime_r ends with is stripped below, and the caller receives a heap copy made
  // by Util_SafeStrdup.
  char text[64];  // ctime needs 26 and refuses a text that would not fit them
  if (::ctime_r(&seconds, text) == nullptr) {
    return nullptr;
  }
  text[std::strcspn(text, "\n")] = '\0';
  return Util_SafeStrdup(text);
}

int TimeUtil_NtTimeToUnixTime(struct timespec* unixTime, uint64_t ntTime) {
  // NT time counts 100 ns ticks, 10^7 per second. A value before the Unix epoch zeroes the output
  // and returns -1.
  if (ntTime < UNIX_EPOCH_IN_NT_TIME) {
    unixTime->tv_sec = 0;
    unixTime->tv_nsec = 0;
    return -1;
  }
  const uint64_t since = ntTime - UNIX_EPOCH_IN_NT_TIME;
  // UNIX_EPOCH_IN_NT_TIME + 15000000 gives 1 second and 500000000 nanoseconds.
  unixTime->tv_sec = static_cast<time_t>(since / 10000000);
  unixTime->tv_nsec = static_cast<long>(since % 10000000 * 100);
  return 0;
}

uint64_t TimeUtil_UnixTimeToNtTime(struct timespec unixTime) {
  // tv_nsec is cut down to whole 100 ns ticks: 199 ns becomes 1 tick.
  return static_cast<uint64_t>(static_cast<int64_t>(unixTime.tv_sec) * 10000000 +
                               unixTime.tv_nsec / 100) +
         UNIX_EPOCH_IN_NT_TIME;
}

int TimeUtil_GetLocalWindowsTimeZoneIndexAndName(char** name) {
  *name = nullptr;
  const time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) {
    return -1;
  }
  // tm_gmtoff is seconds east of UTC, and daylight saving is taken to add one hour. Pacific
  // daylight time: -25200 s gives -420, which becomes -480, so index 4.
  int standardOffset = static_cast<int>(local.tm_gmtoff / 60);
  if (local.tm_isdst > 0) {
    standardOffset -= 60;
  }
  // The first row with the offset wins, so -420 always gives Mountain Standard Time (10). An
  // unmatched offset returns -1 with *name null.
  for (const WindowsTimeZone& zone : kWindowsTimeZones) {
    if (zone.standardOffsetMinutes == standardOffset) {
      *name = Unicode_AllocWithLength(zone.name, -1, STRING_ENCODING_UTF8);
      return zone.index;
    }
  }
  return -1;
}

}  // extern "C"
