// Posix_Getenv and its process-wide cache of converted values.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "hashTable.h"
#include "ombrix/utilityHalf.h"
#include "posix.h"
#include "posixInt.h"
#include "unicodeBase.h"

namespace {

const char kSourceName[] = "lib/misc/posixInt";
const uint32_t kEnvCacheBuckets = 128;

// The last two values handed out for a name; both stay valid. Entries and
// their strings live as long as the process.
struct EnvCacheEntry {
  std::atomic<char*> current;
  std::atomic<char*> previous;
};

void EntriesAreNeverFreed(void*) {
  Panic("NOT_REACHED %s:%d\n", kSourceName, __LINE__);
}

HashTable* gEnvCache = nullptr;

HashTable* EnvCache() {
  return HashTable_AllocOnce(&gEnvCache, kEnvCacheBuckets,
                             HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                             EntriesAreNeverFreed);
}

}  // namespace

extern "C" const char* Posix_Getenv(const char* name) {
  PosixArgument converted(name);
  if (!converted.Ok()) {
    return nullptr;
  }
  const char* raw = getenv(converted.Get());
  if (raw == nullptr) {
    return nullptr;
  }
  char* value = Unicode_AllocWithLength(raw, -1, STRING_ENCODING_DEFAULT);
  HashTable* cache = EnvCache();
  for (;;) {
    void* found;
    if (HashTable_Lookup(cache, name, &found)) {
      EnvCacheEntry* entry = static_cast<EnvCacheEntry*>(found);
      char* current = entry->current.load(std::memory_order_acquire);
      if (strcmp(current, value) == 0) {
        free(value);
        return current;
      }
      if (entry->current.compare_exchange_strong(current, value, std::memory_order_acq_rel)) {
        free(entry->previous.exchange(current, std::memory_order_acq_rel));
        return value;
      }
      continue;  // another thread changed it first
    }
    EnvCacheEntry* entry = new EnvCacheEntry;
    entry->current.store(value, std::memory_order_relaxed);
    entry->previous.store(nullptr, std::memory_order_relaxed);
    if (HashTable_Insert(cache, name, entry)) {
      return value;
    }
    delete entry;  // another thread inserted the name first
  }
}
