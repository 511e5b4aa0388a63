// Fixed-point logarithms, windowed filters and rate conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "logFixed.h"
#include "logLevel.h"
#include "minMaxFilter.h"
#include "rateconv.h"
#include "tests/support/testSupport.h"

namespace {

// A 128-bit product, so a 64-bit tick count times a 32-bit multiplier cannot overflow before the
// shift.
__extension__ typedef unsigned __int128 Product;

TEST(LogFixedTest, Rows) {
  struct Row {
    uint64_t value;
    uint32_t numerator;
  };
  // Numerators are 65536 × log2(value). For 3, the fraction 0.58496 × 65536 gives 38336; 3 << 20
  // keeps that fraction with exponent 21. 513 is binary 1 0000 0000 1: the eight bits after the
  // leading one pick entry 0, and the next bit adds half of log2(257/256) × 65536 ≈ 368.6, giving
  // 184.
  const Row rows[] = {
      {0, 0},  // no set bit: as for 1
      {1, 0},
      {2, 65536},
      {3, 65536 + 38336},
      {511, 8 * 65536 + 65351},  // the last table entry, no interpolation
      {1024, 655360},
      {513, 9 * 65536 + 184},  // half way between entries 0 and 1
      {uint64_t{3} << 20, 21 * 65536 + 38336},
  };
  for (const Row& row : rows) {
    // Start values are chosen so that a call which wrote nothing would fail both checks.
    uint32_t numerator = 1;
    uint32_t denominator = 0;
    LogFixed_Base2(row.value, &numerator, &denominator);
    EXPECT_EQ(numerator, row.numerator) << row.value;
    EXPECT_EQ(denominator, 65536u);
  }
}

TEST(LogFixedTest, CloseToTheRealLogarithm) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 10000; ++i) {
    // Shifting by a random amount spreads values over all bit lengths instead of clustering them
    // near 2^64.
    const uint64_t value = random() >> (random() % 64);
    if (value == 0) {
      continue;
    }
    uint32_t numerator, denominator;
    LogFixed_Base2(value, &numerator, &denominator);
    // Past the last table entry nothing is interpolated: off by at most
    // log2(257 / 256).
    EXPECT_NEAR(static_cast<double>(numerator) / denominator, std::log2(static_cast<double>(value)),
                0.0057)
        << value;
    uint32_t numerator10, denominator10;
    // Since log10(x) = log2(x) / log2(10), the numerator stays the same and only the denominator
    // changes: 65536 × log2(10) ≈ 217705.9, truncated to 217705.
    LogFixed_Base10(value, &numerator10, &denominator10);
    EXPECT_EQ(numerator10, numerator);
    EXPECT_EQ(denominator10, 217705u);
  }
}

TEST(MinMaxFilterTest, MinimumWindowSequence) {
  // Window 10, with best, second and third all starting at value 5, time 0.
  MinMaxFilter filter{10, {5, 0}, {5, 0}, {5, 0}};
  auto expect = [&](MinMaxFilterSample best, MinMaxFilterSample second, MinMaxFilterSample third) {
    EXPECT_EQ(filter.best.value, best.value);
    EXPECT_EQ(filter.best.time, best.time);
    EXPECT_EQ(filter.second.value, second.value);
    EXPECT_EQ(filter.second.time, second.time);
    EXPECT_EQ(filter.third.value, third.value);
    EXPECT_EQ(filter.third.time, third.time);
  };
  MinFilter_Update(&filter, 7, 1);  // a quarter window has not passed
  expect({5, 0}, {5, 0}, {5, 0});
  // By time 3 more than a quarter of the window has passed, so the new 7 takes the second and
  // third slots even though it does not beat the best.
  MinFilter_Update(&filter, 7, 3);
  expect({5, 0}, {7, 3}, {7, 3});
  MinFilter_Update(&filter, 6, 6);
  expect({5, 0}, {6, 6}, {6, 6});
  // Time 12 is more than 10 after the best's time 0, so second moves up to best and the new 9
  // becomes third.
  MinFilter_Update(&filter, 9, 12);  // the best ages out
  expect({6, 6}, {6, 6}, {9, 12});
  MinFilter_Update(&filter, 8, 40);  // everything aged out
  expect({8, 40}, {8, 40}, {8, 40});
  MinFilter_Update(&filter, 1, 41);  // a new minimum replaces all three
  expect({1, 41}, {1, 41}, {1, 41});
}

TEST(MinMaxFilterTest, MaximumMirrorsTheMinimum) {
  MinMaxFilter filter{10, {5, 0}, {5, 0}, {5, 0}};
  // Past a quarter window a smaller 3 still fills second, just as 7 did for the minimum; 4 then
  // beats it, and 9 beats the best, taking best and third.
  MaxFilter_Update(&filter, 3, 3);
  EXPECT_EQ(filter.second.value, 3);
  MaxFilter_Update(&filter, 4, 4);
  EXPECT_EQ(filter.second.value, 4);
  MaxFilter_Update(&filter, 9, 5);
  EXPECT_EQ(filter.best.value, 9);
  EXPECT_EQ(filter.third.value, 9);
}

