/*
 * Builds the fixed listeners and clusters of the Envoy configuration and adds them to a
 * ProxyConfiguration. Small helpers put filter lists together in a set order, wrap them in
 * connection managers and filter chains, and the Make*Listener functions pair these with a socket
 * address. AddBuiltinListeners and AddLegacyListeners add the results to the configuration. The
 * sidecar's address comes from ChooseSidecarAddress, which resolves "localhost" through the
 * resolver the caller supplies and falls back to the family's loopback literal. Every connection
 * manager takes the shared defaults from MakeConnectionManagerConfig.
 */
#include "apps/quillproxy/ads/builtinListeners.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/builtinRoutes.h"
#include "apps/quillproxy/endpoints/ipLiteral.h"
#include "ombrix/exception.h"
#include "ombrix/logging.h"

namespace QuillProxy {
namespace ADS {

using namespace Ombrix::Http;

namespace {

// Fixed ports: the sidecar listens on 1080, the legacy HTTP listener on 9084 and the legacy HTTPS
// listeners on 8084 and 9087; the two legacy clusters reach localhost on 8086 and 9085.
constexpr uint32_t kSidecarPort = 1080;
constexpr uint32_t kLegacyHttpPort = 9084;
constexpr uint32_t kLegacy8084Port = 8084;
constexpr uint32_t kLegacy9087Port = 9087;
constexpr uint32_t kLegacyUpstream8086 = 8086;
constexpr uint32_t kLegacyUpstream9085 = 9085;
// DNS refresh of every STRICT_DNS built-in cluster made by MakeBuiltinCluster, 61 seconds.
constexpr Milliseconds kBuiltinDnsRefreshRate{61000};
// Drain timeout of every connection manager built here, one hour.
constexpr Seconds kDrainTimeout{3600};
// "localhost" is the name resolved for the sidecar, the host of every built-in cluster and the
// default host of HTTP/1.0 requests. The two wildcard addresses are where the edge and legacy
// listeners bind.
constexpr char kLocalhost[] = "localhost";
constexpr char kAnyIPv4[] = "0.0.0.0";
constexpr char kAnyIPv6[] = "::";

// Per-family texts, chosen by TextsOf, so that resolving, logging and choosing the sidecar address
// share one code path for IPv4 and IPv6.
struct FamilyTexts {
  const char* name;       // for log lines
  const char* loopback;   // the fallback
  bool (*isLiteral)(const std::string&);
};

// Any family other than AF_INET6 gets the IPv4 texts.
FamilyTexts TextsOf(int family) {
  if (family == AF_INET6) {
    return {"IPv6", "::1", IsIPv6Literal};
  }
  return {"IPv4", "127.0.0.1", IsIPv4Literal};
}

Http1ProtocolOptions BuiltinHttp1Options() {
  Http1ProtocolOptions options;
  options.allow_absolute_url = true;
  options.accept_http_10 = true;
  options.default_host_for_http_10 = kLocalhost;
  options.present = true;
  return options;
}

// Common options for both upstream clusters and connection managers; only the idle timeout is set.
HttpProtocolOptions BuiltinCommonOptions() {
  HttpProtocolOptions options;
  options.idle_timeout = kBuiltinIdleTimeout;
  return options;
}

// Passed to every edge and sidecar manager so that they accept CONNECT; the legacy managers pass
// no HTTP/2 options at all.
Http2ProtocolOptions AllowConnect() {
  Http2ProtocolOptions options;
  options.allow_connect = true;
  return options;
}

// Wraps routes in the single local_service virtual host, which matches every domain ("*") and
// requires no TLS. An empty RouteMap gives a host with no routes, as the edge listeners use.
VirtualHostMap LocalService(RouteMap routes) {
  VirtualHostMap hosts;
  hosts.emplace(kLocalServiceHost, VirtualHost(kLocalServiceHost, {"*"}, std::move(routes), TlsRequirementType::NONE,
                                               std::nullopt));
  return hosts;
}

SocketAddress MakeAddress(const std::string& host, uint32_t port) {
  return SocketAddress{SocketProtocol::TCP, host, port};
}

// With no L4 settings, the korvan filter gets a default-constructed L4FilterConfig.
NetworkFilter Korvan(const L4Settings& l4) { return {kKorvanNetworkFilter, l4.value_or(L4FilterConfig())}; }

// The network filters of the HTTP-style chains: korvan, the throttler when
// enabled, then the connection manager.
std::vector<NetworkFilter> HttpStyleFilters(EnvoyFilterFlags flags, const L4Settings& l4,
                                            HttpConnectionManagerConfig manager) {
  // The manager is taken by value and moved into the last entry, so callers hand over the config
  // they built.
  std::vector<NetworkFilter> filters{Korvan(l4)};
  if (flags.HasThrottler()) {
    filters.push_back({kThrottlerNetworkFilter, ThrottlerNetworkFilter()});
  }
  filters.push_back({kHttpConnectionManagerFilter, std::move(manager)});
  return filters;
}

// Appends at the current end, so each caller sets the throttler's position by when it makes this
// call.
void AddThrottlerIfEnabled(std::vector<HttpFilter>& filters, EnvoyFilterFlags flags) {
  if (flags.HasThrottler()) {
    filters.push_back({kThrottlerHttpFilter, ThrottlerHttpFilter()});
  }
}

// Edge HTTP order: korvan, expirable routes, the throttler if flagged, then the router.
std::vector<HttpFilter> EdgeHttpFilters(EnvoyFilterFlags flags) {
  std::vector<HttpFilter> filters{{kKorvanHttpFilter, KorvanHttpFilter()},
                                  {kExpirableRoutesFilter, ExpirableRoutesFilter()}};
  AddThrottlerIfEnabled(filters, flags);
  filters.push_back({kRouterFilter, RouterFilter()});
  return filters;
}

// Edge HTTPS puts the smart card filter first when flagged and ext_cluster just before the router.
// With every flag off, the list is korvan, expirable routes, ext_cluster, router.
std::vector<HttpFilter> EdgeHttpsFilters(EnvoyFilterFlags flags) {
  std::vector<HttpFilter> filters;
  if (flags.HasSmartCard()) {
    filters.push_back({kSmartCardFilter, SmartCardFilter()});
  }
  filters.push_back({kKorvanHttpFilter, KorvanHttpFilter()});
  filters.push_back({kExpirableRoutesFilter, ExpirableRoutesFilter()});
  AddThrottlerIfEnabled(filters, flags);
  filters.push_back({kExtClusterFilter, ExtClusterFilter()});
  filters.push_back({kRouterFilter, RouterFilter()});
  return filters;
}

// The sidecar hands requests on through ext_router; it has no router.
std::vector<HttpFilter> SidecarFilters(EnvoyFilterFlags flags) {
  // ext_router is the last filter and is given the Auto-Expire-Cluster name.
  std::vector<HttpFilter> filters{{kKorvanHttpFilter, KorvanHttpFilter()},
                                  {kExpirableRoutesFilter, ExpirableRoutesFilter()}};
  AddThrottlerIfEnabled(filters, flags);
  filters.push_back({kExtRouterFilter, ExtRouterFilter{kAutoExpireClusterName}});
  return filters;
}

// Legacy chains: sni_cluster on HTTPS, korvan, and a manager with korvan and router.
std::vector<NetworkFilter> LegacyFilters(bool https, const std::string& statPrefix, const L4Settings& l4,
                                         const std::string& clusterName) {
  // Only the HTTPS legacy chain gets sni_cluster ahead of korvan. Both variants route every path
  // to clusterName and pass no HTTP/2 options.
  std::vector<NetworkFilter> filters;
  if (https) {
    filters.push_back({kSniClusterFilter, SniClusterFilter()});
  }
  filters.push_back(Korvan(l4));
  std::vector<HttpFilter> httpFilters{{kKorvanHttpFilter, KorvanHttpFilter()}, {kRouterFilter, RouterFilter()}};
  filters.push_back({kHttpConnectionManagerFilter,
                     MakeConnectionManagerConfig(statPrefix, std::move(httpFilters),
                                                 LocalService(MakeLegacyRoutes(clusterName)), std::nullopt)});
  return filters;
}

// A LOCAL and an EXTERNAL chain with the same filters.
std::vector<FilterChain> LocalAndExternal(const std::vector<NetworkFilter>& filters) {
  // Used by the plain HTTP listeners, which get one chain for LOCAL and one for EXTERNAL
  // connections; the HTTPS listeners use a single ANY chain instead.
  return {FilterChain{ConnectionSourceType::LOCAL, std::nullopt, filters},
          FilterChain{ConnectionSourceType::EXTERNAL, std::nullopt, filters}};
}

// A STRICT_DNS cluster with the one endpoint host:port, spoken to over HTTP/1 with the built-in
// options and re-resolved at kBuiltinDnsRefreshRate.
Cluster MakeBuiltinCluster(const std::string& name, const std::string& host, uint32_t port) {
  LoadAssignment assignment;
  assignment.cluster_name = name;
  assignment.endpoints = MakeSingleEndpoint(host, port);
  ClusterProtocolOptions protocolOptions;
  protocolOptions.common_http_protocol_options = BuiltinCommonOptions();
  protocolOptions.upstream_protocol_options = ExplicitHttpConfig(BuiltinHttp1Options());
  return Cluster(name, ClusterType::STRICT_DNS, kBuiltinDnsRefreshRate, std::move(assignment),
                 std::move(protocolOptions), std::nullopt);
}

// EAI_SYSTEM means the cause is in errno, so the system error text is used; other codes go through
// gai_strerror.
std::string LookupErrorText(int code) {
  if (code == EAI_SYSTEM) {
    return Ombrix::SystemErrorCode().GetText();
  }
  return gai_strerror(code);
}

}  // namespace

// A failed lookup returns resolved false with the error text and no addresses. On success,
// resolved is true even when no entry survives the loop below.
LocalhostAddresses ResolveLocalhost(int family) {
  struct addrinfo hints {};
  hints.ai_family = family;
  struct addrinfo* results = nullptr;
  LocalhostAddresses addresses;
  const int code = getaddrinfo(kLocalhost, nullptr, &hints, &results);
  if (code != 0) {
    addresses.error = LookupErrorText(code);
    return addresses;
  }
  // Frees the result list on every return path from here on.
  std::unique_ptr<struct addrinfo, decltype(&freeaddrinfo)> owner(results, freeaddrinfo);
  addresses.resolved = true;
  for (const struct addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    // Entries of another family are skipped, so the cast below always matches the entry's real
    // address type.
    if (entry->ai_family != family) {
      continue;
    }
    // INET6_ADDRSTRLEN is large enough for both IPv6 and IPv4 text. The binary address is taken
    // from sockaddr_in6 or sockaddr_in according to the family.
    char text[INET6_ADDRSTRLEN] = {};
    const void* binary = family == AF_INET6
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
    if (inet_ntop(family, binary, text, sizeof(text)) == nullptr) {
      OMBRIX_LOG(Ombrix::Logging::sDefaultLogger, Ombrix::Logging::kError,
                 "Cannot convert %1 address from binary to text form: %2", TextsOf(family).name,
                 Ombrix::SystemErrorCode().GetText());
      continue;
    }
    // Duplicates are kept here; ChooseSidecarAddress removes them.
    addresses.texts.emplace_back(text);
  }
  return addresses;
}

std::optional<std::string> ChooseSidecarAddress(int family, const LocalhostResolver& resolve) {
  const FamilyTexts names = TextsOf(family);
  LocalhostAddresses addresses = resolve(family);
  // On a failed lookup, the family's loopback literal becomes the only candidate, so a resolver
  // error still yields an address.
  if (!addresses.resolved) {
    OMBRIX_LOG(Ombrix::Logging::sDefaultLogger, Ombrix::Logging::kError, "Cannot get localhost %1 addresses: %2",
               names.name, addresses.error);
    addresses.texts = {names.loopback};
  }
  std::vector<std::string>& texts = addresses.texts;
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  // The first text that passes the family's literal check wins. When none passes, the caller adds
  // no sidecar for that family.
  auto literal = std::find_if(texts.begin(), texts.end(), names.isLiteral);
  if (literal == texts.end()) {
    return std::nullopt;
  }
  return *literal;
}

// One locality holding one endpoint.
std::vector<LocalityLbEndpoints> MakeSingleEndpoint(const std::string& host, uint32_t port) {
  return {LocalityLbEndpoints{{LbEndpoint{MakeAddress(host, port)}}}};
}

// Only statPrefix, the filters, the virtual hosts and the HTTP/2 options differ between callers.
// Everything else is the same for every built-in manager, including the idle, stream idle and
// drain timeouts and the stdout access log.
HttpConnectionManagerConfig MakeConnectionManagerConfig(const std::string& statPrefix,
                                                        std::vector<HttpFilter> httpFilters,
                                                        const VirtualHostMap& virtualHosts,
                                                        const std::optional<Http2ProtocolOptions>& http2ProtocolOptions) {
  HttpConnectionManagerConfig manager;
  manager.codec_type = CodecType::AUTO;
  manager.use_remote_address = true;
  manager.normalize_path = true;
  manager.proxy_100_continue = true;
  manager.stat_prefix = statPrefix;
  manager.route_config.virtual_hosts = virtualHosts;
  manager.http_filters = std::move(httpFilters);
  manager.common_http_protocol_options = BuiltinCommonOptions();
  manager.http_protocol_options = BuiltinHttp1Options();
  manager.http2_protocol_options = http2ProtocolOptions;
  manager.stream_idle_timeout = kBuiltinIdleTimeout;
  manager.drain_timeout = kDrainTimeout;
  manager.access_logs = {AccessLog{kAccessLogPath, kAccessLogFormat}};
  return manager;
}

Listener MakeEdgeHttpListener(const std::string& name, const std::string& host, uint32_t port, EnvoyFilterFlags flags,
                              const L4Settings& l4) {
  // The edge HTTP manager has a local_service host with no routes. Its LOCAL and EXTERNAL chains
  // carry the same filters, and the listener has no listener filters.
  auto manager = MakeConnectionManagerConfig("edge_http", EdgeHttpFilters(flags), LocalService({}), AllowConnect());
  return Listener(name, MakeAddress(host, port), LocalAndExternal(HttpStyleFilters(flags, l4, std::move(manager))), {});
}

Listener MakeEdgeHttpsListener(const std::string& name, const std::string& host, uint32_t port,
                               EnvoyFilterFlags flags, const L4Settings& l4) {
  // Unlike edge HTTP, edge HTTPS has one ANY chain that starts with sni_cluster, followed by the
  // korvan, throttler and manager entries. The TLS inspector runs as a listener filter.
  auto manager = MakeConnectionManagerConfig("edge_https", EdgeHttpsFilters(flags), LocalService({}), AllowConnect());
  std::vector<NetworkFilter> filters{{kSniClusterFilter, SniClusterFilter()}};
  for (NetworkFilter& filter : HttpStyleFilters(flags, l4, std::move(manager))) {
    filters.push_back(std::move(filter));
  }
  return Listener(name, MakeAddress(host, port), {FilterChain{ConnectionSourceType::ANY, std::nullopt, filters}},
                  {TlsInspectorFilter()});
}

Listener MakeSidecarListener(const std::string& name, const std::string& host, EnvoyFilterFlags flags,
                             const L4Settings& l4) {
  // The sidecar manager carries the sidecar routes in a single LOCAL chain on port kSidecarPort,
  // so it gets no EXTERNAL chain.
  auto manager =
      MakeConnectionManagerConfig("sidecar", SidecarFilters(flags), LocalService(MakeSidecarRoutes()), AllowConnect());
  return Listener(name, MakeAddress(host, kSidecarPort),
                  {FilterChain{ConnectionSourceType::LOCAL, std::nullopt, HttpStyleFilters(flags, l4, std::move(manager))}},
                  {});
}

Listener MakeLegacyHttpsListener(const std::string& name, const std::string& host, uint32_t port, const L4Settings& l4,
                                 const std::string& clusterName) {
  // Legacy HTTPS: one ANY chain with sni_cluster and the TLS inspector, stat prefix
  // edge_qex_https, and every path sent to clusterName.
  return Listener(name, MakeAddress(host, port),
                  {FilterChain{ConnectionSourceType::ANY, std::nullopt,
                               LegacyFilters(true, "edge_qex_https", l4, clusterName)}},
                  {TlsInspectorFilter()});
}

Listener MakeLegacyHttpListener(const std::string& name, const std::string& host, const L4Settings& l4,
                                const std::string& clusterName) {
  // Legacy HTTP always binds kLegacyHttpPort and gets both LOCAL and EXTERNAL chains.
  return Listener(name, MakeAddress(host, kLegacyHttpPort),
                  LocalAndExternal(LegacyFilters(false, "edge_qex_http", l4, clusterName)), {});
}

void AddBuiltinListeners(int32_t httpPort, int32_t httpsPort, const Ombrix::Ref<ProxyConfiguration>& configuration,
                         EnvoyFilterFlags flags, const L4Settings& l4, int32_t restPort, const HostFamilies& host) {
  // The edge listeners go on both wildcard addresses whatever families are bound; only the
  // sidecars depend on host.ipv4Bound and host.ipv6Bound.
  const auto http = static_cast<uint32_t>(httpPort);
  const auto https = static_cast<uint32_t>(httpsPort);
  configuration->AddListener(MakeEdgeHttpListener(kEdgeHttpV4, kAnyIPv4, http, flags, l4));
  configuration->AddListener(MakeEdgeHttpListener(kEdgeHttpV6, kAnyIPv6, http, flags, l4));
  configuration->AddListener(MakeEdgeHttpsListener(kEdgeHttpsV4, kAnyIPv4, https, flags, l4));
  configuration->AddListener(MakeEdgeHttpsListener(kEdgeHttpsV6, kAnyIPv6, https, flags, l4));
  if (host.ipv4Bound) {
    // A family whose localhost gives no literal simply gets no sidecar; ChooseSidecarAddress has
    // already logged any lookup failure.
    if (auto address = ChooseSidecarAddress(AF_INET, host.resolveLocalhost)) {
      configuration->AddListener(MakeSidecarListener(kSidecarV4, *address, flags, l4));
    }
  }
  if (host.ipv6Bound) {
    if (auto address = ChooseSidecarAddress(AF_INET6, host.resolveLocalhost)) {
      configuration->AddListener(MakeSidecarListener(kSidecarV6, *address, flags, l4));
    }
  }
  // The REST cluster points at localhost:restPort; the sidecar's REST route sends its requests
  // here.
  configuration->AddCluster(MakeBuiltinCluster(kRestClusterName, kLocalhost, static_cast<uint32_t>(restPort)));
}

void AddLegacyListeners(const Ombrix::Ref<ProxyConfiguration>& configuration, const L4Settings& l4) {
  // Each legacy port gets a v4 and a v6 listener. 8084 routes to the 8086 cluster, while 9087 and
  // the 9084 HTTP pair route to the 9085 cluster.
  configuration->AddListener(MakeLegacyHttpsListener(kLegacy8084HttpsV4, kAnyIPv4, kLegacy8084Port, l4, kLegacyCluster8086));
  configuration->AddListener(MakeLegacyHttpsListener(kLegacy8084HttpsV6, kAnyIPv6, kLegacy8084Port, l4, kLegacyCluster8086));
  configuration->AddListener(MakeLegacyHttpsListener(kLegacy9087HttpsV4, kAnyIPv4, kLegacy9087Port, l4, kLegacyCluster9085));
  configuration->AddListener(MakeLegacyHttpsListener(kLegacy9087HttpsV6, kAnyIPv6, kLegacy9087Port, l4, kLegacyCluster9085));
  configuration->AddListener(MakeLegacyHttpListener(kLegacy9084HttpV4, kAnyIPv4, l4, kLegacyCluster9085));
  configuration->AddListener(MakeLegacyHttpListener(kLegacy9084HttpV6, kAnyIPv6, l4, kLegacyCluster9085));
  // Both legacy clusters resolve localhost, on ports 8086 and 9085.
  configuration->AddCluster(MakeBuiltinCluster(kLegacyCluster8086, kLocalhost, kLegacyUpstream8086));
  configuration->AddCluster(MakeBuiltinCluster(kLegacyCluster9085, kLocalhost, kLegacyUpstream9085));
}

void AddLocalServiceVirtualHost(const Ombrix::Ref<ProxyConfiguration>& configuration, const std::string& listenerName,
                                ConnectionSourceType sourceType) {
  VirtualHost host(kLocalServiceHost, {"*"}, {}, TlsRequirementType::NONE, std::nullopt);
  // A refusal, whether a failure or an already existing host, is only logged, and the caller
  // carries on without the host.
  if (!configuration->AddVirtualHost(listenerName, sourceType, std::move(host), false)) {
    OMBRIX_LOG(Ombrix::Logging::sDefaultLogger, Ombrix::Logging::kError,
               "Can't add virtual host %1 to listener %2 to proxy configuration OR already exists.", kLocalServiceHost,
               listenerName);
  }
}

}  // namespace ADS
}  // namespace QuillProxy
