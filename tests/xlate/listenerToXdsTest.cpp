// Listeners, filters, virtual hosts and routes as the data plane receives them.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/quillproxy/ads/listenerToXds.h"
#include "apps/quillproxy/ads/xdsFieldHelpers.h"
#include "envoy/extensions/filters/http/expirable_routes/v3/expirable_routes.pb.h"
#include "ombrix/http/listenerRecords.h"
#include "tests/support/envoyValidation.h"
#include "tests/xlate/protoExpect.h"

namespace {

namespace http = Ombrix::Http;
using namespace std::chrono_literals;
using QuillProxy::ADS::HttpConnectionManagerToXds;
using QuillProxy::ADS::ListenerToXds;
using QuillProxy::ADS::NetworkFilterToXds;
using QuillProxy::ADS::ListenerParts;
using QuillProxy::ADS::PackListenerParts;
using QuillProxy::ADS::PackListeners;
using QuillProxy::ADS::RouteActionToXds;
using QuillProxy::ADS::RouteToXds;
using QuillProxy::ADS::VirtualHostToXds;
using QuillTest::DecodeResources;
using QuillTest::FindEnvoyViolations;
using QuillTest::SameProtoAsText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using XdsHcm = envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using XdsListener = envoy::config::listener::v3::Listener;

// Builds a route action that targets the named cluster. Even with nothing else set,
// RouteActionToXds still emits zero timeouts and the fixed retry policy for it, as the "nothing
// set" case below expects.
http::RouteAction ClusterAction(const std::string& cluster) {
  http::RouteAction action;
  action.SetCluster(cluster);
  return action;
}

// Gives the route a prefix match and no per-filter settings. Passing true as RouteMatch's second
// argument instead gives an exact match: the full manager's RouteMatch("/login", true) comes out
// as match { path: "/login" }, while "/busy" with false comes out as a prefix.
http::Route MakeRoute(http::RouteActionVariant action, const std::string& prefix) {
  return http::Route(std::move(action), http::RouteMatch(prefix, false), std::nullopt);
}

// Keys each route by its match key, so the output order is the map's order and not the order of
// the vector. Two routes with the same key keep only the first, because emplace does not
// overwrite.
http::RouteMap Routes(std::vector<http::Route> routes) {
  http::RouteMap map;
  for (auto& route : routes) {
    auto key = route.match.key();
    map.emplace(std::move(key), std::move(route));
  }
  return map;
}

// Sets each template member so that kExpectedTemplate can check all of them. For example,
// SocketInfo{1, 2} becomes socket_info { hostname_index: 1 port_index: 2 }, and the hash index 3
// becomes verify_certificate_hash_index: 3.
http::ClusterTemplate SocketTemplate() {
  http::ClusterTemplate clusterTemplate;
  clusterTemplate.tls_context =
      http::TlsContextTemplate{http::TlsParameters{http::TlsProtocolVersion::TLSv1_2, {}, {}, {}},
                               http::TemplateValidation{http::VerifyCertificateHashIndex{3}}};
  http::Http2ProtocolOptions http2;
  http2.allow_connect = true;
  clusterTemplate.http2_protocol_options = http2;
  clusterTemplate.connect_timeout = 120s;
  clusterTemplate.http_version_index = 4;
  clusterTemplate.address = http::SocketInfo{1, 2};
  return clusterTemplate;
}

// Every member of a per-filter configuration once.
http::PerFilterConfig FullPerFilterConfig() {
  http::PerFilterConfig config;
  config.smart_card = http::SmartCardConfig{true, 16, "/etc/ca-list.pem"};
  // The write side is a worked case for duration splitting and zero values: 1500ms becomes
  // tick_interval { seconds: 1 nanos: 500000000 }, and a chunk size of 0 is still written as a
  // wrapper holding 0 rather than being dropped.
  config.throttler = http::ThrottlerHttpConfig{http::ThrottlerOpConfig{10ms, 4096}, http::ThrottlerOpConfig{1500ms, 0}};
  // The external router is given a template and the external cluster a name, so the expected text
  // covers both ways ClusterSourcePerRouteConfig can name a cluster.
  config.ext_router = http::ClusterSourcePerRouteConfig{std::nullopt, SocketTemplate()};
  config.ext_cluster = http::ClusterSourcePerRouteConfig{std::string("named-cluster"), std::nullopt};
  config.dynamic_forward_proxy = http::DynamicForwardProxyPerRouteConfig{http::HostRewriteHeader{"x-host"}};
  return config;
}

// Fills one manager with a route of each action kind, every header matcher kind, host-level and
// route-level settings and a filter of each kind. FullListener embeds it, and the translation test
// compares the result against a single expected text.
http::HttpConnectionManagerConfig FullManager() {
  http::HttpConnectionManagerConfig manager;
  manager.codec_type = http::CodecType::HTTP1;
  manager.use_remote_address = true;
  manager.normalize_path = true;
  manager.proxy_100_continue = true;
  manager.stat_prefix = "ingress_https";

  http::RouteAction action = ClusterAction("x-cluster");
  // Set after SetCluster, the header source replaces the fixed name: the expected route carries
  // cluster_header: "x-cluster" and no cluster field.
  action.SetClusterHeader("x-cluster");
  action.prefix_rewrite = "/";
  action.host_rewrite = http::HostRewriteSpecifier{http::HostRewriteLiteral{"backend"}};
  action.timeout = 30s;
  action.idle_timeout = 300s;
  action.use_websocket = true;
  // FORWARD turns into a CONNECT upgrade config. The translation writes it after the websocket
  // entry, and the expected text keeps that order.
  action.connect_tunnel = http::ConnectTunnel::FORWARD;
  http::Route full(action, http::RouteMatch("/app/", false), FullPerFilterConfig());
  // One matcher of each kind. The third member of each entry inverts the match, so only x-suffix
  // gets invert_match: true.
  full.match.headers = {
      {http::HeaderExactMatch{"1"}, "x-exact", false},
      {http::RegexMatcher{100, "^v[0-9]+$"}, "x-regex", false},
      {http::Int64Range{10, 20}, "x-range", false},
      {http::HeaderPresentMatch{true}, "x-present", false},
      {http::HeaderPrefixMatch{"pre"}, "x-prefix", false},
      {http::HeaderSuffixMatch{"suf"}, "x-suffix", true},
  };
  // The order is request headers to add, request headers to remove, response headers to add,
  // response headers to remove. The third member of an added header becomes append { value:
  // true/false }.
  full.header_options = http::HeaderOptions{{{"x-added", "1", true}}, {"x-removed"}, {{"x-reply", "2", false}}, {"server"}};
  // Any ticket on the route adds an expirable_routes per-filter entry naming
  // "Auto-Expire-Cluster". The two limits below have no counterpart in the expected xDS text.
  full.ticket = http::RouteTicket{http::Cluster{}, std::chrono::steady_clock::time_point{}};
  full.tickets_limit = 5;
  full.expirable_connections_limit = 2;

  // true asks for an https scheme redirect. The host, port and response code map to host_redirect,
  // port_redirect and response_code.
  http::Route redirect(http::RedirectAction{true, "secure.example", 8443, http::RedirectResponseCode::FOUND},
                       http::RouteMatch("/login", true), std::nullopt);
  // A direct response whose body is read from a file. An empty filename instead drops the body
  // altogether, as the RedirectsAndDirectResponses cases show.
  http::Route direct(http::DirectResponseAction{503, http::DataSource{http::Filename{"/var/lib/busy.html"}}},
                     http::RouteMatch("/busy", false), std::nullopt);

  // Host-level per-filter settings come out after the host's routes, so the expected text lists
  // ExpectedPerFilterConfig a second time at host level.
  http::VirtualHost host("local_service", {"a.example", "b.example"}, Routes({full, redirect, direct}),
                         http::TlsRequirementType::ALL, FullPerFilterConfig());
  // The virtual host map is keyed by the host's own name, the same key the tests later use with
  // at("local_service").
  manager.route_config.virtual_hosts.emplace(host.name, host);

  // Output filters are named by the kind of their config, not by the stored name. Their order is
  // kept as listed, with the router last.
  manager.http_filters = {
      {"stored name is not used", http::ExtRouterFilter{"Auto-Expire-Cluster"}},
      {"", http::ExtClusterFilter{}},
      {"", http::KorvanHttpFilter{}},
      {"", http::SmartCardFilter{http::SmartCardConfig{true, 8, "/etc/list.pem"}}},
      {"", http::ExpirableRoutesFilter{}},
      {"", http::ThrottlerHttpFilter{http::ThrottlerHttpConfig{http::ThrottlerOpConfig{5ms, 1024}, std::nullopt}}},
      {"", http::DynamicForwardProxyFilter{http::DnsCacheConfig{"dfp_cache", {}, {}, {}, {}, {}, {}, {}}}},
      {"", http::RouterFilter{}},
  };
  // 28800s (8 hours) is the first member, which the expected text shows as
  // common_http_protocol_options { idle_timeout { seconds: 28800 } }.
  manager.common_http_protocol_options = http::HttpProtocolOptions{28800s, {}, {}, {}, {}};
  manager.http_protocol_options.allow_absolute_url = true;
  manager.http_protocol_options.default_host_for_http_10 = "localhost";
  // The second member is the concurrent-stream cap, giving max_concurrent_streams { value: 128 }.
  manager.http2_protocol_options = http::Http2ProtocolOptions{{}, 128, {}, {}, {}};
  manager.stream_idle_timeout = 28800s;
  manager.drain_timeout = 3600s;
  // Each access log is a path plus a format. It becomes a file access logger whose format is an
  // inline text source.
  manager.access_logs = {{"/var/log/access.log", "[%START_TIME%] %REQ(:PATH)%\n"}};
  return manager;
}

// Wraps FullManager in a one-chain TLS listener. The positional L4 values trace to distinct Korvan
// fields: 1 becomes max_local_http, 2 max_remote_http, 3 max_local_https, 4 max_remote_https,
// 5000ms and 6000ms become the 5s and 6s connection timeouts, and 7, 8s and 9s become the
// keepalive probes, time and interval.
http::Listener FullListener() {
  http::L4FilterConfig l4{1, 2, 3, 4, 5000ms, 6000ms, 7, 8s, 9s};
  http::CommonTlsContext tls;
  tls.tls_certificates = std::vector<http::TlsCertificate>{
      {http::DataSource{http::InlineString{"CERT"}}, http::DataSource{http::InlineString{"KEY"}}}};
  http::FilterChain chain;
  chain.source_type = http::ConnectionSourceType::EXTERNAL;
  chain.tls_context = http::TransportSocketConfig{http::DownstreamTlsContext{tls}};
  // The connection manager must stay fourth (index 3). Several tests reach it as filters[3], both
  // in the plain listener and in its translation.
  chain.filters = {{"envoy.filters.network.korvan", l4},
                   {"envoy.filters.network.throttler", http::ThrottlerNetworkFilter{}},
                   {"envoy.filters.network.sni_cluster", http::SniClusterFilter{}},
                   {http::kHttpConnectionManagerFilterName, FullManager()}};
  // The single listener filter becomes listener_filters { name:
  // "envoy.filters.listener.tls_inspector" }.
  return http::Listener("edge_https_v4", http::SocketAddress{http::SocketProtocol::TCP, "0.0.0.0", 443}, {chain},
                        {http::TlsInspectorFilter{}});
}

// This is the text form of SocketTemplate(). It is spliced into the ext_router entry of
// ExpectedPerFilterConfig.
constexpr char kExpectedTemplate[] = R"pb(
  socket_info { hostname_index: 1 port_index: 2 }
  http_version_index: 4
  connect_timeout { seconds: 120 }
  tls_context { verify_certificate_hash_index: 3 tls_params { tls_minimum_protocol_version: TLSv1_2 } }
  http2_protocol_options { allow_connect: true })pb";

