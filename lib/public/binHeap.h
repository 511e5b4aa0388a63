// Binary-heap order over a caller-owned array of fixed-size elements.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when a belongs below b; index 0 holds an element nothing belongs above.
typedef bool (*BinHeapCompare)(const void* a, const void* b);

void BinHeap_Heapify(void* array, size_t count, size_t size, BinHeapCompare compare);
// The new element is already at index count - 1.
void BinHeap_Push(void* array, size_t count, size_t size, BinHeapCompare compare);
// Moves the top to index count - 1 and restores the order of the rest.
void BinHeap_Pop(void* array, size_t count, size_t size, BinHeapCompare compare);
// Restores the order after the top's key changed.
void BinHeap_RekeyTop(void* array, size_t count, size_t size, BinHeapCompare compare);
void* BinHeap_Peek(void* array);
const void* BinHeap_PeekConst(const void* array);

#ifdef __cplusplus
}
#endif
