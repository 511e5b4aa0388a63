// Virtual hosts and routes: matches, actions, per-filter settings and the
// order in which a virtual host keeps its routes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrix/http/basicRecords.h"
#include "ombrix/http/clusterRecords.h"
#include "ombrix/http/copyOnWriteMap.h"

namespace Ombrix {
namespace Http {

// Header matchers.

struct RegexMatcher {
  std::optional<uint32_t> max_program_size;  // never sent to Envoy
  std::string regex;
  auto Tie() const { return std::tie(max_program_size, regex); }
};

struct Int64Range {
  int64_t start = 0;
  int64_t end = 0;
  auto Tie() const { return std::tie(start, end); }
};

struct HeaderExactMatch {
  std::string value;
  auto Tie() const { return std::tie(value); }
};
struct HeaderPresentMatch {
  bool present = false;
  auto Tie() const { return std::tie(present); }
};
struct HeaderPrefixMatch {
  std::string prefix;
  auto Tie() const { return std::tie(prefix); }
};
struct HeaderSuffixMatch {
  std::string suffix;
  auto Tie() const { return std::tie(suffix); }
};

// 0 exact_match, 1 safe_regex_match, 2 range_match, 3 present_match,
// 4 prefix_match, 5 suffix_match.
using HeaderMatchSpecifier = std::variant<HeaderExactMatch, RegexMatcher, Int64Range, HeaderPresentMatch,
                                          HeaderPrefixMatch, HeaderSuffixMatch>;

struct HeaderMatcher {
  HeaderMatchSpecifier match;
  std::string name;
  bool invert_match = false;
  auto Tie() const { return std::tie(match, name, invert_match); }
};

// Route matches and the order of routes.

// The key under which a virtual host stores a route; never empty, and its
// first element is the match text.
using RouteKey = std::vector<std::string>;

// Route order: the greater first element first; within one first element,
// longer keys first; then the greater element at the first difference.
bool IsGreater(const RouteKey& a, const RouteKey& b);

// The comparator of route maps. It also compares a key with a bare match
// text, by the first element only, so equal_range(text) finds every route of
// that match text.
struct RouteKeyGreater {
  using is_transparent = void;
  bool operator()(const RouteKey& a, const RouteKey& b) const { return IsGreater(a, b); }
  bool operator()(const RouteKey& a, std::string_view text) const { return MatchText(a) > text; }
  bool operator()(std::string_view text, const RouteKey& b) const { return text > MatchText(b); }

  static std::string_view MatchText(const RouteKey& key) {
    return key.empty() ? std::string_view() : std::string_view(key.front());
  }
};

struct PrefixMatch {
  std::string prefix;
  auto Tie() const { return std::tie(prefix); }
};
struct PathMatch {
  std::string path;
  auto Tie() const { return std::tie(path); }
};
// 0 prefix, 1 path.
using PathSpecifier = std::variant<PrefixMatch, PathMatch>;

struct RouteMatch {
  RouteMatch() = default;
  // A path match when isPath, else a prefix match.
  RouteMatch(std::string text, bool isPath);

  PathSpecifier path_specifier;
  std::vector<HeaderMatcher> headers;

  // The prefix or path text. Inline: the route writers read it per route.
  const std::string& Text() const {
    if (const auto* path = std::get_if<PathMatch>(&path_specifier)) return path->path;
    return std::get<PrefixMatch>(path_specifier).prefix;
  }
  std::string& MutableText();
  bool IsPath() const { return path_specifier.index() == 1; }

  // The match text, then a mark for an exact path, then one element per
  // header matcher: routes that Envoy tells apart get different keys.
  RouteKey key() const;

