// Growable buffers and arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dynarray.h"
#include "dynbuf.h"
#include "util.h"

namespace {

// The expected sizes double from 128 up to 524288, then the next step adds half of that instead:
// 524288 + 262144 = 786432.
TEST(DynBufTest, EveryEnlargeFollowsTheGrowthRule) {
  DynBuf buffer;
  DynBuf_Init(&buffer);
  // A minimum of 1 on an empty buffer already gives the first size in the list, 128, so the
  // starting size wins over a small minimum.
  ASSERT_TRUE(DynBuf_Enlarge(&buffer, 1));
  std::vector<size_t> sizes{buffer.allocated};
  // Each Enlarge with a minimum of 0 grows by the rule alone, so the loop records one step of the
  // rule per pass until 786432 is reached.
  while (buffer.allocated < 786432) {
    ASSERT_TRUE(DynBuf_Enlarge(&buffer, 0));
    sizes.push_back(buffer.allocated);
  }
  const std::vector<size_t> expected{128,   256,    512,    1024,   2048,   4096,
                                     8192,  16384,  32768,  65536,  131072, 262144,
                                     524288, 786432};
  EXPECT_EQ(sizes, expected);
  // A larger minimum is taken as it is.
  ASSERT_TRUE(DynBuf_Enlarge(&buffer, 5000000));
  EXPECT_EQ(buffer.allocated, 5000000u);
  DynBuf_Destroy(&buffer);
  // Destroy resets both the pointer and the allocation, so the same DynBuf can be initialized
  // again below.
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.allocated, 0u);

  DynBuf_Init(&buffer);
  // On a fresh buffer a minimum above 128 is taken exactly, not rounded up to a power of two.
  ASSERT_TRUE(DynBuf_Enlarge(&buffer, 1000));
  EXPECT_EQ(buffer.allocated, 1000u);
  DynBuf_Destroy(&buffer);
}

// Both calls fail without moving or resizing the 128-byte allocation made by the first append.
TEST(DynBufTest, EnlargeThatWouldWrapFailsAndKeepsTheBuffer) {
  DynBuf buffer;
  DynBuf_Init(&buffer);
  ASSERT_TRUE(DynBuf_Append(&buffer, "abc", 3));
  char* data = buffer.data;
  EXPECT_FALSE(DynBuf_Enlarge(&buffer, SIZE_MAX));  // no such allocation
  // 3 + (SIZE_MAX - 1) wraps to 1, which would seem to fit in 128 bytes, so the false result shows
  // the sum is checked before the fit test.
  EXPECT_FALSE(DynBuf_Append(&buffer, "x", SIZE_MAX - 1));  // size overflow
  // An equal pointer shows no reallocation took place on either failed call.
  EXPECT_EQ(buffer.data, data);
  EXPECT_EQ(buffer.size, 3u);
  EXPECT_EQ(buffer.allocated, 128u);
  DynBuf_Destroy(&buffer);
}