// This is the expected text for FullPerFilterConfig(), one typed_per_filter_config entry per set
// member. For example, the 10ms read tick becomes nanos: 10000000. It is built with string
// concatenation so that the template text is shared.
std::string ExpectedPerFilterConfig() {
  return std::string(R"pb(
    typed_per_filter_config {
      key: "envoy.filters.http.smart_card"
      value { [type.googleapis.com/envoy.extensions.filters.http.smart_card.v3.SmartCardPerRoute] {
        smart_card { client_certificate_max_size { value: 16 } client_ca_list_file: "/etc/ca-list.pem" } } }
    }
    typed_per_filter_config {
      key: "envoy.filters.http.throttler"
      value { [type.googleapis.com/envoy.extensions.filters.http.throttler.v3.ThrottlerPerRoute] {
        read_config { max_chunk_bytes { value: 4096 } tick_interval { nanos: 10000000 } }
        write_config { max_chunk_bytes { value: 0 } tick_interval { seconds: 1 nanos: 500000000 } } } }
    }
    typed_per_filter_config {
      key: "envoy.filters.http.ext_router"
      value { [type.googleapis.com/envoy.extensions.filters.http.ext_router.v3.PerRouteConfig] {
        cluster_template {)pb") +
         kExpectedTemplate + R"pb( } } }
    }
    typed_per_filter_config {
      key: "envoy.filters.http.ext_cluster"
      value { [type.googleapis.com/envoy.extensions.filters.http.ext_cluster.v3.PerRouteConfig] {
        cluster: "named-cluster" } }
    }
    typed_per_filter_config {
      key: "envoy.filters.http.dynamic_forward_proxy"
      value { [type.googleapis.com/envoy.extensions.filters.http.dynamic_forward_proxy.v3.PerRouteConfig] {
        host_rewrite_header: "x-host" } }
    })pb";
}

// Every translated route action carries this retry policy, even when nothing is set on the action.
// Its 1000000 nanos are a 1ms base and maximum back-off.
const std::string kRetryPolicy = R"pb(
  retry_policy {
    retry_on: "connect-failure"
    num_retries { value: 100 }
    retry_host_predicate { name: "envoy.retry_host_predicates.previous_hosts" }
    retry_back_off { base_interval { nanos: 1000000 } max_interval { nanos: 1000000 } }
  })pb";

// Checks the whole translation against text. The outer listener and the connection manager are
// compared separately, because the manager arrives packed inside an Any.
TEST(ListenerToXds, FullListenerCarriesEveryMember) {
  const XdsListener listener = ListenerToXds(FullListener());
  // The translated listener must raise no violations from the test support's validation.
  EXPECT_THAT(FindEnvoyViolations(listener), IsEmpty());

  // The listener around the connection manager.
  XdsListener outer = listener;
  // Both asserts guard the index-3 access below, so a wrong shape fails cleanly instead of reading
  // out of range.
  ASSERT_EQ(outer.filter_chains_size(), 1);
  ASSERT_EQ(outer.filter_chains(0).filters_size(), 4);
  // Clears the manager's packed config on a copy, so the outer comparison sees only its name. The
  // manager itself is unpacked from the untouched original below.
  outer.mutable_filter_chains(0)->mutable_filters(3)->clear_typed_config();
  EXPECT_TRUE(SameProtoAsText(outer, R"pb(
    name: "edge_https_v4"
    address { socket_address { address: "0.0.0.0" port_value: 443 } }
    per_connection_buffer_limit_bytes { value: 16384 }
    listener_filters { name: "envoy.filters.listener.tls_inspector" }
    filter_chains {
      filter_chain_match { source_type: EXTERNAL }
      transport_socket {
        name: "envoy.transport_sockets.tls"
        typed_config { [type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.DownstreamTlsContext] {
          common_tls_context { tls_certificates { certificate_chain { inline_string: "CERT" }
                                                  private_key { inline_string: "KEY" } } } } }
      }
      filters {
        name: "envoy.filters.network.korvan"
        typed_config { [type.googleapis.com/envoy.extensions.filters.network.korvan.v3.Korvan] {
          max_remote_http_connections: 2
          max_remote_https_connections: 4
          new_http_connection_timeout { seconds: 5 }
          new_https_connection_timeout { seconds: 6 }
          tcp_keepalive_probes: 7
          tcp_keepalive_time { seconds: 8 }
          tcp_keepalive_interval { seconds: 9 }
          max_local_http_connections: 1
          max_local_https_connections: 3 } }
      }
      filters { name: "envoy.filters.network.throttler" }
      filters { name: "envoy.filters.network.sni_cluster" }
      filters { name: "envoy.filters.network.http_connection_manager" }
    })pb"));

  XdsHcm manager;
  // Unpacking fails if the Any holds some other message type, which would also mean the filter at
  // index 3 is not the manager.
  ASSERT_TRUE(listener.filter_chains(0).filters(3).typed_config().UnpackTo(&manager));
  // Routes in map order: "/login" (path), "/busy", "/app/".
  EXPECT_TRUE(SameProtoAsText(manager, R"pb(
    codec_type: HTTP1
    stat_prefix: "ingress_https"
    proxy_100_continue: true
    route_config {
      name: "local_routes"
      virtual_hosts {
        name: "local_service"
        domains: "a.example"
        domains: "b.example"
        routes {
          match { path: "/login" }
          redirect { scheme_redirect: "https" port_redirect: 8443 host_redirect: "secure.example" response_code: FOUND }
        }
        routes {
          match { prefix: "/busy" }
          direct_response { status: 503 body { filename: "/var/lib/busy.html" } }
        }
        routes {
          match {
            prefix: "/app/"
            headers { name: "x-exact" exact_match: "1" }
            headers { name: "x-regex" safe_regex_match { google_re2 {} regex: "^v[0-9]+$" } }
            headers { name: "x-range" range_match { start: 10 end: 20 } }
            headers { name: "x-present" present_match: true }
            headers { name: "x-prefix" prefix_match: "pre" }
            headers { name: "x-suffix" suffix_match: "suf" invert_match: true }
          }
          route {
            timeout { seconds: 30 }
            idle_timeout { seconds: 300 }
            cluster_header: "x-cluster"
            prefix_rewrite: "/"
            host_rewrite_literal: "backend"
            upgrade_configs { upgrade_type: "websocket" enabled { value: true } }
            upgrade_configs { upgrade_type: "CONNECT" enabled { value: true } })pb" +
                                        kRetryPolicy + R"pb(
          }
          request_headers_to_add { header { key: "x-added" value: "1" } append { value: true } }
          request_headers_to_remove: "x-removed"
          response_headers_to_add { header { key: "x-reply" value: "2" } append { value: false } }
          response_headers_to_remove: "server")pb" +
                                        ExpectedPerFilterConfig() + R"pb(
          typed_per_filter_config {
            key: "envoy.filters.http.expirable_routes"
            value { [type.googleapis.com/envoy.extensions.filters.http.expirable_routes.v3.PerRouteConfig] {
              cluster_configurator_name: "Auto-Expire-Cluster" } }
          }
        })pb" + ExpectedPerFilterConfig() +
                                        R"pb(
      }
    }
    http_filters {
      name: "envoy.filters.http.ext_router"
      typed_config { [type.googleapis.com/envoy.extensions.filters.http.ext_router.v3.FilterConfig] {
        cluster: "Auto-Expire-Cluster" } }
    }
    http_filters { name: "envoy.filters.http.ext_cluster" }
    http_filters { name: "envoy.filters.http.korvan" }
    http_filters { name: "envoy.filters.http.smart_card" }
    http_filters { name: "envoy.filters.http.expirable_routes" }
    http_filters {
      name: "envoy.filters.http.throttler"
      typed_config { [type.googleapis.com/envoy.extensions.filters.http.throttler.v3.Throttler] {
        read_config { max_chunk_bytes { value: 1024 } tick_interval { nanos: 5000000 } } } }
    }
    http_filters {
      name: "envoy.filters.http.dynamic_forward_proxy"
      typed_config { [type.googleapis.com/envoy.extensions.filters.http.dynamic_forward_proxy.v3.FilterConfig] {
        dns_cache_config { name: "dfp_cache" } } }
    }
    http_filters { name: "envoy.filters.http.router" }
    common_http_protocol_options { idle_timeout { seconds: 28800 } }
    http_protocol_options { allow_absolute_url { value: true } default_host_for_http_10: "localhost" }
    http2_protocol_options { max_concurrent_streams { value: 128 } }
    stream_idle_timeout { seconds: 28800 }
    drain_timeout { seconds: 3600 }
    access_log {
      name: "envoy.access_loggers.file"
      typed_config { [type.googleapis.com/envoy.extensions.access_loggers.file.v3.FileAccessLog] {
        path: "/var/log/access.log"
        log_format { text_format_source { inline_string: "[%START_TIME%] %REQ(:PATH)%\n" } } } }
    }
    use_remote_address { value: true }
    normalize_path { value: true })pb"));
}

