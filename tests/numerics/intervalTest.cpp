// Interval lists: fixed rows and a comparison with a model that keeps one
// value per position over [0, 64).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "interval.h"
#include "tests/support/deadlineChild.h"

namespace {

// Positions of every model run from 0 to kRange - 1, so each list built from a model holds bounds
// no higher than 64.
constexpr int kRange = 64;
constexpr int kNone = -1;  // no interval covers the position
using Model = std::array<int, kRange>;  // kNone, 0 (polarity false) or 1

// A half-open span [start, end) with a polarity, kept in ascending form. InUse restores this form
// from stored intervals, so start <= end always holds here.
struct Range {
  uint64_t start;
  uint64_t end;
  bool polarity;
};

// Polarity is stored as the order of the two bounds: true keeps them ascending (a = start, b =
// end), false swaps them. For example, {10, 20, false} becomes Interval{1, 20, 10}. The leading 1
// in tag marks the slot in use.
Interval Make(Range range) {
  return range.polarity ? Interval{1, range.start, range.end}
                        : Interval{1, range.end, range.start};
}

// A list in array form with the ranges and spare free slots.
Interval* ArrayList(const std::vector<Range>& ranges, size_t spare) {
  // One header slot, then one slot per range, then the spare slots. For example, two ranges with
  // one spare give 4 slots and a header tag of 4.
  const size_t count = ranges.size() + spare + 1;
  // calloc zero-fills, so every spare slot starts with tag 0, which InUse reads as a free slot.
  auto* list = static_cast<Interval*>(std::calloc(count, sizeof(Interval)));
  // The header's tag holds the total slot count, header included. InUse uses list + tag as the end
  // of the walk.
  list[0].tag = count;
  for (size_t i = 0; i < ranges.size(); ++i) {
    list[i + 1] = Make(ranges[i]);
  }
  return list;
}

// Single form: one Interval with no header. InUse tells it apart from the array form because its
// tag is 0 or 1.
Interval* SingleList(Range range) {
  auto* list = static_cast<Interval*>(std::malloc(sizeof(Interval)));
  *list = Make(range);
  return list;
}

// Reads back the in-use intervals of any list form as ascending Ranges, and a null list gives an
// empty vector. A tag of 0 or 1 at the start is read as the single form, where the one slot is the
// whole list. A larger tag is read as the array form, whose slots run from list + 1 to list + tag.
std::vector<Range> InUse(const Interval* list) {
  std::vector<Range> ranges;
  if (list == nullptr) {
    return ranges;
  }
  const Interval* begin = list->tag <= 1 ? list : list + 1;
  const Interval* end = list->tag <= 1 ? list + 1 : list + list->tag;
  // Checks that the operations keep in-use slots packed ahead of every free slot.
  bool sawFree = false;
  for (const Interval* p = begin; p < end; ++p) {
    if (p->tag == 0) {
      sawFree = true;
      continue;
    }
    EXPECT_FALSE(sawFree) << "an interval after a free slot";
    // The smaller bound is the start and the larger the end. Polarity is true when the bounds are
    // ascending, so a == b reads as positive.
    ranges.push_back({std::min(p->a, p->b), std::max(p->a, p->b), p->a <= p->b});
  }
  return ranges;
}

// The string form that tests compare and print. For example, {{0,10,true},{10,20,false}} gives
// "[0,10)+ [10,20)- ", where each range ends with a space.
std::string Text(const std::vector<Range>& ranges) {
  std::string text;
  for (const Range& r : ranges) {
    text += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")" +
            (r.polarity ? "+ " : "- ");
  }
  return text;
}

// Maximal runs of equal value: the only form the operations should leave.
std::vector<Range> Runs(const Model& model) {
  std::vector<Range> ranges;
  for (int x = 0; x < kRange;) {
    if (model[x] == kNone) {
      ++x;
      continue;
    }
    int y = x;
    while (y < kRange && model[y] == model[x]) {
      ++y;
    }
    ranges.push_back({static_cast<uint64_t>(x), static_cast<uint64_t>(y), model[x] == 1});
    x = y;
  }
  return ranges;
}

// Each position has a 1 in 5 chance of drawing a fresh value from -1, 0 and 1 (random() % 3 - 1);
// otherwise it repeats the one before. The model starts uncovered, and a fresh draw may equal the
// old value.
Model RandomModel(std::mt19937& random) {
  Model model;
  int value = kNone;
  for (int& slot : model) {
    if (random() % 5 == 0) {
      value = static_cast<int>(random() % 3) - 1;
    }
    slot = value;
  }
  return model;
}

// Null, single form or array form with some free slots, by the seed.
Interval* ListOf(const std::vector<Range>& ranges, std::mt19937& random) {
  if (ranges.empty() && random() % 2 == 0) {
    return nullptr;
  }
  if (ranges.size() == 1 && random() % 2 == 0) {
    return SingleList(ranges[0]);
  }
  return ArrayList(ranges, random() % 3);
}

// Comparing the Text forms makes bounds, polarity and order all count.
bool SameRanges(const std::vector<Range>& a, const std::vector<Range>& b) {
  return Text(a) == Text(b);
}

// In the expected model, each position the source covers takes the source's value, and every other
// position keeps the target's. The result is compared with Runs, so Interval_Layer must also leave
// equal neighbours merged into maximal runs.
TEST(IntervalModelTest, LayerLaysTheSourceOver) {
  std::mt19937 random(20261212);
  for (int round = 0; round < 3000; ++round) {
    const Model source = RandomModel(random);
    const Model target = RandomModel(random);
    Model expected = target;
    for (int x = 0; x < kRange; ++x) {
      if (source[x] != kNone) {
        expected[x] = source[x];
      }
    }
    Interval* sourceList = ListOf(Runs(source), random);
    Interval* targetList = ListOf(Runs(target), random);
    // Kept before the call because only the returned list is printed or freed afterwards.
    const std::string before = Text(Runs(target));
    // The test frees only the returned pointer, never the target it passed in, so the call is
    // treated as taking the target over.
    targetList = Interval_Layer(sourceList, targetList);
    ASSERT_TRUE(SameRanges(InUse(targetList), Runs(expected)))
        << "source " << Text(Runs(source)) << "\ntarget " << before << "\ngot    "
        << Text(InUse(targetList)) << "\nwanted " << Text(Runs(expected));
    // sourceList may be null here, and free(nullptr) does nothing.
    std::free(sourceList);
    std::free(targetList);
  }
}

// In the expected model, a position survives only where the source covers it with the same value
// the target has; every other position becomes uncovered.
TEST(IntervalModelTest, SiftKeepsWhatTheSourceCoversWithTheSamePolarity) {
  std::mt19937 random(1212);
  for (int round = 0; round < 3000; ++round) {
    const Model source = RandomModel(random);
    const Model target = RandomModel(random);
    Model expected;
    for (int x = 0; x < kRange; ++x) {
      expected[x] = source[x] != kNone && source[x] == target[x] ? target[x] : kNone;
    }
    Interval* sourceList = ListOf(Runs(source), random);
    Interval* targetList = ListOf(Runs(target), random);
    const std::string before = Text(Runs(target));
    targetList = Interval_Sift(sourceList, targetList);
    ASSERT_TRUE(SameRanges(InUse(targetList), Runs(expected)))
        << "source " << Text(Runs(source)) << "\ntarget " << before << "\ngot    "
        << Text(InUse(targetList)) << "\nwanted " << Text(Runs(expected));
    std::free(sourceList);
    std::free(targetList);
  }
}

TEST(IntervalModelTest, CoalesceMergesNeighboursOfEqualPolarity) {
  std::mt19937 random(64);
  for (int round = 0; round < 2000; ++round) {
    // Split every run at random points, and sometimes repeat a piece inside
    // its predecessor, then coalesce back.
    const Model model = RandomModel(random);
    // Pieces stay in position order, and an extra piece always starts where the piece just pushed
    // starts. For example, [4,9) adds [4,7), since 9 - 5 / 2 = 7; a one-wide piece repeats itself
    // exactly.
    std::vector<Range> pieces;
    for (const Range& run : Runs(model)) {
      uint64_t start = run.start;
      while (start < run.end) {
        // Each piece is 1 to 8 positions wide, clipped at the end of its run.
        const uint64_t end = std::min<uint64_t>(run.end, start + 1 + random() % 8);
        pieces.push_back({start, end, run.polarity});
        if (random() % 4 == 0) {
          pieces.push_back({start, end - (end - start) / 2, run.polarity});
        }
        start = end;
      }
    }
    // Interval_Coalesce must undo both the splits and the repeats, giving back exactly the model's
    // runs.
    Interval* list = ArrayList(pieces, random() % 2);
    list = Interval_Coalesce(list);
    ASSERT_TRUE(SameRanges(InUse(list), Runs(model))) << Text(pieces);
    std::free(list);
  }
}

TEST(IntervalTest, FixedRows) {
  // [5,20) laid onto [0,10) keeps the whole input.
  Interval* target = ArrayList({{0, 10, true}}, 0);
  Interval* source = SingleList({5, 20, true});
  // The overlapping intervals share polarity, so the test expects them to become one [0,20).
  target = Interval_Layer(source, target);
  EXPECT_EQ(Text(InUse(target)), "[0,20)+ ");
  std::free(source);
  std::free(target);

  // The contained interval keeps the larger end.
  target = ArrayList({{0, 30, true}, {5, 10, true}, {30, 40, false}}, 0);
  target = Interval_Coalesce(target);
  EXPECT_EQ(Text(InUse(target)), "[0,30)+ [30,40)- ");
  std::free(target);

  // Intervals that only touch merge when they share polarity.
  target = ArrayList({{0, 10, true}, {10, 20, true}}, 0);
  EXPECT_EQ(Text(InUse(Interval_Coalesce(target))), "[0,20)+ ");
  std::free(target);
  // Intervals that touch with opposite polarity stay apart.
  target = ArrayList({{0, 10, true}, {10, 20, false}}, 0);
  EXPECT_EQ(Text(InUse(Interval_Coalesce(target))), "[0,10)+ [10,20)- ");
  std::free(target);
}

TEST(IntervalTest, GrowthFromNullAndFromTheSingleForm) {
  // Layering an empty interval onto null still makes room for one.
  Interval unused{0, 0, 0};
  // The source slot has tag 0, so it is free and covers nothing. The test still expects a non-null
  // single-form list with a free slot.
  Interval* target = Interval_Layer(&unused, nullptr);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->tag, 0u);  // single form, free
  std::free(target);

