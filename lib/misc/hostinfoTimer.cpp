/*
 * Reads the monotonic clock as one count of nanoseconds.
 */
#include <time.h>

#include "hostinfo.h"

extern "C" int64_t Hostinfo_SystemTimerNS(void) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
