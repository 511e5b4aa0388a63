/*
 * Turns model clusters into xDS v3 Cluster resources in two ways: FillCluster builds the protobuf
 * message, while ClusterBytes writes the same fields straight as wire bytes in ascending
 * field-number order. Both paths share the fill helpers in the anonymous namespace, so a
 * submessage such as the TLS transport socket or the protocol options is built the same way
 * whichever path asks for it. ClusterBytes keeps per-instance state: the bytes of the last TLS
 * context and the last protocol options it packed, reused while consecutive clusters carry equal
 * ones. Each PackClusters call makes one ClusterBytes, so those caches live for one call only.
 */
#include "apps/quillproxy/ads/clusterToXds.h"

#include <string>
#include <tuple>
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

// Map key for the upstream HTTP protocol options in typed_extension_protocol_options; the message
// path and the cached map entry in Append both use it.
constexpr char kUpstreamProtocolOptionsKey[] = "envoy.extensions.upstreams.http.v3.HttpProtocolOptions";
constexpr char kDynamicForwardProxyCluster[] = "envoy.clusters.dynamic_forward_proxy";

// Out is the use_downstream_protocol_config or auto_config submessage; each protocol's options are
// set only when the record holds them, but the caller's mutable_ call already selects that oneof
// member, even when both are absent.
template <typename Out>
void FillOptionalProtocols(const std::optional<http::Http1ProtocolOptions>& http1,
                           const std::optional<http::Http2ProtocolOptions>& http2, Out* out) {
  if (http1) FillHttp1ProtocolOptions(*http1, out->mutable_http_protocol_options());
  if (http2) FillHttp2ProtocolOptions(*http2, out->mutable_http2_protocol_options());
}

