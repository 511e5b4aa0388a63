/*
 * Counts integer samples in fixed-width buckets and logs them, either over a linear range or, in
 * the HistogramLog form, over fixed-point base-2 logarithms of the samples. Both forms share one
 * Histogram record. InitRecord lays out the buckets, Count files each sample by its distance above
 * minValue, and ForEachGroup walks the buckets, merging sparse neighbours when asked, for the two
 * log functions. Each Init pairs with its Cleanup, which frees the name, the buckets and the
 * record.
 */
#include "histogram.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "logFixed.h"
#include "ombrix/utilityHalf.h"
#include "util.h"

namespace {

constexpr uint32_t kDefaultBuckets = 2;
constexpr uint32_t kDefaultThreshold = 10;

// Fills a zeroed record for distances 0..span. bucketWidth is floor((span + 1) / numBuckets),
// split in two so a span of UINT64_MAX needs no 65-bit sum: span 99 with 10 buckets gives 9 + (9 +
// 1) / 10 = 10, and span 2 with 5 buckets gives 0, raised to 1.
void InitRecord(Histogram* h, const char* name, int64_t minValue, uint64_t span,
                uint32_t numBuckets, bool combine, uint32_t combineThreshold) {
  h->name = Util_SafeStrdup(name);
  h->numBuckets = numBuckets == 0 ? kDefaultBuckets : numBuckets;
  h->buckets =
      static_cast<HistogramBucket*>(Util_SafeCalloc(h->numBuckets, sizeof(HistogramBucket)));
  for (uint32_t i = 0; i < h->numBuckets; ++i) {
    // min starts at the top so the first sample always lowers it; max starts at 0 from the calloc.
    h->buckets[i].min = UINT64_MAX;
  }
  h->minValue = minValue;
  h->range = span == UINT64_MAX ? UINT64_MAX : span + 1;
  // (span + 1) / buckets without the sum overflowing
  h->bucketWidth = span / h->numBuckets + (span % h->numBuckets + 1) / h->numBuckets;
  if (h->bucketWidth == 0) {
    h->bucketWidth = 1;  // fewer values than buckets: one value each
  }
  h->combine = combine ? 1 : 0;
  h->combineThreshold = combine && combineThreshold == 0 ? kDefaultThreshold : combineThreshold;
  h->totalCount = 0;
  h->print = Log;
}

// Counts a sample by its distance above the minimum, which is what the
// bucket keeps: unsigned, so samples of any sign compare and sum alike.
void Count(Histogram* h, uint64_t distance) {
  // Distances past the covered span are clamped into the last bucket: with width 10 and 10 buckets
  // a distance of 250 lands in bucket 9, whose upper bound the logs mark with "+".
  uint64_t index = distance / h->bucketWidth;
  if (index >= h->numBuckets) {
    index = h->numBuckets - 1;
  }
  HistogramBucket& bucket = h->buckets[index];
  ++bucket.count;
  bucket.sum += distance;
  if (distance < bucket.min) {
    bucket.min = distance;
  }
  if (distance > bucket.max) {
    bucket.max = distance;
  }
  ++h->totalCount;
}

struct Group {
  uint32_t first;
  uint32_t last;
  HistogramBucket total;
};

// Calls show(group) for every non-empty group of buckets: single buckets,
// or with combine each bucket with the following ones below the threshold.
template <class Show>
void ForEachGroup(const Histogram* h, Show show) {
  const bool combine = h->combine != 0 && h->numBuckets > 1;
  for (uint32_t i = 0; i < h->numBuckets;) {
    // A group always starts with bucket i, whatever its count, and takes in each following bucket
    // under the threshold: counts 50, 3, 2, 40 with threshold 10 give groups 0..2 (count 55) and
    // 3. Empty groups are skipped, so a zero count never reaches Percent or an average.
    Group group{i, i, h->buckets[i]};
    for (++i; combine && i < h->numBuckets && h->buckets[i].count < h->combineThreshold; ++i) {
      const HistogramBucket& next = h->buckets[i];
      group.last = i;
      group.total.count += next.count;
      group.total.sum += next.sum;
      if (next.min < group.total.min) {
        group.total.min = next.min;
      }
      if (next.max > group.total.max) {
        group.total.max = next.max;
      }
    }
    if (group.total.count != 0) {
      show(group);
    }
  }
}

float Percent(uint64_t count, uint64_t total) {
  return static_cast<float>(count) * 100.0f / static_cast<float>(total);
}

// Stops at UINT64_MAX once a product overflows, so 10^20, past 2^64, saturates.
uint64_t SaturatingPower(uint64_t base, uint32_t exponent) {
  uint64_t result = 1;
  for (uint32_t i = 0; i < exponent; ++i) {
    if (__builtin_mul_overflow(result, base, &result)) {
      return UINT64_MAX;
    }
  }
  return result;
}

// T[i] = round(256 * 2^(i / 256)) - 256
struct PowerTable {
  uint16_t entry[256];
  PowerTable() {
    for (int i = 0; i < 256; ++i) {
      entry[i] = static_cast<uint16_t>(std::lround(256.0 * std::exp2(i / 256.0)) - 256);
    }
  }
};

}  // namespace

