// The checks that keep REST changes off the built-in items, against the real
// built-in configuration.
#include "apps/quillproxy/rest/builtinItemChecks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/builtinRoutes.h"
#include "apps/quillproxy/rest/expirableRoute.h"
#include "apps/quillproxy/rest/resourceChecks.h"

namespace {

using namespace Ombrix::Http;
namespace ADS = QuillProxy::ADS;
namespace Rest = QuillProxy::Rest;

// Only the built-in configuration is looked at.
class BuiltinOwner final : public Rest::ConfigurationOwner {
public:
  // Builds the built-in listeners on ports 8080 and 8443 for an IPv4-bound host, with localhost
  // resolved without any lookup, so the result does not depend on the machine.
  BuiltinOwner() {
    ADS::HostFamilies families;
    families.ipv4Bound = true;
    families.resolveLocalhost = [](int family) {
      ADS::LocalhostAddresses addresses;
      addresses.resolved = true;
      addresses.texts = {family == AF_INET6 ? "::1" : "127.0.0.1"};
      return addresses;
    };
    ADS::AddBuiltinListeners(8080, 8443, mDefault, EnvoyFilterFlags{}, std::nullopt, 549, families);
    // The legacy listeners go into the same default configuration, where the checks look for
    // built-in items.
    ADS::AddLegacyListeners(mDefault, std::nullopt);
  }
  Ombrix::Ref<ProxyConfiguration> GetDefaultConfiguration() const override { return mDefault; }
  // The active, endpoints and auto-expire configurations are null, so every check below works from
  // the default configuration alone.
  Ombrix::Ref<ProxyConfiguration> GetActiveConfiguration() const override { return nullptr; }
  Ombrix::Ref<ProxyConfiguration> GetEndpointsConfiguration() const override { return nullptr; }
  Ombrix::Ref<ProxyConfiguration> GetAutoExpireConfiguration() const override { return nullptr; }
  // A check that reached the resolver or the external router would abort the whole test run rather
  // than get an object.
  QuillProxy::ExpirableRoute::ExpirableRouteResolver& GetExpirableRouteResolver() override { std::abort(); }
  QuillProxy::RouteResolver& GetExternalRouter() override { std::abort(); }

