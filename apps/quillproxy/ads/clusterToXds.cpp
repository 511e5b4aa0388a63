#include "apps/quillproxy/ads/clusterToXds.h"

#include <variant>
#include <vector>

#include <google/protobuf/arena.h>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/commonToXds.h"
#include "apps/quillproxy/ads/xdsFieldHelpers.h"
#include "envoy/extensions/clusters/dynamic_forward_proxy/v3/cluster.pb.h"
#include "envoy/extensions/upstreams/http/v3/http_protocol_options.pb.h"

namespace QuillProxy {
namespace ADS {

namespace http = Ombrix::Http;
using envoy::extensions::upstreams::http::v3::HttpProtocolOptions;

namespace {

constexpr char kUpstreamProtocolOptionsKey[] = "envoy.extensions.upstreams.http.v3.HttpProtocolOptions";
// Enough for a cluster with a few endpoints and every option; a larger one
// just takes more blocks.
constexpr size_t kClusterArenaBlockBytes = 16 * 1024;
constexpr char kDynamicForwardProxyCluster[] = "envoy.clusters.dynamic_forward_proxy";

template <typename Out>
void FillOptionalProtocols(const std::optional<http::Http1ProtocolOptions>& http1,
                           const std::optional<http::Http2ProtocolOptions>& http2, Out* out) {
  if (http1) FillHttp1ProtocolOptions(*http1, out->mutable_http_protocol_options());
  if (http2) FillHttp2ProtocolOptions(*http2, out->mutable_http2_protocol_options());
}

void FillUpstreamProtocolOptions(const http::ClusterProtocolOptions& options, HttpProtocolOptions* out) {
  if (options.common_http_protocol_options) {
    FillHttpProtocolOptions(*options.common_http_protocol_options, out->mutable_common_http_protocol_options());
  }
  struct Fill {
    HttpProtocolOptions* out;
    void operator()(const http::ExplicitHttpConfig& config) const {
      auto* explicitConfig = out->mutable_explicit_http_config();
      if (const auto* http1 = std::get_if<http::Http1ProtocolOptions>(&config)) {
        FillHttp1ProtocolOptions(*http1, explicitConfig->mutable_http_protocol_options());
      } else {
        FillHttp2ProtocolOptions(std::get<http::Http2ProtocolOptions>(config),
                                 explicitConfig->mutable_http2_protocol_options());
      }
    }
    void operator()(const http::DownstreamProtocolConfig& config) const {
      FillOptionalProtocols(config.http_protocol_options, config.http2_protocol_options,
                            out->mutable_use_downstream_protocol_config());
    }
    void operator()(const http::AutoProtocolConfig& config) const {
      FillOptionalProtocols(config.http_protocol_options, config.http2_protocol_options, out->mutable_auto_config());
    }
  };
  std::visit(Fill{out}, options.upstream_protocol_options);
}

void FillThresholds(const http::Thresholds& thresholds, envoy::config::cluster::v3::CircuitBreakers::Thresholds* out) {
  if (thresholds.priority) {
    out->set_priority(*thresholds.priority == http::RoutingPriority::HIGH ? envoy::config::core::v3::HIGH
                                                                           : envoy::config::core::v3::DEFAULT);
  }
  if (thresholds.max_connections) out->mutable_max_connections()->set_value(*thresholds.max_connections);
  if (thresholds.max_pending_requests) {
    out->mutable_max_pending_requests()->set_value(*thresholds.max_pending_requests);
  }
  if (thresholds.max_requests) out->mutable_max_requests()->set_value(*thresholds.max_requests);
  if (thresholds.max_retries) out->mutable_max_retries()->set_value(*thresholds.max_retries);
}

}  // namespace

void FillCluster(const http::Cluster& cluster, xds::Cluster* out) {
  out->set_name(cluster.name);
  if (cluster.type) {
    out->set_type(*cluster.type == http::ClusterType::STRICT_DNS ? xds::Cluster::STRICT_DNS : xds::Cluster::STATIC);
  } else if (cluster.dynamic_forward_proxy && cluster.dynamic_forward_proxy->cluster_config) {
    const auto& config = *cluster.dynamic_forward_proxy->cluster_config;
    auto* clusterType = out->mutable_cluster_type();
    clusterType->set_name(kDynamicForwardProxyCluster);
    PackInto<envoy::extensions::clusters::dynamic_forward_proxy::v3::ClusterConfig>(
        clusterType->mutable_typed_config(), [&config](auto* proxyCluster) {
          FillDnsCacheConfig(config.dns_cache_config, proxyCluster->mutable_dns_cache_config());
          if (config.allow_insecure_cluster_options) {
            proxyCluster->set_allow_insecure_cluster_options(*config.allow_insecure_cluster_options);
          }
        });
  }
  out->set_lb_policy(static_cast<xds::Cluster::LbPolicy>(cluster.EffectiveLbPolicy()));

  if (cluster.load_assignment) {
    auto* assignment = out->mutable_load_assignment();
    assignment->set_cluster_name(cluster.load_assignment->cluster_name);
    if (cluster.load_assignment->endpoints) {
      for (const auto& locality : *cluster.load_assignment->endpoints) {
        auto* outLocality = assignment->add_endpoints();
        for (const auto& endpoint : locality.lb_endpoints) {
          FillAddress(endpoint.address, outLocality->add_lb_endpoints()->mutable_endpoint()->mutable_address());
        }
      }
    }
  }

  // The data plane refuses a timeout that is not above zero, and one refused
  // cluster holds up every later push; without one its own default applies.
  if (cluster.connect_timeout.count() > 0) SetSeconds(out->mutable_connect_timeout(), cluster.connect_timeout);

  if (cluster.tls_context) {
    if (const auto* upstream = std::get_if<http::UpstreamTlsContext>(&*cluster.tls_context)) {
      auto* socket = out->mutable_transport_socket();
      socket->set_name(kTlsTransportSocket);
      PackInto<xds::UpstreamTlsContext>(socket->mutable_typed_config(),
                                        [upstream](auto* tls) { FillUpstreamTlsContext(*upstream, tls); });
    }
  }

  if (cluster.circuit_breakers) {
    auto* breakers = out->mutable_circuit_breakers();
    for (const auto& thresholds : *cluster.circuit_breakers) FillThresholds(thresholds, breakers->add_thresholds());
  }

  if (cluster.protocol_options) {
    PackInto<HttpProtocolOptions>(&(*out->mutable_typed_extension_protocol_options())[kUpstreamProtocolOptionsKey],
                                  [&cluster](auto* options) {
                                    FillUpstreamProtocolOptions(*cluster.protocol_options, options);
                                  });
  }

  // Every cluster gets the throttler, also while throttling is off.
  out->add_filters()->set_name(kThrottlerNetworkFilter);

  if (cluster.dns_refresh_rate) SetMilliseconds(out->mutable_dns_refresh_rate(), *cluster.dns_refresh_rate);
}

xds::Cluster ClusterToXds(const http::Cluster& cluster) {
  xds::Cluster out;
  FillCluster(cluster, &out);
  return out;
}

void PackClusters(const std::vector<const http::Cluster*>& clusters, xds::Resources& resources) {
  // Each cluster is built in the same block of memory, which stays warm;
  // only what is packed outlives it.
  std::vector<char> block(kClusterArenaBlockBytes);
  google::protobuf::ArenaOptions options;
  options.initial_block = block.data();
  options.initial_block_size = block.size();
  google::protobuf::Arena arena(options);
  resources.Reserve(resources.size() + static_cast<int>(clusters.size()));
  for (const http::Cluster* cluster : clusters) {
    auto* message = google::protobuf::Arena::CreateMessage<xds::Cluster>(&arena);
    FillCluster(*cluster, message);
    PackDeterministic(*message, resources.Add());
    arena.Reset();
  }
}

void PackClusters(const http::ClusterMap& clusters, xds::Resources& resources) {
  std::vector<const http::Cluster*> records;
  records.reserve(clusters.size());
  for (const auto& [name, cluster] : clusters) records.push_back(&cluster);
  PackClusters(records, resources);
}


}  // namespace ADS
}  // namespace QuillProxy
