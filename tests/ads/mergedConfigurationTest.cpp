// The fill: what Envoy receives from the four configurations, checked
// directly and over a real ADS stream.

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/envoyAds.h"
#include "apps/quillproxy/ads/mergedConfiguration.h"
#include "apps/quillproxy/ads/routeClusters.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/envoyValidation.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

namespace Http = Ombrix::Http;
using Ombrix::Ref;

constexpr char kCertificate[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr char kKey[] = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

Http::Cluster NamedCluster(const std::string& name, int connectSeconds) {
  Http::Cluster cluster;
  cluster.name = name;
  cluster.connect_timeout = Http::Seconds{connectSeconds};
  return cluster;
}

struct Fixture {
  Configurations configurations{Http::ProxyConfiguration::Create(), Http::ProxyConfiguration::Create(),
                                Http::ProxyConfiguration::Create(), Http::ProxyConfiguration::Create()};

  MergedConfigurationSource Source(bool ipv4 = true, bool ipv6 = true) const {
    return MergedConfigurationSource(configurations, ADS::MakeMirrorSettings("proxy1", 443),
                                     [ipv4, ipv6] { return std::make_pair(ipv4, ipv6); });
  }

  // The built-in configuration, as the controller makes it, with a machine
  // certificate on the active configuration.
  void AddBuiltins() {
    ADS::HostFamilies families{true, true, [](int family) {
                                 return family == AF_INET ? ADS::LocalhostAddresses{true, "", {"127.0.0.1"}}
                                                          : ADS::LocalhostAddresses{true, "", {"::1"}};
                               }};
    ADS::AddBuiltinListeners(80, 443, configurations.defaults, Http::EnvoyFilterFlags{}, std::nullopt, 549,
                             families);
    ADS::AddLegacyListeners(configurations.defaults, std::nullopt);
    configurations.active->SetSslContext(Http::EnvoyFilterFlags{},
                                         [] { return Http::TlsContext{kCertificate, kKey}; });
  }

  // A route to the cluster of the path's name on the IPv6 edge HTTPS listener.
  void AddEdgeRoute(const std::string& path) {
    Http::RouteAction action;
    action.SetCluster(path);
    ASSERT_EQ(configurations.defaults->AddRoute(ADS::kEdgeHttpsV6, Http::ConnectionSourceType::ANY,
                                                ADS::kLocalServiceHost,
                                                Http::Route(action, Http::RouteMatch(path, false), std::nullopt)),
              Http::AddRouteResult::CHANGED);
  }
};

TEST(MergedConfigurationTest, ClusterPrecedenceIsDefaultActiveAutoExpireEndpoints) {
  // Which configurations hold "shared" (by connect timeout 1..4) and which wins.
  struct Row {
    std::vector<int> holders;  // 1 default, 2 active, 3 auto-expire, 4 endpoints
    int winner;
  };
  const std::vector<Row> rows = {
      {{1, 2, 3, 4}, 1}, {{2, 3, 4}, 2}, {{3, 4}, 3}, {{4}, 4}, {{2, 4}, 2}, {{1, 4}, 1},
  };
  for (const Row& row : rows) {
    Fixture fixture;
    const Ref<Http::ProxyConfiguration> byIndex[] = {
        fixture.configurations.defaults, fixture.configurations.active, fixture.configurations.autoExpire,
        fixture.configurations.endpoints};
    for (int holder : row.holders) {
      byIndex[holder - 1]->AddCluster(NamedCluster("shared", holder));
      byIndex[holder - 1]->AddCluster(NamedCluster("only" + std::to_string(holder), holder));
    }
    const Http::ClusterMap merged = fixture.Source().MergedClusters();
    ASSERT_EQ(merged.size(), row.holders.size() + 1);
    EXPECT_EQ(merged.at("shared").connect_timeout, Http::Seconds{row.winner}) << "winner " << row.winner;
  }
}

TEST(MergedConfigurationTest, HttpsListenersCarryTheMachineCertificateAndPassEnvoysRules) {
  Fixture fixture;
  fixture.AddBuiltins();
  DiscoveryResourceSource::DiscoveryResponse clusters;
  DiscoveryResourceSource::DiscoveryResponse listeners;
  MergedConfigurationSource source = fixture.Source();
  source.FillClusters(clusters);
  source.FillListeners(listeners);
  ASSERT_GT(clusters.resources_size(), 0);
  ASSERT_GT(listeners.resources_size(), 0);
  EXPECT_EQ(QuillTest::FindEnvoyViolations(clusters), std::vector<std::string>{});
  EXPECT_EQ(QuillTest::FindEnvoyViolations(listeners), std::vector<std::string>{});

  int withCertificate = 0;
  for (const auto& any : listeners.resources()) {
    envoy::config::listener::v3::Listener listener;
    ASSERT_TRUE(any.UnpackTo(&listener));
    const bool https = listener.name() == ADS::kEdgeHttpsV4 || listener.name() == ADS::kEdgeHttpsV6;
    for (const auto& chain : listener.filter_chains()) {
      if (!chain.has_transport_socket()) {
        continue;
      }
      envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext tls;
      ASSERT_TRUE(chain.transport_socket().typed_config().UnpackTo(&tls));
      if (tls.common_tls_context().tls_certificates_size() > 0 &&
          tls.common_tls_context().tls_certificates(0).certificate_chain().inline_string() == kCertificate) {
        withCertificate += https ? 1 : 0;
      }
    }
  }
  EXPECT_GE(withCertificate, 2) << "both edge HTTPS listeners";
}

TEST(MergedConfigurationTest, ServedOverAdsClustersFirstAndValid) {
  QuillTest::ScopedCapture log;
  QuillTest::TempDir dir;
  Fixture fixture;
  fixture.AddBuiltins();
  fixture.configurations.endpoints->AddCluster(NamedCluster("/svc/", 5));
  auto source = std::make_shared<MergedConfigurationSource>(fixture.Source());
  Ref<Ombrix::Logging::Logger> logger(new Ombrix::Logging::Logger("EnvoyAds", 5));
  AggregatedDiscoveryServiceImpl service(source, logger);
  const std::string address = "unix:" + dir.File("ads.sock");
  AdsServer server(address, service);

  QuillTest::AdsTestPeer peer(address);
  peer.Open();
  ASSERT_TRUE(peer.WaitForResponses(2));
  const auto responses = peer.Responses();
  EXPECT_EQ(responses[0].type_url(), kClusterTypeUrl);
  EXPECT_EQ(responses[1].type_url(), kListenerTypeUrl);
  bool endpointCluster = false;
  for (const auto& response : responses) {
    EXPECT_EQ(QuillTest::FindEnvoyViolations(response), std::vector<std::string>{});
    for (const auto& any : response.resources()) {
      envoy::config::cluster::v3::Cluster cluster;
      endpointCluster |= any.UnpackTo(&cluster) && cluster.name() == "/svc/";
    }
  }
  EXPECT_TRUE(endpointCluster);
}

TEST(MergedConfigurationTest, RepeatedFillsFollowEveryChangeAsAFreshSourceWould) {
  // One source fills after each change and must send what a source that
  // never filled before sends, and something new each time.
  Fixture fixture;
  fixture.AddBuiltins();
  auto ipv6 = std::make_shared<bool>(true);
  auto certificate = std::make_shared<std::string>(kCertificate);
  fixture.configurations.active->SetSslContext(Http::EnvoyFilterFlags{},
                                               [certificate] { return Http::TlsContext{*certificate, kKey}; });
  auto makeSource = [&fixture, ipv6] {
    return MergedConfigurationSource(fixture.configurations, ADS::MakeMirrorSettings("proxy1", 443),
                                     [ipv6] { return std::make_pair(true, *ipv6); });
  };
  auto addRoute = [&fixture](const std::string& path) { fixture.AddEdgeRoute(path); };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"route added", [&] { addRoute("/svc/"); }},
      {"cluster added", [&] { fixture.configurations.endpoints->AddCluster(NamedCluster("/svc/", 5)); }},
      {"cluster shadowed", [&] { fixture.configurations.active->AddCluster(NamedCluster("/svc/", 6)); }},
      {"shadow removed", [&] { fixture.configurations.active->RemoveCluster("/svc/"); }},
      {"clusters replaced and added",
       [&] {
         fixture.configurations.endpoints->AddClusters(
             {{"/svc/", NamedCluster("/svc/", 7)}, {"/a/", NamedCluster("/a/", 1)}, {"~z", NamedCluster("~z", 1)}},
             true);
       }},
      {"named clusters removed", [&] { fixture.configurations.endpoints->RemoveClusters({"/a/", "~z"}); }},
      {"every cluster removed", [&] { fixture.configurations.endpoints->RemoveClusters(); }},
      {"cluster added again", [&] { fixture.configurations.endpoints->AddCluster(NamedCluster("/svc/", 5)); }},
      {"certificate renewed",
       [&] {
         *certificate = "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";
         fixture.configurations.active->RefreshTlsContext();
       }},
      {"IPv6 unbound", [&] { *ipv6 = false; }},
      {"listener added",
       [&] {
         Http::Listener extra = fixture.configurations.defaults->GetListener(ADS::kEdgeHttpsV4);
         extra.name = "extra";
         ASSERT_TRUE(fixture.configurations.endpoints->AddListener(extra));
       }},
      {"virtual hosts cleared", [&] { fixture.configurations.endpoints->RemoveVirtualHosts(); }},
      {"route removed",
       [&] {
         fixture.configurations.defaults->RemoveRoute(ADS::kEdgeHttpsV6, Http::ConnectionSourceType::ANY,
                                                      ADS::kLocalServiceHost, "/svc/");
       }},
  };

  MergedConfigurationSource source = makeSource();
  DiscoveryResourceSource::DiscoveryResponse lastClusters;
  DiscoveryResourceSource::DiscoveryResponse lastListeners;
  source.FillClusters(lastClusters);
  source.FillListeners(lastListeners);
  for (const Step& step : steps) {
    step.change();
    DiscoveryResourceSource::DiscoveryResponse clusters;
    DiscoveryResourceSource::DiscoveryResponse listeners;
    source.FillClusters(clusters);
    source.FillListeners(listeners);
    DiscoveryResourceSource::DiscoveryResponse freshClusters;
    DiscoveryResourceSource::DiscoveryResponse freshListeners;
    MergedConfigurationSource fresh = makeSource();
    fresh.FillClusters(freshClusters);
    fresh.FillListeners(freshListeners);

    EXPECT_TRUE(SameResources(clusters.resources(), freshClusters.resources())) << step.what;
    EXPECT_TRUE(SameResources(listeners.resources(), freshListeners.resources())) << step.what;
    EXPECT_FALSE(SameResources(clusters.resources(), lastClusters.resources()) &&
                 SameResources(listeners.resources(), lastListeners.resources()))
        << step.what << " changed nothing that is sent";
    lastClusters = clusters;
    lastListeners = listeners;
  }
}

