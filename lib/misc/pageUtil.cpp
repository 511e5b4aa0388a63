/*
 * Sorts a page into one of a few classes by its 8-byte words, so that a class plus one 64-bit
 * datum can stand for the whole page, and reads that datum back out. PageUtil_GetPageClass takes
 * the repeating path when either of the first two words is set, and the sparse path when both are
 * zero. PageUtil_GetCanonicalData then returns the datum for a class it is given.
 */
#include "pageUtil.h"

#include <cstring>

#include "ombrix/utilityHalf.h"

namespace {

constexpr const char* kSourceName = "lib/misc/pageUtil";
// The number of 64-bit words in a page; a 4096-byte page would give 512.
constexpr size_t kWords = PAGEUTIL_PAGE_SIZE / 8;

uint64_t Word(const void* page, size_t index) {
  uint64_t word;
  // Copying bytes rather than casting the pointer lets the page have any alignment.
  std::memcpy(&word, static_cast<const unsigned char*>(page) + 8 * index, 8);
  return word;
}

bool ZeroFrom(const void* page, size_t first) {
  for (size_t i = first; i < kWords; ++i) {
    if (Word(page, i) != 0) {
      return false;
    }
  }
  return true;
}

// Each word must equal the word two before it, so the page is w0, w1 repeated. Example: w0 = 7, w1
// = 0 gives WORD_THEN_ZERO, while w0 = 0, w1 = 7 gives OTHER.
uint8_t RepeatingClass(const void* page, uint64_t w0, uint64_t w1) {
  for (size_t i = 2; i < kWords; ++i) {
    if (Word(page, i) != Word(page, i - 2)) {
      return PAGEUTIL_CLASS_OTHER;
    }
  }
  if (w0 == w1) {
    // A single repeated word whose two 32-bit halves match, such as 0x0000000500000005, is
    // REPEATED32; otherwise it is REPEATED64.
    return static_cast<uint32_t>(w0) == static_cast<uint32_t>(w0 >> 32)
               ? PAGEUTIL_CLASS_REPEATED32
               : PAGEUTIL_CLASS_REPEATED64;
  }
  return w1 == 0 ? PAGEUTIL_CLASS_WORD_THEN_ZERO : PAGEUTIL_CLASS_OTHER;
}

}  // namespace

extern "C" {

bool PageUtil_IsZeroPage(const void* page) { return ZeroFrom(page, 0); }

bool PageUtil_ArePagesEqual(const void* a, const void* b) {
  return std::memcmp(a, b, PAGEUTIL_PAGE_SIZE) == 0;
}

// Words 0 and 1 are zero on this path, so at most one of word 2 (low half only), word 4 or the
// last word may be set.
uint8_t PageUtil_GetPageClass(const void* page) {
  const uint64_t w0 = Word(page, 0);
  const uint64_t w1 = Word(page, 1);
  if (w0 != 0 || w1 != 0) {
    return RepeatingClass(page, w0, w1);
  }
  const uint64_t w2 = Word(page, 2);
  const uint64_t w4 = Word(page, 4);
  // Any part of word 3 rules the sparse classes out: their datum would drop it.
  if ((w2 >> 32) != 0 || Word(page, 3) != 0) {
    return PAGEUTIL_CLASS_OTHER;
  }
  // Example: only word 4 set to 9 gives WORD4 with datum 9, while words 2 and 4 both set give
  // OTHER.
  int candidate = -1;
  if (w2 != 0) {
    if (w4 != 0) {
      return PAGEUTIL_CLASS_OTHER;
    }
    candidate = PAGEUTIL_CLASS_WORD2_LOW;
  } else if (w4 != 0) {
    candidate = PAGEUTIL_CLASS_WORD4;
  }
  for (size_t i = 5; i < kWords; ++i) {
    if (Word(page, i) == 0) {
      continue;
    }
    // The first nonzero word from 5 on decides the result. It is a class of its own only if it is
    // the last word and words 2 and 4 are both zero.
    return i == kWords - 1 && candidate < 0 ? uint8_t{PAGEUTIL_CLASS_LAST_WORD}
                                            : uint8_t{PAGEUTIL_CLASS_OTHER};
  }
  return static_cast<uint8_t>(candidate < 0 ? int{PAGEUTIL_CLASS_ZERO} : candidate);
}

uint64_t PageUtil_GetCanonicalData(const void* page, uint8_t pageClass) {
  switch (pageClass) {
    case PAGEUTIL_CLASS_ZERO:
    case PAGEUTIL_CLASS_OTHER:
      return 0;
    case PAGEUTIL_CLASS_WORD2_LOW:
      return Word(page, 2);
    case PAGEUTIL_CLASS_WORD4:
      return Word(page, 4);
    case PAGEUTIL_CLASS_LAST_WORD:
      return Word(page, kWords - 1);
    case PAGEUTIL_CLASS_REPEATED32:
      // Keeps the low 32 bits, which equal the high 32 bits for this class.
      return static_cast<uint32_t>(Word(page, 0));
    case PAGEUTIL_CLASS_REPEATED64:
    case PAGEUTIL_CLASS_WORD_THEN_ZERO:
      return Word(page, 0);
    default:
      // Any value that is not one of the listed classes stops here.
      Panic("NOT_IMPLEMENTED %s:%d\n", kSourceName, __LINE__);
  }
}

}  // extern "C"
