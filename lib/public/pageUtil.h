// Pages of 4096 bytes (512 64-bit words) and the compressible patterns they
// may hold.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PAGEUTIL_PAGE_SIZE 4096

// Page classes: what a page holds, and its canonical datum.
enum {
  PAGEUTIL_CLASS_ZERO = 0,            // all zero; datum 0
  PAGEUTIL_CLASS_WORD2_LOW = 1,       // only the low half of word 2; datum word 2
  PAGEUTIL_CLASS_WORD4 = 2,           // only word 4; datum word 4
  PAGEUTIL_CLASS_LAST_WORD = 3,       // only word 511; datum word 511
  PAGEUTIL_CLASS_REPEATED32 = 4,      // one 32-bit value throughout; datum that value
  PAGEUTIL_CLASS_REPEATED64 = 5,      // one 64-bit value with differing halves
  PAGEUTIL_CLASS_WORD_THEN_ZERO = 6,  // a nonzero word, a zero word, repeated; datum word 0
  PAGEUTIL_CLASS_OTHER = 7,           // datum 0
};

bool PageUtil_IsZeroPage(const void* page);
bool PageUtil_ArePagesEqual(const void* a, const void* b);
uint8_t PageUtil_GetPageClass(const void* page);
// A class above 7 ends the process.
uint64_t PageUtil_GetCanonicalData(const void* page, uint8_t pageClass);

#ifdef __cplusplus
}
#endif
