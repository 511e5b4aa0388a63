#include "apps/quillproxy/ads/configurationMerge.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/builtinRoutes.h"

namespace QuillProxy {
namespace ADS {

using namespace Ombrix::Http;

namespace {

constexpr ConnectionSourceType kSourceTypes[] = {ConnectionSourceType::ANY, ConnectionSourceType::LOCAL,
                                                 ConnectionSourceType::EXTERNAL};
constexpr char kForwardedProtoHeader[] = "x-forwarded-proto";

void AppendMissingDomains(std::vector<std::string>& base, const std::vector<std::string>& other) {
  for (const std::string& domain : other) {
    if (std::find(base.begin(), base.end(), domain) == base.end()) {
      base.push_back(domain);
    }
  }
}

void MergePerFilterConfigOf(Boxed<PerFilterConfig>& base, const Boxed<PerFilterConfig>& other) {
  if (!base) {
    base = other;
  } else if (other) {
    MergePerFilterConfig(*base, *other);
  }
}

void MirrorVirtualHostRoutes(const VirtualHost& source, VirtualHost& target, const std::string& prefix,
                             const MirrorSettings& settings) {
  AppendMissingDomains(target.domains, source.domains);
  for (const auto& [key, route] : source.routes) {
    if (std::optional<Route> mirror = MirrorRoute(route, prefix, settings)) {
      InsertRoute(target.routes, target.route_key_index, std::move(*mirror));
    }
  }
  MergePerFilterConfigOf(target.per_filter_config, source.per_filter_config);
}

void MirrorListener(ListenerMap& listeners, const std::string& httpsName, const std::string& sidecarName,
                    const MirrorSettings& settings) {
  auto https = listeners.find(httpsName);
  auto sidecar = listeners.find(sidecarName);
  if (https == listeners.end() || sidecar == listeners.end() || sidecar->second.filter_chains.empty()) {
    return;
  }
  NetworkFilter* targetEntry = FindConnectionManagerEntry(sidecar->second.filter_chains.front());
  if (targetEntry == nullptr) {
    return;
  }
  VirtualHostMap& targets = std::get<HttpConnectionManagerConfig>(targetEntry->config).route_config.virtual_hosts;
  for (const FilterChain& chain : https->second.filter_chains) {
    const NetworkFilter* sourceEntry = FindConnectionManagerEntry(chain);
    if (sourceEntry == nullptr) {
      continue;
    }
    const auto& sources = std::get<HttpConnectionManagerConfig>(sourceEntry->config).route_config.virtual_hosts;
    for (const auto& [name, source] : sources) {
      auto target = targets.find(name);
      if (target == targets.end()) {
        target = targets
                     .emplace(name, VirtualHost(name, source.domains, {}, TlsRequirementType::NONE,
                                                source.per_filter_config))
                     .first;
      }
      MirrorVirtualHostRoutes(source, target->second, settings.http1Prefix, settings);
      MirrorVirtualHostRoutes(source, target->second, settings.http2Prefix, settings);
    }
  }
}

// Owner is how the merge received the other side: an lvalue reference when
// it must stay as it is (its parts are copied), a plain type when the caller
// gave it up (its parts are moved).
template <class Owner, class Member>
decltype(auto) Take(Member& member) {
  if constexpr (std::is_lvalue_reference_v<Owner>) {
    return static_cast<const Member&>(member);
  } else {
    return std::move(member);
  }
}

template <class Host>
void MergeHost(VirtualHost& base, Host&& other) {
  AppendMissingDomains(base.domains, other.domains);
  for (const auto& [key, route] : other.routes) {
    AddRouteKey(base.route_key_index, route.match.Text(), key);
  }
  if constexpr (std::is_lvalue_reference_v<Host>) {
    for (const auto& entry : other.routes) {
      base.routes.insert(entry);  // a key base holds keeps base's route
    }
  } else {
    base.routes.merge(other.routes);  // splices only the keys base lacks
  }
  MergePerFilterConfigOf(base.per_filter_config, other.per_filter_config);
}

template <class Hosts>
void MergeHosts(Hosts&& other, VirtualHostMap& base) {
  for (auto& [name, host] : other) {
    auto target = base.find(name);
    if (target == base.end()) {
      base.emplace(name, Take<Hosts>(host));
    } else {
      MergeHost(target->second, Take<Hosts>(host));
    }
  }
}

template <class Chains>
void MergeChains(Chains&& other, std::vector<FilterChain>& base) {
  for (ConnectionSourceType type : kSourceTypes) {
    auto* source = FindFilterChain(other, type);
    if (source == nullptr) {
      continue;
    }
    FilterChain* target = FindFilterChain(base, type);
    if (target == nullptr) {
      base.push_back(Take<Chains>(*source));
      continue;
    }
    auto* sourceEntry = FindConnectionManagerEntry(*source);
    if (sourceEntry == nullptr) {
      continue;
    }
    NetworkFilter* targetEntry = FindConnectionManagerEntry(*target);
    if (targetEntry == nullptr) {
      target->filters.push_back(Take<Chains>(*sourceEntry));
      continue;
    }
    auto& sourceHosts = std::get<HttpConnectionManagerConfig>(sourceEntry->config).route_config.virtual_hosts;
    MergeHosts(Take<Chains>(sourceHosts),
                       std::get<HttpConnectionManagerConfig>(targetEntry->config).route_config.virtual_hosts);
  }
}

template <class Listeners>
void MergeListenerMaps(ListenerMap& base, Listeners&& other) {
  for (auto& [name, listener] : base) {
    auto match = other.find(name);
    if (match != other.end()) {
      MergeChains(Take<Listeners>(match->second.filter_chains), listener.filter_chains);
    }
  }
  for (auto& [name, listener] : other) {
    if (base.find(name) == base.end()) {
      base.emplace(name, Take<Listeners>(listener));
    }
  }
}

}  // namespace

void MergeListeners(ListenerMap& base, const ListenerMap& other) { MergeListenerMaps(base, other); }
void MergeListeners(ListenerMap& base, ListenerMap&& other) { MergeListenerMaps(base, std::move(other)); }

void MergeFilterChains(const std::vector<FilterChain>& other, std::vector<FilterChain>& base) {
  MergeChains(other, base);
}
void MergeFilterChains(std::vector<FilterChain>&& other, std::vector<FilterChain>& base) {
  MergeChains(std::move(other), base);
}

void MergeVirtualHostMap(const VirtualHostMap& other, VirtualHostMap& base) { MergeHosts(other, base); }
void MergeVirtualHostMap(VirtualHostMap&& other, VirtualHostMap& base) { MergeHosts(std::move(other), base); }

void MergeVirtualHost(VirtualHost& base, const VirtualHost& other) { MergeHost(base, other); }
void MergeVirtualHost(VirtualHost& base, VirtualHost&& other) { MergeHost(base, std::move(other)); }

void MergePerFilterConfig(PerFilterConfig& base, const PerFilterConfig& other) {
  auto fill = [](auto& mine, const auto& theirs) {
    if (!mine) {
      mine = theirs;
    }
  };
  fill(base.smart_card, other.smart_card);
  fill(base.throttler, other.throttler);
  fill(base.ext_router, other.ext_router);
  fill(base.ext_cluster, other.ext_cluster);
  fill(base.dynamic_forward_proxy, other.dynamic_forward_proxy);
}

bool IsMirrored(const Route& route) {
  const auto* action = std::get_if<RouteAction>(&route.action);
  return action == nullptr || (!action->regex_rewrite && !action->IsClusterHeader());
}

std::optional<Route> MirrorRoute(const Route& source, const std::string& prefix, const MirrorSettings& settings) {
  if (!IsMirrored(source)) {
    return std::nullopt;
  }
  Route mirror = source;
  if (auto* action = std::get_if<RouteAction>(&mirror.action)) {
    if (action->prefix_rewrite.empty()) {
      action->prefix_rewrite = mirror.match.Text();  // the upstream still sees the unprefixed path
    }
    if (!action->host_rewrite) {
      action->host_rewrite = settings.hostRewrite;
    }
    if (!mirror.header_options) {
      mirror.header_options = HeaderOptions();
    }
    mirror.header_options->request_headers_to_add.push_back({kForwardedProtoHeader, "https", false});
    if (!mirror.per_filter_config) {
      mirror.per_filter_config = PerFilterConfig();
    }
    mirror.per_filter_config->ext_router = ClusterSourcePerRouteConfig{action->target, std::nullopt};
    action->SetClusterHeader(kExtRouterClusterHeader);
  }
  mirror.match.MutableText().insert(0, prefix);
  return mirror;
}

MirrorSettings MakeMirrorSettings(const std::string& pnid, int32_t httpsPort) {
  const std::string hostAndPort = pnid + "/" + std::to_string(httpsPort);
  return MirrorSettings{std::string(kExternalCorribPrefix) + "1/" + hostAndPort,
                        std::string(kExternalCorribPrefix) + "2/" + hostAndPort,
                        HostRewriteLiteral{pnid + ":" + std::to_string(httpsPort)}};
}

void MirrorSidecarRoutes(ListenerMap& listeners, const MirrorSettings& settings, bool ipv4Bound, bool ipv6Bound) {
  if (ipv4Bound) {
    MirrorListener(listeners, kEdgeHttpsV4, kSidecarV4, settings);
  }
  if (ipv6Bound) {
    MirrorListener(listeners, kEdgeHttpsV6, kSidecarV6, settings);
  }
}

}  // namespace ADS
}  // namespace QuillProxy
