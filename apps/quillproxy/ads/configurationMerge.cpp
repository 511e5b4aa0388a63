/*
 * Merges listener maps from several configurations into a base map and copies edge HTTPS routes
 * into the loopback sidecar listeners. Merging goes down from MergeListenerMaps through
 * MergeChains and MergeHosts to MergeHost, each a template over how the other side was passed.
 * Take decides for each member whether it is copied or moved out. A ServedDomains set is built
 * once per route table and passed through the host merges, so a domain never ends up on two
 * virtual hosts of that table. Mirroring runs MirrorSidecarRoutes, MirrorListener,
 * MirrorVirtualHostRoutes and MirrorRoute, which puts each eligible route under a prefix for its
 * HTTP version.
 */
#include "apps/quillproxy/ads/configurationMerge.h"

#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/builtinRoutes.h"

namespace QuillProxy {
namespace ADS {

using namespace Ombrix::Http;

namespace {

// These are the source types MergeChains visits, each handled once per call, in this order.
constexpr ConnectionSourceType kSourceTypes[] = {ConnectionSourceType::ANY, ConnectionSourceType::LOCAL,
                                                 ConnectionSourceType::EXTERNAL};

// The domains of one route table, compared as the proxy compares them,
// without regard to case: it refuses a table that serves a domain twice, so
// a domain stays with the virtual host that has it first.
class ServedDomains {
public:
  explicit ServedDomains(const VirtualHostMap& hosts) {
    for (const auto& [name, host] : hosts) {
      Serve(host.domains);
    }
  }
  explicit ServedDomains(const std::vector<std::string>& domains) { Serve(domains); }

  // Appends to domains those of incoming that the table does not serve yet;
  // the table serves them from then on.
  void AppendUnserved(std::vector<std::string>& domains, const std::vector<std::string>& incoming) {
    for (const std::string& domain : incoming) {
      // The set is keyed on the lowered form, so "Example.com" arriving after "example.com" is
      // dropped, and a domain repeated within incoming is appended only once.
      if (mLowerCase.insert(LowerCase(domain)).second) {
        domains.push_back(domain);
      }
    }
  }

private:
  // Only ASCII A-Z is folded; every other byte, including those of non-ASCII names, is compared as
  // written.
  static std::string LowerCase(std::string_view domain) {
    std::string lower(domain);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return lower;
  }

  void Serve(const std::vector<std::string>& domains) {
    for (const std::string& domain : domains) {
      mLowerCase.insert(LowerCase(domain));
    }
  }

