/*
 * Turns a pair of clock rates into an integer multiply and right shift that scales counts from one
 * rate to the other; given a base pair, it also finds an offset that maps the input base onto the
 * output base. The ratio becomes a 32-bit multiplier of at least 2^31 with a shift of 0 to 63.
 */
#include "rateconv.h"

#include <cmath>

#include "ombrix/utilityHalf.h"

namespace {
__extension__ typedef unsigned __int128 Product;  // inBase * mult needs 96 bits
}  // namespace

extern "C" {

bool RateConv_ComputeRatio(uint64_t inHz, uint64_t outHz, RateConv_Ratio* ratio) {
  if (inHz == 0 || outHz == 0) {
    return false;
  }
  int exponent = 0;
  // frexp splits the ratio into a mantissa in [0.5, 1) and a power of two. For 1000 Hz to 3000 Hz,
  // 3 = 0.75 * 2^2, so mult is 3221225472 and shift is 30, and (x * mult) >> 30 equals x * 3.
  const double mantissa =
      std::frexp(static_cast<double>(outHz) / static_cast<double>(inHz), &exponent);
  if (exponent < -31 || exponent > 32) {
    return false;
  }
  const uint64_t mult = static_cast<uint64_t>(std::ldexp(mantissa, 32) + 0.5);
  uint32_t shift = static_cast<uint32_t>(32 - exponent);
  if (mult >> 32 != 0) {
    // A mantissa just below 1 rounds up to 2^32, which does not fit: the
    // same ratio is 2^31 one bit less shifted.
    if (shift == 0) {
      return false;
    }
    ratio->mult = uint32_t{1} << 31;
    ratio->shift = shift - 1;
    return true;
  }
  ratio->mult = static_cast<uint32_t>(mult);
  ratio->shift = shift;
  return true;
}

bool RateConv_ComputeParams(uint64_t inHz, uint64_t inBase, uint64_t outHz, uint64_t outBase,
                            RateConv_Params* params) {
  RateConv_Ratio ratio;
  if (!RateConv_ComputeRatio(inHz, outHz, &ratio)) {
    return false;
  }
  Product product = static_cast<Product>(inBase) * ratio.mult;
  if (ratio.shift != 0) {
    // Example: with the ratio above, inBase 1000 converts to 3000, so an outBase of 5000 gives add
    // 2000.
    product += static_cast<Product>(1) << (ratio.shift - 1);  // round half up
  }
  const uint64_t converted = static_cast<uint64_t>(product >> ratio.shift);
  params->mult = ratio.mult;
  params->shift = ratio.shift;
  params->add = static_cast<int64_t>(outBase - converted);
  return true;
}

void RateConv_LogParams(const char* prefix, uint64_t inHz, uint64_t inBase, uint64_t outHz,
                        uint64_t outBase, const RateConv_Params* params) {
  Log("%s %lu @ %luHz -> %lu @ %luHz\n", prefix, inBase, inHz, outBase, outHz);
  Log("%s ((x * %u) >> %u) + %ld\n", prefix, params->mult, params->shift, params->add);
}

void RateConv_LogRatio(const char* prefix, uint64_t inHz, uint64_t outHz,
                       const RateConv_Ratio* ratio) {
  Log("%s %luHz -> %luHz\n", prefix, inHz, outHz);
  Log("%s ((x * %u) >> %u)\n", prefix, ratio->mult, ratio->shift);
}

}  // extern "C"