// Common options are set only when present; the visitor then always selects exactly one member of
// the upstream_protocol_options oneof, matching the variant's alternative.
void FillUpstreamProtocolOptions(const http::ClusterProtocolOptions& options, HttpProtocolOptions* out) {
  if (options.common_http_protocol_options) {
    FillHttpProtocolOptions(*options.common_http_protocol_options, out->mutable_common_http_protocol_options());
  }
  struct Fill {
    HttpProtocolOptions* out;
    void operator()(const http::ExplicitHttpConfig& config) const {
      auto* explicitConfig = out->mutable_explicit_http_config();
      // Anything that is not HTTP/1 options is read as HTTP/2 options.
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
  // HIGH maps to HIGH; any other priority becomes DEFAULT.
  if (thresholds.priority) {
    out->set_priority(*thresholds.priority == http::RoutingPriority::HIGH ? envoy::config::core::v3::HIGH
                                                                           : envoy::config::core::v3::DEFAULT);
  }
  // Each limit is written only when the record holds it, so absent limits stay unset in the
  // message.
  if (thresholds.max_connections) out->mutable_max_connections()->set_value(*thresholds.max_connections);
  if (thresholds.max_pending_requests) {
    out->mutable_max_pending_requests()->set_value(*thresholds.max_pending_requests);
  }
  if (thresholds.max_requests) out->mutable_max_requests()->set_value(*thresholds.max_requests);
  if (thresholds.max_retries) out->mutable_max_retries()->set_value(*thresholds.max_retries);
}

// The members below are filled the same way for the message and the bytes.

void FillCustomClusterType(const http::DynamicForwardProxyClusterConfig& config,
                           xds::Cluster::CustomClusterType* out) {
  out->set_name(kDynamicForwardProxyCluster);
  // The dynamic forward proxy settings go into typed_config as a packed Any;
  // allow_insecure_cluster_options is set only when given, so false is written when explicitly
  // false.
  PackInto<envoy::extensions::clusters::dynamic_forward_proxy::v3::ClusterConfig>(
      out->mutable_typed_config(), [&config](auto* proxyCluster) {
        FillDnsCacheConfig(config.dns_cache_config, proxyCluster->mutable_dns_cache_config());
        if (config.allow_insecure_cluster_options) {
          proxyCluster->set_allow_insecure_cluster_options(*config.allow_insecure_cluster_options);
        }
      });
}

void FillTransportSocket(const http::UpstreamTlsContext& upstream, envoy::config::core::v3::TransportSocket* out) {
  out->set_name(kTlsTransportSocket);
  // The record's upstream TLS context is packed into the socket's typed_config under the TLS
  // transport socket name.
  PackInto<xds::UpstreamTlsContext>(out->mutable_typed_config(),
                                    [&upstream](auto* tls) { FillUpstreamTlsContext(upstream, tls); });
}

void FillCircuitBreakers(const std::vector<http::Thresholds>& thresholds,
                         envoy::config::cluster::v3::CircuitBreakers* out) {
  // One Thresholds entry per record, in vector order.
  for (const auto& each : thresholds) FillThresholds(each, out->add_thresholds());
}

void FillProtocolOptions(const http::ClusterProtocolOptions& options, google::protobuf::Any* out) {
  PackInto<HttpProtocolOptions>(out, [&options](auto* packed) { FillUpstreamProtocolOptions(options, packed); });
}

// An explicit type wins: a cluster with both a type and a forward-proxy config gets only the type.
// A null result means no custom cluster type is written, in either path.
const http::DynamicForwardProxyClusterConfig* CustomTypeOf(const http::Cluster& cluster) {
  if (cluster.type || !cluster.dynamic_forward_proxy || !cluster.dynamic_forward_proxy->cluster_config) {
    return nullptr;
  }
  return &*cluster.dynamic_forward_proxy->cluster_config;
}

// Only the upstream alternative of the TLS context counts; any other alternative or no context
// yields null, so no transport socket is written.
const http::UpstreamTlsContext* UpstreamTlsOf(const http::Cluster& cluster) {
  return cluster.tls_context ? std::get_if<http::UpstreamTlsContext>(&*cluster.tls_context) : nullptr;
}

// A submessage's deterministic bytes.
template <typename Message, typename Fill>
std::string BytesOf(Fill&& fill) {
  // Builds a throwaway submessage and serializes it deterministically, for fields that
  // ClusterBytes writes as length-delimited bytes.
  Message message;
  fill(&message);
  std::string bytes;
  AppendDeterministic(message, bytes);
  return bytes;
}

}  // namespace

// Fields are set in no particular order here; protobuf orders them by number when it serializes.
void FillCluster(const http::Cluster& cluster, xds::Cluster* out) {
  out->set_name(cluster.name);
  if (cluster.type) {
    out->set_type(*cluster.type == http::ClusterType::STRICT_DNS ? xds::Cluster::STRICT_DNS : xds::Cluster::STATIC);
  } else if (const auto* custom = CustomTypeOf(cluster)) {
    FillCustomClusterType(*custom, out->mutable_cluster_type());
  }
  // The model's effective policy is cast numerically to the xDS enum.
  out->set_lb_policy(static_cast<xds::Cluster::LbPolicy>(cluster.EffectiveLbPolicy()));

  if (cluster.load_assignment) {
    auto* assignment = out->mutable_load_assignment();
    assignment->set_cluster_name(cluster.load_assignment->cluster_name);
    if (cluster.load_assignment->endpoints) {
      // One LocalityLbEndpoints per model locality and one LbEndpoint per endpoint; only the
      // endpoint's address is filled.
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

  // A cluster's TLS context is an upstream one; a downstream one has no meaning here.
  if (const auto* upstream = UpstreamTlsOf(cluster)) FillTransportSocket(*upstream, out->mutable_transport_socket());

  if (cluster.circuit_breakers) FillCircuitBreakers(*cluster.circuit_breakers, out->mutable_circuit_breakers());

  if (cluster.protocol_options) {
    FillProtocolOptions(*cluster.protocol_options,
                        &(*out->mutable_typed_extension_protocol_options())[kUpstreamProtocolOptionsKey]);
  }

  // Every cluster gets the throttler, also while throttling is off.
  out->add_filters()->set_name(kThrottlerNetworkFilter);

  // The model rate is in milliseconds, converted by SetMilliseconds into a Duration.
  if (cluster.dns_refresh_rate) SetMilliseconds(out->mutable_dns_refresh_rate(), *cluster.dns_refresh_rate);
}

xds::Cluster ClusterToXds(const http::Cluster& cluster) {
  xds::Cluster out;
  FillCluster(cluster, &out);
  return out;
}

// The type URL is built once per instance. The filter bytes are the body of the single throttler
// Filter every cluster carries, serialized once and written last by Append.
ClusterBytes::ClusterBytes()
    : mTypeUrl(std::string(kTypeUrlPrefix) + xds::Cluster::descriptor()->full_name()),
      mFilters(BytesOf<envoy::config::cluster::v3::Filter>([](auto* filter) { filter->set_name(kThrottlerNetworkFilter); })) {}

void ClusterBytes::Pack(const http::Cluster& cluster, google::protobuf::Any* out) {
  out->set_type_url(mTypeUrl);
  // Written where the room is there already, then copied at its size: ten
  // thousand values grown by doubling would each be reallocated several
  // times and keep up to half their size unused.
  mScratch.clear();
  // mScratch is cleared, not freed, so it keeps the capacity of the largest cluster packed so far
  // and later writes rarely grow it.
  WireWriter writer(mScratch);
  Append(cluster, writer);
  out->set_value(mScratch);
}

// Writes into a fresh string, leaving mScratch untouched.
std::string ClusterBytes::Of(const http::Cluster& cluster) {
  std::string bytes;
  WireWriter writer(bytes);
  Append(cluster, writer);
  return bytes;
}

void ClusterBytes::Append(const http::Cluster& cluster, WireWriter& out) {
  using Cluster = xds::Cluster;
  // Append writes fields in exactly this order, and deterministic serialization orders fields by
  // number; if numbers ever stopped rising in this order, the bytes would no longer match
  // ClusterToXds.
  static_assert(Cluster::kNameFieldNumber < Cluster::kTypeFieldNumber &&
                Cluster::kTypeFieldNumber < Cluster::kConnectTimeoutFieldNumber &&
                Cluster::kConnectTimeoutFieldNumber < Cluster::kLbPolicyFieldNumber &&
                Cluster::kLbPolicyFieldNumber < Cluster::kCircuitBreakersFieldNumber &&
                Cluster::kCircuitBreakersFieldNumber < Cluster::kDnsRefreshRateFieldNumber &&
                Cluster::kDnsRefreshRateFieldNumber < Cluster::kTransportSocketFieldNumber &&
                Cluster::kTransportSocketFieldNumber < Cluster::kLoadAssignmentFieldNumber &&
                Cluster::kLoadAssignmentFieldNumber < Cluster::kTypedExtensionProtocolOptionsFieldNumber &&
                Cluster::kTypedExtensionProtocolOptionsFieldNumber < Cluster::kClusterTypeFieldNumber &&
                Cluster::kClusterTypeFieldNumber < Cluster::kFiltersFieldNumber);
  // Tie lists the record's members; adding one breaks this assertion until Append writes it.
  static_assert(std::tuple_size_v<decltype(cluster.Tie())> == 10, "write the new member below");
  out.StringIfAny(Cluster::kNameFieldNumber, cluster.name);
  if (cluster.type) {
    // A member of a oneof: written also when it is the zero value.
    out.Tag(Cluster::kTypeFieldNumber, WireWriter::kVarint);
    out.Varint(*cluster.type == http::ClusterType::STRICT_DNS ? Cluster::STRICT_DNS : Cluster::STATIC);
  }
  // Same rule as FillCluster: a timeout of zero or below is left out. Only seconds are written,
  // because the model holds whole seconds.
  if (cluster.connect_timeout.count() > 0) {
    out.Message(Cluster::kConnectTimeoutFieldNumber, [&] { out.Int(kSecondsField, cluster.connect_timeout.count()); });
  }
  out.Int(Cluster::kLbPolicyFieldNumber, static_cast<Cluster::LbPolicy>(cluster.EffectiveLbPolicy()));
  if (cluster.circuit_breakers) {
    // Circuit breakers vary per cluster, so they are rebuilt as a message each time rather than
    // cached.
    out.Bytes(Cluster::kCircuitBreakersFieldNumber,
              BytesOf<envoy::config::cluster::v3::CircuitBreakers>(
                  [&cluster](auto* breakers) { FillCircuitBreakers(*cluster.circuit_breakers, breakers); }));
  }
  if (cluster.dns_refresh_rate) {
    // Split into seconds and nanos, e.g. 2500 ms gives seconds 2 and nanos 500 * 1000000 =
    // 500000000.
    const int64_t milliseconds = cluster.dns_refresh_rate->count();
    out.Message(Cluster::kDnsRefreshRateFieldNumber, [&] {
      out.Int(kSecondsField, milliseconds / 1000);
      out.Int(kNanosField, static_cast<int32_t>(milliseconds % 1000) * 1000000);
    });
  }
  if (const auto* upstream = UpstreamTlsOf(cluster)) {
    // Only the last TLS context is remembered: a run of clusters sharing one context serializes it
    // once, but alternating contexts rebuild the bytes on each change.
    if (!mTls.source || !(*mTls.source == *upstream)) {
      mTls.bytes = BytesOf<envoy::config::core::v3::TransportSocket>(
          [upstream](auto* socket) { FillTransportSocket(*upstream, socket); });
      // The source is stored only after the bytes are rebuilt, so the two always correspond.
      mTls.source = *upstream;
    }
    out.Bytes(Cluster::kTransportSocketFieldNumber, mTls.bytes);
  }
  if (cluster.load_assignment) {
    using Assignment = envoy::config::endpoint::v3::ClusterLoadAssignment;
    out.Message(Cluster::kLoadAssignmentFieldNumber, [&] {
      out.StringIfAny(Assignment::kClusterNameFieldNumber, cluster.load_assignment->cluster_name);
      if (!cluster.load_assignment->endpoints) return;
      for (const auto& locality : *cluster.load_assignment->endpoints) {
        out.Message(Assignment::kEndpointsFieldNumber, [&] {
          for (const auto& endpoint : locality.lb_endpoints) {
            out.Message(envoy::config::endpoint::v3::LocalityLbEndpoints::kLbEndpointsFieldNumber, [&] {
              out.Message(envoy::config::endpoint::v3::LbEndpoint::kEndpointFieldNumber, [&] {
                out.Message(envoy::config::endpoint::v3::Endpoint::kAddressFieldNumber,
                            [&] { AppendAddress(endpoint.address, out); });
              });
            });
          }
        });
      }
    });
  }
  if (cluster.protocol_options) {
    // Same single-entry cache as for TLS, but the cached bytes hold the whole map entry, tag
    // included, so they are appended raw through Out() instead of Bytes().
    if (!mProtocolOptions.source || !(*mProtocolOptions.source == *cluster.protocol_options)) {
      google::protobuf::Any packed;
      // Packing through an Any gives the type URL and value that the map entry's Any needs.
      FillProtocolOptions(*cluster.protocol_options, &packed);
      mProtocolOptions.bytes.clear();
      WireWriter(mProtocolOptions.bytes)
          .AnyEntry(Cluster::kTypedExtensionProtocolOptionsFieldNumber, kUpstreamProtocolOptionsKey, packed.type_url(),
                    packed.value());
      mProtocolOptions.source = *cluster.protocol_options;
    }
    out.Out().append(mProtocolOptions.bytes);
  }
  // The custom cluster type is rebuilt for each cluster that has one; it is not cached.
  if (const auto* custom = CustomTypeOf(cluster)) {
    out.Bytes(Cluster::kClusterTypeFieldNumber,
              BytesOf<Cluster::CustomClusterType>([custom](auto* type) { FillCustomClusterType(*custom, type); }));
  }
  // Filters have the highest field number here, so they go last.
  out.Bytes(Cluster::kFiltersFieldNumber, mFilters);
}

void PackClusters(const std::vector<const http::Cluster*>& clusters, xds::Resources& resources) {
  // A fresh ClusterBytes per call, so its caches start empty for each set of clusters.
  ClusterBytes bytes;
  // One reservation for all the new entries, so the repeated field does not grow while packing.
  resources.Reserve(resources.size() + static_cast<int>(clusters.size()));
  for (const http::Cluster* cluster : clusters) bytes.Pack(*cluster, resources.Add());
}

void PackClusters(const http::ClusterMap& clusters, xds::Resources& resources) {
  std::vector<const http::Cluster*> records;
  records.reserve(clusters.size());
  // Pointers are collected in map order; the map must outlive the PackClusters call below.
  for (const auto& [name, cluster] : clusters) records.push_back(&cluster);
  PackClusters(records, resources);
}

}  // namespace ADS
}  // namespace QuillProxy
