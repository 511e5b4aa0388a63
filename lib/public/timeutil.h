// Calendar dates, clock conversions and the local Windows time-zone index.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimeUtil_Date {
  uint32_t year;    // e.g. 2024
  uint32_t month;   // 1 to 12
  uint32_t day;     // 1 to 31
  uint32_t hour;    // 0 to 23
  uint32_t minute;  // 0 to 59
  uint32_t second;  // 0 to 60
} TimeUtil_Date;

typedef struct TimeUtil_TimeOfDay {
  int64_t seconds;
  int64_t useconds;
} TimeUtil_TimeOfDay;

// NT time counts 100 ns units since 1601-01-01.
#define UNIX_EPOCH_IN_NT_TIME 116444736000000000ULL

// "YYYYMMDD", "YYYY/MM/DD" or "YYYY-MM-DD" (one separator kind); sets year,
// month and day of a valid date only.
bool TimeUtil_StringToDate(TimeUtil_Date* date, const char* text);
bool TimeUtil_IsValidDate(const TimeUtil_Date* date);
// Calendar steps; the time fields stay. A day beyond its month first moves
// to the first of the next month, as a single step would.
void TimeUtil_DaysAdd(TimeUtil_Date* date, uint32_t count);
// False, the date unchanged, when the result would fall before year 1.
bool TimeUtil_DaysSubtract(TimeUtil_Date* date, uint32_t count);
// Days from a's date to b's, time fields ignored.
int64_t TimeUtil_DeltaDays(const TimeUtil_Date* a, const TimeUtil_Date* b);
bool TimeUtil_DateLowerThan(const TimeUtil_Date* a, const TimeUtil_Date* b);
// The current time, local or UTC.
void TimeUtil_PopulateWithCurrent(bool local, TimeUtil_Date* date);

void TimeUtil_GetTimeOfDay(TimeUtil_TimeOfDay* timeOfDay);
// The date as local time, daylight saving time decided by the system.
time_t TimeUtil_MakeTime(const TimeUtil_Date* date);
// The date as UTC; -1 before 1970.
time_t TimeUtil_SecondsSinceEpoch(const TimeUtil_Date* date);
// ctime's text without its line feed, to free; null when the time cannot be
// shown.
char* TimeUtil_GetTimeFormat(int64_t epochSeconds);

// 0, or -1 with zeros for times before the Unix epoch.
int TimeUtil_NtTimeToUnixTime(struct timespec* unixTime, uint64_t ntTime);
uint64_t TimeUtil_UnixTimeToNtTime(struct timespec unixTime);

// The Windows index of the local standard offset and (to free) its name;
// -1 and a null name when no index has that offset.
int TimeUtil_GetLocalWindowsTimeZoneIndexAndName(char** name);

#ifdef __cplusplus
}
#endif
