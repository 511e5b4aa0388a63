// The controller in-process: its own ADS server on a socket in a temporary
// folder, a real gRPC client in Envoy's place, real map and certificate files.

#include "apps/quillproxy/ads/adsImpl.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/builtinRoutes.h"
#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/discoveryResources.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "ombrix/config.h"
#include "ombrix/exception.h"
#include "ombrix/system.h"
#include "tests/controller/routeDescriptions.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/envoyValidation.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace ADS {
void PrintTo(const UpdateResult& result, std::ostream* out) { *out << "{" << result.code << ", " << result.message << "}"; }
}  // namespace ADS

namespace {

using namespace Ombrix::Http;
using QuillTest::AdsTestPeer;
using QuillTest::DescribeRoutes;
using DiscoveryResponse = envoy::service::discovery::v3::DiscoveryResponse;

constexpr char kCertificate[] = "-----BEGIN CERTIFICATE-----\nTESTCERT\n-----END CERTIFICATE-----\n";
constexpr char kKey[] = "-----BEGIN PRIVATE KEY-----\nTESTKEY\n-----END PRIVATE KEY-----\n";

// An ADS service of the test's own, so each test starts from scratch.
class PrivateAdsService final : public ADS::AdsService {
public:
  ~PrivateAdsService() override {
    mServer.reset();
    mService.reset();
  }
  void Create(const EnvoyAds::Configurations& configurations, const std::string& pnid, int32_t httpsPort,
              EnvoyAds::BoundFamilies boundFamilies, EnvoyAds::ServiceSettings settings) override {
    Ombrix::Ref<Ombrix::Logging::Logger> logger;
    Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "EnvoyAds", logger);
    auto source = std::make_shared<EnvoyAds::MergedConfigurationSource>(
        configurations, ADS::MakeMirrorSettings(pnid, httpsPort), std::move(boundFamilies));
    mService = std::make_unique<EnvoyAds::AggregatedDiscoveryServiceImpl>(std::move(source), logger, settings);
  }
  void Start(const std::string& address) override {
    mServer = std::make_unique<EnvoyAds::AdsServer>(address, *mService);
  }
  ADS::UpdateResult Update() override { return mService->Update(); }
  void BeginMapLoad() override { mService->BeginMapLoad(); }
  void EndMapLoad() override { mService->EndMapLoad(); }

private:
  std::unique_ptr<EnvoyAds::AggregatedDiscoveryServiceImpl> mService;
  std::unique_ptr<EnvoyAds::AdsServer> mServer;
};

// "ProxyConfiguration.json" in memory.
class MemoryPersistence final : public ADS::PersistedConfiguration {
public:
  Ombrix::Ref<ProxyConfiguration> Load(const std::string& path) override {
    loadedFrom = path;
    return saved;
  }
  bool Save(const std::string& path, const ProxyConfiguration& active) override {
    savedTo.push_back(path);
    savedClusters = active.GetClusters();
    return saveSucceeds;
  }

  Ombrix::Ref<ProxyConfiguration> saved;
  bool saveSucceeds = true;
  std::string loadedFrom;
  std::vector<std::string> savedTo;
  ClusterMap savedClusters;
};

ADS::HostFamilies Families(bool ipv4, bool ipv6) {
  ADS::HostFamilies families;
  families.ipv4Bound = ipv4;
  families.ipv6Bound = ipv6;
  families.resolveLocalhost = [](int family) {
    ADS::LocalhostAddresses addresses;
    addresses.resolved = true;
    addresses.texts = {family == AF_INET6 ? "::1" : "127.0.0.1"};
    return addresses;
  };
  return families;
}