// Each domain becomes its own entry in the same order, and a wildcard passes through unchanged.
TEST(ListenerToXds, EachDomainIsItsOwnEntry) {
  http::VirtualHost two("two", {"a", "b"}, Routes({MakeRoute(ClusterAction("c"), "/")}), {}, std::nullopt);
  EXPECT_THAT(VirtualHostToXds(two).domains(), ElementsAre("a", "b"));
  http::VirtualHost any("any", {"*"}, {}, {}, std::nullopt);
  EXPECT_THAT(VirtualHostToXds(any).domains(), ElementsAre("*"));
}

// Translating the manager leaves out a host with no domains and keeps the others. The resulting
// manager still passes validation.
TEST(ListenerToXds, VirtualHostWithoutDomainsIsLeftOut) {
  http::HttpConnectionManagerConfig manager;
  manager.stat_prefix = "ingress_http";
  manager.route_config.virtual_hosts.emplace("empty", http::VirtualHost("empty", {}, {}, {}, std::nullopt));
  manager.route_config.virtual_hosts.emplace("kept", http::VirtualHost("kept", {"*"}, {}, {}, std::nullopt));
  auto out = HttpConnectionManagerToXds(manager);
  ASSERT_EQ(out.route_config().virtual_hosts_size(), 1);
  EXPECT_EQ(out.route_config().virtual_hosts(0).name(), "kept");
  EXPECT_THAT(FindEnvoyViolations(out), IsEmpty());
}

