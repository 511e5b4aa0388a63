// Hash tables and binary heaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "binHeap.h"
#include "hashTable.h"
#include "lib/misc/hashTableInternal.h"

namespace {

// Every value passed to the table's free function, in call order; SetUp empties it before each
// fixture test.
std::vector<void*> gFreed;
void RecordFree(void* value) { gFreed.push_back(value); }

// Turns a number into a pointer value that is never dereferenced; it is only compared as a key or
// a value.
void* Value(uintptr_t n) { return reinterpret_cast<void*>(n); }

class HashTableTest : public ::testing::Test {
protected:
  void SetUp() override { gFreed.clear(); }
};

TEST_F(HashTableTest, HashAndFoldSpreadKeysOverTheBuckets) {
  EXPECT_EQ(QuillUtil::HashTableHash(HASH_STRING_KEY, "a"), 3104u);
  EXPECT_EQ(QuillUtil::HashTableFold(3104, 128), 56u);
  EXPECT_EQ(QuillUtil::HashTableHash(HASH_ISTRING_KEY, "ABC"),
            QuillUtil::HashTableHash(HASH_ISTRING_KEY, "abc"));
  EXPECT_NE(QuillUtil::HashTableHash(HASH_STRING_KEY, "ABC"),
            QuillUtil::HashTableHash(HASH_STRING_KEY, "abc"));
  // Pointer keys: (high XOR low) times 48271, modulo 2^32.
  EXPECT_EQ(QuillUtil::HashTableHash(HASH_INT_KEY, Value(0x100000003)), 2u * 48271u);
  // One bucket, and none asked for, leave nothing to fold.
  for (uint32_t hash : {0u, 1u, 3104u, 0xFFFFFFFFu}) {
    // With 0 or 1 buckets every hash folds to bucket 0.
    EXPECT_EQ(QuillUtil::HashTableFold(hash, 1), 0u);
    EXPECT_EQ(QuillUtil::HashTableFold(hash, 0), 0u);
    // With 2 buckets the result is always a valid index, 0 or 1.
    EXPECT_LT(QuillUtil::HashTableFold(hash, 2), 2u);
  }
}

TEST_F(HashTableTest, InsertLookupReplaceAndDeleteCallTheFreeFunction) {
  // RecordFree is called on each value the table itself discards.
  HashTable* table = HashTable_Alloc(128, HASH_STRING_KEY, RecordFree);
  EXPECT_TRUE(HashTable_Insert(table, "a", Value(1)));
  // The duplicate insert is refused and the offered value is not freed; gFreed stays empty below.
  EXPECT_FALSE(HashTable_Insert(table, "a", Value(2)));  // keeps the old value
  void* value = nullptr;
  ASSERT_TRUE(HashTable_Lookup(table, "a", &value));
  EXPECT_EQ(value, Value(1));
  // String keys compare with case, so "A" is a different key.
  EXPECT_FALSE(HashTable_Lookup(table, "A", nullptr));
  EXPECT_TRUE(gFreed.empty());

  // LookupOrInsert returns the existing value, 1, and leaves 3 unstored and unfreed.
  EXPECT_EQ(HashTable_LookupOrInsert(table, "a", Value(3)), Value(1));
  EXPECT_EQ(HashTable_LookupOrInsert(table, "b", Value(4)), Value(4));
  // ReplaceOrInsert returns false when it adds a new key and true when it replaces, freeing the
  // old value 1.
  EXPECT_FALSE(HashTable_ReplaceOrInsert(table, "c", Value(5)));
  EXPECT_TRUE(HashTable_ReplaceOrInsert(table, "a", Value(6)));
  EXPECT_EQ(gFreed, std::vector<void*>{Value(1)});

  // The current value is 6, not 1, so nothing changes and nothing is freed.
  EXPECT_FALSE(HashTable_ReplaceIfEqual(table, "a", Value(1), Value(7)));
  EXPECT_TRUE(HashTable_ReplaceIfEqual(table, "a", Value(6), Value(7)));
  EXPECT_EQ(gFreed, (std::vector<void*>{Value(1), Value(6)}));
  // The keys are "a", "b" and "c".
  EXPECT_EQ(HashTable_GetNumElements(table), 3u);

  // Handing the value out does not free it; deleting does.
  ASSERT_TRUE(HashTable_LookupAndDelete(table, "a", &value));
  // LookupAndDelete hands 7 to the caller, and it is not added to gFreed.
  EXPECT_EQ(value, Value(7));
  // Delete frees "b"'s value 4; a second delete of the same key returns false.
  EXPECT_TRUE(HashTable_Delete(table, "b"));
  EXPECT_FALSE(HashTable_Delete(table, "b"));
  EXPECT_EQ(gFreed, (std::vector<void*>{Value(1), Value(6), Value(4)}));
  EXPECT_EQ(HashTable_GetNumElements(table), 1u);

  HashTable_Free(table);
  // Free releases the one remaining value, "c"'s 5.
  EXPECT_EQ(gFreed.back(), Value(5));
  // Freeing a null table is accepted.
  HashTable_Free(nullptr);
}

TEST_F(HashTableTest, CaseInsensitiveKeysAndCopiedKeys) {
  // Key type and flags combine by OR: case-insensitive keys that the table copies.
  HashTable* table = HashTable_Alloc(16, HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, nullptr);
  std::string key = "Content-Type";
  ASSERT_TRUE(HashTable_Insert(table, key.c_str(), Value(1)));
  key = "overwritten!";  // the table holds its own copy
  EXPECT_TRUE(HashTable_Lookup(table, "content-type", nullptr));
  EXPECT_TRUE(HashTable_Lookup(table, "CONTENT-TYPE", nullptr));
  // A key differing only in case counts as a duplicate.
  EXPECT_FALSE(HashTable_Insert(table, "content-TYPE", Value(2)));
  const void** keys = nullptr;
  size_t count = 0;
  HashTable_KeyArray(table, &keys, &count);
  ASSERT_EQ(count, 1u);
  // KeyArray gives the key as first inserted; only the array is freed by the caller, not the keys.
  EXPECT_STREQ(static_cast<const char*>(keys[0]), "Content-Type");
  std::free(keys);
  HashTable_Free(table);
}

TEST_F(HashTableTest, PointerKeysInAnyBucketCount) {
  // 0 and 1 bucket put everything in one chain.
  for (uint32_t buckets : {0u, 1u, 2u, 1024u}) {
    HashTable* table = HashTable_Alloc(buckets, HASH_INT_KEY, nullptr);
    for (uintptr_t n = 1; n <= 200; ++n) {
      // Multiples of 4096 have their low 12 bits clear, as page-aligned addresses do.
      ASSERT_TRUE(HashTable_Insert(table, Value(n * 4096), Value(n)));
    }
    for (uintptr_t n = 1; n <= 200; ++n) {
      void* value = nullptr;
      ASSERT_TRUE(HashTable_Lookup(table, Value(n * 4096), &value)) << buckets;
      EXPECT_EQ(value, Value(n));
    }
    // 3 was never inserted, so even in a single chain the lookup must fail.
    EXPECT_FALSE(HashTable_Lookup(table, Value(3), nullptr));
    EXPECT_EQ(HashTable_GetNumElements(table), 200u);
    HashTable_Free(table);
  }
}

TEST_F(HashTableTest, ArraysAndForEachWalkBucketOrderNewestFirst) {
  // With one bucket, every walk follows a single chain.
  HashTable* table = HashTable_Alloc(1, HASH_STRING_KEY, nullptr);
  void* marker = nullptr;
  // Non-null and non-zero starting values show that an empty table writes null and 0 into both
  // outputs.
  void** values = &marker;
  size_t count = 7;
  HashTable_ToArray(table, &values, &count);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(count, 0u);

  for (const char* key : {"x", "y", "z"}) {
    HashTable_Insert(table, key, const_cast<char*>(key));
  }
  HashTable_ToArray(table, &values, &count);
  ASSERT_EQ(count, 3u);
  // Newest first: "z" was inserted last and comes out first.
  EXPECT_STREQ(static_cast<char*>(values[0]), "z");
  EXPECT_STREQ(static_cast<char*>(values[2]), "x");
  std::free(values);

  std::string seen;
  const int stopped = HashTable_ForEach(
      table,
      [](const void* key, void*, void* data) {
        *static_cast<std::string*>(data) += static_cast<const char*>(key);
        // A non-zero return stops the walk, and ForEach returns that value; "x" is never visited.
        return *static_cast<const char*>(key) == 'y' ? 42 : 0;
      },
      &seen);
  EXPECT_EQ(stopped, 42);
  EXPECT_EQ(seen, "zy");

  HashTable_Clear(table);
  EXPECT_EQ(HashTable_GetNumElements(table), 0u);
  EXPECT_FALSE(HashTable_Lookup(table, "x", nullptr));
  HashTable_Free(table);
}

TEST_F(HashTableTest, ForEachCallbackMayDeleteTheEntryItWasGiven) {
  // One bucket chains every entry; copied keys make the entries' memory the
  // table's own. Every second entry is deleted during the walk, then the rest.
  for (const int every : {2, 1}) {
    gFreed.clear();
    HashTable* table = HashTable_Alloc(1, HASH_STRING_KEY | HASH_FLAG_COPYKEY, RecordFree);
    for (uintptr_t i = 1; i <= 8; ++i) {
      ASSERT_TRUE(HashTable_Insert(table, std::to_string(i).c_str(), Value(i)));
    }
    struct Walk {
      HashTable* table;
      int every;
      int visited;
    } walk{table, every, 0};
    const int result = HashTable_ForEach(
        table,
        [](const void* key, void*, void* data) {
          auto* self = static_cast<Walk*>(data);
          // visited is counted before the test, so the first entry visited is always deleted.
          if (self->visited++ % self->every == 0) {
            EXPECT_TRUE(HashTable_Delete(self->table, key));
          }
          return 0;
        },
        &walk);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(walk.visited, 8) << "the walk went on past each deleted entry";
    EXPECT_EQ(HashTable_GetNumElements(table), every == 1 ? 0u : 4u);
    // Each deleted entry has its value freed once.
    EXPECT_EQ(gFreed.size(), every == 1 ? 8u : 4u);
    HashTable_Free(table);
  }
}

TEST_F(HashTableTest, AtomicTableTakesConcurrentInsertsOfTheSameKeys) {
  // The atomic flag lets many threads insert into the table without outside locking.
  HashTable* table = HashTable_Alloc(64, HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                                     nullptr);
  constexpr int kThreads = 8;
  constexpr int kKeys = 500;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back("key" + std::to_string(i));
  }
  std::atomic<int> inserted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // The offset t * 61 starts each thread at a different key, so threads meet on the same
        // keys in different orders.
        const std::string& key = keys[static_cast<size_t>((i + t * 61) % kKeys)];
        // Insert returns true only for the thread that added the key, so the total across threads
        // must be 500.
        if (HashTable_Insert(table, key.c_str(), Value(static_cast<uintptr_t>(t + 1)))) {
          ++inserted;
        }
        // Just after its attempt, each thread sees the key present whether it won or lost.
        EXPECT_TRUE(HashTable_Lookup(table, key.c_str(), nullptr));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(inserted.load(), kKeys);  // each key won by exactly one thread
  EXPECT_EQ(HashTable_GetNumElements(table), static_cast<size_t>(kKeys));
  HashTable_Free(table);
}

