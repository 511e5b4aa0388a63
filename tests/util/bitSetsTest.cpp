// Bit vectors, sparse bitmaps and processor sets, the first two against a
// plain set model on seeded random operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bitmap.h"
#include "bitvector.h"
#include "cpuSet.h"

namespace {

// Lets unique_ptr release a BitVector through BitVector_Free instead of delete.
struct VectorDeleter {
  void operator()(BitVector* vector) const { BitVector_Free(vector); }
};
using Vector = std::unique_ptr<BitVector, VectorDeleter>;

// Allocates numBits bits with SafeAlloc and sets each listed bit; every listed bit must be below
// numBits.
Vector WithBits(uint64_t numBits, std::initializer_list<uint64_t> set) {
  Vector vector(BitVector_SafeAlloc(numBits));
  for (uint64_t bit : set) {
    BitVector_Set(vector.get(), bit);
  }
  return vector;
}

TEST(BitVectorTest, SizesAndTheLargestVector) {
  EXPECT_EQ(BitVector_MaxSize(), 0x7FFFFFFFu);
  // A zero-bit vector is still allocated, reads as zero, and every search on it fails.
  Vector empty(BitVector_Alloc(0));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(BitVector_IsZero(empty.get()));
  uint64_t result = 99;
  EXPECT_FALSE(BitVector_NextBit64(empty.get(), 0, false, &result));
  // A failed NextBit64 writes numBits, here 0, to result instead of leaving 99.
  EXPECT_EQ(result, 0u);

  // Above the largest size the word count would wrap: refused.
  EXPECT_EQ(BitVector_Alloc(uint64_t{0x80000000}), nullptr);
  EXPECT_EQ(BitVector_Alloc(uint64_t{0xFFFFFFFF}), nullptr);
  Vector small = WithBits(33, {32});
  BitVector* raw = small.get();
  // A too-large resize fails and leaves the pointer, the size of 33 and bit 32 as they were.
  EXPECT_FALSE(BitVector_Resize(&raw, uint64_t{0xFFFFFFFFF}));
  EXPECT_EQ(raw, small.get());
  EXPECT_EQ(BitVector_NumBits(raw), 33u);
  EXPECT_TRUE(BitVector_Test(raw, 32));
}

TEST(BitVectorTest, ShrinkLeavesNoStaleBitsBehind) {
  Vector vector = WithBits(40, {2, 38});
  BitVector* raw = vector.get();
  ASSERT_TRUE(BitVector_Resize(&raw, 35));
  // Resize may hand back a different block in raw, so the old pointer is released without freeing
  // and raw becomes the owned one; the same pair follows each resize.
  vector.release();
  vector.reset(raw);
  // Bit 38 lies past the new size of 35, so only bit 2 is left.
  EXPECT_EQ(BitVector_NumBitsSet(raw), 1u);
  ASSERT_TRUE(BitVector_Resize(&raw, 40));
  vector.release();
  vector.reset(raw);
  // Growing back to 40 must not revive bit 38, which the shrink cleared.
  EXPECT_FALSE(BitVector_Test(raw, 38));
  // Growing across words clears the new ones.
  ASSERT_TRUE(BitVector_Resize(&raw, 1000));
  vector.release();
  vector.reset(raw);
  EXPECT_EQ(BitVector_NumBitsSet(raw), 1u);
  EXPECT_TRUE(BitVector_Test(raw, 2));
}

TEST(BitVectorTest, SearchesStopAtTheNumberOfBits) {
  struct Case {
    uint64_t numBits;
    std::vector<uint64_t> set;
    uint64_t start;
    bool value;
    bool found;
    uint64_t result;
  };
  std::vector<uint64_t> all40;
  for (uint64_t i = 0; i < 40; ++i) all40.push_back(i);
  // Each row gives the size, the bits set, the start, the value sought, and whether it is found
  // and what result comes back; a miss always reports numBits.
  const std::vector<Case> cases{
      {40, {}, 0, true, false, 40},        // nothing set
      {40, all40, 38, false, false, 40},   // the first clear bit is past the end
      {40, {5, 39}, 6, true, true, 39},
      {40, {5}, 5, true, true, 5},         // start itself counts
      {40, {5}, 40, true, false, 40},      // start at the end
      {200, {130}, 0, true, true, 130},
      {200, {}, 70, false, true, 70},
  };
  for (const Case& c : cases) {
    Vector vector(BitVector_SafeAlloc(c.numBits));
    for (uint64_t bit : c.set) BitVector_Set(vector.get(), bit);
    // 12345 shows that result is written on a miss as well.
    uint64_t result = 12345;
    EXPECT_EQ(BitVector_NextBit64(vector.get(), c.start, c.value, &result), c.found) << c.start;
    EXPECT_EQ(result, c.result) << c.start;
  }

  Vector vector = WithBits(100, {3, 64, 65});
  uint64_t result = 0;
  // PrevBit64 searches strictly below its start: from 100 the highest set bit is 65.
  EXPECT_TRUE(BitVector_PrevBit64(vector.get(), 100, true, &result));
  EXPECT_EQ(result, 65u);
  EXPECT_TRUE(BitVector_PrevBit64(vector.get(), 64, true, &result));  // strictly below
  EXPECT_EQ(result, 3u);
  // Nothing is set below 3, so false, with result set to numBits, 100.
  EXPECT_FALSE(BitVector_PrevBit64(vector.get(), 3, true, &result));
  EXPECT_EQ(result, 100u);
  // Below 66, bits 65 and 64 are set, so the first clear bit is 63.
  EXPECT_TRUE(BitVector_PrevBit64(vector.get(), 66, false, &result));
  EXPECT_EQ(result, 63u);
  uint32_t small = 0;
  // NextBit and PrevBit are the 32-bit-result forms of the same searches.
  EXPECT_TRUE(BitVector_NextBit(vector.get(), 4, true, &small));
  EXPECT_EQ(small, 64u);
  EXPECT_TRUE(BitVector_PrevBit(vector.get(), 4, true, &small));
  EXPECT_EQ(small, 3u);
}

TEST(BitVectorTest, ExtentsCountWhatChanged) {
  Vector vector = WithBits(100, {10, 11, 12});
  // Half of 8..15 is set already: 5 newly set.
  EXPECT_EQ(BitVector_SetExtent(vector.get(), 8, 8, true), 5);
  // Setting the same extent again changes nothing, so 0.
  EXPECT_EQ(BitVector_SetExtent(vector.get(), 8, 8, true), 0);
  // Clearing 100 bits from 12 stops at the end of 100 bits; only 12 to 15 were set, so the count
  // is -4.
  EXPECT_EQ(BitVector_SetExtent(vector.get(), 12, 100, false), -4);  // cut at the end
  uint64_t first = 0;
  uint64_t length = 0;
  // NextExtent64 gives the run of equal bits from the first match: 8 to 11, length 4.
  ASSERT_TRUE(BitVector_NextExtent64(vector.get(), 0, true, &first, &length));
  EXPECT_EQ(first, 8u);
  EXPECT_EQ(length, 4u);
  // From 9 the first clear bit is 12, and clear bits run to the end: 100 - 12 = 88.
  ASSERT_TRUE(BitVector_NextExtent64(vector.get(), 9, false, &first, &length));
  EXPECT_EQ(first, 12u);
  EXPECT_EQ(length, 88u);
  // No set bit at or above 12, so false with length 0.
  EXPECT_FALSE(BitVector_NextExtent64(vector.get(), 12, true, &first, &length));
  EXPECT_EQ(length, 0u);

  bool value = false;
  // GetExtent reads the value at 9 and returns the length of its run: bits 9, 10 and 11, so 3.
  EXPECT_EQ(BitVector_GetExtent(vector.get(), 9, &value, &length), 3u);
  EXPECT_TRUE(value);

  // Length 70 from bit 60 is cut at 100, so 40 new bits plus the 4 at 8 to 11 make 44.
  BitVector_SetExtentFast(vector.get(), 60, 70);
  EXPECT_EQ(BitVector_NumBitsSet(vector.get()), 44u);
  uint32_t start32 = 0;
  uint32_t length32 = 0;
  ASSERT_TRUE(BitVector_NextExtent(vector.get(), 20, true, &start32, &length32));
  EXPECT_EQ(start32, 60u);
  EXPECT_EQ(length32, 40u);
}

TEST(BitVectorTest, MergeCountsNewBitsAndStaysInsideTheDestination) {
  Vector source = WithBits(200, {1, 5, 70, 150});
  Vector destination = WithBits(72, {5});
  // Bit 150 lies beyond the destination's 72 bits and bit 5 is already set, so only 1 and 70 are
  // new: 2.
  EXPECT_EQ(BitVector_Merge(source.get(), destination.get()), 2u);  // 1 and 70
  EXPECT_EQ(BitVector_NumBitsSet(destination.get()), 3u);

  Vector shifted = WithBits(100, {});
  // Source bit i lands at i + 30: 1 to 31, 5 to 35, 70 to 100, 150 to 180.
  BitVector_MergeAtOffset(source.get(), shifted.get(), 30);
  uint64_t bit = 0;
  std::vector<uint64_t> found;
  // Walks every set bit by restarting one past each hit.
  for (uint64_t at = 0; BitVector_NextBit64(shifted.get(), at, true, &bit); at = bit + 1) {
    found.push_back(bit);
  }
  EXPECT_EQ(found, (std::vector<uint64_t>{31, 35}));  // 100 and 180 are past the end
}

TEST(BitVectorTest, RandomOperationsMatchASetModel) {
  // A fixed seed; each round picks a size below 300, which includes 0.
  std::mt19937_64 random(42);
  for (int round = 0; round < 20; ++round) {
    uint64_t numBits = random() % 300;
    Vector vector(BitVector_SafeAlloc(numBits));
    std::set<uint64_t> model;
    for (int step = 0; step < 300; ++step) {
      // With zero bits, at is 0 and set and clear are skipped, since no bit exists.
      const uint64_t at = numBits == 0 ? 0 : random() % numBits;
      switch (random() % 5) {
        case 0:
          if (numBits != 0) {
            BitVector_Set(vector.get(), at);
            model.insert(at);
          }
          break;
        case 1:
          if (numBits != 0) {
            BitVector_Clear(vector.get(), at);
            model.erase(at);
          }
          break;
        case 2: {
          const uint64_t length = random() % 80;
          const bool value = random() % 2 == 0;
          int64_t expected = 0;
          // The expected count is +1 for each bit newly set and -1 for each bit cleared, inside
          // the extent cut at numBits.
          for (uint64_t i = at; i < at + length && i < numBits; ++i) {
            expected += value ? (model.insert(i).second ? 1 : 0) : -static_cast<int64_t>(model.erase(i));
          }
          ASSERT_EQ(BitVector_SetExtent(vector.get(), at, length, value), expected);
          break;
        }
        case 3: {
          // Resizes to a fresh random size, and the model drops members at or above it.
          numBits = random() % 300;
          BitVector* raw = vector.release();
          ASSERT_TRUE(BitVector_Resize(&raw, numBits));
          vector.reset(raw);
          model.erase(model.lower_bound(numBits), model.end());
          break;
        }
        default: {
          uint64_t result = 0;
          // NextBit64 must find the model's smallest member at or above at, or report numBits.
          const auto next = model.lower_bound(at);
          ASSERT_EQ(BitVector_NextBit64(vector.get(), at, true, &result), next != model.end());
          ASSERT_EQ(result, next != model.end() ? *next : numBits);
          break;
        }
      }
      // Count and emptiness are compared after every step, not only at the end.
      ASSERT_EQ(BitVector_NumBitsSet(vector.get()), model.size());
      ASSERT_EQ(BitVector_IsZero(vector.get()), model.empty());
    }
    // The duplicate must match the model at every bit.
    Vector copy(BitVector_Duplicate(vector.get()));
    for (uint64_t i = 0; i < numBits; ++i) {
      ASSERT_EQ(BitVector_Test(copy.get(), i), model.count(i) == 1);
    }
  }
}

struct BitmapDeleter {
  // Lets unique_ptr release a Bitmap through Bitmap_Free.
  void operator()(Bitmap* bitmap) const { Bitmap_Free(bitmap); }
};
using BitmapPtr = std::unique_ptr<Bitmap, BitmapDeleter>;

TEST(BitmapTest, SetAndClearCollapsesBackToTheRoot) {
  BitmapPtr bitmap(Bitmap_CreateEmpty());
  EXPECT_EQ(Bitmap_Size(bitmap.get()), 4104u);
  // Set returns the previous value, so false when a clear bit is set.
  EXPECT_FALSE(Bitmap_Set(bitmap.get(), 305419896, true));
  // One set bit triples Size, and clearing it brings Size back to the empty value.
  EXPECT_EQ(Bitmap_Size(bitmap.get()), 3u * 4104);
  EXPECT_TRUE(Bitmap_Get(bitmap.get(), 305419896));
  EXPECT_FALSE(Bitmap_Get(bitmap.get(), 305419897));
  EXPECT_TRUE(Bitmap_Set(bitmap.get(), 305419896, false));
  EXPECT_EQ(Bitmap_Size(bitmap.get()), 4104u);
  // And again: the root's counter is back where it started.
  EXPECT_FALSE(Bitmap_Set(bitmap.get(), 305419896, true));
  EXPECT_TRUE(Bitmap_Set(bitmap.get(), 305419896, false));
  EXPECT_EQ(Bitmap_Size(bitmap.get()), 4104u);
}

TEST(BitmapTest, NextFindsSetAndClearBitsAndWraps) {
  BitmapPtr bitmap(Bitmap_CreateEmpty());
  // With nothing set, Next hands its index argument back.
  EXPECT_EQ(Bitmap_Next(bitmap.get(), 0, true), 0u);  // none: the index itself
  Bitmap_Set(bitmap.get(), 0, true);
  // Next searches strictly above its index; from the top index it starts at index 0.
  EXPECT_EQ(Bitmap_Next(bitmap.get(), 0xFFFFFFFF, true), 0u);  // starts at index 0
  Bitmap_Set(bitmap.get(), 0xFFFFFFFF, true);
  Bitmap_Set(bitmap.get(), 5000000, true);
  // Bit 0 is set but lies at the index itself, so the next set bit is 5000000.
  EXPECT_EQ(Bitmap_Next(bitmap.get(), 0, true), 5000000u);
  EXPECT_EQ(Bitmap_Next(bitmap.get(), 5000000, true), 0xFFFFFFFFu);
  // The only index above 0xFFFFFFFE is set, so no clear bit is found and the index comes back.
  EXPECT_EQ(Bitmap_Next(bitmap.get(), 0xFFFFFFFE, false), 0xFFFFFFFEu);
  EXPECT_EQ(Bitmap_Next(bitmap.get(), 0, false), 1u);
}

TEST(BitmapTest, RandomOperationsMatchASetModel) {
  std::mt19937 random(7);
  BitmapPtr bitmap(Bitmap_CreateEmpty());
  std::set<uint32_t> model;
  // Clustered indices so leaves fill, empty and collapse.
  const uint32_t bases[] = {0, 100000, 0x7FFFF000, 0xFFFFF000};
  for (int step = 0; step < 20000; ++step) {
    // Each index lies within 4096 of a base, so indices cluster.
    const uint32_t index = bases[random() % 4] + random() % 4096;
    // About two thirds of the first 12000 steps set a bit; later steps only clear, so the map
    // empties out.
    const bool value = random() % 3 != 0 && step < 12000;
    const bool old = model.count(index) == 1;
    // Set's return value must match the model's previous membership.
    ASSERT_EQ(Bitmap_Set(bitmap.get(), index, value), old) << index;
    if (value) {
      model.insert(index);
    } else {
      model.erase(index);
    }
    if (step % 97 == 0) {
      const uint32_t from = bases[random() % 4] + random() % 4096;
      const auto next = model.upper_bound(from);
      // Nothing above: the search does not wrap and gives the index back.
      const uint32_t expected = next != model.end() ? *next : from;
      // From the top index the search starts at 0, which upper_bound on the model does not follow,
      // so that case is skipped.
      if (from != 0xFFFFFFFF) {
        ASSERT_EQ(Bitmap_Next(bitmap.get(), from, true), expected) << from;
      }
      ASSERT_EQ(Bitmap_Get(bitmap.get(), from), model.count(from) == 1);
    }
  }
  // Clearing every remaining member must report each as set and bring Size back to the empty
  // value.
  for (uint32_t index : std::set<uint32_t>(model)) {
    ASSERT_TRUE(Bitmap_Set(bitmap.get(), index, false));
  }
  EXPECT_EQ(Bitmap_Size(bitmap.get()), 4104u);
}

TEST(BitmapTest, ClearingInsideAnAllSetSubtreeSplitsAndRejoins) {
  BitmapPtr bitmap(Bitmap_CreateEmpty());
  // Set a whole leaf's worth (16384 bits), one bit at a time: set regions keep
  // their leaves.
  for (uint32_t i = 0; i < 16384; ++i) {
    Bitmap_Set(bitmap.get(), i, true);
  }
  // All of 0 to 16383 is set, so the first clear bit above 100 is 16384.
  EXPECT_EQ(Bitmap_Next(bitmap.get(), 100, false), 16384u);
  // The full leaf has the same Size as the single set bit earlier.
  EXPECT_EQ(Bitmap_Size(bitmap.get()), 3u * 4104);
  for (uint32_t i = 0; i < 16384; ++i) {
    Bitmap_Set(bitmap.get(), i, false);
  }
  EXPECT_EQ(Bitmap_Size(bitmap.get()), 4104u);
}

// Zeroes the whole struct, then sets bit cpu % 64 of word cpu / 64 for each listed cpu.
CpuSet SetOf(std::initializer_list<uint32_t> cpus) {
  CpuSet set;
  std::memset(&set, 0, sizeof set);
  for (uint32_t cpu : cpus) {
    set.words[cpu / 64] |= uint64_t{1} << (cpu % 64);
  }
  return set;
}

TEST(CpuSetTest, ToStringWithAndWithoutCompression) {
  struct Case {
    CpuSet set;
    bool compress;
    const char* text;
  };
  // With compression, the run 0 to 3 becomes a range while the pair 7, 8 stays two entries; 62-65
  // shows a range can cross a word boundary.
  for (const Case& c : {Case{SetOf({0, 1, 2, 3, 5, 7, 8}), true, "0-3,5,7,8"},
                        Case{SetOf({0, 1, 2, 3, 5, 7, 8}), false, "0,1,2,3,5,7,8"},
                        Case{SetOf({}), true, ""}, Case{SetOf({1023}), true, "1023"},
                        Case{SetOf({62, 63, 64, 65}), true, "62-65"}}) {
    char buffer[64];
    ASSERT_TRUE(CpuSet_ToString(&c.set, buffer, sizeof buffer, c.compress)) << c.text;
    EXPECT_STREQ(buffer, c.text);
  }
  const CpuSet set = SetOf({0, 1, 2, 3});
  char buffer[4];
  // "0-3" needs 4 bytes with its NUL: capacity 0 or 3 fails.
  EXPECT_FALSE(CpuSet_ToString(&set, buffer, 0, true));
  EXPECT_TRUE(CpuSet_ToString(&set, buffer, 4, true));  // "0-3" and its NUL
  EXPECT_FALSE(CpuSet_ToString(&set, buffer, 3, true));
  EXPECT_EQ(CpuSet_PopulationCount(&set), 4u);
}

TEST(CpuSetTest, ToHexWritesTheHighestWordFirst) {
  char buffer[64];
  const CpuSet set = SetOf({0, 4, 65});
  ASSERT_TRUE(CpuSet_ToHex(&set, buffer, sizeof buffer));
  // Word 1 holds bit 65 as 0x2 unpadded; word 0 holds bits 0 and 4 as 11, padded to 16 digits.
  EXPECT_STREQ(buffer, "0x2 0000000000000011");
  const CpuSet empty = SetOf({});
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_TRUE(CpuSet_ToHex(&empty, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
  // Cut short: what fits, terminated, and false. Capacity 0 writes nothing.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_FALSE(CpuSet_ToHex(&set, buffer, 8));
  EXPECT_STREQ(buffer, "0x2 000");
  EXPECT_FALSE(CpuSet_ToHex(&set, buffer + 10, 0));
  EXPECT_EQ(buffer[9], 'x');
}

TEST(CpuSetTest, FromStringRows) {
  struct Case {
    const char* text;
    uint32_t count;
    bool ok;
    uint32_t population;
    std::vector<uint32_t> members;
  };
  // The rows show that members must lie below count, a set stops at 1024 bits whatever count is,
  // "all" and "default" fill count bits, "none" empties the set, leading spaces and bad ranges
  // fail, and empty entries and trailing spaces are skipped.
  const std::vector<Case> cases{
      {"0-3, 8", 16, true, 5, {0, 1, 2, 3, 8}},
      {"3-3", 8, false, 0, {}},
      {"8", 8, false, 0, {}},
      {"all", 70, true, 70, {0, 69}},
      {"default", 3, true, 3, {2}},
      {"none", 8, true, 0, {}},
      {"all", 0, true, 0, {}},
      {"all", 5000, true, 1024, {1023}},
      {"1023", 5000, true, 1, {1023}},
      {"1024", 5000, false, 0, {}},
      {"99999999999999999999999", 5000, false, 0, {}},
      {"", 8, false, 0, {}},
      {" 1", 8, false, 0, {}},
      {"1-", 8, false, 0, {}},
      {"1--3", 8, false, 0, {}},
      {"1-,3", 8, false, 0, {}},
      {"1x", 8, false, 0, {}},
      {"4-2", 8, false, 0, {}},
      {"1,,2 ,", 8, true, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    // Starting from {7} shows that a failed parse leaves the set as it was, while a successful one
    // replaces it ("none" gives 0).
    CpuSet set = SetOf({7});
    EXPECT_EQ(CpuSet_FromString(c.text, c.count, &set), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(CpuSet_PopulationCount(&set), 1u) << "changed on failure: " << c.text;
      continue;
    }
    EXPECT_EQ(CpuSet_PopulationCount(&set), c.population) << c.text;
    for (uint32_t cpu : c.members) {
      EXPECT_TRUE((set.words[cpu / 64] >> (cpu % 64)) & 1) << c.text << " " << cpu;
    }
  }
}

}  // namespace
