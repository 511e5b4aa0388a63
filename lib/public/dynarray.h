// Arrays of fixed-size elements in a DynBuf; DimArray adds a validity bit
// per element so entries can be handed out and given back.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bitvector.h"
#include "dynbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DynArray {
  DynBuf buffer;
  size_t width;  // bytes per element
} DynArray;

typedef struct DimArray {
  DynArray array;
  BitVector* valid;
} DimArray;

typedef int (*DynArrayCompare)(const void* a, const void* b);

// False for width 0 or when memory runs out.
bool DynArray_Init(DynArray* array, size_t count, size_t width);
void DynArray_Destroy(DynArray* array);
// New elements are not cleared. False for width 0, an overflowing size or
// when memory runs out.
bool DynArray_SetCount(DynArray* array, size_t count);
// Elements the allocation holds; 0 for width 0.
size_t DynArray_AllocCount(const DynArray* array);
void DynArray_QSort(DynArray* array, DynArrayCompare compare);

static inline size_t DynArray_Count(const DynArray* array) {
  return array->width == 0 ? 0 : array->buffer.size / array->width;
}
// The caller keeps index below the count.
static inline void* DynArray_AddressOf(const DynArray* array, size_t index) {
  return array->buffer.data + index * array->width;
}

bool DimArray_Init(DimArray* array, size_t count, size_t width);
void DimArray_Destroy(DimArray* array);
bool DimArray_SetCount(DimArray* array, size_t count);
bool DimArray_Trim(DimArray* array);
void DimArray_SetValid(DimArray* array, uint32_t index, bool valid);
// The first index at or after start that is not valid; an array with no free
// entry grows by one. False only when growing fails.
bool DimArray_GetAvailableEntry(DimArray* array, uint32_t start, uint32_t* index);

#ifdef __cplusplus
}
#endif
