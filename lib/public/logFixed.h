// Integer logarithms as fixed-point fractions.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// log2(value) as numerator / denominator; the denominator is always 65536.
// Values 0 and 1 both give 0.
void LogFixed_Base2(uint64_t value, uint32_t* numerator, uint32_t* denominator);
// log10(value) as the same numerator over 217705 (65536 * log2 10).
void LogFixed_Base10(uint64_t value, uint32_t* numerator, uint32_t* denominator);

#ifdef __cplusplus
}
#endif