// What one discovery response holds, unpacked.
std::vector<std::string> ResourceNames(const DiscoveryResponse& response) {
  std::vector<std::string> names;
  for (const auto& resource : response.resources()) {
    envoy::config::cluster::v3::Cluster cluster;
    envoy::config::listener::v3::Listener listener;
    if (resource.UnpackTo(&cluster)) {
      names.push_back(cluster.name());
    } else if (resource.UnpackTo(&listener)) {
      names.push_back(listener.name());
    }
  }
  return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class AdsControllerTest : public ::testing::Test {
protected:
  AdsControllerTest() {
    unsetenv("TESSARD_DIR");  // the certificate daemon is down: the files serve
    mPool = Ombrix::System::CreateThreadPool(Ombrix::System::ThreadPoolSettings());
    Ombrix::System::WorkQueueSpec spec;
    spec.name = "test.serial.queue";
    mQueue = mPool->CreateWorkQueue(spec);
    mOptions.mapFile = mDir.Write("endpoints.conf", "/app local 8080\n");
    mOptions.restPort = 549;
    mOptions.httpPort = 80;
    mOptions.httpsPort = 443;
    mOptions.certificateFile = mDir.Write("machine.crt", kCertificate);
    mOptions.privateKeyFile = mDir.Write("machine.key", kKey);
    mOptions.certStoreServerName = "localhost";
    mOptions.adsAddress = "unix:" + mDir.File("ads.sock");
  }

  ~AdsControllerTest() override {
    mPeer.reset();
    if (mController) {
      OnQueue([] {});
    }
    mController = nullptr;
    mQueue = nullptr;
    mPool->Stop();
  }

  void StartController(ADS::HostFamilies families = Families(true, true),
                       Ombrix::Ref<Ombrix::Service::Config::Config> coreConfig = {}) {
    StartControllerQueuingTheFirstLoad(std::move(families), std::move(coreConfig));
    OnQueue([] {});  // the first map load has run
  }

  void StartControllerQueuingTheFirstLoad(ADS::HostFamilies families = Families(true, true),
                                          Ombrix::Ref<Ombrix::Service::Config::Config> coreConfig = {}) {
    ControllerCollaborators collaborators;
    collaborators.coreConfig = std::move(coreConfig);
    collaborators.factory = &Ombrix::System::GetSystemFactory();
    collaborators.adsService = std::make_shared<PrivateAdsService>();
    collaborators.persisted = mPersistence;
    collaborators.hostFamilies = std::move(families);
    collaborators.pnidLookup = [](const std::string&) { return std::string("proxy1"); };
    Ombrix::Ref<Ombrix::Logging::Logger> logger;
    Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "QuillProxy", logger);
    mController = AdsImpl::Create(logger, mOptions, mQueue, std::move(collaborators));
    mController->Start();
  }

  // Runs work on the serial queue, as every writer after start-up must.
  template <class Work>
  auto OnQueue(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    mQueue->Enqueue([&task] { task(); });
    return result.get();
  }

  AdsTestPeer& ConnectPeer() {
    mPeer = std::make_unique<AdsTestPeer>(mOptions.adsAddress);
    mPeer->Open();
    EXPECT_TRUE(mPeer->WaitForResponses(2));
    return *mPeer;
  }

  // The newest response of a type that satisfies test, waiting for it.
  DiscoveryResponse WaitForResponse(const std::string& typeUrl, const std::function<bool(const DiscoveryResponse&)>& test) {
    for (size_t count = 1; mPeer->WaitForResponses(count); ++count) {
      const DiscoveryResponse response = mPeer->Responses().at(count - 1);
      if (response.type_url() == typeUrl && test(response)) {
        return response;
      }
    }
    ADD_FAILURE() << "no such response for " << typeUrl;
    return {};
  }

  // Every response so far keeps Envoy's rules, and each push sends clusters
  // before listeners.
  void ExpectResponsesValid() {
    std::string previousType;
    for (const DiscoveryResponse& response : mPeer->Responses()) {
      EXPECT_EQ(QuillTest::FindEnvoyViolations(response), std::vector<std::string>()) << response.type_url();
      previousType = response.type_url();
    }
    const std::vector<DiscoveryResponse> responses = mPeer->Responses();
    ASSERT_GE(responses.size(), 2u);
    EXPECT_EQ(responses[0].type_url(), EnvoyAds::kClusterTypeUrl);
    EXPECT_EQ(responses[1].type_url(), EnvoyAds::kListenerTypeUrl);
  }

  // Waits until the peer has accepted the newest response of each type, so
  // no resend of rejected content is still on its way.
  void WaitUntilAccepted() {
    const auto deadline = std::chrono::steady_clock::now() + QuillTest::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string lastCluster;
      std::string lastListener;
      for (const DiscoveryResponse& response : mPeer->Responses()) {
        (response.type_url() == EnvoyAds::kClusterTypeUrl ? lastCluster : lastListener) = response.version_info();
      }
      if (mPeer->AcceptedVersion(EnvoyAds::kClusterTypeUrl) == lastCluster &&
          mPeer->AcceptedVersion(EnvoyAds::kListenerTypeUrl) == lastListener) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the peer never accepted the newest responses";
  }

  // A cluster the active configuration did not have, so the push changes.
  void AddActiveCluster(const std::string& name) {
    OnQueue([this, name] {
      Cluster cluster = mController->GetActiveConfiguration()->GetCluster(ADS::kRestClusterName);
      cluster.name = name;
      cluster.load_assignment->cluster_name = name;
      mController->GetActiveConfiguration()->AddCluster(cluster);
    });
  }

  static bool Mentions(const DiscoveryResponse& response, const std::string& text) {
    return response.ShortDebugString().find(text) != std::string::npos;
  }

  QuillTest::ScopedCapture mCapture;
  QuillTest::TempDir mDir;
  std::unique_ptr<Ombrix::System::ThreadPool> mPool;
  Ombrix::Ref<Ombrix::System::WorkQueue> mQueue;
  ControllerOptions mOptions;
  std::shared_ptr<MemoryPersistence> mPersistence = std::make_shared<MemoryPersistence>();
  Ombrix::Ref<AdsImpl> mController;
  std::unique_ptr<AdsTestPeer> mPeer;
};

