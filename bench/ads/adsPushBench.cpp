// One ADS push as the server runs it: the shared resources of both types
// from the four configurations, the diff against the last ones sent and,
// when they differ, the wire bytes of the responses; against the plain
// protobuf serialization of the same responses.
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>
#include <thread>

#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/mergedConfiguration.h"
#include "apps/quillproxy/ads/routeClusters.h"
#include "apps/quillproxy/ads/sentResources.h"
#include "apps/quillproxy/ads/sharedResponse.h"
#include "bench/support/fourConfigurations.h"

namespace {

using QuillProxy::EnvoyAds::DiscoveryResourceSource;
using QuillProxy::EnvoyAds::MergedConfigurationSource;
using QuillProxy::EnvoyAds::SentResources;
using QuillProxy::EnvoyAds::SharedResources;
using QuillProxy::EnvoyAds::SharedResponse;
using Response = DiscoveryResourceSource::DiscoveryResponse;

// CPU time of this thread: the machine is shared, so wall time says little.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The daemon always runs several threads, and shared pointers then count
// their owners with atomic operations. A process that has never started a
// thread counts them plainly, which would make the figures here look better
// than the daemon's: one thread is started before anything is measured.
void LeaveSingleThreadedMode() {
  static const bool started = [] {
    std::thread([] {}).join();
    return true;
  }();
  benchmark::DoNotOptimize(started);
}

struct PushFixture {
  explicit PushFixture(int64_t count)
      : four((LeaveSingleThreadedMode(), count)),
        source({four.defaults, four.active, four.endpoints, four.autoExpire},
               QuillProxy::ADS::MakeMirrorSettings("proxy1.example", 443),
               [] { return std::make_pair(true, true); }) {
    Fill(lastClusters, lastListeners);
    lastSentClusters = SentResources::Of(source.Clusters(), {});
    lastSentListeners = SentResources::Of(source.Listeners(), {});
    routeClusters.Of(source.Listeners());
  }
  void Fill(Response& clusters, Response& listeners) {
    source.FillClusters(clusters);
    source.FillListeners(listeners);
  }
  bool SameAsLast(const Response& clusters, const Response& listeners) const {
    return QuillProxy::EnvoyAds::SameResources(clusters.resources(), lastClusters.resources()) &&
           QuillProxy::EnvoyAds::SameResources(listeners.resources(), lastListeners.resources());
  }

  // One push, the responses' release included; true when nothing differs.
  bool FillAndCompare() {
    SharedResources clusters = source.Clusters();
    SharedResources listeners = source.Listeners();
    // The order of the types: the clusters' names, and the clusters the
    // listeners' routes name (read again only for changed listeners).
    std::vector<std::string_view> names;
    std::vector<std::shared_ptr<const void>> storage;
    names.reserve(clusters.size());
    for (const auto& cluster : clusters) {
      std::shared_ptr<const std::string> own;
      names.push_back(QuillProxy::EnvoyAds::ClusterNameView(cluster, own));
      if (own) storage.push_back(std::move(own));
    }
    // The names the clusters carry live as long as clusters, past the set.
    const QuillProxy::EnvoyAds::ClusterNames clusterNames(std::move(names), std::move(storage));
    benchmark::DoNotOptimize(routeClusters.Of(listeners)->NotIn(clusterNames));
    const bool sameClusters = Push(std::move(clusters), lastSentClusters, QuillProxy::EnvoyAds::kClusterTypeUrl);
    const bool sameListeners = Push(std::move(listeners), lastSentListeners, QuillProxy::EnvoyAds::kListenerTypeUrl);
    return sameClusters && sameListeners;
  }
  // The server's part for one type: what to remember of the resources, the
  // diff, and the wire bytes when they differ; true when nothing differs.
  static bool Push(SharedResources resources, SentResources& last, const char* typeUrl) {
    SentResources sent = SentResources::Of(resources, last);
    if (sent == last) {
      return true;
    }
    benchmark::DoNotOptimize(QuillProxy::EnvoyAds::EncodeResponse(SharedResponse{"1", std::move(resources), typeUrl, "1"}));
    last = std::move(sent);
    return false;
  }
  // Seconds of CPU for one plain serialization of the last responses.
  double SerializeSeconds() const {
    constexpr int kRounds = 20;
    std::string bytes;
    lastListeners.SerializeToString(&bytes);  // warm, and the buffer grown once
    const double start = ThreadCpuSeconds();
    for (int round = 0; round < kRounds; ++round) {
      lastClusters.SerializeToString(&bytes);
      lastListeners.SerializeToString(&bytes);
      benchmark::DoNotOptimize(bytes);
    }
    return (ThreadCpuSeconds() - start) / kRounds;
  }
  // The push's CPU time against the plain serialization of what it sends.
  void Report(benchmark::State& state, double pushSeconds) const {
    const double perPush = pushSeconds / static_cast<double>(state.iterations());
    const double serialize = SerializeSeconds();
    state.counters["push_ms"] = perPush * 1e3;
    state.counters["serialize_ms"] = serialize * 1e3;
    state.counters["ratio"] = perPush / serialize;
  }

