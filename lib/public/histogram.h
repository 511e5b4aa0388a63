// Histograms of 64-bit samples with linear or logarithmic buckets, printed
// to the log.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sum, minimum and maximum are of the samples' distances above the
// histogram's minimum.
typedef struct HistogramBucket {
  uint64_t count;
  uint64_t sum;  // wraps; only its average is shown
  uint64_t min;  // all ones while empty
  uint64_t max;
} HistogramBucket;

typedef void (*HistogramPrintFunc)(const char* format, ...);

// A logarithmic histogram keeps the same record over the samples' base-2
// logarithms in units of 1/256.
typedef struct Histogram {
  char* name;
  HistogramBucket* buckets;
  int64_t minValue;
  uint64_t range;  // maximum - minimum + 1, at most 2^64 - 1
  uint32_t numBuckets;
  uint64_t bucketWidth;  // at least 1
  uint8_t combine;
  uint32_t combineThreshold;
  uint64_t totalCount;
  HistogramPrintFunc print;
} Histogram;

typedef struct HistogramLog {
  Histogram linear;
  uint32_t base;
} HistogramLog;

// numBuckets 0 means 2; with combine, threshold 0 means 10. Null when the
// maximum is below the minimum.
Histogram* Hist_Init(const char* name, int64_t minValue, int64_t maxValue, uint32_t numBuckets,
                     bool combine, uint32_t combineThreshold);
// Samples below the minimum are ignored; those beyond the range count in
// the last bucket.
void Hist_AddEntry(int64_t sample, Histogram* histogram);
void Hist_Log(const Histogram* histogram, uint32_t id);
void Hist_Cleanup(Histogram* histogram);

// Covers minValue to minValue * base^numBuckets.
HistogramLog* HistLog_Init(const char* name, uint64_t minValue, uint32_t base,
                           uint32_t numBuckets, bool combine, uint32_t combineThreshold);
void HistLog_AddEntry(uint64_t sample, HistogramLog* histogram);
void HistLog_Log(const HistogramLog* histogram, uint32_t id);
void HistLog_Cleanup(HistogramLog* histogram);

// log2(value) in units of 1/256, and back (saturating at 2^64 - 1).
uint32_t HistLog_Logarithm(uint64_t value);
uint64_t HistLog_Value(uint32_t logarithm);

#ifdef __cplusplus
}
#endif
