/*
 * Computes a fixed-point logarithm of a 64-bit integer as numerator over denominator. It uses a
 * lazily built 256-entry table of fractional base-2 logarithms, interpolating linearly between
 * entries. Both entry points return the same numerator and differ only in the denominator.
 */
#include "logFixed.h"

#include <cmath>

namespace {

constexpr uint32_t kBase2Denominator = 65536;
constexpr uint32_t kBase10Denominator = 217705;

// Entry i is floor(65536 * log2(1 + i / 256)).
struct FractionTable {
  uint16_t entry[256];
  FractionTable() {
    for (int i = 0; i < 256; ++i) {
      entry[i] = static_cast<uint16_t>(std::floor(65536.0L * std::log2(1.0L + i / 256.0L)));
    }
  }
};

const FractionTable& Table() {
  static const FractionTable table;
  return table;
}

uint32_t Base2Numerator(uint64_t value) {
  if (value == 0) {
    value = 1;  // no set bit to start from; answer as for 1
  }
  const uint16_t* table = Table().entry;
  // n is the position of the leading 1, which is the integer part of log2.
  const uint32_t n = 63 - static_cast<uint32_t>(__builtin_clzll(value));
  const uint64_t below = value ^ (uint64_t{1} << n);  // the bits under the leading 1
  if (n <= 8) {
    // Up to 8 lower bits are shifted into an exact table index. For example, value 5 gives n 2,
    // below 1, index 64.
    return n * kBase2Denominator + table[below << (8 - n)];
  }
  // The top 8 bits under the leading 1 pick the entry, and up to 16 following bits interpolate
  // toward the next entry. Index 255 has no next entry, so it is not interpolated.
  const uint32_t c = n - 8 < 16 ? n - 8 : 16;
  const uint64_t bits = below >> (n - 8 - c);
  const uint32_t i = static_cast<uint32_t>(bits >> c);
  const uint32_t r = static_cast<uint32_t>(bits & ((uint64_t{1} << c) - 1));
  uint32_t numerator = n * kBase2Denominator + table[i];
  if (i <= 254) {
    numerator += (r * static_cast<uint32_t>(table[i + 1] - table[i])) >> c;
  }
  return numerator;
}

}  // namespace

extern "C" {

void LogFixed_Base2(uint64_t value, uint32_t* numerator, uint32_t* denominator) {
  *numerator = Base2Numerator(value);
  *denominator = kBase2Denominator;
}

void LogFixed_Base10(uint64_t value, uint32_t* numerator, uint32_t* denominator) {
  *numerator = Base2Numerator(value);
  *denominator = kBase10Denominator;
}

}  // extern "C"
