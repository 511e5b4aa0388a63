// Fixed sets of processor numbers 0 to 1023.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CPUSET_MAX_CPUS 1024
#define CPUSET_WORDS (CPUSET_MAX_CPUS / 64)

// Processor n is bit n % 64 of words[n / 64].
typedef struct CpuSet {
  uint64_t words[CPUSET_WORDS];
} CpuSet;

uint32_t CpuSet_PopulationCount(const CpuSet* set);
// "0,1,2,5"; with compress, runs of three or more as "0-2". False when the
// text does not fit (or capacity is 0).
bool CpuSet_ToString(const CpuSet* set, char* buffer, size_t capacity, bool compress);
// "0x1f 00000000000000ff": the highest non-zero word, then every lower one.
// False when the text does not fit; the buffer then holds what did.
bool CpuSet_ToHex(const CpuSet* set, char* buffer, size_t capacity);
// "all", "default", "none", or numbers and ascending ranges ("0-3, 8")
// below min(processorCount, 1024). set changes only on success.
bool CpuSet_FromString(const char* text, uint32_t processorCount, CpuSet* set);

#ifdef __cplusplus
}
#endif
