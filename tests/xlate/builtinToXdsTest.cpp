// The built-in listeners and clusters as the data plane receives them:
// decoded from the wire, checked against the data plane's own rules.
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "envoy/extensions/filters/http/ext_router/v3/ext_router.pb.h"
#include "envoy/extensions/filters/network/korvan/v3/korvan.pb.h"
#include "tests/support/envoyValidation.h"
#include "tests/xlate/protoExpect.h"

namespace {

namespace http = Ombrix::Http;
using namespace QuillProxy::ADS;
using QuillTest::DecodeResources;
using QuillTest::FindEnvoyViolations;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using XdsCluster = envoy::config::cluster::v3::Cluster;
using XdsHcm = envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using XdsListener = envoy::config::listener::v3::Listener;
using Source = envoy::config::listener::v3::FilterChainMatch;

constexpr char kUrlPrefix[] = "type.googleapis.com/";
const std::string kKorvanUrl = std::string(kUrlPrefix) + "envoy.extensions.filters.network.korvan.v3.Korvan";
const std::string kHcmUrl =
    std::string(kUrlPrefix) + "envoy.extensions.filters.network.http_connection_manager.v3.HttpConnectionManager";
const std::string kExtRouterUrl = std::string(kUrlPrefix) + "envoy.extensions.filters.http.ext_router.v3.FilterConfig";

HostFamilies BothBound() {
  return HostFamilies{true, true, [](int family) {
                        return LocalhostAddresses{true, "", {family == AF_INET6 ? "::1" : "127.0.0.1"}};
                      }};
}

// The default configuration with both filter flags set and korvan settings.
struct Translated {
  std::vector<XdsListener> listeners;
  std::vector<XdsCluster> clusters;
  envoy::service::discovery::v3::DiscoveryResponse listenerResponse;
  envoy::service::discovery::v3::DiscoveryResponse clusterResponse;
};

Translated TranslateDefault() {
  auto configuration = http::ProxyConfiguration::Create();
  http::EnvoyFilterFlags flags{http::EnvoyFilterFlags::kSmartCard | http::EnvoyFilterFlags::kThrottler};
  http::L4FilterConfig l4;
  l4.maxRemoteHttpConnections = 512;
  l4.newHttpConnectionTimeoutMs = http::Milliseconds(2500);
  l4.tcpKeepAliveTimeSec = http::Seconds(60);
  AddBuiltinListeners(80, 443, configuration, flags, l4, 549, BothBound());
  AddLegacyListeners(configuration, l4);

  Translated out;
  PackListeners(configuration->GetListeners(), *out.listenerResponse.mutable_resources());
  PackClusters(configuration->GetClusters(), *out.clusterResponse.mutable_resources());
  out.listeners = DecodeResources<XdsListener>(out.listenerResponse);
  out.clusters = DecodeResources<XdsCluster>(out.clusterResponse);
  return out;
}

struct ExpectedListener {
  std::string address;
  uint32_t port;
  bool tlsInspector;
  std::vector<Source::ConnectionSourceType> chains;
  std::vector<std::string> networkFilters;  // the same in every chain
  std::string statPrefix;
  std::vector<std::string> httpFilters;
};

const std::vector<std::string> kHttpNetwork = {"envoy.filters.network.korvan", "envoy.filters.network.throttler",
                                               "envoy.filters.network.http_connection_manager"};
const std::vector<std::string> kHttpsNetwork = {"envoy.filters.network.sni_cluster", "envoy.filters.network.korvan",
                                                "envoy.filters.network.throttler",
                                                "envoy.filters.network.http_connection_manager"};
const std::vector<std::string> kLegacyHttpsNetwork = {"envoy.filters.network.sni_cluster",
                                                      "envoy.filters.network.korvan",
                                                      "envoy.filters.network.http_connection_manager"};
const std::vector<std::string> kLegacyHttpNetwork = {"envoy.filters.network.korvan",
                                                     "envoy.filters.network.http_connection_manager"};
const std::vector<std::string> kEdgeHttpFilters = {"envoy.filters.http.korvan", "envoy.filters.http.expirable_routes",
                                                   "envoy.filters.http.throttler", "envoy.filters.http.router"};
const std::vector<std::string> kEdgeHttpsFilters = {
    "envoy.filters.http.smart_card", "envoy.filters.http.korvan",     "envoy.filters.http.expirable_routes",
    "envoy.filters.http.throttler",  "envoy.filters.http.ext_cluster", "envoy.filters.http.router"};
const std::vector<std::string> kSidecarFilters = {"envoy.filters.http.korvan", "envoy.filters.http.expirable_routes",
                                                  "envoy.filters.http.throttler", "envoy.filters.http.ext_router"};
const std::vector<std::string> kLegacyFilters = {"envoy.filters.http.korvan", "envoy.filters.http.router"};
const std::vector<Source::ConnectionSourceType> kLocalThenExternal = {Source::SAME_IP_OR_LOOPBACK, Source::EXTERNAL};

const std::map<std::string, ExpectedListener>& ExpectedListeners() {
  static const std::map<std::string, ExpectedListener> expected = {
      {"edge_http_v4", {"0.0.0.0", 80, false, kLocalThenExternal, kHttpNetwork, "edge_http", kEdgeHttpFilters}},
      {"edge_http_v6", {"::", 80, false, kLocalThenExternal, kHttpNetwork, "edge_http", kEdgeHttpFilters}},
      {"edge_https_v4", {"0.0.0.0", 443, true, {Source::ANY}, kHttpsNetwork, "edge_https", kEdgeHttpsFilters}},
      {"edge_https_v6", {"::", 443, true, {Source::ANY}, kHttpsNetwork, "edge_https", kEdgeHttpsFilters}},
      {"sidecar_v4", {"127.0.0.1", 1080, false, {Source::SAME_IP_OR_LOOPBACK}, kHttpNetwork, "sidecar", kSidecarFilters}},
      {"sidecar_v6", {"::1", 1080, false, {Source::SAME_IP_OR_LOOPBACK}, kHttpNetwork, "sidecar", kSidecarFilters}},
      {"edge_qex_8084_https_v4",
       {"0.0.0.0", 8084, true, {Source::ANY}, kLegacyHttpsNetwork, "edge_qex_https", kLegacyFilters}},
      {"edge_qex_8084_https_v6",
       {"::", 8084, true, {Source::ANY}, kLegacyHttpsNetwork, "edge_qex_https", kLegacyFilters}},
      {"edge_qex_9087_https_v4",
       {"0.0.0.0", 9087, true, {Source::ANY}, kLegacyHttpsNetwork, "edge_qex_https", kLegacyFilters}},
      {"edge_qex_9087_https_v6",
       {"::", 9087, true, {Source::ANY}, kLegacyHttpsNetwork, "edge_qex_https", kLegacyFilters}},
      {"edge_qex_9084_http_v4",
       {"0.0.0.0", 9084, false, kLocalThenExternal, kLegacyHttpNetwork, "edge_qex_http", kLegacyFilters}},
      {"edge_qex_9084_http_v6",
       {"::", 9084, false, kLocalThenExternal, kLegacyHttpNetwork, "edge_qex_http", kLegacyFilters}},
  };
  return expected;
}

template <typename Filters>
std::vector<std::string> Names(const Filters& filters) {
  std::vector<std::string> names;
  for (const auto& filter : filters) names.push_back(filter.name());
  return names;
}

TEST(BuiltinToXds, ResourcesKeepTheDataPlanesRules) {
  const Translated translated = TranslateDefault();
  EXPECT_THAT(FindEnvoyViolations(translated.listenerResponse), IsEmpty());
  EXPECT_THAT(FindEnvoyViolations(translated.clusterResponse), IsEmpty());
}

TEST(BuiltinToXds, Listeners) {
  const Translated translated = TranslateDefault();
  std::vector<std::string> names = Names(translated.listeners);
  // Greatest name first, as the configuration keeps them.
  std::vector<std::string> expectedNames;
  for (const auto& [name, expected] : ExpectedListeners()) expectedNames.insert(expectedNames.begin(), name);
  EXPECT_THAT(names, ElementsAreArray(expectedNames));

  for (const XdsListener& listener : translated.listeners) {
    SCOPED_TRACE(listener.name());
    auto found = ExpectedListeners().find(listener.name());
    ASSERT_NE(found, ExpectedListeners().end());
    const ExpectedListener& expected = found->second;

    EXPECT_EQ(listener.per_connection_buffer_limit_bytes().value(), 16384u);
    EXPECT_EQ(listener.address().socket_address().address(), expected.address);
    EXPECT_EQ(listener.address().socket_address().port_value(), expected.port);
    EXPECT_EQ(listener.address().socket_address().protocol(), envoy::config::core::v3::SocketAddress::TCP);
    std::vector<std::string> inspector;
    if (expected.tlsInspector) inspector.push_back("envoy.filters.listener.tls_inspector");
    EXPECT_EQ(Names(listener.listener_filters()), inspector);

    ASSERT_EQ(static_cast<size_t>(listener.filter_chains_size()), expected.chains.size());
    for (int c = 0; c < listener.filter_chains_size(); ++c) {
      const auto& chain = listener.filter_chains(c);
      EXPECT_EQ(chain.filter_chain_match().source_type(), expected.chains[static_cast<size_t>(c)]);
      // Certificates go in when the configuration is served, not here.
      EXPECT_FALSE(chain.has_transport_socket());
      EXPECT_THAT(Names(chain.filters()), ElementsAreArray(expected.networkFilters));
      for (const auto& filter : chain.filters()) {
        const std::string url = filter.typed_config().type_url();
        if (filter.name() == "envoy.filters.network.korvan") {
          EXPECT_EQ(url, kKorvanUrl);
        } else if (filter.name() == "envoy.filters.network.http_connection_manager") {
          EXPECT_EQ(url, kHcmUrl);
        } else {
          EXPECT_EQ(url, "") << filter.name();
        }
      }

      XdsHcm manager;
      ASSERT_TRUE(chain.filters(chain.filters_size() - 1).typed_config().UnpackTo(&manager));
      EXPECT_EQ(manager.stat_prefix(), expected.statPrefix);
      EXPECT_THAT(Names(manager.http_filters()), ElementsAreArray(expected.httpFilters));
      for (const auto& filter : manager.http_filters()) {
        EXPECT_EQ(filter.typed_config().type_url(), filter.name() == "envoy.filters.http.ext_router" ? kExtRouterUrl : "")
            << filter.name();
      }
      EXPECT_EQ(manager.route_config().name(), "local_routes");
      ASSERT_EQ(manager.route_config().virtual_hosts_size(), 1);
      EXPECT_EQ(manager.route_config().virtual_hosts(0).name(), "local_service");
      EXPECT_THAT(manager.route_config().virtual_hosts(0).domains(), ElementsAre("*"));
      EXPECT_TRUE(manager.use_remote_address().value());
      EXPECT_TRUE(manager.normalize_path().value());
      EXPECT_EQ(manager.stream_idle_timeout().seconds(), 28800);
      EXPECT_EQ(manager.drain_timeout().seconds(), 3600);
      ASSERT_EQ(manager.access_log_size(), 1);
      EXPECT_EQ(manager.access_log(0).name(), "envoy.access_loggers.file");
    }
  }
}

TEST(BuiltinToXds, KorvanSettingsTravelWithTheNetworkFilter) {
  const Translated translated = TranslateDefault();
  envoy::extensions::filters::network::korvan::v3::Korvan korvan;
  ASSERT_TRUE(translated.listeners.front().filter_chains(0).filters(0).typed_config().UnpackTo(&korvan));
  EXPECT_TRUE(QuillTest::SameProtoAsText(korvan, R"pb(
    max_remote_http_connections: 512
    new_http_connection_timeout { seconds: 2 nanos: 500000000 }
    tcp_keepalive_time { seconds: 60 })pb"));
}

// Routes of the sidecar and legacy listeners; all of them proxy, so every
// one carries the retry policy and the websocket upgrade.
TEST(BuiltinToXds, EveryRouteActionRetriesAndUpgrades) {
  const Translated translated = TranslateDefault();
  int routes = 0;
  for (const XdsListener& listener : translated.listeners) {
    for (const auto& chain : listener.filter_chains()) {
      XdsHcm manager;
      ASSERT_TRUE(chain.filters(chain.filters_size() - 1).typed_config().UnpackTo(&manager));
      for (const auto& route : manager.route_config().virtual_hosts(0).routes()) {
        SCOPED_TRACE(listener.name() + " " + route.match().ShortDebugString());
        ++routes;
        ASSERT_TRUE(route.has_route());
        EXPECT_TRUE(QuillTest::SameProtoAsText(route.route().retry_policy(), R"pb(
          retry_on: "connect-failure"
          num_retries { value: 100 }
          retry_host_predicate { name: "envoy.retry_host_predicates.previous_hosts" }
          retry_back_off { base_interval { nanos: 1000000 } max_interval { nanos: 1000000 } })pb"));
        ASSERT_EQ(route.route().upgrade_configs_size(), 1);
        EXPECT_EQ(route.route().upgrade_configs(0).upgrade_type(), "websocket");
        EXPECT_TRUE(route.route().upgrade_configs(0).enabled().value());
        EXPECT_EQ(route.route().timeout().seconds(), 0);
        EXPECT_EQ(route.route().idle_timeout().seconds(), 28800);
      }
    }
  }
  // Four sidecar routes on two sidecars, one "/" on each legacy chain.
  EXPECT_EQ(routes, 2 * 4 + 4 * 1 + 2 * 2);
}

TEST(BuiltinToXds, SidecarRoutesInMatchingOrder) {
  const Translated translated = TranslateDefault();
  const XdsListener& sidecar = translated.listeners.front();
  ASSERT_EQ(sidecar.name(), "sidecar_v6");
  XdsHcm manager;
  ASSERT_TRUE(sidecar.filter_chains(0).filters(2).typed_config().UnpackTo(&manager));
  std::vector<std::string> prefixes;
  for (const auto& route : manager.route_config().virtual_hosts(0).routes()) prefixes.push_back(route.match().prefix());
  EXPECT_THAT(prefixes, ElementsAre("/quillproxy/rest/", "/external-tp/http", "/external-os/http",
                                    "/external-corrib/http"));
  const auto& rest = manager.route_config().virtual_hosts(0).routes(0).route();
  EXPECT_EQ(rest.cluster(), "/quillproxy/rest/");
  EXPECT_EQ(rest.prefix_rewrite(), "/");
  const auto& tp = manager.route_config().virtual_hosts(0).routes(1);
  EXPECT_EQ(tp.route().cluster_header(), "x-envoy-ext-router-cluster");
  EXPECT_TRUE(tp.route().auto_host_rewrite().value());
  EXPECT_EQ(tp.route().regex_rewrite().substitution(), "\\2");
  envoy::extensions::filters::http::ext_router::v3::PerRouteConfig perRoute;
  ASSERT_TRUE(tp.typed_per_filter_config().at("envoy.filters.http.ext_router").UnpackTo(&perRoute));
  EXPECT_EQ(perRoute.cluster_template().tls_context().verify_certificate_hash_index(), 4u);
  EXPECT_EQ(perRoute.cluster_template().socket_info().hostname_index(), 2u);
}

TEST(BuiltinToXds, Clusters) {
  const Translated translated = TranslateDefault();
  EXPECT_THAT(Names(translated.clusters),
              ElementsAre("legacy-qex-cluster-9085", "legacy-qex-cluster-8086", "/quillproxy/rest/"));
  const std::map<std::string, uint32_t> ports = {
      {"legacy-qex-cluster-9085", 9085}, {"legacy-qex-cluster-8086", 8086}, {"/quillproxy/rest/", 549}};
  for (const XdsCluster& cluster : translated.clusters) {
    SCOPED_TRACE(cluster.name());
    EXPECT_EQ(cluster.type(), XdsCluster::STRICT_DNS);
    EXPECT_EQ(cluster.lb_policy(), XdsCluster::KORVAN_FIFO);
    EXPECT_EQ(cluster.connect_timeout().seconds(), 120);
    EXPECT_EQ(cluster.connect_timeout().nanos(), 0);
    EXPECT_EQ(cluster.dns_refresh_rate().seconds(), 61);
    EXPECT_EQ(cluster.dns_refresh_rate().nanos(), 0);
    EXPECT_THAT(Names(cluster.filters()), ElementsAre("envoy.filters.network.throttler"));
    EXPECT_FALSE(cluster.filters(0).has_typed_config());
    EXPECT_FALSE(cluster.has_transport_socket());
    EXPECT_EQ(cluster.load_assignment().cluster_name(), cluster.name());
    const auto& socket = cluster.load_assignment().endpoints(0).lb_endpoints(0).endpoint().address().socket_address();
    EXPECT_EQ(socket.address(), "localhost");
    EXPECT_EQ(socket.port_value(), ports.at(cluster.name()));
    EXPECT_EQ(cluster.typed_extension_protocol_options()
                  .at("envoy.extensions.upstreams.http.v3.HttpProtocolOptions")
                  .type_url(),
              std::string(kUrlPrefix) + "envoy.extensions.upstreams.http.v3.HttpProtocolOptions");
  }
}

}  // namespace
