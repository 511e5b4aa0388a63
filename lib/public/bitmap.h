// Sparse bitmaps over the whole 32-bit index space; all-clear and all-set
// subtrees take no memory below their parent.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Bitmap Bitmap;

// All clear; running out of memory ends the process.
Bitmap* Bitmap_CreateEmpty(void);
void Bitmap_Free(Bitmap* bitmap);
bool Bitmap_Get(const Bitmap* bitmap, uint32_t index);
// Returns the old value of the bit.
bool Bitmap_Set(Bitmap* bitmap, uint32_t index, bool value);
// The next index after index whose bit equals value (wrapping from
// 0xFFFFFFFF to 0); index itself when there is none.
uint32_t Bitmap_Next(const Bitmap* bitmap, uint32_t index, bool value);
// Bytes in use by all nodes, the root included.
size_t Bitmap_Size(const Bitmap* bitmap);

#ifdef __cplusplus
}
#endif