  target = SingleList({0, 5, true});
  Interval* source = SingleList({10, 20, false});
  // The second interval does not fit the single form, so the list must grow into the array form: a
  // header with tag 3 followed by two in-use slots in position order.
  target = Interval_Layer(source, target);
  ASSERT_EQ(target[0].tag, 3u);
  EXPECT_EQ(target[1].tag, 1u);
  EXPECT_EQ(target[1].a, 0u);
  EXPECT_EQ(target[1].b, 5u);
  EXPECT_EQ(target[2].a, 20u);  // polarity false: bounds stored descending
  EXPECT_EQ(target[2].b, 10u);
  std::free(source);
  std::free(target);
}

// Inputs from the caller's own iterator: every step code of the driver.
struct CountingInput {
  IntervalIterator iterator;
  // first and next hand these two out in order.
  Interval inputs[2];
  // apply returns these codes one per call, in order, with call as the index.
  std::vector<int> codes;
  size_t call = 0;
};

TEST(IntervalTest, DriverFollowsTheStepCodes) {
  CountingInput input{};
  input.inputs[0] = {1, 1, 2};
  input.inputs[1] = {1, 3, 4};
  input.codes = {INTERVAL_GROW_TARGET, INTERVAL_APPLY_AGAIN, INTERVAL_NEXT_CURSOR,
                 INTERVAL_NEXT_BOTH, INTERVAL_NEXT_INPUT};
  // first yields the first input. next yields the second after the first, then null, which ends
  // the inputs.
  input.iterator.first = [](IntervalIterator* it) -> const Interval* {
    return &reinterpret_cast<CountingInput*>(it)->inputs[0];
  };
  input.iterator.next = [](IntervalIterator* it, const Interval* current) -> const Interval* {
    auto* self = reinterpret_cast<CountingInput*>(it);
    return current == &self->inputs[0] ? &self->inputs[1] : nullptr;
  };
  // Static, because these lambdas capture nothing so that they can serve as plain function
  // pointers. It is cleared so the record starts empty.
  static std::vector<std::pair<uint64_t, ptrdiff_t>> seen;  // input start, cursor slot
  seen.clear();
  input.iterator.apply = [](IntervalIterator* it, const Interval* e, Interval* c,
                            Interval* end) -> int {
    auto* self = reinterpret_cast<CountingInput*>(it);
    // Records the input's start and how many slots lie from the cursor to the end of the list.
    seen.emplace_back(e->a, end - c);
    // Marks the cursor slot in use, so the checks below show which slots the driver kept.
    c->tag = 1;
    return self->codes[self->call++];
  };
  Interval* target = IntervalOperate(&input.iterator, nullptr, true);
  // Null grows to 1 slot; code 4 to 3 entries (2 slots); the cursor passing
  // the last slot to 6 entries (5 slots). Slots left of the end are counted.
  const std::vector<std::pair<uint64_t, ptrdiff_t>> expected{
      {1, 1}, {1, 2}, {1, 2}, {1, 1}, {3, 3}};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(target[0].tag, 6u);
  EXPECT_EQ(target[1].tag, 1u);
  EXPECT_EQ(target[2].tag, 1u);
  EXPECT_EQ(target[3].tag, 0u);  // the cursor stayed here: cleared
  std::free(target);
}

