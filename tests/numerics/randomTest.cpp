// The random-number generators against their reference sequences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "random.h"

namespace {

TEST(RandomTest, SimpleIsTheMinimalStandardGenerator) {
  // From seed 1 the result is 16807 itself, which pins the multiplier.
  EXPECT_EQ(Random_Simple(1), 16807u);
  // Seed 0 does not stay 0: the generator returns 1 for it, so a zero seed cannot stall the
  // sequence.
  EXPECT_EQ(Random_Simple(0), 1u);
  // This equals the plain product 16807 × 16807 = 282475249.
  EXPECT_EQ(Random_Simple(16807), 282475249u);
  // The published check: the 10000th value from seed 1.
  uint32_t value = 1;
  // Each output feeds back as the next seed, so one wrong step changes every value after it.
  for (int i = 0; i < 10000; ++i) {
    value = Random_Simple(static_cast<int>(value));
  }
  EXPECT_EQ(value, 1043618065u);
}

TEST(RandomTest, FastStreamMatchesThePcg32Reference) {
  RandomFastContext context;
  Random_FastStreamSeed(&context, 42, 54);
  // The first six 32-bit outputs for state seed 42 and stream 54, in order.
  const uint32_t expected[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330,
                               0x83d2f293, 0xbfa4784b, 0xcbed606e};
  for (uint32_t value : expected) {
    EXPECT_EQ(Random_FastStream(&context), value);
  }
  // Reseeding restarts the same sequence, so the 64-bit draw below begins from the first output
  // again.
  Random_FastStreamSeed(&context, 42, 54);
  // The 64-bit draw joins two 32-bit outputs with the first in the high half: 0xa15c02b7 and
  // 0x7b47f409 give 0xa15c02b77b47f409.
  EXPECT_EQ(Random_FastStream64(&context), 0xa15c02b77b47f409ULL);
}

TEST(RandomTest, FastStreamsDifferByAddress) {
  uint64_t states[2] = {99, 99};
  std::vector<uint32_t> first, second;
  for (int i = 0; i < 4; ++i) {
    first.push_back(Random_Fast(&states[0]));
    second.push_back(Random_Fast(&states[1]));
  }
  // After four draws the equal starting values have diverged, so the output depends on where the
  // state lives, not only on its value.
  EXPECT_NE(states[0], states[1]);
  uint64_t state = 7;
  const uint32_t high = Random_Fast(&state);
  const uint32_t low = Random_Fast(&state);
  state = 7;
  // Random_Fast64 from the same start equals two Random_Fast calls, with the first shifted into
  // the high 32 bits.
  EXPECT_EQ(Random_Fast64(&state), uint64_t{high} << 32 | low);
}

// The published recurrence written out over a whole array, for comparison.
std::vector<uint32_t> Tt800Model(uint32_t seed, size_t count) {
  uint32_t x[25] = {0x95F24DAB, 0x0B685215, 0xE76CCAE7, 0xAF3EC239, 0x715FAD23,
                    0x24A590AD, 0x69E4B5EF, 0xBF456141, 0x96BC1B7B, 0xA7BDF825,
                    0xC1DE75B7, 0x8858A9C9, 0x2DA87693, 0xB657F9DD, 0xFFDC8A9F,
                    0x8121DA71, 0x8B823ECB, 0x885D05F5, 0x4E20CD47, 0x5A9AD5D9,
                    0x512C0C03, 0xEA857CCD, 0x4CC1D30F, 0x8891A8A1, 0xA6B7AADB};
  for (uint32_t& word : x) {
    // The seed is XORed into every word of the starting table, so seed 0 leaves the table as
    // written.
    word ^= seed;
  }
  std::vector<uint32_t> out;
  while (out.size() < count) {
    // The inner check stops mid-pass, so exactly count values come out; count 0 gives an empty
    // vector.
    for (int k = 0; k < 25 && out.size() < count; ++k) {
      // The table is updated in place, so for k of 18 and above, (k + 7) % 25 wraps to a word
      // already replaced in this pass.
      x[k] = x[(k + 7) % 25] ^ (x[k] >> 1) ^ ((x[k] & 1) != 0 ? 0x8EBFD028 : 0);
      uint32_t y = x[k];
      y ^= (y << 7) & 0x2B5B2500;
      y ^= (y << 15) & 0xDB8B0000;
      y ^= y >> 16;
      out.push_back(y);
    }
  }
  return out;
}

TEST(RandomTest, QuickFollowsThePublishedRecurrence) {
  for (uint32_t seed : {0u, 0xDEADBEEFu}) {
    rqContext* context = Random_QuickSeed(seed);
    const std::vector<uint32_t> expected = Tt800Model(seed, 100);
    for (size_t i = 0; i < expected.size(); ++i) {
      // ASSERT stops this seed at its first mismatch instead of reporting all 100.
      ASSERT_EQ(Random_Quick(context), expected[i]) << "seed " << seed << " output " << i;
    }
    // The context is released with std::free, so the caller owns it.
    std::free(context);
  }
}

TEST(RandomTest, CryptoFillsTheBuffer) {
  std::vector<unsigned char> bytes(4096, 0);
  ASSERT_TRUE(Random_Crypto(bytes.size(), bytes.data()));
  size_t zeros = 0;
  for (unsigned char byte : bytes) {
    zeros += byte == 0 ? 1 : 0;
  }
  // Each byte is zero with chance 1/256, so 4096 bytes give 16 zeros on average; 100 leaves wide
  // room for chance.
  EXPECT_LT(zeros, 100u);  // about 16 expected
  // A zero-length request with no buffer still reports success.
  EXPECT_TRUE(Random_Crypto(0, nullptr));
  Random_CryptoFail();
}

}  // namespace
