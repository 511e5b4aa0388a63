/*
 * Provides four pseudo-random generators and one source of system random bytes. Random_Simple maps
 * a seed to a value with no state. Random_Fast and the stream functions advance a caller-held
 * 64-bit linear congruential state and permute its old value into 32 output bits. Random_QuickSeed
 * allocates a 25-word table, owned by the caller, that Random_Quick rewrites one word per call.
 * Random_Crypto fills a buffer from the system random device, and the 64-bit variants join two
 * successive outputs, the first as the high half.
 */
#include "random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ombrix/utilityHalf.h"
#include "util.h"

struct rqContext {
  uint32_t x[25];
  uint32_t p;  // the word replaced next
  uint32_t q;  // p + 7, the word mixed in
};

namespace {

constexpr uint64_t kPcgMultiplier = 6364136223846793005ULL;

// Advances the state by multiply-and-add modulo 2^64, then outputs bits of the old state: a
// xorshift of its high bits, rotated right by the state's top 5 bits.
uint32_t PcgStep(uint64_t* state, uint64_t increment) {
  const uint64_t old = *state;
  *state = old * kPcgMultiplier + increment;
  const auto shifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
  const auto rotation = static_cast<uint32_t>(old >> 59);
  // Masking with 31 turns a rotation of 0 into a left shift by 0 rather than an undefined shift by
  // 32.
  return (shifted >> rotation) | (shifted << ((32 - rotation) & 31));
}

// The increment is the state's own address made odd, so two states seeded alike but stored apart
// give different sequences, and moving a state changes its sequence.
uint64_t OwnIncrement(const uint64_t* state) { return reinterpret_cast<uintptr_t>(state) | 1; }

constexpr uint32_t kTt800Table[25] = {
    0x95F24DAB, 0x0B685215, 0xE76CCAE7, 0xAF3EC239, 0x715FAD23, 0x24A590AD, 0x69E4B5EF,
    0xBF456141, 0x96BC1B7B, 0xA7BDF825, 0xC1DE75B7, 0x8858A9C9, 0x2DA87693, 0xB657F9DD,
    0xFFDC8A9F, 0x8121DA71, 0x8B823ECB, 0x885D05F5, 0x4E20CD47, 0x5A9AD5D9, 0x512C0C03,
    0xEA857CCD, 0x4CC1D30F, 0x8891A8A1, 0xA6B7AADB};

constexpr const char* kCryptoCaller = "RandomBytesPosix";
constexpr const char* kRandomDevice = "/dev/urandom";

}  // namespace

extern "C" {

uint32_t Random_Simple(int seed) {
  // Example: seed 1 gives product 33614, high word 0 and halved low word 16807, so the result is
  // 16807.
  const int64_t product = int64_t{33614} * seed;
  uint32_t next = static_cast<uint32_t>(static_cast<uint64_t>(product) >> 32) +
                  (static_cast<uint32_t>(product) >> 1);
  // A zero or top-bit-set sum is folded into 1 through 2^31, so the result is never 0.
  if (static_cast<int32_t>(next) <= 0) {
    next = (next & 0x7FFFFFFF) + 1;
  }
  return next;
}

uint32_t Random_Fast(uint64_t* state) { return PcgStep(state, OwnIncrement(state)); }

uint64_t Random_Fast64(uint64_t* state) {
  // The high half is drawn in its own statement so the two calls run in a fixed order.
  const uint64_t high = Random_Fast(state);
  return high << 32 | Random_Fast(state);
}

void Random_FastStreamSeed(RandomFastContext* context, uint64_t seed, uint64_t sequence) {
  context->state = 0;
  // Shifting in a 1 makes the increment odd, so sequence values differing only in bit 63 give the
  // same stream.
  context->sequence = (sequence << 1) | 1;
  PcgStep(&context->state, context->sequence);
  context->state += seed;
  PcgStep(&context->state, context->sequence);
}

uint32_t Random_FastStream(RandomFastContext* context) {
  return PcgStep(&context->state, context->sequence);
}

uint64_t Random_FastStream64(RandomFastContext* context) {
  const uint64_t high = Random_FastStream(context);
  return high << 32 | Random_FastStream(context);
}

rqContext* Random_QuickSeed(uint32_t seed) {
  auto* context = static_cast<rqContext*>(Util_SafeMalloc(sizeof(rqContext)));
  for (size_t i = 0; i < 25; ++i) {
    context->x[i] = kTt800Table[i] ^ seed;
  }
  // Starting p at 24 and q at 6 makes the first call wrap p to 0 and q to 7.
  context->p = 24;
  context->q = 6;
  return context;
}

uint32_t Random_Quick(rqContext* context) {
  context->p = context->p == 24 ? 0 : context->p + 1;
  context->q = context->q == 24 ? 0 : context->q + 1;
  const uint32_t y = context->x[context->p];
  uint32_t t = (y >> 1) ^ context->x[context->q];
  if ((y & 1) != 0) {
    t ^= 0x8EBFD028;
  }
  context->x[context->p] = t;  // the word just read, as in the published recurrence
  t ^= (t << 7) & 0x2B5B2500;
  t ^= (t << 15) & 0xDB8B0000;
  t ^= t >> 16;
  return t;
}

bool Random_Crypto(size_t size, void* buffer) {
  const int fd = ::open(kRandomDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log("%s: failed to open %s: %s\n", kCryptoCaller, kRandomDevice,
        Err_Errno2String(errno));
    return false;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t missing = size;
  // Reads may return fewer bytes than asked, so the loop writes at offset size - missing until
  // every byte arrives; an interrupted read is retried, while end of data or any other error
  // closes the device and returns false.
  while (missing > 0) {
    const ssize_t got = ::read(fd, bytes + (size - missing), missing);
    if (got > 0) {
      missing -= static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0) {
      Log("%s: zero length read while reading from %s\n", kCryptoCaller, kRandomDevice);
    } else {
      Log("%s: %zu byte read failed while reading from %s: %s\n", kCryptoCaller, missing,
          kRandomDevice, Err_Errno2String(errno));
    }
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    Log("%s: failed to close %s: %s\n", kCryptoCaller, kRandomDevice, Err_Errno2String(errno));
  }
  return true;
}

void Random_CryptoFail(void) {}

}  // extern "C"
