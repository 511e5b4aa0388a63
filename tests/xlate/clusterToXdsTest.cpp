// Clusters, TLS and protocol options as the data plane receives them.

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/quillproxy/ads/clusterToXds.h"
#include "apps/quillproxy/ads/xdsFieldHelpers.h"
#include "envoy/extensions/upstreams/http/v3/http_protocol_options.pb.h"
#include "ombrix/http/clusterRecords.h"
#include "tests/support/envoyValidation.h"
#include "tests/xlate/protoExpect.h"

namespace {

namespace http = Ombrix::Http;
using namespace std::chrono_literals;
using QuillProxy::ADS::ClusterToXds;
using QuillProxy::ADS::CommonTlsContextToXds;
using QuillProxy::ADS::PackClusters;
using QuillTest::DecodeResources;
using QuillTest::FindEnvoyViolations;
using QuillTest::SameProtoAsText;
using ::testing::IsEmpty;
using XdsCluster = envoy::config::cluster::v3::Cluster;

// A SHA-256 fingerprint in hex, the shortest form the data plane takes.
const std::string kPinnedHash = "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A";

// HTTP/1 options shared by several builders below. In the expected output allow_absolute_url
// appears wrapped as `{ value: true }` while accept_http_10 stays a plain bool, so the converter
// must wrap only the former.
http::Http1ProtocolOptions EdgeHttp1() {
  http::Http1ProtocolOptions options;
  options.allow_absolute_url = true;
  options.accept_http_10 = true;
  options.default_host_for_http_10 = "localhost";
  return options;
}

// Every optional member once. The discovery type stays unset, so the
// dynamic-forward-proxy settings are sent.
http::Cluster FullCluster() {
  // Each value here is chosen so its translation can be read off the expected text in the next
  // test, for example 60000 ms arriving as `seconds: 60` and 61000 ms as `seconds: 61`.
  http::Cluster cluster;
  cluster.name = "full";
  http::DnsCacheConfig dnsCache;
  dnsCache.name = "dfp_cache";
  dnsCache.dns_lookup_family = http::DnsLookupFamily::V4_ONLY;
  dnsCache.dns_refresh_rate = 60000ms;
  // 300500 ms splits into 300 whole seconds plus 500 ms, which shows up as `seconds: 300 nanos:
  // 500000000`. This checks that the remainder is carried into nanos rather than truncated.
  dnsCache.host_ttl = 300500ms;
  dnsCache.max_hosts = 1024;
  // Base and maximum intervals, 2000 ms and 10000 ms, expected as `base_interval { seconds: 2 }`
  // and `max_interval { seconds: 10 }`.
  dnsCache.dns_failure_refresh_rate = http::DnsFailureRefreshRate{2000ms, 10000ms};
  dnsCache.dns_cache_circuit_breaker = http::DnsCacheCircuitBreaker{512};
  dnsCache.use_tcp_for_dns_lookup = true;
  // The second member of the cluster config is expected as `allow_insecure_cluster_options: true`.
  cluster.dynamic_forward_proxy = http::DynamicForwardProxySettings{
      http::DynamicForwardProxyClusterConfig{dnsCache, true}};
  cluster.connect_timeout = 30s;
  cluster.dns_refresh_rate = 61000ms;
  cluster.lb_policy = http::LbPolicy::ROUND_ROBIN;
  // Two localities: the first holds a socket endpoint and a pipe endpoint, the second a single
  // IPv6 loopback socket. This shows that endpoints keep both their grouping and their order.
  cluster.load_assignment = http::LoadAssignment{
      "full",
      std::vector<http::LocalityLbEndpoints>{
          {{{http::SocketAddress{http::SocketProtocol::UDP, "10.0.0.1", 8443}}, {http::PipeAddress{"/run/app.sock"}}}},
          {{{http::SocketAddress{http::SocketProtocol::TCP, "::1", 80}}}}}};
  // The four numbers after the priority map in order to max_connections, max_pending_requests,
  // max_requests and max_retries. In the second entry the empty members must be omitted, leaving
  // only `max_connections { value: 10 }`.
  cluster.circuit_breakers = std::vector<http::Thresholds>{
      {http::RoutingPriority::HIGH, 1, 2, 3, 4}, {http::RoutingPriority::DEFAULT, 10, {}, {}, {}}};
  // Idle timeout, max connection duration, max headers count, max stream duration and the
  // underscore-header action. The final 2 is expected to come out as `DROP_HEADER`.
  http::HttpProtocolOptions common{28800s, 3600s, 100, 600s, 2};
  // In order: HPACK table size, max concurrent streams, initial stream window, initial connection
  // window and allow_connect.
  http::Http2ProtocolOptions http2{4096, 100, 65536, 1048576, true};
  cluster.protocol_options = http::ClusterProtocolOptions{common, http::AutoProtocolConfig{EdgeHttp1(), http2}};
  http::CommonTlsContext tls;
  tls.tls_params = http::TlsParameters{http::TlsProtocolVersion::TLSv1_2, http::TlsProtocolVersion::TLSv1_3,
                                       "ECDHE-RSA-AES128-GCM-SHA256", "P-256"};
  tls.tls_certificates = std::vector<http::TlsCertificate>{
      {http::DataSource{http::InlineString{"CHAIN"}}, http::DataSource{http::Filename{"/etc/key.pem"}}}};
  // The CA comes from a file, one hash is pinned, and there are two SAN matchers. Each matcher is
  // expected as a `match_typed_subject_alt_names` entry with an `exact` string matcher.
  tls.validation_context =
      http::CertificateValidationContext{http::DataSource{http::Filename{"/etc/ca.pem"}}, std::vector<std::string>{kPinnedHash},
                                         std::vector<http::SubjectAltNameMatcher>{{http::SanType::DNS, "backend.example"},
                                                                                  {http::SanType::IP_ADDRESS, "10.0.0.1"}}};
  tls.alpn_protocols = "h2";
  // After the common context come the SNI, renegotiation and a session-key limit of 4. The limit
  // is expected wrapped as `max_session_keys { value: 4 }`.
  cluster.tls_context = http::TransportSocketConfig{http::UpstreamTlsContext{tls, "backend.example", true, 4}};
  return cluster;
}

// Because the discovery type is unset, the output carries `cluster_type` with the
// dynamic-forward-proxy extension and no `type`. The throttler filter in the expected text was
// never set on the input, so the converter adds it on its own.
TEST(ClusterToXds, FullClusterCarriesEveryMember) {
  auto cluster = ClusterToXds(FullCluster());
  EXPECT_TRUE(SameProtoAsText(cluster, R"pb(
    name: "full"
    cluster_type {
      name: "envoy.clusters.dynamic_forward_proxy"
      typed_config {
        [type.googleapis.com/envoy.extensions.clusters.dynamic_forward_proxy.v3.ClusterConfig] {
          dns_cache_config {
            name: "dfp_cache"
            dns_lookup_family: V4_ONLY
            dns_refresh_rate { seconds: 60 }
            host_ttl { seconds: 300 nanos: 500000000 }
            max_hosts { value: 1024 }
            dns_failure_refresh_rate { base_interval { seconds: 2 } max_interval { seconds: 10 } }
            dns_cache_circuit_breaker { max_pending_requests { value: 512 } }
            use_tcp_for_dns_lookups: true
          }
          allow_insecure_cluster_options: true
        }
      }
    }
    lb_policy: ROUND_ROBIN
    load_assignment {
      cluster_name: "full"
      endpoints {
        lb_endpoints { endpoint { address { socket_address { protocol: TCP address: "10.0.0.1" port_value: 8443 } } } }
        lb_endpoints { endpoint { address { pipe { path: "/run/app.sock" } } } }
      }
      endpoints {
        lb_endpoints { endpoint { address { socket_address { address: "::1" port_value: 80 } } } }
      }
    }
    connect_timeout { seconds: 30 }
    transport_socket {
      name: "envoy.transport_sockets.tls"
      typed_config {
        [type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.UpstreamTlsContext] {
          common_tls_context {
            tls_params {
              tls_minimum_protocol_version: TLSv1_2
              tls_maximum_protocol_version: TLSv1_3
              cipher_suites: "ECDHE-RSA-AES128-GCM-SHA256"
              ecdh_curves: "P-256"
            }
            tls_certificates {
              certificate_chain { inline_string: "CHAIN" }
              private_key { filename: "/etc/key.pem" }
            }
            validation_context {
              trusted_ca { filename: "/etc/ca.pem" }
              verify_certificate_hash: "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"
              match_typed_subject_alt_names { san_type: DNS matcher { exact: "backend.example" } }
              match_typed_subject_alt_names { san_type: IP_ADDRESS matcher { exact: "10.0.0.1" } }
            }
            alpn_protocols: "h2"
          }
          sni: "backend.example"
          allow_renegotiation: true
          max_session_keys { value: 4 }
        }
      }
    }
    circuit_breakers {
      thresholds {
        priority: HIGH
        max_connections { value: 1 }
        max_pending_requests { value: 2 }
        max_requests { value: 3 }
        max_retries { value: 4 }
      }
      thresholds { priority: DEFAULT max_connections { value: 10 } }
    }
    typed_extension_protocol_options {
      key: "envoy.extensions.upstreams.http.v3.HttpProtocolOptions"
      value {
        [type.googleapis.com/envoy.extensions.upstreams.http.v3.HttpProtocolOptions] {
          common_http_protocol_options {
            idle_timeout { seconds: 28800 }
            max_connection_duration { seconds: 3600 }
            max_headers_count { value: 100 }
            max_stream_duration { seconds: 600 }
            headers_with_underscores_action: DROP_HEADER
          }
          auto_config {
            http_protocol_options {
              allow_absolute_url { value: true }
              accept_http_10: true
              default_host_for_http_10: "localhost"
            }
            http2_protocol_options {
              hpack_table_size { value: 4096 }
              max_concurrent_streams { value: 100 }
              initial_stream_window_size { value: 65536 }
              initial_connection_window_size { value: 1048576 }
              allow_connect: true
            }
          }
        }
      }
    }
    filters { name: "envoy.filters.network.throttler" }
    dns_refresh_rate { seconds: 61 }
  )pb"));
  // Beyond matching the text, the result must also pass the data plane's own field validation.
  EXPECT_THAT(FindEnvoyViolations(cluster), IsEmpty());
}

// The shape of the built-in clusters: a type, one endpoint, HTTP/1 options.
http::Cluster BuiltInShapedCluster(const std::string& name) {
  // A single TCP endpoint on localhost port 549, wrapped in a locality of its own.
  http::LoadAssignment assignment{name, std::vector<http::LocalityLbEndpoints>{
                                            {{{http::SocketAddress{http::SocketProtocol::TCP, "localhost", 549}}}}}};
  // Only the idle timeout is set in the common options, with explicit HTTP/1 as the upstream
  // protocol.
  http::ClusterProtocolOptions options{http::HttpProtocolOptions{28800s, {}, {}, {}, {}},
                                       http::ExplicitHttpConfig{EdgeHttp1()}};
  // This constructor sets no connect timeout or load-balancing policy, and the test below checks
  // what the converter puts in their place.
  return http::Cluster(name, http::ClusterType::STRICT_DNS, 61000ms, assignment, options, std::nullopt);
}

TEST(ClusterToXds, DefaultsOfABuiltInShapedCluster) {
  auto cluster = ClusterToXds(BuiltInShapedCluster("/quillproxy/rest/"));
  EXPECT_EQ(cluster.type(), XdsCluster::STRICT_DNS);
  EXPECT_FALSE(cluster.has_cluster_type());
  // With no policy on the input, the output carries `KORVAN_FIFO`.
  EXPECT_EQ(cluster.lb_policy(), XdsCluster::KORVAN_FIFO);
  // This pins the numeric value 8 as well, so renumbering the enum would fail here even if the
  // name still matched.
  EXPECT_EQ(cluster.lb_policy(), 8);
  // 120 seconds comes out although the builder set no connect timeout.
  EXPECT_EQ(cluster.connect_timeout().seconds(), 120);
  EXPECT_EQ(cluster.connect_timeout().nanos(), 0);
  EXPECT_EQ(cluster.dns_refresh_rate().seconds(), 61);
  EXPECT_EQ(cluster.dns_refresh_rate().nanos(), 0);
  // Exactly one filter, the throttler, which has no typed config. The next assertions check this.
  ASSERT_EQ(cluster.filters_size(), 1);
  EXPECT_EQ(cluster.filters(0).name(), "envoy.filters.network.throttler");
  EXPECT_FALSE(cluster.filters(0).has_typed_config());
  // With no TLS context and no breakers on the input, neither the transport socket nor
  // `circuit_breakers` is emitted.
  EXPECT_FALSE(cluster.has_transport_socket());
  EXPECT_FALSE(cluster.has_circuit_breakers());
  EXPECT_THAT(FindEnvoyViolations(cluster), IsEmpty());

  // A cluster with only a name and timeout set. It yields no load assignment, no discovery type
  // and an empty protocol-options map, yet the throttler filter is still added.
  http::Cluster plain;
  plain.name = "plain";
  plain.connect_timeout = 5s;
  auto bare = ClusterToXds(plain);
  EXPECT_FALSE(bare.has_load_assignment());
  EXPECT_FALSE(bare.has_cluster_type());
  EXPECT_EQ(bare.cluster_discovery_type_case(), XdsCluster::CLUSTER_DISCOVERY_TYPE_NOT_SET);
  EXPECT_TRUE(bare.typed_extension_protocol_options().empty());
  EXPECT_EQ(bare.filters_size(), 1);
}

// Setting the type must suppress the dynamic-forward-proxy `cluster_type`, even though FullCluster
// supplies full proxy settings.
TEST(ClusterToXds, TypeWinsOverDynamicForwardProxySettings) {
  auto cluster = FullCluster();
  cluster.type = http::ClusterType::STATIC;
  auto out = ClusterToXds(cluster);
  EXPECT_EQ(out.type(), XdsCluster::STATIC);
  EXPECT_FALSE(out.has_cluster_type());

  // With neither a type nor a proxy cluster config, nothing selects a discovery type. A
  // proxy-settings object alone is therefore not enough to emit `cluster_type`.
  cluster.type.reset();
  cluster.dynamic_forward_proxy->cluster_config.reset();
  EXPECT_EQ(ClusterToXds(cluster).cluster_discovery_type_case(), XdsCluster::CLUSTER_DISCOVERY_TYPE_NOT_SET);
}

// A downstream context on a cluster is dropped without error. An upstream context becomes a TLS
// transport socket even when every member of it is empty.
TEST(ClusterToXds, OnlyAnUpstreamContextBecomesATransportSocket) {
  auto cluster = BuiltInShapedCluster("tls");
  cluster.tls_context = http::TransportSocketConfig{http::DownstreamTlsContext{http::CommonTlsContext{}}};
  EXPECT_FALSE(ClusterToXds(cluster).has_transport_socket());
  cluster.tls_context = http::TransportSocketConfig{http::UpstreamTlsContext{}};
  auto out = ClusterToXds(cluster);
  ASSERT_TRUE(out.has_transport_socket());
  EXPECT_EQ(out.transport_socket().name(), "envoy.transport_sockets.tls");
  EXPECT_THAT(FindEnvoyViolations(out), IsEmpty());
}

// A timeout of zero is refused by the data plane, and a refused cluster
// would hold up every later push.
TEST(ClusterToXds, ConnectTimeoutNotAboveZeroIsLeftOut) {
  // BuiltInShapedCluster otherwise yields 120 seconds. Leaving the field out here shows that zero
  // is neither sent nor replaced by that default.
  auto cluster = BuiltInShapedCluster("zero");
  cluster.connect_timeout = 0s;
  auto out = ClusterToXds(cluster);
  EXPECT_FALSE(out.has_connect_timeout());
  EXPECT_THAT(FindEnvoyViolations(out), IsEmpty());
}

// Each case replaces only the protocol selection and leaves the common options empty, so the
// unpacked message holds nothing but the chosen variant.
TEST(ClusterToXds, UpstreamProtocolSelection) {
  struct Case {
    const char* what;
    http::UpstreamProtocolConfig config;
    const char* expected;
  };
  // Only max_concurrent_streams is set. The expected text therefore shows just
  // `max_concurrent_streams { value: 8 }`, with no other HTTP/2 fields.
  http::Http2ProtocolOptions http2;
  http2.max_concurrent_streams = 8;
  // The explicit HTTP/2 case passes default options and still expects an empty
  // `http2_protocol_options {}`. Its presence is what selects HTTP/2. Likewise, auto without
  // options yields an empty `auto_config`.
  const std::vector<Case> cases = {
      {"explicit HTTP/1", http::ExplicitHttpConfig{EdgeHttp1()},
       R"pb(explicit_http_config { http_protocol_options { allow_absolute_url { value: true } accept_http_10: true
                                                          default_host_for_http_10: "localhost" } })pb"},
      {"explicit HTTP/2", http::ExplicitHttpConfig{http::Http2ProtocolOptions{}},
       R"pb(explicit_http_config { http2_protocol_options {} })pb"},
      {"downstream's protocol", http::DownstreamProtocolConfig{std::nullopt, http2},
       R"pb(use_downstream_protocol_config { http2_protocol_options { max_concurrent_streams { value: 8 } } })pb"},
      {"auto without options", http::AutoProtocolConfig{}, R"pb(auto_config {})pb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cluster = BuiltInShapedCluster("protocols");
    // No common options are given here, so `common_http_protocol_options` must be absent from the
    // unpacked message.
    cluster.protocol_options = http::ClusterProtocolOptions{std::nullopt, c.config};
    auto out = ClusterToXds(cluster);
    envoy::extensions::upstreams::http::v3::HttpProtocolOptions options;
    // `at` throws if the extension key is missing, and UnpackTo returns false if the packed type
    // differs. Either way the case fails before the comparison.
    ASSERT_TRUE(out.typed_extension_protocol_options()
                    .at("envoy.extensions.upstreams.http.v3.HttpProtocolOptions")
                    .UnpackTo(&options));
    EXPECT_TRUE(SameProtoAsText(options, c.expected));
    EXPECT_THAT(FindEnvoyViolations(out), IsEmpty());
  }
}

// Data sources: empty content never becomes a data source that names
// nothing; an empty CA file name falls back to the system bundle only when
// no certificate hash is pinned.
TEST(CommonTlsContextToXds, DataSources) {
  using DS = http::DataSource;
  // Each case converts one common TLS context on its own and compares the whole result, so
  // anything dropped or added shows up.
  struct Case {
    const char* what;
    http::CommonTlsContext context;
    const char* expected;
  };
  // Builds a context holding one certificate whose chain or key can each be left absent.
  auto certificate = [](std::optional<DS> chain, std::optional<DS> key) {
    http::CommonTlsContext context;
    context.tls_certificates = std::vector<http::TlsCertificate>{{std::move(chain), std::move(key)}};
    return context;
  };
  // Builds a context with a validation context only, with no SAN matchers.
  auto validation = [](std::optional<DS> ca, std::optional<std::vector<std::string>> hashes) {
    http::CommonTlsContext context;
    context.validation_context = http::CertificateValidationContext{std::move(ca), std::move(hashes), std::nullopt};
    return context;
  };
  // An empty chain or key is left out, but the certificate entry stays, even as an empty
  // `tls_certificates {}`. The bundle fallback applies only to an empty file name: an empty inline
  // CA gives an empty validation context.
  const std::vector<Case> cases = {
      {"empty inline chain", certificate(DS{http::InlineString{""}}, DS{http::InlineString{"KEY"}}),
       R"pb(tls_certificates { private_key { inline_string: "KEY" } })pb"},
      {"empty key file", certificate(DS{http::Filename{"/etc/cert.pem"}}, DS{http::Filename{""}}),
       R"pb(tls_certificates { certificate_chain { filename: "/etc/cert.pem" } })pb"},
      {"both empty", certificate(DS{http::InlineString{""}}, DS{http::InlineString{""}}), R"pb(tls_certificates {})pb"},
      {"empty CA file, no hashes", validation(DS{http::Filename{""}}, std::nullopt),
       R"pb(validation_context { trusted_ca { filename: "/etc/pki/tls/certs/ca-bundle.crt" } })pb"},
      {"empty CA file, pinned hash", validation(DS{http::Filename{""}}, std::vector<std::string>{kPinnedHash}),
       R"pb(validation_context { verify_certificate_hash: "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A" })pb"},
      {"empty inline CA", validation(DS{http::InlineString{""}}, std::nullopt), R"pb(validation_context {})pb"},
      {"inline CA", validation(DS{http::InlineString{"PEM"}}, std::nullopt),
       R"pb(validation_context { trusted_ca { inline_string: "PEM" } })pb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = CommonTlsContextToXds(c.context);
    EXPECT_TRUE(SameProtoAsText(out, c.expected));
    EXPECT_THAT(FindEnvoyViolations(out), IsEmpty());
  }
}

// Names are inserted as alpha, gamma, beta. The expected gamma, beta, alpha is neither insertion
// order nor ascending; it is the order the map iterates in, which packing must keep.
TEST(PackClusters, OneResourcePerClusterInMapOrder) {
  http::ClusterMap clusters;
  for (const char* name : {"alpha", "gamma", "beta"}) clusters.emplace(name, BuiltInShapedCluster(name));
  envoy::service::discovery::v3::DiscoveryResponse response;
  // Packing appends one resource per cluster to the response's repeated resources.
  PackClusters(clusters, *response.mutable_resources());
  // Each resource is unpacked back into a cluster message so that names can be read in order.
  auto decoded = DecodeResources<XdsCluster>(response);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0].name(), "gamma");
  EXPECT_EQ(decoded[1].name(), "beta");
  EXPECT_EQ(decoded[2].name(), "alpha");
  // The whole response, not just each cluster, must pass the data plane's validation.
  EXPECT_THAT(FindEnvoyViolations(response), IsEmpty());
}

