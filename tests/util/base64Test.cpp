// Base64 both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base64.h"

namespace {

// Reinterprets a string literal as the byte pointer the encoders take, without copying, so the
// literal must outlive each use.
const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Pairs a plain text with its expected encoding; both are NUL-terminated, so strlen gives each
// length.
struct Vector {
  const char* plain;
  const char* encoded;
};
// RFC 4648, section 10.
const Vector kVectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};

TEST(Base64Test, StandardVectorsBothWays) {
  for (const Vector& v : kVectors) {
    const size_t size = std::strlen(v.plain);
    // Sixteen characters hold the longest encoding here, eight characters, plus its terminator.
    char encoded[16];
    // Starting at 99 shows whether Encode really writes the length.
    size_t length = 99;
    ASSERT_TRUE(Base64_Encode(Bytes(v.plain), size, encoded, sizeof encoded, &length)) << v.plain;
    EXPECT_STREQ(encoded, v.encoded);
    EXPECT_EQ(length, std::strlen(v.encoded));
    // EncodedLength counts the terminator: "foob" encodes to 8 characters, so 9 is expected.
    EXPECT_EQ(Base64_EncodedLength(Bytes(v.plain), size), std::strlen(v.encoded) + 1);

    uint8_t decoded[16];
    // Decode reads the encoded text up to its terminator, with room for 16 bytes.
    ASSERT_TRUE(Base64_Decode(v.encoded, decoded, sizeof decoded, &length)) << v.encoded;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), v.plain);
    EXPECT_EQ(Base64_DecodedLength(v.encoded, std::strlen(v.encoded)), size);
    EXPECT_TRUE(Base64_ValidEncoding(v.encoded, std::strlen(v.encoded)));
  }
}

TEST(Base64Test, EncodeCapacityEdges) {
  char buffer[9];
  size_t length = 99;
  EXPECT_TRUE(Base64_Encode(Bytes(""), 0, buffer, 1, &length));  // just the terminator
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(length, 0u);
  // With capacity 0 even the empty input fails, since the terminator has nowhere to go.
  EXPECT_FALSE(Base64_Encode(Bytes(""), 0, buffer, 0, &length));
  EXPECT_TRUE(Base64_Encode(Bytes("foob"), 4, buffer, 9, &length));
  EXPECT_STREQ(buffer, "Zm9vYg==");
  length = 99;
  EXPECT_FALSE(Base64_Encode(Bytes("foob"), 4, buffer, 8, &length));  // no room for the NUL
  // A failed Encode resets length to 0 instead of leaving 99.
  EXPECT_EQ(length, 0u);
  // Four output characters for every three bytes of SIZE_MAX - 1 cannot fit in size_t, so the call
  // must refuse; a null length pointer is accepted.
  EXPECT_FALSE(Base64_Encode(Bytes("x"), SIZE_MAX - 1, buffer, sizeof buffer, nullptr));
}

TEST(Base64Test, DecodeRows) {
  struct Case {
    const char* encoded;
    size_t capacity;
    bool ok;
    const char* plain;
  };
  // The rows show that whitespace anywhere is skipped, a bad character fails, decoding stops after
  // padding so trailing text is ignored, a missing pad ("QUI") is accepted, and capacity must
  // cover every decoded byte (3 for "QUJD"; 2 or 0 fails).
  for (const Case& c : {Case{"QUJD", 3, true, "ABC"}, Case{"QU JD", 3, true, "ABC"},
                        Case{"Q\tU\r\nJ\vD\f", 3, true, "ABC"}, Case{"QUJ!", 3, false, ""},
                        Case{"QQ==", 1, true, "A"}, Case{"QQ==trailing!", 1, true, "A"},
                        Case{"QUJD", 2, false, ""}, Case{"QUI", 3, true, "AB"},
                        Case{"", 0, true, ""}, Case{"QUJD", 0, false, ""}}) {
    uint8_t decoded[8];
    size_t length = 99;
    EXPECT_EQ(Base64_Decode(c.encoded, decoded, c.capacity, &length), c.ok) << c.encoded;
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), c.plain) << c.encoded;
    } else {
      // On failure length drops to 0 instead of staying at 99.
      EXPECT_EQ(length, 0u) << c.encoded;
    }
  }
  // A chunk stops at its size even without a terminator.
  uint8_t decoded[8];
  size_t length = 0;
  // Size 4 stops after one group of the eight characters, giving 3 bytes.
  ASSERT_TRUE(Base64_ChunkDecode("QUJDQUJD", 4, decoded, sizeof decoded, &length));
  EXPECT_EQ(length, 3u);

  EXPECT_EQ(Base64_DecodedLength("QQ==", 4), 1u);
  EXPECT_EQ(Base64_DecodedLength("QUJD", 4), 3u);
  EXPECT_EQ(Base64_DecodedLength("=", 1), 0u);
  // ValidEncoding is stricter than Decode: the space that Decode skips makes it false here, as
  // does '-'.
  EXPECT_FALSE(Base64_ValidEncoding("QU JD", 5));
  EXPECT_FALSE(Base64_ValidEncoding("QUJ-", 4));
}

TEST(Base64Test, EasyFormsRoundTripRandomBytes) {
  // A fixed seed keeps failures repeatable; sizes 0 to 69 hit every remainder modulo 3 many times.
  std::mt19937 random(11);
  for (size_t size = 0; size < 70; ++size) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    char* encoded = nullptr;
    ASSERT_TRUE(Base64_EasyEncode(bytes.data(), size, &encoded));
    uint8_t* decoded = nullptr;
    size_t length = 0;
    ASSERT_TRUE(Base64_EasyDecode(encoded, &decoded, &length));
    EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + length), bytes);
    std::free(encoded);
    std::free(decoded);
  }
  // A non-null junk start shows that a failed EasyDecode sets the pointer to nullptr and the
  // length to 0.
  uint8_t* decoded = reinterpret_cast<uint8_t*>(1);
  size_t length = 99;
  EXPECT_FALSE(Base64_EasyDecode("QU*D", &decoded, &length));
  EXPECT_EQ(decoded, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(Base64Test, DecodeFixedOnlyWhenItFits) {
  char buffer[3] = {'x', 'x', 'x'};
  // DecodeFixed takes no length out and succeeds only when the decoded size fits the given 3
  // bytes.
  EXPECT_TRUE(Base64_DecodeFixed("QUJD", buffer, 3));
  EXPECT_EQ(std::string(buffer, 3), "ABC");
  std::memset(buffer, 'x', sizeof buffer);
  // Four decoded bytes do not fit in three; the untouched 'x' shows nothing was written.
  EXPECT_FALSE(Base64_DecodeFixed("QUJDRA==", buffer, 3));
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_FALSE(Base64_DecodeFixed("QU!D", buffer, 3));
}

}  // namespace
