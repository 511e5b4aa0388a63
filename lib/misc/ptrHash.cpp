/*
 * Maps pointer keys to caller-owned entries in a chained hash table whose bucket count is a power
 * of two. Entries carry their own key and next link, so the table only links them in and out and
 * never allocates or frees them. Lookup, insert and delete all walk a bucket through LinkOf.
 */
#include "ptrHash.h"

#include <cstdlib>

#include "ombrix/utilityHalf.h"
#include "util.h"

namespace {

uint32_t BucketOf(const PtrHashTable* table, const void* key) {
  const uint32_t mask = table->numBuckets - 1;
  if (mask == 0) {
    return 0;  // a single bucket: folding would never end
  }
  const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
  // The folding loop repeats until the value fits under the mask. Example with 16 buckets (mask
  // 15, numBits 4): h = 291 folds to (291 & 15) ^ (291 >> 4) = 3 ^ 18 = 17, then to 1 ^ 1 = 0.
  uint32_t h = static_cast<uint32_t>((value >> 32) ^ value) * 48271u;
  while (h > mask) {
    h = (h & mask) ^ (h >> table->numBits);
  }
  return h;
}

// The link that points at key's entry, or at the bucket's end.
PtrHashEntry** LinkOf(const PtrHashTable* table, const void* key) {
  // Returning the link rather than the entry lets delete unlink an entry without tracking the one
  // before it.
  PtrHashEntry** link = &table->buckets[BucketOf(table, key)];
  while (*link != nullptr && (*link)->key != key) {
    link = &(*link)->next;
  }
  return link;
}

}  // namespace

extern "C" {

PtrHashTable* PtrHash_Alloc(uint32_t numBuckets) {
  if (numBuckets == 0 || (numBuckets & (numBuckets - 1)) != 0) {
    Panic("%s only takes powers of 2 \n", "PtrHash_Alloc");
  }
  auto* table = static_cast<PtrHashTable*>(Util_SafeMalloc(sizeof(PtrHashTable)));
  // numBits is log2 of numBuckets, the shift that BucketOf folds with.
  table->numBits = static_cast<uint32_t>(__builtin_ctz(numBuckets));
  table->numBuckets = numBuckets;
  table->buckets = static_cast<PtrHashEntry**>(Util_SafeCalloc(numBuckets, sizeof(PtrHashEntry*)));
  table->numElements = 0;
  return table;
}

size_t PtrHash_AllocSize(const PtrHashTable* table) {
  // Counts only the table and its bucket array, not the caller's entries.
  return sizeof(PtrHashTable) + size_t{table->numBuckets} * sizeof(PtrHashEntry*);
}

void PtrHash_Free(PtrHashTable* table) {
  if (table == nullptr) {
    return;
  }
  // Entries still linked into the table are not freed.
  std::free(table->buckets);
  std::free(table);
}

PtrHashEntry* PtrHash_Lookup(const PtrHashTable* table, const void* key) {
  return *LinkOf(table, key);
}

bool PtrHash_Insert(PtrHashTable* table, PtrHashEntry* entry) {
  if (*LinkOf(table, entry->key) != nullptr) {
    return false;
  }
  // After the duplicate check, the entry goes at the head of its bucket. A key already present is
  // refused and the table is left unchanged.
  PtrHashEntry** bucket = &table->buckets[BucketOf(table, entry->key)];
  entry->next = *bucket;
  *bucket = entry;
  ++table->numElements;
  return true;
}

PtrHashEntry* PtrHash_LookupAndDelete(PtrHashTable* table, const void* key) {
  PtrHashEntry** link = LinkOf(table, key);
  PtrHashEntry* entry = *link;
  if (entry != nullptr) {
    *link = entry->next;
    --table->numElements;
  }
  return entry;
}

bool PtrHash_Delete(PtrHashTable* table, const void* key) {
  return PtrHash_LookupAndDelete(table, key) != nullptr;
}

uint64_t PtrHash_GetNumElements(const PtrHashTable* table) { return table->numElements; }

int PtrHash_ForEach(const PtrHashTable* table, PtrHashForEachCB callback, void* clientData) {
  for (uint32_t i = 0; i < table->numBuckets; ++i) {
    PtrHashEntry* entry = table->buckets[i];
    while (entry != nullptr) {
      PtrHashEntry* next = entry->next;  // the callback may unlink entry
      const int result = callback(entry, clientData);
      // A nonzero result stops the walk and is returned; a return of 0 means every entry was
      // visited.
      if (result != 0) {
        return result;
      }
      entry = next;
    }
  }
  return 0;
}

}  // extern "C"
