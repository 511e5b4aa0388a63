// MD5 and SHA-1 against their published test vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "md5.h"
#include "sha1.h"

namespace {

// Writes each byte as two lower-case hex digits; pair holds those two digits plus the NUL that
// snprintf adds.
std::string Hex(const unsigned char* bytes, size_t length) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Digests the whole message in one update; the length is narrowed to uint32_t, which every message
// here fits.
std::string Md5(const std::string& message) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, Bytes(message), static_cast<uint32_t>(message.size()));
  unsigned char digest[16];
  MD5Final(digest, &context);
  return Hex(digest, sizeof digest);
}

// Feeds the message in pieces of the given sizes, cycling through them.
std::string Sha1(const std::string& message, const std::vector<size_t>& pieces) {
  KRV_SHA1_CTX context;
  KRV_SHA1Init(&context);
  size_t offset = 0;
  // Cycles through the piece sizes and cuts the last piece to whatever remains; pieces must not be
  // empty, although an empty message skips the loop and never reads it.
  for (size_t i = 0; offset < message.size(); ++i) {
    const size_t take = std::min(pieces[i % pieces.size()], message.size() - offset);
    KRV_SHA1Update(&context, Bytes(message) + offset, take);
    offset += take;
  }
  unsigned char digest[KRV_SHA1_HASH_LEN];
  KRV_SHA1Final(digest, &context);
  return Hex(digest, sizeof digest);
}

// Each row pairs a message with its expected digest in lower-case hex.
TEST(Md5Test, ReferenceSuite) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, digest] : rows) {
    EXPECT_EQ(Md5(message), digest) << '"' << message << '"';
  }
}

TEST(Md5Test, PiecesGiveTheSameDigestAndFinalClearsTheContext) {
  const std::string message(1000, 'q');
  MD5Context context;
  MD5Init(&context);
  // 37 does not divide 64, so piece boundaries fall at varying offsets within the 64-byte blocks;
  // 1000 bytes make 27 full pieces and a final piece of 1 byte.
  for (size_t offset = 0; offset < message.size(); offset += 37) {
    const size_t take = std::min<size_t>(37, message.size() - offset);
    MD5Update(&context, Bytes(message) + offset, static_cast<uint32_t>(take));
  }
  unsigned char digest[16];
  MD5Final(digest, &context);
  EXPECT_EQ(Hex(digest, 16), Md5(message));
  // A value-initialised context is the all-zero pattern that MD5Final is expected to leave behind.
  const MD5Context cleared{};
  EXPECT_EQ(std::memcmp(&context, &cleared, sizeof context), 0);
}

TEST(Sha1Test, ReferenceVectors) {
  // For the empty message the loop never runs, so the piece size 1 is never used.
  EXPECT_EQ(Sha1("", {1}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1("abc", {64}), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", {64}),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // 56 bytes fill the block past the length field; 55 just fit with it.
  EXPECT_EQ(Sha1(std::string(55, 'a'), {7, 3}), Sha1(std::string(55, 'a'), {55}));
}

TEST(Sha1Test, MillionAInOddPieces) {
  const std::string message(1000000, 'a');
  const char* expected = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
  EXPECT_EQ(Sha1(message, {1000000}), expected);
  // These sizes fall short of, match and cross the 64-byte block: 1 + 63 fills exactly one block,
  // and then 65 runs past the next one.
  EXPECT_EQ(Sha1(message, {1, 63, 65, 127, 3, 4099}), expected);
}

TEST(Sha1Test, FinalClearsTheContext) {
  KRV_SHA1_CTX context;
  KRV_SHA1Init(&context);
  KRV_SHA1Update(&context, Bytes("abc"), 3);
  unsigned char digest[KRV_SHA1_HASH_LEN];
  KRV_SHA1Final(digest, &context);
  const KRV_SHA1_CTX cleared{};
  EXPECT_EQ(std::memcmp(&context, &cleared, sizeof context), 0);
}

}  // namespace
