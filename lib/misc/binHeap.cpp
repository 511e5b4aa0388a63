/*
 * Keeps a binary heap in a caller-owned array of fixed-size elements with the root at index 0,
 * where compare(a, b) true means a belongs below b. Heap bundles the array, element size and
 * compare. Its sift routines move a hole along the path and write a single saved copy of the
 * moving element into place at the end instead of swapping at every step. The C entry points take
 * the current count. Push expects the new element already stored at index count - 1, and Pop
 * leaves the removed top at index count - 1 for the caller to drop.
 */
#include "binHeap.h"

#include <cstdlib>

#include "util.h"

namespace {

class Heap {
public:
  Heap(void* array, size_t size, BinHeapCompare compare)
      : mArray(array), mSize(size), mCompare(compare) {}

  void* At(size_t index) const { return PtrUtil_PtrPlusOffset(mArray, index, mSize); }
  bool Below(const void* a, const void* b) const { return mCompare(a, b); }

  // Moves the element at index down among the first count elements.
  void SiftDown(size_t index, size_t count) const {
    if (count < 2) {
      return;
    }
    void* saved = nullptr;
    // (count - 2) / 2 is the last index that has a child, so count 5 gives 1.
    while (index <= (count - 2) / 2) {
      size_t child = 2 * index + 1;
      if (child + 1 < count && Below(At(child), At(child + 1))) {
        ++child;
      }
      // The moving element is copied once, before the first comparison, because the hole
      // overwrites its slot.
      if (saved == nullptr) {
        saved = PtrUtil_CreateCopy(At(index), mSize);
      }
      // On ties the child moves up, since Below is false for equal elements.
      if (Below(At(child), saved)) {
        break;
      }
      PtrUtil_CopyOnto(At(index), At(child), mSize);
      index = child;
    }
    if (saved != nullptr) {
      PtrUtil_CopyOnto(At(index), saved, mSize);
      std::free(saved);
    }
  }

  // Moves the last of count elements up.
  void SiftUp(size_t count) const {
    if (count < 2) {
      return;
    }
    size_t hole = count - 1;
    size_t parent = (count - 2) / 2;
    if (!Below(At(parent), At(hole))) {
      return;
    }
    void* saved = PtrUtil_CreateCopy(At(hole), mSize);
    do {
      PtrUtil_CopyOnto(At(hole), At(parent), mSize);
      hole = parent;
      if (hole == 0) {
        break;
      }
      parent = (hole - 1) / 2;
    } while (Below(At(parent), saved));
    PtrUtil_CopyOnto(At(hole), saved, mSize);
    std::free(saved);
  }

private:
  void* mArray;
  size_t mSize;
  BinHeapCompare mCompare;
};

}  // namespace

extern "C" {

void BinHeap_Heapify(void* array, size_t count, size_t size, BinHeapCompare compare) {
  if (count < 2) {
    return;
  }
  const Heap heap(array, size, compare);
  // The loop visits each parent from the last one down to 0, so count 6 gives 2, 1, 0.
  for (size_t index = (count - 2) / 2 + 1; index-- > 0;) {
    heap.SiftDown(index, count);
  }
}

void BinHeap_Push(void* array, size_t count, size_t size, BinHeapCompare compare) {
  Heap(array, size, compare).SiftUp(count);
}

void BinHeap_Pop(void* array, size_t count, size_t size, BinHeapCompare compare) {
  if (count < 2) {
    return;
  }
  const Heap heap(array, size, compare);
  // The top goes to the last slot, and only the first count - 1 elements are put back in heap
  // order.
  PtrUtil_Swap(heap.At(0), heap.At(count - 1), size);
  heap.SiftDown(0, count - 1);
}

void BinHeap_RekeyTop(void* array, size_t count, size_t size, BinHeapCompare compare) {
  Heap(array, size, compare).SiftDown(0, count);
}

void* BinHeap_Peek(void* array) { return array; }

const void* BinHeap_PeekConst(const void* array) { return array; }

}  // extern "C"
