// The order of what a stream carries, whatever Envoy's timing: a listener
// only after the clusters its routes name, and a cluster gone only once no
// listener Envoy holds names it. The controller runs in-process with its own
// ADS server; each peer keeps a model of what Envoy would hold and checks
// every response against it as it arrives.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/adsImpl.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/route/v3/route_components.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "ombrix/system.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

using namespace std::chrono_literals;
using QuillTest::AdsTestPeer;
using DiscoveryResponse = envoy::service::discovery::v3::DiscoveryResponse;
using Names = std::set<std::string>;

constexpr char kCertificate[] = "-----BEGIN CERTIFICATE-----\nTESTCERT\n-----END CERTIFICATE-----\n";
constexpr char kKey[] = "-----BEGIN PRIVATE KEY-----\nTESTKEY\n-----END PRIVATE KEY-----\n";

// The controller's ADS service, made for the test alone, early cluster push
// included; the merged clusters tell what a settled Envoy must hold.
class PrivateAdsService final : public ADS::AdsService {
public:
  ~PrivateAdsService() override {
    server.reset();
    service.reset();
  }
  void Create(const EnvoyAds::Configurations& configurations, const std::string& pnid, int32_t httpsPort,
              EnvoyAds::BoundFamilies boundFamilies, EnvoyAds::ServiceSettings settings) override {
    Ombrix::Ref<Ombrix::Logging::Logger> logger;
    Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "EnvoyAds", logger);
    source = std::make_shared<EnvoyAds::MergedConfigurationSource>(
        configurations, ADS::MakeMirrorSettings(pnid, httpsPort), std::move(boundFamilies));
    service = std::make_unique<EnvoyAds::AggregatedDiscoveryServiceImpl>(source, logger, settings);
  }
  void Start(const std::string& address) override {
    server = std::make_unique<EnvoyAds::AdsServer>(address, *service);
  }
  ADS::UpdateResult Update() override { return service->Update(); }
  void PushClusters() override { service->PushClusters(); }
  void ReleasePackedListeners() override { service->ReleasePackedListeners(); }
  void BeginMapLoad() override { service->BeginMapLoad(); }
  void EndMapLoad() override { service->EndMapLoad(); }

  std::shared_ptr<EnvoyAds::MergedConfigurationSource> source;
  std::unique_ptr<EnvoyAds::AggregatedDiscoveryServiceImpl> service;
  std::unique_ptr<EnvoyAds::AdsServer> server;
};

// The clusters the routes of a listener response name.
Names RouteClusters(const DiscoveryResponse& response) {
  Names names;
  for (const auto& any : response.resources()) {
    envoy::config::listener::v3::Listener listener;
    if (!any.UnpackTo(&listener)) {
      continue;
    }
    std::vector<const envoy::config::listener::v3::FilterChain*> chains;
    for (const auto& chain : listener.filter_chains()) chains.push_back(&chain);
    if (listener.has_default_filter_chain()) chains.push_back(&listener.default_filter_chain());
    for (const auto* chain : chains) {
      for (const auto& filter : chain->filters()) {
        envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager manager;
        if (!filter.typed_config().UnpackTo(&manager)) {
          continue;
        }
        for (const auto& host : manager.route_config().virtual_hosts()) {
          for (const auto& route : host.routes()) {
            if (!route.route().cluster().empty()) names.insert(route.route().cluster());
            for (const auto& weighted : route.route().weighted_clusters().clusters()) names.insert(weighted.name());
          }
        }
      }
    }
  }
  return names;
}

Names ClusterNames(const DiscoveryResponse& response) {
  Names names;
  for (const auto& any : response.resources()) {
    envoy::config::cluster::v3::Cluster cluster;
    if (any.UnpackTo(&cluster)) names.insert(cluster.name());
  }
  return names;
}

// What Envoy holds, applying each response in arrival order as Envoy does,
// and what it would have refused or broken on the way.
class EnvoyModel {
public:
  void Observe(const DiscoveryResponse& response, bool accepted) {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::string at = "response " + std::to_string(mCount++) + " (nonce " + response.nonce() + ")";
    if (response.type_url() == EnvoyAds::kClusterTypeUrl) {
      Names clusters = ClusterNames(response);
      for (const std::string& name : mListenerRefs) {
        if (accepted && clusters.count(name) == 0) {
          mViolations.push_back(at + ": cluster " + name + " left while a held listener names it");
        }
      }
      if (accepted) mClusters = std::move(clusters);
    } else if (response.type_url() == EnvoyAds::kListenerTypeUrl) {
      Names refs = RouteClusters(response);
      for (const std::string& name : refs) {
        if (mClusters.count(name) == 0) {
          mViolations.push_back(at + ": listener names cluster " + name + " before it was sent");
        }
      }
      if (accepted) mListenerRefs = std::move(refs);
    }
  }
  std::vector<std::string> Violations() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mViolations;
  }
  Names Clusters() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClusters;
  }
  Names ListenerRefs() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mListenerRefs;
  }