TEST_F(HashTableTest, AllocOnceRacedByTwoThreadsGivesOneTable) {
  // Many rounds give the two threads many chances to overlap.
  for (int round = 0; round < 200; ++round) {
    HashTable* slot = nullptr;
    HashTable* got[2] = {nullptr, nullptr};
    std::atomic<int> ready{0};
    auto race = [&](int i) {
      // Each thread spins until both have arrived, so the two AllocOnce calls start together.
      ++ready;
      while (ready.load() < 2) {
      }
      got[i] = HashTable_AllocOnce(&slot, 8, HASH_STRING_KEY, nullptr);
    };
    std::thread first(race, 0);
    std::thread second(race, 1);
    first.join();
    second.join();
    ASSERT_NE(got[0], nullptr);
    // Both callers must get the same table, the one stored in the slot.
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0], slot);
    HashTable_Free(slot);
  }
}

// A "less than" order makes the top the largest element, as the Peek check below shows.
bool IntBelow(const void* a, const void* b) {
  return *static_cast<const int*>(a) < *static_cast<const int*>(b);
}

TEST(BinHeapTest, PoppingEverythingSortsLikeStdSort) {
  std::mt19937 random(1234);
  for (size_t size : {0u, 1u, 2u, 3u, 10u, 101u, 1000u}) {
    std::vector<int> values(size);
    for (int& value : values) {
      // Values from 0 to 49 give many equal keys.
      value = static_cast<int>(random() % 50);  // plenty of equal keys
    }
    std::vector<int> expected = values;
    std::sort(expected.begin(), expected.end());

    // Heapify, then push one by one: both must give the same order.
    std::vector<int> heapified = values;
    BinHeap_Heapify(heapified.data(), size, sizeof(int), IntBelow);
    std::vector<int> pushed = values;
    for (size_t n = 1; n <= size; ++n) {
      // Push takes the new heap size: the first n - 1 elements already form a heap, and element n
      // - 1 is added to it.
      BinHeap_Push(pushed.data(), n, sizeof(int), IntBelow);
      ASSERT_EQ(*static_cast<int*>(BinHeap_Peek(pushed.data())),
                *std::max_element(pushed.begin(), pushed.begin() + static_cast<long>(n)));
    }
    for (std::vector<int>* heap : {&heapified, &pushed}) {
      for (size_t n = size; n > 0; --n) {
        // Each Pop moves the top to index n - 1, so popping from full size down to 1 leaves the
        // array in ascending order.
        BinHeap_Pop(heap->data(), n, sizeof(int), IntBelow);
      }
      EXPECT_EQ(*heap, expected) << size;
    }
  }
}

TEST(BinHeapTest, PopOfTwoSwapsAndRekeyMovesTheTopDown) {
  int two[2] = {9, 3};
  // With two elements, Pop moves the larger, 9, to the end.
  BinHeap_Pop(two, 2, sizeof(int), IntBelow);
  EXPECT_EQ(two[0], 3);
  EXPECT_EQ(two[1], 9);

  std::vector<int> heap{1, 8, 5, 7, 2};
  BinHeap_Heapify(heap.data(), heap.size(), sizeof(int), IntBelow);
  EXPECT_EQ(heap[0], 8);
  heap[0] = 0;
  // The top has become 0, so RekeyTop moves it down and the next largest value, 7, rises to the
  // top.
  BinHeap_RekeyTop(heap.data(), heap.size(), sizeof(int), IntBelow);
  EXPECT_EQ(*static_cast<const int*>(BinHeap_PeekConst(heap.data())), 7);
}

}  // namespace
