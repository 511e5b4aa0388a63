// The door every configuration change passes before it is committed: the
// records it adds or replaces are translated as the push translates them and
// checked against the xDS API's validation annotations and RE2. A change the
// data plane refuses would stay in the model and hold up every later push,
// so it is refused here, before anything changes.
#pragma once

#include <optional>
#include <string>

#include "ombrix/http/clusterRecords.h"
#include "ombrix/http/routeRecords.h"

namespace QuillProxy {
namespace ADS {

// Each returns the first broken rule as "<field path>: <rule>", or nullopt
// when the data plane would take the record. Paths start at the record
// ("routes[/app].route.prefix_rewrite: ..."); values quoted in them are
// client text.
std::optional<std::string> CheckVirtualHost(const Ombrix::Http::VirtualHost& virtualHost);
// Several at once: paths start with "virtual_hosts[<name>]".
std::optional<std::string> CheckVirtualHosts(const Ombrix::Http::VirtualHostMap& virtualHosts);
std::optional<std::string> CheckRoutes(const Ombrix::Http::RouteMap& routes);
std::optional<std::string> CheckCluster(const Ombrix::Http::Cluster& cluster);
// Several at once: paths start with "clusters[<name>]".
std::optional<std::string> CheckClusters(const Ombrix::Http::ClusterMap& clusters);
// A domain given on its own, as a virtual host would carry it.
std::optional<std::string> CheckDomain(const std::string& domain);

}  // namespace ADS
}  // namespace QuillProxy
