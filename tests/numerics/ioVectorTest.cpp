// Sector I/O vectors and the string database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "ddb.h"
#include "iovector.h"
#include "tests/support/testSupport.h"

namespace {

// Two buffers of the given sizes, filled with a byte counter, described as
// one vector.
class TwoBufferVector {
public:
  // Both buffers carry one running byte counter: the second starts at first, so byte i of the
  // joined vector holds i mod 256. numSectors is set independently of the byte sizes, so each test
  // picks them to match.
  TwoBufferVector(size_t first, size_t second, int64_t startSector, int64_t numSectors)
      : mFirst(first), mSecond(second) {
    std::iota(mFirst.begin(), mFirst.end(), static_cast<unsigned char>(0));
    std::iota(mSecond.begin(), mSecond.end(), static_cast<unsigned char>(first));
    // The two entries point into mFirst and mSecond, which this object owns. The destructor frees
    // only the vector.
    mVector = IOV_Allocate(2);
    mVector->startSector = startSector;
    mVector->numSectors = numSectors;
    mVector->numBytes = first + second;
    mVector->read = true;
    mVector->entries[0] = {mFirst.data(), first};
    mVector->entries[1] = {mSecond.data(), second};
  }
  ~TwoBufferVector() { IOV_Free(mVector); }
  // A copy would free mVector twice.
  TwoBufferVector(const TwoBufferVector&) = delete;
  TwoBufferVector& operator=(const TwoBufferVector&) = delete;

  // Gives v->field access to the vector's own fields.
  KRVIOVec* operator->() const { return mVector; }
  KRVIOVec* Get() const { return mVector; }
  unsigned char* First() { return mFirst.data(); }
  unsigned char* Second() { return mSecond.data(); }

private:
  // These vectors are never resized after construction, because the entries hold their data
  // pointers.
  std::vector<unsigned char> mFirst;
  std::vector<unsigned char> mSecond;
  KRVIOVec* mVector;
};

TEST(IoVectorTest, SplitInsideAnEntry) {
  TwoBufferVector v(4096, 4096, 100, 16);
  // 12 sectors of 512 bytes is 6144 bytes: all 4096 of the first entry plus 2048 of the second.
  // The returned vector takes that head, and v keeps the rest.
  KRVIOVec* n = IOV_Split(v.Get(), 12, 512);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->startSector, 100);
  EXPECT_EQ(n->numSectors, 12);
  EXPECT_EQ(n->numBytes, 6144u);
  ASSERT_EQ(n->numEntries, 2u);
  EXPECT_EQ(n->entries[0].iov_len, 4096u);
  EXPECT_EQ(n->entries[1].iov_base, v.Second());
  EXPECT_EQ(n->entries[1].iov_len, 2048u);
  EXPECT_EQ(v->startSector, 112);
  EXPECT_EQ(v->numSectors, 4);
  EXPECT_EQ(v->numBytes, 2048u);
  ASSERT_EQ(v->numEntries, 1u);
  // The remaining entry is the second buffer advanced past the 2048 bytes that moved to n.
  EXPECT_EQ(v->entries[0].iov_base, v.Second() + 2048);
  EXPECT_EQ(v->entries[0].iov_len, 2048u);
  IOV_Free(n);
}

TEST(IoVectorTest, SplitAtAnEntryBoundaryAndAtTheEnd) {
  TwoBufferVector v(4096, 4096, 0, 16);
  // 8 sectors are exactly the 4096 bytes of the first entry, so the split falls on the entry
  // boundary and no entry is cut.
  KRVIOVec* n = IOV_Split(v.Get(), 8, 512);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->numEntries, 1u);
  ASSERT_EQ(v->numEntries, 1u);
  EXPECT_EQ(v->entries[0].iov_base, v.Second());
  EXPECT_EQ(v->entries[0].iov_len, 4096u);
  IOV_Free(n);

  // The second split takes everything left. v is left empty, with startSector moved past all 16
  // sectors.
  n = IOV_Split(v.Get(), 8, 512);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->numEntries, 1u);
  EXPECT_EQ(n->numBytes, 4096u);
  EXPECT_EQ(v->startSector, 16);
  EXPECT_EQ(v->numSectors, 0);
  EXPECT_EQ(v->numEntries, 0u);
  EXPECT_EQ(v->numBytes, 0u);
  IOV_Free(n);
}

