// The sidecar and legacy routes, the cluster templates and the route builders.
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/builtinRoutes.h"

namespace {

using namespace Ombrix::Http;
using namespace QuillProxy::ADS;

// Looks a route up by a key holding only the prefix; at throws std::out_of_range when no route has
// that key, which fails the test.
const Route& RouteOf(const RouteMap& routes, const std::string& prefix) { return routes.at(RouteKey{prefix}); }

// What the upstream sees of path through the route's regex rewrite, or
// nothing when the pattern does not match.
std::optional<std::string> Rewrite(const Route& route, const std::string& path) {
  // The route must have a RouteAction with a regex rewrite set, since std::get throws
  // std::bad_variant_access for any other action kind.
  const RegexMatchAndSubstitute& rewrite = *std::get<RouteAction>(route.action).regex_rewrite;
  std::string substitution = rewrite.substitution;
  // Only the first two characters are swapped, so whatever follows the back reference in the
  // substitution is kept as written.
  substitution.replace(0, 2, "$2");  // the same back reference in ECMAScript form
  const std::regex pattern(rewrite.pattern);
  // std::regex_match needs the whole path to match, and regex_replace alone would return an
  // unmatched path unchanged, so this check is what turns a refused path into nullopt.
  if (!std::regex_match(path, pattern)) {
    return std::nullopt;
  }
  return std::regex_replace(path, pattern, substitution);
}

// The four sidecar routes are the REST route and the three external-router routes used below; the
// REST one names its cluster outright and only swaps its prefix for "/", with no regex, host
// rewrite or per-filter config.
TEST(BuiltinRoutesTest, RestRouteReplacesItsPrefix) {
  const RouteMap routes = MakeSidecarRoutes();
  ASSERT_EQ(routes.size(), 4u);
  const Route& rest = RouteOf(routes, kRestClusterName);
  const auto& action = std::get<RouteAction>(rest.action);
  EXPECT_FALSE(action.IsClusterHeader());
  EXPECT_EQ(action.target, kRestClusterName);
  EXPECT_EQ(action.prefix_rewrite, "/");
  EXPECT_FALSE(action.regex_rewrite);
  EXPECT_FALSE(action.host_rewrite);
  EXPECT_FALSE(rest.per_filter_config);
}

TEST(BuiltinRoutesTest, ExternalRouterPatterns) {
  const RouteMap routes = MakeSidecarRoutes();
  const std::string hash40(40, 'a');
  // Each case pairs a request path with what the upstream should see: after the prefix come the
  // HTTP version (http1 or http2; http3 is refused), host, a numeric port and, for the pinned-hash
  // route, a hex hash of 40 to 64 digits in either case; the rest, query included, is kept, and a
  // path ending at the port is refused.
  const struct {
    const char* prefix;
    std::string path;
    std::optional<std::string> upstreamPath;
  } cases[] = {
      {kExternalCorribPrefix, "/external-corrib/http1/host.example/443/app/x", "/app/x"},
      {kExternalCorribPrefix, "/external-corrib/http2/h/8443/", "/"},
      {kExternalCorribPrefix, "/external-corrib/http3/h/443/app", std::nullopt},
      {kExternalOsPrefix, "/external-os/http1/h/443/a?b=c", "/a?b=c"},
      {kExternalOsPrefix, "/external-os/http1/h/44x/a", std::nullopt},
      {kExternalOsPrefix, "/external-os/http1/h/443", std::nullopt},
      {kExternalTpPrefix, "/external-tp/http2/h/443/" + hash40 + "/a", "/a"},
      {kExternalTpPrefix, "/external-tp/http2/h/443/" + std::string(64, 'F') + "/a", "/a"},
      {kExternalTpPrefix, "/external-tp/http2/h/443/" + std::string(39, 'a') + "/a", std::nullopt},
      {kExternalTpPrefix, "/external-tp/http2/h/443/" + std::string(65, 'a') + "/a", std::nullopt},
      {kExternalTpPrefix, "/external-tp/http2/h/443/" + std::string(40, 'g') + "/a", std::nullopt},
  };
  // Besides the rewrite, each external route must pick its cluster from the external-router header
  // and rewrite the host automatically.
  for (const auto& entry : cases) {
    const Route& route = RouteOf(routes, entry.prefix);
    EXPECT_EQ(Rewrite(route, entry.path), entry.upstreamPath) << entry.path;
    const auto& action = std::get<RouteAction>(route.action);
    EXPECT_TRUE(action.IsClusterHeader());
    EXPECT_EQ(action.target, kExtRouterClusterHeader);
    EXPECT_EQ(action.host_rewrite, std::optional<HostRewriteSpecifier>(AutoHostRewrite{true}));
  }
}

// The corrib route names an explicitly empty cluster and no template, while the os and tp routes
// build their cluster from a template that differs only in the trust mode passed to
// MakeClusterTemplate.
TEST(BuiltinRoutesTest, ExternalRoutesCarryTheirTemplates) {
  const RouteMap routes = MakeSidecarRoutes();
  // Dereferences per_filter_config and its ext_router, so each external route must carry both.
  const auto extRouter = [&](const char* prefix) { return *RouteOf(routes, prefix).per_filter_config->ext_router; };
  EXPECT_EQ(extRouter(kExternalCorribPrefix).cluster, std::optional<std::string>(""));
  EXPECT_FALSE(extRouter(kExternalCorribPrefix).cluster_template);
  EXPECT_FALSE(extRouter(kExternalOsPrefix).cluster);
  EXPECT_EQ(extRouter(kExternalOsPrefix).cluster_template, MakeClusterTemplate(kTrustCaBundle));
  EXPECT_EQ(extRouter(kExternalTpPrefix).cluster_template, MakeClusterTemplate(kTrustPinnedHash));
}

// The capture-group indices of a template name the segments of a request
// path counted from the external-router segment.
TEST(BuiltinRoutesTest, TemplateIndicesNameThePathSegments) {
  const std::string hash(40, 'b');
  std::vector<std::string> segments;
  // No leading slash, so the split gives external-tp at 0, http2 at 1, host.example at 2, 8443 at
  // 3, the hash at 4 and rest at 5; the template indices must point at 1, 2, 3 and, for the pinned
  // hash, 4.
  std::stringstream path("external-tp/http2/host.example/8443/" + hash + "/rest");
  for (std::string segment; std::getline(path, segment, '/');) {
    segments.push_back(segment);
  }
  // Every mode other than kTrustPinnedHash, 0 and 7 included, must validate against the CA bundle
  // file; the timeout, HTTP/2 and TLS settings must be the same for each mode.
  for (int32_t mode : {0, kTrustCaBundle, kTrustPinnedHash, 7}) {
    const ClusterTemplate clusterTemplate = MakeClusterTemplate(mode);
    const auto& socket = std::get<SocketInfo>(clusterTemplate.address);
    EXPECT_EQ(segments.at(clusterTemplate.http_version_index), "http2");
    EXPECT_EQ(segments.at(socket.hostname_index), "host.example");
    EXPECT_EQ(segments.at(socket.port_index), "8443");
    EXPECT_EQ(clusterTemplate.connect_timeout, std::optional<Seconds>(Seconds(120)));
    EXPECT_EQ(clusterTemplate.http2_protocol_options->allow_connect, std::optional<bool>(true));
    const TlsContextTemplate& tls = *clusterTemplate.tls_context;
    EXPECT_EQ(tls.tls_params, std::optional<TlsParameters>(MakeTlsParameters()));
    if (mode == kTrustPinnedHash) {
      EXPECT_EQ(segments.at(std::get<VerifyCertificateHashIndex>(tls.validation).index), hash);
    } else {
      EXPECT_EQ(std::get<TrustedCaFile>(tls.validation).path, kCaBundleFile) << "mode " << mode;
    }
  }
}

// The rewrite argument decides which field is set: a PrefixRewrite fills prefix_rewrite and leaves
// regex_rewrite empty, a RegexMatchAndSubstitute does the opposite.
TEST(BuiltinRoutesTest, ExtRouterRouteTakesOneRewrite) {
  const Route prefixed = MakeExtRouterClusterRoute(RouteMatch("/p", false), PrefixRewrite{"/"}, PerFilterConfig());
  EXPECT_EQ(std::get<RouteAction>(prefixed.action).prefix_rewrite, "/");
  EXPECT_FALSE(std::get<RouteAction>(prefixed.action).regex_rewrite);

  const Route regex =
      MakeExtRouterClusterRoute(RouteMatch("/p", false), RegexMatchAndSubstitute{"^/p(.*)$", "\\1"}, PerFilterConfig());
  EXPECT_TRUE(std::get<RouteAction>(regex.action).prefix_rewrite.empty());
  EXPECT_EQ(std::get<RouteAction>(regex.action).regex_rewrite, std::optional<RegexMatchAndSubstitute>({"^/p(.*)$", "\\1"}));
}

// Collects sidecar routes, legacy routes and an ext-cluster CONNECT tunnel, and requires on each
// the same websocket flag, a zero route timeout and a 28800 second idle timeout, with no header,
// ticket or limit settings.
TEST(BuiltinRoutesTest, EveryBuiltRouteAllowsWebsocketsWithoutRouteTimeout) {
  std::vector<Route> routes;
  // The four sidecar routes go in first, so index 4 holds the first legacy route checked at the
  // end.
  for (const auto& [key, route] : MakeSidecarRoutes()) routes.push_back(route);
  for (const auto& [key, route] : MakeLegacyRoutes(kLegacyCluster9085)) routes.push_back(route);
  PerFilterConfig perRoute;
  perRoute.ext_cluster = ClusterSourcePerRouteConfig{std::string("c"), std::nullopt};
  const Route tunnel = MakeExtClusterRoute(RouteMatch("/t", false), perRoute, ConnectTunnel::ORIGIN_CONNECT);
  routes.push_back(tunnel);
  for (const Route& route : routes) {
    const auto& action = std::get<RouteAction>(route.action);
    EXPECT_TRUE(action.use_websocket) << route.match.Text();
    EXPECT_EQ(action.timeout, Seconds(0)) << route.match.Text();
    EXPECT_EQ(action.idle_timeout, Seconds(28800)) << route.match.Text();
    EXPECT_FALSE(route.header_options || route.ticket || route.tickets_limit || route.expirable_connections_limit);
  }
  EXPECT_EQ(std::get<RouteAction>(tunnel.action).target, kExtClusterHeader);
  EXPECT_EQ(std::get<RouteAction>(tunnel.action).connect_tunnel, ConnectTunnel::ORIGIN_CONNECT);
  EXPECT_EQ(tunnel.per_filter_config, std::optional<PerFilterConfig>(perRoute));
  EXPECT_EQ(std::get<RouteAction>(routes[4].action).target, kLegacyCluster9085);
}

}  // namespace
