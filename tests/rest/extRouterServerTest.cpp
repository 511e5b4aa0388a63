#include "apps/quillproxy/rest/extRouterServer.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/clusterToXds.h"
#include "apps/quillproxy/ads/envoyAds.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/fakeThreadPool.h"
#include "tests/support/testSupport.h"

namespace {

using namespace QuillProxy;
namespace Http = Ombrix::Http;

const std::string kHash40(40, 'a');
const std::string kHash64(64, 'b');

std::string Describe(const RouteResolveResult& result) {
  if (IsCluster(result)) return "cluster " + std::get<Http::Cluster>(result).name;
  return std::to_string(static_cast<int>(std::get<Http::ResponseCode>(result)));
}

Http::Listener SidecarListener(const std::string& name, const std::string& address) {
  Http::HttpConnectionManagerConfig manager;
  Http::FilterChain chain;
  chain.source_type = Http::ConnectionSourceType::LOCAL;
  chain.filters.push_back(Http::NetworkFilter{Http::kHttpConnectionManagerFilterName, manager});
  return Http::Listener(name, Http::SocketAddress{Http::SocketProtocol::TCP, address, 15001}, {chain}, {});
}

// The certificate daemon stand-in serves the folder named by TESSARD_DIR.
class CertificateDaemon {
public:
  CertificateDaemon() { setenv("TESSARD_DIR", mDir.Path().c_str(), 1); }
  ~CertificateDaemon() { unsetenv("TESSARD_DIR"); }
  CertificateDaemon(const CertificateDaemon&) = delete;
  CertificateDaemon& operator=(const CertificateDaemon&) = delete;

  void AddRoot(const std::string& name, const std::string& pem) const {
    mDir.Write(std::string(kTrustedRootsStore) + "/" + name + ".pem", pem);
  }
  void MakeEmptyStore() const { std::filesystem::create_directories(mDir.File(kTrustedRootsStore)); }

private:
  QuillTest::TempDir mDir;
};

class ExtRouterServerTest : public ::testing::Test {
protected:
  ExtRouterServerTest() {
    mDefault->AddListener(SidecarListener("sidecar_v4", "127.0.0.1"));
    mDefault->AddListener(SidecarListener("sidecar_v6", "::1"));
    for (const char* listener : {"sidecar_v4", "sidecar_v6"}) {
      mDefault->AddVirtualHost(listener, Http::ConnectionSourceType::LOCAL,
                               Http::VirtualHost("local_service", {"*"}, {}, Http::TlsRequirementType::NONE, {}),
                               false);
    }
    // From here on, writes to the default configuration must come from the queue.
    mDefault->SetWriterQueue(mQueue);
    // The router's trivia lines come through a child of the default logger.
    Ombrix::Logging::sDefaultLogger->SetLevel(Ombrix::Logging::kTrivia);
  }
  ~ExtRouterServerTest() override { Ombrix::Logging::sDefaultLogger->SetLevel(mDefaultLevel); }

  std::unique_ptr<ExtRouterServer> MakeRouter(std::function<ADS::UpdateResult()> update, bool ipv4 = true,
                                              bool ipv6 = true) {
    return std::make_unique<ExtRouterServer>("localhost", mQueue, &mDefault,
                                             ExtRouterPublisher{std::move(update), [ipv4] { return ipv4; },
                                                                [ipv6] { return ipv6; }});
  }

  RouteResolveResult Resolve(const std::string& uri) { return mRouter->Resolve(RouteResolveQuery{"", uri}); }

  std::optional<Http::Route> SidecarRoute(const std::string& listener, const std::string& prefix) const {
    const Http::Listener found = mDefault->GetListener(listener);
    const Http::FilterChain* chain = Http::FindFilterChain(found, Http::ConnectionSourceType::LOCAL);
    const Http::HttpConnectionManagerConfig* manager = Http::FindConnectionManager(*chain);
    const Http::VirtualHost& host = manager->route_config.virtual_hosts.at("local_service");
    for (const auto& entry : host.routes) {
      if (entry.second.match.Text() == prefix) return entry.second;
    }
    return std::nullopt;
  }

