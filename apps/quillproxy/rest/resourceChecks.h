// What the configuration resources share: the resource name, the refusals
// of a bad URL, the strict source type, and the checks that keep a change
// from making Envoy refuse the whole listener (unknown clusters, clusters
// still routed, duplicate domains).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "apps/quillproxy/ads/ads.h"
#include "apps/quillproxy/rest/configurationOwner.h"
#include "apps/quillproxy/rest/quillCtlHandler.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/logging.h"

namespace QuillProxy {

namespace Rest {

using Logger = Ombrix::Logging::Logger;

// The controller whose configurations the resources change: the one the
// handler was built with, which also owns the configurations and resolvers.
ConfigurationOwner& ControllerOf(const RestCall& call);

// The decoded path after the prefix; empty when it cannot be decoded.
std::string ResourceName(const RestCall& call);

// Logs tag + " " + message at level and answers code 2.
void BadUrl(const RestCall& call, std::string_view tag, std::string_view message,
            int level = Ombrix::Logging::kError);

// The "source_type" value: absent is ANY; "ANY", "LOCAL", "SAME" and
// "EXTERNAL" are taken; anything else is refused with code 2 (an unknown
// name must not fall through to EXTERNAL and change that chain).
bool ReadSourceType(const RestCall& call, std::string_view tag, const std::optional<QueryParams>& query,
                    Ombrix::Http::ConnectionSourceType& out);

// The text of a status for log lines ("Not Found").
const char* StatusReason(ResponseCode status);

// The virtual hosts of the listener's first chain of that type; nullopt when
// the listener, the chain or its connection manager is missing.
// Domains are matched without regard to case.
std::string LowerCased(std::string_view text);

std::optional<Ombrix::Http::VirtualHostMap> ChainVirtualHosts(const Ombrix::Http::ProxyConfiguration& configuration,
                                                              const std::string& listener,
                                                              Ombrix::Http::ConnectionSourceType type);

// Whether a virtual host of that chain already serves domain, in any case.
bool DomainTaken(const Ombrix::Http::ProxyConfiguration& configuration, const std::string& listener,
                 Ombrix::Http::ConnectionSourceType type, const std::string& domain);

// The first domain that the incoming virtual hosts would give twice to the
// chain's route table (in any case, "*" included), against the virtual
// hosts that stay and each other; nullopt when there is none. replace says
// whether an incoming virtual host takes the place of one of its name.
std::optional<std::string> ClashingDomain(const Ombrix::Http::ProxyConfiguration& configuration,
                                          const std::string& listener, Ombrix::Http::ConnectionSourceType type,
                                          const Ombrix::Http::VirtualHostMap& incoming, bool replace);

// The match texts of the routes of a virtual host of that chain.
std::vector<std::string> RouteMatchTexts(const Ombrix::Http::ProxyConfiguration& configuration,
                                         const std::string& listener, Ombrix::Http::ConnectionSourceType type,
                                         const std::string& virtualHost);

// Whether any of the four configurations holds a cluster of that name.
bool ClusterKnown(ConfigurationOwner& controller, const std::string& name);

// The first cluster that a route names (routes that take the cluster from a
// header are exempt) and that none of the four configurations holds.
std::optional<std::string> UnknownRouteCluster(ConfigurationOwner& controller, const Ombrix::Http::RouteMap& routes);

// The first route Envoy gets that names one of the active configuration's
// clusters of those names that no other configuration provides.
std::optional<ADS::StrandedRoute> ClusterStillRouted(ConfigurationOwner& controller,
                                                     const std::vector<std::string>& names);

// Bodies.

// The body as one JSON document; false after the parse error is logged.
bool ReadBody(const RestCall& call, std::string_view tag, rapidjson::Document& document);
// The same, and the document must be an object.
bool ReadObjectBody(const RestCall& call, std::string_view tag, rapidjson::Document& document);

// The names of the clusters of a clusters document; nullopt, logged, when
// the body is not one.
std::optional<std::vector<std::string>> ReadClusterNames(const RestCall& call, std::string_view tag);
// The match texts of the routes of a routes document, in map order.
std::optional<std::vector<std::string>> ReadRouteMatchTexts(const RestCall& call, std::string_view tag);
// The cluster in the form the proxy's own filters read.
std::string EnvoyClusterText(const Ombrix::Http::Cluster& cluster);

}  // namespace Rest
}  // namespace QuillProxy