// Released listeners are packed again at the next fill, with nothing left
// out and not a byte changed, though no configuration changed meanwhile;
// large ones (kept in parts) included.
TEST(MergedConfigurationTest, ReleasedListenersArePackedAgainAsTheyWere) {
  Fixture fixture;
  fixture.AddBuiltins();
  for (int i = 0; i < 1500; ++i) {
    ASSERT_NO_FATAL_FAILURE(fixture.AddEdgeRoute("/service-number-" + std::to_string(i) + "/"));
  }
  MergedConfigurationSource source = fixture.Source();
  DiscoveryResourceSource::DiscoveryResponse before;
  source.FillListeners(before);
  const SentResources sentBefore = SentResources::Of(source.Listeners(), {});
  size_t largest = 0;
  for (const auto& resource : before.resources()) largest = std::max(largest, resource.value().size());
  ASSERT_GT(largest, 64u * 1024) << "no listener large enough to be kept in parts";

  source.ReleasePackedListeners();
  const SharedResources after = source.Listeners();
  EXPECT_EQ(after.size(), static_cast<size_t>(before.resources_size()));
  EXPECT_TRUE(SentResources::Of(after, {}) == sentBefore);
  source.ReleasePackedListeners();
  DiscoveryResourceSource::DiscoveryResponse filled;
  source.FillListeners(filled);
  EXPECT_TRUE(SameResources(filled.resources(), before.resources()));
}

