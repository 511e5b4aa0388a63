// Reading and writing 10,000 clusters in the REST form against a bare parse
// and compact write of the same text (goal: the codec within 5x of it).
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "apps/quillproxy/rest/json/clustersJson.h"

namespace {

using namespace QuillProxy::Json;
using Clock = std::chrono::steady_clock;

constexpr int kClusters = 10000;

// Clusters as the REST API and the persisted file carry them: endpoints,
// TLS validation, circuit breakers and protocol options.
std::string ClustersText(int count) {
  std::string text = R"({"clusters":[)";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) text += ',';
    text += R"({"name":"/service/)" + n + R"(/","type":"STRICT_DNS","connect_timeout":30,"lb_policy":"ROUND_ROBIN",)"
            R"("endpoints":[{"socket_address":{"address":"host)" + n + R"(.example.test","port_value":8443}}],)"
            R"("tls_context":{"common_tls_context":{"validation_context":{"trusted_ca":{"filename":)"
            R"("/etc/pki/tls/certs/ca-bundle.crt"}}},"sni":"host)" + n + R"(.example.test"},)"
            R"("circuit_breakers":{"thresholds":[{"priority":"HIGH","max_connections":1000}]},)"
            R"("common_http_protocol_options":{"idle_timeout":28800},)"
            R"("http_protocol_options":{"allow_absolute_url":true,"accept_http_10":true,)"
            R"("default_host_for_http_10":"localhost"},"dns_refresh_rate":"61000ms"})";
  }
  return text + "]}";
}

const std::string& Text() {
  static const std::string text = ClustersText(kClusters);
  return text;
}

Ombrix::Http::ClusterMap Read(const std::string& text) {
  rapidjson::Document document;
  JsonParseError error;
  Ombrix::Http::ClusterMap clusters;
  if (!ParseJson(text, document, error) || !ClustersFromJson(nullptr, document, clusters)) {
    std::abort();
  }
  return clusters;
}

std::string Write(const Ombrix::Http::ClusterMap& clusters) {
  return WriteJson(PrivateKeys::kWrite, [&](JsonWriter& writer) {
    writer.StartObject();
    ClustersToJson(writer, clusters);
    writer.EndObject();
  });
}

std::string BareParseAndWrite(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_ReadClusters(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Read(Text()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_ReadClusters)->Unit(benchmark::kMillisecond);

void BM_WriteClusters(benchmark::State& state) {
  const auto clusters = Read(Text());
  for (auto _ : state) {
    benchmark::DoNotOptimize(Write(clusters));
  }
}
BENCHMARK(BM_WriteClusters)->Unit(benchmark::kMillisecond);

void BM_BareRapidJsonParseAndWrite(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(BareParseAndWrite(Text()));
  }
}
BENCHMARK(BM_BareRapidJsonParseAndWrite)->Unit(benchmark::kMillisecond);

// Read plus write through the codec against the bare parse plus write, timed
// side by side; "ratio" is the figure to hold within 5.
void BM_CodecToBareRatio(benchmark::State& state) {
  double codecSeconds = 0;
  double bareSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(Write(Read(Text())));
    auto middle = Clock::now();
    benchmark::DoNotOptimize(BareParseAndWrite(Text()));
    auto end = Clock::now();
    codecSeconds += std::chrono::duration<double>(middle - start).count();
    bareSeconds += std::chrono::duration<double>(end - middle).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["codec_ms"] = codecSeconds * 1000 / runs;
  state.counters["bare_ms"] = bareSeconds * 1000 / runs;
  state.counters["ratio"] = bareSeconds > 0 ? codecSeconds / bareSeconds : 0;
  state.counters["text_MB"] = static_cast<double>(Text().size()) / 1e6;
}
BENCHMARK(BM_CodecToBareRatio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
