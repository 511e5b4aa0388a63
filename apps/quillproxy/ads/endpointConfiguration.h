// The endpoint map turned into proxy configuration: a cluster per mapping
// that needs one, and on each built-in listener the "local_service" routes
// that lead a mapping's URL to its cluster, a tunnel or a redirect. Also the
// auto-expire configuration's listeners and cluster.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/quillproxy/endpoints/mapping.h"
#include "apps/quillproxy/endpoints/proxyMapping.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"

namespace QuillProxy {
namespace ADS {

// Refresh rates of the DNS-resolved endpoint clusters.
inline constexpr Ombrix::Http::Milliseconds kLocalhostDnsRefreshRate{61000};
inline constexpr Ombrix::Http::Milliseconds kRemoteDnsRefreshRate{19000};

// Where a mapping leads, read from its data once per rebuild.
struct EndpointTarget {
  std::string host;  // empty for pipes, local ports and bare-port redirects
  int32_t port = 0;  // 0 for pipes and ticket tunnels
  std::string path;  // remote rewrite path, or the pipe path
};

// The target of a mapping, or nothing when its data cannot be served (the
// reason is logged, naming the mapping); such a mapping gets neither cluster
// nor routes. tcpforward lines, which need neither, also give nothing.
std::optional<EndpointTarget> ResolveEndpointTarget(const Mapping& mapping, const Ombrix::Logging::Logger& logger);

// The cluster of a mapping with a valid target, named by its URL; nothing
// for the types that route without one (ticket tunnels, redirects).
std::optional<Ombrix::Http::Cluster> MakeEndpointCluster(const Mapping& mapping, const EndpointTarget& target);

// What the listener sides need besides the map.
struct EndpointRouteSettings {
  int32_t httpsPort = 443;
  // Put on the HTTPS routes of mappings that request a client certificate.
  std::optional<Ombrix::Http::SmartCardConfig> smartCard;
  bool ipv4Bound = false;  // sidecar_v4 gets routes
  bool ipv6Bound = false;  // sidecar_v6 gets routes
};

// Adds the cluster of every mapping that needs one; a refused cluster is
// logged on logger.
void AddEndpointClusters(const Ombrix::Logging::Logger& logger, Ombrix::Http::ProxyConfiguration& configuration,
                         const ProxyMapping& mapping);

// Whether AddEndpointClusters would add a cluster of that name for the map.
bool MapProvidesCluster(const ProxyMapping& mapping, const std::string& name);

// What the endpoint map makes of the built-in listeners.
struct EndpointConfiguration {
  Ombrix::Http::ListenerMap listeners;
  Ombrix::Http::ClusterMap clusters;
};

// The clusters of the map, and listeners with every virtual host replaced by
// the "local_service" routes of the map. Listeners that listeners lacks are
// skipped. Works on its own copies: nothing is served until installed.
EndpointConfiguration BuildEndpointConfiguration(const Ombrix::Logging::Logger& logger,
                                                 Ombrix::Http::ListenerMap listeners, const ProxyMapping& mapping,
                                                 const EndpointRouteSettings& settings);

// Makes built the configuration's listeners and clusters; returns the
// listeners it replaced.
Ombrix::Http::ListenerMap InstallEndpointConfiguration(Ombrix::Http::ProxyConfiguration& configuration,
                                                       EndpointConfiguration built);

// Takes a listener the configuration no longer holds; null for none.
using ListenerRelease = std::function<void(std::shared_ptr<const Ombrix::Http::Listener>)>;

// Both in one, listener by listener: configuration ends up with the clusters
// of the map and with listeners, built as BuildEndpointConfiguration builds
// them, in place of those it held; each listener it held goes to release as
// soon as it is out. New clusters go in first and stale ones last, so every
// listener served meanwhile, old or new, finds its clusters; clustersIn, when
// given, runs once the new ones are in, before any listener is built.
void RebuildEndpointConfiguration(const Ombrix::Logging::Logger& logger,
                                  Ombrix::Http::ProxyConfiguration& configuration,
                                  const Ombrix::Http::ListenerMap& listeners, const ProxyMapping& mapping,
                                  const EndpointRouteSettings& settings, const ListenerRelease& release,
                                  const std::function<void()>& clustersIn = {});

// The same from the configuration's own listeners, the replaced ones freed
// at once.
void RebuildEndpointConfiguration(const Ombrix::Logging::Logger& logger,
                                  Ombrix::Http::ProxyConfiguration& configuration, const ProxyMapping& mapping,
                                  const EndpointRouteSettings& settings);

// The routes one mapping gets on one listener side, added to routes.
// action is the side's connect action.
void AddMappingRoutes(Ombrix::Http::RouteMap& routes, const Mapping& mapping, const EndpointTarget& target,
                      Ombrix::Http::ConnectionSourceType sourceType, int32_t action,
                      const EndpointRouteSettings& settings,
                      const std::optional<Ombrix::Http::PerFilterConfig>& perFilterConfig);

// Each listener of source with its chains and filters, but every connection
// manager rebuilt with the built-in timeouts, no access log and its virtual
// hosts emptied of routes. Listener filters are not copied.
void CopyListenersWithoutRoutes(const Ombrix::Http::ProxyConfiguration& source,
                                Ombrix::Http::ProxyConfiguration& destination);

// "Auto-Expire-Cluster": a local mapping to the REST port.
Ombrix::Ref<Mapping> MakeAutoExpireMapping(int32_t restPort);

}  // namespace ADS
}  // namespace QuillProxy
