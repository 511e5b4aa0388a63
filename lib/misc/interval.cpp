#include "interval.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "util.h"

namespace {

struct Slots {
  Interval* begin;
  Interval* end;
};

Slots SlotsOf(Interval* list) {
  if (list == nullptr) {
    return {nullptr, nullptr};
  }
  if (list->tag <= 1) {
    return {list, list + 1};
  }
  return {list + 1, list + list->tag};
}

size_t EntryCount(const Interval* list) {
  if (list == nullptr) {
    return 0;
  }
  return list->tag <= 1 ? 1 : static_cast<size_t>(list->tag);
}

bool InUse(const Interval* slot) { return slot != nullptr && slot->tag != 0; }
uint64_t Start(const Interval* i) { return i == nullptr ? 0 : (i->a <= i->b ? i->a : i->b); }
uint64_t End(const Interval* i) { return i == nullptr ? 0 : (i->a <= i->b ? i->b : i->a); }
bool Polarity(const Interval* i) { return i == nullptr || i->a <= i->b; }

// Start and end are written into the fields that hold them, which keeps the
// polarity.
void SetStart(Interval* i, uint64_t start) { (i->a <= i->b ? i->a : i->b) = start; }
void SetEnd(Interval* i, uint64_t end) { (i->a <= i->b ? i->b : i->a) = end; }

void Assign(Interval* slot, uint64_t start, uint64_t end, bool polarity) {
  slot->tag = 1;
  slot->a = polarity ? start : end;
  slot->b = polarity ? end : start;
}

void MarkUnused(Interval* from, Interval* end) {
  for (Interval* p = from; p < end; ++p) {
    p->tag = 0;
  }
}

Interval* Grow(Interval* list) {
  const size_t count = EntryCount(list);
  const size_t grown = (8 * count + 8) / 5;
  auto* bigger = static_cast<Interval*>(Util_SafeRealloc(list, grown * sizeof(Interval)));
  std::memset(bigger + count, 0, (grown - count) * sizeof(Interval));
  if (grown >= 2 && count <= 1) {
    if (count == 1) {
      bigger[1] = bigger[0];  // the single interval (or free slot) moves to entry 1
    }
    bigger[0] = Interval{grown, 0, 0};
  } else if (grown >= 2) {
    bigger[0].tag = grown;
  }
  return bigger;
}

// Shifts the slots from c up by one; false when the last slot is in use.
bool MakeRoom(Interval* c, Interval* end) {
  if (c + 1 >= end || InUse(end - 1)) {
    return false;
  }
  Interval* freeFrom = end;
  while (freeFrom > c + 1 && !InUse(freeFrom - 1)) {
    --freeFrom;
  }
  std::memmove(c + 1, c, static_cast<size_t>(freeFrom - c) * sizeof(Interval));
  return true;
}

// c becomes [start, x); a copy [x, end) follows it. False without room.
bool Split(Interval* c, Interval* end, uint64_t x) {
  if (!MakeRoom(c, end)) {
    return false;
  }
  SetEnd(c, x);
  Interval* copy = c + 1;
  if (x < End(copy)) {
    SetStart(copy, x);
  } else {
    copy->tag = 0;
  }
  return true;
}

// Moves the slots from `from` down to `to` and frees what they leave behind.
void CloseGap(Interval* to, Interval* from, Interval* end) {
  if (to == from) {
    return;
  }
  Interval* kept = to;
  for (Interval* p = from; p < end && InUse(p); ++p) {
    *kept++ = *p;
  }
  MarkUnused(kept, end);
}

// input covers [E.start, E.end) from the cursor c on, which is the first
// slot that reaches E.start (touching with equal polarity counts). The base
// slot c is already set to its final start and polarity; the slots after it
// that E overlaps go, those of equal polarity that overlap or touch merge.
void AbsorbFollowing(Interval* c, Interval* end, const Interval* input) {
  const bool polarity = Polarity(c);
  uint64_t mergedEnd = End(c);
  Interval* p = c + 1;
  for (; p < end && InUse(p); ++p) {
    if (Polarity(p) == polarity) {
      if (Start(p) > mergedEnd) {
        break;
      }
      if (End(p) > mergedEnd) {
        mergedEnd = End(p);
      }
    } else {
      if (Start(p) >= End(input)) {
        break;
      }
      if (End(p) > End(input)) {
        SetStart(p, End(input));  // the part beyond the input stays
        break;
      }
    }
  }
  SetEnd(c, mergedEnd);
  CloseGap(c + 1, p, end);
}

int LayerStep(const Interval* e, Interval* c, Interval* end) {
  if (!InUse(e)) {
    return INTERVAL_NEXT_INPUT;
  }
  if (!InUse(c)) {
    Assign(c, Start(e), End(e), Polarity(e));
    return INTERVAL_NEXT_BOTH;
  }
  const bool samePolarity = Polarity(e) == Polarity(c);
  if (End(c) < Start(e) || (End(c) == Start(e) && !samePolarity)) {
    return INTERVAL_NEXT_CURSOR;  // c lies wholly before e
  }
  if (End(e) < Start(c) || (End(e) == Start(c) && !samePolarity)) {
    if (!MakeRoom(c, end)) {
      return INTERVAL_GROW_TARGET;
    }
    Assign(c, Start(e), End(e), Polarity(e));
    return INTERVAL_NEXT_BOTH;
  }
  // c and e overlap, or touch with equal polarity.
  if (samePolarity) {
    if (Start(e) < Start(c)) {
      SetStart(c, Start(e));
    }
    if (End(e) > End(c)) {
      SetEnd(c, End(e));
    }
    AbsorbFollowing(c, end, e);
    return INTERVAL_NEXT_INPUT;  // the next input may still touch c
  }
  if (Start(c) < Start(e)) {
    // c's head keeps its polarity; the rest is handled from the next slot.
    return Split(c, end, Start(e)) ? INTERVAL_NEXT_CURSOR : INTERVAL_GROW_TARGET;
  }
  if (End(c) > End(e)) {
    // e covers c's head: c keeps its tail, e goes in front of it.
    if (!MakeRoom(c, end)) {
      return INTERVAL_GROW_TARGET;
    }
    Assign(c, Start(e), End(e), Polarity(e));
    SetStart(c + 1, End(e));
    return INTERVAL_NEXT_BOTH;
  }
  Assign(c, Start(e), End(e), Polarity(e));  // e covers all of c
  AbsorbFollowing(c, end, e);
  return INTERVAL_NEXT_INPUT;
}

int SiftStep(const Interval* e, Interval* c, Interval* end) {
  if (!InUse(c)) {
    return INTERVAL_NEXT_INPUT;
  }
  if (!InUse(e)) {
    MarkUnused(c, end);
    return INTERVAL_NEXT_INPUT;
  }
  if (End(e) <= Start(c)) {
    return INTERVAL_NEXT_INPUT;
  }
  if (End(c) <= Start(e)) {
    CloseGap(c, c + 1, end);  // no input covers c
    return INTERVAL_APPLY_AGAIN;
  }
  if (Polarity(e) != Polarity(c)) {
    // c's part inside e goes; a tail beyond e waits for the next input.
    if (End(c) > End(e)) {
      SetStart(c, End(e));
      return INTERVAL_NEXT_INPUT;
    }
    CloseGap(c, c + 1, end);
    return INTERVAL_APPLY_AGAIN;
  }
  if (Start(c) < Start(e)) {
    SetStart(c, Start(e));
  }
  if (End(c) > End(e)) {
    return Split(c, end, End(e)) ? INTERVAL_NEXT_CURSOR : INTERVAL_GROW_TARGET;
  }
  return INTERVAL_NEXT_CURSOR;
}

// Walks a list's slots (free ones too) as input.
struct ListInput {
  IntervalIterator iterator;
  const Interval* begin;
  const Interval* end;
};

const Interval* ListFirst(IntervalIterator* iterator) {
  auto* self = reinterpret_cast<ListInput*>(iterator);
  return self->begin == self->end ? nullptr : self->begin;
}

const Interval* ListNext(IntervalIterator* iterator, const Interval* current) {
  auto* self = reinterpret_cast<ListInput*>(iterator);
  return current + 1 == self->end ? nullptr : current + 1;
}

ListInput ListOf(const Interval* source, int (*apply)(IntervalIterator*, const Interval*,
                                                      Interval*, Interval*)) {
  Slots slots = SlotsOf(const_cast<Interval*>(source));
  return ListInput{{ListFirst, ListNext, apply}, slots.begin, slots.end};
}

int LayerApply(IntervalIterator*, const Interval* e, Interval* c, Interval* end) {
  return LayerStep(e, c, end);
}

int SiftApply(IntervalIterator*, const Interval* e, Interval* c, Interval* end) {
  return SiftStep(e, c, end);
}

// Walks the runs of set bits of a bit vector as input.
struct BitRunInput {
  IntervalIterator iterator;
  const BitVector* bits;
  uint64_t unit;
  Interval run;
};

const Interval* RunFrom(BitRunInput* self, uint64_t from) {
  uint64_t start;
  uint64_t length;
  if (!BitVector_NextExtent64(self->bits, from, true, &start, &length)) {
    return nullptr;
  }
  Assign(&self->run, start * self->unit, (start + length) * self->unit, true);
  return &self->run;
}

const Interval* BitRunFirst(IntervalIterator* iterator) {
  return RunFrom(reinterpret_cast<BitRunInput*>(iterator), 0);
}

const Interval* BitRunNext(IntervalIterator* iterator, const Interval*) {
  auto* self = reinterpret_cast<BitRunInput*>(iterator);
  return RunFrom(self, End(&self->run) / self->unit);
}

}  // namespace