TEST(ListenerToXds, NetworkFiltersAreNamedByTheirKind) {
  // The stored name claims a connection manager, but the config is an SNI cluster filter. The
  // output takes its name from the config, and an empty config packs nothing.
  auto out = NetworkFilterToXds({"envoy.filters.network.http_connection_manager", http::SniClusterFilter{}});
  EXPECT_EQ(out.name(), "envoy.filters.network.sni_cluster");
  EXPECT_FALSE(out.has_typed_config());
  // The stored name is empty here, so the name can only come from the L4 config, which packs as
  // the Korvan network filter.
  out = NetworkFilterToXds({"", http::L4FilterConfig{}});
  EXPECT_EQ(out.name(), "envoy.filters.network.korvan");
  EXPECT_EQ(out.typed_config().type_url(), "type.googleapis.com/envoy.extensions.filters.network.korvan.v3.Korvan");
}

// A throttler filter with no read or write settings is named but left without typed_config.
// Compare FullManager, where a read config produces one.
TEST(ListenerToXds, ThrottlerFilterWithoutSettingsHasNoTypedConfig) {
  http::HttpConnectionManagerConfig manager;
  manager.stat_prefix = "s";
  manager.http_filters = {{"", http::ThrottlerHttpFilter{}}};
  auto out = HttpConnectionManagerToXds(manager);
  ASSERT_EQ(out.http_filters_size(), 1);
  EXPECT_EQ(out.http_filters(0).name(), "envoy.filters.http.throttler");
  EXPECT_FALSE(out.http_filters(0).has_typed_config());
}

