/*
 * Stores a fixed-length bit set as one heap block: a header followed by 64-bit words. Every
 * operation keeps the bits at or above numBits clear, so counts, emptiness tests and searches can
 * read whole words. Resizing and merging restore that rule through CleanTail. Next and previous
 * searches XOR each word with a flip mask so that looking for clear bits becomes looking for set
 * bits. Extent and range operations build on those searches and on ForEachWordPiece. The 32-bit
 * wrappers truncate results that kMaxBits keeps within 32 bits.
 */
#include "bitvector.h"

#include <cstdlib>
#include <cstring>

#include "ombrix/process.h"

// One heap block: this header, then the bits in 64-bit words (at least one).
// Bits at or above numBits are kept clear, so whole-word reads need no mask.
struct BitVector {
  uint64_t numBits;
  // Kept in step with numBits on every alloc and resize, so 70 bits gives 3.
  uint32_t numWords;  // 32-bit words in use
  uint32_t padding;
};

namespace {

constexpr uint64_t kMaxBits = 0x7FFFFFFF;
constexpr uint64_t kAllOnes = ~uint64_t{0};

uint64_t* Words(BitVector* vector) { return reinterpret_cast<uint64_t*>(vector + 1); }
const uint64_t* Words(const BitVector* vector) {
  return reinterpret_cast<const uint64_t*>(vector + 1);
}

// At least one word is kept even for zero bits, so the block always has a word after the header.
uint64_t StorageWords(uint64_t numBits) { return numBits == 0 ? 1 : (numBits + 63) / 64; }
// Used words can be fewer than storage words: zero bits gives 0 used but 1 stored, so counts and
// scans skip the spare word.
uint64_t UsedWords(const BitVector* vector) { return (vector->numBits + 63) / 64; }
size_t BlockSize(uint64_t numBits) { return sizeof(BitVector) + StorageWords(numBits) * 8; }

// Bits [from, to) of one word.
uint64_t RangeMask(unsigned from, unsigned to) {
  const uint64_t upTo = to >= 64 ? kAllOnes : (uint64_t{1} << to) - 1;
  // For example, RangeMask(3, 6) is 0x38, which is bits 3 to 5. A `to` of 64 is special-cased
  // because shifting by 64 is undefined.
  return upTo & ~((uint64_t{1} << from) - 1);
}

// Clears the bits at or above numBits that a shrink left behind.
void CleanTail(BitVector* vector) {
  const uint64_t storage = StorageWords(vector->numBits);
  const uint64_t full = vector->numBits / 64;
  if (full < storage) {
    // For 70 bits, storage is 2 and full is 1, so word 1 keeps only bits 0 to 5. With zero bits
    // the mask is empty and word 0 is cleared.
    Words(vector)[full] &= RangeMask(0, static_cast<unsigned>(vector->numBits % 64));
    for (uint64_t i = full + 1; i < storage; ++i) {
      Words(vector)[i] = 0;
    }
  }
}

// Calls change(wordIndex, mask) for each word piece of [start, start + length)
// cut at the end of the vector.
template <class Change>
void ForEachWordPiece(const BitVector* vector, uint64_t start, uint64_t length, Change change) {
  if (start >= vector->numBits) {
    return;
  }
  // The end is compared through numBits - start so that start + length cannot overflow.
  const uint64_t end = length > vector->numBits - start ? vector->numBits : start + length;
  for (uint64_t bit = start; bit < end;) {
    const uint64_t word = bit / 64;
    const unsigned from = static_cast<unsigned>(bit % 64);
    const uint64_t wordEnd = (word + 1) * 64 < end ? (word + 1) * 64 : end;
    const unsigned to = static_cast<unsigned>(wordEnd - word * 64);
    // For start 60, length 10 and numBits 100, word 0 gets bits 60 to 63 and word 1 gets bits 0 to
    // 5.
    change(word, RangeMask(from, to));
    bit = wordEnd;
  }
}

// First index >= start whose bit equals value, or numBits.
uint64_t FindNext(const BitVector* vector, uint64_t start, bool value) {
  if (start >= vector->numBits) {
    return vector->numBits;
  }
  const uint64_t* words = Words(vector);
  const uint64_t flip = value ? 0 : kAllOnes;
  uint64_t word = start / 64;
  uint64_t bits = (words[word] ^ flip) & ~((uint64_t{1} << (start % 64)) - 1);
  const uint64_t used = UsedWords(vector);
  while (bits == 0) {
    if (++word >= used) {
      return vector->numBits;
    }
    bits = words[word] ^ flip;
  }
  const uint64_t found = word * 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
  // When looking for clear bits, the clear tail flips to ones and can yield an index past the end,
  // so the result is clamped to numBits.
  return found < vector->numBits ? found : vector->numBits;
}

// Last index < start whose bit equals value, or numBits.
uint64_t FindPrevious(const BitVector* vector, uint64_t start, bool value) {
  if (start > vector->numBits) {
    start = vector->numBits;
  }
  if (start == 0) {
    return vector->numBits;
  }
  const uint64_t* words = Words(vector);
  const uint64_t flip = value ? 0 : kAllOnes;
  const uint64_t last = start - 1;
  uint64_t word = last / 64;
  // Only bits up to last count in the first word, and earlier words are full, so the flipped tail
  // never matters here.
  uint64_t bits = (words[word] ^ flip) & RangeMask(0, static_cast<unsigned>(last % 64) + 1);
  while (bits == 0) {
    if (word == 0) {
      return vector->numBits;
    }
    bits = words[--word] ^ flip;
  }
  return word * 64 + 63 - static_cast<uint64_t>(__builtin_clzll(bits));
}

}  // namespace

