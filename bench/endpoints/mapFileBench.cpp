// Loading a 10,000-line map file into endpoint specs.
#include <benchmark/benchmark.h>

#include <string>

#include "apps/quillproxy/endpoints/proxyMapping.h"
#include "bench/endpoints/temporaryMapFile.h"

namespace {

constexpr int kLines = 10000;

// A mix of the line kinds a real map file holds.
std::string MapLine(int i) {
  const std::string url = "/service/" + std::to_string(i) + "/api";
  switch (i % 6) {
    case 0:
      return url + " local " + std::to_string(1024 + i % 50000) + "\n";
    case 1:
      return url + " remote backend" + std::to_string(i) + ".example:8443/v1 allow request\n";
    case 2:
      return "'" + url + "' http2:remotessl [fd00::" + std::to_string(i % 1000) +
             "]:443 redirect allow "
             "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:"
             "23:45:67:89\n";
    case 3:
      return url + " namedpipe /run/svc" + std::to_string(i) + ".sock  # owned by team " +
             std::to_string(i % 7) + "\n";
    case 4:
      return url + " found 8443 allow allow\n";
    default:
      return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
             ":2222 tcpforward 192.168.1.1:22\n";
  }
}

void BM_LoadMapFile(benchmark::State& state) {
  const QuillBench::TemporaryMapFile file(kLines, MapLine);
  Ombrix::Ref<Ombrix::Logging::Logger> logger;
  Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "bench", logger);
  logger->SetLevel(Ombrix::Logging::kError);
  Ombrix::Logging::sDefaultLogger->SetLevel(Ombrix::Logging::kError);
  size_t specs = 0;
  for (auto _ : state) {
    const Ombrix::Ref<QuillProxy::ProxyMapping> mapping =
        Ombrix::MakeRef<QuillProxy::ProxyMapping>(*logger, Ombrix::System::GetSystemFactory());
    mapping->LoadMappingFiles(file.Path(), "");
    specs = mapping->GetHttpSpecs().size() + mapping->GetHttpsSpecs().size() +
            mapping->GetTcpForwarderSpecs().size();
    benchmark::DoNotOptimize(specs);
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["specs"] = static_cast<double>(specs);
}
BENCHMARK(BM_LoadMapFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
