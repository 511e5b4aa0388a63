// Guest statistics validation from small byte arrays, and histograms.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "guestStats.h"
#include "histogram.h"
#include "tests/support/testSupport.h"

namespace {

struct Message {
  int level;
  std::string text;
};

// A function-local static gives the collector one shared list, which SetUp and each row clear.
std::vector<Message>& Messages() {
  static std::vector<Message> messages;
  return messages;
}

// Formats into 512 bytes, enough for every expected message, and stores the level alongside the
// text.
__attribute__((format(printf, 2, 0))) void Collect(int level, const char* format,
                                                  va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  Messages().push_back({level, text});
}

// Little-endian stats built up in order.
class Stats {
public:
  // A stat header: a 32-bit mask written least significant byte first.
  Stats& Mask(uint32_t mask) { return Le(mask, 4); }
  // A datum with a two-byte length prefix followed by the bytes exactly as given, with no
  // terminator added.
  Stats& Bytes(const std::string& value) {
    Le(value.size(), 2);
    mBytes.insert(mBytes.end(), value.begin(), value.end());
    return *this;
  }
  // An integer datum: a two-byte length equal to size, then the low size bytes of value; with size
  // 0 only the length is written.
  Stats& Uint(uint64_t value, size_t size) {
    Le(size, 2);
    return Le(value, size);
  }
  // Unframed bytes, for buffers too short to hold a proper header or datum.
  Stats& Raw(const std::string& bytes) {
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const std::vector<unsigned char>& Data() const { return mBytes; }

private:
  // Appends the low size bytes of value, lowest first.
  Stats& Le(uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      mBytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    return *this;
  }
  std::vector<unsigned char> mBytes;
};

// Header bits used by the rows. Each set bit is followed by one datum, and the data appear in
// ascending bit order, as WellFormedBuffers relies on.
constexpr uint32_t kNs = 1u << 1, kId = 1u << 2, kType = 1u << 3, kUnits = 1u << 5,
                   kValue = 1u << 7;
const std::string kNamespace("ns\0", 3);  // 5 bytes as a datum

class GuestStatsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Messages().clear();
    GuestStats_InitTransport(Collect);
  }
  // Removes the message function so later tests drop messages unless they install their own.
  void TearDown() override { GuestStats_InitTransport(nullptr); }
};