  QuillBench::FourConfigurations four;
  MergedConfigurationSource source;
  Response lastClusters;   // the yardstick's copies
  Response lastListeners;
  SentResources lastSentClusters;
  SentResources lastSentListeners;
  QuillProxy::EnvoyAds::RouteClusterIndex routeClusters;
};

// The worst push: nothing changed, so every resource is compared in full.
void BM_PushFillAndDiff(benchmark::State& state) {
  PushFixture fixture(state.range(0));
  double pushSeconds = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    const bool same = fixture.FillAndCompare();
    pushSeconds += ThreadCpuSeconds() - start;
    if (!same) {
      state.SkipWithError("a push without change found a difference");
    }
  }
  fixture.Report(state, pushSeconds);
  state.counters["bytes"] =
      static_cast<double>(fixture.lastClusters.ByteSizeLong() + fixture.lastListeners.ByteSizeLong());
}
BENCHMARK(BM_PushFillAndDiff)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A push as it follows a change: one route and its cluster added to the
// active configuration before each fill (the writes are not timed).
void BM_PushAfterOneChange(benchmark::State& state) {
  using namespace Ombrix::Http;
  PushFixture fixture(state.range(0));
  int64_t serial = 0;
  double pushSeconds = 0;
  for (auto _ : state) {
    const std::string name = "/changed/service" + std::to_string(serial++) + "/";
    RouteAction action;
    action.SetCluster(name);
    fixture.four.active->AddRoute(QuillProxy::ADS::kEdgeHttpsV4, ConnectionSourceType::ANY,
                                  QuillProxy::ADS::kLocalServiceHost, Route(action, RouteMatch(name, false), std::nullopt));
    LoadAssignment assignment;
    assignment.cluster_name = name;
    assignment.endpoints = QuillProxy::ADS::MakeSingleEndpoint("changed.example", 8443);
    fixture.four.active->AddCluster(
        Cluster(name, ClusterType::STRICT_DNS, Milliseconds(61000), assignment, ClusterProtocolOptions(), std::nullopt));
    const double start = ThreadCpuSeconds();
    const bool same = fixture.FillAndCompare();
    pushSeconds += ThreadCpuSeconds() - start;
    if (same) {
      state.SkipWithError("a push after a change found no difference");
    }
  }
  fixture.Report(state, pushSeconds);
}
BENCHMARK(BM_PushAfterOneChange)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FillOnly(benchmark::State& state) {
  PushFixture fixture(state.range(0));
  for (auto _ : state) {
    Response clusters;
    Response listeners;
    fixture.Fill(clusters, listeners);
    benchmark::DoNotOptimize(listeners);
  }
}
BENCHMARK(BM_FillOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MergeOnly(benchmark::State& state) {
  PushFixture fixture(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.source.MergedClusters());
    benchmark::DoNotOptimize(fixture.source.MergedListeners());
  }
}
BENCHMARK(BM_MergeOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DiffOnly(benchmark::State& state) {
  PushFixture fixture(state.range(0));
  Response clusters;
  Response listeners;
  fixture.Fill(clusters, listeners);
  int bytesEqual = 0;
  for (int i = 0; i < listeners.resources_size(); ++i) {
    bytesEqual += listeners.resources(i).value() == fixture.lastListeners.resources(i).value() ? 1 : 0;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.SameAsLast(clusters, listeners));
  }
  state.counters["listeners equal as bytes"] = bytesEqual;
  state.counters["listeners"] = listeners.resources_size();
}
BENCHMARK(BM_DiffOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

// The text comparison the diff replaces, for the record.
void BM_DiffAsText(benchmark::State& state) {
  PushFixture fixture(state.range(0));
  Response clusters;
  Response listeners;
  fixture.Fill(clusters, listeners);
  for (auto _ : state) {
    benchmark::DoNotOptimize(clusters.ShortDebugString() == fixture.lastClusters.ShortDebugString() &&
                             listeners.ShortDebugString() == fixture.lastListeners.ShortDebugString());
  }
}
BENCHMARK(BM_DiffAsText)->Arg(10000)->Unit(benchmark::kMillisecond);

// The yardstick: serializing the responses one push sends.
void BM_SerializeResponses(benchmark::State& state) {
  PushFixture fixture(state.range(0));
  std::string bytes;
  for (auto _ : state) {
    fixture.lastClusters.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
    fixture.lastListeners.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SerializeResponses)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
