// Chained hash tables from a string or pointer key to a pointer value.
// Atomic tables allow lookups and insertions from many threads without a
// lock; deletion, clearing and freeing never race with other users.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Key types (flag bits 0 to 2).
#define HASH_STRING_KEY 0   // strings compared exactly
#define HASH_ISTRING_KEY 1  // strings compared without regard to case
#define HASH_INT_KEY 2      // the pointer value itself
#define HASH_KEY_TYPE_MASK 7
// Flags.
#define HASH_FLAG_ATOMIC 0x08   // lock-free insertion and value exchange
#define HASH_FLAG_COPYKEY 0x10  // the table keeps its own copy of string keys

typedef struct HashTable HashTable;
typedef struct HashTableEntry HashTableEntry;

// Called on a value when the table drops it.
typedef void (*HashTableFreeEntryFn)(void* value);
// Non-zero stops HashTable_ForEach and becomes its result.
typedef int (*HashTableForEachCallback)(const void* key, void* value, void* clientData);

// numBuckets must be a power of two or 0, else the process ends.
HashTable* HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn);
// The table in *slot, created and published once; racing callers get one table.
HashTable* HashTable_AllocOnce(HashTable** slot, uint32_t numBuckets, int flags,
                               HashTableFreeEntryFn freeFn);
void HashTable_Free(HashTable* table);
void HashTable_FreeUnsafe(HashTable* table);
void HashTable_Clear(HashTable* table);

bool HashTable_Lookup(const HashTable* table, const void* key, void** value);
// Without a value pointer the value goes to the free function.
bool HashTable_LookupAndDelete(HashTable* table, const void* key, void** value);
bool HashTable_Delete(HashTable* table, const void* key);
// The existing entry, or null after inserting key and value.
HashTableEntry* HashTableLookupOrInsert(HashTable* table, const void* key, void* value);
// False (value unchanged) when the key is present.
bool HashTable_Insert(HashTable* table, const void* key, void* value);
// The value now stored under key.
void* HashTable_LookupOrInsert(HashTable* table, const void* key, void* value);
// True when an old value was replaced (and passed to the free function).
bool HashTable_ReplaceOrInsert(HashTable* table, const void* key, void* value);
// Replaces only when the stored value is oldValue.
bool HashTable_ReplaceIfEqual(HashTable* table, const void* key, void* oldValue, void* newValue);

size_t HashTable_GetNumElements(const HashTable* table);
// New arrays (freed by the caller) in bucket order; null for an empty table.
void HashTable_KeyArray(const HashTable* table, const void*** keys, size_t* count);
void HashTable_ToArray(const HashTable* table, void*** values, size_t* count);
// The callback may delete the entry it was given (not other entries).
int HashTable_ForEach(const HashTable* table, HashTableForEachCallback callback,
                      void* clientData);

#ifdef __cplusplus
}
#endif
