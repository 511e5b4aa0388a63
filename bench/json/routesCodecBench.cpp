// Reading and writing a configuration of 10,000 routes (10 virtual hosts of
// 1,000 routes, each with header matchers and per-filter settings), against a
// bare RapidJSON parse and compact write of the same text.
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "apps/quillproxy/rest/json/listenerJson.h"

namespace {

using namespace QuillProxy::Json;

// The two counts multiply to the 10,000 routes that the text holds; the configuration built in
// ConfigurationText has this shape.
constexpr int kVirtualHosts = 10;
constexpr int kRoutesPerHost = 1000;

// CPU time of this thread: the machine is shared, so wall time says little.
double ThreadCpuSeconds() {
  // Zero-initialised so that the sum below starts from a defined value.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Seconds and nanoseconds are joined into one double: 2 s and 500,000,000 ns give 2.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Each route differs only by its path and tenant. Host 3, route 15 gives "/app3/r15" in both the
// prefix match and the added x-route header, and tenant "t1" because 15 % 7 is 1.
std::string RouteText(int host, int route) {
  const std::string path = "/app" + std::to_string(host) + "/r" + std::to_string(route);
  return R"({"route":{"cluster_header":"x-envoy-ext-router-cluster","prefix_rewrite":"/","timeout":30,)"
         R"("idle_timeout":600,"use_websocket":false},"match":{"prefix":")" +
         path +
         R"(","headers":[{"name":"x-tenant","exact_match":"t)" + std::to_string(route % 7) +
         R"("},{"name":"x-version","prefix_match":"v2"}]},)"
         R"("request_headers_to_add":[{"header":{"key":"x-route","value":")" +
         path +
         R"("},"append":false}],"per_filter_config":[{"envoy.filters.http.ext_router":{"cluster_template":)"
         R"({"socket_info":{"hostname_index":1,"port_index":2},"http_version_index":0,"connect_timeout":10}}},)"
         R"({"envoy.filters.http.dynamic_forward_proxy":{"host_rewrite_header":"x-host"}}]})";
}

// The configuration as the persisted file holds it.
std::string ConfigurationText() {
  std::string hosts;
  for (int host = 0; host < kVirtualHosts; ++host) {
    // Commas go only between entries, never before the first host or route, so the joined text
    // stays valid JSON.
    hosts += host == 0 ? "" : ",";
    hosts += R"({"name":"host)" + std::to_string(host) + R"(","domains":["host)" + std::to_string(host) +
             R"(.example"],"routes":[)";
    for (int route = 0; route < kRoutesPerHost; ++route) {
      hosts += (route == 0 ? "" : ",") + RouteText(host, route);
    }
    hosts += "]}";
  }
  return R"({"listeners":[{"name":"edge","address":{"socket_address":{"address":"0.0.0.0","port_value":443}},)"
         R"("filter_chains":[{"filter_chain_match":{"source_type":"ANY"},"filters":[{"name":)"
         R"("envoy.filters.network.http_connection_manager","config":{"stat_prefix":"edge","route_config":)"
         R"({"name":"local_routes","virtual_hosts":[)" +
         hosts + R"(]},"http_filters":[{"name":"envoy.filters.http.router"}]}}]}]}]})";
}

struct Fixture {
  // Reading once at construction fills listeners, which Write serializes. A text that does not
  // read throws here, rather than every benchmark timing a failed read.
  Fixture() : text(ConfigurationText()) {
    if (!Read(listeners)) {
      throw std::runtime_error("the benchmark configuration does not read");
    }
  }

  bool Read(Ombrix::Http::ListenerMap& out) const {
    rapidjson::Document document;
    JsonParseError error;
    // Read fails if the text does not parse, if its root is not an object, or if the root has no
    // "listeners" member. Only after all three checks pass is the listener reader called on that
    // member.
    if (!ParseJson(text, document, error) || !document.IsObject() || !document.HasMember("listeners")) {
      return false;
    }
    return ListenersFromJson(nullptr, document["listeners"], out);
  }
  std::string Write() const {
    // The listeners are wrapped in a root object, so the output has the same "listeners" member
    // that Read looks for.
    return WriteJson(PrivateKeys::kWrite, [&](JsonWriter& writer) {
      writer.StartObject();
      ListenersToJson(writer, listeners);
      writer.EndObject();
    });
  }
  // Seconds of CPU for a bare parse and compact write of the text.
  double BareSeconds() const {
    // The average of ten rounds smooths out single slow rounds. The result is seconds per round.
    constexpr int kRounds = 10;
    const double start = ThreadCpuSeconds();
    for (int round = 0; round < kRounds; ++round) {
      rapidjson::Document document;
      document.Parse(text.c_str(), text.size());
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      document.Accept(writer);
      benchmark::DoNotOptimize(buffer.GetString());
    }
    return (ThreadCpuSeconds() - start) / kRounds;
  }
  void Report(benchmark::State& state, double seconds) const {
    // Total CPU seconds over iterations: 1.2 s over 10 iterations gives 0.12 s, which shows as 120
    // ms in codec_ms. With a bare round of 0.03 s, ratio is 4.
    const double perRound = seconds / static_cast<double>(state.iterations());
    // The bare baseline is measured again for each benchmark's report, after its timed loop, on
    // the same fixture text.
    const double bare = BareSeconds();
    state.counters["codec_ms"] = perRound * 1e3;
    state.counters["bare_ms"] = bare * 1e3;
    state.counters["ratio"] = perRound / bare;
    state.counters["bytes"] = static_cast<double>(text.size());
  }

  std::string text;
  Ombrix::Http::ListenerMap listeners;
};

const Fixture& GetFixture() {
  // A function-local static is built on the first call only. The text is therefore generated and
  // read once for all three benchmarks, before the first timed loop starts.
  static const Fixture fixture;
  return fixture;
}

// The safe parse and the readers, the record's release included.
void BM_ReadTenThousandRoutes(benchmark::State& state) {
  const Fixture& fixture = GetFixture();
  double seconds = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    // A fresh map each iteration means every read fills an empty map rather than adding to the
    // last one.
    Ombrix::Http::ListenerMap listeners;
    benchmark::DoNotOptimize(fixture.Read(listeners));
    seconds += ThreadCpuSeconds() - start;
  }
  fixture.Report(state, seconds);
}
BENCHMARK(BM_ReadTenThousandRoutes)->Unit(benchmark::kMillisecond);

void BM_WriteTenThousandRoutes(benchmark::State& state) {
  const Fixture& fixture = GetFixture();
  double seconds = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    benchmark::DoNotOptimize(fixture.Write());
    seconds += ThreadCpuSeconds() - start;
  }
  fixture.Report(state, seconds);
}
BENCHMARK(BM_WriteTenThousandRoutes)->Unit(benchmark::kMillisecond);

// What a save after a restart does: read, then write again.
void BM_ReadAndWriteTenThousandRoutes(benchmark::State& state) {
  const Fixture& fixture = GetFixture();
  double seconds = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    Ombrix::Http::ListenerMap listeners;
    // This is the same write as Fixture::Write, but it serializes the map just read, not the
    // fixture's map.
    fixture.Read(listeners);
    benchmark::DoNotOptimize(WriteJson(PrivateKeys::kWrite, [&](JsonWriter& writer) {
      writer.StartObject();
      ListenersToJson(writer, listeners);
      writer.EndObject();
    }));
    seconds += ThreadCpuSeconds() - start;
  }
  fixture.Report(state, seconds);
}
BENCHMARK(BM_ReadAndWriteTenThousandRoutes)->Unit(benchmark::kMillisecond);

}  // namespace