TEST_F(AdsControllerTest, StartServesBuiltinsAndTheMapWithTheCertificateInPlace) {
  StartController();
  ConnectPeer();

  const DiscoveryResponse clusters = WaitForResponse(
      EnvoyAds::kClusterTypeUrl, [](const DiscoveryResponse& r) { return Contains(ResourceNames(r), "/app"); });
  for (const char* name : {"/quillproxy/rest/", "legacy-qex-cluster-8086", "legacy-qex-cluster-9085",
                           "Auto-Expire-Cluster", "/app"}) {
    EXPECT_TRUE(Contains(ResourceNames(clusters), name)) << name;
  }
  const DiscoveryResponse listeners = WaitForResponse(EnvoyAds::kListenerTypeUrl, [](const DiscoveryResponse& r) {
    return Mentions(r, "prefix: \"/app/\"");
  });
  for (const char* name : {"edge_http_v4", "edge_http_v6", "edge_https_v4", "edge_https_v6", "sidecar_v4",
                           "sidecar_v6", "edge_qex_8084_https_v4"}) {
    EXPECT_TRUE(Contains(ResourceNames(listeners), name)) << name;
  }
  // Already the first listener response carries the machine certificate.
  EXPECT_TRUE(Mentions(mPeer->Responses().at(1), "TESTCERT"));
  ExpectResponsesValid();
}

// An Envoy with static listeners asks for clusters alone. One connected
// while the daemon starts takes the first map load's listeners as the
// state the daemon started with: that load's update does not wait for it
// to ask for them.
TEST_F(AdsControllerTest, FirstMapLoadIsTakenByAnEnvoyConnectedAsItStarts) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  mQueue->Enqueue([released] { released.wait(); });
  StartControllerQueuingTheFirstLoad();
  mPeer = std::make_unique<AdsTestPeer>(mOptions.adsAddress);
  mPeer->Open({{EnvoyAds::kClusterTypeUrl}});
  const bool took = QuillTest::Eventually([&] { return mPeer->AcceptedVersion(EnvoyAds::kClusterTypeUrl) != ""; });
  release.set_value();
  ASSERT_TRUE(took);
  OnQueue([] {});  // the first map load has run

  WaitForResponse(EnvoyAds::kClusterTypeUrl, [](const DiscoveryResponse& r) { return Contains(ResourceNames(r), "/app"); });
  size_t done = 0;
  size_t ended = 0;
  for (const QuillTest::CapturedRecord& record : mCapture->Records()) {
    done += record.message == "Update done";
    ended += record.message.rfind("Update ended", 0) == 0;
  }
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(ended, 0u) << "the first load's update waited for the listeners";
  EXPECT_EQ(mPeer->AcceptedVersion(EnvoyAds::kListenerTypeUrl), "") << "listeners sent unasked";
}

