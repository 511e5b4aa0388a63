// A lock-free pool of fixed-size buffers. Any number of threads may get and
// release at once; PoolCtx_FreeAll is for a pool no longer in use.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The count and head change only atomically. Every buffer has an 8-byte
// header in front: its pool while handed out (null: not to be pooled), the
// next free buffer while on the list.
typedef struct PoolCtx {
  uint64_t itemSize;
  uint32_t freeCount;
  void* freeList;
} PoolCtx;

void PoolCtx_Init(PoolCtx* pool, uint64_t itemSize);
// A buffer of the item size, from the free list or new; a size that cannot
// be allocated ends the process.
void* PoolCtx_Get(PoolCtx* pool);
// Back to its pool, or freed when it has none; null is ignored.
void PoolCtx_Release(void* buffer);
void PoolCtx_FreeAll(PoolCtx* pool);

#ifdef __cplusplus
}
#endif
