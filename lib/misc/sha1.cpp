/*
 * Computes SHA-1 digests incrementally. Init loads the starting state, Update buffers input and
 * runs each full 64-byte block through Transform, and Final pads, appends the bit length and
 * writes the state words big-endian as the digest. The context holds five state words, a 64-bit
 * bit count split across two words with the high word in count[1], and up to 63 buffered bytes.
 * Final zeroes the context, so Init must run again before it is reused.
 */
#include "sha1.h"

#include <cstring>

namespace {

uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Transform(uint32_t state[5], const unsigned char block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
           uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) {
    w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f;
    uint32_t k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

extern "C" {

void KRV_SHA1Init(KRV_SHA1_CTX* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->count[0] = 0;
  context->count[1] = 0;
}

void KRV_SHA1Update(KRV_SHA1_CTX* context, const unsigned char* data, size_t length) {
  if (length == 0) {
    return;
  }
  // The buffered byte count is the old bit count divided by 8, modulo 64, so it must be read
  // before the count grows.
  const size_t used = (context->count[0] >> 3) & 0x3F;
  const uint64_t bits = (uint64_t{context->count[1]} << 32 | context->count[0]) +
                        (static_cast<uint64_t>(length) << 3);
  context->count[0] = static_cast<uint32_t>(bits);
  context->count[1] = static_cast<uint32_t>(bits >> 32);

  size_t offset = 0;
  if (used != 0) {
    const size_t room = 64 - used;
    if (length < room) {
      std::memcpy(context->buffer + used, data, length);
      return;
    }
    std::memcpy(context->buffer + used, data, room);
    Transform(context->state, context->buffer);
    offset = room;
  }
  // Whole blocks are hashed straight from the caller's data; only a tail under 64 bytes is copied.
  for (; length - offset >= 64; offset += 64) {
    Transform(context->state, data + offset);
  }
  if (length != offset) {
    std::memcpy(context->buffer, data + offset, length - offset);
  }
}

void KRV_SHA1Final(unsigned char digest[KRV_SHA1_HASH_LEN], KRV_SHA1_CTX* context) {
  unsigned char lengthBytes[8];
  // The length is captured before padding because the padding calls below add to the count; its
  // bytes are big-endian, high word first.
  for (int i = 0; i < 8; ++i) {
    const uint32_t word = context->count[i < 4 ? 1 : 0];
    lengthBytes[i] = static_cast<unsigned char>(word >> (24 - 8 * (i % 4)));
  }
  const size_t used = (context->count[0] >> 3) & 0x3F;
  // Pads to 56 bytes past a block boundary so that the 8 length bytes end the block: 10 buffered
  // bytes take 46 bytes of padding, while 60 take 60 and fill two blocks.
  const size_t padding = used < 56 ? 56 - used : 120 - used;
  static const unsigned char kPadding[64] = {0x80};
  KRV_SHA1Update(context, kPadding, padding);
  KRV_SHA1Update(context, lengthBytes, 8);
  for (int i = 0; i < KRV_SHA1_HASH_LEN; ++i) {
    digest[i] = static_cast<unsigned char>(context->state[i / 4] >> (24 - 8 * (i % 4)));
  }
  std::memset(context, 0, sizeof *context);
}

}  // extern "C"
