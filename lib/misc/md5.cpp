/*
 * Computes the MD5 digest. MD5Init loads the starting state. MD5Update buffers input in the
 * context's 64-byte block and compresses each full block with Transform. MD5Final pads the input,
 * appends the bit length and writes the 16-byte digest. The context holds the running state, a
 * 64-bit bit count split into two 32-bit words, and the partial block; the block's fill level is
 * derived from the count rather than stored. MD5Final zeroes the context, so MD5Init must run
 * again before it is reused.
 */
#include "md5.h"

#include <cstring>

namespace {

// n stays within 4..23 here, so neither shift reaches 32.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(2^32 * |sin(i + 1)|)
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Message words are read little-endian. Each of the 64 steps mixes one of the four round functions
// with a message word x[g]: step 17 uses x[6] ((5*17+1)%16), step 33 uses x[8] and step 50 uses
// x[14].
void Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
           uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = F(b, c, d);
      g = i;
    } else if (i < 32) {
      f = G(b, c, d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = H(b, c, d);
      g = (3 * i + 5) % 16;
    } else {
      f = I(b, c, d);
      g = (7 * i) % 16;
    }
    const uint32_t rotated = RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    // The four words trade roles at each step; only b takes the new sum.
    b += rotated;
  }
  // The block's result is added onto the state, not stored over it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

extern "C" {

void MD5Init(MD5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bitCount[0] = 0;
  context->bitCount[1] = 0;
}

void MD5Update(MD5Context* context, const unsigned char* data, uint32_t length) {
  if (length == 0) {
    return;
  }
  // Bytes already waiting in the block, taken from the bit count before it grows; 100 bytes hashed
  // so far leave 36.
  const uint32_t used = (context->bitCount[0] >> 3) & 0x3F;
  const uint32_t low = context->bitCount[0] + (length << 3);
  // A wrapped low word carries into the high word. length >> 29 then adds the bits of length * 8
  // that the 32-bit shift dropped: a length of 0x20000000 shifts to 0 and adds 1 to the high word.
  if (low < context->bitCount[0]) {
    ++context->bitCount[1];
  }
  context->bitCount[0] = low;
  context->bitCount[1] += length >> 29;

  uint32_t offset = 0;
  if (used != 0) {
    const uint32_t room = 64 - used;
    // Too little to fill the block, so the input is only buffered.
    if (length < room) {
      std::memcpy(context->block + used, data, length);
      return;
    }
    std::memcpy(context->block + used, data, room);
    Transform(context->state, context->block);
    offset = room;
  }
  // Full blocks are hashed straight from the caller's data; the remainder, under 64 bytes, is
  // buffered.
  for (; length - offset >= 64; offset += 64) {
    Transform(context->state, data + offset);
  }
  if (length != offset) {
    std::memcpy(context->block, data + offset, length - offset);
  }
}

void MD5Final(unsigned char digest[16], MD5Context* context) {
  unsigned char lengthBytes[8];
  // The length is captured before padding, because the padding updates also advance the count.
  for (int i = 0; i < 8; ++i) {
    lengthBytes[i] = static_cast<unsigned char>(context->bitCount[i / 4] >> (8 * (i % 4)));
  }
  const uint32_t used = (context->bitCount[0] >> 3) & 0x3F;
  // Pads to 56 bytes mod 64 so the 8 length bytes end a block. 10 buffered bytes get 46; 60 get
  // 60, making 120 + 8 = 128; 56 get a full 64.
  const uint32_t padding = used < 56 ? 56 - used : 120 - used;
  // 0x80 followed by zeros; padding never asks for more than these 64 bytes.
  static const unsigned char kPadding[64] = {0x80};
  MD5Update(context, kPadding, padding);
  MD5Update(context, lengthBytes, 8);
  // Digest words are written little-endian, state[0] first.
  for (int i = 0; i < 16; ++i) {
    digest[i] = static_cast<unsigned char>(context->state[i / 4] >> (8 * (i % 4)));
  }
  std::memset(context, 0, sizeof *context);
}

}  // extern "C"
