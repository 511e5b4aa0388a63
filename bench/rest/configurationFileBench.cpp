// Saving and loading "ProxyConfiguration.json" for a configuration of 10,000
// routes (10 virtual hosts of 1,000, each route with a header matcher and a
// per-filter setting), against a bare RapidJSON parse plus compact write of
// the same text. The save includes the durable replacement (fsync, rename).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/rest/configurationFile.h"
#include "ombrix/system.h"
#include "tests/support/testSupport.h"

namespace {

using namespace Ombrix::Http;

Ombrix::Ref<ProxyConfiguration> TenThousandRoutes() {
  Ombrix::Ref<ProxyConfiguration> configuration = ProxyConfiguration::Create();
  Listener listener =
      QuillProxy::ADS::MakeEdgeHttpsListener("edge_https_v4", "0.0.0.0", 8443, EnvoyFilterFlags(), std::nullopt);
  // Routes go into the connection manager of the ANY filter chain before the listener is moved
  // into the configuration.
  HttpConnectionManagerConfig* manager = FindConnectionManager(*FindFilterChain(listener, ConnectionSourceType::ANY));
  for (int h = 0; h < 10; ++h) {
    RouteMap routes;
    for (int r = 0; r < 1000; ++r) {
      RouteAction action;
      // Ten clusters are shared in turn: route 57 of host 2 goes to upstream7 and matches
      // "/vh2/route57".
      action.SetCluster("upstream" + std::to_string(r % 10));
      action.use_websocket = true;
      RouteMatch match("/vh" + std::to_string(h) + "/route" + std::to_string(r), false);
      // Each route gets one exact header matcher, on x-bench with value "v" plus the route number.
      match.headers.push_back(HeaderMatcher{HeaderExactMatch{"v" + std::to_string(r)}, "x-bench", false});
      PerFilterConfig perFilter;
      perFilter.ext_router = ClusterSourcePerRouteConfig{std::string("upstream" + std::to_string(r % 10)), {}};
      Route route(action, match, perFilter);
      // Routes are keyed by match.key(), so distinct paths give 1,000 distinct entries per host.
      routes.emplace(match.key(), std::move(route));
    }
    const std::string name = "host" + std::to_string(h);
    // The host name is both the map key and the source of its one domain, for example
    // "host2.bench".
    manager->route_config.virtual_hosts.emplace(
        name, VirtualHost(name, {name + ".bench"}, std::move(routes), TlsRequirementType::NONE, std::nullopt));
  }
  configuration->AddListener(std::move(listener));
  return configuration;
}

double Millis(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

void BM_TenThousandRouteFile(benchmark::State& state) {
  auto logger = Ombrix::MakeRef<Ombrix::Logging::Logger>("bench", Ombrix::Logging::kError);
  QuillTest::TempDir dir;
  // The file lives in a temporary directory, so each save replaces the same path.
  const std::string path = dir.File("ProxyConfiguration.json");
  const Ombrix::Ref<ProxyConfiguration> configuration = TenThousandRoutes();
  double save = 0, text = 0, load = 0, bare = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // A failed save abandons the run: SkipWithError marks the benchmark, and returning leaves the
    // loop.
    if (!QuillProxy::Rest::ConfigurationToFile(*logger, *configuration, path)) {
      state.SkipWithError("save failed");
      return;
    }
    save += Millis(std::chrono::steady_clock::now() - start);

    // The text alone, without the file layer's writes and syncs.
    start = std::chrono::steady_clock::now();
    // Producing the text alone splits the save time into text and file work.
    benchmark::DoNotOptimize(QuillProxy::Rest::ConfigurationToText(*logger, *configuration));
    text += Millis(std::chrono::steady_clock::now() - start);

    start = std::chrono::steady_clock::now();
    // Loading reads the file that was just saved, so every iteration is a full round trip.
    const QuillProxy::Rest::LoadedFile loaded =
        QuillProxy::Rest::FileToConfiguration(path, *logger, Ombrix::System::GetSystemFactory());
    load += Millis(std::chrono::steady_clock::now() - start);
    if (!loaded.configuration) {
      state.SkipWithError("load failed");
      return;
    }

    // The file is read outside the timed span, so bare covers only the in-memory parse and write.
    const std::string fileText = QuillTest::ReadFile(path);
    bytes = fileText.size();
    start = std::chrono::steady_clock::now();
    rapidjson::Document document;
    document.Parse(fileText.c_str(), fileText.size());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetSize());
    bare += Millis(std::chrono::steady_clock::now() - start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = save / n;
  state.counters["save_text_only_ms"] = text / n;
  state.counters["load_ms"] = load / n;
  state.counters["bare_rapidjson_ms"] = bare / n;
  // The ratios use totals: a save of 40 ms plus a load of 60 ms against 20 ms bare gives 5.
  state.counters["save+load_vs_bare"] = (save + load) / bare;
  state.counters["text+load_vs_bare"] = (text + load) / bare;
  // The file size comes from the last iteration; every iteration saves the same configuration.
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

}  // namespace

// Ten fixed iterations, each of which writes a file, syncs it and replaces the old one.
BENCHMARK(BM_TenThousandRouteFile)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
