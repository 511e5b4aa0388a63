#include "apps/quillproxy/ads/clusterToXds.h"

#include <variant>
#include <vector>

#include <google/protobuf/arena.h>

#include "apps/quillproxy/ads/builtinNames.h"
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

void FillUpstreamTlsContext(const http::UpstreamTlsContext& context, xds::UpstreamTlsContext* out);
void FillCommonTlsContext(const http::CommonTlsContext& context, xds::CommonTlsContext* out);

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

void PackClusters(const http::ClusterMap& clusters, xds::Resources& resources) {
  // Each cluster is built in the same block of memory, which stays warm;
  // only what is packed outlives it.
  std::vector<char> block(kClusterArenaBlockBytes);
  google::protobuf::ArenaOptions options;
  options.initial_block = block.data();
  options.initial_block_size = block.size();
  google::protobuf::Arena arena(options);
  resources.Reserve(resources.size() + static_cast<int>(clusters.size()));
  for (const auto& [name, cluster] : clusters) {
    auto* message = google::protobuf::Arena::CreateMessage<xds::Cluster>(&arena);
    FillCluster(cluster, message);
    PackDeterministic(*message, resources.Add());
    arena.Reset();
  }
}

void FillAddress(const http::Address& address, xds::Address* out) {
  if (const auto* socket = std::get_if<http::SocketAddress>(&address)) {
    auto* outSocket = out->mutable_socket_address();
    // TCP whatever the record holds: the data plane only proxies TCP here.
    outSocket->set_protocol(envoy::config::core::v3::SocketAddress::TCP);
    outSocket->set_address(socket->address);
    outSocket->set_port_value(socket->port_value);
  } else {
    out->mutable_pipe()->set_path(std::get<http::PipeAddress>(address).path);
  }
}

xds::Address AddressToXds(const http::Address& address) {
  xds::Address out;
  FillAddress(address, &out);
  return out;
}

namespace {

void FillUpstreamTlsContext(const http::UpstreamTlsContext& context, xds::UpstreamTlsContext* out) {
  if (context.common_tls_context) FillCommonTlsContext(*context.common_tls_context, out->mutable_common_tls_context());
  if (context.sni) out->set_sni(*context.sni);
  if (context.allow_renegotiation) out->set_allow_renegotiation(*context.allow_renegotiation);
  if (context.max_session_keys) out->mutable_max_session_keys()->set_value(*context.max_session_keys);
}

void FillCommonTlsContext(const http::CommonTlsContext& context, xds::CommonTlsContext* out) {
  if (context.tls_params) FillTlsParameters(*context.tls_params, out->mutable_tls_params());
  if (context.tls_certificates) {
    for (const auto& certificate : *context.tls_certificates) {
      auto* outCertificate = out->add_tls_certificates();
      if (certificate.certificate_chain && HasContent(*certificate.certificate_chain)) {
        FillDataSource(*certificate.certificate_chain, outCertificate->mutable_certificate_chain());
      }
      if (certificate.private_key && HasContent(*certificate.private_key)) {
        FillDataSource(*certificate.private_key, outCertificate->mutable_private_key());
      }
    }
  }
  if (context.validation_context) {
    const auto& validation = *context.validation_context;
    auto* outValidation = out->mutable_validation_context();
    if (validation.verify_certificate_hash) {
      for (const auto& hash : *validation.verify_certificate_hash) outValidation->add_verify_certificate_hash(hash);
    }
    if (validation.trusted_ca) {
      if (HasContent(*validation.trusted_ca)) {
        FillDataSource(*validation.trusted_ca, outValidation->mutable_trusted_ca());
      } else if (std::holds_alternative<http::Filename>(*validation.trusted_ca) &&
                 !validation.verify_certificate_hash) {
        // An empty file name with nothing pinned means the system's bundle.
        outValidation->mutable_trusted_ca()->set_filename(kCaBundleFile);
      }
    }
    if (validation.match_typed_subject_alt_names) {
      for (const auto& name : *validation.match_typed_subject_alt_names) {
        auto* matcher = outValidation->add_match_typed_subject_alt_names();
        matcher->set_san_type(name.san_type == http::SanType::IP_ADDRESS
                                  ? envoy::extensions::transport_sockets::tls::v3::SubjectAltNameMatcher::IP_ADDRESS
                                  : envoy::extensions::transport_sockets::tls::v3::SubjectAltNameMatcher::DNS);
        matcher->mutable_matcher()->set_exact(name.exact);
      }
    }
  }
  if (context.alpn_protocols) out->add_alpn_protocols(*context.alpn_protocols);
}

}  // namespace

xds::UpstreamTlsContext UpstreamTlsContextToXds(const http::UpstreamTlsContext& context) {
  xds::UpstreamTlsContext out;
  FillUpstreamTlsContext(context, &out);
  return out;
}

void FillDownstreamTlsContext(const http::DownstreamTlsContext& context, xds::DownstreamTlsContext* out) {
  if (context.common_tls_context) FillCommonTlsContext(*context.common_tls_context, out->mutable_common_tls_context());
}

xds::DownstreamTlsContext DownstreamTlsContextToXds(const http::DownstreamTlsContext& context) {
  xds::DownstreamTlsContext out;
  FillDownstreamTlsContext(context, &out);
  return out;
}

xds::CommonTlsContext CommonTlsContextToXds(const http::CommonTlsContext& context) {
  xds::CommonTlsContext out;
  FillCommonTlsContext(context, &out);
  return out;
}

