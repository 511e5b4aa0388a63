// The in-memory size of the records a configuration holds by the hundred
// thousand: every route of every listener copy costs at least sizeof(Route).
#include <benchmark/benchmark.h>

#include "ombrix/http/listenerRecords.h"

namespace {

using namespace Ombrix::Http;

void BM_RecordSizes(benchmark::State& state) {
  for (auto _ : state) {
    Route route;
    benchmark::DoNotOptimize(route);
  }
  state.counters["Route"] = sizeof(Route);
  state.counters["RouteAction"] = sizeof(RouteAction);
  state.counters["RouteMatch"] = sizeof(RouteMatch);
  // A map node adds its links (four words) to each entry.
  state.counters["RouteMapEntry"] = sizeof(RouteMap::value_type);
  state.counters["RouteKeyIndexEntry"] = sizeof(RouteKeyIndex::value_type);
  state.counters["PerFilterConfig"] = sizeof(PerFilterConfig);
  state.counters["Cluster"] = sizeof(Cluster);
  state.counters["VirtualHost"] = sizeof(VirtualHost);
  state.counters["FilterChain"] = sizeof(FilterChain);
}
BENCHMARK(BM_RecordSizes)->Iterations(1);

}  // namespace
