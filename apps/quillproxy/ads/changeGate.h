// The door every configuration change passes before it is committed: what
// the change makes the data plane get is translated as the push translates
// it and checked against the xDS API's validation annotations, RE2 and the
// data plane's own rules (envoyValidation.h). A change the data plane
// refuses would stay in the model and hold up every later push, so it is
// refused here, before anything changes.
//
// What the data plane gets of a virtual host or route is not only the record
// itself: the built-in configuration wins the merge, so a route under the
// key of a built-in route of its virtual host never reaches it; and a route
// on an edge HTTPS listener also reaches the sidecar listener of its family,
// as the mirror rewrites it. Only the records the change brings are checked,
// so the cost grows with the change, not with the configuration.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "apps/quillproxy/ads/envoyValidation.h"
#include "ombrix/http/clusterRecords.h"
#include "ombrix/http/routeRecords.h"

namespace QuillProxy {
namespace ADS {

// Where a virtual-host or route change lands.
struct ChangePlace {
  std::string listener;
  // The built-in virtual hosts of the listener's chain, by name.
  Ombrix::Http::VirtualHostMap builtinHosts;
};

// What a check found. The refusal is the first broken rule as "<field
// path>: <rule>", or nothing when the data plane would take what the change
// makes it get. Paths start at the record ("routes[/app].route.prefix_rewrite:
// ..."), and name the sidecar's copy of a route when that breaks the rule
// ("routes[/app](sidecar_v4 copy).request_headers_to_add: ..."); values
// quoted in them are client text. The first refusal ends the check.
struct GateVerdict {
  std::optional<std::string> refusal;
  // How long RE2 took over the change's regular expressions, as the clock
  // read it: for the log, never part of the verdict.
  std::chrono::steady_clock::duration regexTime{};
};

GateVerdict CheckVirtualHost(const Ombrix::Http::VirtualHost& virtualHost, const ChangePlace& place = {},
                             const RegexClock& clock = SteadyRegexClock());
// Several at once: paths start with "virtual_hosts[<name>]".
GateVerdict CheckVirtualHosts(const Ombrix::Http::VirtualHostMap& virtualHosts, const ChangePlace& place = {},
                              const RegexClock& clock = SteadyRegexClock());
// Routes for the virtual host of that name.
GateVerdict CheckRoutes(const Ombrix::Http::RouteMap& routes, const std::string& virtualHost = {},
                        const ChangePlace& place = {}, const RegexClock& clock = SteadyRegexClock());
GateVerdict CheckCluster(const Ombrix::Http::Cluster& cluster);
// Several at once: paths start with "clusters[<name>]".
GateVerdict CheckClusters(const Ombrix::Http::ClusterMap& clusters);
// A domain given on its own, as a virtual host would carry it.
GateVerdict CheckDomain(const std::string& domain);

}  // namespace ADS
}  // namespace QuillProxy
