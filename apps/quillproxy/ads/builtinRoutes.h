// Route builders: the sidecar's REST and external-router routes, the legacy
// "/" route, the cluster templates, and the builders shared with the endpoint
// map and the external router.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ombrix/http/routeRecords.h"

namespace QuillProxy {
namespace ADS {

// Idle timeout of every built-in route and connection manager.
inline constexpr Ombrix::Http::Seconds kBuiltinIdleTimeout{28800};

// Trust modes of the cluster templates; any other value means the CA bundle.
inline constexpr int32_t kTrustCaBundle = 1;
inline constexpr int32_t kTrustPinnedHash = 2;

struct PrefixRewrite {
  std::string prefix;
};
// 0 prefix rewrite, 1 regex rewrite.
using PathRewrite = std::variant<PrefixRewrite, Ombrix::Http::RegexMatchAndSubstitute>;

// A route with the given action, match and per-filter settings; no header
// options, no ticket and no limits.
Ombrix::Http::Route ConstructRoute(Ombrix::Http::RouteActionVariant action, Ombrix::Http::RouteMatch match,
                                   std::optional<Ombrix::Http::PerFilterConfig> perFilterConfig);

// A route to the cluster named by the request header "x-envoy-ext-cluster".
Ombrix::Http::Route MakeExtClusterRoute(Ombrix::Http::RouteMatch match, Ombrix::Http::PerFilterConfig perFilterConfig,
                                        Ombrix::Http::ConnectTunnel connectTunnel);

// A route to the cluster named by the request header
// "x-envoy-ext-router-cluster", with the path rewritten and the host taken
// from the upstream.
Ombrix::Http::Route MakeExtRouterClusterRoute(Ombrix::Http::RouteMatch match, PathRewrite rewrite,
                                              Ombrix::Http::PerFilterConfig perFilterConfig);

Ombrix::Http::ClusterTemplate MakeClusterTemplate(int32_t trustMode);

// An external-router route of the sidecar: per-route ext_router settings
// with the template when given, else with an empty cluster name.
Ombrix::Http::Route MakeSidecarExternalRoute(Ombrix::Http::RouteMatch prefixMatch,
                                             Ombrix::Http::RegexMatchAndSubstitute rewrite,
                                             std::optional<Ombrix::Http::ClusterTemplate> clusterTemplate);

// The REST route and the three external-router routes.
Ombrix::Http::RouteMap MakeSidecarRoutes();

// "/" to the given cluster.
Ombrix::Http::RouteMap MakeLegacyRoutes(const std::string& clusterName);

// Inserts the route under its key unless one is there; records the key in
// the index. True when inserted.
bool InsertRoute(Ombrix::Http::RouteMap& routes, Ombrix::Http::RouteKeyIndex& index, Ombrix::Http::Route route);

}  // namespace ADS
}  // namespace QuillProxy
