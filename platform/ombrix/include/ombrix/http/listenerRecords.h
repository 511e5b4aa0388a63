// Listeners: filter chains, network and HTTP filters and the HTTP connection
// manager that holds the virtual hosts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/http/basicRecords.h"
#include "ombrix/http/routeRecords.h"

namespace Ombrix {
namespace Http {

struct FilterChainMatch {
  // LOCAL: the peer is the listener's own address or a loopback address.
  enum class ConnectionSourceType : int32_t { ANY = 0, LOCAL = 1, EXTERNAL = 2 };
};
using ConnectionSourceType = FilterChainMatch::ConnectionSourceType;

// HTTP filters.

struct RouterFilter {
  auto Tie() const { return std::tie(); }
};
struct ExtRouterFilter {
  std::string cluster;
  auto Tie() const { return std::tie(cluster); }
};
struct ExtClusterFilter {
  auto Tie() const { return std::tie(); }
};
struct KorvanHttpFilter {
  auto Tie() const { return std::tie(); }
};
struct SmartCardFilter {
  std::optional<SmartCardConfig> config;
  auto Tie() const { return std::tie(config); }
};
struct ExpirableRoutesFilter {
  auto Tie() const { return std::tie(); }
};
struct ThrottlerHttpFilter {
  std::optional<ThrottlerHttpConfig> config;
  auto Tie() const { return std::tie(config); }
};
struct DynamicForwardProxyFilter {
  DnsCacheConfig dns_cache_config;
  auto Tie() const { return std::tie(dns_cache_config); }
};

// 0 router, 1 ext_router, 2 ext_cluster, 3 korvan, 4 smart_card,
// 5 expirable_routes, 6 throttler, 7 dynamic_forward_proxy.
using HttpFilterConfig = std::variant<RouterFilter, ExtRouterFilter, ExtClusterFilter, KorvanHttpFilter,
                                      SmartCardFilter, ExpirableRoutesFilter, ThrottlerHttpFilter,
                                      DynamicForwardProxyFilter>;

struct HttpFilter {
  std::string name;  // carried along; the translation names a filter by its kind
  HttpFilterConfig config;
  auto Tie() const { return std::tie(name, config); }
};

// The HTTP connection manager.

struct AccessLog {
  std::string path;
  std::string format;
  auto Tie() const { return std::tie(path, format); }
};

struct RouteConfiguration {
  VirtualHostMap virtual_hosts;
  auto Tie() const { return std::tie(virtual_hosts); }
};

struct HttpConnectionManagerConfig {
  CodecType codec_type = CodecType::AUTO;
  bool use_remote_address = false;
  bool normalize_path = false;
  bool proxy_100_continue = false;
  std::string stat_prefix;
  RouteConfiguration route_config;  // always named "local_routes" when sent
  std::vector<HttpFilter> http_filters;
  std::optional<HttpProtocolOptions> common_http_protocol_options;
  Http1ProtocolOptions http_protocol_options;
  std::optional<Http2ProtocolOptions> http2_protocol_options;
  Seconds stream_idle_timeout{0};
  Seconds drain_timeout{0};
  std::vector<AccessLog> access_logs;

  auto Tie() const {
    return std::tie(codec_type, use_remote_address, normalize_path, proxy_100_continue, stat_prefix, route_config,
                    http_filters, common_http_protocol_options, http_protocol_options, http2_protocol_options,
                    stream_idle_timeout, drain_timeout, access_logs);
  }
};

// Network filters.

struct SniClusterFilter {
  auto Tie() const { return std::tie(); }
};
struct ThrottlerNetworkFilter {
  auto Tie() const { return std::tie(); }
};

// 0 http_connection_manager, 1 korvan, 2 sni_cluster, 3 throttler.
using NetworkFilterConfig =
    std::variant<HttpConnectionManagerConfig, L4FilterConfig, SniClusterFilter, ThrottlerNetworkFilter>;

struct NetworkFilter {
  std::string name;  // the merge finds the connection manager by this name
  NetworkFilterConfig config;
  auto Tie() const { return std::tie(name, config); }
};

inline constexpr char kHttpConnectionManagerFilterName[] = "envoy.filters.network.http_connection_manager";

// Filter chains and listeners.

struct FilterChain {
  ConnectionSourceType source_type = ConnectionSourceType::ANY;
  Boxed<TransportSocketConfig> tls_context;  // only the downstream kind is meaningful
  std::vector<NetworkFilter> filters;
  auto Tie() const { return std::tie(source_type, tls_context, filters); }
};

struct TlsInspectorFilter {
  auto Tie() const { return std::tie(); }
};
// 0 tls_inspector, the only kind.
using ListenerFilter = std::variant<TlsInspectorFilter>;

// Per connection source type, each domain of that type's chain and the
// virtual host that serves it. The store keeps it current.
using SourceTypeIndex = std::map<ConnectionSourceType, std::map<std::string, std::string>>;

struct Listener {
  Listener() = default;
  Listener(std::string listenerName, Address listenerAddress, std::vector<FilterChain> filterChains,
           std::vector<ListenerFilter> listenerFilters);

  std::string name;
  Address address;
  std::vector<FilterChain> filter_chains;
  std::vector<ListenerFilter> listener_filters;
  SourceTypeIndex source_type_index;

  // What the store returns for a name it does not hold: no name, or no address.
  bool IsEmpty() const { return name.empty() || IsEmptyAddress(address); }

  auto Tie() const { return std::tie(name, address, filter_chains, listener_filters, source_type_index); }
};

// Listeners by name, greatest name first.
using ListenerMap = std::map<std::string, Listener, std::greater<>>;

// The first chain of that source type, or null.
FilterChain* FindFilterChain(std::vector<FilterChain>& chains, ConnectionSourceType type);
const FilterChain* FindFilterChain(const std::vector<FilterChain>& chains, ConnectionSourceType type);
FilterChain* FindFilterChain(Listener& listener, ConnectionSourceType type);
const FilterChain* FindFilterChain(const Listener& listener, ConnectionSourceType type);

// The first network filter of the chain named as the connection manager whose
// configuration is one, or null.
NetworkFilter* FindConnectionManagerEntry(FilterChain& chain);
const NetworkFilter* FindConnectionManagerEntry(const FilterChain& chain);
HttpConnectionManagerConfig* FindConnectionManager(FilterChain& chain);
const HttpConnectionManagerConfig* FindConnectionManager(const FilterChain& chain);

}  // namespace Http
}  // namespace Ombrix