// The packing writes clusters as bytes; they must be exactly the
// deterministic serialization of the message form. In order: options alike
// from one cluster to the next are packed once, so both alike and differing
// neighbours occur.
TEST(ClusterBytes, EqualTheSerializedMessageForm) {
  // The cases are ordered pairwise: each "again" entry follows an identical neighbour, and the
  // later entries differ from their predecessor in TLS, protocol or breakers. Both paths of the
  // once-only packing are therefore taken.
  std::vector<std::pair<std::string, http::Cluster>> cases;
  cases.emplace_back("every member", FullCluster());
  cases.emplace_back("every member again", FullCluster());
  cases.emplace_back("empty", http::Cluster());
  cases.emplace_back("built-in shape", BuiltInShapedCluster("builtin"));
  cases.emplace_back("built-in shape again", BuiltInShapedCluster("builtin2"));
  http::Cluster typed = FullCluster();
  typed.type = http::ClusterType::STATIC;  // the zero of a oneof
  typed.lb_policy = http::LbPolicy::LEAST_REQUEST;
  // A negative timeout and a negative refresh rate. The byte path must handle these exactly as the
  // message path does, whatever that turns out to be.
  typed.connect_timeout = http::Seconds(-1);
  typed.dns_refresh_rate = http::Milliseconds(-1500);
  // An empty cluster name, an endpoint with an empty address and port 0, and an empty second
  // locality. Each is a zero value that a byte writer could easily skip or emit differently from
  // protobuf serialization.
  typed.load_assignment = http::LoadAssignment{"", std::vector<http::LocalityLbEndpoints>{
                                                       {{{http::SocketAddress{http::SocketProtocol::TCP, "", 0}}}}, {}}};
  cases.emplace_back("static, odd values", typed);
  typed.type = http::ClusterType::STRICT_DNS;
  // A load assignment with a name but no endpoints list, and a 250 ms refresh rate that has only a
  // nanos part.
  typed.load_assignment = http::LoadAssignment{"no endpoints", std::nullopt};
  typed.dns_refresh_rate = http::Milliseconds(250);
  cases.emplace_back("strict DNS", typed);
  http::Cluster otherTls = FullCluster();
  // Changing only the SNI, and swapping the protocol to explicit HTTP/1, makes this cluster's TLS
  // and protocol options differ from the FullCluster-derived case before it.
  std::get<http::UpstreamTlsContext>(*otherTls.tls_context).sni = "other.example";
  otherTls.protocol_options = http::ClusterProtocolOptions{std::nullopt, http::ExplicitHttpConfig{EdgeHttp1()}};
  cases.emplace_back("another TLS context and protocol", otherTls);
  http::Cluster downstream = BuiltInShapedCluster("downstream");
  downstream.tls_context = http::TransportSocketConfig{http::DownstreamTlsContext{}};
  // An empty breakers vector differs from an absent one, and both paths must agree on how it is
  // encoded.
  downstream.circuit_breakers = std::vector<http::Thresholds>{};
  cases.emplace_back("downstream context, empty breakers", downstream);
  http::Cluster proxyOnly;
  proxyOnly.name = "proxy";
  proxyOnly.dynamic_forward_proxy = http::DynamicForwardProxySettings{};
  cases.emplace_back("proxy settings without a cluster config", proxyOnly);

  // One writer serves every case, so each cluster is written right after its predecessor. The
  // alike-neighbour ordering of the cases depends on this.
  QuillProxy::ADS::ClusterBytes writer;
  for (const auto& [name, cluster] : cases) {
    SCOPED_TRACE(name);
    const XdsCluster message = ClusterToXds(cluster);
    google::protobuf::Any expected;
    // The reference bytes come from deterministic serialization of the converted message.
    QuillProxy::ADS::PackDeterministic(message, &expected);
    // The byte form must match the reference byte for byte, not just parse to an equal message. On
    // failure the message text is printed to show which case diverged.
    EXPECT_TRUE(writer.Of(cluster) == expected.value()) << message.ShortDebugString();
    google::protobuf::Any packed;
    // Pack must also fill the Any with the same type URL as the reference packing, as well as the
    // same bytes.
    writer.Pack(cluster, &packed);
    EXPECT_EQ(packed.type_url(), expected.type_url());
    EXPECT_TRUE(packed.value() == expected.value());
  }
}

}  // namespace
