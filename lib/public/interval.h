// Interval lists: growable arrays of half-open 64-bit ranges with one bit of
// polarity each, kept in ascending order, and the driver that combines them.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bitvector.h"

#ifdef __cplusplus
extern "C" {
#endif

// Covers [min(a, b), max(a, b)); its polarity is a <= b. tag 1: in use,
// 0: a free slot. The first entry of a list is also its header: a tag of 0
// or 1 makes it the list's only interval; a tag of 2 or more is the number
// of entries, the intervals being entries 1 to tag - 1. A null list has no
// entries. Intervals in use come first, free slots follow. Lists are
// allocated with malloc and grown with realloc; free them with free().
typedef struct Interval {
  uint64_t tag;
  uint64_t a;
  uint64_t b;
} Interval;

// What the driver does after an apply.
enum {
  INTERVAL_APPLY_AGAIN = 0,   // same input, same cursor
  INTERVAL_NEXT_INPUT = 1,    // next input, same cursor
  INTERVAL_NEXT_CURSOR = 2,   // same input, next cursor slot
  INTERVAL_NEXT_BOTH = 3,     // next input and next cursor slot
  INTERVAL_GROW_TARGET = 4,   // grow the target, then apply again
};

typedef struct IntervalIterator IntervalIterator;
struct IntervalIterator {
  // The first input, or null when there is none.
  const Interval* (*first)(IntervalIterator* iterator);
  // The input after current, or null.
  const Interval* (*next)(IntervalIterator* iterator, const Interval* current);
  // One step on the cursor slot; end is one past the target's last slot.
  int (*apply)(IntervalIterator* iterator, const Interval* input, Interval* cursor,
               Interval* end);
};

// Walks the inputs over the target, growing it as asked; with clearRest the
// slots from the final cursor on are freed. Returns the (maybe moved) target.
Interval* IntervalOperate(IntervalIterator* iterator, Interval* target, bool clearRest);

// Lays source's intervals onto target: where source has an interval, the
// result has source's polarity; elsewhere target stays.
Interval* Interval_Layer(const Interval* source, Interval* target);
// The same with every run of set bits [i, j) as [i * unit, j * unit), polarity
// true. Null, with target left as it was, when a run's end is not below 2^64.
Interval* Interval_LayerBitVector(const BitVector* bits, uint64_t unit, Interval* target);
// Keeps of target only what lies inside a source interval of its polarity.
Interval* Interval_Sift(const Interval* source, Interval* target);
// Merges touching or overlapping neighbours of equal polarity.
Interval* Interval_Coalesce(Interval* list);
// "<in use>of<entries>:" then " tag,a..b" per slot from the first interval on,
// as many as fit. Returns buffer.
char* Interval_String(char* buffer, size_t size, const Interval* list);

#ifdef __cplusplus
}
#endif
