/*
 * Tests that turn mapping lines into Envoy clusters and listener routes on top of the built-in
 * listeners. The fixture builds the built-ins for ports 80 and 443 with both address families
 * bound, then feeds the lines through a fresh ProxyMapping into RebuildEndpointConfiguration.
 * DescribeClusters and DescribeRoutes turn the result into text rows for comparison. UpstreamPath
 * replays Envoy's route matching to predict the path sent upstream. The other tests check smart
 * card markers, TLS name checks, rebuilds that repeat and replace earlier state,
 * listener-by-listener reloads, route tables shared between twin listeners, unbound families, and
 * the auto-expire copy.
 */
#include "apps/quillproxy/ads/endpointConfiguration.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/clusterToXds.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "apps/quillproxy/endpoints/proxyMapping.h"
#include "ombrix/system.h"
#include "tests/controller/routeDescriptions.h"
#include "tests/support/envoyValidation.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace ADS {
namespace {

using namespace Ombrix::Http;
using QuillTest::DescribeClusters;
using QuillTest::DescribeRoutes;
using Routes = std::vector<std::string>;

// A 64-character value placed after "allow allow" in one mapping line; the expected cluster
// carries it after "tls hash" in place of a CA file and name check.
constexpr char kPin[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

HostFamilies BothFamilies() {
  HostFamilies families;
  families.ipv4Bound = true;
  families.ipv6Bound = true;
  families.resolveLocalhost = [](int family) {
    LocalhostAddresses addresses;
    addresses.resolved = true;
    addresses.texts = {family == AF_INET6 ? "::1" : "127.0.0.1"};
    return addresses;
  };
  return families;
}

class EndpointConfigurationTest : public ::testing::Test {
protected:
  // The endpoints configuration as start-up makes it: the built-in
  // listeners, then one rebuild from the given lines.
  Ombrix::Ref<ProxyConfiguration> Build(const std::vector<std::string>& lines,
                                        std::optional<SmartCardConfig> smartCard = std::nullopt) {
    // The built-ins come first because the rebuild adds routes to listeners that already exist.
    Ombrix::Ref<ProxyConfiguration> configuration = ProxyConfiguration::Create();
    // 549 is the same port the auto-expire mapping uses in the last test.
    AddBuiltinListeners(80, 443, configuration, EnvoyFilterFlags(), std::nullopt, 549, BothFamilies());
    Rebuild(configuration, lines, smartCard);
    return configuration;
  }

  void Rebuild(const Ombrix::Ref<ProxyConfiguration>& configuration, const std::vector<std::string>& lines,
               std::optional<SmartCardConfig> smartCard = std::nullopt) {
    // Each rebuild gets a new mapping holding only the given lines, added in order.
    Ombrix::Ref<ProxyMapping> mapping =
        Ombrix::MakeRef<ProxyMapping>(Ombrix::Logging::sDefaultLogger.Get(), Ombrix::System::GetSystemFactory());
    for (const std::string& line : lines) {
      mapping->AddMappingLine(line);
    }
    EndpointRouteSettings settings;
    // 443 matches the built-in HTTPS port, which is why "redirect" connect actions expect
    // "redirect https port 443".
    settings.httpsPort = 443;
    settings.smartCard = std::move(smartCard);
    settings.ipv4Bound = true;
    settings.ipv6Bound = true;
    RebuildEndpointConfiguration(Ombrix::Logging::sDefaultLogger.Get(), *configuration, *mapping, settings);
  }

  // Everything the configuration would send passes Envoy's own checks.
  static void ExpectEnvoyAccepts(const ProxyConfiguration& configuration) {
    // Every cluster and listener is converted to its xDS form, and an empty violations list is
    // required; the name is streamed so a failure shows which one broke.
    for (const auto& [name, cluster] : configuration.GetClusters()) {
      EXPECT_EQ(QuillTest::FindEnvoyViolations(ClusterToXds(cluster)), std::vector<std::string>()) << name;
    }
    for (const auto& [name, listener] : configuration.GetListeners()) {
      EXPECT_EQ(QuillTest::FindEnvoyViolations(ListenerToXds(listener)), std::vector<std::string>()) << name;
    }
  }

  // Lives for each test, so log output stays captured while the test runs.
  QuillTest::ScopedCapture mCapture;
};

// One mapping line and what each listener side makes of it. The plain-HTTP
// routes are those of both edge_http chains and of the sidecar unless a row
// says otherwise.
struct MappingCase {
  // The mapping line under test.
  std::string line;
  // Expected DescribeClusters rows; empty when the line makes no cluster.
  std::vector<std::string> clusters;
  Routes http;
  Routes https;
  // Routes on the EXTERNAL chains of both edge HTTP listeners; nullopt means the same as http.
  std::optional<Routes> httpExternal;
  // Routes on both sidecar listeners; nullopt means the same as http.
  std::optional<Routes> sidecar;
};

// gtest prints a parameter with this overload, so a failure names the mapping line instead of raw
// bytes.
void PrintTo(const MappingCase& row, std::ostream* out) { *out << row.line; }

MappingCase Row(std::string line, std::vector<std::string> clusters, Routes http, Routes https,
                std::optional<Routes> httpExternal = std::nullopt, std::optional<Routes> sidecar = std::nullopt) {
  return MappingCase{std::move(line),  std::move(clusters),     std::move(http),
                     std::move(https), std::move(httpExternal), std::move(sidecar)};
}

// The fixture gives Build, and the parameter gives one MappingCase per instance.
class MappingTypeTest : public EndpointConfigurationTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(MappingTypeTest, BuildsClustersAndRoutesOnEverySide) {
  const MappingCase& row = GetParam();
  // Each row is built alone, on a fresh set of built-ins.
  Ombrix::Ref<ProxyConfiguration> configuration = Build({row.line});

  EXPECT_EQ(DescribeClusters(*configuration), row.clusters);
  // Plain HTTP has a LOCAL and an EXTERNAL chain, and both address families must agree.
  for (const char* listener : {kEdgeHttpV4, kEdgeHttpV6}) {
    EXPECT_EQ(DescribeRoutes(*configuration, listener, ConnectionSourceType::LOCAL), row.http) << listener;
    EXPECT_EQ(DescribeRoutes(*configuration, listener, ConnectionSourceType::EXTERNAL),
              row.httpExternal.value_or(row.http))
        << listener;
  }
  for (const char* listener : {kEdgeHttpsV4, kEdgeHttpsV6}) {
    EXPECT_EQ(DescribeRoutes(*configuration, listener, ConnectionSourceType::ANY), row.https) << listener;
  }
  for (const char* listener : {kSidecarV4, kSidecarV6}) {
    EXPECT_EQ(DescribeRoutes(*configuration, listener, ConnectionSourceType::LOCAL), row.sidecar.value_or(row.http))
        << listener;
  }
  ExpectEnvoyAccepts(*configuration);
}

// A mapping "/app" gives a prefix route "/app/" and an exact route "/app", so "/application"
// matches neither.
const Routes kAppRoutes = {"prefix /app/ -> cluster /app", "path /app -> cluster /app"};

// Clusters show STRICT_DNS for host names, localhost included, and STATIC for IP literals and
// pipes. Local targets refresh every 61000 and remote ones every 19000, and "http2:" gives h2. The
// root mapping "/" gets only a prefix route. Bad ports, missing ports, names over 253 characters
// and a ticket tunnel without "%1" produce nothing. A tcpforward line makes no HTTP clusters or
// routes. In connect actions, the first word governs plain HTTP and the second governs HTTPS; the
// sidecar keeps its routes whatever they say.
INSTANTIATE_TEST_SUITE_P(
    EndpointConfiguration, MappingTypeTest,
    ::testing::Values(
        Row("/app local 8080", {"/app STRICT_DNS localhost:8080 refresh 61000 h1"}, kAppRoutes, kAppRoutes),
        Row("/ local 8080",
                    {"/ STRICT_DNS localhost:8080 refresh 61000 h1"},
                    {"prefix / -> cluster /"},
                    {"prefix / -> cluster /"}),
        Row("/app http2:local 8080", {"/app STRICT_DNS localhost:8080 refresh 61000 h2"}, kAppRoutes,
                    kAppRoutes),
        Row("/svc remote backend:443/base",
                    {"/svc STRICT_DNS backend:443 refresh 19000 h1"},
                    {"prefix /svc/ -> cluster /svc rewrite /base/ host backend",
                     "path /svc -> cluster /svc rewrite /base host backend"},
                    {"prefix /svc/ -> cluster /svc rewrite /base/ host backend",
                     "path /svc -> cluster /svc rewrite /base host backend"}),
        // A rewrite that ends in '/' keeps a single one.
        Row("/svc remote backend:443/api/",
                    {"/svc STRICT_DNS backend:443 refresh 19000 h1"},
                    {"prefix /svc/ -> cluster /svc rewrite /api/ host backend",
                     "path /svc -> cluster /svc rewrite /api/ host backend"},
                    {"prefix /svc/ -> cluster /svc rewrite /api/ host backend",
                     "path /svc -> cluster /svc rewrite /api/ host backend"}),
        Row("/app remote localhost:9000", {"/app STRICT_DNS localhost:9000 refresh 61000 h1"}, kAppRoutes,
                    kAppRoutes),
        Row("/app remote [fe80::1]:9000", {"/app STATIC fe80::1:9000 h1"}, kAppRoutes, kAppRoutes),
        Row("/app namedpipe /run/app.sock", {"/app STATIC pipe /run/app.sock h1"}, kAppRoutes, kAppRoutes),
        Row("/app namedpipetunnel /run/app.sock",
                    {"/app STATIC pipe /run/app.sock h1"},
                    {"prefix /app/ -> cluster /app tunnel", "path /app -> cluster /app tunnel"},
                    {"prefix /app/ -> cluster /app tunnel", "path /app -> cluster /app tunnel"}),
        Row("/app localtunnel 9000",
                    {"/app STRICT_DNS localhost:9000 refresh 61000 h1"},
                    {"prefix /app/ -> cluster /app tunnel", "path /app -> cluster /app tunnel"},
                    {"prefix /app/ -> cluster /app tunnel", "path /app -> cluster /app tunnel"}),
        Row("/app remotetunnel gateway:22",
                    {"/app STRICT_DNS gateway:22 refresh 19000 h1"},
                    {"prefix /app/ -> cluster /app tunnel", "path /app -> cluster /app tunnel"},
                    {"prefix /app/ -> cluster /app tunnel", "path /app -> cluster /app tunnel"}),
        // A trusted root is not enough: the certificate must name the host.
        Row("/app remotessl secure.example:443",
                    {"/app STRICT_DNS secure.example:443 refresh 19000 h1 tls ca /etc/pki/tls/certs/ca-bundle.crt "
                     "san-dns secure.example sni secure.example"},
                    kAppRoutes,
                    kAppRoutes),
        Row("/app remotessl 10.0.0.5:443",
                    {"/app STATIC 10.0.0.5:443 h1 tls ca /etc/pki/tls/certs/ca-bundle.crt san-ip 10.0.0.5"},
                    kAppRoutes,
                    kAppRoutes),
        // IP names are matched in canonical form, however the line wrote them.
        Row("/app remotessl [FD00::7]:443",
                    {"/app STATIC FD00::7:443 h1 tls ca /etc/pki/tls/certs/ca-bundle.crt san-ip fd00::7"},
                    kAppRoutes,
                    kAppRoutes),
        Row("/app remotessl fd00:0:0::7:443",
                    {"/app STATIC fd00:0:0::7:443 h1 tls ca /etc/pki/tls/certs/ca-bundle.crt san-ip fd00::7"},
                    kAppRoutes,
                    kAppRoutes),
        Row(std::string("/app remotessl 10.0.0.5:443 allow allow ") + kPin,
                    {std::string("/app STATIC 10.0.0.5:443 h1 tls hash ") + kPin},
                    kAppRoutes,
                    kAppRoutes),
        Row("/t tickettunnel /run/p-%1",
                    {},
                    {"prefix /t -> header x-envoy-ext-cluster tunnel [ext_cluster pipe /run/p-]"},
                    {"prefix /t -> header x-envoy-ext-cluster tunnel [ext_cluster pipe /run/p-]"}),
        Row("0.0.0.0:2222 tcpforward 10.0.0.1:22", {}, {}, {}),
        // Redirects name their target, its port included even where it is the
        // scheme's own: a listener on another port would redirect to itself.
        Row("/old found other.example:8443",
                    {},
                    {"prefix /old/ -> redirect host other.example port 8443 302",
                     "path /old -> redirect host other.example port 8443 302"},
                    {"prefix /old/ -> redirect host other.example port 8443 302",
                     "path /old -> redirect host other.example port 8443 302"}),
        Row("/old permanent other.example:443",
                    {},
                    {"prefix /old/ -> redirect host other.example port 443 301",
                     "path /old -> redirect host other.example port 443 301"},
                    {"prefix /old/ -> redirect host other.example port 443 301",
                     "path /old -> redirect host other.example port 443 301"}),
        Row("/old found [fd00::7]:80",
                    {},
                    {"prefix /old/ -> redirect host [fd00::7] port 80 302",
                     "path /old -> redirect host [fd00::7] port 80 302"},
                    {"prefix /old/ -> redirect host [fd00::7] port 80 302",
                     "path /old -> redirect host [fd00::7] port 80 302"}),
        Row("/old found 80",
                    {},
                    {"prefix /old/ -> redirect port 80 302", "path /old -> redirect port 80 302"},
                    {"prefix /old/ -> redirect port 80 302", "path /old -> redirect port 80 302"}),
        Row("/old permanent 443",
                    {},
                    {"prefix /old/ -> redirect port 443 301", "path /old -> redirect port 443 301"},
                    {"prefix /old/ -> redirect port 443 301", "path /old -> redirect port 443 301"}),
        Row("/old found 8443",
                    {},
                    {"prefix /old/ -> redirect port 8443 302", "path /old -> redirect port 8443 302"},
                    {"prefix /old/ -> redirect port 8443 302", "path /old -> redirect port 8443 302"}),
        // Data that cannot be served leaves the mapping out entirely.
        Row("/app local 70000", {}, {}, {}),
        Row("/app localtunnel 0", {}, {}, {}),
        Row("/app local web", {}, {}, {}),
        Row("/app remote backend:99999", {}, {}, {}),
        Row("/app remote backend", {}, {}, {}),
        Row("/old found nowhere", {}, {}, {}),
        // Envoy refuses an SNI over the DNS limit, and with it the whole push.
        Row("/app remotessl " + std::string(253, 'h') + ":443",
                    {"/app STRICT_DNS " + std::string(253, 'h') + ":443 refresh 19000 h1 tls ca "
                     "/etc/pki/tls/certs/ca-bundle.crt san-dns " + std::string(253, 'h') + " sni " +
                     std::string(253, 'h')},
                    kAppRoutes,
                    kAppRoutes),
        Row("/app remotessl " + std::string(254, 'h') + ":443", {}, {}, {}),
        Row("/app remote " + std::string(254, 'h') + ":443/base", {}, {}, {}),
        Row("/old found " + std::string(254, 'h') + ":80", {}, {}, {}),
        Row("/t tickettunnel /run/p-", {}, {}, {}),
        // Connect actions pick the sides.
        Row("/app local 8080 redirect allow",
                    {"/app STRICT_DNS localhost:8080 refresh 61000 h1"},
                    kAppRoutes,
                    kAppRoutes,
                    Routes{"prefix /app/ -> redirect https port 443 301", "path /app -> redirect https port 443 301"},
                    kAppRoutes),
        Row("/app local 8080 reject allow",
                    {"/app STRICT_DNS localhost:8080 refresh 61000 h1"},
                    {},
                    kAppRoutes,
                    std::nullopt,
                    kAppRoutes),
        Row("/app local 8080 allow reject", {"/app STRICT_DNS localhost:8080 refresh 61000 h1"}, kAppRoutes,
                    {}),
        Row("/app local 8080 allow request", {"/app STRICT_DNS localhost:8080 refresh 61000 h1"}, kAppRoutes,
                    kAppRoutes)));

// The path Envoy sends upstream for a request: the first route that matches,
// with its matched path or prefix replaced by the rewrite. Nothing when no
// route matches.
std::optional<std::string> UpstreamPath(const ProxyConfiguration& configuration, const std::string& listenerName,
                                        ConnectionSourceType sourceType, const std::string& requestPath) {
  // A copy of the listener, so the returned pointers below point into this local for the rest of
  // the function.
  Listener listener = configuration.GetListener(listenerName);
  const FilterChain* chain = FindFilterChain(listener, sourceType);
  // A missing chain, or a chain without an HTTP connection manager, counts as no match.
  const HttpConnectionManagerConfig* manager = chain != nullptr ? FindConnectionManager(*chain) : nullptr;
  if (manager == nullptr) {
    return std::nullopt;
  }
  // Routes are tried in table order, and the first match wins, as in Envoy.
  for (const auto& [key, route] : manager->route_config.virtual_hosts.at(kLocalServiceHost).routes) {
    const std::string& text = route.match.Text();
    // Path routes need an exact match. Prefix routes test with rfind at position 0, which only
    // looks for a match at the start. For example, "/svc" fails the prefix "/svc/" but matches the
    // path route "/svc".
    const bool matches = route.match.IsPath() ? requestPath == text : requestPath.rfind(text, 0) == 0;
    if (!matches) {
      continue;
    }
    const auto* action = std::get_if<RouteAction>(&route.action);
    // Redirects and routes without a rewrite send the request path unchanged.
    if (action == nullptr || action->prefix_rewrite.empty()) {
      return requestPath;
    }
    // The matched text is cut off and the rewrite goes in front. Prefix "/svc/" with rewrite
    // "/base/" maps "/svc/index.html" to "/base/" + "index.html"; path "/svc" with rewrite "/base"
    // maps "/svc" to "/base".
    return action->prefix_rewrite + requestPath.substr(text.size());
  }
  return std::nullopt;
}

// Every mapping kind that rewrites, and two that do not: URL x target path
// gives the routes, and a request path what goes upstream.
TEST_F(EndpointConfigurationTest, RewrittenPathsKeepTheSeparatingSlash) {
  struct Case {
    std::string line;
    Routes routes;                                           // on edge_https, and so on every side
    std::vector<std::pair<std::string, std::string>> paths;  // request path -> upstream path
  };
  // On a root mapping, a target "/base" becomes the prefix rewrite "/base/", so "/" goes to
  // "/base/" and "/a/b" to "/base/a/b". A target "/" rewrites to "/", and no target path means no
  // rewrite. On "/svc", the exact route rewrites to "/base" with no slash, unless the target
  // already ends in one, as in "/app/".
  const Case cases[] = {
      {"/ remote backend:443/base",
       {"prefix / -> cluster / rewrite /base/ host backend"},
       {{"/index.html", "/base/index.html"}, {"/", "/base/"}, {"/a/b", "/base/a/b"}}},
      {"/ remote backend:443/base/",
       {"prefix / -> cluster / rewrite /base/ host backend"},
       {{"/index.html", "/base/index.html"}}},
      {"/ remote backend:443/", {"prefix / -> cluster / rewrite / host backend"}, {{"/index.html", "/index.html"}}},
      {"/ remote backend:443", {"prefix / -> cluster /"}, {{"/index.html", "/index.html"}}},
      {"/svc remote backend:443/base",
       {"prefix /svc/ -> cluster /svc rewrite /base/ host backend",
        "path /svc -> cluster /svc rewrite /base host backend"},
       {{"/svc", "/base"}, {"/svc/", "/base/"}, {"/svc/index.html", "/base/index.html"}}},
      {"/svc remote backend:443/",
       {"prefix /svc/ -> cluster /svc rewrite / host backend", "path /svc -> cluster /svc rewrite / host backend"},
       {{"/svc", "/"}, {"/svc/index.html", "/index.html"}}},
      {"/ remotessl secure.example:443/app",
       {"prefix / -> cluster / rewrite /app/ host secure.example"},
       {{"/index.html", "/app/index.html"}}},
      {"/svc remotessl secure.example:443/app/",
       {"prefix /svc/ -> cluster /svc rewrite /app/ host secure.example",
        "path /svc -> cluster /svc rewrite /app/ host secure.example"},
       {{"/svc", "/app/"}, {"/svc/x", "/app/x"}}},
      {"/ remotetunnel gateway:22/base",
       {"prefix / -> cluster / rewrite /base/ host gateway tunnel"},
       {{"/x", "/base/x"}}},
      {"/t remotetunnel gateway:22/base",
       {"prefix /t/ -> cluster /t rewrite /base/ host gateway tunnel",
        "path /t -> cluster /t rewrite /base host gateway tunnel"},
       {{"/t", "/base"}, {"/t/x", "/base/x"}}},
      // A local port and a pipe carry no path to rewrite to.
      {"/ local 8080", {"prefix / -> cluster /"}, {{"/index.html", "/index.html"}}},
      {"/ namedpipe /run/app.sock", {"prefix / -> cluster /"}, {{"/index.html", "/index.html"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Ombrix::Ref<ProxyConfiguration> configuration = Build({c.line});
    // Only the IPv4 HTTPS table is checked textually; the loop below checks behaviour on the other
    // sides.
    EXPECT_EQ(DescribeRoutes(*configuration, kEdgeHttpsV4, ConnectionSourceType::ANY), c.routes);
    for (const auto& [request, upstream] : c.paths) {
      // The four pairs span both families, plain HTTP local and external, HTTPS and the sidecar,
      // and each must send the same upstream path.
      for (const auto& [listener, sourceType] :
           {std::pair{kEdgeHttpV4, ConnectionSourceType::LOCAL}, std::pair{kEdgeHttpV6, ConnectionSourceType::EXTERNAL},
            std::pair{kEdgeHttpsV6, ConnectionSourceType::ANY}, std::pair{kSidecarV4, ConnectionSourceType::LOCAL}}) {
        EXPECT_EQ(UpstreamPath(*configuration, listener, sourceType, request), upstream)
            << listener << " " << request;
      }
    }
    ExpectEnvoyAccepts(*configuration);
  }
}

TEST_F(EndpointConfigurationTest, RequestedClientCertificateCarriesSmartCardSettingsOnHttpsOnly) {
  // The request is on, the size is 4096, and a CA file is given; the mapping's "request" action is
  // what marks its routes.
  SmartCardConfig smartCard{true, 4096, "/etc/ca.pem"};
  Ombrix::Ref<ProxyConfiguration> configuration =
      Build({"/app local 8080 allow request", "/open local 8081"}, smartCard);

  // Only the "/app" routes on HTTPS carry the smart card marker. In both tables the expected order
  // puts "/open" ahead of "/app", although "/app" came first in the lines.
  EXPECT_EQ(DescribeRoutes(*configuration, kEdgeHttpsV4, ConnectionSourceType::ANY),
            (Routes{"prefix /open/ -> cluster /open", "path /open -> cluster /open",
                    "prefix /app/ -> cluster /app [smart_card]", "path /app -> cluster /app [smart_card]"}));
  EXPECT_EQ(DescribeRoutes(*configuration, kEdgeHttpV4, ConnectionSourceType::LOCAL),
            (Routes{"prefix /open/ -> cluster /open", "path /open -> cluster /open", "prefix /app/ -> cluster /app",
                    "path /app -> cluster /app"}));
  ExpectEnvoyAccepts(*configuration);
}

TEST_F(EndpointConfigurationTest, RemoteSslClusterSendsTheHostNameEnvoyMustFindInTheCertificate) {
  Ombrix::Ref<ProxyConfiguration> configuration = Build({"/app remotessl secure.example:443"});
  // The configuration's cluster is taken through the same conversion that is sent to Envoy, and
  // the TLS context is unpacked from its typed config.
  xds::Cluster cluster = ClusterToXds(configuration->GetCluster("/app"));
  xds::UpstreamTlsContext tls;
  ASSERT_TRUE(cluster.transport_socket().typed_config().UnpackTo(&tls));
  const auto& validation = tls.common_tls_context().validation_context();
  // There is exactly one name matcher, of DNS type, matched exactly, and the SNI is the same host.
  ASSERT_EQ(validation.match_typed_subject_alt_names_size(), 1);
  EXPECT_EQ(validation.match_typed_subject_alt_names(0).san_type(),
            envoy::extensions::transport_sockets::tls::v3::SubjectAltNameMatcher::DNS);
  EXPECT_EQ(validation.match_typed_subject_alt_names(0).matcher().exact(), "secure.example");
  EXPECT_EQ(tls.sni(), "secure.example");
}

TEST_F(EndpointConfigurationTest, RebuildReplacesEverythingAndRepeatsExactly) {
  // The first build's "/old" mapping is there only to be replaced.
  Ombrix::Ref<ProxyConfiguration> configuration = Build({"/old local 8080"});
  Rebuild(configuration, {"/app local 8080", "/svc remote backend:443/base"});
  // Taken after one rebuild, so the second rebuild must produce equal maps, not just similar ones.
  const ListenerMap first = configuration->GetListeners();
  const ClusterMap firstClusters = configuration->GetClusters();
  Rebuild(configuration, {"/app local 8080", "/svc remote backend:443/base"});

  EXPECT_EQ(configuration->GetListeners(), first);
  EXPECT_EQ(configuration->GetClusters(), firstClusters);
  // Asking for a cluster that does not exist gives one with an empty name.
  EXPECT_EQ(configuration->GetCluster("/old").name, "");
  // The built-in sidecar routes go with the first rebuild.
  EXPECT_EQ(DescribeRoutes(*configuration, kSidecarV4, ConnectionSourceType::LOCAL).size(), 4u);
}

// The reload puts listeners in place one at a time: it must end where the
// whole build installed at once ends, and hand back every listener it took
// out, once and as it was.
TEST_F(EndpointConfigurationTest, ListenerByListenerRebuildEndsAsTheWholeBuildAndReleasesEachOldListener) {
  // One line of each kind: plain local, remote with redirect and request actions, reject on HTTP,
  // ticket tunnel, redirect target, TCP forward and root.
  const std::vector<std::string> lines = {"/app local 8080",
                                          "/svc remote backend:443/base redirect request",
                                          "/internal local 8081 reject allow",
                                          "/t tickettunnel /run/p-%1",
                                          "/old found other.example:8443",
                                          "0.0.0.0:2222 tcpforward 10.0.0.1:22",
                                          "/ local 9090"};
  // The built-ins are kept apart, and their listener map is the input for both the whole build and
  // the reload.
  Ombrix::Ref<ProxyConfiguration> templates = ProxyConfiguration::Create();
  AddBuiltinListeners(80, 443, templates, EnvoyFilterFlags(), std::nullopt, 549, BothFamilies());
  const ListenerMap listeners = templates->GetListeners();
  Ombrix::Ref<ProxyMapping> mapping =
      Ombrix::MakeRef<ProxyMapping>(Ombrix::Logging::sDefaultLogger.Get(), Ombrix::System::GetSystemFactory());
  for (const std::string& line : lines) {
    mapping->AddMappingLine(line);
  }
  EndpointRouteSettings settings;
  settings.smartCard = SmartCardConfig{true, 4096, "/etc/ca.pem"};
  settings.ipv4Bound = true;
  settings.ipv6Bound = true;

  // What the configuration held: an older map and a listener the templates lack.
  Ombrix::Ref<ProxyConfiguration> configuration = Build({"/old local 8080", "/app local 7070"});
  Listener extra = configuration->GetListener(kEdgeHttpV4);
  extra.name = "extra";
  ASSERT_TRUE(configuration->AddListener(extra));
  const ListenerMap held = configuration->GetListeners();

  Ombrix::Ref<ProxyConfiguration> whole = ProxyConfiguration::Create();
  // The reference result: everything built at once, then installed into an empty configuration.
  InstallEndpointConfiguration(
      *whole, BuildEndpointConfiguration(Ombrix::Logging::sDefaultLogger.Get(), listeners, *mapping, settings));

  std::map<std::string, int> releases;
  RebuildEndpointConfiguration(Ombrix::Logging::sDefaultLogger.Get(), *configuration, listeners, *mapping, settings,
                               [&](std::shared_ptr<const Listener> released) {
                                 // A failed ASSERT here returns from the lambda only, not from the
                                 // test.
                                 ASSERT_NE(released, nullptr);
                                 ++releases[released->name];
                                 EXPECT_EQ(*released, held.at(released->name)) << released->name;
                               });

  // Equal to the whole build, so "extra" is gone and every listener has its new content.
  EXPECT_EQ(configuration->GetListeners(), whole->GetListeners());
  EXPECT_EQ(configuration->GetClusters(), whole->GetClusters());
  EXPECT_EQ(configuration->GetCluster("/old").name, "");
  std::map<std::string, int> once;
  for (const auto& [name, listener] : held) {
    once[name] = 1;
  }
  // One release per held name, "extra" included, and no names that were never held.
  EXPECT_EQ(releases, once);
}

// The listeners of the two address families hold one route table per side
// between them; a route added to one of them stays out of the other.
TEST_F(EndpointConfigurationTest, TwinListenersShareTheirTablesUntilOneChanges) {
  // Two mappings, so every table has routes to share.
  Ombrix::Ref<ProxyConfiguration> configuration = Build({"/app local 8080", "/svc remote backend:443 redirect"});
  // A copy of the virtual host for one listener side. The chain is dereferenced without a check,
  // so every listed side must have a chain.
  auto host = [&configuration](const char* listener, ConnectionSourceType type) {
    const Listener held = configuration->GetListener(listener);
    const HttpConnectionManagerConfig* manager = FindConnectionManager(*FindFilterChain(held, type));
    return manager->route_config.virtual_hosts.at(kLocalServiceHost);
  };
  struct Twins {
    const char* v4;
    const char* v6;
    ConnectionSourceType type;
  };
  const Twins twins[] = {{kEdgeHttpV4, kEdgeHttpV6, ConnectionSourceType::LOCAL},
                         {kEdgeHttpV4, kEdgeHttpV6, ConnectionSourceType::EXTERNAL},
                         {kEdgeHttpsV4, kEdgeHttpsV6, ConnectionSourceType::ANY},
                         {kSidecarV4, kSidecarV6, ConnectionSourceType::LOCAL}};
  for (const Twins& pair : twins) {
    const VirtualHost v4 = host(pair.v4, pair.type);
    const VirtualHost v6 = host(pair.v6, pair.type);
    EXPECT_FALSE(v4.routes.empty()) << pair.v4;
    // Both the route list and its key index must be the same shared object in the two families.
    EXPECT_TRUE(v4.routes.SharesWith(v6.routes)) << pair.v4;
    EXPECT_TRUE(v4.route_key_index.SharesWith(v6.route_key_index)) << pair.v4;
  }

  const Routes before = DescribeRoutes(*configuration, kEdgeHttpsV6, ConnectionSourceType::ANY);
  RouteAction action;
  action.SetCluster("/app");
  // The route goes to the IPv4 HTTPS listener only, and CHANGED shows that it was really added.
  ASSERT_EQ(configuration->AddRoute(kEdgeHttpsV4, ConnectionSourceType::ANY, kLocalServiceHost,
                                    Route(action, RouteMatch("/extra", false), std::nullopt)),
            AddRouteResult::CHANGED);
  // The IPv6 twin keeps its old routes and index, and the two stop sharing: the write gave IPv4
  // its own copy.
  EXPECT_EQ(DescribeRoutes(*configuration, kEdgeHttpsV6, ConnectionSourceType::ANY), before);
  EXPECT_EQ(DescribeRoutes(*configuration, kEdgeHttpsV4, ConnectionSourceType::ANY).size(), before.size() + 1);
  EXPECT_EQ(host(kEdgeHttpsV6, ConnectionSourceType::ANY).route_key_index.Get().count("/extra"), 0u);
  EXPECT_FALSE(host(kEdgeHttpsV4, ConnectionSourceType::ANY)
                   .routes.SharesWith(host(kEdgeHttpsV6, ConnectionSourceType::ANY).routes));
}

TEST_F(EndpointConfigurationTest, UnboundFamilyAndMissingListenersGetNoRoutes) {
  Ombrix::Ref<ProxyConfiguration> configuration = ProxyConfiguration::Create();
  AddBuiltinListeners(80, 443, configuration, EnvoyFilterFlags(), std::nullopt, 549, BothFamilies());
  ListenerMap listeners = configuration->GetListeners();
  // The IPv6 HTTPS listener is removed before the rebuild to stand in for a listener that does not
  // exist.
  listeners.erase(kEdgeHttpsV6);
  configuration->AddListeners(std::move(listeners), true);

  Ombrix::Ref<ProxyMapping> mapping =
      Ombrix::MakeRef<ProxyMapping>(Ombrix::Logging::sDefaultLogger.Get(), Ombrix::System::GetSystemFactory());
  mapping->AddMappingLine("/app local 8080");
  EndpointRouteSettings settings;
  settings.ipv4Bound = true;
  // IPv6 is not bound, so IPv6 listeners that exist must stay without routes.
  settings.ipv6Bound = false;
  RebuildEndpointConfiguration(Ombrix::Logging::sDefaultLogger.Get(), *configuration, *mapping, settings);

  EXPECT_EQ(DescribeRoutes(*configuration, kSidecarV4, ConnectionSourceType::LOCAL), kAppRoutes);
  EXPECT_EQ(DescribeRoutes(*configuration, kSidecarV6, ConnectionSourceType::LOCAL), Routes());
  // The rebuild does not recreate the missing listener.
  EXPECT_TRUE(configuration->GetListener(kEdgeHttpsV6).IsEmpty());
  EXPECT_EQ(DescribeRoutes(*configuration, kEdgeHttpsV4, ConnectionSourceType::ANY), kAppRoutes);
}

TEST_F(EndpointConfigurationTest, AutoExpireCopyKeepsChainsAndEmptiesRoutes) {
  Ombrix::Ref<ProxyConfiguration> active = ProxyConfiguration::Create();
  AddBuiltinListeners(80, 443, active, EnvoyFilterFlags(), std::nullopt, 549, BothFamilies());
  Ombrix::Ref<ProxyConfiguration> autoExpire = ProxyConfiguration::Create();
  // The auto-expire configuration starts as a copy of every built-in listener with its routes left
  // out.
  CopyListenersWithoutRoutes(*active, *autoExpire);
  Ombrix::Ref<ProxyMapping> mapping =
      Ombrix::MakeRef<ProxyMapping>(Ombrix::Logging::sDefaultLogger.Get(), Ombrix::System::GetSystemFactory());
  // 549 matches the port the built-ins were given; only clusters are added, so the routes stay
  // empty.
  mapping->AddMapping(MakeAutoExpireMapping(549));
  AddEndpointClusters(Ombrix::Logging::sDefaultLogger.Get(), *autoExpire, *mapping);

  // The single cluster is the local auto-expire target, with the local refresh time.
  EXPECT_EQ(DescribeClusters(*autoExpire),
            (std::vector<std::string>{"Auto-Expire-Cluster STRICT_DNS localhost:549 refresh 61000 h1"}));
  ASSERT_EQ(autoExpire->GetListeners().size(), active->GetListeners().size());
  Listener sidecar = autoExpire->GetListener(kSidecarV4);
  // The first chain of the sidecar keeps its connection manager but has no routes.
  const HttpConnectionManagerConfig* manager = FindConnectionManager(sidecar.filter_chains.at(0));
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->route_config.virtual_hosts.at(kLocalServiceHost).routes.empty());
  // The empty host still accepts any domain. The copy has no access logs and an 8-hour idle
  // timeout, and the HTTPS listener loses its listener filters.
  EXPECT_EQ(manager->route_config.virtual_hosts.at(kLocalServiceHost).domains, std::vector<std::string>{"*"});
  EXPECT_TRUE(manager->access_logs.empty());
  EXPECT_EQ(manager->stream_idle_timeout, Seconds(28800));
  EXPECT_TRUE(autoExpire->GetListener(kEdgeHttpsV4).listener_filters.empty());
  ExpectEnvoyAccepts(*autoExpire);
}

}  // namespace
}  // namespace ADS
}  // namespace QuillProxy