private:
  mutable std::mutex mMutex;  // guards everything below, written from the peer's reader
  size_t mCount = 0;
  Names mClusters;
  Names mListenerRefs;
  std::vector<std::string> mViolations;
};

// A peer with its model, opened as Envoy opens: clusters first, and
// listeners once it has answered the first cluster response.
struct ModelledPeer {
  ModelledPeer(const std::string& address, std::chrono::milliseconds delay)
      : peer(std::make_unique<AdsTestPeer>(address)) {
    peer->SetAnswerDelay(delay);
    peer->SetObserver([this](const DiscoveryResponse& response, bool accepted) { model.Observe(response, accepted); });
    peer->Request(EnvoyAds::kClusterTypeUrl, "", "");
    EXPECT_TRUE(QuillTest::Eventually([this] { return peer->AcceptedVersion(EnvoyAds::kClusterTypeUrl) != ""; }));
    peer->Request(EnvoyAds::kListenerTypeUrl, "", "");
  }
  EnvoyModel model;
  std::unique_ptr<AdsTestPeer> peer;
};

// count map lines from first on, each its own cluster and routes.
std::string MapText(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "/m" + std::to_string(i) + " remote host" + std::to_string(i) + ".test:443/p allow allow\n";
  }
  return text;
}

enum class Scenario {
  kReload,                   // boot while the map loads, then a reload dropping and adding lines
  kSecondStreamDuringReload, // the same, with another stream opening while the reload runs
  kRejectedEarlyPush,        // the same, with the reload's early cluster push rejected
  kLinePutBack,              // a reload dropping a line, and one putting it back at once
  kLinePutBackOlderStreamLate,  // the same, with a prompt newer stream beside the late one
};

struct Case {
  const char* name;
  std::chrono::milliseconds answerDelay;
  Scenario scenario;
};

class WireOrderTest : public ::testing::TestWithParam<Case> {
protected:
  static constexpr int kLines = 1500;

  WireOrderTest() {
    unsetenv("TESSARD_DIR");  // the certificate daemon is down: the files serve
    mPool = Ombrix::System::CreateThreadPool(Ombrix::System::ThreadPoolSettings());
    Ombrix::System::WorkQueueSpec spec;
    spec.name = "test.serial.queue";
    mQueue = mPool->CreateWorkQueue(spec);
    mOptions.mapFile = mDir.Write("endpoints.conf", MapText(0, kLines));
    mOptions.restPort = 549;
    mOptions.httpPort = 80;
    mOptions.httpsPort = 443;
    mOptions.certificateFile = mDir.Write("machine.crt", kCertificate);
    mOptions.privateKeyFile = mDir.Write("machine.key", kKey);
    mOptions.certStoreServerName = "localhost";
    mOptions.adsAddress = "unix:" + mDir.File("ads.sock");
  }

  ~WireOrderTest() override {
    mPeers.clear();
    if (mController) {
      OnQueue([] { return 0; });
    }
    mController = nullptr;
    mQueue = nullptr;
    mPool->Stop();
  }

  // Starts the controller; its first map load runs on the queue meanwhile.
  void StartController() {
    ControllerCollaborators collaborators;
    collaborators.factory = &Ombrix::System::GetSystemFactory();
    collaborators.adsService = mAds;
    collaborators.persisted = std::make_shared<NoPersistence>();
    ADS::HostFamilies families;
    families.ipv4Bound = true;
    families.ipv6Bound = true;
    families.resolveLocalhost = [](int family) {
      ADS::LocalhostAddresses addresses;
      addresses.resolved = true;
      addresses.texts = {family == AF_INET6 ? "::1" : "127.0.0.1"};
      return addresses;
    };
    collaborators.hostFamilies = families;
    collaborators.pnidLookup = [](const std::string&) { return std::string("proxy1"); };
    Ombrix::Ref<Ombrix::Logging::Logger> logger;
    Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "QuillProxy", logger);
    mController = AdsImpl::Create(logger, mOptions, mQueue, std::move(collaborators));
    mController->Start();
  }

  template <class Work>
  auto OnQueue(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    mQueue->Enqueue([&task] { task(); });
    return result.get();
  }

  size_t TotalResponses() const {
    size_t total = 0;
    for (const auto& peer : mPeers) total += peer->peer->ResponseCount();
    return total;
  }

  // Waits until no stream has received anything for quiet.
  bool WaitUntilQuiet(std::chrono::milliseconds quiet) {
    const auto deadline = std::chrono::steady_clock::now() + QuillTest::kPatience;
    size_t seen = TotalResponses();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      const size_t now = TotalResponses();
      if (now != seen) {
        seen = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        return true;
      }
    }
    return false;
  }

  class NoPersistence final : public ADS::PersistedConfiguration {
  public:
    Ombrix::Ref<Ombrix::Http::ProxyConfiguration> Load(const std::string&) override { return {}; }
    bool Save(const std::string&, const Ombrix::Http::ProxyConfiguration&) override { return true; }
  };

  QuillTest::ScopedCapture mCapture;
  QuillTest::TempDir mDir;
  std::unique_ptr<Ombrix::System::ThreadPool> mPool;
  Ombrix::Ref<Ombrix::System::WorkQueue> mQueue;
  ControllerOptions mOptions;
  std::shared_ptr<PrivateAdsService> mAds = std::make_shared<PrivateAdsService>();
  Ombrix::Ref<AdsImpl> mController;
  std::vector<std::unique_ptr<ModelledPeer>> mPeers;
};

