/*
 * Computes CRC-32C and standard CRC-32 checksums over byte buffers, plus a 6-bit table CRC.
 * CRC-32C uses the SSE4.2 crc32 instruction when CPUID reports it and a slicing-by-8 table
 * otherwise; the standard CRC always uses a table. Tables are filled once through std::call_once,
 * and each compute function runs its initializer first, so callers need no setup. On the hardware
 * path, long input is split into three parallel streams whose states are merged with precomputed
 * zero-shift tables.
 */
#include "crc32.h"

#include <cpuid.h>
#include <nmmintrin.h>

#include <cstring>
#include <mutex>

namespace {

// Slicing by 8: table 0 is the byte table, table k advances table k-1 by one
// more zero byte.
struct SliceTables {
  uint32_t table[8][256];

  // Table 0 handles one byte with eight reflected shift-and-reduce steps. Table k is table k-1
  // followed by one more zero byte, so it covers a byte that still has k bytes after it in an
  // eight-byte word.
  void Build(uint32_t polynomial) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) {
        c = (c & 1) != 0 ? (c >> 1) ^ polynomial : c >> 1;
      }
      table[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
      for (uint32_t i = 0; i < 256; ++i) {
        table[k][i] = (table[k - 1][i] >> 8) ^ table[0][table[k - 1][i] & 0xFF];
      }
    }
  }

  uint32_t Update(uint32_t state, const unsigned char* bytes, size_t length) const {
    // Single bytes are taken until the pointer is eight-byte aligned, then whole words, then the
    // tail.
    while (length != 0 && reinterpret_cast<uintptr_t>(bytes) % 8 != 0) {
      state = (state >> 8) ^ table[0][(state ^ *bytes++) & 0xFF];
      --length;
    }
    for (; length >= 8; bytes += 8, length -= 8) {
      uint64_t word;
      std::memcpy(&word, bytes, 8);
      // The state folds into the word's low four bytes, which with this little-endian load are the
      // first four input bytes. The first byte has seven more after it, so it uses table 7.
      word ^= state;
      state = table[7][word & 0xFF] ^ table[6][(word >> 8) & 0xFF] ^
              table[5][(word >> 16) & 0xFF] ^ table[4][(word >> 24) & 0xFF] ^
              table[3][(word >> 32) & 0xFF] ^ table[2][(word >> 40) & 0xFF] ^
              table[1][(word >> 48) & 0xFF] ^ table[0][word >> 56];
    }
    while (length-- != 0) {
      state = (state >> 8) ^ table[0][(state ^ *bytes++) & 0xFF];
    }
    return state;
  }
};

// Advances a CRC-32C state over a fixed run of zero bytes: one entry per
// byte lane and byte value.
struct ShiftTable {
  uint32_t lane[4][256];

  // Each step feeds eight zero bytes, so steps is the stream length divided by 8. Shifting is
  // linear in the state, so one entry per byte lane and value is enough, and Shift XORs four
  // lookups.
  __attribute__((target("sse4.2"))) void Build(int steps) {
    for (uint32_t j = 0; j < 4; ++j) {
      for (uint32_t i = 0; i < 256; ++i) {
        uint64_t state = i << (8 * j);
        for (int step = 0; step < steps; ++step) {
          state = _mm_crc32_u64(state, 0);
        }
        lane[j][i] = static_cast<uint32_t>(state);
      }
    }
  }

  uint32_t Shift(uint32_t state) const {
    return lane[0][state & 0xFF] ^ lane[1][(state >> 8) & 0xFF] ^ lane[2][(state >> 16) & 0xFF] ^
           lane[3][state >> 24];
  }
};

// Both stream lengths are multiples of 8, as the word loop in HardwareInterleaved requires.
constexpr size_t kShortStream = 168;
constexpr size_t kLongStream = 1360;

SliceTables gCastagnoli;
SliceTables gStandard;
ShiftTable gShortShift;  // 168 zero bytes
ShiftTable gLongShift;   // 1360 zero bytes
std::once_flag gCastagnoliOnce;
std::once_flag gStandardOnce;

