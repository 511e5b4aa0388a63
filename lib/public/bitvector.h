// Dense vectors of a fixed number of bits on the heap.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BitVector BitVector;

// The largest number of bits a vector holds.
uint64_t BitVector_MaxSize(void);

// A vector of numBits clear bits; null when memory runs out or numBits is
// above BitVector_MaxSize. The Safe forms end the process instead.
BitVector* BitVector_Alloc(uint64_t numBits);
BitVector* BitVector_SafeAlloc(uint64_t numBits);
BitVector* BitVector_Duplicate(const BitVector* vector);
BitVector* BitVector_SafeDuplicate(const BitVector* vector);
// New bits are clear. False (and the vector unchanged) when memory runs out
// or numBits is above BitVector_MaxSize.
bool BitVector_Resize(BitVector** vector, uint64_t numBits);
void BitVector_Free(BitVector* vector);

uint64_t BitVector_NumBits(const BitVector* vector);
// Single bits; an index at or above the number of bits ends the process.
bool BitVector_Test(const BitVector* vector, uint64_t index);
void BitVector_Set(BitVector* vector, uint64_t index);
void BitVector_Clear(BitVector* vector, uint64_t index);

uint64_t BitVector_NumBitsSet(const BitVector* vector);
bool BitVector_IsZero(const BitVector* vector);

// The first index at or after start whose bit equals value; false (result
// the number of bits) when there is none.
bool BitVector_NextBit64(const BitVector* vector, uint64_t start, bool value, uint64_t* result);
bool BitVector_NextBit(const BitVector* vector, uint32_t start, bool value, uint32_t* result);
// The last index below start (start may equal the number of bits) whose bit
// equals value; false (result the number of bits) when there is none.
bool BitVector_PrevBit64(const BitVector* vector, uint64_t start, bool value, uint64_t* result);
bool BitVector_PrevBit(const BitVector* vector, uint32_t start, bool value, uint32_t* result);

// The first run of bits equal to value at or after start; false with
// length 0 when there is none.
bool BitVector_NextExtent64(const BitVector* vector, uint64_t start, bool value,
                            uint64_t* extentStart, uint64_t* extentLength);
bool BitVector_NextExtent(const BitVector* vector, uint32_t start, bool value,
                          uint32_t* extentStart, uint32_t* extentLength);
// The value of the start bit and the length of its run; returns the length
// (0 for a start at or past the end).
uint64_t BitVector_GetExtent(const BitVector* vector, uint64_t start, bool* value,
                             uint64_t* length);
// Sets or clears a range (cut at the end of the vector); returns the net
// change of set bits.
int64_t BitVector_SetExtent(BitVector* vector, uint64_t start, uint64_t length, bool value);
void BitVector_SetExtentFast(BitVector* vector, uint64_t start, uint64_t length);

// ORs source into destination as far as both reach; returns the number of
// bits newly set in destination.
uint64_t BitVector_Merge(const BitVector* source, BitVector* destination);
// ORs source, shifted up by offset bits, into destination as far as it reaches.
void BitVector_MergeAtOffset(const BitVector* source, BitVector* destination, uint64_t offset);

#ifdef __cplusplus
}
#endif