// With unit 512, the set bits 1,2 and 4,5 form the runs [1,3) and [4,6). Scaled by 512, these
// become [512,1536) and [2048,3072).
TEST(IntervalTest, LayerBitVector) {
  BitVector* bits = BitVector_SafeAlloc(8);
  for (uint64_t bit : {1, 2, 4, 5}) {
    BitVector_Set(bits, bit);
  }
  Interval* target = Interval_LayerBitVector(bits, 512, nullptr);
  EXPECT_EQ(Text(InUse(target)), "[512,1536)+ [2048,3072)+ ");
  std::free(target);
  BitVector_Set(bits, 7);  // a run reaching the end
  // With unit 1, bit 7 of an 8-bit vector gives the run [7,8), which ends at the vector's size.
  target = Interval_LayerBitVector(bits, 1, nullptr);
  EXPECT_EQ(Text(InUse(target)), "[1,3)+ [4,6)+ [7,8)+ ");
  std::free(target);
  BitVector_Free(bits);
}

TEST(IntervalTest, LayerBitVectorRefusesRunsBeyondSixtyFourBits) {
  struct Case {
    uint64_t numBits;
    uint64_t setBit;
    uint64_t unit;
    const char* expected;  // null: refused
  };
  // A case is refused when run end × unit exceeds 64 bits. For bit 69, the end is 70 × 2^58, past
  // 64 × 2^58 = 2^64. With unit UINT64_MAX, the run [0,1) ends exactly at UINT64_MAX and fits. In
  // the last case, [1,2) × 2^62 fits, while 4 × 2^62 would not.
  const Case cases[] = {
      {8, 5, uint64_t{1} << 62, nullptr},  // the run ends at 6 x 2^62
      {2, 1, uint64_t{1} << 63, nullptr},  // ends at exactly 2^64
      {70, 69, uint64_t{1} << 58, nullptr},
      {1, 0, UINT64_MAX, "[0,18446744073709551615)+ "},
      {4, 1, uint64_t{1} << 62,  // only the runs count, not the vector's size
       "[100,200)- [4611686018427387904,9223372036854775808)+ "},
  };
  for (const Case& c : cases) {
    BitVector* bits = BitVector_SafeAlloc(c.numBits);
    BitVector_Set(bits, c.setBit);
    // A wrapping run once made the walk start over for ever: keep a deadline.
    const QuillTest::ChildOutcome outcome = QuillTest::RunChildFor(
        [&] {
          // The target gets one spare slot. All three slots (header, interval, spare) are copied
          // so a refusal can be checked to leave the target byte for byte unchanged.
          Interval* target = ArrayList({{100, 200, false}}, 1);
          const Interval before[3] = {target[0], target[1], target[2]};
          Interval* result = Interval_LayerBitVector(bits, c.unit, target);
          if (c.expected == nullptr) {
            // Exit code 0 means the case passed, 1 means the refusal was wrong, and 2 means an
            // accepted result was wrong. The child's code is the only result that reaches the
            // parent.
            return result == nullptr && std::memcmp(before, target, sizeof before) == 0 ? 0 : 1;
          }
          return result != nullptr && Text(InUse(result)) == c.expected ? 0 : 2;
        },
        std::chrono::seconds(10));
    // ended is false when the child ran past the ten-second deadline.
    EXPECT_TRUE(outcome.ended) << "unit " << c.unit << " bit " << c.setBit << " never ended";
    EXPECT_EQ(outcome.exitCode, 0) << "unit " << c.unit << " bit " << c.setBit;
    BitVector_Free(bits);
  }
}

TEST(IntervalTest, StringForms) {
  char buffer[128];
  // The form is the count of in-use slots, "of", the slot count, then "tag,a..b" for each slot.
  // Null gives "0of0:".
  EXPECT_STREQ(Interval_String(buffer, sizeof buffer, nullptr), "0of0:");
  Interval single{1, 4, 2};
  EXPECT_STREQ(Interval_String(buffer, sizeof buffer, &single), "1of1: 1,4..2");
  Interval* list = ArrayList({{0, 10, true}}, 1);
  // The 3 is the header's slot count, header included. The free spare slot is printed too, as
  // "0,0..0".
  EXPECT_STREQ(Interval_String(buffer, sizeof buffer, list), "1of3: 1,0..10 0,0..0");
  // Sixteen bytes leave room for 15 characters. Adding the free entry would need 20, and a partial
  // entry is never printed, so the free entry is dropped whole.
  EXPECT_STREQ(Interval_String(buffer, 16, list), "1of3: 1,0..10");  // as much as fits
  std::free(list);
}

}  // namespace
