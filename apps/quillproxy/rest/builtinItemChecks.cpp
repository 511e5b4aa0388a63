/*
 * Checks REST changes against the controller's default (built-in) configuration. Each check
 * returns a reason naming the first built-in cluster, virtual host, domain or route that the
 * change would remove or alter, or nullopt when all are kept. With no default configuration every
 * check passes. RefuseOperation turns a reason into a logged error and a BadRequest response.
 * Domains compare through LowerCased; clusters and routes count as unchanged when equal or when
 * their JSON texts match.
 */
#include "apps/quillproxy/rest/builtinItemChecks.h"

#include <algorithm>
#include <cctype>

#include "apps/quillproxy/rest/json/clustersJson.h"
#include "apps/quillproxy/rest/json/routeJson.h"
#include "apps/quillproxy/rest/resourceChecks.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {
namespace Rest {

using namespace Ombrix::Http;

namespace {

// Both sides go through LowerCased: wanted once, each held domain per comparison. So "Example.COM"
// and "example.com" count as the same domain.
bool HasDomain(const std::vector<std::string>& domains, const std::string& domain) {
  const std::string wanted = LowerCased(domain);
  return std::any_of(domains.begin(), domains.end(),
                     [&wanted](const std::string& held) { return LowerCased(held) == wanted; });
}

std::string HostText(const std::string& listener, const std::string& host) {
  return "virtual host " + host + " on listener " + listener;
}

std::string RouteText(const std::string& listener, const std::string& host, const Route& route) {
  return "route " + route.match.Text() + " of " + HostText(listener, host);
}

// Writes one record with the given writer under kLeaveOutInline, so two records can be compared as
// text.
template <class Record, class Write>
std::string JsonOf(const Record& record, Write write) {
  return Json::WriteJson(Json::PrivateKeys::kLeaveOutInline, [&](Json::JsonWriter& writer) { write(writer, record); });
}

}  // namespace

// A copy of the chain's built-in virtual hosts. It is empty when there is no default configuration
// or no such chain, so callers treat both cases as having no built-in hosts.
VirtualHostMap BuiltinHosts(ConfigurationOwner& controller, const std::string& listener, ConnectionSourceType type) {
  const Ombrix::Ref<ProxyConfiguration> defaults = controller.GetDefaultConfiguration();
  if (!defaults) {
    return {};
  }
  return ChainVirtualHosts(*defaults, listener, type).value_or(VirtualHostMap());
}

// The reason is logged through LogSafe. The client gets it unchanged, after "Invalid operation: ".
void RefuseOperation(const RestCall& call, std::string_view tag, const std::string& reason) {
  OMBRIX_LOG(call.handler.GetLogger(), Ombrix::Logging::kError, "%1 %2.", tag,
             Ombrix::StringUtil::LogSafe(reason));
  SendCodeMessage(call.response, ResponseCode::BadRequest, kInvalidOperation, "Invalid operation: " + reason);
}

// == is tried first. The JSON comparison then also accepts records that differ only where their
// JSON forms agree.
bool SameAsBuiltin(const Cluster& builtin, const Cluster& incoming) {
  return builtin == incoming || JsonOf(builtin, Json::ClusterToJson) == JsonOf(incoming, Json::ClusterToJson);
}

bool SameAsBuiltin(const Route& builtin, const Route& incoming) {
  return builtin == incoming || JsonOf(builtin, Json::RouteToJson) == JsonOf(incoming, Json::RouteToJson);
}

std::optional<std::string> AltersBuiltinCluster(ConfigurationOwner& controller, const ClusterMap& incoming) {
  const Ombrix::Ref<ProxyConfiguration> defaults = controller.GetDefaultConfiguration();
  if (!defaults) {
    return std::nullopt;
  }
  // Only names found in both maps are checked. A new cluster passes; a built-in one must come back
  // unchanged.
  const std::shared_ptr<const ClusterMap> builtin = defaults->ClustersSnapshot();
  for (const auto& [name, cluster] : incoming) {
    const auto found = builtin->find(name);
    if (found != builtin->end() && !SameAsBuiltin(found->second, cluster)) {
      return "cluster " + name + " is built in";
    }
  }
  return std::nullopt;
}

std::optional<std::string> RemovesBuiltinCluster(ConfigurationOwner& controller,
                                                 const std::vector<std::string>& names) {
  const Ombrix::Ref<ProxyConfiguration> defaults = controller.GetDefaultConfiguration();
  if (!defaults) {
    return std::nullopt;
  }
  const std::shared_ptr<const ClusterMap> builtin = defaults->ClustersSnapshot();
  // The first listed name that is a built-in cluster refuses the whole removal.
  for (const std::string& name : names) {
    if (builtin->count(name) != 0) {
      return "cluster " + name + " is built in";
    }
  }
  return std::nullopt;
}

std::optional<std::string> RemovesBuiltinVirtualHost(ConfigurationOwner& controller, const std::string& listener,
                                                     ConnectionSourceType type,
                                                     const std::optional<std::string>& name) {
  const VirtualHostMap builtin = BuiltinHosts(controller, listener, type);
  for (const auto& [hostName, host] : builtin) {
    // With name nullopt every virtual host of the chain is being removed, so any built-in host
    // refuses it. With a name, only a built-in host of that name refuses it.
    if (!name || *name == hostName) {
      return HostText(listener, hostName) + " is built in";
    }
  }
  return std::nullopt;
}

std::optional<std::string> AltersBuiltinVirtualHost(ConfigurationOwner& controller, const std::string& listener,
                                                    ConnectionSourceType type, const VirtualHostMap& incoming,
                                                    bool replace) {
  // Without replace an incoming host does not overwrite a held one, so nothing built in can
  // change.
  if (!replace) {
    return std::nullopt;  // a virtual host held already is kept as it is
  }
  const VirtualHostMap builtin = BuiltinHosts(controller, listener, type);
  for (const auto& [hostName, host] : incoming) {
    const auto found = builtin.find(hostName);
    if (found == builtin.end()) {
      continue;
    }
    const VirtualHost& original = found->second;
    const std::string reason = HostText(listener, hostName) + " is built in";
    // A replacement may add domains and routes. It must keep every built-in domain, and every
    // built-in route under its key with unchanged content.
    for (const std::string& domain : original.domains) {
      if (!HasDomain(host.domains, domain)) {
        return reason + ": its domain " + domain + " must stay";
      }
    }
    for (const auto& [key, route] : original.routes) {
      const auto kept = host.routes.find(key);
      if (kept == host.routes.end() || !SameAsBuiltin(route, kept->second)) {
        return reason + ": its route " + route.match.Text() + " must stay as it is";
      }
    }
    // require_tls must always match. per_filter_config is compared only when the built-in host has
    // one, so an incoming host may add one where the built-in host has none.
    if (host.require_tls != original.require_tls ||
        (original.per_filter_config && !(host.per_filter_config == original.per_filter_config))) {
      return reason + ": its settings must stay as they are";
    }
  }
  return std::nullopt;
}

std::optional<std::string> TakesBuiltinDomain(ConfigurationOwner& controller, const std::string& listener,
                                              ConnectionSourceType type, const VirtualHostMap& incoming) {
  const VirtualHostMap builtin = BuiltinHosts(controller, listener, type);
  for (const auto& [hostName, host] : incoming) {
    // Every incoming host is checked against every built-in host of another name. Example:
    // incoming "api" with domain x.com is refused when built-in "web" holds X.com.
    for (const auto& [builtinName, builtinHost] : builtin) {
      if (builtinName == hostName) {
        continue;  // the merge joins them into one
      }
      for (const std::string& domain : host.domains) {
        if (HasDomain(builtinHost.domains, domain)) {
          return "domain " + domain + " of virtual host " + hostName + " is served by the built-in " +
                 HostText(listener, builtinName);
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> RemovesBuiltinDomain(ConfigurationOwner& controller, const std::string& listener,
                                                ConnectionSourceType type, const std::string& virtualHost,
                                                const std::string& domain) {
  const VirtualHostMap builtin = BuiltinHosts(controller, listener, type);
  const auto found = builtin.find(virtualHost);
  // Only the named built-in host is checked, so a domain of a virtual host that is not built in
  // may be removed.
  if (found != builtin.end() && HasDomain(found->second.domains, domain)) {
    return "domain " + domain + " of " + HostText(listener, virtualHost) + " is built in";
  }
  return std::nullopt;
}

std::optional<std::string> RemovesBuiltinRoute(ConfigurationOwner& controller, const std::string& listener,
                                               ConnectionSourceType type, const std::string& virtualHost,
                                               const std::optional<std::vector<std::string>>& matchTexts) {
  const VirtualHostMap builtin = BuiltinHosts(controller, listener, type);
  const auto found = builtin.find(virtualHost);
  if (found == builtin.end()) {
    return std::nullopt;
  }
  for (const auto& [key, route] : found->second.routes) {
    // matchTexts nullopt means every route of the host is being removed, so any built-in route
    // refuses it. Otherwise only a built-in route whose match text is listed refuses it.
    if (!matchTexts ||
        std::find(matchTexts->begin(), matchTexts->end(), route.match.Text()) != matchTexts->end()) {
      return RouteText(listener, virtualHost, route) + " is built in";
    }
  }
  return std::nullopt;
}

std::optional<std::string> AltersBuiltinRoute(ConfigurationOwner& controller, const std::string& listener,
                                              ConnectionSourceType type, const std::string& virtualHost,
                                              const RouteMap& incoming) {
  const VirtualHostMap builtin = BuiltinHosts(controller, listener, type);
  const auto found = builtin.find(virtualHost);
  if (found == builtin.end()) {
    return std::nullopt;
  }
  // Routes pair up by map key, not by match text. An incoming key the built-in host lacks is a new
  // route and passes.
  for (const auto& [key, route] : incoming) {
    const auto original = found->second.routes.find(key);
    if (original != found->second.routes.end() && !SameAsBuiltin(original->second, route)) {
      return RouteText(listener, virtualHost, original->second) + " is built in";
    }
  }
  return std::nullopt;
}

}  // namespace Rest
}  // namespace QuillProxy
