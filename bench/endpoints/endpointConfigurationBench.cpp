// A 10,000-line endpoint map turned into the endpoints configuration, as a
// reload does on the serial queue before the push: the map loaded, the
// clusters and the routes of every listener side built, the result installed.
// Also what the built configuration holds in memory and what freeing it costs.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/endpointConfiguration.h"
#include "apps/quillproxy/endpoints/proxyMapping.h"
#include "bench/endpoints/temporaryMapFile.h"

namespace {

using namespace QuillProxy;
using namespace Ombrix::Http;

constexpr int kLines = 10000;

// The controller benchmark's map: half local services, half remote ones with
// a rewrite.
std::string ServiceLine(int i) {
  if (i % 2 == 0) {
    return "/svc/" + std::to_string(i) + " local " + std::to_string(10000 + i) + "\n";
  }
  return "/api/" + std::to_string(i) + " remote backend-" + std::to_string(i) + ".example:" +
         std::to_string(20000 + i) + "/base\n";
}

struct Fixture {
  Fixture() {
    Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "bench", logger);
    logger->SetLevel(Ombrix::Logging::kError);
    Ombrix::Logging::sDefaultLogger->SetLevel(Ombrix::Logging::kError);
    ADS::HostFamilies families{true, true, [](int family) {
                                 return ADS::LocalhostAddresses{true, "", {family == AF_INET6 ? "::1" : "127.0.0.1"}};
                               }};
    ADS::AddBuiltinListeners(80, 443, endpoints, EnvoyFilterFlags{3}, std::nullopt, 549, families);
    listeners = endpoints->GetListeners();
    settings.httpsPort = 443;
    settings.ipv4Bound = true;
    settings.ipv6Bound = true;
  }

  Ombrix::Ref<ProxyMapping> Load() const {
    Ombrix::Ref<ProxyMapping> mapping = Ombrix::MakeRef<ProxyMapping>(*logger, Ombrix::System::GetSystemFactory());
    mapping->LoadMappingFiles(map.Path(), "");
    return mapping;
  }

  ADS::EndpointConfiguration Build(const ProxyMapping& mapping) const {
    return ADS::BuildEndpointConfiguration(*logger, listeners, mapping, settings);
  }

  QuillBench::TemporaryMapFile map{kLines, ServiceLine};
  Ombrix::Ref<Ombrix::Logging::Logger> logger;
  Ombrix::Ref<ProxyConfiguration> endpoints = ProxyConfiguration::Create();
  ListenerMap listeners;
  ADS::EndpointRouteSettings settings;
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

// Bytes the allocator has handed out and not taken back: tcmalloc's own
// count when it is linked in, else glibc's.
size_t HeapInUse() {
  using Property = int (*)(const char*, size_t*);
  static const auto property = reinterpret_cast<Property>(dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  size_t bytes = 0;
  if (property != nullptr && property("generic.current_allocated_bytes", &bytes) != 0) {
    return bytes;
  }
  return mallinfo2().uordblks;
}

size_t CountRoutes(const ListenerMap& listeners) {
  size_t routes = 0;
  for (const auto& [name, listener] : listeners) {
    for (const FilterChain& chain : listener.filter_chains) {
      if (const HttpConnectionManagerConfig* manager = FindConnectionManager(chain)) {
        for (const auto& [hostName, host] : manager->route_config.virtual_hosts) {
          routes += host.routes.size();
        }
      }
    }
  }
  return routes;
}

void BM_BuildEndpointConfiguration(benchmark::State& state) {
  const Fixture& fixture = TheFixture();
  const Ombrix::Ref<ProxyMapping> mapping = fixture.Load();
  for (auto _ : state) {
    ADS::EndpointConfiguration built = fixture.Build(*mapping);
    state.PauseTiming();
    built = ADS::EndpointConfiguration();
    state.ResumeTiming();
  }
  const size_t before = HeapInUse();
  ADS::EndpointConfiguration built = fixture.Build(*mapping);
  const size_t held = HeapInUse() - before;
  state.counters["routes"] = static_cast<double>(CountRoutes(built.listeners));
  state.counters["held_mb"] = static_cast<double>(held) / (1024.0 * 1024.0);
  state.counters["bytes_per_line"] = static_cast<double>(held) / kLines;
}
BENCHMARK(BM_BuildEndpointConfiguration)->Unit(benchmark::kMillisecond);

void BM_FreeEndpointConfiguration(benchmark::State& state) {
  const Fixture& fixture = TheFixture();
  const Ombrix::Ref<ProxyMapping> mapping = fixture.Load();
  for (auto _ : state) {
    state.PauseTiming();
    auto built = std::make_unique<ADS::EndpointConfiguration>(fixture.Build(*mapping));
    state.ResumeTiming();
    built.reset();
  }
}
BENCHMARK(BM_FreeEndpointConfiguration)->Unit(benchmark::kMillisecond);

// What the serial queue does for a reload before it pushes: load, build,
// install; the replaced listeners are freed outside the timing, as the
// release thread frees them.
void BM_LoadBuildInstall(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  for (auto _ : state) {
    const Ombrix::Ref<ProxyMapping> mapping = fixture.Load();
    std::vector<std::shared_ptr<const Listener>> replaced;
    ADS::RebuildEndpointConfiguration(*fixture.logger, *fixture.endpoints, fixture.listeners, *mapping,
                                      fixture.settings, [&replaced](std::shared_ptr<const Listener> listener) {
                                        replaced.push_back(std::move(listener));
                                      });
    state.PauseTiming();
    replaced.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadBuildInstall)->Unit(benchmark::kMillisecond);

}  // namespace
