/*
 * A chained hash table whose keys are NUL-terminated strings, compared with or without case, or
 * pointer-sized integers. Each bucket is an atomic head of a singly linked chain, and inserts push
 * a new entry at the head: by compare-exchange when the table was made atomic, by a plain store
 * otherwise. Every lookup, insert, delete and replace finds its bucket through HashTableHash and
 * then HashTableFold, so equal keys must hash alike. With HASH_FLAG_COPYKEY the table owns copies
 * of string keys, and a non-null freeFn receives values the table deletes, clears or replaces.
 */
#include "hashTable.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "hashTableInternal.h"
#include "ombrix/utilityHalf.h"
#include "util.h"

struct HashTableEntry {
  // Atomic links let readers walk a chain while an atomic-table insert publishes a new head.
  std::atomic<HashTableEntry*> next;
  const void* key;
  // Atomic so a replace can swap the value while other threads load it.
  std::atomic<void*> value;
};

struct HashTable {
  uint32_t numBuckets;  // as asked; 0 and 1 both use one bucket
  int keyType;
  bool atomic;
  bool copyKey;
  HashTableFreeEntryFn freeFn;
  std::atomic<uint64_t> numElements;
  // Array of max(numBuckets, 1) chain heads.
  std::atomic<HashTableEntry*>* buckets;
};

namespace {

constexpr const char* kSourceName = "lib/misc/hashTable";

[[noreturn]] void BadKeyType(int line) { Panic("NOT_REACHED %s:%d\n", kSourceName, line); }

// Every key type but HASH_INT_KEY is handled as a string when copying and freeing keys.
bool IsStringKey(const HashTable* table) { return table->keyType != HASH_INT_KEY; }

bool KeysEqual(const HashTable* table, const void* a, const void* b) {
  switch (table->keyType) {
    case HASH_STRING_KEY:
      return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
    case HASH_ISTRING_KEY:
      return ::strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
    case HASH_INT_KEY:
      // Integer keys are the pointer values themselves.
      return a == b;
    default:
      BadKeyType(__LINE__);
  }
}

// Returns the head slot itself, so callers can both read and rewrite it.
std::atomic<HashTableEntry*>& BucketFor(const HashTable* table, const void* key) {
  const uint32_t hash = QuillUtil::HashTableHash(table->keyType, key);
  return table->buckets[QuillUtil::HashTableFold(hash, table->numBuckets)];
}

HashTableEntry* Find(const HashTable* table, const void* key) {
  for (HashTableEntry* entry = BucketFor(table, key).load(std::memory_order_acquire);
       entry != nullptr; entry = entry->next.load(std::memory_order_acquire)) {
    if (KeysEqual(table, entry->key, key)) {
      return entry;
    }
  }
  return nullptr;
}

void FreeEntry(const HashTable* table, HashTableEntry* entry, bool freeValue) {
  if (table->copyKey && IsStringKey(table)) {
    std::free(const_cast<void*>(entry->key));
  }
  // The value is freed only on request, so a value handed back to the caller survives while the
  // entry and any copied key go.
  if (freeValue && table->freeFn != nullptr) {
    table->freeFn(entry->value.load(std::memory_order_relaxed));
  }
  delete entry;
}

void DropValue(const HashTable* table, void* value) {
  if (table->freeFn != nullptr) {
    table->freeFn(value);
  }
}

// Calls visit(entry) in bucket order, chain order within a bucket, until it
// returns non-zero.
template <class Visit>
int Walk(const HashTable* table, Visit visit) {
  // numBuckets of 0 still owns one bucket, as allocated.
  const uint32_t buckets = table->numBuckets > 1 ? table->numBuckets : 1;
  for (uint32_t i = 0; i < buckets; ++i) {
    HashTableEntry* next = nullptr;
    for (HashTableEntry* entry = table->buckets[i].load(std::memory_order_acquire);
         entry != nullptr; entry = next) {
      // Read first: the visit may delete the entry.
      next = entry->next.load(std::memory_order_acquire);
      const int result = visit(entry);
      if (result != 0) {
        return result;
      }
    }
  }
  return 0;
}

}  // namespace

