// Reading one virtual host whose 4,000 routes share the match text "/" and
// differ by one header value, followed by repeated empty "routes" members:
// the cost must not grow with the repeats, nor with the routes of one text.
#include <benchmark/benchmark.h>

#include <string>

#include <rapidjson/document.h>

#include "apps/quillproxy/rest/json/routeJson.h"

namespace {

using namespace QuillProxy::Json;

constexpr int kRoutes = 4000;

std::string HostText(int emptyRoutesMembers) {
  std::string text = R"({"name":"v","domains":["v.example"],"routes":[)";
  for (int route = 0; route < kRoutes; ++route) {
    text += route == 0 ? "" : ",";
    text += R"({"route":{"cluster":"c"},"match":{"prefix":"/","headers":[{"name":"x-tenant","exact_match":"t)" +
            std::to_string(route) + R"("}]}})";
  }
  text += "]";
  for (int i = 0; i < emptyRoutesMembers; ++i) {
    text += R"(,"routes":[])";
  }
  return text + "}";
}

void BM_ReadHostWithRepeatedRoutes(benchmark::State& state) {
  const std::string text = HostText(static_cast<int>(state.range(0)));
  rapidjson::Document document;
  JsonParseError error;
  if (!ParseJson(text, document, error)) {
    state.SkipWithError(error.reason.c_str());
    return;
  }
  for (auto _ : state) {
    Ombrix::Http::VirtualHost host;
    if (!VirtualHostFromJson(nullptr, document, host)) {
      state.SkipWithError("the host did not read");
      return;
    }
    benchmark::DoNotOptimize(host);
  }
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadHostWithRepeatedRoutes)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
