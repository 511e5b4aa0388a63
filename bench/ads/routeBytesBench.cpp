// Route tables written as wire bytes: the edge's routes as they are and the
// sidecar's mirrors of them, per route.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/routeBytes.h"

namespace {

namespace http = Ombrix::Http;

std::vector<http::Route> ServiceRoutes(int count) {
  std::vector<http::Route> routes;
  routes.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string name = "/active/service" + std::to_string(i) + "/";
    http::RouteAction action;
    action.SetCluster(name);
    action.prefix_rewrite = "/";
    action.idle_timeout = http::Seconds(28800);
    routes.emplace_back(action, http::RouteMatch(name, false), std::nullopt);
  }
  return routes;
}

void BM_RouteEntries(benchmark::State& state) {
  const std::vector<http::Route> routes = ServiceRoutes(static_cast<int>(state.range(0)));
  QuillProxy::ADS::RouteBytes writer;
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    QuillProxy::ADS::WireWriter out(bytes);
    for (const auto& route : routes) writer.AppendEntry(4, route, out);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes_per_route"] = static_cast<double>(bytes.size()) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_RouteEntries)->Arg(5000);

void BM_MirrorEntries(benchmark::State& state) {
  const std::vector<http::Route> routes = ServiceRoutes(static_cast<int>(state.range(0)));
  const QuillProxy::ADS::MirrorSettings settings = QuillProxy::ADS::MakeMirrorSettings("proxy1.example", 443);
  QuillProxy::ADS::RouteBytes writer;
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    QuillProxy::ADS::WireWriter out(bytes);
    for (const auto& route : routes) {
      writer.AppendMirrorEntry(4, route, settings.http1Prefix, settings.hostRewrite, out);
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes_per_route"] = static_cast<double>(bytes.size()) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_MirrorEntries)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
