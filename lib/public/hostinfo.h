// Facts about the host and its clocks.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Nanoseconds of the monotonic clock.
int64_t Hostinfo_SystemTimerNS(void);

#ifdef __cplusplus
}
#endif