TEST(DynBufTest, AppendGrowsOnlyWhenNeeded) {
  DynBuf buffer;
  DynBuf_Init(&buffer);
  // Appending zero bytes from null succeeds and allocates nothing.
  EXPECT_TRUE(DynBuf_Append(&buffer, nullptr, 0));
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.allocated, 0u);

  std::string expected;
  // "piece0;" to "piece9;" are 7 bytes each (70), and "piece10;" to "piece99;" are 8 bytes each
  // (720), giving the 790 bytes noted below.
  for (int i = 0; i < 100; ++i) {
    const std::string piece = "piece" + std::to_string(i) + ";";
    ASSERT_TRUE(DynBuf_Append(&buffer, piece.data(), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(std::string(buffer.data, buffer.size), expected);
  EXPECT_EQ(buffer.allocated, 1024u);  // 790 bytes: 128, 256, 512, then 1024
  // SafeAppend returns no result, so the size is checked through DynBuf_GetSize.
  DynBuf_SafeAppend(&buffer, "!", 1);
  EXPECT_EQ(DynBuf_GetSize(&buffer), expected.size() + 1);
  DynBuf_Destroy(&buffer);
}

TEST(DynBufTest, AppendOfItsOwnBytesSurvivesTheGrowth) {
  // Each append fills the buffer past its allocation, so the source moves.
  struct Case {
    size_t offset;
    size_t count;  // 0: the whole contents
  };
  // The cases append the whole contents, "cdef", "h", and the first 8 bytes.
  const Case cases[] = {{0, 0}, {2, 4}, {7, 1}, {0, 8}};
  for (const Case& c : cases) {
    DynBuf buffer;
    DynBuf_Init(&buffer);
    // Attaching an 8-byte copy makes size equal allocated, so the first append has to grow.
    DynBuf_Attach(&buffer, 8, Util_Memdup("abcdefgh", 8));
    std::string expected = "abcdefgh";
    for (int round = 0; round < 6; ++round) {
      // For the whole-contents case the count doubles each round: 8, 16, 32 and so on.
      const size_t count = c.count == 0 ? buffer.size : c.count;
      ASSERT_EQ(buffer.size, buffer.allocated) << "each round must grow";
      // The expected text is built from the separate std::string before the append, so it does not
      // depend on buffer memory that the growth may release.
      expected += expected.substr(c.offset, count);
      // The source points into the buffer itself, so the copied bytes come out right only if the
      // source is read in a way that survives the reallocation.
      ASSERT_TRUE(DynBuf_Append(&buffer, buffer.data + c.offset, count));
      ASSERT_EQ(std::string(buffer.data, buffer.size), expected) << "offset " << c.offset;
      // Trim brings the allocation back down to size, so the next round's append must grow again,
      // as the check at the top of the loop requires.
      ASSERT_TRUE(DynBuf_Trim(&buffer));
    }
    DynBuf_Destroy(&buffer);
  }
}

TEST(DynBufTest, DetachStringTerminatesAndEmptiesTheBuffer) {
  DynBuf buffer;
  DynBuf_Init(&buffer);
  // Even a buffer that never allocated hands back a heap string holding "", which the caller
  // frees.
  char* text = DynBuf_DetachString(&buffer);
  EXPECT_STREQ(text, "");
  std::free(text);
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.allocated, 0u);

  // A full buffer gets room for the terminator.
  DynBuf_InitWithString(&buffer, strdup("full"));
  // Size counts the four characters; the allocation of 5 also holds strdup's terminator.
  EXPECT_EQ(buffer.size, 4u);
  EXPECT_EQ(buffer.allocated, 5u);
  // Setting allocated to size leaves no spare byte, so DetachString has to grow the buffer before
  // it can write the terminator.
  buffer.allocated = buffer.size;
  text = DynBuf_DetachString(&buffer);
  EXPECT_STREQ(text, "full");
  std::free(text);
}

TEST(DynBufTest, AttachDetachTrimAndCopy) {
  DynBuf buffer;
  DynBuf_Init(&buffer);
  // Attach counts only the 5 characters, so strdup's terminator lies outside both size and
  // allocation.
  DynBuf_Attach(&buffer, 5, strdup("hello"));
  EXPECT_EQ(buffer.size, 5u);
  EXPECT_EQ(buffer.allocated, 5u);
  // 5 + 6 = 11 bytes exceed the 5 allocated, so this append grows the buffer.
  ASSERT_TRUE(DynBuf_Append(&buffer, " world", 6));

  DynBuf copy;
  // The copy gets its own memory and the same allocation, not just the same size.
  ASSERT_TRUE(DynBuf_Copy(&buffer, &copy));
  EXPECT_NE(copy.data, buffer.data);
  EXPECT_EQ(copy.allocated, buffer.allocated);
  EXPECT_EQ(std::string(copy.data, copy.size), "hello world");

  // Trim shrinks the copy's allocation to its 11 bytes of content.
  ASSERT_TRUE(DynBuf_Trim(&copy));
  EXPECT_EQ(copy.allocated, 11u);
  copy.size = 0;
  // With size 0, Trim releases the memory entirely rather than keeping an empty block.
  ASSERT_TRUE(DynBuf_Trim(&copy));
  EXPECT_EQ(copy.data, nullptr);
  EXPECT_EQ(copy.allocated, 0u);

  // Detach hands the memory to the caller, who frees it below, and clears data and allocation.
  void* data = DynBuf_Detach(&buffer);
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.allocated, 0u);
  EXPECT_EQ(buffer.size, 11u);  // left as it was
  std::free(data);

  char stack[16];
  // The 16-byte stack array becomes the buffer with size 0.
  DynBuf_InitWithMemory(&buffer, sizeof stack, stack);
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_TRUE(DynBuf_Append(&buffer, "abc", 3));
  // Three bytes fit in the 16, so the data stays in the stack array and no growth happens.
  EXPECT_EQ(buffer.data, stack);
}