  auto Tie() const { return std::tie(path_specifier, headers); }
};

// Actions.

enum class RouteTarget : uint8_t { CLUSTER = 0, CLUSTER_HEADER = 1 };

struct RegexMatchAndSubstitute {
  std::string pattern;
  std::string substitution;
  auto Tie() const { return std::tie(pattern, substitution); }
};

struct HostRewriteLiteral {
  std::string host;
  auto Tie() const { return std::tie(host); }
};
struct AutoHostRewrite {
  bool enabled = false;
  auto Tie() const { return std::tie(enabled); }
};
struct HostRewriteHeader {
  std::string header;
  auto Tie() const { return std::tie(header); }
};
// 0 host_rewrite_literal, 1 auto_host_rewrite, 2 host_rewrite_header,
// 3 host_rewrite_path_regex.
using HostRewriteSpecifier =
    std::variant<HostRewriteLiteral, AutoHostRewrite, HostRewriteHeader, RegexMatchAndSubstitute>;

struct RouteAction {
  std::string target;  // a cluster name, or the header that carries one
  RouteTarget target_selector = RouteTarget::CLUSTER;
  std::string prefix_rewrite;  // empty: none
  Boxed<RegexMatchAndSubstitute> regex_rewrite;
  std::optional<HostRewriteSpecifier> host_rewrite;
  Seconds timeout{0};
  Seconds idle_timeout{0};
  bool use_websocket = false;
  ConnectTunnel connect_tunnel = ConnectTunnel::DENY;

  void SetCluster(std::string name) {
    target = std::move(name);
    target_selector = RouteTarget::CLUSTER;
  }
  void SetClusterHeader(std::string header) {
    target = std::move(header);
    target_selector = RouteTarget::CLUSTER_HEADER;
  }
  bool IsClusterHeader() const { return target_selector == RouteTarget::CLUSTER_HEADER; }

  auto Tie() const {
    return std::tie(target, target_selector, prefix_rewrite, regex_rewrite, host_rewrite, timeout, idle_timeout,
                    use_websocket, connect_tunnel);
  }
};

struct RedirectAction {
  bool https_redirect = false;
  std::string host_redirect;   // empty: none
  uint32_t port_redirect = 0;  // 0: none
  RedirectResponseCode response_code = RedirectResponseCode::MOVED_PERMANENTLY;
  auto Tie() const { return std::tie(https_redirect, host_redirect, port_redirect, response_code); }
};

struct DirectResponseAction {
  uint32_t status = 0;
  DataSource body;
  auto Tie() const { return std::tie(status, body); }
};

// 0 route, 1 redirect, 2 direct_response.
using RouteActionVariant = std::variant<RouteAction, RedirectAction, DirectResponseAction>;

struct HeaderValueOption {
  std::string key;
  std::string value;
  bool append = false;
  auto Tie() const { return std::tie(key, value, append); }
};

struct HeaderOptions {
  std::vector<HeaderValueOption> request_headers_to_add;
  std::vector<std::string> request_headers_to_remove;
  std::vector<HeaderValueOption> response_headers_to_add;
  std::vector<std::string> response_headers_to_remove;
  auto Tie() const {
    return std::tie(request_headers_to_add, request_headers_to_remove, response_headers_to_add,
                    response_headers_to_remove);
  }
};

// Cluster templates: how the system's own filters build an upstream per request.

struct VerifyCertificateHashIndex {
  uint32_t index = 0;
  auto Tie() const { return std::tie(index); }
};
struct TrustedCaFile {
  std::string path;
  auto Tie() const { return std::tie(path); }
};
// 0 verify_certificate_hash_index, 1 trusted_ca.
using TemplateValidation = std::variant<VerifyCertificateHashIndex, TrustedCaFile>;

struct TlsContextTemplate {
  std::optional<TlsParameters> tls_params;
  TemplateValidation validation;
  auto Tie() const { return std::tie(tls_params, validation); }
};

struct SocketInfo {
  uint32_t hostname_index = 0;
  uint32_t port_index = 0;
  auto Tie() const { return std::tie(hostname_index, port_index); }
};
struct PipeInfo {
  uint32_t pipe_index = 0;
  std::string pipe_prefix;
  auto Tie() const { return std::tie(pipe_index, pipe_prefix); }
};
// 0 socket_info, 1 pipe_info.
using TemplateAddress = std::variant<SocketInfo, PipeInfo>;

struct ClusterTemplate {
  std::optional<TlsContextTemplate> tls_context;
  std::optional<Http2ProtocolOptions> http2_protocol_options;
  std::optional<Seconds> connect_timeout;
  uint32_t http_version_index = 0;
  TemplateAddress address;
  auto Tie() const { return std::tie(tls_context, http2_protocol_options, connect_timeout, http_version_index, address); }
};

// Per-route and per-virtual-host filter settings.

struct ClusterSourcePerRouteConfig {
  std::optional<std::string> cluster;
  Boxed<ClusterTemplate> cluster_template;
  auto Tie() const { return std::tie(cluster, cluster_template); }
};

// 0 host_rewrite_literal, 1 host_rewrite_header.
using DynamicForwardProxyPerRouteConfig = std::variant<HostRewriteLiteral, HostRewriteHeader>;

// Every mirrored route carries one with only ext_router set: the others stay
// out of line.
struct PerFilterConfig {
  Boxed<SmartCardConfig> smart_card;
  Boxed<ThrottlerHttpConfig> throttler;
  std::optional<ClusterSourcePerRouteConfig> ext_router;
  Boxed<ClusterSourcePerRouteConfig> ext_cluster;
  Boxed<DynamicForwardProxyPerRouteConfig> dynamic_forward_proxy;
  auto Tie() const { return std::tie(smart_card, throttler, ext_router, ext_cluster, dynamic_forward_proxy); }
};

// Routes.

// Marks an expirable route: the ticket's cluster and when it expires.
struct RouteTicket {
  Cluster cluster;
  std::chrono::steady_clock::time_point expiry;
  auto Tie() const { return std::tie(cluster, expiry); }
};

struct Route {
  Route() = default;
  Route(RouteActionVariant routeAction, RouteMatch routeMatch, Boxed<PerFilterConfig> perFilterConfig);