namespace QuillUtil {

uint32_t HashTableHash(int keyType, const void* key) {
  switch (keyType) {
    case HASH_STRING_KEY:
    case HASH_ISTRING_KEY: {
      uint32_t hash = 0;
      for (const auto* c = static_cast<const unsigned char*>(key); *c != '\0'; ++c) {
        // Case-insensitive keys hash lowered bytes, so keys differing only in letter case land in
        // the same bucket, where KeysEqual treats them as equal.
        const uint32_t byte =
            keyType == HASH_ISTRING_KEY ? static_cast<uint32_t>(std::tolower(*c)) : *c;
        hash ^= byte;
        // Xor each byte in, then rotate left by 5: for "ab", 0x61 becomes 0xC20, xor 0x62 gives
        // 0xC42, and the rotate gives 0x18840.
        hash = (hash << 5) | (hash >> 27);
      }
      return hash;
    }
    case HASH_INT_KEY: {
      const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
      // The upper 32 bits are folded onto the lower ones before multiplying, so they also affect
      // the hash; the product is kept modulo 2^32.
      return static_cast<uint32_t>((value >> 32) ^ value) * 48271u;
    }
    default:
      BadKeyType(__LINE__);
  }
}

uint32_t HashTableFold(uint32_t hash, uint32_t numBuckets) {
  // One bucket (or none asked for) leaves nothing to fold: everything is 0.
  if (numBuckets <= 1) {
    return 0;
  }
  // numBuckets is a power of two here, so its trailing zero count is its log: 16 gives 4, with
  // mask 15.
  const int log = __builtin_ctz(numBuckets);
  const uint32_t mask = numBuckets - 1;
  // Xors the high part into the low bits until the hash fits: with 16 buckets, 0x1234 becomes
  // 0x127, then 0x15, then 4.
  while (hash > mask) {
    hash = (hash >> log) ^ (hash & mask);
  }
  return hash;
}

}  // namespace QuillUtil

extern "C" {

HashTable* HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn) {
  // Rejects any count with more than one bit set, e.g. 12 (12 & 11 is 8); 0 passes and gets a
  // single bucket.
  if ((numBuckets & (numBuckets - 1)) != 0) {
    Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
  }
  auto* table = new HashTable;
  table->numBuckets = numBuckets;
  // flags combine a key type, taken through HASH_KEY_TYPE_MASK, with the atomic and copy-key bits.
  table->keyType = flags & HASH_KEY_TYPE_MASK;
  table->atomic = (flags & HASH_FLAG_ATOMIC) != 0;
  table->copyKey = (flags & HASH_FLAG_COPYKEY) != 0;
  table->freeFn = freeFn;
  table->numElements.store(0, std::memory_order_relaxed);
  const uint32_t buckets = numBuckets > 1 ? numBuckets : 1;
  table->buckets = new std::atomic<HashTableEntry*>[buckets];
  for (uint32_t i = 0; i < buckets; ++i) {
    table->buckets[i].store(nullptr, std::memory_order_relaxed);
  }
  return table;
}

