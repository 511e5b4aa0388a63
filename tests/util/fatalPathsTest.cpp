// Every way the utility library ends the process, with its message.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "bitvector.h"
#include "dynbuf.h"
#include "hashTable.h"
#include "util.h"

// The address sanitizer would report a refused huge allocation itself; let
// it return null as the plain allocator does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Large enough that no allocator can satisfy it, small enough not to be
// mistaken for a negative size.
constexpr size_t kTooMuch = SIZE_MAX / 4;

struct FatalCase {
  const char* name;
  std::function<void()> call;
  std::string message;  // a regular expression; sanitizers may print first
};

TEST(FatalPathsDeathTest, EachEndsTheProcessWithItsMessage) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::vector<FatalCase> cases{
      {"malloc0", [] { UtilSafeMalloc0(kTooMuch); },
       "(^|\n)Unrecoverable memory allocation failure\n"},
      {"realloc0", [] { UtilSafeRealloc0(nullptr, kTooMuch); },
       "(^|\n)Unrecoverable memory allocation failure\n"},
      {"calloc0", [] { UtilSafeCalloc0(kTooMuch, 2); },
       "(^|\n)Unrecoverable memory allocation failure\n"},
      {"malloc1", [] { UtilSafeMalloc1(kTooMuch, -1, "lib/misc/caller", 12); },
       "(^|\n)Unrecoverable memory allocation failure at lib/misc/caller:12\n"},
      {"calloc1 with a bug number", [] { UtilSafeCalloc1(kTooMuch, 4, 777, "x.c", 3); },
       "(^|\n)Unrecoverable memory allocation failure at x.c:3\\.  Bug number: 777\n"},
      {"realloc1", [] { UtilSafeRealloc1(nullptr, kTooMuch, -1, "y.c", 9); },
       "(^|\n)Unrecoverable memory allocation failure at y.c:9\n"},
      {"dynbuf safe append",
       [] {
         DynBuf buffer;
         DynBuf_Init(&buffer);
         DynBuf_SafeInternalAppend(&buffer, "x", kTooMuch, "z.c", 44);
       },
       "(^|\n)Unrecoverable memory allocation failure at z.c:44\n"},
      {"dynbuf detach string",
       [] {
         DynBuf buffer{nullptr, SIZE_MAX, SIZE_MAX};  // no room left to grow
         DynBuf_DetachString(&buffer);
       },
       "(^|\n)MEM_ALLOC lib/public/_virtual_includes/lib/dynbuf:[0-9]+\n"},
      {"hash table of 100 buckets", [] { HashTable_Alloc(100, HASH_STRING_KEY, nullptr); },
       "(^|\n)HashTable_Alloc only takes powers of 2 \n"},
      {"hash table key type", [] {
         HashTable* table = HashTable_Alloc(8, 5, nullptr);
         HashTable_Insert(table, "k", nullptr);
       },
       "(^|\n)NOT_REACHED lib/misc/hashTable:[0-9]+\n"},
      {"bit vector", [] { BitVector_SafeAlloc(uint64_t{0x80000000}); },
       "(^|\n)VERIFY lib/misc/bitvector:[0-9]+\n"},
      {"bit vector index", [] {
         BitVector* vector = BitVector_SafeAlloc(8);
         BitVector_Set(vector, 8);
       },
       "(^|\n)VERIFY lib/misc/bitvector:[0-9]+\n"},
  };
  for (const FatalCase& c : cases) {
    EXPECT_DEATH(c.call(), c.message) << c.name;
  }
}

}  // namespace