TEST_F(AdsControllerTest, MapFileChangeAndReloadPushTheNewRoutes) {
  StartController();
  ConnectPeer();
  WaitForResponse(EnvoyAds::kListenerTypeUrl, [](const DiscoveryResponse& r) { return Mentions(r, "\"/app/\""); });

  mDir.Write("endpoints.conf", "/app local 8080\n/new remote backend:8443/base\n");
  OnQueue([this] { mController->ReloadConfig(); });

  const DiscoveryResponse listeners = WaitForResponse(EnvoyAds::kListenerTypeUrl, [](const DiscoveryResponse& r) {
    return Mentions(r, "prefix: \"/new/\"");
  });
  EXPECT_TRUE(Mentions(listeners, "prefix_rewrite: \"/base/\""));
  EXPECT_EQ(mController->GetEndpointsConfiguration()->GetCluster("/new").name, "/new");
  ExpectResponsesValid();
}

// Envoy refuses a whole push for one name it cannot decode or one pipe it
// cannot bind: such lines stay out, and the lines around them are served.
TEST_F(AdsControllerTest, MapLinesEnvoyCannotTakeAreLeftOutAndTheOthersPushed) {
  mDir.Write("endpoints.conf", "/app local 8080\n"
                               "/caf\xe9 local 8082\n"
                               "/pipe namedpipe /run/" + std::string(120, 'p') + "\n"
                               "/data remote h\xe9st:443\n"
                               "/tunnel namedpipetunnel /run/" + std::string(90, 't') + "\n"
                               "/pin remote h:443 allow allow \xff\n");
  StartController();
  ConnectPeer();
  const DiscoveryResponse clusters = WaitForResponse(
      EnvoyAds::kClusterTypeUrl, [](const DiscoveryResponse& r) { return Contains(ResourceNames(r), "/app"); });
  const std::vector<std::string> names = ResourceNames(clusters);
  EXPECT_TRUE(Contains(names, "/tunnel"));
  for (const char* left : {"/pipe", "/data", "/pin"}) {
    EXPECT_FALSE(Contains(names, left)) << left;
  }
  WaitForResponse(EnvoyAds::kListenerTypeUrl, [](const DiscoveryResponse& r) { return Mentions(r, "\"/tunnel/\""); });
  for (const DiscoveryResponse& response : mPeer->Responses()) {
    EXPECT_EQ(ResourceNames(response).size(), static_cast<size_t>(response.resources_size()))
        << "a resource of " << response.type_url() << " does not decode";
  }
  for (const char* reason :
       {"Invalid UTF-8 in the URL specified on line 2.", "Named pipe path of 125 bytes specified on line 3.",
        "Invalid UTF-8 in the data specified on line 4.", "Invalid UTF-8 in the thumbprint specified on line 6."}) {
    size_t found = 0;
    for (const QuillTest::CapturedRecord& record : mCapture->Records()) {
      found += record.message.find(reason) != std::string::npos;
    }
    EXPECT_EQ(found, 1u) << reason;
  }
  ExpectResponsesValid();
}

TEST_F(AdsControllerTest, CommitReturnsEnvoysAnswerAndSavesOnlyAcceptedChanges) {
  StartController();
  const std::string path = mDir.File("ProxyConfiguration.json");

  // Nobody connected: nothing is saved.
  EXPECT_EQ(OnQueue([this] { return mController->CommitConfiguration(); }),
            (ADS::UpdateResult{-1, "Envoy is not connected to ADS yet."}));
  EXPECT_TRUE(mPersistence->savedTo.empty());

  AdsTestPeer& peer = ConnectPeer();
  AddActiveCluster("added-1");
  EXPECT_EQ(OnQueue([this] { return mController->CommitConfiguration(); }), ADS::UpdateResult{});
  EXPECT_EQ(mPersistence->savedTo, std::vector<std::string>{path});
  EXPECT_EQ(mPersistence->savedClusters.count("added-1"), 1u);

  peer.SetRejection(3, "bad cluster");
  peer.SetMode(AdsTestPeer::Mode::kReject);
  AddActiveCluster("added-2");
  EXPECT_EQ(OnQueue([this] { return mController->CommitConfiguration(); }), (ADS::UpdateResult{3, "bad cluster"}));
  EXPECT_EQ(mPersistence->savedTo.size(), 1u);
  // The rejected change stays in the model.
  EXPECT_EQ(mController->GetActiveConfiguration()->GetCluster("added-2").name, "added-2");

  peer.SetMode(AdsTestPeer::Mode::kAcknowledge);
  WaitUntilAccepted();
  mPersistence->saveSucceeds = false;
  AddActiveCluster("added-3");
  EXPECT_EQ(OnQueue([this] { return mController->CommitConfiguration(); }),
            (ADS::UpdateResult{-1, "Failed to save configuration"}));
  ExpectResponsesValid();
}

