/*
 * Builds and orders the keys that identify routes, keeps per-match-text lists of those keys
 * sorted, and supplies constructors and lookups for the proxy records. A route's key starts with
 * its match text, adds a marker for exact paths, then one element per header matcher. IsGreater
 * orders keys, and the index helpers use that order to find a key's place by binary search. Lookup
 * helpers find the first filter chain of a source type and the HTTP connection manager in it, with
 * const overloads reusing the non-const ones.
 */
#include <algorithm>
#include <string_view>

#include "ombrix/http/basicRecords.h"
#include "ombrix/http/clusterRecords.h"
#include "ombrix/http/listenerRecords.h"
#include "ombrix/http/routeRecords.h"

namespace Ombrix {
namespace Http {

namespace {

// The marks that follow a header name in its key element.
constexpr std::string_view kKeyMarks = "\\!=~[?^$";

// The key element of one header matcher: its name, whether it is inverted,
// and what it matches. The name's own marks are escaped, so the element
// tells where the name ends: "x-a!" exact v and "x-a" exact v inverted differ.
std::string HeaderKeyElement(const HeaderMatcher& matcher) {
  // Example: name x-a! exact v gives header:x-a\!=v, while name x-a exact v inverted gives
  // header:x-a!=v.
  std::string element = "header:";
  element.reserve(element.size() + matcher.name.size() + 2);
  // A backslash is itself a mark, so a literal one in the name is doubled.
  for (const char c : matcher.name) {
    if (kKeyMarks.find(c) != std::string_view::npos) {
      element.push_back('\\');
    }
    element.push_back(c);
  }
  if (matcher.invert_match) {
    element.push_back('!');
  }
  struct Describe {
    std::string operator()(const HeaderExactMatch& m) const { return "=" + m.value; }
    std::string operator()(const RegexMatcher& m) const { return "~" + m.regex; }
    // Written as a half-open range: start 1 and end 5 give [1,5).
    std::string operator()(const Int64Range& m) const {
      return "[" + std::to_string(m.start) + "," + std::to_string(m.end) + ")";
    }
    std::string operator()(const HeaderPresentMatch& m) const { return m.present ? "?present" : "?absent"; }
    std::string operator()(const HeaderPrefixMatch& m) const { return "^" + m.prefix; }
    std::string operator()(const HeaderSuffixMatch& m) const { return "$" + m.suffix; }
  };
  return element + std::visit(Describe{}, matcher.match);
}

}  // namespace

// A pipe address is empty when its path is; a socket address only when both host and port are
// unset.
bool IsEmptyAddress(const Address& address) {
  if (const auto* pipe = std::get_if<PipeAddress>(&address)) {
    return pipe->path.empty();
  }
  const auto& socket = std::get<SocketAddress>(address);
  return socket.address.empty() && socket.port_value == 0;
}

// Limits TLS to versions 1.2 through 1.3.
TlsParameters MakeTlsParameters() {
  TlsParameters parameters;
  parameters.tls_minimum_protocol_version = TlsProtocolVersion::TLSv1_2;
  parameters.tls_maximum_protocol_version = TlsProtocolVersion::TLSv1_3;
  return parameters;
}

// connect_timeout always starts at kDefaultConnectTimeout; it is not a constructor argument.
Cluster::Cluster(std::string clusterName, ClusterType clusterType, std::optional<Milliseconds> dnsRefreshRate,
                 LoadAssignment loadAssignment, ClusterProtocolOptions protocolOptions,
                 Boxed<TransportSocketConfig> tlsContext)
    : name(std::move(clusterName)),
      type(clusterType),
      connect_timeout(kDefaultConnectTimeout),
      dns_refresh_rate(dnsRefreshRate),
      load_assignment(std::move(loadAssignment)),
      protocol_options(std::move(protocolOptions)),
      tls_context(std::move(tlsContext)) {}

// isPath picks an exact path match; otherwise text is a prefix.
RouteMatch::RouteMatch(std::string text, bool isPath) {
  if (isPath) {
    path_specifier = PathMatch{std::move(text)};
  } else {
    path_specifier = PrefixMatch{std::move(text)};
  }
}

// Returns the text of whichever of the path or prefix matcher is held, for editing in place.
std::string& RouteMatch::MutableText() {
  if (auto* path = std::get_if<PathMatch>(&path_specifier)) {
    return path->path;
  }
  return std::get<PrefixMatch>(path_specifier).prefix;
}

// Example: prefix /api with one header x exact 1 gives {/api, header:x=1}; exact path /api alone
// gives {/api, path}. Header elements follow matcher order, so the same matchers listed in another
// order make a different key.
RouteKey RouteMatch::key() const {
  RouteKey key;
  key.reserve(1 + (IsPath() ? 1 : 0) + headers.size());  // one allocation, sized to fit
  key.push_back(Text());
  if (IsPath()) {
    // An exact path and a prefix of the same text are different routes.
    key.emplace_back("path");
  }
  for (const HeaderMatcher& matcher : headers) {
    key.push_back(HeaderKeyElement(matcher));
  }
  return key;
}

// Orders keys by match text, then length, then the remaining elements in turn; equal keys give
// false both ways. Example: {/a, header:x=1} is greater than {/a}, since the texts tie and it is
// longer.
bool IsGreater(const RouteKey& a, const RouteKey& b) {
  if (a.empty() || b.empty()) {
    return !a.empty() && b.empty();  // an empty key sorts last
  }
  // One pass over the first elements, which mostly differ.
  if (const int first = a.front().compare(b.front()); first != 0) {
    return first > 0;
  }
  if (a.size() != b.size()) {
    return a.size() > b.size();
  }
  // Sizes are equal here, so right is valid wherever left is.
  const auto [left, right] = std::mismatch(a.begin() + 1, a.end(), b.begin() + 1);
  return left != a.end() && *left > *right;
}

namespace {

// Where key belongs among the keys of one match text, kept in table order:
// found by halves, so many routes on one text cost no scan each.
std::vector<RouteKey>::const_iterator KeyPlace(const std::vector<RouteKey>& keys, const RouteKey& key) {
  return std::lower_bound(keys.begin(), keys.end(), key, RouteKeyGreater());
}

// An equal key would sit exactly at place, so one comparison tells whether key is present.
bool Holds(const std::vector<RouteKey>& keys, std::vector<RouteKey>::const_iterator place, const RouteKey& key) {
  return place != keys.end() && *place == key;
}

}  // namespace

// operator[] makes the list for a new text; a key already listed is not added twice.
void AddRouteKey(RouteKeyIndex& index, const std::string& matchText, const RouteKey& key) {
  std::vector<RouteKey>& keys = index[matchText];
  const auto place = KeyPlace(keys, key);
  if (!Holds(keys, place, key)) {
    keys.insert(place, key);
  }
}

// Mutable() is reached only when the key is missing, so a shared index stays shared otherwise.
void AddRouteKey(SharedRouteKeyIndex& index, const std::string& matchText, const RouteKey& key) {
  const RouteKeyIndex& held = index;
  auto keys = held.find(matchText);
  if (keys == held.end() || !Holds(keys->second, KeyPlace(keys->second, key), key)) {
    AddRouteKey(index.Mutable(), matchText, key);
  }
}

RouteKeyIndex IndexRouteKeys(const RouteMap& routes) {
  // Routes come greatest match text first, so each new text goes in at the
  // front of the index, and the keys of one text come together: no search.
  RouteKeyIndex index;
  auto last = index.end();
  for (const auto& [key, route] : routes) {
    const std::string& text = route.match.Text();
    if (last == index.end() || last->first != text) {
      last = index.emplace_hint(index.begin(), text, std::vector<RouteKey>());
    }
    // Keys are appended in table order, the order KeyPlace later searches by.
    last->second.push_back(key);
  }
  return index;
}

Route::Route(RouteActionVariant routeAction, RouteMatch routeMatch, Boxed<PerFilterConfig> perFilterConfig)
    : action(std::move(routeAction)), match(std::move(routeMatch)), per_filter_config(std::move(perFilterConfig)) {}

VirtualHost::VirtualHost(std::string hostName, std::vector<std::string> hostDomains, RouteMap hostRoutes,
                         TlsRequirementType requireTls, Boxed<PerFilterConfig> perFilterConfig)
    : name(std::move(hostName)),
      domains(std::move(hostDomains)),
      routes(std::move(hostRoutes)),
      require_tls(requireTls),
      per_filter_config(std::move(perFilterConfig)) {
  // Built from the routes just stored, so a new host starts with every route key indexed.
  route_key_index = IndexRouteKeys(routes.Get());
}

Listener::Listener(std::string listenerName, Address listenerAddress, std::vector<FilterChain> filterChains,
                   std::vector<ListenerFilter> listenerFilters)
    : name(std::move(listenerName)),
      address(std::move(listenerAddress)),
      filter_chains(std::move(filterChains)),
      listener_filters(std::move(listenerFilters)) {}

// First chain of the type, or null; later chains of the same type are never returned.
FilterChain* FindFilterChain(std::vector<FilterChain>& chains, ConnectionSourceType type) {
  auto chain = std::find_if(chains.begin(), chains.end(),
                            [type](const FilterChain& candidate) { return candidate.source_type == type; });
  return chain != chains.end() ? &*chain : nullptr;
}

// Casts away const only to share the search; the result comes back const, so nothing is written.
const FilterChain* FindFilterChain(const std::vector<FilterChain>& chains, ConnectionSourceType type) {
  return FindFilterChain(const_cast<std::vector<FilterChain>&>(chains), type);
}

FilterChain* FindFilterChain(Listener& listener, ConnectionSourceType type) {
  return FindFilterChain(listener.filter_chains, type);
}

const FilterChain* FindFilterChain(const Listener& listener, ConnectionSourceType type) {
  return FindFilterChain(listener.filter_chains, type);
}

// A filter counts only if it has the connection manager's name and also holds its config; one with
// the name but another config is passed over.
NetworkFilter* FindConnectionManagerEntry(FilterChain& chain) {
  auto entry = std::find_if(chain.filters.begin(), chain.filters.end(), [](const NetworkFilter& filter) {
    return filter.name == kHttpConnectionManagerFilterName &&
           std::holds_alternative<HttpConnectionManagerConfig>(filter.config);
  });
  return entry != chain.filters.end() ? &*entry : nullptr;
}

const NetworkFilter* FindConnectionManagerEntry(const FilterChain& chain) {
  return FindConnectionManagerEntry(const_cast<FilterChain&>(chain));
}

HttpConnectionManagerConfig* FindConnectionManager(FilterChain& chain) {
  NetworkFilter* entry = FindConnectionManagerEntry(chain);
  return entry != nullptr ? &std::get<HttpConnectionManagerConfig>(entry->config) : nullptr;
}

const HttpConnectionManagerConfig* FindConnectionManager(const FilterChain& chain) {
  return FindConnectionManager(const_cast<FilterChain&>(chain));
}

}  // namespace Http
}  // namespace Ombrix
