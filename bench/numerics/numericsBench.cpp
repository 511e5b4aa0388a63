// Throughput of the digests, the buffer pool under contention and interval
// layering, and the cost of distant date arithmetic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "interval.h"
#include "md5.h"
#include "poolCtx.h"
#include "sha1.h"
#include "timeutil.h"

namespace {

void Md5(benchmark::State& state) {
  // The buffer holds one repeated byte value; its contents do not change the digest work per byte.
  const std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char digest[16];
  for (auto _ : state) {
    MD5Context context;
    MD5Init(&context);
    // The length is passed as uint32_t; the larger size, 64 << 10, is 65,536 bytes.
    MD5Update(&context, bytes.data(), static_cast<uint32_t>(bytes.size()));
    MD5Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  // Setting bytes processed makes the library report throughput in bytes per second.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Md5)->Arg(64)->Arg(64 << 10);

void Sha1(benchmark::State& state) {
  const std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char digest[KRV_SHA1_HASH_LEN];
  for (auto _ : state) {
    KRV_SHA1_CTX context;
    KRV_SHA1Init(&context);
    KRV_SHA1Update(&context, bytes.data(), bytes.size());
    KRV_SHA1Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Sha1)->Arg(64)->Arg(64 << 10);

// A global, so that every thread of the four-thread run contends for the same pool.
PoolCtx gPool{256, 0, nullptr};  // shared by the benchmark's threads

void PoolGetRelease(benchmark::State& state) {
  for (auto _ : state) {
    void* buffer = PoolCtx_Get(&gPool);
    benchmark::DoNotOptimize(buffer);
    PoolCtx_Release(buffer);
  }
  if (state.thread_index() == 0) {
    // Only thread 0 writes the counter, so it is set once per run.
    state.counters["spare"] = static_cast<double>(gPool.freeCount);
  }
}
BENCHMARK(PoolGetRelease)->Threads(1)->Threads(4);

// Lays 500 intervals onto 500 others interleaved with them.
void IntervalLayer(benchmark::State& state) {
  const int count = 500;
  std::vector<Interval> source(count + 1), target(count + 1);
  // Element 0 is a header whose tag is set to the array length including itself, 501.
  source[0].tag = target[0].tag = count + 1;
  for (int i = 0; i < count; ++i) {
    const uint64_t base = 100 * static_cast<uint64_t>(i);
    source[i + 1] = {1, base + 40, base + 60};
    // The target's start lies above its end: i = 2 gives source 240..260 and target 270..220.
    target[i + 1] = {1, base + 70, base + 20};  // the other polarity
  }
  for (auto _ : state) {
    // The result is freed with std::free, so each iteration hands over a fresh malloc'd copy. The
    // returned pointer replaces list before it is freed.
    auto* list = static_cast<Interval*>(std::malloc(target.size() * sizeof(Interval)));
    std::copy(target.begin(), target.end(), list);
    list = Interval_Layer(source.data(), list);
    benchmark::DoNotOptimize(list);
    std::free(list);
  }
}
BENCHMARK(IntervalLayer);

void DeltaDaysAcrossMillennia(benchmark::State& state) {
  const TimeUtil_Date a{1, 1, 1, 0, 0, 0};
  // The two dates are four billion years apart, so the day difference spans a very large range.
  const TimeUtil_Date b{4000000000u, 12, 31, 0, 0, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(TimeUtil_DeltaDays(&a, &b));
  }
}
BENCHMARK(DeltaDaysAcrossMillennia);

}  // namespace

BENCHMARK_MAIN();