// The names resources carry from where they were packed are the ones their
// bytes hold: the clusters each listener's routes name, for listeners kept
// whole and in parts and sidecars mirroring the edge routes, and each
// cluster's own name; after a change too.
TEST(MergedConfigurationTest, NamesCarriedFromPackingAreTheOnesTheBytesHold) {
  Fixture fixture;
  fixture.AddBuiltins();
  for (int i = 0; i < 1500; ++i) {
    ASSERT_NO_FATAL_FAILURE(fixture.AddEdgeRoute("/service-number-" + std::to_string(i) + "/"));
  }
  MergedConfigurationSource source = fixture.Source();
  for (const std::string step : {"first fill", "after a change"}) {
    SCOPED_TRACE(step);
    size_t carried = 0;
    for (const SharedResource& listener : source.Listeners()) {
      const auto* known = KnownNames(listener);
      ASSERT_NE(known, nullptr) << "a listener carries no cluster names";
      std::vector<std::string> read = RouteClustersOf(listener);
      std::sort(read.begin(), read.end());
      read.erase(std::unique(read.begin(), read.end()), read.end());
      EXPECT_EQ(**known, read);
      carried += (*known)->size();
    }
    EXPECT_GE(carried, 1500u);
    for (const SharedResource& cluster : source.Clusters()) {
      envoy::config::cluster::v3::Cluster read;
      ASSERT_TRUE(cluster->UnpackTo(&read));
      const auto* known = KnownNames(cluster);
      ASSERT_NE(known, nullptr) << read.name() << " carries no name";
      EXPECT_EQ(**known, std::vector<std::string>{read.name()});
    }
    if (step == "first fill") {
      ASSERT_NO_FATAL_FAILURE(fixture.AddEdgeRoute("/one-more/"));
      fixture.configurations.endpoints->AddCluster(NamedCluster("/one-more/", 5));
    }
  }
}

}  // namespace
}  // namespace EnvoyAds
}  // namespace QuillProxy
