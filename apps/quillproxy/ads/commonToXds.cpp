/*
 * Turns the record types that clusters and listeners share into Envoy xDS v3 protobuf messages.
 * Each Fill function writes into a message the caller already owns, and each ...ToXds function
 * default-constructs a message, calls its Fill partner and returns the result. The TLS path runs
 * from FillUpstreamTlsContext or FillDownstreamTlsContext into FillCommonTlsContext, which calls
 * FillTlsParameters and FillDataSource for each part that is set. Optional record members are
 * copied only when set, but the socket protocol, allow_absolute_url, accept_http_10 and the DNS
 * cache name are written every time. AppendAddress writes the same Address as raw wire bytes
 * through a WireWriter instead of building a message.
 */
#include "apps/quillproxy/ads/commonToXds.h"

#include <variant>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/xdsFieldHelpers.h"
#include "envoy/config/cluster/v3/cluster.pb.h"

namespace QuillProxy {
namespace ADS {

namespace http = Ombrix::Http;

void FillAddress(const http::Address& address, xds::Address* out) {
  // The variant holds either a socket address or a pipe, so anything that is not a socket is read
  // with std::get as a PipeAddress.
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

void AppendAddress(const http::Address& address, WireWriter& out) {
  using Socket = envoy::config::core::v3::SocketAddress;
  if (const auto* socket = std::get_if<http::SocketAddress>(&address)) {
    // The lambda's writes form the body of the nested message, which is placed under the
    // socket_address field number.
    out.Message(xds::Address::kSocketAddressFieldNumber, [&] {
      // The static_assert keeps the three writes below in ascending field-number order, the order
      // protobuf's serializer uses, so these bytes match a serialized FillAddress result; if the
      // proto renumbered these fields, the build would stop here.
      static_assert(Socket::kProtocolFieldNumber < Socket::kAddressFieldNumber &&
                    Socket::kAddressFieldNumber < Socket::kPortValueFieldNumber);
      out.Int(Socket::kProtocolFieldNumber, Socket::TCP);
      // Unlike the port, the address is an ordinary proto3 string, so it goes through StringIfAny.
      out.StringIfAny(Socket::kAddressFieldNumber, socket->address);
      // A member of a oneof: written also when zero.
      out.Tag(Socket::kPortValueFieldNumber, WireWriter::kVarint);
      out.Varint(socket->port_value);
    });
  } else {
    out.Message(xds::Address::kPipeFieldNumber, [&] {
      out.StringIfAny(envoy::config::core::v3::Pipe::kPathFieldNumber, std::get<http::PipeAddress>(address).path);
    });
  }
}

xds::Address AddressToXds(const http::Address& address) {
  xds::Address out;
  FillAddress(address, &out);
  return out;
}

namespace {

void FillCommonTlsContext(const http::CommonTlsContext& context, xds::CommonTlsContext* out) {
  // The TLS parameters, certificates, validation context and ALPN are each handled only when the
  // record sets them, and an unset member leaves its message field absent.
  if (context.tls_params) FillTlsParameters(*context.tls_params, out->mutable_tls_params());
  if (context.tls_certificates) {
    // One tls_certificates entry is added for each record certificate, even when neither its chain
    // nor its key has content; in that case the entry stays empty.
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
    // The hashes are copied one at a time; just having the list, even an empty one, also blocks
    // the trusted_ca fallback below.
    if (validation.verify_certificate_hash) {
      for (const auto& hash : *validation.verify_certificate_hash) outValidation->add_verify_certificate_hash(hash);
    }
    // There are three outcomes: a source with content is copied; an empty file name with no hash
    // list set is pointed at kCaBundleFile; any other empty source leaves trusted_ca unset.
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
        // Only IP_ADDRESS maps to IP_ADDRESS; every other record SAN type becomes DNS, and each
        // name is matched exactly.
        matcher->set_san_type(name.san_type == http::SanType::IP_ADDRESS
                                  ? envoy::extensions::transport_sockets::tls::v3::SubjectAltNameMatcher::IP_ADDRESS
                                  : envoy::extensions::transport_sockets::tls::v3::SubjectAltNameMatcher::DNS);
        matcher->mutable_matcher()->set_exact(name.exact);
      }
    }
  }
  // The record holds one ALPN value, and it is added as a single entry of the repeated field.
  if (context.alpn_protocols) out->add_alpn_protocols(*context.alpn_protocols);
}

}  // namespace

void FillUpstreamTlsContext(const http::UpstreamTlsContext& context, xds::UpstreamTlsContext* out) {
  if (context.common_tls_context) FillCommonTlsContext(*context.common_tls_context, out->mutable_common_tls_context());
  if (context.sni) out->set_sni(*context.sni);
  if (context.allow_renegotiation) out->set_allow_renegotiation(*context.allow_renegotiation);
  // A max_session_keys of 0 is still sent when present, because the UInt32Value wrapper carries
  // presence that a bare integer would not.
  if (context.max_session_keys) out->mutable_max_session_keys()->set_value(*context.max_session_keys);
}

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
    // The record's enum value is cast directly to Envoy's TlsProtocol number, with no mapping or
    // range check, so both enums must keep the same numbering.
    out->set_tls_minimum_protocol_version(
        static_cast<xds::TlsParameters::TlsProtocol>(*parameters.tls_minimum_protocol_version));
  }
  if (parameters.tls_maximum_protocol_version) {
    out->set_tls_maximum_protocol_version(
        static_cast<xds::TlsParameters::TlsProtocol>(*parameters.tls_maximum_protocol_version));
  }
  // cipher_suites and ecdh_curves each hold one string, which goes in as a single entry of Envoy's
  // repeated field.
  if (parameters.cipher_suites) out->add_cipher_suites(*parameters.cipher_suites);
  if (parameters.ecdh_curves) out->add_ecdh_curves(*parameters.ecdh_curves);
}