TEST_P(WireOrderTest, EnvoyNeverHoldsARouteWithoutItsCluster) {
  const Case& c = GetParam();
  StartController();
  // Envoy waiting for the daemon: it opens as soon as the socket is there,
  // while the first map load runs.
  mPeers.push_back(std::make_unique<ModelledPeer>(mOptions.adsAddress, c.answerDelay));
  OnQueue([] { return 0; });  // the first load and its push are done
  if (c.scenario == Scenario::kLinePutBack || c.scenario == Scenario::kLinePutBackOlderStreamLate) {
    if (c.scenario == Scenario::kLinePutBackOlderStreamLate) {
      mPeers.push_back(std::make_unique<ModelledPeer>(mOptions.adsAddress, 0ms));
    }
    // The line goes, and its cluster with it once no held listener names
    // it; it comes back while that removal may still be on its way.
    mDir.Write("endpoints.conf", MapText(1, kLines - 1));
    OnQueue([this] { return mController->ReloadEndpoints(); });
    mDir.Write("endpoints.conf", MapText(0, kLines));
    OnQueue([this] { return mController->ReloadEndpoints(); });
  }

  // A reload that drops the first quarter of the lines and adds as many.
  mDir.Write("endpoints.conf", MapText(kLines / 4, kLines));
  if (c.scenario == Scenario::kRejectedEarlyPush) {
    mPeers[0]->peer->RejectNext(EnvoyAds::kClusterTypeUrl);
  }
  std::promise<void> reloadStarted;
  auto reload = std::async(std::launch::async, [&] {
    return OnQueue([&] {
      reloadStarted.set_value();
      mController->ReloadConfig();
      return 0;
    });
  });
  if (c.scenario == Scenario::kSecondStreamDuringReload) {
    reloadStarted.get_future().wait();
    mPeers.push_back(std::make_unique<ModelledPeer>(mOptions.adsAddress, c.answerDelay));
  }
  reload.get();

  Names expected;
  for (const auto& [name, cluster] : mAds->source->MergedClusters()) expected.insert(name);
  // A refused push settles through more round trips, each as slow as the
  // build: wait for the state itself rather than for a pause.
  EXPECT_TRUE(QuillTest::Eventually([&] {
    return std::all_of(mPeers.begin(), mPeers.end(), [&](const auto& peer) {
      const Names refs = peer->model.ListenerRefs();
      return peer->model.Clusters() == expected && refs.size() >= static_cast<size_t>(kLines) &&
             std::all_of(refs.begin(), refs.end(), [&](const std::string& name) { return expected.count(name) != 0; });
    });
  })) << "the streams did not settle on the reloaded map";
  ASSERT_TRUE(WaitUntilQuiet(300ms + 3 * c.answerDelay));
  const size_t settled = TotalResponses();
  std::this_thread::sleep_for(500ms + 2 * c.answerDelay);
  EXPECT_EQ(TotalResponses(), settled) << "responses went on after the state had settled";

  for (size_t i = 0; i < mPeers.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const EnvoyModel& model = mPeers[i]->model;
    EXPECT_EQ(model.Violations(), std::vector<std::string>{});
    // Settled: the stale clusters are gone and the new routes are held.
    EXPECT_EQ(model.Clusters(), expected);
    const Names refs = model.ListenerRefs();
    EXPECT_GE(refs.size(), static_cast<size_t>(kLines)) << "the map's routes are not all held";
    for (const std::string& name : refs) {
      EXPECT_EQ(expected.count(name), 1u) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timings, WireOrderTest,
    ::testing::Values(Case{"AnswersAtOnce", 0ms, Scenario::kReload},
                      Case{"AnswersAfter50ms", 50ms, Scenario::kReload},
                      Case{"AnswersAfter200ms", 200ms, Scenario::kReload},
                      Case{"AnswersAfter500ms", 500ms, Scenario::kReload},
                      Case{"SecondStreamDuringReload", 0ms, Scenario::kSecondStreamDuringReload},
                      Case{"SecondStreamDuringReloadAnswersAfter50ms", 50ms, Scenario::kSecondStreamDuringReload},
                      Case{"RejectedEarlyClusterPush", 0ms, Scenario::kRejectedEarlyPush},
                      Case{"RejectedEarlyClusterPushAnswersAfter200ms", 200ms, Scenario::kRejectedEarlyPush},
                      Case{"LinePutBackAnswersAfter200ms", 200ms, Scenario::kLinePutBack},
                      Case{"LinePutBackAnswersAfter500ms", 500ms, Scenario::kLinePutBack},
                      Case{"LinePutBackOlderStreamAnswersAfter1s", 1000ms, Scenario::kLinePutBackOlderStreamLate}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace QuillProxy