  // Public so the helpers and cases can read the built-in configuration directly.
  const Ombrix::Ref<ProxyConfiguration> mDefault = ProxyConfiguration::Create();
};

// The listener must have a chain of the given type holding local_service; the result is a copy.
VirtualHost BuiltinHost(BuiltinOwner& owner, const std::string& listener, ConnectionSourceType type) {
  return Rest::ChainVirtualHosts(*owner.mDefault, listener, type)->at(ADS::kLocalServiceHost);
}

// A route to cluster for prefix, made with ADS::ConstructRoute.
Route RouteTo(const std::string& prefix, const std::string& cluster) {
  RouteAction action;
  action.SetCluster(cluster);
  return ADS::ConstructRoute(action, RouteMatch(prefix, false), std::nullopt);
}

RouteMap Routes(std::vector<Route> routes) {
  RouteMap map;
  for (Route& route : routes) {
    // The key is taken before the route is moved, since the order in which emplace's arguments are
    // evaluated is unspecified and the key could otherwise be read from a moved-from route.
    RouteKey key = route.match.key();
    map.emplace(std::move(key), std::move(route));
  }
  return map;
}

VirtualHostMap Hosts(VirtualHost host) {
  VirtualHostMap hosts;
  // The name is copied out for the same reason before the host is moved.
  std::string name = host.name;
  hosts.emplace(std::move(name), std::move(host));
  return hosts;
}

// Each case runs one check and compares its result with the expected refusal text; nullopt means
// the change is allowed.
TEST(BuiltinItemChecks, FindWhatAChangeWouldTakeFromTheBuiltinItems) {
  BuiltinOwner owner;
  // The sidecar listener's LOCAL chain is used for host and route changes, the edge HTTPS
  // listener's ANY chain for removals and domains.
  const std::string sidecar = ADS::kSidecarV4;
  const std::string https = ADS::kEdgeHttpsV4;
  const ConnectionSourceType local = ConnectionSourceType::LOCAL;
  const ConnectionSourceType any = ConnectionSourceType::ANY;
  const VirtualHost sidecarHost = BuiltinHost(owner, sidecar, local);
  // The first route of the built-in sidecar host, whichever it is; expected texts are built from
  // its match text.
  const Route restRoute = sidecarHost.routes.begin()->second;

  // A built-in cluster copied with its endpoints replaced, so it differs from the built-in one;
  // added is the same cluster under a new name.
  Cluster moved = owner.mDefault->GetCluster(ADS::kLegacyCluster8086);
  moved.load_assignment->endpoints = ADS::MakeSingleEndpoint("192.0.2.7", 8086);
  Cluster added = moved;
  added.name = "added";

  VirtualHost widened = sidecarHost;  // the built-in one with more
  widened.domains.push_back("more.test");
  // The route to cluster added is built twice, once for its key and once as the value.
  widened.routes.Mutable().emplace(RouteTo("/more/", "added").match.key(), RouteTo("/more/", "added"));
  VirtualHost narrowed = sidecarHost;  // the built-in one without a route
  // Drops the first route, found by its key.
  narrowed.routes.Mutable().erase(narrowed.routes.begin()->first);
  VirtualHost noWildcard = sidecarHost;
  noWildcard.domains = {"only.test"};
  VirtualHost tlsRequired = sidecarHost;
  // Only the TLS requirement differs, which the refusal calls its settings.
  tlsRequired.require_tls = TlsRequirementType::ALL;
  // A host that is not built in yet claims the wildcard domain, next to a domain of its own.
  VirtualHost wildcard("wildcard", {"WWW.test", "*"}, {}, TlsRequirementType::NONE, std::nullopt);
  VirtualHost other("other", {"other.test"}, {}, TlsRequirementType::NONE, std::nullopt);
  Route reRouted = restRoute;
  // The same match as restRoute, sent to another cluster.
  std::get<RouteAction>(reRouted.action).SetCluster("added");

  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> check;
    std::optional<std::string> reason;
  };
  // A replacing host may add domains and routes to the built-in host but may not drop a route or
  // its domain or change its settings; with replace false, the last argument, even the narrowed
  // host passes.
  const std::vector<Case> cases{
      {"built-in cluster as it is",
       [&] { return Rest::AltersBuiltinCluster(owner, {{moved.name, owner.mDefault->GetCluster(moved.name)}}); },
       std::nullopt},
      {"built-in cluster moved",
       [&] { return Rest::AltersBuiltinCluster(owner, {{moved.name, moved}, {"added", added}}); },
       "cluster legacy-qex-cluster-8086 is built in"},
      {"new cluster", [&] { return Rest::AltersBuiltinCluster(owner, {{"added", added}}); }, std::nullopt},
      {"built-in cluster removed",
       [&] { return Rest::RemovesBuiltinCluster(owner, {"added", ADS::kRestClusterName}); },
       "cluster /quillproxy/rest/ is built in"},
      {"other cluster removed", [&] { return Rest::RemovesBuiltinCluster(owner, {"added"}); }, std::nullopt},
      {"built-in virtual host removed",
       [&] { return Rest::RemovesBuiltinVirtualHost(owner, https, any, std::string(ADS::kLocalServiceHost)); },
       "virtual host local_service on listener edge_https_v4 is built in"},
      {"all virtual hosts removed", [&] { return Rest::RemovesBuiltinVirtualHost(owner, https, any, std::nullopt); },
       "virtual host local_service on listener edge_https_v4 is built in"},
      {"other virtual host removed", [&] { return Rest::RemovesBuiltinVirtualHost(owner, https, any, "other"); },
       std::nullopt},
      {"virtual hosts of a chain without built-in ones",
       [&] { return Rest::RemovesBuiltinVirtualHost(owner, https, local, std::nullopt); }, std::nullopt},
      {"built-in virtual host widened",
       [&] { return Rest::AltersBuiltinVirtualHost(owner, sidecar, local, Hosts(widened), true); }, std::nullopt},
      {"built-in virtual host without a route",
       [&] { return Rest::AltersBuiltinVirtualHost(owner, sidecar, local, Hosts(narrowed), true); },
       "virtual host local_service on listener sidecar_v4 is built in: its route " +
           sidecarHost.routes.begin()->second.match.Text() + " must stay as it is"},
      {"built-in virtual host without its domain",
       [&] { return Rest::AltersBuiltinVirtualHost(owner, sidecar, local, Hosts(noWildcard), true); },
       "virtual host local_service on listener sidecar_v4 is built in: its domain * must stay"},
      {"built-in virtual host requiring TLS",
       [&] { return Rest::AltersBuiltinVirtualHost(owner, sidecar, local, Hosts(tlsRequired), true); },
       "virtual host local_service on listener sidecar_v4 is built in: its settings must stay as they are"},
      {"built-in virtual host sent without replace",
       [&] { return Rest::AltersBuiltinVirtualHost(owner, sidecar, local, Hosts(narrowed), false); }, std::nullopt},
      {"a second wildcard", [&] { return Rest::TakesBuiltinDomain(owner, https, any, Hosts(wildcard)); },
       "domain * of virtual host wildcard is served by the built-in virtual host local_service on listener "
       "edge_https_v4"},
      {"the built-in one's own wildcard", [&] { return Rest::TakesBuiltinDomain(owner, https, any, Hosts(widened)); },
       std::nullopt},
      {"other domains", [&] { return Rest::TakesBuiltinDomain(owner, https, any, Hosts(other)); }, std::nullopt},
      {"built-in domain removed",
       [&] { return Rest::RemovesBuiltinDomain(owner, https, any, ADS::kLocalServiceHost, "*"); },
       "domain * of virtual host local_service on listener edge_https_v4 is built in"},
      {"added domain removed",
       [&] { return Rest::RemovesBuiltinDomain(owner, https, any, ADS::kLocalServiceHost, "more.test"); },
       std::nullopt},
      {"built-in route removed",
       [&] {
         // /x/ is no route of the host and passes; the refusal names only the built-in text.
         return Rest::RemovesBuiltinRoute(owner, sidecar, local, ADS::kLocalServiceHost,
                                          std::vector<std::string>{"/x/", ADS::kRestClusterName});
       },
       "route /quillproxy/rest/ of virtual host local_service on listener sidecar_v4 is built in"},
      {"all routes of a built-in virtual host with routes",
       [&] { return Rest::RemovesBuiltinRoute(owner, sidecar, local, ADS::kLocalServiceHost, std::nullopt); },
       "route " + sidecarHost.routes.begin()->second.match.Text() +
           " of virtual host local_service on listener sidecar_v4 is built in"},
      {"all routes of a built-in virtual host without any",
       [&] { return Rest::RemovesBuiltinRoute(owner, https, any, ADS::kLocalServiceHost, std::nullopt); },
       std::nullopt},
      {"other route removed",
       [&] {
         // Removing a route the built-in host does not have is allowed.
         return Rest::RemovesBuiltinRoute(owner, sidecar, local, ADS::kLocalServiceHost,
                                          std::vector<std::string>{"/x/"});
       },
       std::nullopt},
      {"built-in route sent as it is",
       [&] { return Rest::AltersBuiltinRoute(owner, sidecar, local, ADS::kLocalServiceHost, Routes({restRoute})); },
       std::nullopt},
      {"built-in route to another cluster",
       [&] {
         // The new route passes; the refusal comes from reRouted, which keeps the built-in match
         // but points at another cluster.
         return Rest::AltersBuiltinRoute(owner, sidecar, local, ADS::kLocalServiceHost,
                                         Routes({RouteTo("/new/", "added"), reRouted}));
       },
       "route " + restRoute.match.Text() + " of virtual host local_service on listener sidecar_v4 is built in"},
      {"route added to a built-in virtual host",
       [&] {
         // A route added beside the built-in ones, with a match of its own, is allowed.
         return Rest::AltersBuiltinRoute(owner, sidecar, local, ADS::kLocalServiceHost,
                                         Routes({RouteTo("/new/", "added")}));
       },
       std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    // An expected nullopt must meet no refusal at all, and an expected text must match the refusal
    // in full.
    EXPECT_EQ(row.check(), row.reason);
  }
}

}  // namespace
