// The hash and fold behind HashTable's buckets, for tests of the spread.
#pragma once

#include <cstdint>

namespace QuillUtil {

// The 32-bit hash of key for a key type (HASH_STRING_KEY ...).
uint32_t HashTableHash(int keyType, const void* key);
// The bucket of hash among numBuckets (a power of two or 0).
uint32_t HashTableFold(uint32_t hash, uint32_t numBuckets);

}  // namespace QuillUtil
