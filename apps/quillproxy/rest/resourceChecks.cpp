/*
 * Shared helpers for the configuration REST resources: reading the resource name, query and JSON
 * body, and checking a change against the proxy configurations before it is applied. Domain checks
 * compare case-insensitively through LowerCased and look only at the virtual hosts of the filter
 * chain a listener picks for a connection source type. Cluster checks consult the default, active,
 * endpoints and auto-expire configurations of the ConfigurationOwner, which ControllerOf requires
 * the ADS to be.
 */
#include "apps/quillproxy/rest/resourceChecks.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "apps/quillproxy/ads/servedRoutes.h"
#include "ombrix/exception.h"

namespace QuillProxy {
namespace Rest {

using namespace Ombrix::Http;

// Each byte goes to tolower as unsigned char, as the C library requires for values above 127;
// lowering follows the current C locale.
std::string LowerCased(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// Throws when the ADS is not a ConfigurationOwner, so callers use the reference without a null
// check.
ConfigurationOwner& ControllerOf(const RestCall& call) {
  auto* controller = dynamic_cast<ConfigurationOwner*>(&call.ads);
  if (controller == nullptr) {
    throw Ombrix::InvalidArgumentException("The configuration resources need the ADS controller");
  }
  return *controller;
}

// A missing name comes back as an empty string, so callers test empty() for both absent and empty
// names.
std::string ResourceName(const RestCall& call) {
  return GetResourceName(call.request, call.prefix).value_or(std::string());
}

void BadUrl(const RestCall& call, std::string_view tag, std::string_view message, int level) {
  OMBRIX_LOG(call.handler.GetLogger(), level, "%1 %2", tag, message);
  SendRestError(call.response, kInvalidUri);
}

// No source_type parameter means ANY. A present one must match one of the four names exactly, case
// included, so "local" is refused with an invalid-URI error.
bool ReadSourceType(const RestCall& call, std::string_view tag, const std::optional<QueryParams>& query,
                    ConnectionSourceType& out) {
  std::string name;
  if (!GetQueryParam(query, kSourceTypeKey, name)) {
    out = ConnectionSourceType::ANY;
    return true;
  }
  if (name != "ANY" && name != "LOCAL" && name != "SAME" && name != "EXTERNAL") {
    OMBRIX_LOG(call.handler.GetLogger(), Ombrix::Logging::kError, "%1 Bad URL. Invalid source_type value: %2.", tag,
               name);
    SendRestError(call.response, kInvalidUri);
    return false;
  }
  out = SourceTypeFromName(name);
  return true;
}

// Only three codes have a reason phrase; any other yields an empty string.
const char* StatusReason(ResponseCode status) {
  switch (status) {
    case ResponseCode::BadRequest:
      return "Bad Request";
    case ResponseCode::NotFound:
      return "Not Found";
    case ResponseCode::TooManyRequests:
      return "Too Many Requests";
    default:
      return "";
  }
}

// Returns nullopt when the listener is absent, no filter chain matches the type, or the chain has
// no HTTP connection manager; otherwise a copy of the host map.
std::optional<VirtualHostMap> ChainVirtualHosts(const ProxyConfiguration& configuration, const std::string& listener,
                                                ConnectionSourceType type) {
  const Listener found = configuration.GetListener(listener);
  if (found.IsEmpty()) {
    return std::nullopt;
  }
  const FilterChain* chain = FindFilterChain(found, type);
  const HttpConnectionManagerConfig* manager = chain != nullptr ? FindConnectionManager(*chain) : nullptr;
  if (manager == nullptr) {
    return std::nullopt;
  }
  return manager->route_config.virtual_hosts;
}

// A listener or chain that is missing counts as no clash.
bool DomainTaken(const ProxyConfiguration& configuration, const std::string& listener, ConnectionSourceType type,
                 const std::string& domain) {
  const std::optional<VirtualHostMap> hosts = ChainVirtualHosts(configuration, listener, type);
  if (!hosts) {
    return false;
  }
  const std::string wanted = LowerCased(domain);
  for (const auto& [name, host] : *hosts) {
    for (const std::string& held : host.domains) {
      if (LowerCased(held) == wanted) {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::string> ClashingDomain(const ProxyConfiguration& configuration, const std::string& listener,
                                          ConnectionSourceType type, const VirtualHostMap& incoming, bool replace) {
  const VirtualHostMap held = ChainVirtualHosts(configuration, listener, type).value_or(VirtualHostMap());
  std::set<std::string> taken;
  for (const auto& [name, host] : held) {
    if (replace && incoming.count(name) != 0) {
      continue;  // its domains go with it
    }
    for (const std::string& domain : host.domains) {
      taken.insert(LowerCased(domain));
    }
  }
  for (const auto& [name, host] : incoming) {
    if (!replace && held.count(name) != 0) {
      continue;  // kept as it is
    }
    for (const std::string& domain : host.domains) {
      if (!taken.insert(LowerCased(domain)).second) {
        return domain;
      }
    }
  }
  return std::nullopt;
}

// Empty both when the chain or host is missing and when the host has no routes; callers cannot
// tell these apart.
std::vector<std::string> RouteMatchTexts(const ProxyConfiguration& configuration, const std::string& listener,
                                         ConnectionSourceType type, const std::string& virtualHost) {
  std::vector<std::string> texts;
  const std::optional<VirtualHostMap> hosts = ChainVirtualHosts(configuration, listener, type);
  if (!hosts) {
    return texts;
  }
  const auto host = hosts->find(virtualHost);
  if (host == hosts->end()) {
    return texts;
  }
  for (const auto& [key, route] : host->second.routes) {
    texts.push_back(route.match.Text());
  }
  return texts;
}

// A cluster is known when any of the four configurations has one of that name; an empty name from
// GetCluster means absent.
bool ClusterKnown(ConfigurationOwner& controller, const std::string& name) {
  for (const auto& configuration : {controller.GetDefaultConfiguration(), controller.GetActiveConfiguration(),
                                    controller.GetEndpointsConfiguration(), controller.GetAutoExpireConfiguration()}) {
    if (configuration && !configuration->GetCluster(name).name.empty()) {
      return true;
    }
  }
  return false;
}

// Actions that are not RouteAction, and routes taking their cluster from a header, are not
// checked.
std::optional<std::string> UnknownRouteCluster(ConfigurationOwner& controller, const RouteMap& routes) {
  for (const auto& [key, route] : routes) {
    const auto* action = std::get_if<RouteAction>(&route.action);
    if (action != nullptr && !action->IsClusterHeader() && !ClusterKnown(controller, action->target)) {
      return action->target;
    }
  }
  return std::nullopt;
}

// A name is leaving only if the active configuration has it and none of the default, endpoints or
// auto-expire configurations does, since another configuration still supplies it otherwise.
std::optional<ADS::StrandedRoute> ClusterStillRouted(ConfigurationOwner& controller,
                                                     const std::vector<std::string>& names) {
  const ProxyConfiguration& active = *controller.GetActiveConfiguration();
  std::set<std::string> leaving;
  for (const std::string& name : names) {
    if (active.GetCluster(name).name.empty()) {
      continue;
    }
    bool elsewhere = false;
    for (const auto& other : {controller.GetDefaultConfiguration(), controller.GetEndpointsConfiguration(),
                              controller.GetAutoExpireConfiguration()}) {
      elsewhere = elsewhere || (other && !other->GetCluster(name).name.empty());
    }
    if (!elsewhere) {
      leaving.insert(name);
    }
  }
  // Only the routes Envoy gets count: one that the merge shadows, or one
  // held back, never reaches it.
  return ADS::FirstServedRouteNaming(
      EnvoyAds::Configurations{controller.GetDefaultConfiguration(), controller.GetActiveConfiguration(),
                               controller.GetEndpointsConfiguration(), controller.GetAutoExpireConfiguration(),
                               controller.GetHeldBackRoutes()},
      leaving);
}

bool ReadBody(const RestCall& call, std::string_view tag, rapidjson::Document& document) {
  return ParseRequestJson(call.handler.GetLogger(), tag, ReadRequestBody(call.request), document);
}

// Neither this nor ReadBody writes a reply; on false the caller must send the error.
bool ReadObjectBody(const RestCall& call, std::string_view tag, rapidjson::Document& document) {
  if (!ReadBody(call, tag, document)) {
    return false;
  }
  if (!document.IsObject()) {
    OMBRIX_LOG(call.handler.GetLogger(), Ombrix::Logging::kError, "%1 Invalid json received: not an object", tag);
    return false;
  }
  return true;
}


}  // namespace Rest
}  // namespace QuillProxy