xds::TlsParameters TlsParametersToXds(const http::TlsParameters& parameters) {
  xds::TlsParameters out;
  FillTlsParameters(parameters, &out);
  return out;
}

void FillHttpProtocolOptions(const http::HttpProtocolOptions& options, xds::HttpProtocolOptions* out) {
  // An unset option leaves its Duration absent instead of writing zero.
  if (options.idle_timeout) SetSeconds(out->mutable_idle_timeout(), *options.idle_timeout);
  if (options.max_connection_duration) {
    SetSeconds(out->mutable_max_connection_duration(), *options.max_connection_duration);
  }
  if (options.max_headers_count) out->mutable_max_headers_count()->set_value(*options.max_headers_count);
  if (options.max_stream_duration) SetSeconds(out->mutable_max_stream_duration(), *options.max_stream_duration);
  if (options.headers_with_underscores_action) {
    // This is cast the same way as the TLS versions, so the record enum must share Envoy's
    // numbering.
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
  // The wrapper makes allow_absolute_url explicitly true or false, never unset, whereas
  // accept_http_10 is a plain proto3 bool whose false is the same as absent.
  out->mutable_allow_absolute_url()->set_value(options.allow_absolute_url);
  out->set_accept_http_10(options.accept_http_10);
  // An empty default host is left out.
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
  // The name is copied even when it is empty.
  out->set_name(config.name);
  if (config.dns_lookup_family) {
    // This is cast directly to the Cluster DnsLookupFamily numbers.
    out->set_dns_lookup_family(static_cast<envoy::config::cluster::v3::Cluster::DnsLookupFamily>(*config.dns_lookup_family));
  }
  if (config.dns_refresh_rate) SetMilliseconds(out->mutable_dns_refresh_rate(), *config.dns_refresh_rate);
  if (config.host_ttl) SetMilliseconds(out->mutable_host_ttl(), *config.host_ttl);
  if (config.max_hosts) out->mutable_max_hosts()->set_value(*config.max_hosts);
  if (config.dns_failure_refresh_rate) {
    auto* rate = out->mutable_dns_failure_refresh_rate();
    // base_interval is always written when the failure refresh rate is present; only max_interval
    // is optional.
    SetMilliseconds(rate->mutable_base_interval(), config.dns_failure_refresh_rate->base_interval);
    if (config.dns_failure_refresh_rate->max_interval) {
      SetMilliseconds(rate->mutable_max_interval(), *config.dns_failure_refresh_rate->max_interval);
    }
  }
  if (config.dns_cache_circuit_breaker) {
    // The circuit-breaker message is created as soon as the record has one, so it appears empty
    // when max_pending_requests is unset.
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
