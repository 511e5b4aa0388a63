// The REST round trip of a small change: PUT over HTTP, the handler's turn on
// the serial queue, the push over a real ADS stream, the peer's
// acknowledgement, and the 204 back to the client. Prints p50 and p99: once
// with a one-cluster configuration, once through the real controller (the
// built-in configuration, a small map, a cluster added per change).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "apps/quillproxy/ads/ads.h"
#include "apps/quillproxy/ads/adsImpl.h"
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
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetActiveConfiguration() const override { return mActive; }

private:
  EnvoyAds::AggregatedDiscoveryServiceImpl& mService;
  const Ombrix::Ref<Ombrix::Http::ProxyConfiguration> mActive = Ombrix::Http::ProxyConfiguration::Create();
};

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) {
    return;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// PUTs until the state ends, each with the tag the previous answer gave.
void RunPuts(benchmark::State& state, QuillTest::HttpTestClient& client) {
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
      state.SkipWithError(("status " + std::to_string(answer.status) + " " + answer.body).c_str());
      break;
    }
    tag = answer.Header("etag");
  }
  ReportPercentiles(state, micros);
}

// Serves handler on a loopback port of its own for the benchmark's length.
class RestEndpoint {
public:
  RestEndpoint(Ombrix::System::ThreadPool& pool, const Ref<Ombrix::Logging::Logger>& logger,
               const Ref<QuillProxy::QuillCtlHandler>& handler) {
    Ombrix::System::GetSystemFactory().CreateServerSocket(mSocket);
    mSocket->Bind("127.0.0.1", 0);
    Ombrix::Http::CreateHttpSvc(pool, mSocket, logger, Ombrix::Http::GetDefaultResponseHeadersDefinitions(), mHttp);
    mHttp->SetHandler(handler);
    mHttp->Start();
  }
  ~RestEndpoint() { mHttp->Stop(); }
  std::string Endpoint() const { return mHttp->GetLocalEndpoint(); }

private:
  Ref<Ombrix::System::ServerSocket> mSocket;
  Ref<Ombrix::Http::HttpSvc> mHttp;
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
  {
    RestEndpoint rest(*pool, logger, handler);
    QuillTest::HttpTestClient client(rest.Endpoint());
    RunPuts(state, client);
  }
  pool->Stop();
  server.Shutdown();
}

void BM_RestChangeThroughController(benchmark::State& state) {
  // The ADS service logs every request through the process's logger.
  Ombrix::Logging::sDefaultLogger->SetLevel(Ombrix::Logging::kError);
  QuillTest::TempDir dir;
  const std::string mapFile = dir.Write("endpoints.conf",
                                        "/portal local 8080\n/api remote backend.example:8443/v1\n"
                                        "/legacy permanent www.example:443/new\n");
  auto logger = MakeRef<Ombrix::Logging::Logger>("QuillProxy", 3);
  auto pool = Ombrix::System::CreateThreadPool({1, 6, 1, 256});
  auto queue = pool->CreateWorkQueue({"quillproxy.serial.queue", 16, "", 1, nullptr});

  QuillProxy::ControllerOptions options;
  options.mapFile = mapFile;
  options.restPort = 549;
  options.httpPort = 80;
  options.httpsPort = 443;
  options.certificateFile = dir.Write("machine.crt", "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n");
  options.privateKeyFile = dir.Write("machine.key", "-----BEGIN PRIVATE KEY-----\nX\n-----END PRIVATE KEY-----\n");
  options.certStoreServerName = "localhost";
  options.adsAddress = "unix:" + dir.File("ads.sock");
  QuillProxy::ControllerCollaborators collaborators;
  collaborators.factory = &Ombrix::System::GetSystemFactory();
  collaborators.adsService = QuillProxy::ADS::ProcessAdsService();
  collaborators.persisted = QuillProxy::ADS::NoPersistedConfiguration();
  QuillProxy::ADS::HostFamilies families;
  families.ipv4Bound = true;
  families.ipv6Bound = true;
  families.resolveLocalhost = [](int family) {
    QuillProxy::ADS::LocalhostAddresses addresses;
    addresses.resolved = true;
    addresses.texts = {family == AF_INET6 ? "::1" : "127.0.0.1"};
    return addresses;
  };
  collaborators.hostFamilies = families;
  collaborators.pnidLookup = [](const std::string&) { return std::string("proxy1"); };
  ::unsetenv("TESSARD_DIR");
  auto controller = QuillProxy::AdsImpl::Create(logger, options, queue, std::move(collaborators));
  controller->Start();
  QuillTest::AdsTestPeer peer(options.adsAddress);
  peer.Open();
  peer.WaitForResponses(2);

  // Each change adds a copy of the REST cluster under a new name.
  QuillProxy::Rest::RestResources resources;
  resources.readClusters = [](const QuillProxy::Rest::RestCall& call) {
    QuillProxy::Rest::SendJsonBody(call.response, "[]");
  };
  auto added = std::make_shared<int>(0);
  resources.putClusters = [controller, added](const QuillProxy::Rest::RestCall& call) {
    auto active = controller->GetActiveConfiguration();
    Ombrix::Http::Cluster cluster = active->GetClusters().begin()->second;
    cluster.name = "bench-" + std::to_string(++*added);
    active->AddCluster(std::move(cluster));
    call.handler.CommitAndReply(call, "[bench] ");
  };
  auto handler =
      MakeRef<QuillProxy::QuillCtlHandler>(logger, controller, mapFile, "", queue, std::move(resources));
  {
    RestEndpoint rest(*pool, logger, handler);
    QuillTest::HttpTestClient client(rest.Endpoint());
    RunPuts(state, client);
  }
  state.counters["clusters"] = static_cast<double>(controller->GetActiveConfiguration()->GetClusters().size());
  pool->Stop();
}

}  // namespace

BENCHMARK(BM_RestChangeRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RestChangeThroughController)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