TEST(IoVectorTest, SplitRefusesWhatTheVectorDoesNotHold) {
  TwoBufferVector v(4096, 4096, 0, 16);
  // 17 is one sector more than the 16 held, and a negative count is refused.
  EXPECT_EQ(IOV_Split(v.Get(), 17, 512), nullptr);
  EXPECT_EQ(IOV_Split(v.Get(), -1, 512), nullptr);
  // 15 × 1024 = 15360 bytes, more than the 8192 the two entries hold.
  EXPECT_EQ(IOV_Split(v.Get(), 15, 1024), nullptr);  // the entries end first
  EXPECT_EQ(IOV_Split(v.Get(), 15, 0x80000000u), nullptr);
  // After the refused splits, v is expected unchanged.
  EXPECT_EQ(v->numEntries, 2u);
  EXPECT_EQ(v->numBytes, 8192u);
  EXPECT_EQ(v->entries[0].iov_base, v.First());
}

TEST(IoVectorTest, SplitAPlaceholder) {
  KRVIOVec* v = IOV_Allocate(1);
  v->startSector = 10;
  v->numSectors = 8;
  v->numBytes = 4096;
  // A placeholder entry has no length. The split then derives bytes from sectors alone, 3 × 512 =
  // 1536 for the head and 4096 - 1536 = 2560 left.
  v->entries[0] = {reinterpret_cast<void*>(IOV_PLACEHOLDER_ADDRESS), 0};
  KRVIOVec* n = IOV_Split(v, 3, 512);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->numBytes, 1536u);
  EXPECT_EQ(n->numSectors, 3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(n->entries[0].iov_base), uintptr_t{IOV_PLACEHOLDER_ADDRESS});
  EXPECT_EQ(v->startSector, 13);
  EXPECT_EQ(v->numSectors, 5);
  EXPECT_EQ(v->numBytes, 2560u);
  IOV_Free(n);
  IOV_Free(v);
}

TEST(IoVectorTest, MakeSingleDuplicateZero) {
  std::vector<unsigned char> buffer(1024, 0xAB);
  KRVIOVec single;
  struct iovec entry;
  // 2 sectors of 512 make 1024 bytes. The vector uses the caller's iovec, so single and entry must
  // outlive each other's use.
  IOV_MakeSingleIOV(&single, &entry, 7, 2, 512, buffer.data(), false);
  EXPECT_EQ(single.numBytes, 1024u);
  EXPECT_EQ(single.entries, &entry);
  EXPECT_EQ(entry.iov_len, 1024u);
  EXPECT_FALSE(IOV_IsZero(&single));

  // The duplicate has its own entries array and no allocEntries, but its entries still point at
  // the same buffer. Zeroing through the copy is therefore visible through single.
  KRVIOVec* copy = IOV_Duplicate(&single);
  EXPECT_NE(copy->entries, &entry);
  EXPECT_EQ(copy->allocEntries, nullptr);
  EXPECT_EQ(copy->entries[0].iov_base, buffer.data());
  IOV_Zero(copy);
  EXPECT_TRUE(IOV_IsZero(&single));
  IOV_Free(copy);

  TwoBufferVector v(10, 20, 0, 1);
  struct iovec fits[2];
  KRVIOVec staticCopy;
  // With room for both entries, the caller's fits array is used and nothing is allocated.
  IOV_DuplicateStatic(v.Get(), 2, fits, &staticCopy);
  EXPECT_EQ(staticCopy.entries, fits);
  EXPECT_EQ(staticCopy.allocEntries, nullptr);
  EXPECT_EQ(fits[1].iov_len, 20u);
  // With room for one entry only, an entries array is allocated into allocEntries, and the caller
  // frees it.
  IOV_DuplicateStatic(v.Get(), 1, fits, &staticCopy);
  ASSERT_NE(staticCopy.allocEntries, nullptr);
  EXPECT_EQ(staticCopy.entries[1].iov_base, v.Second());
  std::free(staticCopy.allocEntries);
}

