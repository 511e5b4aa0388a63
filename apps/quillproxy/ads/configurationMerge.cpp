#include "apps/quillproxy/ads/configurationMerge.h"

#include <algorithm>
#include <optional>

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

void MergePerFilterConfigOf(std::optional<PerFilterConfig>& base, const std::optional<PerFilterConfig>& other) {
  if (!base) {
    base = other;
  } else if (other) {
    MergePerFilterConfig(*base, *other);
  }
}

// The sidecar's copy of an HTTPS route, or nothing for a route the sidecar
// cannot hand on by cluster name.
std::optional<Route> MirrorRoute(const Route& source, const std::string& prefix, const MirrorSettings& settings) {
  Route mirror = source;
  if (auto* action = std::get_if<RouteAction>(&mirror.action)) {
    if (action->regex_rewrite || action->IsClusterHeader()) {
      return std::nullopt;
    }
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

}  // namespace

void MergeListeners(ListenerMap& base, const ListenerMap& other) {
  for (auto& [name, listener] : base) {
    auto match = other.find(name);
    if (match != other.end()) {
      MergeFilterChains(match->second.filter_chains, listener.filter_chains);
    }
  }
  for (const auto& [name, listener] : other) {
    base.emplace(name, listener);  // only names base lacks
  }
}

void MergeFilterChains(const std::vector<FilterChain>& other, std::vector<FilterChain>& base) {
  for (ConnectionSourceType type : kSourceTypes) {
    const FilterChain* source = FindFilterChain(other, type);
    if (source == nullptr) {
      continue;
    }
    FilterChain* target = FindFilterChain(base, type);
    if (target == nullptr) {
      base.push_back(*source);
      continue;
    }
    const NetworkFilter* sourceEntry = FindConnectionManagerEntry(*source);
    if (sourceEntry == nullptr) {
      continue;
    }
    NetworkFilter* targetEntry = FindConnectionManagerEntry(*target);
    if (targetEntry == nullptr) {
      target->filters.push_back(*sourceEntry);
      continue;
    }
    MergeVirtualHostMap(std::get<HttpConnectionManagerConfig>(sourceEntry->config).route_config.virtual_hosts,
                        std::get<HttpConnectionManagerConfig>(targetEntry->config).route_config.virtual_hosts);
  }
}

void MergeVirtualHostMap(const VirtualHostMap& other, VirtualHostMap& base) {
  for (const auto& [name, host] : other) {
    auto [target, inserted] = base.emplace(name, host);
    if (!inserted) {
      MergeVirtualHost(target->second, host);
    }
  }
}

void MergeVirtualHost(VirtualHost& base, const VirtualHost& other) {
  AppendMissingDomains(base.domains, other.domains);
  for (const auto& [key, route] : other.routes) {
    InsertRoute(base.routes, base.route_key_index, route);
  }
  MergePerFilterConfigOf(base.per_filter_config, other.per_filter_config);
}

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
