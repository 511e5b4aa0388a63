// Which routes that Envoy gets name which clusters. A change must not take
// away a cluster such a route names: Envoy would refuse the listener and
// every later push with it. Only the merge the push makes tells which
// routes Envoy gets: a route that another configuration's shadows, or one
// held back, is not among them.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "apps/quillproxy/ads/ads.h"
#include "apps/quillproxy/ads/mergedConfiguration.h"
#include "ombrix/http/proxyConfiguration.h"

namespace QuillProxy {
namespace ADS {

// Every route of the listener's connection managers, in every chain, with
// its virtual host.
void ForEachRoute(const Ombrix::Http::Listener& listener,
                  const std::function<void(const std::string& virtualHost, const Ombrix::Http::Route& route)>& visit);

// Every route of the configuration that names its cluster, in every chain,
// with its listener and virtual host; a target taken from a header is
// Envoy's to find. The listeners are read as held, uncopied.
void ForEachClusterRoute(const Ombrix::Http::ProxyConfiguration& configuration,
                         const std::function<void(const std::string& listener, const std::string& virtualHost,
                                                  const Ombrix::Http::Route& route, const std::string& cluster)>& visit);

// The clusters those routes name, each once.
std::set<std::string> RoutedClusters(const Ombrix::Http::ProxyConfiguration& configuration);

// The first route of the merge of the configurations, as the push makes it,
// that names one of clusters; nothing when none does. Only the listeners
// that hold such a route are merged.
std::optional<StrandedRoute> FirstServedRouteNaming(const EnvoyAds::Configurations& configurations,
                                                    const std::set<std::string>& clusters);

}  // namespace ADS
}  // namespace QuillProxy