extern "C" {

Interval* IntervalOperate(IntervalIterator* iterator, Interval* target, bool clearRest) {
  const Interval* input = iterator->first(iterator);
  size_t cursor = 0;
  while (input != nullptr) {
    Slots slots = SlotsOf(target);
    if (cursor >= static_cast<size_t>(slots.end - slots.begin)) {
      target = Grow(target);
      continue;
    }
    switch (iterator->apply(iterator, input, slots.begin + cursor, slots.end)) {
      case INTERVAL_APPLY_AGAIN:
        break;
      case INTERVAL_NEXT_INPUT:
        input = iterator->next(iterator, input);
        break;
      case INTERVAL_NEXT_CURSOR:
        ++cursor;
        break;
      case INTERVAL_NEXT_BOTH:
        input = iterator->next(iterator, input);
        ++cursor;
        break;
      default:
        target = Grow(target);
        break;
    }
  }
  if (clearRest) {
    Slots slots = SlotsOf(target);
    if (slots.begin != nullptr && cursor < static_cast<size_t>(slots.end - slots.begin)) {
      MarkUnused(slots.begin + cursor, slots.end);
    }
  }
  return target;
}

Interval* Interval_Layer(const Interval* source, Interval* target) {
  ListInput input = ListOf(source, LayerApply);
  return IntervalOperate(&input.iterator, target, false);
}

Interval* Interval_LayerBitVector(const BitVector* bits, uint64_t unit, Interval* target) {
  if (unit == 0) {
    return target;  // every run would be empty
  }
  // The last run ends highest; an end past 64 bits would wrap round.
  uint64_t lastSet;
  if (BitVector_PrevBit64(bits, BitVector_NumBits(bits), true, &lastSet) &&
      lastSet >= UINT64_MAX / unit) {
    return nullptr;
  }
  BitRunInput input{{BitRunFirst, BitRunNext, LayerApply}, bits, unit, {}};
  return IntervalOperate(&input.iterator, target, false);
}

Interval* Interval_Sift(const Interval* source, Interval* target) {
  ListInput input = ListOf(source, SiftApply);
  return IntervalOperate(&input.iterator, target, true);
}

Interval* Interval_Coalesce(Interval* list) {
  Slots slots = SlotsOf(list);
  if (slots.begin == slots.end || !InUse(slots.begin)) {
    return list;
  }
  Interval* kept = slots.begin;
  for (Interval* q = slots.begin + 1; q < slots.end && InUse(q); ++q) {
    if (Polarity(q) == Polarity(kept) && End(kept) >= Start(q)) {
      if (End(q) > End(kept)) {
        SetEnd(kept, End(q));  // q may lie inside kept
      }
    } else {
      *++kept = *q;
    }
  }
  MarkUnused(kept + 1, slots.end);
  return list;
}

char* Interval_String(char* buffer, size_t size, const Interval* list) {
  if (size == 0) {
    return buffer;
  }
  Slots slots = SlotsOf(const_cast<Interval*>(list));
  uint64_t inUse = 0;
  for (const Interval* p = slots.begin; p < slots.end && InUse(p); ++p) {
    ++inUse;
  }
  int written = std::snprintf(buffer, size, "%" PRIu64 "of%zu:", inUse, EntryCount(list));
  if (written < 0 || static_cast<size_t>(written) >= size) {
    return buffer;
  }
  size_t used = static_cast<size_t>(written);
  for (const Interval* p = slots.begin; p < slots.end; ++p) {
    char piece[80];
    const int length = std::snprintf(piece, sizeof piece, " %" PRIu64 ",%" PRIu64 "..%" PRIu64,
                                     p->tag, p->a, p->b);
    if (length < 0 || used + static_cast<size_t>(length) >= size) {
      break;
    }
    std::memcpy(buffer + used, piece, static_cast<size_t>(length) + 1);
    used += static_cast<size_t>(length);
  }
  return buffer;
}

}  // extern "C"
