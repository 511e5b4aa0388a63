/*
 * Treats a DynBuf as count elements of a fixed width, so its size is count * width bytes. DimArray
 * pairs such an array with a bit vector marking which slots are in use. Counts change through
 * DynArray_SetCount, which grows storage through DynBuf_Enlarge and keeps the storage when
 * shrinking.
 */
#include "dynarray.h"

#include <cstdlib>
#include <cstring>

extern "C" {

bool DynArray_Init(DynArray* array, size_t count, size_t width) {
  DynBuf_Init(&array->buffer);
  array->width = width;
  return DynArray_SetCount(array, count);
}

void DynArray_Destroy(DynArray* array) { DynBuf_Destroy(&array->buffer); }

bool DynArray_SetCount(DynArray* array, size_t count) {
  size_t size = 0;
  // Width 0 and a count * width product that overflows both fail before anything changes.
  if (array->width == 0 || __builtin_mul_overflow(count, array->width, &size)) {
    return false;
  }
  if (array->buffer.allocated < size && !DynBuf_Enlarge(&array->buffer, size)) {
    return false;
  }
  // Slots exposed by growing are not cleared here.
  array->buffer.size = size;
  return true;
}

size_t DynArray_AllocCount(const DynArray* array) {
  return array->width == 0 ? 0 : array->buffer.allocated / array->width;
}

void DynArray_QSort(DynArray* array, DynArrayCompare compare) {
  const size_t count = DynArray_Count(array);
  if (count > 1) {
    std::qsort(array->buffer.data, count, array->width, compare);
  }
}

bool DimArray_Init(DimArray* array, size_t count, size_t width) {
  // Set first so that DimArray_Destroy on the failure path never sees an uninitialized pointer.
  array->valid = nullptr;
  if (!DynArray_Init(&array->array, count, width) ||
      (array->valid = BitVector_Alloc(count)) == nullptr) {
    DimArray_Destroy(array);
    return false;
  }
  return true;
}

void DimArray_Destroy(DimArray* array) {
  DynArray_Destroy(&array->array);
  BitVector_Free(array->valid);
  std::memset(array, 0, sizeof *array);
}

bool DimArray_SetCount(DimArray* array, size_t count) {
  // The bit vector follows the allocated slot count rather than the count, so every allocated slot
  // has a bit.
  return DynArray_SetCount(&array->array, count) &&
         BitVector_Resize(&array->valid, DynArray_AllocCount(&array->array));
}

bool DimArray_Trim(DimArray* array) {
  return DynBuf_Trim(&array->array.buffer) &&
         BitVector_Resize(&array->valid, DynArray_Count(&array->array));
}

void DimArray_SetValid(DimArray* array, uint32_t index, bool valid) {
  if (valid) {
    BitVector_Set(array->valid, index);
  } else {
    BitVector_Clear(array->valid, index);
  }
}

// Returns the first index from start whose bit is clear or lies past the bit vector. When every
// slot up to the count is marked, the index is the count and the array grows by one. Example:
// count 3 with slots 0-2 marked and start 0 gives index 3 and a count of 4.
bool DimArray_GetAvailableEntry(DimArray* array, uint32_t start, uint32_t* index) {
  const auto count = static_cast<int32_t>(DynArray_Count(&array->array));
  auto at = static_cast<int32_t>(start);
  for (; at < count; ++at) {
    const auto bit = static_cast<uint64_t>(at);
    if (bit >= BitVector_NumBits(array->valid) || !BitVector_Test(array->valid, bit)) {
      *index = static_cast<uint32_t>(at);
      return true;
    }
  }
  *index = static_cast<uint32_t>(at);
  if (at == count) {
    return DimArray_SetCount(array, static_cast<size_t>(count) + 1);
  }
  return true;
}

}  // extern "C"
