/*
 * Walks the routes of listeners to find which clusters they name. ForEachRoute visits every route
 * of every chain's connection manager, and ForEachClusterRouteOf keeps only route actions with a
 * fixed target. ForEachClusterRoute applies that to each listener snapshot of a configuration, and
 * RoutedClusters gathers the named clusters. FirstServedRouteNaming first scans the four
 * configurations unmerged to find candidate listeners, then merges only those and returns the
 * first match the merged result holds.
 */
#include "apps/quillproxy/ads/servedRoutes.h"

#include <memory>
#include <utility>
#include <variant>

namespace QuillProxy {
namespace ADS {

using namespace Ombrix::Http;

namespace {

// Routes whose action is not a RouteAction, or whose cluster comes from a header, never reach
// visit.
template <class Visit>
void ForEachClusterRouteOf(const Listener& listener, Visit&& visit) {
  ForEachRoute(listener, [&](const std::string& hostName, const Route& route) {
    const auto* action = std::get_if<RouteAction>(&route.action);
    if (action != nullptr && !action->IsClusterHeader()) {
      visit(hostName, route, action->target);
    }
  });
}

}  // namespace

void ForEachRoute(const Listener& listener,
                  const std::function<void(const std::string& virtualHost, const Route& route)>& visit) {
  for (const FilterChain& chain : listener.filter_chains) {
    // A chain without a connection manager carries no routes and is skipped.
    const HttpConnectionManagerConfig* manager = FindConnectionManager(chain);
    if (manager == nullptr) {
      continue;
    }
    for (const auto& [hostName, host] : manager->route_config.virtual_hosts) {
      for (const auto& [key, route] : host.routes) {
        visit(hostName, route);
      }
    }
  }
}

void ForEachClusterRoute(const ProxyConfiguration& configuration,
                         const std::function<void(const std::string& listener, const std::string& virtualHost,
                                                  const Route& route, const std::string& cluster)>& visit) {
  // The stamps only supply listener names; a name whose snapshot comes back null is passed over.
  for (const auto& [name, stamp] : configuration.ListenerStamps()) {
    if (const std::shared_ptr<const Listener> listener = configuration.ListenerSnapshot(name)) {
      // name is bound by explicit reference because a structured binding cannot be captured
      // directly before C++20.
      ForEachClusterRouteOf(*listener, [&, &name = name](const std::string& host, const Route& route,
                                                         const std::string& cluster) {
        visit(name, host, route, cluster);
      });
    }
  }
}

std::set<std::string> RoutedClusters(const ProxyConfiguration& configuration) {
  std::set<std::string> clusters;
  ForEachClusterRoute(configuration, [&](const std::string&, const std::string&, const Route&,
                                         const std::string& cluster) { clusters.insert(cluster); });
  return clusters;
}

std::optional<StrandedRoute> FirstServedRouteNaming(const EnvoyAds::Configurations& configurations,
                                                    const std::set<std::string>& clusters) {
  // With no clusters nothing can match, so both the scan and the merge are skipped.
  if (clusters.empty()) {
    return std::nullopt;
  }
  std::set<std::string> listeners;
  for (const auto* configuration :
       {&configurations.defaults, &configurations.active, &configurations.endpoints, &configurations.autoExpire}) {
    // This pass only narrows the listeners to merge: one found here may still yield nothing once
    // merged, since its route may be shadowed or held back.
    ForEachClusterRoute(**configuration, [&](const std::string& listener, const std::string&, const Route&,
                                             const std::string& cluster) {
      if (clusters.count(cluster) != 0) {
        listeners.insert(listener);
      }
    });
  }
  // No unmerged listener names a cluster, so no merged one can either.
  if (listeners.empty()) {
    return std::nullopt;
  }
  // The sidecar copies take their cluster from a header: no mirror needed.
  const EnvoyAds::MergedConfigurationSource merge(configurations, MirrorSettings{},
                                                  [] { return std::make_pair(false, false); });
  std::optional<StrandedRoute> found;
  // The first match in MergedListeners' order wins; the check on found ignores later matches in
  // the same listener, and the break stops at it.
  for (const auto& [name, listener] : merge.MergedListeners(listeners)) {
    ForEachClusterRouteOf(listener, [&, &name = name](const std::string& host, const Route& route,
                                                    const std::string& cluster) {
      if (!found && clusters.count(cluster) != 0) {
        found = StrandedRoute{name, host, route.match.Text(), cluster};
      }
    });
    if (found) {
      break;
    }
  }
  return found;
}

}  // namespace ADS
}  // namespace QuillProxy