  QuillTest::ScopedCapture mLog;
  const int mDefaultLevel = Ombrix::Logging::sDefaultLogger->GetLevel();
  QuillTest::FakeThreadPool mPool;
  Ombrix::Ref<Ombrix::System::WorkQueue> mQueue =
      mPool.CreateWorkQueue(Ombrix::System::WorkQueueSpec{"quillproxy.serial.queue", 16, "", 1, {}});
  Ombrix::Ref<Http::ProxyConfiguration> mDefault = Http::ProxyConfiguration::Create();
  ADS::UpdateResult mUpdateAnswer;  // what the fake update answers
  int mUpdateCalls = 0;
  std::unique_ptr<ExtRouterServer> mRouter = MakeRouter([this] {
    ++mUpdateCalls;
    return mUpdateAnswer;
  });
};

const Http::UpstreamTlsContext& UpstreamTls(const Http::Cluster& cluster) {
  return std::get<Http::UpstreamTlsContext>(*cluster.tls_context);
}

const Http::CertificateValidationContext& Validation(const Http::Cluster& cluster) {
  return *UpstreamTls(cluster).common_tls_context->validation_context;
}

TEST_F(ExtRouterServerTest, OsTargetByNameTrustsTheBundleForThatName) {
  const RouteResolveResult result = Resolve("/external-os/http1/h/443/index.html");
  ASSERT_TRUE(IsCluster(result)) << Describe(result);
  const Http::Cluster& cluster = std::get<Http::Cluster>(result);

  EXPECT_EQ(cluster.name, "tmp");
  EXPECT_EQ(cluster.type, Http::ClusterType::STRICT_DNS);
  EXPECT_EQ(cluster.dns_refresh_rate, Http::Milliseconds(23000));
  EXPECT_EQ(cluster.connect_timeout, Http::Seconds(120));
  EXPECT_FALSE(cluster.lb_policy || cluster.circuit_breakers || cluster.dynamic_forward_proxy);
  EXPECT_EQ(cluster.load_assignment, MakeLoadAssignment("tmp", Http::SocketAddress{Http::SocketProtocol::TCP, "h", 443}));

  Http::Http1ProtocolOptions http1;
  http1.allow_absolute_url = true;
  http1.accept_http_10 = true;
  http1.default_host_for_http_10 = "localhost";
  ASSERT_TRUE(cluster.protocol_options);
  EXPECT_FALSE(cluster.protocol_options->common_http_protocol_options);
  EXPECT_EQ(cluster.protocol_options->upstream_protocol_options,
            Http::UpstreamProtocolConfig(Http::ExplicitHttpConfig(http1)));

  const Http::UpstreamTlsContext& tls = UpstreamTls(cluster);
  EXPECT_EQ(tls.sni, "h");
  EXPECT_FALSE(tls.allow_renegotiation || tls.max_session_keys);
  EXPECT_EQ(tls.common_tls_context->tls_params, Http::MakeTlsParameters());
  EXPECT_FALSE(tls.common_tls_context->tls_certificates || tls.common_tls_context->alpn_protocols);
  Http::CertificateValidationContext expected;
  expected.trusted_ca = Http::Filename{"/etc/pki/tls/certs/ca-bundle.crt"};
  expected.match_typed_subject_alt_names = std::vector<Http::SubjectAltNameMatcher>{{Http::SanType::DNS, "h"}};
  EXPECT_EQ(Validation(cluster), expected);
  EXPECT_EQ(mPool.RunPosted(), 0u);  // os adds nothing
}

TEST_F(ExtRouterServerTest, OsTargetByIpv6LiteralIsStaticWithoutSni) {
  const RouteResolveResult result = Resolve("/external-os/http2/[::1]/8443/x");
  ASSERT_TRUE(IsCluster(result)) << Describe(result);
  const Http::Cluster& cluster = std::get<Http::Cluster>(result);

  EXPECT_EQ(cluster.type, Http::ClusterType::STATIC);
  EXPECT_FALSE(cluster.dns_refresh_rate);
  EXPECT_EQ(cluster.load_assignment,
            MakeLoadAssignment("tmp", Http::SocketAddress{Http::SocketProtocol::TCP, "::1", 8443}));
  Http::Http2ProtocolOptions http2;
  http2.allow_connect = true;
  EXPECT_EQ(cluster.protocol_options->upstream_protocol_options,
            Http::UpstreamProtocolConfig(Http::ExplicitHttpConfig(http2)));
  EXPECT_FALSE(UpstreamTls(cluster).sni);
  EXPECT_EQ(Validation(cluster).match_typed_subject_alt_names,
            (std::vector<Http::SubjectAltNameMatcher>{{Http::SanType::IP_ADDRESS, "::1"}}));
}

TEST_F(ExtRouterServerTest, CertificateMustNameTheHostAskedFor) {
  struct NameCase {
    std::string host;
    Http::SubjectAltNameMatcher expected;
  };
  const NameCase cases[] = {
      {"example.com", {Http::SanType::DNS, "example.com"}},
      {"10.1.2.3", {Http::SanType::IP_ADDRESS, "10.1.2.3"}},
      {"[fe80:0:0::1]", {Http::SanType::IP_ADDRESS, "fe80::1"}},  // canonical form, as certificates are compared
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.host);
    const RouteResolveResult result = Resolve("/external-os/http1/" + c.host + "/443/");
    ASSERT_TRUE(IsCluster(result));
    EXPECT_EQ(Validation(std::get<Http::Cluster>(result)).match_typed_subject_alt_names,
              std::vector<Http::SubjectAltNameMatcher>{c.expected});
  }
}