uint64_t Load64(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

// Three streams of stream bytes side by side keep the instruction's
// pipeline busy; the shift table joins their states.
__attribute__((target("sse4.2"))) uint32_t HardwareInterleaved(uint32_t state,
                                                               const unsigned char* bytes,
                                                               size_t stream,
                                                               const ShiftTable& shift) {
  // Only the first stream starts from the incoming state; the other two start from zero and are
  // joined afterwards.
  uint64_t a = state;
  uint64_t b = 0;
  uint64_t c = 0;
  for (size_t offset = 0; offset < stream; offset += 8) {
    a = _mm_crc32_u64(a, Load64(bytes + offset));
    b = _mm_crc32_u64(b, Load64(bytes + stream + offset));
    c = _mm_crc32_u64(c, Load64(bytes + 2 * stream + offset));
  }
  // Shifting a over b's stream bytes and XORing b gives the state after two streams; one more
  // shift and XOR with c gives the state after all three.
  return shift.Shift(shift.Shift(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^
         static_cast<uint32_t>(c);
}

// Uses gShortShift and gLongShift, which Crc32_Init builds only when the instruction is present.
// Example: 1000 bytes take one 504-byte short block, then 62 eight-byte words, and no single
// bytes.
__attribute__((target("sse4.2"))) uint32_t HardwareUpdate(uint32_t state,
                                                          const unsigned char* bytes,
                                                          size_t length) {
  // Blocks of 3 * 1360 = 4080 bytes go first, then blocks of 3 * 168 = 504 bytes.
  for (; length >= 3 * kLongStream; bytes += 3 * kLongStream, length -= 3 * kLongStream) {
    state = HardwareInterleaved(state, bytes, kLongStream, gLongShift);
  }
  for (; length >= 3 * kShortStream; bytes += 3 * kShortStream, length -= 3 * kShortStream) {
    state = HardwareInterleaved(state, bytes, kShortStream, gShortShift);
  }
  uint64_t wide = state;
  for (; length >= 8; bytes += 8, length -= 8) {
    wide = _mm_crc32_u64(wide, Load64(bytes));
  }
  state = static_cast<uint32_t>(wide);
  while (length-- != 0) {
    state = _mm_crc32_u8(state, *bytes++);
  }
  return state;
}

bool ProcessorHasCrc32() {
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  // CPUID leaf 1 reports SSE4.2, which includes the crc32 instruction, in ECX.
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
}

struct Crc6Table {
  uint8_t entry[256]{};
  // Built at compile time by the same reflected bitwise loop, keyed by 0x30.
  constexpr Crc6Table() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i;
      for (int bit = 0; bit < 8; ++bit) {
        c = (c & 1) != 0 ? (c >> 1) ^ 0x30 : c >> 1;
      }
      entry[i] = static_cast<uint8_t>(c);
    }
  }
};

constexpr Crc6Table kCrc6;

}  // namespace

extern "C" {

// Set inside the call_once in Crc32_Init, which Crc32_Compute runs before reading this flag.
bool crc32InstructionSupported = false;

void Crc32_Init(void) {
  std::call_once(gCastagnoliOnce, [] {
    gCastagnoli.Build(0x82F63B78);
    if (ProcessorHasCrc32()) {
      gShortShift.Build(kShortStream / 8);
      gLongShift.Build(kLongStream / 8);
      crc32InstructionSupported = true;
    }
  });
}

void Crc32_InitStd(void) {
  std::call_once(gStandardOnce, [] { gStandard.Build(0xEDB88320); });
}

// crc is 0 or a previous result. Inverting on entry and exit lets runs chain, so passing a's
// result as crc for b equals one pass over a followed by b. A null buffer or zero length returns
// crc unchanged.
uint32_t Crc32_Compute(uint32_t crc, const void* buffer, size_t length) {
  Crc32_Init();
  if (buffer == nullptr || length == 0) {
    return crc;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const uint32_t state = crc32InstructionSupported ? HardwareUpdate(~crc, bytes, length)
                                                   : gCastagnoli.Update(~crc, bytes, length);
  return ~state;
}

uint32_t Crc32_ComputeStd(uint32_t crc, const void* buffer, size_t length) {
  Crc32_InitStd();
  if (buffer == nullptr || length == 0) {
    return crc;
  }
  return ~gStandard.Update(~crc, static_cast<const unsigned char*>(buffer), length);
}

uint8_t crc6_update(uint8_t crc, const void* buffer, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) {
    // No inversion here: the caller supplies the starting value, and the mask keeps six bits.
    crc = kCrc6.entry[(crc ^ bytes[i]) & 0xFF] & 0x3F;
  }
  return crc;
}

}  // extern "C"