// The type-0 message carries no offset; an 8-byte type datum is reported in full as 4294967296;
// and a zero-size units datum reads as unit 0.
TEST_F(GuestStatsTest, EveryMessageOnce) {
  struct Row {
    const char* what;
    Stats stats;
    bool valid;
    int level;
    std::string message;
  };
  // Offsets count from the buffer start: 4 is the first datum after the mask, 7 follows a
  // three-byte type datum, and 9 and 12 add the five-byte namespace. In "datum entry", the length
  // 5 promises five bytes but only three follow, so the minimum is 2 + 5. Notes and the empty
  // namespace use level 9; every other fault uses 8.
  const Row rows[] = {
      {"short header", Stats().Raw("abc"), false, 8,
       "GuestStats: Guest stat dataSize (3 bytes) smaller than stat header size (4 bytes)?\n"},
      {"no datum", Stats().Mask(kNs).Bytes(kNamespace).Mask(0), false, 8,
       "GuestStats: No datum flags set in stat header? offset=9\n"},
      {"datum header", Stats().Mask(kNs).Raw("x"), false, 8,
       "GuestStats: Datum header too small, found 1 bytes, expected min 2 bytes\n"},
      {"datum entry", Stats().Mask(kNs).Raw(std::string("\x05\x00" "abc", 5)), false, 8,
       "GuestStats: Datum entry too small, found 5 bytes, expected min 7 bytes\n"},
      {"empty namespace", Stats().Mask(kNs).Bytes(std::string("\0", 1)), false, 9,
       "GuestStats: Illegal empty string for type=namespace, len=1, offset=4\n"},
      {"unterminated", Stats().Mask(kNs).Bytes("ab"), false, 8,
       "GuestStats: Missing NUL terminator for namespace, len=2, offset=4\n"},
      {"not UTF-8", Stats().Mask(kNs).Bytes(std::string("\xff\0", 2)), false, 8,
       "GuestStats: Invalid UTF8 string value for namespace, len=2, offset=4\n"},
      {"starting NUL", Stats().Mask(kNs).Bytes(std::string("\0a\0", 3)), false, 8,
       "GuestStats: Starting NUL for namespace, len=3, offset=4\n"},
      {"id first", Stats().Mask(kId).Uint(7, 1).Mask(kNs).Bytes(kNamespace), false, 8,
       "GuestStats: Id without namespace for stat, offset=4\n"},
      {"id 1", Stats().Mask(kNs | kId).Bytes(kNamespace).Uint(1, 1), false, 8,
       "GuestStats: Invalid id, found=1, offset=9\n"},
      {"id of 3 bytes", Stats().Mask(kNs | kId).Bytes(kNamespace).Uint(0x1234, 3), false, 8,
       "GuestStats: Invalid dataSize for UInt datum, found=3, offset=9\n"},
      {"units 0", Stats().Mask(kUnits).Uint(0, 0), false, 8,
       "GuestStats: Invalid unit, found=0, offset=4\n"},
      {"type beyond 32 bits", Stats().Mask(kType).Uint(uint64_t{1} << 32, 8), false, 8,
       "GuestStats: Invalid value type, found=4294967296, offset=4\n"},
      {"type 0", Stats().Mask(kType).Uint(0, 1), false, 8, "GuestStats: Invalid type for stat.\n"},
      {"nil with a value", Stats().Mask(kType | kValue).Uint(1, 1).Uint(0, 1), false, 8,
       "GuestStats: Unexpected value present for NIL stat, valueSize=1, offset=7\n"},
      {"type 4, 4 bytes", Stats().Mask(kType | kValue).Uint(4, 1).Uint(9, 4), false, 8,
       "GuestStats: Invalid valueSize for int stat, found=4, offset=7\n"},
      {"float of 8 bytes", Stats().Mask(kType | kValue).Uint(10, 1).Uint(0, 8), false, 8,
       "GuestStats: Invalid valueSize for floating point stat, found=8, offset=7\n"},
      {"string stat", Stats().Mask(kType | kValue).Uint(12, 1).Bytes("ab"), false, 8,
       "GuestStats: Missing NUL terminator for stat, len=2, offset=7\n"},
      // Valid ones end with a note.
      {"type 8, 4 bytes", Stats().Mask(kNs | kType | kValue).Bytes(kNamespace).Uint(8, 1).Uint(9, 4),
       true, 9, "GuestStats: Obtained stat type 8, typeSize=4, offset=12\n"},
      {"empty string stat",
       Stats().Mask(kType | kValue).Uint(12, 1).Bytes(std::string("\0", 1)), true, 9,
       "GuestStats: Obtained stat type 12, typeSize=1, offset=7\n"},
      {"double of 4 bytes", Stats().Mask(kType | kValue).Uint(11, 1).Uint(0, 4), true, 9,
       "GuestStats: Obtained stat type 11, typeSize=4, offset=7\n"},
      {"unknown type", Stats().Mask(kType).Uint(14, 1), true, 9,
       "GuestStats: Unknown value type for stat, found=14, offset=4\n"},
  };
  // Messages are cleared before each row so that each row shows its verdict and exactly one
  // message of its own.
  for (const Row& row : rows) {
    Messages().clear();
    EXPECT_EQ(GuestStats_ValidateData(row.stats.Data().data(), row.stats.Data().size()), row.valid)
        << row.what;
    ASSERT_EQ(Messages().size(), 1u) << row.what;
    EXPECT_EQ(Messages()[0].level, row.level) << row.what;
    EXPECT_EQ(Messages()[0].text, row.message) << row.what;
  }
}

TEST_F(GuestStatsTest, WellFormedBuffers) {
  // A null, empty buffer is valid and produces no message.
  EXPECT_TRUE(GuestStats_ValidateData(nullptr, 0));
  // A namespace in one stat serves ids of later ones; uninterpreted bits are
  // skipped; a stat without a type has no type check.
  const Stats stats = Stats()
                          .Mask(kNs | 1u | (1u << 31))
                          .Uint(0, 0)
                          .Bytes(kNamespace)
                          .Bytes("anything")
                          .Mask(kId | kUnits)
                          .Uint(2, 8)
                          .Uint(0xFFFFFFFF, 4);
  // The first mask sets bits 0, 1 and 31, so its data are an empty datum, the namespace, and an
  // unterminated string that is skipped unread. The second stat's id 2 passes because the
  // namespace came earlier, and its 4-byte units value 0xFFFFFFFF is accepted.
  EXPECT_TRUE(GuestStats_ValidateData(stats.Data().data(), stats.Data().size()));
  // Stats with no type datum produce no note, unlike the valid rows above.
  EXPECT_TRUE(Messages().empty());
}