extern "C" {

uint64_t BitVector_MaxSize(void) { return kMaxBits; }

BitVector* BitVector_Alloc(uint64_t numBits) {
  if (numBits > kMaxBits) {
    return nullptr;
  }
  // calloc zeroes the header padding and every bit, which starts the clear-tail rule.
  auto* vector = static_cast<BitVector*>(std::calloc(1, BlockSize(numBits)));
  if (vector != nullptr) {
    vector->numBits = numBits;
    vector->numWords = static_cast<uint32_t>((numBits + 31) / 32);
  }
  return vector;
}

BitVector* BitVector_SafeAlloc(uint64_t numBits) {
  BitVector* vector = BitVector_Alloc(numBits);
  // The SafeAlloc and SafeDuplicate variants pass the null check to VERIFY.
  VERIFY(vector != nullptr);
  return vector;
}

BitVector* BitVector_Duplicate(const BitVector* vector) {
  const size_t size = BlockSize(vector->numBits);
  auto* copy = static_cast<BitVector*>(std::malloc(size));
  if (copy != nullptr) {
    // The header and words are copied as one block, so the copy keeps the same clear tail.
    std::memcpy(copy, vector, size);
  }
  return copy;
}

BitVector* BitVector_SafeDuplicate(const BitVector* vector) {
  BitVector* copy = BitVector_Duplicate(vector);
  VERIFY(copy != nullptr);
  return copy;
}

bool BitVector_Resize(BitVector** vector, uint64_t numBits) {
  if (numBits > kMaxBits) {
    return false;
  }
  BitVector* old = *vector;
  const uint64_t oldStorage = StorageWords(old->numBits);
  const uint64_t newStorage = StorageWords(numBits);
  // Realloc happens only when the word count changes. Growth within the last word needs no
  // clearing because those tail bits are already clear.
  if (newStorage != oldStorage) {
    auto* grown = static_cast<BitVector*>(std::realloc(old, BlockSize(numBits)));
    if (grown == nullptr) {
      return false;
    }
    if (newStorage > oldStorage) {
      // Words that are new after a grow are zeroed, so bits added at the end read as clear.
      std::memset(Words(grown) + oldStorage, 0, (newStorage - oldStorage) * 8);
    }
    old = grown;
    *vector = grown;
  }
  old->numBits = numBits;
  old->numWords = static_cast<uint32_t>((numBits + 31) / 32);
  // After a shrink, bits beyond the new numBits are cleared to keep the rule.
  CleanTail(old);
  return true;
}

void BitVector_Free(BitVector* vector) { std::free(vector); }

uint64_t BitVector_NumBits(const BitVector* vector) { return vector->numBits; }

bool BitVector_Test(const BitVector* vector, uint64_t index) {
  VERIFY(index < vector->numBits);
  return (Words(vector)[index / 64] >> (index % 64)) & 1;
}

void BitVector_Set(BitVector* vector, uint64_t index) {
  VERIFY(index < vector->numBits);
  Words(vector)[index / 64] |= uint64_t{1} << (index % 64);
}

void BitVector_Clear(BitVector* vector, uint64_t index) {
  VERIFY(index < vector->numBits);
  Words(vector)[index / 64] &= ~(uint64_t{1} << (index % 64));
}

uint64_t BitVector_NumBitsSet(const BitVector* vector) {
  uint64_t count = 0;
  for (uint64_t i = 0; i < UsedWords(vector); ++i) {
    count += static_cast<uint64_t>(__builtin_popcountll(Words(vector)[i]));
  }
  return count;
}

bool BitVector_IsZero(const BitVector* vector) {
  for (uint64_t i = 0; i < UsedWords(vector); ++i) {
    if (Words(vector)[i] != 0) {
      return false;
    }
  }
  return true;
}

bool BitVector_NextBit64(const BitVector* vector, uint64_t start, bool value, uint64_t* result) {
  *result = FindNext(vector, start, value);
  return *result < vector->numBits;
}

bool BitVector_NextBit(const BitVector* vector, uint32_t start, bool value, uint32_t* result) {
  uint64_t found = 0;
  const bool ok = BitVector_NextBit64(vector, start, value, &found);
  *result = static_cast<uint32_t>(found);
  return ok;
}

bool BitVector_PrevBit64(const BitVector* vector, uint64_t start, bool value, uint64_t* result) {
  *result = FindPrevious(vector, start, value);
  return *result < vector->numBits;
}

bool BitVector_PrevBit(const BitVector* vector, uint32_t start, bool value, uint32_t* result) {
  uint64_t found = 0;
  const bool ok = BitVector_PrevBit64(vector, start, value, &found);
  *result = static_cast<uint32_t>(found);
  return ok;
}

bool BitVector_NextExtent64(const BitVector* vector, uint64_t start, bool value,
                            uint64_t* extentStart, uint64_t* extentLength) {
  if (!BitVector_NextBit64(vector, start, value, extentStart)) {
    *extentLength = 0;
    return false;
  }
  *extentLength = FindNext(vector, *extentStart, !value) - *extentStart;
  return true;
}

bool BitVector_NextExtent(const BitVector* vector, uint32_t start, bool value,
                          uint32_t* extentStart, uint32_t* extentLength) {
  uint64_t first = 0;
  uint64_t length = 0;
  const bool ok = BitVector_NextExtent64(vector, start, value, &first, &length);
  *extentStart = static_cast<uint32_t>(first);
  *extentLength = static_cast<uint32_t>(length);
  return ok;
}

uint64_t BitVector_GetExtent(const BitVector* vector, uint64_t start, bool* value,
                             uint64_t* length) {
  if (start >= vector->numBits) {
    *value = false;
    *length = 0;
    // A start past the end reports an empty clear extent.
    return 0;
  }
  *value = BitVector_Test(vector, start);
  *length = FindNext(vector, start, !*value) - start;
  return *length;
}

int64_t BitVector_SetExtent(BitVector* vector, uint64_t start, uint64_t length, bool value) {
  uint64_t* words = Words(vector);
  int64_t change = 0;
  // Only bits that actually change are counted. Setting bits 0 to 3 where bit 1 is already set
  // returns 3, and clearing returns a negative count.
  ForEachWordPiece(vector, start, length, [&](uint64_t word, uint64_t mask) {
    if (value) {
      change += __builtin_popcountll(mask & ~words[word]);
      words[word] |= mask;
    } else {
      change -= __builtin_popcountll(mask & words[word]);
      words[word] &= ~mask;
    }
  });
  return change;
}

void BitVector_SetExtentFast(BitVector* vector, uint64_t start, uint64_t length) {
  uint64_t* words = Words(vector);
  // Same as SetExtent with value true, but with no counting.
  ForEachWordPiece(vector, start, length,
                   [&](uint64_t word, uint64_t mask) { words[word] |= mask; });
}

uint64_t BitVector_Merge(const BitVector* source, BitVector* destination) {
  const uint64_t sourceWords = UsedWords(source);
  const uint64_t destinationWords = UsedWords(destination);
  const uint64_t words = sourceWords < destinationWords ? sourceWords : destinationWords;
  uint64_t* to = Words(destination);
  const uint64_t* from = Words(source);
  uint64_t added = 0;
  for (uint64_t i = 0; i < words; ++i) {
    // `added` counts newly set bits, including any from a longer source that land above the
    // destination's numBits in its last used word.
    added += static_cast<uint64_t>(__builtin_popcountll(from[i] & ~to[i]));
    to[i] |= from[i];
  }
  // A longer source may have reached past the destination's last bit.
  const uint64_t before = BitVector_NumBitsSet(destination);
  CleanTail(destination);
  // Those bits over the end are removed by CleanTail, and their count is taken back out of
  // `added`.
  return added - (before - BitVector_NumBitsSet(destination));
}

void BitVector_MergeAtOffset(const BitVector* source, BitVector* destination, uint64_t offset) {
  if (offset >= destination->numBits) {
    return;
  }
  const uint64_t destinationWords = UsedWords(destination);
  const uint64_t firstWord = offset / 64;
  // For offset 70, firstWord is 1 and shift is 6. Source word 0's bits 0 to 57 go to destination
  // word 1 at bits 6 to 63, and its bits 58 to 63 go to word 2 at bits 0 to 5.
  const unsigned shift = static_cast<unsigned>(offset % 64);
  uint64_t* to = Words(destination);
  const uint64_t* from = Words(source);
  for (uint64_t i = 0; i < UsedWords(source) && firstWord + i < destinationWords; ++i) {
    to[firstWord + i] |= from[i] << shift;
    // The spill step is skipped when shift is 0, because a shift by 64 is undefined. Source words
    // past the destination's used words are dropped.
    if (shift != 0 && firstWord + i + 1 < destinationWords) {
      to[firstWord + i + 1] |= from[i] >> (64 - shift);
    }
  }
  // Bits shifted past the destination's numBits inside its last used word are cleared here.
  CleanTail(destination);
}

}  // extern "C"