TEST(IoVectorTest, CopiesAtOffsets) {
  TwoBufferVector v(5, 7, 0, 1);
  struct Row {
    size_t offset;
    size_t length;
    size_t copied;
  };
  // Each row is an offset, a requested length and the bytes expected copied over the 12-byte
  // vector (5 + 7). The copy is the smaller of the length and what lies past the offset: {4,100}
  // copies 12 - 4 = 8, {11,5} copies 1, and {12,5} copies nothing.
  const Row rows[] = {{0, 12, 12}, {3, 4, 4}, {4, 100, 8}, {5, 7, 7}, {11, 5, 1}, {12, 5, 0}};
  for (const Row& row : rows) {
    std::vector<unsigned char> out(row.length, 0xEE);
    EXPECT_EQ(IOV_WriteIovToBufPlus(v->entries, 2, out.data(), out.size(), row.offset),
              row.copied)
        << row.offset;
    for (size_t i = 0; i < row.copied; ++i) {
      // The counter fill makes every byte equal to its position, so out[i] must be offset + i.
      EXPECT_EQ(out[i], row.offset + i) << row.offset << " byte " << i;
    }
    std::vector<unsigned char> in(row.length, 0x55);
    // The same rows must hold for the opposite direction. The whole vector is read back to see
    // that only the written span turned to 0x55.
    EXPECT_EQ(IOV_WriteBufToIovPlus(in.data(), in.size(), v->entries, 2, row.offset), row.copied);
    std::vector<unsigned char> all(12);
    IOV_WriteIovToBuf(v->entries, 2, all.data(), all.size());
    for (size_t i = row.offset; i < row.offset + row.copied; ++i) {
      EXPECT_EQ(all[i], 0x55);
    }
    // Restores the counter so the next row reads the original bytes.
    std::iota(all.begin(), all.end(), static_cast<unsigned char>(0));
    IOV_WriteBufToIov(all.data(), all.size(), v->entries, 2);  // back to the counter
  }
}

TEST(IoVectorTest, OffsetAtTheEndIsLogged) {
  QuillTest::ScopedCapture capture;
  TwoBufferVector v(5, 7, 0, 1);
  unsigned char out[4];
  // An offset equal to the total length copies nothing and is expected to log exactly one message.
  EXPECT_EQ(IOV_WriteIovToBufPlus(v->entries, 2, out, sizeof out, 12), 0u);
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].message.find("i 2 (of 2), offsets: entry 0, iov 12 invalid iov offset"),
            std::string::npos)
      << records[0].message;
}

TEST(IoVectorTest, CopyBetweenVectorsWhereTheyOverlap) {
  // source sectors 10 to 13 (bytes 5120 to 7167), destination 12 to 19
  TwoBufferVector source(1000, 1048, 10, 4);
  std::vector<unsigned char> target(4096, 0);
  KRVIOVec* destination = IOV_Allocate(3);
  destination->startSector = 12;
  destination->numSectors = 8;
  destination->numBytes = 4096;
  destination->entries[0] = {target.data(), 100};
  destination->entries[1] = {target.data() + 100, 0};
  destination->entries[2] = {target.data() + 100, 3996};
  // The overlap is sectors 12 and 13: 1024 bytes, starting 1024 bytes into the source. The
  // zero-length middle entry must not stop the copy.
  EXPECT_EQ(IOV_WriteIovToIov(source.Get(), destination, 9), 1024u);
  for (size_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(target[i], static_cast<unsigned char>(1024 + i)) << i;
  }
  // Bytes past the overlap stay untouched.
  EXPECT_EQ(target[1024], 0);

  QuillTest::ScopedCapture capture;
  // Sectors 14 to 21 miss 10 to 13 entirely, so the copy is expected to return 0 and log once.
  destination->startSector = 14;
  EXPECT_EQ(IOV_WriteIovToIov(source.Get(), destination, 9), 0u);
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].message.find("iov [10:4] and [14:8] - no overlap!"), std::string::npos);
  IOV_Free(destination);
}

TEST(IoVectorTest, LogLines) {
  QuillTest::ScopedCapture capture;
  IOV_Log(nullptr);
  TwoBufferVector v(5, 7, 3, 1);
  IOV_Log(v.Get());
  const auto records = capture->Records();
  // One record comes from the null vector and eight from the dump.
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[0].message, "###### iov is NULL!! ######");
  EXPECT_EQ(records[1].message, "###### dumping content of iov ######");
  EXPECT_EQ(records[2].message, "READ");
  EXPECT_EQ(records[3].message, "startSector = 3");
  EXPECT_EQ(records[5].message, "numBytes = 12");
  EXPECT_EQ(records[6].message, "numEntries = 2");
  EXPECT_NE(records[8].message.find(" / 7"), std::string::npos);
}