TEST_F(ExtRouterServerTest, PathsThatDoNotParseAreBadRequests) {
  const std::string uris[] = {
      "/external-foo/x",
      "/external-os/http",
      "/external-os/http3/h/1/x",
      "/external-os/http1h/443/x",
      "/external-os/http1/h/443",    // no '/' after the port
      "/external-os/http1/h",        // no port
      "/external-os/http1//443/x",   // empty host
      "/external-os/http1/[]/443/x", // empty once unbracketed
      "/external-os/http1/h/0/x",
      "/external-os/http1/h/65536/x",
      "/external-os/http1/h/70000/x",
      "/external-os/http1/h/4295032063/x",  // 65535 + 2^32
      "/external-os/http1/h/-1/x",
      "/external-os/http1/h/+443/x",
      "/external-os/http1/h/44a/x",
      "/external-os/http1/h//x",
      "/external-tp/http1/h/70000/" + kHash40 + "/",
      "/external-corrib/http1/h/0/x",
      "/external-corrib/http1//443/x",
      "/external-os/http1/" + std::string(254, 'h') + "/443/x",
      "/external-os/http2/[" + std::string(254, 'h') + "]/443/x",
      "/external-tp/http1/" + std::string(254, 'h') + "/443/" + kHash40 + "/",
  };
  for (const std::string& uri : uris) {
    EXPECT_EQ(Describe(Resolve(uri)), "400") << uri;
  }
  EXPECT_EQ(mPool.RunPosted(), 0u);
}

TEST_F(ExtRouterServerTest, PortsAtTheEdgesOfTheRangeParse) {
  for (const std::string port : {"1", "443", "65535", "0443"}) {
    const std::string uri = "/external-os/http1/h/" + port + "/rest";
    std::string_view path = uri;
    const auto target = ExtRouterServer::ParseTarget(std::string_view("/external-os/http").size(), path);
    ASSERT_TRUE(target) << port;
    EXPECT_EQ(target->address.port_value, static_cast<uint32_t>(std::stoul(port)));
    EXPECT_EQ(path, "/rest");  // left at the '/' after the port
  }
}

TEST_F(ExtRouterServerTest, PinnedHashMustHave40Or64Characters) {
  struct HashCase {
    std::string hash;
    bool accepted;
  };
  const HashCase cases[] = {
      {std::string(39, 'a'), false}, {kHash40, true}, {std::string(41, 'a'), false},
      {std::string(63, 'a'), false}, {kHash64, true}, {std::string(65, 'a'), false},
  };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.hash.size());
    const RouteResolveResult result = Resolve("/external-tp/http1/h/443/" + c.hash + "/x");
    ASSERT_EQ(IsCluster(result), c.accepted) << Describe(result);
    if (!c.accepted) continue;
    const Http::CertificateValidationContext& validation = Validation(std::get<Http::Cluster>(result));
    EXPECT_EQ(validation.verify_certificate_hash, std::vector<std::string>{c.hash});
    EXPECT_FALSE(validation.trusted_ca);
  }
  EXPECT_EQ(Describe(Resolve("/external-tp/http1/h/443/" + kHash40)), "400");  // no '/' after the hash
}

TEST_F(ExtRouterServerTest, CorribWithoutRootsIsNotFoundAndAddsNothing) {
  {
    const CertificateDaemon daemon;  // running, but the store is empty
    daemon.MakeEmptyStore();
    EXPECT_EQ(Describe(Resolve("/external-corrib/http1/h/443/x")), "404");
  }
  unsetenv("TESSARD_DIR");  // no daemon at all
  EXPECT_EQ(Describe(Resolve("/external-corrib/http1/h/443/x")), "404");

  EXPECT_EQ(mPool.RunPosted(), 0u);
  EXPECT_EQ(mUpdateCalls, 0);
  EXPECT_EQ(mDefault->GetClusters().size(), 0u);
}