void FillTlsParameters(const http::TlsParameters& parameters, xds::TlsParameters* out) {
  if (parameters.tls_minimum_protocol_version) {
    out->set_tls_minimum_protocol_version(
        static_cast<xds::TlsParameters::TlsProtocol>(*parameters.tls_minimum_protocol_version));
  }
  if (parameters.tls_maximum_protocol_version) {
    out->set_tls_maximum_protocol_version(
        static_cast<xds::TlsParameters::TlsProtocol>(*parameters.tls_maximum_protocol_version));
  }
  if (parameters.cipher_suites) out->add_cipher_suites(*parameters.cipher_suites);
  if (parameters.ecdh_curves) out->add_ecdh_curves(*parameters.ecdh_curves);
}

xds::TlsParameters TlsParametersToXds(const http::TlsParameters& parameters) {
  xds::TlsParameters out;
  FillTlsParameters(parameters, &out);
  return out;
}

void FillHttpProtocolOptions(const http::HttpProtocolOptions& options, xds::HttpProtocolOptions* out) {
  if (options.idle_timeout) SetSeconds(out->mutable_idle_timeout(), *options.idle_timeout);
  if (options.max_connection_duration) {
    SetSeconds(out->mutable_max_connection_duration(), *options.max_connection_duration);
  }
  if (options.max_headers_count) out->mutable_max_headers_count()->set_value(*options.max_headers_count);
  if (options.max_stream_duration) SetSeconds(out->mutable_max_stream_duration(), *options.max_stream_duration);
  if (options.headers_with_underscores_action) {
    out->set_headers_with_underscores_action(
        static_cast<xds::HttpProtocolOptions::HeadersWithUnderscoresAction>(*options.headers_with_underscores_action));
  }
}

xds::HttpProtocolOptions HttpProtocolOptionsToXds(const http::HttpProtocolOptions& options) {
  xds::HttpProtocolOptions out;
  FillHttpProtocolOptions(options, &out);
  return out;
}

void FillHttp1ProtocolOptions(const http::Http1ProtocolOptions& options, xds::Http1ProtocolOptions* out) {
  out->mutable_allow_absolute_url()->set_value(options.allow_absolute_url);
  out->set_accept_http_10(options.accept_http_10);
  if (!options.default_host_for_http_10.empty()) out->set_default_host_for_http_10(options.default_host_for_http_10);
}

xds::Http1ProtocolOptions Http1ProtocolOptionsToXds(const http::Http1ProtocolOptions& options) {
  xds::Http1ProtocolOptions out;
  FillHttp1ProtocolOptions(options, &out);
  return out;
}

void FillHttp2ProtocolOptions(const http::Http2ProtocolOptions& options, xds::Http2ProtocolOptions* out) {
  if (options.hpack_table_size) out->mutable_hpack_table_size()->set_value(*options.hpack_table_size);
  if (options.max_concurrent_streams) out->mutable_max_concurrent_streams()->set_value(*options.max_concurrent_streams);
  if (options.initial_stream_window_size) {
    out->mutable_initial_stream_window_size()->set_value(*options.initial_stream_window_size);
  }
  if (options.initial_connection_window_size) {
    out->mutable_initial_connection_window_size()->set_value(*options.initial_connection_window_size);
  }
  if (options.allow_connect) out->set_allow_connect(*options.allow_connect);
}

xds::Http2ProtocolOptions Http2ProtocolOptionsToXds(const http::Http2ProtocolOptions& options) {
  xds::Http2ProtocolOptions out;
  FillHttp2ProtocolOptions(options, &out);
  return out;
}

void FillDnsCacheConfig(const http::DnsCacheConfig& config, xds::DnsCacheConfig* out) {
  out->set_name(config.name);
  if (config.dns_lookup_family) {
    out->set_dns_lookup_family(static_cast<xds::Cluster::DnsLookupFamily>(*config.dns_lookup_family));
  }
  if (config.dns_refresh_rate) SetMilliseconds(out->mutable_dns_refresh_rate(), *config.dns_refresh_rate);
  if (config.host_ttl) SetMilliseconds(out->mutable_host_ttl(), *config.host_ttl);
  if (config.max_hosts) out->mutable_max_hosts()->set_value(*config.max_hosts);
  if (config.dns_failure_refresh_rate) {
    auto* rate = out->mutable_dns_failure_refresh_rate();
    SetMilliseconds(rate->mutable_base_interval(), config.dns_failure_refresh_rate->base_interval);
    if (config.dns_failure_refresh_rate->max_interval) {
      SetMilliseconds(rate->mutable_max_interval(), *config.dns_failure_refresh_rate->max_interval);
    }
  }
  if (config.dns_cache_circuit_breaker) {
    auto* breaker = out->mutable_dns_cache_circuit_breaker();
    if (config.dns_cache_circuit_breaker->max_pending_requests) {
      breaker->mutable_max_pending_requests()->set_value(*config.dns_cache_circuit_breaker->max_pending_requests);
    }
  }
  if (config.use_tcp_for_dns_lookup) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    out->set_use_tcp_for_dns_lookups(*config.use_tcp_for_dns_lookup);
#pragma GCC diagnostic pop
  }
}

xds::DnsCacheConfig DnsCacheConfigToXds(const http::DnsCacheConfig& config) {
  xds::DnsCacheConfig out;
  FillDnsCacheConfig(config, &out);
  return out;
}

}  // namespace ADS
}  // namespace QuillProxy