// Each case changes a fresh action for cluster "backend" and lists only the fields it adds. The
// zero timeouts, cluster and retry policy common to all cases are spliced around that text.
TEST(RouteActionToXds, UpgradesRewritesAndTheRetryPolicy) {
  struct Case {
    const char* what;
    void (*change)(http::RouteAction&);
    const char* expected;  // besides timeouts, cluster and retry policy
  };
  const std::vector<Case> cases = {
      {"nothing set", [](http::RouteAction&) {}, ""},
      {"prefix wins over regex",
       [](http::RouteAction& a) {
         a.prefix_rewrite = "/new/";
         a.regex_rewrite = http::RegexMatchAndSubstitute{"^/old/", "/"};
       },
       R"pb(prefix_rewrite: "/new/")pb"},
      {"regex alone",
       [](http::RouteAction& a) { a.regex_rewrite = http::RegexMatchAndSubstitute{"^/old/", "/"}; },
       R"pb(regex_rewrite { pattern { google_re2 {} regex: "^/old/" } substitution: "/" })pb"},
      {"origin CONNECT", [](http::RouteAction& a) { a.connect_tunnel = http::ConnectTunnel::ORIGIN_CONNECT; },
       R"pb(upgrade_configs { upgrade_type: "CONNECT" enabled { value: true } })pb"},
      {"websocket then CONNECT",
       [](http::RouteAction& a) {
         a.use_websocket = true;
         a.connect_tunnel = http::ConnectTunnel::FORWARD;
       },
       R"pb(upgrade_configs { upgrade_type: "websocket" enabled { value: true } }
            upgrade_configs { upgrade_type: "CONNECT" enabled { value: true } })pb"},
      {"auto host rewrite",
       [](http::RouteAction& a) { a.host_rewrite = http::HostRewriteSpecifier{http::AutoHostRewrite{true}}; },
       R"pb(auto_host_rewrite { value: true })pb"},
      {"host from header",
       [](http::RouteAction& a) { a.host_rewrite = http::HostRewriteSpecifier{http::HostRewriteHeader{"x-host"}}; },
       R"pb(host_rewrite_header: "x-host")pb"},
      {"host from path",
       [](http::RouteAction& a) {
         // The substitution refers back to the first capture group. The backslash is escaped once
         // for C++ and once for the text format, so both sides hold the same two characters.
         a.host_rewrite = http::HostRewriteSpecifier{http::RegexMatchAndSubstitute{"^/([^/]+)/.*", "\\1"}};
       },
       R"pb(host_rewrite_path_regex { pattern { google_re2 {} regex: "^/([^/]+)/.*" } substitution: "\\1" })pb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto action = ClusterAction("backend");
    c.change(action);
    auto out = RouteActionToXds(action);
    // An unset timeout still produces timeout {} and idle_timeout {}, which means zero durations
    // are always emitted.
    EXPECT_TRUE(SameProtoAsText(out, std::string(R"pb(timeout {} idle_timeout {} cluster: "backend" )pb") +
                                         c.expected + kRetryPolicy));
    EXPECT_THAT(FindEnvoyViolations(out), IsEmpty());
  }
}

// The cases show that empty or zero members are left out of a redirect, and that an empty inline
// body is kept while an empty filename drops the body.
TEST(RouteToXds, RedirectsAndDirectResponses) {
  struct Case {
    const char* what;
    http::RouteActionVariant action;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"https redirect", http::RedirectAction{true, "", 0, http::RedirectResponseCode::MOVED_PERMANENTLY},
       R"pb(redirect { scheme_redirect: "https" response_code: MOVED_PERMANENTLY })pb"},
      {"host redirect only", http::RedirectAction{false, "other.example", 0, http::RedirectResponseCode::FOUND},
       R"pb(redirect { host_redirect: "other.example" response_code: FOUND })pb"},
      {"inline body", http::DirectResponseAction{200, http::DataSource{http::InlineString{"ok"}}},
       R"pb(direct_response { status: 200 body { inline_string: "ok" } })pb"},
      {"empty inline body", http::DirectResponseAction{204, http::DataSource{http::InlineString{""}}},
       R"pb(direct_response { status: 204 body { inline_string: "" } })pb"},
      {"empty body file", http::DirectResponseAction{404, http::DataSource{http::Filename{""}}},
       R"pb(direct_response { status: 404 })pb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = RouteToXds(MakeRoute(c.action, "/"));
    EXPECT_TRUE(SameProtoAsText(out, std::string(R"pb(match { prefix: "/" } )pb") + c.expected));
    EXPECT_THAT(FindEnvoyViolations(out), IsEmpty());
  }
}

// A route gets the expirable_routes entry only when it holds a ticket. Even a default-constructed
// ticket, with no connection manager in sight, names "Auto-Expire-Cluster".
TEST(RouteToXds, TicketRouteAsksTheAutoExpireCluster) {
  auto route = MakeRoute(ClusterAction("backend"), "/t/");
  EXPECT_TRUE(RouteToXds(route).typed_per_filter_config().empty());
  route.ticket = http::RouteTicket{};
  auto out = RouteToXds(route);
  ASSERT_EQ(out.typed_per_filter_config().size(), 1u);
  envoy::extensions::filters::http::expirable_routes::v3::PerRouteConfig expirable;
  ASSERT_TRUE(out.typed_per_filter_config().at("envoy.filters.http.expirable_routes").UnpackTo(&expirable));
  EXPECT_EQ(expirable.cluster_configurator_name(), "Auto-Expire-Cluster");
}

// The discovery server skips a push whose bytes equal the last one; maps
// (the per-filter settings) must not come out in a different order each time.
TEST(PackListeners, SameConfigurationGivesTheSameBytes) {
  // Packs the same map six times in all, and each later packing must serialize to exactly the
  // first one's bytes.
  http::ListenerMap listeners;
  listeners.emplace("edge_https_v4", FullListener());
  envoy::service::discovery::v3::DiscoveryResponse first;
  PackListeners(listeners, *first.mutable_resources());
  for (int i = 0; i < 5; ++i) {
    envoy::service::discovery::v3::DiscoveryResponse again;
    PackListeners(listeners, *again.mutable_resources());
    // The counter is shifted by two because the first packing, outside the loop, is translation 1.
    ASSERT_EQ(again.SerializeAsString(), first.SerializeAsString()) << "translation " << i + 2;
  }
}

// Listeners that share a connection manager get it packed once; one that
// differs only deep in its route table must still get its own.
TEST(PackListeners, OneResourcePerListenerInMapOrder) {
  http::ListenerMap listeners;
  // The names are inserted out of order. Each is a full copy of the same listener, so apart from
  // the change below they share an identical manager.
  for (const char* name : {"sidecar_v4", "edge_https_v6", "edge_https_v4"}) {
    auto listener = FullListener();
    listener.name = name;
    listeners.emplace(name, listener);
  }
  auto& sidecar = listeners.at("sidecar_v4");
  auto& manager = std::get<http::HttpConnectionManagerConfig>(sidecar.filter_chains[0].filters[3].config);
  // The first route in the host's map is the "/login" redirect, as the expected text in the first
  // test orders it. That is why the redirect alternative can be taken here.
  auto& route = manager.route_config.virtual_hosts.at("local_service").routes.begin()->second;
  // Changing one port deep in the route table must keep the sidecar from reusing the two edge
  // listeners' packed manager.
  std::get<http::RedirectAction>(route.action).port_redirect = 9443;

  envoy::service::discovery::v3::DiscoveryResponse response;
  PackListeners(listeners, *response.mutable_resources());
  // Decodes the response the way the data plane sees it: serialized, parsed back, and each
  // resource unpacked as a Listener.
  auto decoded = DecodeResources<XdsListener>(response);
  ASSERT_EQ(decoded.size(), 3u);
  auto expected = listeners.begin();
  for (const auto& listener : decoded) {
    SCOPED_TRACE(expected->first);
    EXPECT_EQ(listener.name(), expected->first);
    // Comparing with a direct translation catches a listener that was given another listener's
    // manager bytes, such as the sidecar losing its 9443 port.
    EXPECT_TRUE(QuillTest::SameProto(listener, ListenerToXds(expected->second)));
    ++expected;
  }
  EXPECT_THAT(FindEnvoyViolations(response), IsEmpty());
}


// Listeners carrying a large route table are left as
// parts around the shared manager bytes, and joined they must be exactly its
// packed bytes, also when it carries the manager twice. A listener with
// only a small manager is written out whole.
TEST(PackListeners, PartsJoinToThePackedBytes) {
  // 2000 prefix routes make this manager large enough to be split into parts. FullManager alone
  // stays small and is packed whole.
  http::HttpConnectionManagerConfig large = FullManager();
  http::RouteMap routes;
  for (int i = 0; i < 2000; ++i) {
    auto route = MakeRoute(ClusterAction("backend-" + std::to_string(i)), "/svc/" + std::to_string(i) + "/");
    routes.emplace(route.match.key(), route);
  }
  large.route_config.virtual_hosts.emplace(
      "many", http::VirtualHost("many", {"*"}, std::move(routes), http::TlsRequirementType::NONE, std::nullopt));
  // Builds a listener with one chain per manager, copied from FullListener's chain. Only the first
  // chain is EXTERNAL and the rest are LOCAL, so the chains differ even when they carry the same
  // manager.
  auto withManagers = [](const std::string& name, const std::string& address,
                         std::vector<http::HttpConnectionManagerConfig> managers) {
    http::Listener listener = FullListener();
    listener.name = name;
    std::get<http::SocketAddress>(listener.address).address = address;
    const http::FilterChain model = listener.filter_chains[0];
    listener.filter_chains.clear();
    for (auto& manager : managers) {
      http::FilterChain chain = model;
      // Reads the size before push_back, so only the first chain sees an empty list.
      chain.source_type = listener.filter_chains.empty() ? http::ConnectionSourceType::EXTERNAL
                                                         : http::ConnectionSourceType::LOCAL;
      chain.filters[3].config = std::move(manager);
      listener.filter_chains.push_back(std::move(chain));
    }
    return listener;
  };
  http::ListenerMap listeners;
  listeners.emplace("z_v6", withManagers("z_v6", "::", {large}));
  // The large manager is carried twice after a small one, so joining must splice the shared bytes
  // in at two places.
  listeners.emplace("zz_twice", withManagers("zz_twice", "::1", {FullManager(), large, large}));
  listeners.emplace("z_v4", withManagers("z_v4", "0.0.0.0", {large}));
  listeners.emplace("y_twice", withManagers("y_twice", "0.0.0.0", {large, large}));
  listeners.emplace("x_small", withManagers("x_small", "0.0.0.0", {FullManager()}));
  listeners.emplace("w_v4", withManagers("w_v4", "127.0.0.1", {FullManager(), large}));

  google::protobuf::RepeatedPtrField<google::protobuf::Any> plain;
  // The plain packing is the reference. PackListenerParts must produce the same bytes, either
  // inline or split into parts.
  PackListeners(listeners, plain);
  google::protobuf::RepeatedPtrField<google::protobuf::Any> packed;
  std::vector<std::shared_ptr<const ListenerParts>> parts;
  PackListenerParts(listeners, packed, parts);
  ASSERT_EQ(plain.size(), 6);
  ASSERT_EQ(packed.size(), plain.size());
  // There is one parts pointer per listener. A null pointer means the listener was packed whole
  // into the matching Any.
  ASSERT_EQ(parts.size(), static_cast<size_t>(plain.size()));

  std::vector<bool> kept(parts.size());
  std::set<const void*> largeBytes;  // the large manager's, wherever it is carried
  auto listener = listeners.begin();
  for (int i = 0; i < plain.size(); ++i, ++listener) {
    SCOPED_TRACE(listener->first);
    google::protobuf::Any expected;
    QuillProxy::ADS::PackDeterministic(ListenerToXds(listener->second), &expected);
    // The plain path must match a deterministic packing of the direct translation byte for byte.
    ASSERT_TRUE(plain[i].value() == expected.value());
    EXPECT_EQ(packed[i].type_url(), expected.type_url());
    kept[i] = parts[i] != nullptr;
    if (!parts[i]) {
      EXPECT_TRUE(packed[i].value() == expected.value());
      continue;
    }
    // A split listener leaves its Any value empty. Its bytes live only in the parts, whose Size
    // and Join must both match the expected packing.
    EXPECT_TRUE(packed[i].value().empty());
    EXPECT_EQ(parts[i]->Size(), expected.value().size());
    EXPECT_TRUE(parts[i]->Join() == expected.value());
    // Records each shared manager buffer by address, so distinct buffers can be counted after the
    // loop.
    for (const auto& manager : parts[i]->managers) largeBytes.insert(manager.get());
  }
  // Every listener carrying the large manager in parts, x_small whole; the
  // large manager packed once for all of them.
  EXPECT_THAT(kept, ElementsAre(true, true, true, true, false, true));
  // Only one distinct buffer is seen across all the split listeners, so the large manager was
  // serialized once and shared among them.
  EXPECT_EQ(largeBytes.size(), 1u);
}

}  // namespace
