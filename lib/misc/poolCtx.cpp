/*
 * Hands out fixed-size buffers, each preceded by an 8-byte header, and keeps released ones on a
 * lock-free stack in pool->freeList. While a buffer is out, its header holds its pool, or null so
 * that release frees it. While the buffer is on the stack, the same word holds the next link.
 * PoolCtx_Get takes the whole stack with one exchange, keeps the top buffer and gives the rest
 * back. PoolCtx_Release pushes with a compare-and-swap loop.
 */
#include "poolCtx.h"

#include <cstdlib>

#include "util.h"

namespace {

// What sits in front of every buffer.
union Header {
  PoolCtx* pool;
  Header* next;
};
static_assert(sizeof(Header) == 8, "the header is one 8-byte word");

Header* HeaderOf(void* buffer) { return static_cast<Header*>(buffer) - 1; }
void* AreaOf(Header* header) { return header + 1; }

Header* TakeAll(PoolCtx* pool) {
  return static_cast<Header*>(__atomic_exchange_n(&pool->freeList, nullptr, __ATOMIC_ACQ_REL));
}

// Puts a private list back; buffers released meanwhile are joined in front.
void GiveBack(PoolCtx* pool, Header* list) {
  while (list != nullptr) {
    void* expected = nullptr;
    // The list is installed only on an empty stack. Otherwise the buffers pushed meanwhile are
    // taken, the private list is appended after their tail, and the attempt is repeated.
    if (__atomic_compare_exchange_n(&pool->freeList, &expected, list, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return;
    }
    // Null means the stack emptied again since the failed swap, so the swap is simply retried.
    Header* released = TakeAll(pool);
    if (released == nullptr) {
      continue;
    }
    Header* last = released;
    while (last->next != nullptr) {
      last = last->next;
    }
    last->next = list;
    list = released;
  }
}

}  // namespace

extern "C" {

void PoolCtx_Init(PoolCtx* pool, uint64_t itemSize) {
  pool->itemSize = itemSize;
  pool->freeCount = 0;
  pool->freeList = nullptr;
}

void* PoolCtx_Get(PoolCtx* pool) {
  // Because the whole stack is taken at once, no other thread can pop from this list while its
  // next links are read.
  Header* list = TakeAll(pool);
  if (list != nullptr) {
    __atomic_fetch_sub(&pool->freeCount, 1, __ATOMIC_ACQ_REL);
    GiveBack(pool, list->next);
    list->pool = pool;
    return AreaOf(list);
  }
  size_t total;
  // The header word comes before the caller's itemSize bytes, so the sum must not wrap.
  if (__builtin_add_overflow(pool->itemSize, sizeof(Header), &total)) {
    total = SIZE_MAX;  // no allocator has that much: the allocation fails as it should
  }
  auto* header = static_cast<Header*>(Util_SafeMalloc(total));
  // Only a pool with nothing spare takes new buffers back.
  header->pool = __atomic_load_n(&pool->freeCount, __ATOMIC_ACQUIRE) == 0 ? pool : nullptr;
  return AreaOf(header);
}

void PoolCtx_Release(void* buffer) {
  if (buffer == nullptr) {
    return;
  }
  Header* header = HeaderOf(buffer);
  PoolCtx* pool = header->pool;
  if (pool == nullptr) {
    std::free(header);
    return;
  }
  void* head = __atomic_load_n(&pool->freeList, __ATOMIC_ACQUIRE);
  do {
    header->next = static_cast<Header*>(head);
  } while (!__atomic_compare_exchange_n(&pool->freeList, &head, header, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE));
  // freeCount changes only after the push lands, so for a moment it can trail the stack.
  __atomic_fetch_add(&pool->freeCount, 1, __ATOMIC_ACQ_REL);
}

// Only buffers sitting on the stack are freed here; buffers still handed out are not touched.
void PoolCtx_FreeAll(PoolCtx* pool) {
  Header* list = TakeAll(pool);
  while (list != nullptr) {
    Header* next = list->next;
    std::free(list);
    __atomic_fetch_sub(&pool->freeCount, 1, __ATOMIC_ACQ_REL);
    list = next;
  }
}

}  // extern "C"
