// Upstream clusters: endpoints, circuit breakers, protocol options and TLS.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/http/basicRecords.h"

namespace Ombrix {
namespace Http {

struct LbEndpoint {
  Address address;
  auto Tie() const { return std::tie(address); }
};

struct LocalityLbEndpoints {
  std::vector<LbEndpoint> lb_endpoints;
  auto Tie() const { return std::tie(lb_endpoints); }
};

struct LoadAssignment {
  std::string cluster_name;
  std::optional<std::vector<LocalityLbEndpoints>> endpoints;
  auto Tie() const { return std::tie(cluster_name, endpoints); }
};

// One circuit-breaker threshold set.
struct Thresholds {
  std::optional<RoutingPriority> priority;
  std::optional<uint32_t> max_connections;
  std::optional<uint32_t> max_pending_requests;
  std::optional<uint32_t> max_requests;
  std::optional<uint32_t> max_retries;
  auto Tie() const { return std::tie(priority, max_connections, max_pending_requests, max_requests, max_retries); }
};

// 0 http_protocol_options, 1 http2_protocol_options.
using ExplicitHttpConfig = std::variant<Http1ProtocolOptions, Http2ProtocolOptions>;

struct HttpProtocolChoice {
  std::optional<Http1ProtocolOptions> http_protocol_options;
  std::optional<Http2ProtocolOptions> http2_protocol_options;
  auto Tie() const { return std::tie(http_protocol_options, http2_protocol_options); }
};
// The downstream's protocol (use_downstream_protocol_config) or ALPN (auto_config).
struct DownstreamProtocolConfig : HttpProtocolChoice {};
struct AutoProtocolConfig : HttpProtocolChoice {};

// 0 explicit_http_config, 1 use_downstream_protocol_config, 2 auto_config.
using UpstreamProtocolConfig = std::variant<ExplicitHttpConfig, DownstreamProtocolConfig, AutoProtocolConfig>;

struct ClusterProtocolOptions {
  std::optional<HttpProtocolOptions> common_http_protocol_options;
  UpstreamProtocolConfig upstream_protocol_options;
  auto Tie() const { return std::tie(common_http_protocol_options, upstream_protocol_options); }
};

struct DynamicForwardProxyClusterConfig {
  DnsCacheConfig dns_cache_config;
  std::optional<bool> allow_insecure_cluster_options;
  auto Tie() const { return std::tie(dns_cache_config, allow_insecure_cluster_options); }
};

struct DynamicForwardProxySettings {
  std::optional<DynamicForwardProxyClusterConfig> cluster_config;
  auto Tie() const { return std::tie(cluster_config); }
};

struct Cluster {
  static constexpr Seconds kDefaultConnectTimeout{120};

  Cluster() = default;
  // The built-in clusters' constructor: type, load assignment and protocol
  // options set, connect_timeout 120 s, no lb_policy (which means KORVAN_FIFO).
  Cluster(std::string name, ClusterType type, std::optional<Milliseconds> dnsRefreshRate,
          LoadAssignment loadAssignment, ClusterProtocolOptions protocolOptions,
          Boxed<TransportSocketConfig> tlsContext);

  std::string name;
  std::optional<ClusterType> type;
  Boxed<DynamicForwardProxySettings> dynamic_forward_proxy;
  Seconds connect_timeout{0};
  std::optional<Milliseconds> dns_refresh_rate;
  std::optional<LbPolicy> lb_policy;  // empty means KORVAN_FIFO
  std::optional<LoadAssignment> load_assignment;
  std::optional<std::vector<Thresholds>> circuit_breakers;
  std::optional<ClusterProtocolOptions> protocol_options;
  Boxed<TransportSocketConfig> tls_context;  // only the upstream kind is meaningful

  // The policy to send: an empty lb_policy stands for KORVAN_FIFO.
  LbPolicy EffectiveLbPolicy() const { return lb_policy.value_or(LbPolicy::KORVAN_FIFO); }

  auto Tie() const {
    return std::tie(name, type, dynamic_forward_proxy, connect_timeout, dns_refresh_rate, lb_policy,
                    load_assignment, circuit_breakers, protocol_options, tls_context);
  }
};

// Clusters by name, greatest name first.
using ClusterMap = std::map<std::string, Cluster, std::greater<>>;

}  // namespace Http
}  // namespace Ombrix