extern "C" {

Histogram* Hist_Init(const char* name, int64_t minValue, int64_t maxValue, uint32_t numBuckets,
                     bool combine, uint32_t combineThreshold) {
  if (maxValue < minValue) {
    return nullptr;
  }
  auto* h = static_cast<Histogram*>(Util_SafeCalloc(1, sizeof(Histogram)));
  // The unsigned difference is the span for bounds of any sign: -5 to 5 gives 10.
  InitRecord(h, name, minValue, static_cast<uint64_t>(maxValue) - static_cast<uint64_t>(minValue),
             numBuckets, combine, combineThreshold);
  return h;
}

void Hist_AddEntry(int64_t sample, Histogram* histogram) {
  // Samples below the minimum are dropped; those above the maximum count in the last bucket.
  if (sample < histogram->minValue) {
    return;
  }
  Count(histogram, static_cast<uint64_t>(sample) - static_cast<uint64_t>(histogram->minValue));
}

void Hist_Log(const Histogram* h, uint32_t id) {
  ForEachGroup(h, [h, id](const Group& group) {
    const HistogramBucket& total = group.total;
    const auto base = static_cast<uint64_t>(h->minValue);
    // Buckets hold distances, so the minimum is added back to the mean, min and max; the printed
    // bounds stay distances from the minimum.
    const double average = static_cast<double>(h->minValue) +
                           static_cast<double>(total.sum) / static_cast<double>(total.count);
    h->print("%s %u %5ld [%5ld -%6ld%s) count:%5ld (%3.2f%%) min/avg/max: %ld/%3.2f/%ld\n",
             h->name, id, static_cast<long>(h->totalCount),
             static_cast<long>(h->bucketWidth * group.first),
             static_cast<long>(h->bucketWidth * (group.last + uint64_t{1})),
             group.last + 1 == h->numBuckets ? "+" : " ", static_cast<long>(total.count),
             static_cast<double>(Percent(total.count, h->totalCount)),
             static_cast<long>(base + total.min), static_cast<double>(static_cast<float>(average)),
             static_cast<long>(base + total.max));
  });
}

void Hist_Cleanup(Histogram* histogram) {
  if (histogram == nullptr) {
    return;
  }
  std::free(histogram->buckets);
  std::free(histogram->name);
  std::free(histogram);
}

// HistLog_Value reads a logarithm as 256ths of a power of two, so the fraction is scaled by 256 to
// match: a fraction of 3/1 gives 768.
uint32_t HistLog_Logarithm(uint64_t value) {
  uint32_t numerator;
  uint32_t denominator;
  LogFixed_Base2(value, &numerator, &denominator);
  return static_cast<uint32_t>(uint64_t{numerator} * 256 / denominator);
}

uint64_t HistLog_Value(uint32_t logarithm) {
  static const PowerTable table;
  // Splits the logarithm into whole powers and 256ths: 2816 gives whole 11 and mantissa 256, so
  // 256 << 3 = 2048. Below 8 whole powers the right shift drops the fraction: 384 gives 362 >> 7 =
  // 2. A shift of 64 or more, or one that would push bits off the top, saturates.
  const uint64_t mantissa = 256 + table.entry[logarithm % 256];
  const uint32_t whole = logarithm / 256;
  if (whole < 8) {
    return mantissa >> (8 - whole);
  }
  const uint32_t shift = whole - 8;
  if (shift >= 64 || mantissa > (UINT64_MAX >> shift)) {
    return UINT64_MAX;
  }
  return mantissa << shift;
}

HistogramLog* HistLog_Init(const char* name, uint64_t minValue, uint32_t base,
                           uint32_t numBuckets, bool combine, uint32_t combineThreshold) {
  auto* h = static_cast<HistogramLog*>(Util_SafeCalloc(1, sizeof(HistogramLog)));
  const uint32_t buckets = numBuckets == 0 ? kDefaultBuckets : numBuckets;
  // In the logarithm's units each bucket is log(base) wide.
  const uint64_t width = HistLog_Logarithm(base);
  // The span is width * buckets - 1 so InitRecord's bucketWidth comes out as exactly width: a
  // width of 850 with 5 buckets gives span 4249 and width 850. A zero width gives span 0, whose
  // width InitRecord raises to 1.
  InitRecord(&h->linear, name, HistLog_Logarithm(minValue),
             width * buckets == 0 ? 0 : width * buckets - 1, buckets, combine, combineThreshold);
  h->base = base;
  return h;
}

void HistLog_AddEntry(uint64_t sample, HistogramLog* histogram) {
  Histogram* h = &histogram->linear;
  const uint64_t logarithm = HistLog_Logarithm(sample);
  if (logarithm < static_cast<uint64_t>(h->minValue)) {
    return;
  }
  Count(h, logarithm - static_cast<uint64_t>(h->minValue));
}

void HistLog_Log(const HistogramLog* histogram, uint32_t id) {
  const Histogram* h = &histogram->linear;
  ForEachGroup(h, [h, histogram, id](const Group& group) {
    const HistogramBucket& total = group.total;
    const auto minLogarithm = static_cast<uint64_t>(h->minValue);
    // The mean of the logarithms maps back to the geometric mean of the group's samples; the
    // printed bounds are base^first to base^(last + 1), saturating.
    const auto meanLogarithm = static_cast<uint32_t>(minLogarithm + total.sum / total.count);
    h->print("%s %u %5ld [%7ld -%8ld%s) count:%5ld (%3.2f%%) min/gavg/max: %ld/%ld/%ld\n",
             h->name, id, static_cast<long>(h->totalCount),
             static_cast<long>(SaturatingPower(histogram->base, group.first)),
             static_cast<long>(SaturatingPower(histogram->base, group.last + 1)),
             group.last + 1 == h->numBuckets ? "+" : " ", static_cast<long>(total.count),
             static_cast<double>(Percent(total.count, h->totalCount)),
             static_cast<long>(HistLog_Value(static_cast<uint32_t>(minLogarithm + total.min))),
             static_cast<long>(HistLog_Value(meanLogarithm)),
             static_cast<long>(HistLog_Value(static_cast<uint32_t>(minLogarithm + total.max))));
  });
}

void HistLog_Cleanup(HistogramLog* histogram) {
  if (histogram == nullptr) {
    return;
  }
  std::free(histogram->linear.buckets);
  std::free(histogram->linear.name);
  std::free(histogram);
}

}  // extern "C"
