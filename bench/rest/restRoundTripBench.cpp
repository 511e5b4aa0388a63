// The REST round trip of a small change: PUT over HTTP, the handler's turn on
// the serial queue, the push over a real ADS stream, the peer's
// acknowledgement, and the 204 back to the client. Prints p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apps/quillproxy/ads/ads.h"
#include "apps/quillproxy/ads/envoyAds.h"
#include "apps/quillproxy/rest/quillCtlHandler.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "ombrix/http/httpService.h"
#include "ombrix/system.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/testSupport.h"

namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;
namespace EnvoyAds = QuillProxy::EnvoyAds;

// One cluster whose timeout the change bumps, so every push differs.
class ChangingSource final : public EnvoyAds::DiscoveryResourceSource {
public:
  void Change() { ++mGeneration; }
  void FillClusters(DiscoveryResponse& response) override {
    envoy::config::cluster::v3::Cluster cluster;
    cluster.set_name("bench");
    cluster.mutable_connect_timeout()->set_seconds(1 + mGeneration.load());
    response.add_resources()->PackFrom(cluster);
  }
  void FillListeners(DiscoveryResponse&) override {}

private:
  std::atomic<int64_t> mGeneration{0};
};

// Commits by pushing through the real ADS service.
class PushingController final : public QuillProxy::ADS::Ads {
public:
  explicit PushingController(EnvoyAds::AggregatedDiscoveryServiceImpl& service) : mService(service) {}
  void Start() override {}
  void ReloadConfig() override {}
  void SetSslContext(Ombrix::Http::TlsContextProvider) override {}
  QuillProxy::ADS::UpdateResult ReloadEndpoints() override { return mService.Update(); }
  QuillProxy::ADS::UpdateResult CommitConfiguration() override { return mService.Update(); }

private:
  EnvoyAds::AggregatedDiscoveryServiceImpl& mService;
};

void BM_RestChangeRoundTrip(benchmark::State& state) {
  QuillTest::TempDir dir;
  const std::string address = "unix:" + dir.File("ads.sock");
  auto logger = MakeRef<Ombrix::Logging::Logger>("QuillProxy", 3);
  auto source = std::make_shared<ChangingSource>();
  EnvoyAds::AggregatedDiscoveryServiceImpl service(source, logger);
  EnvoyAds::AdsServer server(address, service);
  QuillTest::AdsTestPeer peer(address);
  peer.Open();
  peer.WaitForResponses(2);

  auto pool = Ombrix::System::CreateThreadPool({1, 4, 1, 256});
  auto queue = pool->CreateWorkQueue({"quillproxy.serial.queue", 16, "", 1, nullptr});
  QuillProxy::Rest::RestResources resources;
  resources.readClusters = [](const QuillProxy::Rest::RestCall& call) {
    QuillProxy::Rest::SendJsonBody(call.response, "[]");
  };
  resources.putClusters = [source](const QuillProxy::Rest::RestCall& call) {
    source->Change();
    call.handler.CommitAndReply(call, "[bench] ");
  };
  auto handler = MakeRef<QuillProxy::QuillCtlHandler>(logger, MakeRef<PushingController>(service), "", "", queue,
                                                      std::move(resources));
  Ref<Ombrix::System::ServerSocket> socket;
  Ombrix::System::GetSystemFactory().CreateServerSocket(socket);
  socket->Bind("127.0.0.1", 0);
  Ref<Ombrix::Http::HttpSvc> http;
  Ombrix::Http::CreateHttpSvc(*pool, socket, logger, Ombrix::Http::GetDefaultResponseHeadersDefinitions(), http);
  http->SetHandler(handler);
  http->Start();

  QuillTest::HttpTestClient client(http->GetLocalEndpoint());
  std::string tag = client.Call({"GET", "/quillproxy/config/clusters/all", {}, std::nullopt}).Header("etag");
  std::vector<double> micros;
  const std::string body = R"({"name":"bench"})";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = client.Call({"PUT",
                                     "/quillproxy/config/clusters/bench",
                                     {{"If-Match", tag}, {"Content-Type", "application/json"}},
                                     body});
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (answer.status != 204) {
      state.SkipWithError(("status " + std::to_string(answer.status)).c_str());
      break;
    }
    tag = answer.Header("etag");
  }
  http->Stop();
  pool->Stop();
  server.Shutdown();
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}

}  // namespace

BENCHMARK(BM_RestChangeRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