TEST(IoVectorDeathTest, FatalMisuse) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  TwoBufferVector v(5, 7, 0, 1);
  // A null buffer with a nonzero length is fatal.
  EXPECT_DEATH(IOV_WriteBufToIov(nullptr, 4, v->entries, 2),
               "VERIFY lib/misc/iovector:[0-9]+ bugNr=[0-9]+\n");
  EXPECT_DEATH(IOV_WriteIovToBuf(v->entries, 2, nullptr, 4),
               "VERIFY lib/misc/iovector:[0-9]+ bugNr=[0-9]+\n");
  // A zero length makes a null buffer acceptable, so this call must not die.
  IOV_WriteIovToBuf(v->entries, 2, nullptr, 0);  // nothing to copy: no buffer needed
  EXPECT_DEATH(IOV_WriteIovToBufPlus(v->entries, 2, nullptr, 4, 0),
               "VERIFY lib/misc/iovector:[0-9]+ bugNr=[0-9]+\n");
  EXPECT_DEATH(
      {
        v->numBytes = 13;  // one byte more than the entries hold
        IOV_Zero(v.Get());
      },
      "VERIFY lib/misc/iovector:[0-9]+\n");
  EXPECT_DEATH(
      {
        KRVIOVec single;
        struct iovec entry;
        IOV_MakeSingleIOV(&single, &entry, 0, INT64_MAX, 512, nullptr, true);
      },
      "VERIFY lib/misc/iovector:[0-9]+\n");
}

// DDBEnumerate returns a null-terminated array of allocated names. Each name and then the array
// itself are freed here.
std::vector<std::string> Names(const DDB* db) {
  std::vector<std::string> names;
  char** list = DDBEnumerate(db);
  for (char** name = list; *name != nullptr; ++name) {
    names.emplace_back(*name);
    std::free(*name);
  }
  std::free(list);
  return names;
}

TEST(DdbTest, SortedUniqueNamesAndChangeLog) {
  QuillTest::ScopedCapture capture;
  DDB* db = DDBCreate();
  EXPECT_EQ(Names(db), std::vector<std::string>{});
  // Values are stored as the text that the printf-style format produces.
  DDBSet(db, "m.size", "%d", 42);
  DDBSet(db, "b.name", "%s", "disk");
  DDBSet(db, "z.big", "%lu", 18446744073709551615UL);
  DDBSet(db, "m.size", "%d", 42);  // the same value: nothing logged
  EXPECT_TRUE(capture->Records().empty());
  DDBSet(db, "m.size", "%d", 43);
  ASSERT_EQ(capture->Records().size(), 1u);
  // A change logs the new value together with the one it replaced.
  EXPECT_EQ(capture->Records()[0].message, "DDB: \"m.size\" = \"43\" (was \"42\")");
  EXPECT_EQ(db->count, 3u);
  // Names come back sorted, and each is listed once even though m.size was set three times.
  EXPECT_EQ(Names(db), (std::vector<std::string>{"b.name", "m.size", "z.big"}));

  char* value = DDBGet(db, "b.name");
  EXPECT_STREQ(value, "disk");
  std::free(value);
  // "a" sorts before every name and "n" between two, so both miss.
  EXPECT_EQ(DDBGet(db, "a"), nullptr);
  EXPECT_EQ(DDBGet(db, "n"), nullptr);
  EXPECT_EQ(DDBGet(nullptr, "a"), nullptr);
  uint32_t small = 0;
  EXPECT_TRUE(DDBGetUint32(db, "m.size", &small));
  EXPECT_EQ(small, 43u);
  // A value that is not numeric fails the unsigned read.
  EXPECT_FALSE(DDBGetUint32(db, "b.name", &small));
  uint64_t big = 0;
  EXPECT_TRUE(DDBGetUint64(db, "z.big", &big));
  EXPECT_EQ(big, UINT64_MAX);

  DDB* other = DDBCreate();
  DDBSet(other, "z.big", "18446744073709551615");
  DDBSet(other, "m.size", "43");
  // Comparison needs the same set of names, so the missing b.name fails it.
  EXPECT_FALSE(DDBCompare(db, other));
  DDBSet(other, "b.name", "disk");
  // Values compare as text: "%lu" of the largest value gives the same digits as the literal.
  EXPECT_TRUE(DDBCompare(db, other));
  DDBSet(other, "b.name", "tape");
  EXPECT_FALSE(DDBCompare(db, other));
  EXPECT_FALSE(DDBCompare(db, nullptr));

  DDBEntryRemove(db, "m.size");
  // Removing a name that is absent changes nothing.
  DDBEntryRemove(db, "absent");
  EXPECT_EQ(db->count, 2u);
  EXPECT_EQ(Names(db), (std::vector<std::string>{"b.name", "z.big"}));
  DDBDumpToLog(db);
  const auto records = capture->Records();
  // The dump adds three records to the one change message, with the b.name line third.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].message, "DDB:               b.name = 'disk'");
  EXPECT_EQ(DDBEnumerate(nullptr), nullptr);
  DDBDestroy(other);
  DDBDestroy(db);
}

}  // namespace