// Envoy refuses an SNI over 253 bytes, and with it the cluster push; in the
// default configuration such a cluster would fail every later push.
TEST_F(ExtRouterServerTest, CorribHostOverTheDnsLimitIsBadRequestAndAddsNothing) {
  const CertificateDaemon daemon;
  daemon.AddRoot("a", "PEM-A\n");
  EXPECT_EQ(Describe(Resolve("/external-corrib/http1/" + std::string(254, 'h') + "/443/x")), "400");
  EXPECT_EQ(mPool.RunPosted(), 0u);
  EXPECT_EQ(mUpdateCalls, 0);

  const std::string longest(253, 'h');
  const RouteResolveResult result = Resolve("/external-corrib/http1/" + longest + "/443/x");
  ASSERT_TRUE(IsCluster(result)) << Describe(result);
  EXPECT_EQ(UpstreamTls(std::get<Http::Cluster>(result)).sni, longest);
  EXPECT_EQ(mPool.RunPosted(), 1u);
  EXPECT_EQ(mDefault->GetClusters().size(), 1u);
}

TEST_F(ExtRouterServerTest, CorribReturnsTmpThenAddsTheNamedClusterAndSidecarRoutes) {
  const CertificateDaemon daemon;
  daemon.AddRoot("b", "PEM-B\n");
  daemon.AddRoot("a", "PEM-A\n");

  const RouteResolveResult result = Resolve("/external-corrib/http1/h/443/x/y");
  ASSERT_TRUE(IsCluster(result)) << Describe(result);
  const Http::Cluster& tmp = std::get<Http::Cluster>(result);
  EXPECT_EQ(tmp.name, "tmp");
  Http::CertificateValidationContext expected;
  expected.trusted_ca = Http::InlineString{"PEM-A\nPEM-B\n"};  // enumeration order, no separator
  expected.match_typed_subject_alt_names = std::vector<Http::SubjectAltNameMatcher>{{Http::SanType::DNS, "h"}};
  EXPECT_EQ(Validation(tmp), expected);
  // Nothing changes before the queue runs the addition.
  EXPECT_EQ(mDefault->GetClusters().size(), 0u);

  EXPECT_EQ(mPool.RunPosted(), 1u);
  const std::string name = "/external-corrib/http1/h/443/";
  const Http::Cluster added = mDefault->GetCluster(name);
  ASSERT_EQ(added.name, name);
  Http::Cluster renamed = tmp;
  renamed.name = name;
  EXPECT_EQ(added, renamed);  // load_assignment keeps "tmp"
  EXPECT_EQ(added.load_assignment->cluster_name, "tmp");

  for (const char* listener : {"sidecar_v4", "sidecar_v6"}) {
    SCOPED_TRACE(listener);
    const std::optional<Http::Route> route = SidecarRoute(listener, name);
    ASSERT_TRUE(route);
    const auto& action = std::get<Http::RouteAction>(route->action);
    EXPECT_TRUE(action.IsClusterHeader());
    EXPECT_EQ(action.target, "x-envoy-ext-router-cluster");
    EXPECT_EQ(action.prefix_rewrite, "/");
    EXPECT_FALSE(action.regex_rewrite);
    ASSERT_TRUE(route->per_filter_config && route->per_filter_config->ext_router);
    EXPECT_EQ(route->per_filter_config->ext_router->cluster, name);
  }
  EXPECT_EQ(mUpdateCalls, 1);

  // The same target again: the store keeps what it has, the push still runs.
  ASSERT_TRUE(IsCluster(Resolve("/external-corrib/http1/h/443/other")));
  EXPECT_EQ(mPool.RunPosted(), 1u);
  EXPECT_EQ(mUpdateCalls, 2);
  EXPECT_EQ(mDefault->GetClusters().size(), 1u);
}

TEST_F(ExtRouterServerTest, RoutesGoOnlyToBoundFamiliesAndARejectionIsOnlyLogged) {
  const CertificateDaemon daemon;
  daemon.AddRoot("a", "PEM-A\n");
  mUpdateAnswer = {13, "rejected"};
  mRouter = MakeRouter([this] { return mUpdateAnswer; }, true, false);

  ASSERT_TRUE(IsCluster(Resolve("/external-corrib/http2/10.0.0.1/8443/")));
  mPool.RunPosted();
  const std::string name = "/external-corrib/http2/10.0.0.1/8443/";
  EXPECT_TRUE(SidecarRoute("sidecar_v4", name));
  EXPECT_FALSE(SidecarRoute("sidecar_v6", name));
  EXPECT_EQ(mDefault->GetCluster(name).name, name);  // not undone

  std::vector<std::string> lines;
  for (const auto& record : mLog->Records()) {
    if (record.loggerName.find("ext_router:external-corrib") != std::string::npos && record.level == 7) {
      lines.push_back(record.message);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"+Add cluster and route \"" + name + "\"",
                                            "-Add cluster and route {13, \"rejected\"}"}));
}