TEST(RateConvTest, ParameterRows) {
  struct Row {
    uint64_t inHz, inBase, outHz, outBase;
    bool ok;
    uint32_t mult, shift;
    int64_t add;
  };
  // mult / 2^shift equals outHz / inHz with mult kept in [2^31, 2^32), and add is outBase − inBase
  // × ratio. For 3 Hz to 1 Hz, 2^33 / 3 = 2863311530.67 rounds to 2863311531 with shift 33. For
  // 1000 Hz to 2000 Hz, add is 0 − 1000 × 2 = −2000.
  const Row rows[] = {
      {1000, 5, 1000, 5, true, 2147483648u, 31, 0},
      {1000, 1000, 2000, 0, true, 2147483648u, 30, -2000},
      {3, 0, 1, 100, true, 2863311531u, 33, 100},
      // a mantissa just below 1 would round to 2^32
      {uint64_t{1} << 40, 0, (uint64_t{1} << 40) - 1, 0, true, 2147483648u, 31, 0},
      {1, 0, uint64_t{1} << 31, 0, true, 2147483648u, 0, 0},
      {uint64_t{1} << 32, 0, 1, 0, true, 2147483648u, 63, 0},
      {1, 0, uint64_t{1} << 40, 0, false, 0, 0, 0},
      {uint64_t{1} << 33, 0, 1, 0, false, 0, 0, 0},
      // just below 2^32: rounding up would need a negative shift
      {uint64_t{1} << 20, 0, (uint64_t{1} << 52) - 1, 0, false, 0, 0, 0},
      {0, 0, 1000, 0, false, 0, 0, 0},
      {1000, 0, 0, 0, false, 0, 0, 0},
  };
  for (const Row& row : rows) {
    RateConv_Params params{};
    ASSERT_EQ(RateConv_ComputeParams(row.inHz, row.inBase, row.outHz, row.outBase, &params),
              row.ok)
        << row.inHz << " -> " << row.outHz;
    // Rows that fail would need a shift outside 0 to 63: 1 to 2^40 needs −9, 2^33 to 1 needs 64,
    // and a zero rate has no ratio at all.
    if (!row.ok) {
      continue;
    }
    EXPECT_EQ(params.mult, row.mult) << row.inHz << " -> " << row.outHz;
    EXPECT_EQ(params.shift, row.shift) << row.inHz << " -> " << row.outHz;
    EXPECT_EQ(params.add, row.add) << row.inHz << " -> " << row.outHz;
    RateConv_Ratio ratio{};
    // ComputeRatio yields the same multiplier and shift, just without the offset.
    ASSERT_TRUE(RateConv_ComputeRatio(row.inHz, row.outHz, &ratio));
    EXPECT_EQ(ratio.mult, params.mult);
    EXPECT_EQ(ratio.shift, params.shift);
  }
}

TEST(RateConvTest, ConvertsTheInputBaseToTheOutputBase) {
  RateConv_Params params;
  ASSERT_TRUE(RateConv_ComputeParams(24000000, 123456789, 1000000000, 987654321, &params));
  // Applies the parameters as ((x × mult) >> shift) + add in 128 bits.
  auto convert = [&](uint64_t x) {
    return static_cast<int64_t>(
               (static_cast<Product>(x) * params.mult) >> params.shift) +
           params.add;
  };
  // The offset comes from the rounded product, the conversion truncates.
  EXPECT_NEAR(static_cast<double>(convert(123456789)), 987654321.0, 1.0);
  // One second of input, 24,000,000 ticks past the input base, must land one output second (1e9)
  // past the output base.
  EXPECT_NEAR(static_cast<double>(convert(123456789 + 24000000)), 987654321.0 + 1e9, 1.0);
}

TEST(RateConvTest, LogLines) {
  QuillTest::ScopedCapture capture;
  // The log echoes the stored fields as they are, so a negative add prints as "+ -7".
  RateConv_Params params{2147483648u, 31, -7};
  RateConv_LogParams("tsc", 1000, 5, 2000, 3, &params);
  RateConv_Ratio ratio{3, 4};
  RateConv_LogRatio("r", 10, 20, &ratio);
  const auto records = capture->Records();
  // Each log call writes two records: first the rates, then the formula.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "tsc 5 @ 1000Hz -> 3 @ 2000Hz");
  EXPECT_EQ(records[1].message, "tsc ((x * 2147483648) >> 31) + -7");
  EXPECT_EQ(records[2].message, "r 10Hz -> 20Hz");
  EXPECT_EQ(records[3].message, "r ((x * 3) >> 4)");
}

TEST(LogLevelTest, NoOpsAndTheExportedState) {
  EXPECT_EQ(LogLevel_Set("any", 3), -1);
  // logLevelPtr points 8 bytes into logLevelState; Set returns −1, and every byte of the state
  // stays zero.
  EXPECT_EQ(logLevelPtr, static_cast<void*>(logLevelState + 8));
  for (uint8_t byte : logLevelState) {
    ASSERT_EQ(byte, 0);
  }
}

}  // namespace