  std::unordered_set<std::string> mLowerCase;
};

// An empty base takes other's value whole; when both are set they merge member by member and base
// wins; an empty other leaves base unchanged.
void MergePerFilterConfigOf(Boxed<PerFilterConfig>& base, const Boxed<PerFilterConfig>& other) {
  if (!base) {
    base = other;
  } else if (other) {
    MergePerFilterConfig(*base, *other);
  }
}

void MirrorVirtualHostRoutes(const VirtualHost& source, VirtualHost& target, const std::string& prefix,
                             const MirrorSettings& settings, ServedDomains& served) {
  // The domains are appended on the first of the two calls for each source host; by the second
  // call, served already holds them and nothing more is added.
  served.AppendUnserved(target.domains, source.domains);
  for (const auto& [key, route] : source.routes) {
    // Routes that MirrorRoute refuses are skipped; the rest go in through InsertRoute under the
    // target's key index.
    if (std::optional<Route> mirror = MirrorRoute(route, prefix, settings)) {
      InsertRoute(target.routes.Mutable(), target.route_key_index.Mutable(), std::move(*mirror));
    }
  }
  MergePerFilterConfigOf(target.per_filter_config, source.per_filter_config);
}

void MirrorListener(ListenerMap& listeners, const std::string& httpsName, const std::string& sidecarName,
                    const MirrorSettings& settings) {
  auto https = listeners.find(httpsName);
  auto sidecar = listeners.find(sidecarName);
  // Nothing is mirrored for this family when either listener is missing or the sidecar has no
  // chain; only the sidecar's first chain receives routes.
  if (https == listeners.end() || sidecar == listeners.end() || sidecar->second.filter_chains.empty()) {
    return;
  }
  NetworkFilter* targetEntry = FindConnectionManagerEntry(sidecar->second.filter_chains.front());
  if (targetEntry == nullptr) {
    return;
  }
  VirtualHostMap& targets = std::get<HttpConnectionManagerConfig>(targetEntry->config).route_config.virtual_hosts;
  // This set is built once from the sidecar's table and shared across every HTTPS chain, so a
  // domain already claimed by an earlier chain's host is not given to a later one.
  ServedDomains served(targets);
  for (const FilterChain& chain : https->second.filter_chains) {
    const NetworkFilter* sourceEntry = FindConnectionManagerEntry(chain);
    if (sourceEntry == nullptr) {
      continue;
    }
    const auto& sources = std::get<HttpConnectionManagerConfig>(sourceEntry->config).route_config.virtual_hosts;
    for (const auto& [name, source] : sources) {
      // A host name the sidecar already has keeps its settings and only gains domains and routes.
      // An unknown name gets a new host with only the unserved domains, no routes,
      // TlsRequirementType::NONE and the source's per-filter config; the two calls below then fill
      // in its routes.
      auto target = targets.find(name);
      if (target == targets.end()) {
        std::vector<std::string> domains;
        served.AppendUnserved(domains, source.domains);
        if (domains.empty()) {
          continue;  // every domain is served by another virtual host already
        }
        target = targets
                     .emplace(name, VirtualHost(name, std::move(domains), {}, TlsRequirementType::NONE,
                                                source.per_filter_config))
                     .first;
      }
      MirrorVirtualHostRoutes(source, target->second, settings.http1Prefix, settings, served);
      MirrorVirtualHostRoutes(source, target->second, settings.http2Prefix, settings, served);
    }
  }
}

// Owner is how the merge received the other side: an lvalue reference when
// it must stay as it is (its parts are copied), a plain type when the caller
// gave it up (its parts are moved).
template <class Owner, class Member>
decltype(auto) Take(Member& member) {
  // With decltype(auto), this branch returns const Member&, so the caller copies, while the other
  // branch returns Member&&, so the caller moves.
  if constexpr (std::is_lvalue_reference_v<Owner>) {
    return static_cast<const Member&>(member);
  } else {
    return std::move(member);
  }
}

template <class Host>
void MergeHost(VirtualHost& base, Host&& other, ServedDomains& served) {
  served.AppendUnserved(base.domains, other.domains);
  // Every incoming route's match text and key are passed to AddRouteKey, whether or not base keeps
  // that route.
  const RouteMap& routes = other.routes;  // read only, so a shared table stays shared
  for (const auto& [key, route] : routes) {
    AddRouteKey(base.route_key_index, route.match.Text(), key);
  }
  if (base.routes.empty()) {
    base.routes = Take<Host>(other.routes);  // the same table, shared
  } else if constexpr (std::is_lvalue_reference_v<Host>) {
    for (const auto& entry : routes) {
      base.routes.insert(entry);  // a key base holds keeps base's route
    }
  } else {
    base.routes.merge(other.routes);  // splices only the keys base lacks
  }
  MergePerFilterConfigOf(base.per_filter_config, other.per_filter_config);
}

template <class Hosts>
void MergeHosts(Hosts&& other, VirtualHostMap& base) {
  // The set is seeded from every host in base and grows as each incoming host is merged or added,
  // so later incoming hosts see the domains taken by earlier ones.
  ServedDomains served(base);
  for (auto& [name, host] : other) {
    auto target = base.find(name);
    if (target != base.end()) {
      // A host with the same name is merged whatever its domains are; MergeHost still filters
      // those domains through the shared set.
      MergeHost(target->second, Take<Hosts>(host), served);
      continue;
    }
    // The filtered domains are computed before Take may move host away; emplace then stores the
    // host, and its original domain list is replaced.
    std::vector<std::string> domains;
    served.AppendUnserved(domains, host.domains);
    if (domains.empty()) {
      continue;  // every domain is served by another virtual host already
    }
    VirtualHost& added = base.emplace(name, Take<Hosts>(host)).first->second;
    added.domains = std::move(domains);
  }
}

template <class Chains>
void MergeChains(Chains&& other, std::vector<FilterChain>& base) {
  for (ConnectionSourceType type : kSourceTypes) {
    // The pointer is into other, so with an rvalue Chains the chain or entry is moved out of the
    // caller's vector where it stands.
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
    // Once base has a chain of this type, a source chain without a connection manager contributes
    // nothing.
    if (sourceEntry == nullptr) {
      continue;
    }
    NetworkFilter* targetEntry = FindConnectionManagerEntry(*target);
    if (targetEntry == nullptr) {
      // A base chain without a connection manager takes the source's whole manager entry as an
      // extra filter.
      target->filters.push_back(Take<Chains>(*sourceEntry));
      continue;
    }
    auto& sourceHosts = std::get<HttpConnectionManagerConfig>(sourceEntry->config).route_config.virtual_hosts;
    // Take passes the source hosts as const or as an rvalue, so MergeHosts copies or moves them
    // the same way.
    MergeHosts(Take<Chains>(sourceHosts),
                       std::get<HttpConnectionManagerConfig>(targetEntry->config).route_config.virtual_hosts);
  }
}

template <class Listeners>
void MergeListenerMaps(ListenerMap& base, Listeners&& other) {
  // Listeners on both sides are merged first; the second loop adds only names base lacked, so a
  // listener whose chains were moved out in the first loop is never emplaced.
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

// The rvalue overloads only std::move their argument, so that Take moves members instead of
// copying them.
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

void MergeVirtualHost(VirtualHost& base, const VirtualHost& other) {
  // The set is seeded with this host's domains only, not a whole table, so only domains base
  // itself already has are dropped.
  ServedDomains served(base.domains);
  MergeHost(base, other, served);
}
void MergeVirtualHost(VirtualHost& base, VirtualHost&& other) {
  ServedDomains served(base.domains);
  MergeHost(base, std::move(other), served);
}

void MergePerFilterConfig(PerFilterConfig& base, const PerFilterConfig& other) {
  // Only an empty member is filled, with a copy of other's; a member that base has set stays even
  // when other's differs.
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
  // Actions other than RouteAction are always mirrored; a RouteAction is mirrored unless it
  // rewrites by regex or takes its cluster from a header.
  return action == nullptr || (!action->regex_rewrite && !action->IsClusterHeader());
}

std::optional<Route> MirrorRoute(const Route& source, const std::string& prefix, const MirrorSettings& settings) {
  if (!IsMirrored(source)) {
    return std::nullopt;
  }
  Route mirror = source;
  if (auto* action = std::get_if<RouteAction>(&mirror.action)) {
    // This runs before the prefix is inserted at the end, so the match text read here is still
    // unprefixed; an existing prefix_rewrite is kept.
    if (action->prefix_rewrite.empty()) {
      action->prefix_rewrite = mirror.match.Text();  // the upstream still sees the unprefixed path
    }
    if (!action->host_rewrite) {
      action->host_rewrite = settings.hostRewrite;
    }
    if (!mirror.header_options) {
      mirror.header_options = HeaderOptions();
    }
    // The forwarded-proto header is appended after any headers the route already adds.
    mirror.header_options->request_headers_to_add.push_back({kForwardedProtoHeader, "https", false});
    if (!mirror.per_filter_config) {
      mirror.per_filter_config = PerFilterConfig();
    }
    // The route's original target moves into the ext_router per-route config, replacing any
    // ext_router the route had, and the action then takes its cluster from
    // kExtRouterClusterHeader.
    mirror.per_filter_config->ext_router = ClusterSourcePerRouteConfig{action->target, std::nullopt};
    action->SetClusterHeader(kExtRouterClusterHeader);
  }
  // Example: with pnid "edge" and port 8443, the HTTP/1 prefix is kExternalCorribPrefix followed
  // by "1/edge/8443", so a match of "/api" becomes that prefix followed by "/api", while
  // prefix_rewrite stays "/api".
  mirror.match.MutableText().insert(0, prefix);
  return mirror;
}

MirrorSettings MakeMirrorSettings(const std::string& pnid, int32_t httpsPort) {
  // Example: pnid "edge" and port 8443 give hostAndPort "edge/8443" and the host rewrite literal
  // "edge:8443".
  const std::string hostAndPort = pnid + "/" + std::to_string(httpsPort);
  return MirrorSettings{std::string(kExternalCorribPrefix) + "1/" + hostAndPort,
                        std::string(kExternalCorribPrefix) + "2/" + hostAndPort,
                        HostRewriteLiteral{pnid + ":" + std::to_string(httpsPort)}};
}

void MirrorSidecarRoutes(ListenerMap& listeners, const MirrorSettings& settings, bool ipv4Bound, bool ipv6Bound) {
  // Each family is mirrored on its own; a family that is not bound is left as it is.
  if (ipv4Bound) {
    MirrorListener(listeners, kEdgeHttpsV4, kSidecarV4, settings);
  }
  if (ipv6Bound) {
    MirrorListener(listeners, kEdgeHttpsV6, kSidecarV6, settings);
  }
}

}  // namespace ADS
}  // namespace QuillProxy