  RouteActionVariant action;
  RouteMatch match;
  Boxed<HeaderOptions> header_options;
  Boxed<PerFilterConfig> per_filter_config;
  Boxed<RouteTicket> ticket;
  std::optional<uint32_t> tickets_limit;
  std::optional<uint16_t> expirable_connections_limit;

  auto Tie() const {
    return std::tie(action, match, header_options, per_filter_config, ticket, tickets_limit,
                    expirable_connections_limit);
  }
};

// Routes in the order Envoy tries them.
using RouteMap = std::map<RouteKey, Route, RouteKeyGreater>;

// For each match text, the keys of the routes stored under it.
using RouteKeyIndex = std::map<std::string, std::vector<RouteKey>>;

// The tables as a virtual host holds them: shared by its copies until one
// of them changes its own.
using SharedRouteMap = CopyOnWriteMap<RouteMap>;
using SharedRouteKeyIndex = CopyOnWriteMap<RouteKeyIndex>;

// Records key under matchText, among that text's keys in table order (as
// IndexRouteKeys puts them); a key already recorded is not repeated (and a
// shared index not copied for it).
void AddRouteKey(RouteKeyIndex& index, const std::string& matchText, const RouteKey& key);
void AddRouteKey(SharedRouteKeyIndex& index, const std::string& matchText, const RouteKey& key);
// The index of a whole route table: each route entered once, in table
// order, without a search (a table holds each key once).
RouteKeyIndex IndexRouteKeys(const RouteMap& routes);

// Virtual hosts.

struct VirtualHost {
  VirtualHost() = default;
  // Indexes the given routes by match text.
  VirtualHost(std::string hostName, std::vector<std::string> hostDomains, RouteMap hostRoutes,
              TlsRequirementType requireTls, Boxed<PerFilterConfig> perFilterConfig);

  std::string name;
  std::vector<std::string> domains;
  SharedRouteMap routes;
  TlsRequirementType require_tls = TlsRequirementType::NONE;
  SharedRouteKeyIndex route_key_index;
  Boxed<PerFilterConfig> per_filter_config;

  auto Tie() const { return std::tie(name, domains, routes, require_tls, route_key_index, per_filter_config); }
};

// Virtual hosts by name, greatest name first.
using VirtualHostMap = std::map<std::string, VirtualHost, std::greater<>>;

}  // namespace Http
}  // namespace Ombrix
