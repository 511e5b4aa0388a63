// Building blocks of the proxy-configuration records: enumerations, addresses,
// TLS settings, protocol options and the settings of the system's own filters.
//
// Every record is a plain value. Optional members are empty, numbers zero and
// variants hold their first alternative unless set. The alternatives of each
// variant are declared in the order of their kind numbers. Records compare
// equal when every member does (operator== through each record's Tie()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ombrix/http/boxed.h"

namespace Ombrix {
namespace Http {

// Equality for every record of this namespace that lists its members in Tie().
template <class T, class = decltype(std::declval<const T&>().Tie())>
bool operator==(const T& a, const T& b) {
  return a.Tie() == b.Tie();
}
template <class T, class = decltype(std::declval<const T&>().Tie())>
bool operator!=(const T& a, const T& b) {
  return !(a == b);
}

using Seconds = std::chrono::seconds;
using Milliseconds = std::chrono::milliseconds;

enum class TlsRequirementType : int32_t { NONE = 0, EXTERNAL_ONLY = 1, ALL = 2 };
enum class CodecType : uint8_t { AUTO = 0, HTTP1 = 1, HTTP2 = 2 };
enum class ClusterType : uint8_t { STATIC = 0, STRICT_DNS = 1 };
// There is no value 4.
enum class LbPolicy : uint8_t {
  ROUND_ROBIN = 0,
  LEAST_REQUEST = 1,
  RING_HASH = 2,
  RANDOM = 3,
  MAGLEV = 5,
  CLUSTER_PROVIDED = 6,
  LOAD_BALANCING_POLICY_CONFIG = 7,
  KORVAN_FIFO = 8,
};
enum class DnsLookupFamily : uint8_t { AUTO = 0, V4_ONLY = 1, V6_ONLY = 2 };
enum class RoutingPriority : int32_t { DEFAULT = 0, HIGH = 1 };
enum class TlsProtocolVersion : uint8_t { TLS_AUTO = 0, TLSv1_0 = 1, TLSv1_1 = 2, TLSv1_2 = 3, TLSv1_3 = 4 };
enum class RedirectResponseCode : int32_t { MOVED_PERMANENTLY = 0, FOUND = 1 };
enum class ConnectTunnel : uint8_t { DENY = 0, ORIGIN_CONNECT = 1, FORWARD = 2 };
enum class SocketProtocol : uint8_t { TCP = 0, UDP = 1 };

// Which of the system's own filters the configuration asks for.
struct EnvoyFilterFlags {
  static constexpr uint32_t kSmartCard = 1u << 0;
  static constexpr uint32_t kThrottler = 1u << 1;

  uint32_t bits = 0;