TEST_F(GuestStatsTest, Readers) {
  // Read little-endian, these bytes give −2 at 1, 2 or 4 bytes and 0x7FFFFFFFFFFFFFFE at 8 bytes;
  // a size of 0 reads as 0.
  const unsigned char bytes[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // Both start at 1 so that a size-0 read must actually write 0.
  int64_t signedValue = 1;
  uint64_t unsignedValue = 1;
  const struct {
    size_t size;
    int64_t signedExpected;
    uint64_t unsignedExpected;
  } rows[] = {{0, 0, 0},
              {1, -2, 0xFE},
              {2, -2, 0xFFFE},
              {4, -2, 0xFFFFFFFE},
              {8, INT64_MAX - 1, 0x7FFFFFFFFFFFFFFE}};
  for (const auto& row : rows) {
    ASSERT_TRUE(GuestStats_ReadIntDatum(bytes, row.size, 0, &signedValue));
    EXPECT_EQ(signedValue, row.signedExpected) << row.size;
    ASSERT_TRUE(GuestStats_ReadUintDatum(bytes, row.size, 0, &unsignedValue));
    EXPECT_EQ(unsignedValue, row.unsignedExpected) << row.size;
  }
  // 5 is not an integer width, so the read fails and logs the offset argument 3.
  EXPECT_FALSE(GuestStats_ReadIntDatum(bytes, 5, 3, &signedValue));
  const float single = 1.5f;
  const double twice = -2.25;
  double floatValue = 1;
  // Size 4 is read as a float and size 8 as a double, both returned as double; size 0 accepts a
  // null pointer and gives 0.0.
  ASSERT_TRUE(GuestStats_ReadFloatDatum(&single, 4, 0, &floatValue));
  EXPECT_EQ(floatValue, 1.5);
  ASSERT_TRUE(GuestStats_ReadFloatDatum(&twice, 8, 0, &floatValue));
  EXPECT_EQ(floatValue, -2.25);
  ASSERT_TRUE(GuestStats_ReadFloatDatum(nullptr, 0, 0, &floatValue));
  EXPECT_EQ(floatValue, 0.0);
  EXPECT_FALSE(GuestStats_ReadFloatDatum(bytes, 2, 6, &floatValue));
  // Only the two failed reads log anything; successful reads stay silent.
  ASSERT_EQ(Messages().size(), 2u);
  EXPECT_EQ(Messages()[0].text, "GuestStats: Invalid dataSize for Int datum, found=5, offset=3\n");
  EXPECT_EQ(Messages()[1].text,
            "GuestStats: Invalid dataSize for Float datum, found=2, offset=6\n");
}

TEST_F(GuestStatsTest, WithoutAMessageFunctionMessagesAreDropped) {
  // With a null message function a bad buffer still returns false, but nothing is collected.
  GuestStats_InitTransport(nullptr);
  const unsigned char shortBuffer[3] = {1, 2, 3};
  EXPECT_FALSE(GuestStats_ValidateData(shortBuffer, sizeof shortBuffer));
  EXPECT_TRUE(Messages().empty());
}

// Copies the bucket counts in order so that a whole histogram can be compared in one EXPECT.
std::vector<uint64_t> Counts(const Histogram* h) {
  std::vector<uint64_t> counts;
  for (uint32_t i = 0; i < h->numBuckets; ++i) {
    counts.push_back(h->buckets[i].count);
  }
  return counts;
}

TEST(HistogramTest, LinearBuckets) {
  // 0 to 99 in 10 buckets of width 10: 95 and the above-range 150 both land in the last bucket, 5
  // in the first, and −1, below the minimum, is not counted, so totalCount is 3.
  Histogram* h = Hist_Init("h", 0, 99, 10, false, 0);
  ASSERT_NE(h, nullptr);
  for (int64_t sample : {95, 150, 5, -1}) {
    Hist_AddEntry(sample, h);
  }
  EXPECT_EQ(Counts(h), (std::vector<uint64_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(h->totalCount, 3u);
  Hist_Cleanup(h);

  // Asking for 0 buckets yields 2.
  h = Hist_Init("two", 0, 99, 0, false, 0);
  EXPECT_EQ(h->numBuckets, 2u);
  Hist_Cleanup(h);

  // A minimum above the maximum is refused with nullptr.
  EXPECT_EQ(Hist_Init("reversed", 10, 9, 4, false, 0), nullptr);

  h = Hist_Init("narrow", 0, 3, 10, true, 0);  // fewer values than buckets
  EXPECT_EQ(h->bucketWidth, 1u);
  EXPECT_EQ(h->combineThreshold, 10u);
  // Four values over 10 buckets give width 1, so 0 and 3 get buckets of their own and 20 goes to
  // the last bucket; the combine threshold of 0 reads back as 10.
  for (int64_t sample : {0, 3, 20}) {
    Hist_AddEntry(sample, h);
  }
  EXPECT_EQ(Counts(h), (std::vector<uint64_t>{1, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
  Hist_Cleanup(h);

  // The full int64_t range in 4 buckets of 2^62 each, so INT64_MIN, −1, 0 and INT64_MAX fall one
  // per bucket without the span overflowing.
  h = Hist_Init("whole", INT64_MIN, INT64_MAX, 4, false, 0);
  for (int64_t sample : {INT64_MIN, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    Hist_AddEntry(sample, h);
  }
  EXPECT_EQ(Counts(h), (std::vector<uint64_t>{1, 1, 1, 1}));
  Hist_Cleanup(h);
}

TEST(HistogramTest, LinearLogLines) {
  QuillTest::ScopedCapture capture;
  // Buckets of width 10 from −10. The log labels buckets by offset from the minimum, so the bucket
  // holding −5 and −3 prints as [0 - 10), and the open last bucket carries a "+".
  Histogram* h = Hist_Init("lat", -10, 89, 10, false, 0);
  for (int64_t sample : {-5, -3, 85}) {
    Hist_AddEntry(sample, h);
  }
  // The second argument is printed after the name; empty buckets get no line.
  Hist_Log(h, 3);
  // Turning on combine afterwards, with threshold 2, makes the next log merge buckets into a
  // single line.
  h->combine = 1;
  h->combineThreshold = 2;
  Hist_AddEntry(-10, h);
  Hist_AddEntry(15, h);  // bucket 2 joins bucket 0's group
  // The merged line covers all five samples: (−5 − 3 + 85 − 10 + 15) / 5 = 16.40.
  Hist_Log(h, 4);
  Hist_Cleanup(h);
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message,
            "lat 3     3 [    0 -    10 ) count:    2 (66.67%) min/avg/max: -5/-4.00/-3");
  EXPECT_EQ(records[1].message,
            "lat 3     3 [   90 -   100+) count:    1 (33.33%) min/avg/max: 85/85.00/85");
  EXPECT_EQ(records[2].message,
            "lat 4     5 [    0 -   100+) count:    5 (100.00%) min/avg/max: -10/16.40/85");
}

TEST(HistogramTest, LogarithmsAndBack) {
  // Logarithms count 256 per doubling: 2 gives 256, and 1024 gives 10 × 256.
  EXPECT_EQ(HistLog_Logarithm(1), 0u);
  EXPECT_EQ(HistLog_Logarithm(2), 256u);
  EXPECT_EQ(HistLog_Logarithm(1024), 2560u);
  // Values keep about nine significant bits: 2^8.5 ≈ 362.04 gives 362, and 2^(63 + 255/256) ≈
  // 1.9946 × 2^63 comes out as 511 << 55.
  const std::pair<uint32_t, uint64_t> rows[] = {
      {0, 1}, {256, 2}, {2048, 256}, {2048 + 128, 362}, {2560, 1024},
      {63 * 256, uint64_t{1} << 63}, {63 * 256 + 255, uint64_t{511} << 55},
      {64 * 256, UINT64_MAX}};  // beyond any logarithm of a 64-bit value: saturated
  for (const auto& [logarithm, value] : rows) {
    EXPECT_EQ(HistLog_Value(logarithm), value) << logarithm;
  }
}

TEST(HistogramTest, LogarithmicBuckets) {
  QuillTest::ScopedCapture capture;
  // 1 fills the first bucket, printed [1 - 2); 1024 and above fall into the open last bucket,
  // printed [512 - 1024+).
  HistogramLog* h = HistLog_Init("io", 1, 2, 10, false, 0);
  for (uint64_t sample : {uint64_t{1}, uint64_t{1024}, uint64_t{1024}, UINT64_MAX}) {
    HistLog_AddEntry(sample, h);
  }
  EXPECT_EQ(Counts(&h->linear), (std::vector<uint64_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 3}));
  HistLog_Log(h, 1);
  HistLog_Cleanup(h);
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "io 1     4 [      1 -       2 ) count:    1 (25.00%) min/gavg/max: 1/1/1");
  // Only the prefix up to "gavg/" is compared, so the geometric average and maximum, with
  // UINT64_MAX among the samples, are left unpinned.
  EXPECT_EQ(records[1].message.substr(0, 62),
            "io 1     4 [    512 -    1024+) count:    3 (75.00%) min/gavg/");
}

}  // namespace