TEST(DynArrayTest, CountFollowsTheWidth) {
  DynArray array;
  // An initial count of 3 ints still gets the 128-byte first allocation, which is 32 elements of 4
  // bytes.
  ASSERT_TRUE(DynArray_Init(&array, 3, sizeof(int32_t)));
  EXPECT_EQ(DynArray_Count(&array), 3u);
  EXPECT_EQ(DynArray_AllocCount(&array), 32u);  // 128 bytes
  for (int32_t value : {5, -1, 3}) {
    const size_t count = DynArray_Count(&array);
    // The count must grow first: index count lies inside the array only after SetCount.
    ASSERT_TRUE(DynArray_SetCount(&array, count + 1));
    *static_cast<int32_t*>(DynArray_AddressOf(&array, count)) = value;
  }
  // The first three elements are zeroed here, so the sorted result does not depend on what Init
  // left in them.
  std::memset(DynArray_AddressOf(&array, 0), 0, 3 * sizeof(int32_t));
  // The comparator subtracts the two values; with values this small the difference cannot
  // overflow.
  DynArray_QSort(&array, [](const void* a, const void* b) {
    return *static_cast<const int32_t*>(a) - *static_cast<const int32_t*>(b);
  });
  const auto* values = static_cast<const int32_t*>(DynArray_AddressOf(&array, 0));
  // Three zeros plus 5, -1 and 3, in ascending order.
  EXPECT_EQ(std::vector<int32_t>(values, values + 6), (std::vector<int32_t>{-1, 0, 0, 0, 3, 5}));
  DynArray_Destroy(&array);
}

TEST(DynArrayTest, ZeroWidthAndOverflowingCountsFail) {
  DynArray array;
  // A width of 0 makes Init fail with an empty array, which Destroy still accepts.
  EXPECT_FALSE(DynArray_Init(&array, 1, 0));
  EXPECT_EQ(DynArray_Count(&array), 0u);
  EXPECT_EQ(DynArray_AllocCount(&array), 0u);
  DynArray_Destroy(&array);

  ASSERT_TRUE(DynArray_Init(&array, 0, 16));
  // SIZE_MAX / 8 elements of 16 bytes would need about twice SIZE_MAX bytes, so SetCount fails and
  // the count stays 0.
  EXPECT_FALSE(DynArray_SetCount(&array, SIZE_MAX / 8));
  EXPECT_EQ(DynArray_Count(&array), 0u);
  DynArray_Destroy(&array);
}

TEST(DimArrayTest, AvailableEntriesAndGrowth) {
  DimArray array;
  // Three entries of 8 bytes each, with a valid bit per entry.
  ASSERT_TRUE(DimArray_Init(&array, 3, 8));
  for (uint32_t i = 0; i < 3; ++i) {
    DimArray_SetValid(&array, i, true);
  }
  uint32_t index = 0;
  // Entries 0 to 2 are all valid, so the first free entry from 0 is 3, past the end, and the array
  // grows to 4 entries.
  ASSERT_TRUE(DimArray_GetAvailableEntry(&array, 0, &index));
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(DynArray_Count(&array.array), 4u);
  // The valid bit vector is kept as long as the array's allocation counted in elements.
  EXPECT_EQ(BitVector_NumBits(array.valid), DynArray_AllocCount(&array.array));

  DimArray_SetValid(&array, 3, true);
  DimArray_SetValid(&array, 1, false);
  ASSERT_TRUE(DimArray_GetAvailableEntry(&array, 0, &index));
  // Entry 1 is now invalid, so it is found before the end is reached and the array does not grow.
  EXPECT_EQ(index, 1u);
  ASSERT_TRUE(DimArray_GetAvailableEntry(&array, 2, &index));
  // Entries 2 and 3 are valid, so the search from 2 runs past the 4 entries and grows the array to
  // 5.
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(DynArray_Count(&array.array), 5u);
  // A start past the end comes back as it is.
  ASSERT_TRUE(DimArray_GetAvailableEntry(&array, 9, &index));
  EXPECT_EQ(index, 9u);
  EXPECT_EQ(DynArray_Count(&array.array), 5u);

  ASSERT_TRUE(DimArray_Trim(&array));
  // Trim cuts the bit vector to the 5 entries and keeps the bits already set.
  EXPECT_EQ(BitVector_NumBits(array.valid), 5u);
  EXPECT_TRUE(BitVector_Test(array.valid, 3));
  DimArray_Destroy(&array);
  // Destroy nulls both the bit vector and the array's data.
  EXPECT_EQ(array.valid, nullptr);
  EXPECT_EQ(array.array.buffer.data, nullptr);
}

}  // namespace
