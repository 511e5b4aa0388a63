// Throughput of the checksums, buffer appends and hash-table lookups.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crc32.h"
#include "dynbuf.h"
#include "hashTable.h"

namespace {

// The fixed seed gives the same bytes on every run, so results for a given size can be compared
// across runs.
std::vector<uint8_t> RandomBuffer(size_t size) {
  std::mt19937 random(1);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

void Crc32c(benchmark::State& state, bool hardware) {
  // Crc32_Init is called before crc32InstructionSupported is read to decide whether the hardware
  // case can run.
  Crc32_Init();
  if (hardware && !crc32InstructionSupported) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  const bool saved = crc32InstructionSupported;
  // The flag is overwritten to force one path for the timed loop, then restored so later
  // benchmarks see the detected value.
  crc32InstructionSupported = hardware;
  const std::vector<uint8_t> bytes = RandomBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc32_Compute(0, bytes.data(), bytes.size()));
  }
  crc32InstructionSupported = saved;
  // Reporting iterations times buffer size makes the output show throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cHardware(benchmark::State& state) { Crc32c(state, true); }
void BM_Crc32cTable(benchmark::State& state) { Crc32c(state, false); }
BENCHMARK(BM_Crc32cHardware)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32cTable)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Crc32Std(benchmark::State& state) {
  const std::vector<uint8_t> bytes = RandomBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc32_ComputeStd(0, bytes.data(), bytes.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Std)->Arg(4096)->Arg(1 << 20);

// Many small appends up to the given total: the growth rule's cost.
void BM_DynBufAppend(benchmark::State& state) {
  const char piece[16] = "0123456789abcde";
  for (auto _ : state) {
    // A fresh buffer in each iteration means every run pays for the growth from empty.
    DynBuf buffer;
    DynBuf_Init(&buffer);
    // The total is reached in 16-byte pieces, so 4096 takes 256 appends. A total that is not a
    // multiple of 16 rounds up.
    for (int64_t written = 0; written < state.range(0); written += sizeof piece) {
      DynBuf_Append(&buffer, piece, sizeof piece);
    }
    benchmark::DoNotOptimize(buffer.data);
    DynBuf_Destroy(&buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DynBufAppend)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);

void BM_HashTableLookup(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) keys.push_back("encoding-name-" + std::to_string(i));
  HashTable* table = HashTable_Alloc(1024, HASH_ISTRING_KEY, nullptr);
  // The table is filled outside the loop, so only the lookups are timed.
  for (const std::string& key : keys) HashTable_Insert(table, key.c_str(), nullptr);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HashTable_Lookup(table, keys[next].c_str(), nullptr));
    // Keys are looked up in insertion order, so each lookup finds a present key. The index wraps
    // to 0 after count - 1.
    next = next + 1 == count ? 0 : next + 1;
  }
  HashTable_Free(table);
}
BENCHMARK(BM_HashTableLookup)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
