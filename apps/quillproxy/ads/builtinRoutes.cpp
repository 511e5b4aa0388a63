/*
 * Builds the routes of the built-in connection managers, and the cluster templates that the
 * sidecar's external routes hand to ext_router. Every route starts from MakeBuiltinAction and is
 * stored in a RouteMap under its match key. MakeSidecarRoutes and MakeLegacyRoutes produce
 * complete maps, and InsertRoute adds one route while recording its key in a RouteKeyIndex.
 */
#include "apps/quillproxy/ads/builtinRoutes.h"

#include "apps/quillproxy/ads/builtinNames.h"
#include "ombrix/http/basicRecords.h"

namespace QuillProxy {
namespace ADS {

using namespace Ombrix::Http;

namespace {

// Indexes the cluster template uses for the HTTP version, host name, port and hash; the external
// paths carry these parts in that order after the prefix.
constexpr uint32_t kHttpVersionIndex = 1;
constexpr uint32_t kHostnameIndex = 2;
constexpr uint32_t kPortIndex = 3;
constexpr uint32_t kHashIndex = 4;
constexpr Seconds kTemplateConnectTimeout{120};

// The action every built-in route starts from: no route timeout, websockets on.
RouteAction MakeBuiltinAction(ConnectTunnel connectTunnel) {
  RouteAction action;
  action.timeout = Seconds(0);
  action.idle_timeout = kBuiltinIdleTimeout;
  action.use_websocket = true;
  action.connect_tunnel = connectTunnel;
  return action;
}

// emplace keeps the first route stored under a key, so a later route with the same match key is
// dropped without notice.
void Put(RouteMap& routes, Route route) {
  RouteKey key = route.match.key();
  routes.emplace(std::move(key), std::move(route));
}

}  // namespace

Route ConstructRoute(RouteActionVariant action, RouteMatch match, std::optional<PerFilterConfig> perFilterConfig) {
  return Route(std::move(action), std::move(match), std::move(perFilterConfig));
}

Route MakeExtClusterRoute(RouteMatch match, PerFilterConfig perFilterConfig, ConnectTunnel connectTunnel) {
  RouteAction action = MakeBuiltinAction(connectTunnel);
  // The upstream cluster is named by the x-envoy-ext-cluster request header rather than fixed in
  // the route.
  action.SetClusterHeader(kExtClusterHeader);
  return ConstructRoute(std::move(action), std::move(match), std::move(perFilterConfig));
}

Route MakeExtRouterClusterRoute(RouteMatch match, PathRewrite rewrite, PerFilterConfig perFilterConfig) {
  // CONNECT is always denied on ext_router routes. A PrefixRewrite sets prefix_rewrite; any other
  // variant is taken as a RegexMatchAndSubstitute. The host header is rewritten automatically.
  RouteAction action = MakeBuiltinAction(ConnectTunnel::DENY);
  action.SetClusterHeader(kExtRouterClusterHeader);
  if (auto* prefix = std::get_if<PrefixRewrite>(&rewrite)) {
    action.prefix_rewrite = std::move(prefix->prefix);
  } else {
    action.regex_rewrite = std::get<RegexMatchAndSubstitute>(std::move(rewrite));
  }
  action.host_rewrite = AutoHostRewrite{true};
  return ConstructRoute(std::move(action), std::move(match), std::move(perFilterConfig));
}

ClusterTemplate MakeClusterTemplate(int32_t trustMode) {
  TlsContextTemplate tls;
  tls.tls_params = MakeTlsParameters();
  // Pinned-hash trust checks the certificate against the hash at kHashIndex; any other mode trusts
  // the CA bundle file.
  if (trustMode == kTrustPinnedHash) {
    tls.validation = VerifyCertificateHashIndex{kHashIndex};
  } else {
    tls.validation = TrustedCaFile{kCaBundleFile};
  }
  ClusterTemplate clusterTemplate;
  clusterTemplate.tls_context = std::move(tls);
  // Upstream HTTP/2 with CONNECT allowed and a 120-second connect timeout.
  clusterTemplate.http2_protocol_options = Http2ProtocolOptions{};
  clusterTemplate.http2_protocol_options->allow_connect = true;
  clusterTemplate.connect_timeout = kTemplateConnectTimeout;
  clusterTemplate.http_version_index = kHttpVersionIndex;
  clusterTemplate.address = SocketInfo{kHostnameIndex, kPortIndex};
  return clusterTemplate;
}

Route MakeSidecarExternalRoute(RouteMatch prefixMatch, RegexMatchAndSubstitute rewrite,
                               std::optional<ClusterTemplate> clusterTemplate) {
  ClusterSourcePerRouteConfig extRouter;
  // Without a template, ext_router gets an empty cluster name; with one, it gets the template.
  if (clusterTemplate) {
    extRouter.cluster_template = std::move(clusterTemplate);
  } else {
    extRouter.cluster = std::string();
  }
  PerFilterConfig perFilterConfig;
  perFilterConfig.ext_router = std::move(extRouter);
  return MakeExtRouterClusterRoute(std::move(prefixMatch), std::move(rewrite), std::move(perFilterConfig));
}

RouteMap MakeSidecarRoutes() {
  RouteMap routes;

  RouteAction rest = MakeBuiltinAction(ConnectTunnel::DENY);
  rest.SetCluster(kRestClusterName);
  rest.prefix_rewrite = "/";
  // Matches the REST cluster's name as a path prefix and rewrites it to "/", so
  // /quillproxy/rest/status reaches the upstream as /status.
  Put(routes, ConstructRoute(std::move(rest), RouteMatch(kRestClusterName, false), std::nullopt));

  // The path after the prefix is "1/" or "2/", the host, the port (and for
  // tp the certificate hash); the upstream sees only what follows.
  Put(routes, MakeSidecarExternalRoute(RouteMatch(kExternalCorribPrefix, false),
                                       {"^/external-corrib/http[12]/([^/]+/[[:digit:]]+)(/.*)$", "\\2"},
                                       std::nullopt));
  // For example, /external-os/http2/example.org/443/a/b leaves /a/b for the upstream, which is
  // reached with CA-bundle trust. The corrib route above has no template and so passes an empty
  // cluster.
  Put(routes, MakeSidecarExternalRoute(RouteMatch(kExternalOsPrefix, false),
                                       {"^/external-os/http[12]/([^/]+/[[:digit:]]+)(/.*)$", "\\2"},
                                       MakeClusterTemplate(kTrustCaBundle)));
  // The tp form needs a hash of 40 to 64 hex digits after the port; that segment is dropped along
  // with the host and port.
  Put(routes, MakeSidecarExternalRoute(RouteMatch(kExternalTpPrefix, false),
                                       {"^/external-tp/http[12]/([^/]+/[[:digit:]]+/[[:xdigit:]]{40,64})(/.*)$", "\\2"},
                                       MakeClusterTemplate(kTrustPinnedHash)));
  return routes;
}

RouteMap MakeLegacyRoutes(const std::string& clusterName) {
  RouteAction action = MakeBuiltinAction(ConnectTunnel::DENY);
  action.SetCluster(clusterName);
  RouteMap routes;
  // Every path under "/" goes to clusterName.
  Put(routes, ConstructRoute(std::move(action), RouteMatch("/", false), std::nullopt));
  return routes;
}

bool InsertRoute(RouteMap& routes, RouteKeyIndex& index, Route route) {
  RouteKey key = route.match.key();
  // The key is recorded in the index before the insert, so it is added even when a route with that
  // key already exists and the function returns false.
  AddRouteKey(index, route.match.Text(), key);
  return routes.emplace(std::move(key), std::move(route)).second;
}

}  // namespace ADS
}  // namespace QuillProxy
