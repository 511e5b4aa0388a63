// Sector-addressed scatter-gather I/O vectors: a run of disk sectors
// described as a list of memory buffers.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The address in a placeholder's first entry (length 0): such a vector
// carries no memory.
#define IOV_PLACEHOLDER_ADDRESS 0xF0F0

typedef struct KRVIOVec {
  int64_t startSector;
  int64_t numSectors;
  uint64_t numBytes;
  uint32_t numEntries;
  bool read;  // false: a write
  struct iovec* entries;
  struct iovec* allocEntries;  // owned by the vector, or null
} KRVIOVec;

// One block: the header and numEntries entries behind it.
KRVIOVec* IOV_Allocate(uint32_t numEntries);
// A single-entry vector of numSectors * sectorSize bytes at buffer. entry is
// the caller's storage and also stands as the owned array, so such a vector
// is not for IOV_Free. A byte count beyond 64 bits ends the process.
void IOV_MakeSingleIOV(KRVIOVec* v, struct iovec* entry, int64_t startSector,
                       int64_t numSectors, uint32_t sectorSize, void* buffer, bool read);
KRVIOVec* IOV_Duplicate(const KRVIOVec* v);
// Copies v into copy, its entries into staticEntries when they fit, else
// into a new owned array. Returns copy.
KRVIOVec* IOV_DuplicateStatic(const KRVIOVec* v, uint32_t numStaticEntries,
                              struct iovec* staticEntries, KRVIOVec* copy);
// Frees the owned array (if any) and the vector.
void IOV_Free(KRVIOVec* v);
void IOV_Zero(KRVIOVec* v);
bool IOV_IsZero(const KRVIOVec* v);
// A new vector for the first numSectors; v keeps the rest. Null (v
// unchanged) when v does not hold that many sectors or bytes.
KRVIOVec* IOV_Split(KRVIOVec* v, int64_t numSectors, uint32_t sectorSize);

void IOV_WriteIovToBuf(const struct iovec* entries, uint32_t numEntries, void* buffer,
                       size_t length);
void IOV_WriteBufToIov(const void* buffer, size_t length, const struct iovec* entries,
                       uint32_t numEntries);
// From byte offset iovOffset of the entries; return the bytes copied.
size_t IOV_WriteIovToBufPlus(const struct iovec* entries, uint32_t numEntries, void* buffer,
                             size_t length, size_t iovOffset);
size_t IOV_WriteBufToIovPlus(const void* buffer, size_t length, const struct iovec* entries,
                             uint32_t numEntries, size_t iovOffset);
// Copies where the two vectors overlap on disk; returns the bytes copied.
size_t IOV_WriteIovToIov(const KRVIOVec* source, KRVIOVec* destination,
                         uint32_t sectorSizeShift);
void IOV_Log(const KRVIOVec* v);

#ifdef __cplusplus
}
#endif