HashTable* HashTable_AllocOnce(HashTable** slot, uint32_t numBuckets, int flags,
                               HashTableFreeEntryFn freeFn) {
  // Fast path: a table already published in slot is returned.
  HashTable* table = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (table != nullptr) {
    return table;
  }
  HashTable* created = HashTable_Alloc(numBuckets, flags, freeFn);
  // Only the first table stored into slot wins; on failure the exchange loads the winner into
  // table.
  if (__atomic_compare_exchange_n(slot, &table, created, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return created;
  }
  HashTable_Free(created);  // lost the race; table holds the winner's
  return table;
}

void HashTable_Free(HashTable* table) {
  if (table != nullptr) {
    // Clearing first hands every remaining value to freeFn before the bucket array goes.
    HashTable_Clear(table);
    delete[] table->buckets;
    delete table;
  }
}

void HashTable_FreeUnsafe(HashTable* table) { HashTable_Free(table); }

void HashTable_Clear(HashTable* table) {
  table->numElements.store(0, std::memory_order_relaxed);
  const uint32_t buckets = table->numBuckets > 1 ? table->numBuckets : 1;
  for (uint32_t i = 0; i < buckets; ++i) {
    // Each chain is detached from its bucket before its entries are freed one by one.
    HashTableEntry* entry = table->buckets[i].exchange(nullptr, std::memory_order_acq_rel);
    while (entry != nullptr) {
      HashTableEntry* next = entry->next.load(std::memory_order_relaxed);
      FreeEntry(table, entry, true);
      entry = next;
    }
  }
}

bool HashTable_Lookup(const HashTable* table, const void* key, void** value) {
  HashTableEntry* entry = Find(table, key);
  if (entry == nullptr) {
    return false;
  }
  // value may be null when only presence matters.
  if (value != nullptr) {
    *value = entry->value.load(std::memory_order_acquire);
  }
  return true;
}

bool HashTable_LookupAndDelete(HashTable* table, const void* key, void** value) {
  // link follows the slot that points at the current entry, so removing the head and removing a
  // later entry are the same store.
  std::atomic<HashTableEntry*>* link = &BucketFor(table, key);
  for (HashTableEntry* entry = link->load(std::memory_order_acquire); entry != nullptr;
       link = &entry->next, entry = link->load(std::memory_order_acquire)) {
    if (!KeysEqual(table, entry->key, key)) {
      continue;
    }
    link->store(entry->next.load(std::memory_order_relaxed), std::memory_order_release);
    table->numElements.fetch_sub(1, std::memory_order_relaxed);
    if (value != nullptr) {
      *value = entry->value.load(std::memory_order_relaxed);
    }
    // When the caller asked for the value, it now owns it and freeFn is skipped; a copied key is
    // freed either way.
    FreeEntry(table, entry, value == nullptr);
    return true;
  }
  return false;
}

bool HashTable_Delete(HashTable* table, const void* key) {
  return HashTable_LookupAndDelete(table, key, nullptr);
}

// Returns the entry already holding key, or null after inserting a new one. The new entry is built
// once and reused across retries; if the key turns up meanwhile, that entry is dropped without
// freeing value, which still belongs to the caller.
HashTableEntry* HashTableLookupOrInsert(HashTable* table, const void* key, void* value) {
  std::atomic<HashTableEntry*>& bucket = BucketFor(table, key);
  HashTableEntry* prepared = nullptr;
  for (;;) {
    HashTableEntry* head = bucket.load(std::memory_order_acquire);
    for (HashTableEntry* entry = head; entry != nullptr;
         entry = entry->next.load(std::memory_order_acquire)) {
      if (KeysEqual(table, entry->key, key)) {
        if (prepared != nullptr) {
          FreeEntry(table, prepared, false);
        }
        return entry;
      }
    }
    if (prepared == nullptr) {
      prepared = new HashTableEntry;
      prepared->key = table->copyKey && IsStringKey(table)
                          ? Util_SafeStrdup(static_cast<const char*>(key))
                          : key;
      prepared->value.store(value, std::memory_order_relaxed);
    }
    // Each attempt relinks the prepared entry to the head just read.
    prepared->next.store(head, std::memory_order_relaxed);
    if (!table->atomic) {
      bucket.store(prepared, std::memory_order_release);
      break;
    }
    // Publish the whole entry at once; a lost race searches the chain again.
    if (bucket.compare_exchange_strong(head, prepared, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      break;
    }
  }
  table->numElements.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

bool HashTable_Insert(HashTable* table, const void* key, void* value) {
  // True only when key was absent; an existing entry keeps its value and value stays with the
  // caller.
  return HashTableLookupOrInsert(table, key, value) == nullptr;
}

void* HashTable_LookupOrInsert(HashTable* table, const void* key, void* value) {
  HashTableEntry* existing = HashTableLookupOrInsert(table, key, value);
  // Yields the value already stored, or value itself when it was just inserted.
  return existing != nullptr ? existing->value.load(std::memory_order_acquire) : value;
}

bool HashTable_ReplaceOrInsert(HashTable* table, const void* key, void* value) {
  // Returns false when it inserted and true when it replaced; the old value goes to freeFn.
  HashTableEntry* existing = HashTableLookupOrInsert(table, key, value);
  if (existing == nullptr) {
    return false;
  }
  void* old = table->atomic ? existing->value.exchange(value, std::memory_order_acq_rel)
                            : existing->value.load(std::memory_order_relaxed);
  if (!table->atomic) {
    existing->value.store(value, std::memory_order_relaxed);
  }
  DropValue(table, old);
  return true;
}

bool HashTable_ReplaceIfEqual(HashTable* table, const void* key, void* oldValue,
                              void* newValue) {
  // Replaces only while the stored value still equals oldValue, then hands oldValue to freeFn.
  HashTableEntry* entry = Find(table, key);
  if (entry == nullptr) {
    return false;
  }
  if (table->atomic) {
    void* expected = oldValue;
    if (!entry->value.compare_exchange_strong(expected, newValue, std::memory_order_acq_rel)) {
      return false;
    }
  } else {
    if (entry->value.load(std::memory_order_relaxed) != oldValue) {
      return false;
    }
    entry->value.store(newValue, std::memory_order_relaxed);
  }
  DropValue(table, oldValue);
  return true;
}

size_t HashTable_GetNumElements(const HashTable* table) {
  return static_cast<size_t>(table->numElements.load(std::memory_order_relaxed));
}

// The array is sized from the element count and passes to the caller; an empty table leaves keys
// null.
void HashTable_KeyArray(const HashTable* table, const void*** keys, size_t* count) {
  *keys = nullptr;
  *count = HashTable_GetNumElements(table);
  if (*count == 0) {
    return;
  }
  auto* array = static_cast<const void**>(Util_SafeCalloc(*count, sizeof(void*)));
  size_t filled = 0;
  Walk(table, [&](HashTableEntry* entry) {
    array[filled++] = entry->key;
    // Stops the walk once the array is full, so entries beyond the count read at the start are
    // left out.
    return filled == *count ? 1 : 0;
  });
  *keys = array;
}

void HashTable_ToArray(const HashTable* table, void*** values, size_t* count) {
  *values = nullptr;
  *count = HashTable_GetNumElements(table);
  if (*count == 0) {
    return;
  }
  auto* array = static_cast<void**>(Util_SafeCalloc(*count, sizeof(void*)));
  size_t filled = 0;
  Walk(table, [&](HashTableEntry* entry) {
    array[filled++] = entry->value.load(std::memory_order_acquire);
    return filled == *count ? 1 : 0;
  });
  *values = array;
}

// Returns the first nonzero callback result, which also stops the walk, or 0 after visiting every
// entry.
int HashTable_ForEach(const HashTable* table, HashTableForEachCallback callback,
                      void* clientData) {
  return Walk(table, [&](HashTableEntry* entry) {
    return callback(entry->key, entry->value.load(std::memory_order_acquire), clientData);
  });
}

}  // extern "C"
