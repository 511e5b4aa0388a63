/*
 * Reads the virtual hosts of one listener's filter chain through a listener snapshot and brings
 * the auto-expire configuration in line with the active one. It matches a copy's domains to the
 * active host's, lists route match texts, and drops ticket entries of routes no route names any
 * more. A missing listener, chain, connection manager or virtual host gives nullopt or an empty
 * list instead of an error.
 */
#include "apps/quillproxy/rest/autoExpireCopies.h"

#include <algorithm>
#include <memory>
#include <set>

#include "apps/quillproxy/ads/servedRoutes.h"

namespace QuillProxy {
namespace Rest {

using namespace Ombrix::Http;

namespace {

// The virtual hosts of the chain as they stand, without copying the listener.
const VirtualHostMap* ChainHosts(const std::shared_ptr<const Listener>& listener, ConnectionSourceType type) {
  // Every step can come up empty: no listener, no chain of this type, or no connection manager in
  // the chain. The result points into the listener, so it is valid only while the caller keeps
  // that shared_ptr.
  if (!listener) {
    return nullptr;
  }
  const FilterChain* chain = FindFilterChain(*listener, type);
  const HttpConnectionManagerConfig* manager = chain != nullptr ? FindConnectionManager(*chain) : nullptr;
  return manager != nullptr ? &manager->route_config.virtual_hosts : nullptr;
}

std::optional<std::vector<std::string>> DomainsOf(const ProxyConfiguration& configuration,
                                                  const std::string& listener, ConnectionSourceType type,
                                                  const std::string& virtualHost) {
  // held keeps the snapshot alive while hosts points into it. The domains are copied out before
  // held goes away.
  const std::shared_ptr<const Listener> held = configuration.ListenerSnapshot(listener);
  const VirtualHostMap* hosts = ChainHosts(held, type);
  if (hosts == nullptr) {
    return std::nullopt;
  }
  const auto host = hosts->find(virtualHost);
  if (host == hosts->end()) {
    return std::nullopt;
  }
  return host->second.domains;
}

bool Holds(const std::vector<std::string>& domains, const std::string& domain) {
  return std::find(domains.begin(), domains.end(), domain) != domains.end();
}

}  // namespace

void MatchCopyDomains(const ProxyConfiguration& active, ProxyConfiguration& autoExpire, const std::string& listener,
                      ConnectionSourceType type, const std::string& virtualHost) {
  const std::optional<std::vector<std::string>> wanted = DomainsOf(active, listener, type, virtualHost);
  const std::optional<std::vector<std::string>> held = DomainsOf(autoExpire, listener, type, virtualHost);
  // A side that is missing leaves the copy alone. So does an empty active list, since removing
  // every held domain would empty the copy, and the model refuses that.
  if (!wanted || !held || wanted->empty()) {
    return;
  }
  // Adding first: the model refuses to take a virtual host's last domain.
  for (const std::string& domain : *wanted) {
    // Example: wanted {a, b}, held {b, c}. First a is added, giving {b, c, a}. Then c is removed,
    // giving {b, a}. The list is never empty along the way.
    if (!Holds(*held, domain)) {
      autoExpire.AddDomain(listener, type, virtualHost, domain);
    }
  }
  // held is the list read before the additions. That is enough, because every added domain is in
  // wanted and would be kept anyway.
  for (const std::string& domain : *held) {
    if (!Holds(*wanted, domain)) {
      autoExpire.RemoveDomain(listener, type, virtualHost, domain);
    }
  }
}

std::vector<std::string> ChainRouteTexts(const ProxyConfiguration& configuration, const std::string& listener,
                                         ConnectionSourceType type, const std::optional<std::string>& virtualHost) {
  std::vector<std::string> texts;
  const std::shared_ptr<const Listener> held = configuration.ListenerSnapshot(listener);
  const VirtualHostMap* hosts = ChainHosts(held, type);
  if (hosts == nullptr) {
    return texts;
  }
  // Names match exactly, so with virtualHost set at most one host contributes. Texts follow map
  // order and may repeat across hosts.
  for (const auto& [name, host] : *hosts) {
    if (virtualHost && name != *virtualHost) {
      continue;
    }
    const RouteMap& routes = host.routes;
    for (const auto& [key, route] : routes) {
      texts.push_back(route.match.Text());
    }
  }
  return texts;
}

void EraseTicketEntriesOfRemovedRoutes(ExpirableRoute::Routes& tickets, const std::vector<std::string>& removed,
                                       const ProxyConfiguration& autoExpire) {
  // Gathers every match text that ADS::ForEachRoute visits across all listeners of the auto-expire
  // configuration.
  std::set<std::string> stillNamed;
  for (const auto& [listenerName, stamp] : autoExpire.ListenerStamps()) {
    const std::shared_ptr<const Listener> listener = autoExpire.ListenerSnapshot(listenerName);
    // A stamped listener with no snapshot has no routes to keep names alive.
    if (!listener) {
      continue;
    }
    ADS::ForEachRoute(*listener,
                      [&](const std::string&, const Route& route) { stillNamed.insert(route.match.Text()); });
  }
  // Example: removed {r1, r2}, where another virtual host still has a route r2. Only r1's entry is
  // erased, and erasing a name with no entry does nothing.
  for (const std::string& name : removed) {
    if (stillNamed.count(name) == 0) {
      tickets.erase(name);
    }
  }
}

}  // namespace Rest
}  // namespace QuillProxy
