// What a listener and cluster push costs before translation: copying the four
// configurations out of their stores and merging them, at N routes and N
// clusters in each of the active and endpoints configurations.
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/configurationMerge.h"

namespace {

using namespace Ombrix::Http;
using namespace QuillProxy::ADS;
using Ombrix::Ref;

HostFamilies BothFamilies() {
  return HostFamilies{true, true, [](int family) {
                        return LocalhostAddresses{true, "", {family == AF_INET6 ? "::1" : "127.0.0.1"}};
                      }};
}

Ref<ProxyConfiguration> Builtins() {
  auto configuration = ProxyConfiguration::Create();
  AddBuiltinListeners(80, 443, configuration, EnvoyFilterFlags{3}, std::nullopt, 549, BothFamilies());
  return configuration;
}

// N routes spread over the edge listeners' "local_service" hosts, and a
// cluster for each.
void Fill(ProxyConfiguration& configuration, int64_t count, const std::string& tag) {
  const std::pair<const char*, ConnectionSourceType> places[] = {
      {kEdgeHttpsV4, ConnectionSourceType::ANY},   {kEdgeHttpsV6, ConnectionSourceType::ANY},
      {kEdgeHttpV4, ConnectionSourceType::EXTERNAL}, {kEdgeHttpV6, ConnectionSourceType::EXTERNAL}};
  for (int64_t i = 0; i < count; ++i) {
    const std::string name = "/" + tag + "/service" + std::to_string(i) + "/";
    RouteAction action;
    action.SetCluster(name);
    action.prefix_rewrite = "/";
    action.idle_timeout = Seconds(28800);
    const auto& place = places[i % 4];
    configuration.AddRoute(place.first, place.second, kLocalServiceHost,
                           Route(action, RouteMatch(name, false), std::nullopt));
    LoadAssignment assignment;
    assignment.cluster_name = name;
    assignment.endpoints = MakeSingleEndpoint("backend" + std::to_string(i) + ".example", 8443);
    configuration.AddCluster(Cluster(name, ClusterType::STRICT_DNS, Milliseconds(61000), assignment,
                                     ClusterProtocolOptions(), std::nullopt));
  }
}

struct FourConfigurations {
  explicit FourConfigurations(int64_t count) {
    AddLegacyListeners(defaults, std::nullopt);
    Fill(*active, count, "active");
    Fill(*endpoints, count, "endpoints");
    active->SetSslContext(EnvoyFilterFlags{3}, [] { return TlsContext{"CERTIFICATE PEM", "KEY PEM"}; });
  }
  Ref<ProxyConfiguration> defaults = Builtins();
  Ref<ProxyConfiguration> active = Builtins();
  Ref<ProxyConfiguration> endpoints = Builtins();
  Ref<ProxyConfiguration> autoExpire = Builtins();
};

struct Copies {
  ListenerMap listeners[4];
  ClusterMap clusters[4];
};

Copies CopyOut(const FourConfigurations& four) {
  Copies copies;
  const Ref<ProxyConfiguration>* stores[] = {&four.defaults, &four.active, &four.endpoints, &four.autoExpire};
  for (int i = 0; i < 4; ++i) {
    copies.listeners[i] = (*stores[i])->GetListeners();
    copies.clusters[i] = (*stores[i])->GetClusters();
  }
  return copies;
}

// The merge as a push runs it, on copies it owns: clusters by precedence, then listeners with
// certificates, the three merges and the sidecar mirroring.
std::pair<ListenerMap, ClusterMap> Merge(const FourConfigurations& four, Copies copies) {
  ClusterMap clusters = std::move(copies.clusters[0]);
  for (int i : {1, 3, 2}) {
    clusters.merge(copies.clusters[i]);
  }
  ListenerMap listeners = std::move(copies.listeners[0]);
  for (const char* https : {kEdgeHttpsV4, kEdgeHttpsV6}) {
    four.active->UpdateListenerTlsCertificate(listeners.at(https));
  }
  MergeListeners(listeners, std::move(copies.listeners[1]));
  MergeListeners(listeners, std::move(copies.listeners[2]));
  MergeListeners(listeners, std::move(copies.listeners[3]));
  MirrorSidecarRoutes(listeners, MakeMirrorSettings("proxy1.example", 443), true, true);
  return {std::move(listeners), std::move(clusters)};
}

void BM_CopyAllConfigurations(benchmark::State& state) {
  const FourConfigurations four(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(CopyOut(four));
  }
}
BENCHMARK(BM_CopyAllConfigurations)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MergeCopies(benchmark::State& state) {
  const FourConfigurations four(state.range(0));
  size_t routes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Copies copies = CopyOut(four);
    state.ResumeTiming();
    auto merged = Merge(four, std::move(copies));
    routes = FindConnectionManager(merged.first.at(kSidecarV4).filter_chains[0])->route_config.virtual_hosts.at(
                 kLocalServiceHost).routes.size();
    benchmark::DoNotOptimize(merged);
  }
  state.counters["sidecar_v4 routes"] = static_cast<double>(routes);
}
BENCHMARK(BM_MergeCopies)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CopyAndMerge(benchmark::State& state) {
  const FourConfigurations four(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Merge(four, CopyOut(four)));
  }
}
BENCHMARK(BM_CopyAndMerge)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
