// CRC-32C on both paths, CRC-32 and CRC-6 against published values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "crc32.h"

namespace {

// The nine-digit check input; callers pass 9 so the terminator is never hashed.
const char kDigits[] = "123456789";

// Runs body with Crc32_Compute on the table path, whatever the processor.
template <class Body>
void OnTablePath(Body body) {
  // Init runs first, so saved holds the detected value that is restored afterwards.
  Crc32_Init();
  const bool saved = crc32InstructionSupported;
  crc32InstructionSupported = false;
  body();
  crc32InstructionSupported = saved;
}

// Reports whether Init enabled the instruction path.
bool HasHardwarePath() {
  Crc32_Init();
  return crc32InstructionSupported;
}

std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST(Crc32DeathTest, FirstUseWithoutInitGivesTheRightValues) {
  // A fresh process, so that nothing ran the init functions before.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child exits 0 only if both first-use values are right; the parent expects exit code 0.
  EXPECT_EXIT(
      {
        const bool right = Crc32_Compute(0, kDigits, 9) == 0xE3069283 &&
                           Crc32_ComputeStd(0, kDigits, 9) == 0xCBF43926;
        std::exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Crc32Test, CheckValuesOnEveryPath) {
  EXPECT_EQ(Crc32_ComputeStd(0, kDigits, 9), 0xCBF43926u);
  EXPECT_EQ(crc6_update(0, kDigits, 9), 0x06);
  EXPECT_EQ(Crc32_Compute(0, kDigits, 9), 0xE3069283u);
  // The table path must give the same check value.
  OnTablePath([] { EXPECT_EQ(Crc32_Compute(0, kDigits, 9), 0xE3069283u); });

  // iSCSI's 32-byte vectors: zeros, ones, ascending.
  uint8_t zeros[32] = {};
  uint8_t ones[32];
  uint8_t ascending[32];
  std::memset(ones, 0xFF, sizeof ones);
  for (uint8_t i = 0; i < 32; ++i) ascending[i] = i;
  auto check = [&] {
    EXPECT_EQ(Crc32_Compute(0, zeros, 32), 0x8A9136AAu);
    EXPECT_EQ(Crc32_Compute(0, ones, 32), 0x62A8AB43u);
    EXPECT_EQ(Crc32_Compute(0, ascending, 32), 0x46DD794Eu);
  };
  // Runs on whichever path Init chose, then again forced onto the tables.
  check();
  OnTablePath(check);
}

TEST(Crc32Test, EmptyInputReturnsTheCrcGiven) {
  // A null buffer returns the given CRC even with size 10, as does size 0.
  EXPECT_EQ(Crc32_ComputeStd(0x12345678, nullptr, 10), 0x12345678u);
  EXPECT_EQ(Crc32_ComputeStd(0x12345678, kDigits, 0), 0x12345678u);
  EXPECT_EQ(Crc32_Compute(0x12345678, kDigits, 0), 0x12345678u);
  EXPECT_EQ(crc6_update(0x2A, kDigits, 0), 0x2A);
}

TEST(Crc32Test, PiecesEqualTheWhole) {
  std::mt19937 random(3);
  const std::vector<uint8_t> bytes = RandomBytes(random, 13000);
  // The CRC of the first split bytes, fed in as the start for the rest, must equal the CRC of the
  // whole, including splits at 0 and at the last byte.
  for (size_t split : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}, size_t{4080}, size_t{12999}}) {
    const uint32_t whole = Crc32_Compute(0, bytes.data(), bytes.size());
    EXPECT_EQ(Crc32_Compute(Crc32_Compute(0, bytes.data(), split), bytes.data() + split,
                            bytes.size() - split),
              whole)
        << split;
    const uint32_t wholeStd = Crc32_ComputeStd(0, bytes.data(), bytes.size());
    EXPECT_EQ(Crc32_ComputeStd(Crc32_ComputeStd(0, bytes.data(), split), bytes.data() + split,
                               bytes.size() - split),
              wholeStd)
        << split;
    EXPECT_EQ(crc6_update(crc6_update(0, bytes.data(), split), bytes.data() + split,
                          bytes.size() - split),
              crc6_update(0, bytes.data(), bytes.size()));
  }
}

TEST(Crc32Test, HardwareMatchesTablesAcrossStreamBoundariesAndAlignments) {
  // Without the instruction both sides would be tables and the comparison would prove nothing.
  if (!HasHardwarePath()) GTEST_SKIP() << "no SSE4.2 on this processor";
  std::mt19937 random(17);
  // 3 * 4080 + 16 leaves room for the longest length plus start offsets up to 7.
  const std::vector<uint8_t> bytes = RandomBytes(random, 3 * 4080 + 16);
  // Either side of the short (504) and long (4080) three-stream blocks.
  for (size_t length : {size_t{0}, size_t{7}, size_t{8}, size_t{503}, size_t{504}, size_t{505},
                        size_t{1015}, size_t{4079}, size_t{4080}, size_t{4081}, size_t{4584},
                        size_t{3 * 4080}}) {
    // Offsets 0 to 7 vary the alignment of the data.
    for (size_t start = 0; start < 8; ++start) {
      // A random starting CRC, so the paths must agree on more than a start of 0.
      const uint32_t crc = static_cast<uint32_t>(random());
      const uint32_t hardware = Crc32_Compute(crc, bytes.data() + start, length);
      uint32_t table = 0;
      OnTablePath([&] { table = Crc32_Compute(crc, bytes.data() + start, length); });
      EXPECT_EQ(hardware, table) << length << " from " << start;
    }
  }
  // 200 random lengths below 10000 add sizes the fixed list misses.
  for (int round = 0; round < 200; ++round) {
    const size_t length = random() % 10000;
    const std::vector<uint8_t> buffer = RandomBytes(random, length);
    uint32_t table = 0;
    OnTablePath([&] { table = Crc32_Compute(0, buffer.data(), length); });
    ASSERT_EQ(Crc32_Compute(0, buffer.data(), length), table) << length;
  }
}

}  // namespace