TEST_F(AdsControllerTest, CommitRenewsTheCertificateAndKeepsTheLastGoodOne) {
  StartController();
  ConnectPeer();
  mDir.Write("machine.crt", "-----BEGIN CERTIFICATE-----\nRENEWEDCERT\n-----END CERTIFICATE-----\n");
  AddActiveCluster("added-1");
  EXPECT_EQ(OnQueue([this] { return mController->CommitConfiguration(); }), ADS::UpdateResult{});
  WaitForResponse(EnvoyAds::kListenerTypeUrl, [](const DiscoveryResponse& r) { return Mentions(r, "RENEWEDCERT"); });

  // A certificate that cannot be read keeps the last good one in service.
  ::unlink(mDir.File("machine.crt").c_str());
  AddActiveCluster("added-2");
  EXPECT_EQ(OnQueue([this] { return mController->CommitConfiguration(); }), ADS::UpdateResult{});
  bool renewed = false;
  for (const DiscoveryResponse& response : mPeer->Responses()) {
    if (response.type_url() == EnvoyAds::kListenerTypeUrl) {
      renewed |= Mentions(response, "RENEWEDCERT");
      EXPECT_TRUE(!renewed || Mentions(response, "RENEWEDCERT")) << "a listener lost the certificate";
    }
  }
  bool logged = false;
  for (const auto& record : mCapture->Records()) {
    logged |= record.level == 3 && record.message.find("Unable to refresh the TLS context") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  ExpectResponsesValid();
}

// The certificate daemon stays down (as in every test here) over a start,
// reloads and commits: one error line, not one per renewal.
TEST_F(AdsControllerTest, CertificateDaemonStayingDownIsReportedOnce) {
  StartController();
  ConnectPeer();
  for (int i = 0; i < 4; ++i) {
    OnQueue([this] { mController->ReloadConfig(); });
  }
  AddActiveCluster("added-1");
  EXPECT_EQ(OnQueue([this] { return mController->CommitConfiguration(); }), ADS::UpdateResult{});
  size_t errors = 0;
  for (const auto& record : mCapture->Records()) {
    errors += record.message.find("Error getting machine cert from tessard") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(errors, 1u);
}

TEST_F(AdsControllerTest, FailedReloadsKeepServingThePreviousState) {
  mOptions.mappingLines = {"/extra local 9000"};
  StartController();
  const ListenerMap served = mController->GetEndpointsConfiguration()->GetListeners();
  const ClusterMap servedClusters = mController->GetEndpointsConfiguration()->GetClusters();
  ASSERT_EQ(servedClusters.count("/extra"), 1u);

  // A -m line that repeats a URL of the map file.
  mDir.Write("endpoints.conf", "/app local 8080\n/extra local 9001\n/more local 9002\n");
  ADS::UpdateResult result = OnQueue([this] { return mController->ReloadEndpoints(); });
  EXPECT_EQ(result.code, -1);
  EXPECT_NE(result.message.find("Mapping already exists."), std::string::npos) << result.message;

  // The default map file is gone.
  std::remove(mOptions.mapFile.c_str());
  EXPECT_EQ(OnQueue([this] { return mController->ReloadEndpoints(); }).code, -1);

  // The certificate cannot be had: the old one and the old endpoints stay.
  std::remove(mOptions.certificateFile.c_str());
  mDir.Write("endpoints.conf", "/other local 7000\n");
  OnQueue([this] { mController->ReloadConfig(); });

  EXPECT_EQ(mController->GetEndpointsConfiguration()->GetListeners(), served);
  EXPECT_EQ(mController->GetEndpointsConfiguration()->GetClusters(), servedClusters);
  Listener https = mController->GetActiveConfiguration()->GetListener(ADS::kEdgeHttpsV4);
  mController->GetActiveConfiguration()->UpdateListenerTlsCertificate(https);
  EXPECT_NE(QuillTest::DescribeRoutes(*mController->GetEndpointsConfiguration(), ADS::kEdgeHttpsV4,
                                      ConnectionSourceType::ANY),
            std::vector<std::string>());
  const auto& downstream = std::get<DownstreamTlsContext>(*https.filter_chains.at(0).tls_context);
  EXPECT_EQ(std::get<InlineString>(*downstream.common_tls_context->tls_certificates->at(0).certificate_chain).text,
            kCertificate);
  size_t errors = 0;
  for (const QuillTest::CapturedRecord& record : mCapture->Records()) {
    errors += record.level == Ombrix::Logging::kError &&
              (record.message.rfind("Unable to load the endpoint maps", 0) == 0 ||
               record.message.rfind("Unable to reload SSL credentials; error: ", 0) == 0);
  }
  EXPECT_EQ(errors, 3u);
}

TEST_F(AdsControllerTest, PersistedFileMergesOverDefaultsAndLosesUnboundFamilyListeners) {
  Ombrix::Ref<ProxyConfiguration> saved = ProxyConfiguration::Create();
  Cluster shadow;
  shadow.name = "/quillproxy/rest/";
  saved->AddCluster(shadow);
  Cluster extra;
  extra.name = "saved-cluster";
  saved->AddCluster(extra);
  for (const auto& [name, host] : std::vector<std::pair<std::string, std::string>>{
           {"saved_v6", "::"}, {"saved_v4", "0.0.0.0"}, {"saved_named", "proxy.example"}}) {
    saved->AddListener(Listener(name, SocketAddress{SocketProtocol::TCP, host, 8000}, {}, {}));
  }
  mPersistence->saved = saved;
  mOptions.mapDirectory = mDir.Path();

  StartController(Families(true, false));

  EXPECT_EQ(mPersistence->loadedFrom, mDir.File("ProxyConfiguration.json"));
  const Ombrix::Ref<ProxyConfiguration> active = mController->GetActiveConfiguration();
  EXPECT_TRUE(active->GetListener("saved_v6").IsEmpty());
  EXPECT_FALSE(active->GetListener("saved_v4").IsEmpty());
  EXPECT_FALSE(active->GetListener("saved_named").IsEmpty());
  EXPECT_FALSE(active->GetListener(ADS::kEdgeHttpV4).IsEmpty());
  EXPECT_EQ(active->GetCluster("saved-cluster").name, "saved-cluster");
  EXPECT_TRUE(active->GetCluster("/quillproxy/rest/").load_assignment.has_value());  // the built-in one
  EXPECT_TRUE(mController->GetEndpointsConfiguration()->GetListener(ADS::kSidecarV6).IsEmpty());
  // The auto-expire copy follows the active listeners, without routes.
  EXPECT_FALSE(mController->GetAutoExpireConfiguration()->GetListener("saved_v4").IsEmpty());
  EXPECT_EQ(mController->GetAutoExpireConfiguration()->GetCluster("Auto-Expire-Cluster").name,
            "Auto-Expire-Cluster");
}

// A map change must not take away the cluster of a route that is served:
// Envoy would refuse that push and every later one. The change is tried on
// the map alone, before any file is written.
TEST_F(AdsControllerTest, MapChangesThatWouldStrandARouteAreFoundBeforeAnythingIsWritten) {
  mOptions.mapDirectory = mDir.Path();
  const std::string extra = mDir.Write("extra.conf", "/extra local 8090\n");
  StartController();
  OnQueue([this] {
    for (const auto& [prefix, cluster] : {std::pair<std::string, std::string>{"/r/", "/app"}, {"/x/", "/extra"},
                                          {"/b/", ADS::kRestClusterName}}) {
      RouteAction action;
      action.SetCluster(cluster);
      ASSERT_EQ(mController->GetActiveConfiguration()->AddRoute(
                    ADS::kEdgeHttpsV4, ConnectionSourceType::ANY, ADS::kLocalServiceHost,
                    ADS::ConstructRoute(action, RouteMatch(prefix, false), std::nullopt)),
                AddRouteResult::CHANGED);
    }
  });
  const std::string mapBefore = QuillTest::ReadFile(mOptions.mapFile);

  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> content;
    std::optional<std::string> stranded;  // the cluster lost, with its route
  };
  for (const Case& row : std::vector<Case>{
           {"map file without the line", mOptions.mapFile, "/other local 8091\n", "/app"},
           {"map file emptied", mOptions.mapFile, "", "/app"},
           {"line kept at another port", mOptions.mapFile, "/app local 9000\n", std::nullopt},
           {"line turned into a redirect", mOptions.mapFile, "/app found /elsewhere\n", "/app"},
           {"directory file removed", extra, std::nullopt, "/extra"},
           {"the same named with doubled slashes", mDir.Path() + "//extra.conf", "", "/extra"},
           {"another directory file added", mDir.File("more.conf"), "/more local 8092\n", std::nullopt},
           {"directory file replaced, keeping the line", extra, "/extra local 9100\n/y local 9101\n", std::nullopt},
       }) {
    SCOPED_TRACE(row.what);
    const std::optional<ADS::StrandedRoute> stranded =
        OnQueue([&] { return mController->RouteStrandedByMapChange(row.path, row.content); });
    EXPECT_EQ(stranded.has_value(), row.stranded.has_value());
    if (stranded && row.stranded) {
      EXPECT_EQ(stranded->cluster, *row.stranded);
      EXPECT_EQ(stranded->route, *row.stranded == "/app" ? "/r/" : "/x/");
      EXPECT_EQ(stranded->listener, ADS::kEdgeHttpsV4);
      EXPECT_EQ(stranded->virtualHost, ADS::kLocalServiceHost);
    }
  }
  EXPECT_EQ(QuillTest::ReadFile(mOptions.mapFile), mapBefore);
  EXPECT_EQ(QuillTest::ReadFile(extra), "/extra local 8090\n");
  EXPECT_NE(access(mDir.File("more.conf").c_str(), F_OK), 0);

  // A reload of such a map keeps the endpoints as they are and says why.
  mDir.Write("endpoints.conf", "/other local 8091\n");
  const ADS::UpdateResult result = OnQueue([this] { return mController->ReloadEndpoints(); });
  EXPECT_EQ(result.code, -1);
  EXPECT_NE(result.message.find("route /r/ of virtual host local_service on listener edge_https_v4 names cluster /app"),
            std::string::npos)
      << result.message;
  EXPECT_EQ(mController->GetEndpointsConfiguration()->GetCluster("/app").name, "/app");
  EXPECT_TRUE(mController->GetEndpointsConfiguration()->GetCluster("/other").name.empty());
}

TEST_F(AdsControllerTest, StartFailsWithoutCertificate) {
  mOptions.certificateFile.clear();
  EXPECT_THROW(StartController(), Ombrix::InvalidArgumentException);
  mController = nullptr;
}

TEST(DropUnboundFamilyListeners, KeepsWhatTheBoundFamiliesCanServe) {
  struct Case {
    bool ipv4;
    bool ipv6;
    std::vector<std::string> kept;
  };
  for (const Case& row : {Case{true, true, {"v6", "v4", "pipe", "named"}}, Case{true, false, {"v4", "pipe", "named"}},
                          Case{false, true, {"v6", "pipe", "named"}}, Case{false, false, {"pipe", "named"}}}) {
    Ombrix::Ref<ProxyConfiguration> configuration = ProxyConfiguration::Create();
    configuration->AddListener(Listener("v6", SocketAddress{SocketProtocol::TCP, "::", 80}, {}, {}));
    configuration->AddListener(Listener("v4", SocketAddress{SocketProtocol::TCP, "0.0.0.0", 80}, {}, {}));
    configuration->AddListener(Listener("pipe", PipeAddress{"/run/x.sock"}, {}, {}));
    configuration->AddListener(Listener("named", SocketAddress{SocketProtocol::TCP, "proxy.example", 80}, {}, {}));
    DropUnboundFamilyListeners(*configuration, row.ipv4, row.ipv6);
    std::vector<std::string> kept;
    for (const auto& [name, listener] : configuration->GetListeners()) {
      kept.push_back(name);
    }
    EXPECT_EQ(kept, row.kept) << row.ipv4 << row.ipv6;
  }
}

}  // namespace
}  // namespace QuillProxy
