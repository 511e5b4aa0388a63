// An intrusive hash table keyed by pointer values. Entries belong to the
// caller and start with a PtrHashEntry.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PtrHashEntry {
  struct PtrHashEntry* next;
  const void* key;
} PtrHashEntry;

typedef struct PtrHashTable {
  uint32_t numBits;     // log2 of numBuckets
  uint32_t numBuckets;  // a power of 2
  PtrHashEntry** buckets;
  uint64_t numElements;
} PtrHashTable;

// A bucket count that is not a power of 2 ends the process.
PtrHashTable* PtrHash_Alloc(uint32_t numBuckets);
size_t PtrHash_AllocSize(const PtrHashTable* table);
// Frees the table, not the entries.
void PtrHash_Free(PtrHashTable* table);
PtrHashEntry* PtrHash_Lookup(const PtrHashTable* table, const void* key);
// False when an entry with the same key is present.
bool PtrHash_Insert(PtrHashTable* table, PtrHashEntry* entry);
PtrHashEntry* PtrHash_LookupAndDelete(PtrHashTable* table, const void* key);
bool PtrHash_Delete(PtrHashTable* table, const void* key);
uint64_t PtrHash_GetNumElements(const PtrHashTable* table);

// The callback may unlink the entry it gets; its first nonzero result stops
// the walk and is returned.
typedef int (*PtrHashForEachCB)(PtrHashEntry* entry, void* clientData);
int PtrHash_ForEach(const PtrHashTable* table, PtrHashForEachCB callback, void* clientData);

#ifdef __cplusplus
}
#endif