  bool HasSmartCard() const { return (bits & kSmartCard) != 0; }
  bool HasThrottler() const { return (bits & kThrottler) != 0; }
  auto Tie() const { return std::tie(bits); }
};

// Addresses.

struct SocketAddress {
  SocketProtocol protocol = SocketProtocol::TCP;
  std::string address;  // host name or IP literal
  uint32_t port_value = 0;
  auto Tie() const { return std::tie(protocol, address, port_value); }
};

struct PipeAddress {
  std::string path;
  auto Tie() const { return std::tie(path); }
};

// 0 socket_address, 1 pipe.
using Address = std::variant<SocketAddress, PipeAddress>;

// True for a pipe without path, or a socket address without text and port.
bool IsEmptyAddress(const Address& address);

// TLS.

struct InlineString {
  std::string text;
  auto Tie() const { return std::tie(text); }
};
struct Filename {
  std::string path;
  auto Tie() const { return std::tie(path); }
};
// 0 inline_string, 1 filename.
using DataSource = std::variant<InlineString, Filename>;

struct TlsParameters {
  std::optional<TlsProtocolVersion> tls_minimum_protocol_version;
  std::optional<TlsProtocolVersion> tls_maximum_protocol_version;
  std::optional<std::string> cipher_suites;  // one entry
  std::optional<std::string> ecdh_curves;    // one entry
  auto Tie() const {
    return std::tie(tls_minimum_protocol_version, tls_maximum_protocol_version, cipher_suites,
                    ecdh_curves);
  }
};

// The default TLS parameters of the edge listeners and the cluster templates.
TlsParameters MakeTlsParameters();

struct TlsCertificate {
  std::optional<DataSource> certificate_chain;
  std::optional<DataSource> private_key;
  auto Tie() const { return std::tie(certificate_chain, private_key); }
};

// Kinds of subject alternative name, numbered as Envoy numbers them.
enum class SanType : uint8_t { DNS = 2, IP_ADDRESS = 4 };

// The peer certificate must carry this name (DNS names may match a wildcard).
struct SubjectAltNameMatcher {
  SanType san_type = SanType::DNS;
  std::string exact;
  auto Tie() const { return std::tie(san_type, exact); }
};

struct CertificateValidationContext {
  std::optional<DataSource> trusted_ca;
  std::optional<std::vector<std::string>> verify_certificate_hash;
  // Without it any certificate from a trusted root passes for any host.
  std::optional<std::vector<SubjectAltNameMatcher>> match_typed_subject_alt_names;
  auto Tie() const { return std::tie(trusted_ca, verify_certificate_hash, match_typed_subject_alt_names); }
};

struct CommonTlsContext {
  std::optional<TlsParameters> tls_params;
  std::optional<std::vector<TlsCertificate>> tls_certificates;
  std::optional<CertificateValidationContext> validation_context;
  std::optional<std::string> alpn_protocols;  // one entry
  auto Tie() const { return std::tie(tls_params, tls_certificates, validation_context, alpn_protocols); }
};

struct DownstreamTlsContext {
  std::optional<CommonTlsContext> common_tls_context;
  auto Tie() const { return std::tie(common_tls_context); }
};

struct UpstreamTlsContext {
  std::optional<CommonTlsContext> common_tls_context;
  std::optional<std::string> sni;
  std::optional<bool> allow_renegotiation;
  std::optional<uint32_t> max_session_keys;
  auto Tie() const { return std::tie(common_tls_context, sni, allow_renegotiation, max_session_keys); }
};

// Transport sockets the system never uses; kept so the kind numbers hold.
template <int Kind>
struct UnusedTransportSocket {
  auto Tie() const { return std::tie(); }
};

// 0 downstream, 1 upstream, 2..6 unused.
using TransportSocketConfig =
    std::variant<DownstreamTlsContext, UpstreamTlsContext, UnusedTransportSocket<2>, UnusedTransportSocket<3>,
                 UnusedTransportSocket<4>, UnusedTransportSocket<5>, UnusedTransportSocket<6>>;

// What a TLS-context provider hands out: the certificate chain and its key.
struct TlsContext {
  std::string certificate_pem;
  std::string private_key_pem;
  auto Tie() const { return std::tie(certificate_pem, private_key_pem); }
};

using TlsContextProvider = std::function<TlsContext()>;

// Protocol options.

struct HttpProtocolOptions {
  std::optional<Seconds> idle_timeout;
  std::optional<Seconds> max_connection_duration;
  std::optional<uint32_t> max_headers_count;
  std::optional<Seconds> max_stream_duration;
  std::optional<uint8_t> headers_with_underscores_action;
  auto Tie() const {
    return std::tie(idle_timeout, max_connection_duration, max_headers_count, max_stream_duration,
                    headers_with_underscores_action);
  }
};

struct Http1ProtocolOptions {
  bool allow_absolute_url = false;
  bool accept_http_10 = false;
  std::string default_host_for_http_10;
  bool present = false;    // the JSON object was given
  bool defaulted = false;  // none of the three members was given
  auto Tie() const {
    return std::tie(allow_absolute_url, accept_http_10, default_host_for_http_10, present, defaulted);
  }
};

struct Http2ProtocolOptions {
  std::optional<uint32_t> hpack_table_size;
  std::optional<uint32_t> max_concurrent_streams;
  std::optional<uint32_t> initial_stream_window_size;
  std::optional<uint32_t> initial_connection_window_size;
  std::optional<bool> allow_connect;
  auto Tie() const {
    return std::tie(hpack_table_size, max_concurrent_streams, initial_stream_window_size,
                    initial_connection_window_size, allow_connect);
  }
};

// Settings of the system's own filters.

// The korvan network filter; every member optional.
struct L4FilterConfig {
  std::optional<uint32_t> maxLocalHttpConnections;
  std::optional<uint32_t> maxRemoteHttpConnections;
  std::optional<uint32_t> maxLocalHttpsConnections;
  std::optional<uint32_t> maxRemoteHttpsConnections;
  std::optional<Milliseconds> newHttpConnectionTimeoutMs;
  std::optional<Milliseconds> newHttpsConnectionTimeoutMs;
  std::optional<uint32_t> tcpKeepAliveNumProbes;
  std::optional<Seconds> tcpKeepAliveTimeSec;
  std::optional<Seconds> tcpKeepAliveIntervalSec;
  auto Tie() const {
    return std::tie(maxLocalHttpConnections, maxRemoteHttpConnections, maxLocalHttpsConnections,
                    maxRemoteHttpsConnections, newHttpConnectionTimeoutMs, newHttpsConnectionTimeoutMs,
                    tcpKeepAliveNumProbes, tcpKeepAliveTimeSec, tcpKeepAliveIntervalSec);
  }
};

struct SmartCardConfig {
  bool requestClientCertificate = false;
  uint32_t clientCertificateMaxSize = 0;
  std::string clientCAListFile;
  auto Tie() const { return std::tie(requestClientCertificate, clientCertificateMaxSize, clientCAListFile); }
};

struct ThrottlerOpConfig {
  Milliseconds tick_interval_ms{0};
  uint32_t max_chunk_bytes = 0;
  auto Tie() const { return std::tie(tick_interval_ms, max_chunk_bytes); }
};

struct ThrottlerHttpConfig {
  std::optional<ThrottlerOpConfig> read_config;
  std::optional<ThrottlerOpConfig> write_config;
  auto Tie() const { return std::tie(read_config, write_config); }
};

struct DnsFailureRefreshRate {
  Milliseconds base_interval{0};
  std::optional<Milliseconds> max_interval;
  auto Tie() const { return std::tie(base_interval, max_interval); }
};

struct DnsCacheCircuitBreaker {
  std::optional<uint32_t> max_pending_requests;
  auto Tie() const { return std::tie(max_pending_requests); }
};

struct DnsCacheConfig {
  std::string name;
  std::optional<DnsLookupFamily> dns_lookup_family;
  std::optional<Milliseconds> dns_refresh_rate;
  std::optional<Milliseconds> host_ttl;
  std::optional<uint32_t> max_hosts;
  std::optional<DnsFailureRefreshRate> dns_failure_refresh_rate;
  std::optional<DnsCacheCircuitBreaker> dns_cache_circuit_breaker;
  std::optional<bool> use_tcp_for_dns_lookup;
  auto Tie() const {
    return std::tie(name, dns_lookup_family, dns_refresh_rate, host_ttl, max_hosts, dns_failure_refresh_rate,
                    dns_cache_circuit_breaker, use_tcp_for_dns_lookup);
  }
};

}  // namespace Http
}  // namespace Ombrix