// The default configuration, as Envoy gets it.
class DefaultClusters final : public EnvoyAds::DiscoveryResourceSource {
public:
  explicit DefaultClusters(Ombrix::Ref<Http::ProxyConfiguration> configuration)
      : mConfiguration(std::move(configuration)) {}
  void FillClusters(DiscoveryResponse& response) override {
    ADS::PackClusters(mConfiguration->GetClusters(), *response.mutable_resources());
  }
  void FillListeners(DiscoveryResponse& response) override {
    ADS::PackListeners(mConfiguration->GetListeners(), *response.mutable_resources());
  }

private:
  const Ombrix::Ref<Http::ProxyConfiguration> mConfiguration;
};

TEST_F(ExtRouterServerTest, CorribAdditionIsPushedToEnvoy) {
  const CertificateDaemon daemon;
  daemon.AddRoot("a", "PEM-A\n");
  QuillTest::TempDir socketDir;
  const std::string address = "unix:" + socketDir.File("ads.sock");
  Ombrix::Ref<Ombrix::Logging::Logger> logger;
  Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "ads", logger);
  EnvoyAds::AggregatedDiscoveryServiceImpl service(std::make_shared<DefaultClusters>(mDefault), logger);
  EnvoyAds::AdsServer server(address, service);
  QuillTest::AdsTestPeer peer(address);
  peer.Open();
  ASSERT_TRUE(peer.WaitForResponses(2));
  mRouter = MakeRouter([&service] { return service.Update(); });

  ASSERT_TRUE(IsCluster(Resolve("/external-corrib/http1/h/443/x")));
  EXPECT_EQ(mPool.RunPosted(), 1u);  // returns once the peer acknowledged

  std::vector<envoy::config::cluster::v3::Cluster> pushed;
  for (const auto& response : peer.Responses()) {
    if (response.type_url() != EnvoyAds::kClusterTypeUrl) continue;
    pushed.clear();
    for (const auto& resource : response.resources()) {
      ASSERT_TRUE(resource.UnpackTo(&pushed.emplace_back()));
    }
  }
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].name(), "/external-corrib/http1/h/443/");
  // Envoy gets the host name to check the server's certificate against.
  envoy::extensions::transport_sockets::tls::v3::UpstreamTlsContext tls;
  ASSERT_TRUE(pushed[0].transport_socket().typed_config().UnpackTo(&tls));
  const auto& validation = tls.common_tls_context().validation_context();
  EXPECT_EQ(validation.trusted_ca().inline_string(), "PEM-A\n");
  ASSERT_EQ(validation.match_typed_subject_alt_names_size(), 1);
  EXPECT_EQ(validation.match_typed_subject_alt_names(0).san_type(),
            envoy::extensions::transport_sockets::tls::v3::SubjectAltNameMatcher::DNS);
  EXPECT_EQ(validation.match_typed_subject_alt_names(0).matcher().exact(), "h");

  // The last listeners Envoy got: each sidecar routes the cluster's prefix.
  std::map<std::string, std::string> rewriteByListener;
  for (const auto& response : peer.Responses()) {
    if (response.type_url() != EnvoyAds::kListenerTypeUrl) continue;
    rewriteByListener.clear();
    for (const auto& resource : response.resources()) {
      envoy::config::listener::v3::Listener listener;
      ASSERT_TRUE(resource.UnpackTo(&listener));
      for (const auto& chain : listener.filter_chains()) {
        for (const auto& filter : chain.filters()) {
          envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager manager;
          if (!filter.typed_config().UnpackTo(&manager)) continue;
          for (const auto& host : manager.route_config().virtual_hosts()) {
            for (const auto& route : host.routes()) {
              if (route.match().prefix() == "/external-corrib/http1/h/443/") {
                rewriteByListener[listener.name()] = route.route().prefix_rewrite();
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(rewriteByListener, (std::map<std::string, std::string>{{"sidecar_v4", "/"}, {"sidecar_v6", "/"}}));

  bool acknowledged = false;
  for (const auto& record : mLog->Records()) acknowledged |= record.message == "-Add cluster and route {0, \"\"}";
  EXPECT_TRUE(acknowledged);
  server.Shutdown();
}

}  // namespace
