// Integer conversion between two clocks: y = ((x * mult) >> shift) + add.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RateConv_Params {
  uint32_t mult;
  uint32_t shift;
  int64_t add;
} RateConv_Params;

typedef struct RateConv_Ratio {
  uint32_t mult;
  uint32_t shift;
} RateConv_Ratio;

// False when either rate is 0 or outHz / inHz cannot be expressed as a
// 32-bit multiplier with a shift of 0 to 63.
bool RateConv_ComputeParams(uint64_t inHz, uint64_t inBase, uint64_t outHz, uint64_t outBase,
                            RateConv_Params* params);
bool RateConv_ComputeRatio(uint64_t inHz, uint64_t outHz, RateConv_Ratio* ratio);
void RateConv_LogParams(const char* prefix, uint64_t inHz, uint64_t inBase, uint64_t outHz,
                        uint64_t outBase, const RateConv_Params* params);
void RateConv_LogRatio(const char* prefix, uint64_t inHz, uint64_t outHz,
                       const RateConv_Ratio* ratio);

#ifdef __cplusplus
}
#endif
