/*
 * Reads clusters from their REST JSON form into Cluster values and writes them back either in that
 * form or in the Envoy v3 form. ClusterArrayFromJson starts each element from ClusterDefaults and
 * hands it to ClusterFromJson. ClusterFromJson collects the protocol option members separately and
 * settles them only after the walk, so key order in the JSON does not matter. Both writers share
 * WriteClusterHead. They differ in nesting: the REST form writes connect and idle timeouts as
 * plain integer seconds and protocol options flat, while the Envoy form wraps TLS and protocol
 * options in typed, @type-tagged objects. KeepStoredPrivateKeys lets an incoming cluster take
 * private keys from a stored one.
 */
#include "apps/quillproxy/rest/json/clustersJson.h"

#include <arpa/inet.h>

#include <optional>
#include <utility>

#include "apps/quillproxy/rest/json/httpFiltersJson.h"
#include "apps/quillproxy/rest/json/tlsJson.h"
#include "ombrix/logging.h"

namespace QuillProxy {
namespace Json {

using namespace Ombrix::Http;

namespace {

// 28800 s is 8 hours. ClusterFromJson applies it only when the JSON has no
// common_http_protocol_options member at all.
constexpr Seconds kDefaultIdleTimeout{28800};
constexpr char kTypeUrlPrefix[] = "type.googleapis.com/";
constexpr char kUpstreamTlsContextType[] = "envoy.extensions.transport_sockets.tls.v3.UpstreamTlsContext";
constexpr char kHttpProtocolOptionsType[] = "envoy.extensions.upstreams.http.v3.HttpProtocolOptions";
constexpr char kTlsTransportSocketName[] = "envoy.transport_sockets.tls";

// Serves two purposes: it is the base for a parsed http_protocol_options object, so keys absent
// from the JSON keep these values, and it is the whole HTTP/1 choice when the JSON names no
// protocol.
Http1ProtocolOptions Http1Defaults() { return Http1ProtocolOptions{true, true, kDefaultHostForHttp10, true, false}; }

bool IsIpLiteral(const std::string& address) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, address.c_str(), bytes) == 1 || inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

// The proxy resolves no names for a STATIC cluster.
bool HasOnlyIpEndpoints(const FromJsonLog& log, const LoadAssignment& assignment) {
  // An absent endpoints list walks nothing and passes. Only SocketAddress endpoints are checked;
  // other address kinds pass unchecked.
  for (const auto& locality : assignment.endpoints.value_or(std::vector<LocalityLbEndpoints>{})) {
    for (const auto& endpoint : locality.lb_endpoints) {
      const auto* socket = std::get_if<SocketAddress>(&endpoint.address);
      if (socket != nullptr && !IsIpLiteral(socket->address)) {
        // Stops at the first endpoint that is not an IP literal, and the whole cluster is
        // rejected.
        return log.Fail("Invalid value of \"address\" in a STATIC cluster: %1 is no IP address", socket->address);
      }
    }
  }
  return true;
}

// Produces the Any type URL, e.g.
// "type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.UpstreamTlsContext".
void WriteTypeUrl(JsonWriter& writer, const char* messageName) {
  writer.Member("@type", std::string(kTypeUrlPrefix) + messageName);
}

// Writes each member that is set, so a choice holding both writes both. The form chooses signed or
// unsigned integers for the HTTP/2 numbers.
void WriteHttpProtocolChoice(JsonWriter& writer, const HttpProtocolChoice& choice, ClusterForm form) {
  if (choice.http_protocol_options) {
    writer.Key("http_protocol_options");
    Http1ProtocolOptionsToJson(writer, *choice.http_protocol_options);
  }
  if (choice.http2_protocol_options) {
    writer.Key("http2_protocol_options");
    Http2ProtocolOptionsToJson(writer, *choice.http2_protocol_options,
                               form == ClusterForm::kRest ? IntegerForm::kSigned : IntegerForm::kUnsigned);
  }
}

// The one HTTP/1 or HTTP/2 member of an explicit configuration.
HttpProtocolChoice ExplicitChoice(const ExplicitHttpConfig& config) {
  // The variant holds either HTTP/1 or HTTP/2 options; the choice gets exactly one of the two
  // members set.
  HttpProtocolChoice choice;
  if (const auto* http1 = std::get_if<Http1ProtocolOptions>(&config)) {
    choice.http_protocol_options = *http1;
  } else {
    choice.http2_protocol_options = std::get<Http2ProtocolOptions>(config);
  }
  return choice;
}

// The REST form writes the upstream choice as flat http_protocol_options / http2_protocol_options
// members. It therefore does not record whether the choice was explicit, downstream or auto;
// non-explicit alternatives are passed on as an HttpProtocolChoice directly.
void WriteRestProtocolOptions(JsonWriter& writer, const ClusterProtocolOptions& options) {
  if (options.common_http_protocol_options) {
    writer.Key("common_http_protocol_options");
    HttpProtocolOptionsToJson(writer, *options.common_http_protocol_options, ClusterForm::kRest);
  }
  std::visit(
      [&writer](const auto& upstream) {
        using T = std::decay_t<decltype(upstream)>;
        if constexpr (std::is_same_v<T, ExplicitHttpConfig>) {
          WriteHttpProtocolChoice(writer, ExplicitChoice(upstream), ClusterForm::kRest);
        } else {
          WriteHttpProtocolChoice(writer, upstream, ClusterForm::kRest);
        }
      },
      options.upstream_protocol_options);
}

// Writes typed_extension_protocol_options: {"<HttpProtocolOptions type>": {"@type": ...,
// common_http_protocol_options?, <choice key>: {...}}}. The variant alternative selects
// explicit_http_config, use_downstream_protocol_config or auto_config.
void WriteEnvoyProtocolOptions(JsonWriter& writer, const ClusterProtocolOptions& options) {
  writer.Key("typed_extension_protocol_options");
  writer.StartObject();
  writer.Key(kHttpProtocolOptionsType);
  writer.StartObject();
  WriteTypeUrl(writer, kHttpProtocolOptionsType);
  if (options.common_http_protocol_options) {
    writer.Key("common_http_protocol_options");
    HttpProtocolOptionsToJson(writer, *options.common_http_protocol_options, ClusterForm::kEnvoy);
  }
  const auto choice = [&writer](const char* key, const HttpProtocolChoice& upstreamChoice) {
    writer.Key(key);
    writer.StartObject();
    WriteHttpProtocolChoice(writer, upstreamChoice, ClusterForm::kEnvoy);
    writer.EndObject();
  };
  std::visit(
      [&](const auto& upstream) {
        using T = std::decay_t<decltype(upstream)>;
        if constexpr (std::is_same_v<T, ExplicitHttpConfig>) {
          choice("explicit_http_config", ExplicitChoice(upstream));
        } else if constexpr (std::is_same_v<T, DownstreamProtocolConfig>) {
          choice("use_downstream_protocol_config", upstream);
        } else {
          choice("auto_config", upstream);
        }
      },
      options.upstream_protocol_options);
  writer.EndObject();
  writer.EndObject();
}

// Both writers emit "endpoints" only when a load assignment exists and its endpoints list is
// present and non-empty.
bool HasEndpointsToWrite(const Cluster& cluster) {
  return cluster.load_assignment && cluster.load_assignment->endpoints && !cluster.load_assignment->endpoints->empty();
}

// Shared by both forms. type is written only when set, with "STATIC" passed as NameOf's fallback.
// lb_policy is always written from EffectiveLbPolicy. In the REST form connect_timeout is the bare
// Seconds count, e.g. 5.
void WriteClusterHead(JsonWriter& writer, const Cluster& cluster, ClusterForm form) {
  writer.Member("name", cluster.name);
  if (cluster.type) {
    writer.Member("type", NameOf(ClusterTypeNames, *cluster.type, "STATIC"));
  }
  writer.Key("connect_timeout");
  if (form == ClusterForm::kRest) {
    writer.Int64(cluster.connect_timeout.count());
  } else {
    SecondsDurationToJson(writer, cluster.connect_timeout);
  }
  writer.Member("lb_policy", LbPolicyName(cluster.EffectiveLbPolicy()));
}

// Only the UpstreamTlsContext alternative of the transport socket counts; for any other
// alternative both writers omit TLS.
const UpstreamTlsContext* UpstreamTlsOf(const Cluster& cluster) {
  return cluster.tls_context ? std::get_if<UpstreamTlsContext>(&*cluster.tls_context) : nullptr;
}

}  // namespace

// ClusterFromJson overwrites only the members whose keys appear, so a cluster without "type" stays
// STATIC.
Cluster ClusterDefaults() {
  Cluster cluster;
  cluster.type = ClusterType::STATIC;
  cluster.connect_timeout = Cluster::kDefaultConnectTimeout;
  return cluster;
}

bool ClusterFromJson(const Logger* logger, const JsonValue& json, Cluster& out) {
  const FromJsonLog log(logger, "cluster");
  std::optional<HttpProtocolOptions> common;
  std::optional<Http1ProtocolOptions> http1;
  std::optional<Http2ProtocolOptions> http2;
  // Unknown keys fall through to return true and are ignored. The first handler returning false
  // aborts the walk.
  const bool walked = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "name") {
      return ReadString(log, key, value, out.name);
    }
    if (key == "type") {
      std::string name;
      if (!ReadString(log, key, value, name)) {
        return false;
      }
      const auto index = IndexOfName(ClusterTypeNames, name);
      if (!index) {
        return log.Fail("Invalid type value: %1", name);
      }
      out.type = static_cast<ClusterType>(*index);
      return true;
    }
    if (key == "connect_timeout") {
      int64_t seconds = 0;
      if (!ReadInteger(log, key, value, seconds)) {
        return false;
      }
      // Zero and negative values are rejected. For example, 0 fails, while 30 becomes Seconds(30)
      // if IsDurationInRange accepts it.
      if (seconds <= 0 || !IsDurationInRange(Seconds(seconds))) {
        return log.OutOfRange(key, std::to_string(seconds));
      }
      out.connect_timeout = Seconds(seconds);
      return true;
    }
    if (key == "lb_policy") {
      std::string name;
      if (!ReadString(log, key, value, name)) {
        return false;
      }
      // Any string is accepted here; mapping an unknown name is left to LbPolicyFromName.
      out.lb_policy = LbPolicyFromName(name);
      return true;
    }
    if (key == "endpoints") {
      if (!out.load_assignment) {
        out.load_assignment.emplace();
      }
      // EndpointsFromJson replaces the endpoints list, so a repeated "endpoints" key keeps the
      // last list.
      return EndpointsFromJson(logger, value, *out.load_assignment);
    }
    if (key == "tls_context") {
      UpstreamTlsContext context;
      if (!UpstreamTlsContextFromJson(logger, value, context)) {
        return false;
      }
      out.tls_context = TransportSocketConfig(std::move(context));
      return true;
    }
    if (key == "circuit_breakers") {
      // optional::emplace discards any earlier vector, so a repeated key keeps only the last
      // thresholds.
      return CircuitBreakersFromJson(logger, value, out.circuit_breakers.emplace());
    }
    if (key == "common_http_protocol_options") {
      return HttpProtocolOptionsFromJson(logger, value, common.emplace());
    }
    if (key == "http_protocol_options") {
      // Starts from Http1Defaults, so the parser changes only the keys present.
      return Http1ProtocolOptionsFromJson(logger, value, http1.emplace(Http1Defaults()));
    }
    if (key == "http2_protocol_options") {
      return Http2ProtocolOptionsFromJson(logger, value, http2.emplace());
    }
    if (key == "dns_refresh_rate") {
      std::optional<Milliseconds> rate;
      if (!MilllisecondsDurationFromJson(logger, value, rate)) {
        return false;
      }
      // The proxy takes only rates above 1 ms.
      if (rate->count() <= 1 || !IsDurationInRange(*rate)) {
        return log.OutOfRange(key, std::to_string(rate->count()) + "ms");
      }
      out.dns_refresh_rate = rate;
    }
    return true;
  });
  // On failure, out may already be partly filled; callers must not use it.
  if (!walked) {
    return false;
  }

  if (out.name.empty()) {
    return log.Fail("Invalid cluster object");
  }
  // The assignment takes the cluster's name. A missing type counts as STATIC, so such clusters
  // also need IP-literal endpoints.
  if (out.load_assignment) {
    out.load_assignment->cluster_name = out.name;
    if (out.type.value_or(ClusterType::STATIC) == ClusterType::STATIC &&
        !HasOnlyIpEndpoints(log, *out.load_assignment)) {
      return false;
    }
  }
  // After a successful parse, protocol_options is always set and always holds an
  // ExplicitHttpConfig.
  ClusterProtocolOptions options;
  // The default idle timeout applies only when the member is missing. An object given without
  // idle_timeout leaves it unset.
  if (!common) {
    common.emplace().idle_timeout = kDefaultIdleTimeout;
  }
  options.common_http_protocol_options = std::move(common);
  // HTTP/2 wins whenever it is given, even if http_protocol_options is also present.
  if (http2) {
    options.upstream_protocol_options = ExplicitHttpConfig(*http2);
  } else {
    options.upstream_protocol_options = ExplicitHttpConfig(http1 ? std::move(*http1) : Http1Defaults());
  }
  out.protocol_options = std::move(options);
  return true;
}

// For each incoming certificate that has a chain but no key, copies the key of the first stored
// certificate with an equal chain and a key. On failure it names the first certificate that cannot
// be matched, e.g. "tls_context.common_tls_context.tls_certificates[1].private_key". Certificates
// before that one have already been filled in.
bool KeepStoredPrivateKeys(Cluster& incoming, const Cluster& stored, std::string& missingMember) {
  auto* tls = incoming.tls_context ? std::get_if<UpstreamTlsContext>(&*incoming.tls_context) : nullptr;
  // No upstream TLS or no certificate list means there is nothing to complete, which counts as
  // success.
  if (tls == nullptr || !tls->common_tls_context || !tls->common_tls_context->tls_certificates) {
    return true;
  }
  const UpstreamTlsContext* storedTls = UpstreamTlsOf(stored);
  const std::vector<TlsCertificate>* storedCertificates =
      storedTls != nullptr && storedTls->common_tls_context && storedTls->common_tls_context->tls_certificates
          ? &*storedTls->common_tls_context->tls_certificates
          : nullptr;
  std::vector<TlsCertificate>& certificates = *tls->common_tls_context->tls_certificates;
  for (size_t i = 0; i < certificates.size(); ++i) {
    TlsCertificate& certificate = certificates[i];
    // Certificates without a chain, or that already carry a key, are left as they are.
    if (!certificate.certificate_chain || certificate.private_key) {
      continue;
    }
    const TlsCertificate* held = nullptr;
    if (storedCertificates != nullptr) {
      for (const TlsCertificate& candidate : *storedCertificates) {
        if (candidate.certificate_chain == certificate.certificate_chain && candidate.private_key) {
          held = &candidate;
          break;
        }
      }
    }
    if (held == nullptr) {
      missingMember = "tls_context.common_tls_context.tls_certificates[" + std::to_string(i) + "].private_key";
      return false;
    }
    certificate.private_key = held->private_key;
  }
  return true;
}

bool ClustersFromJson(const Logger* logger, const JsonValue& json, ClusterMap& out) {
  bool found = false;
  // found reports whether the "clusters" member was present. Its absence is logged and returns
  // false, the same as a parse failure.
  if (!ReadEachMember(json, "clusters", found,
                      [&](const JsonValue& array) { return ClusterArrayFromJson(logger, array, out); })) {
    return false;
  }
  if (!found && logger != nullptr) {
    OMBRIX_LOG(*logger, Ombrix::Logging::kError, "[Quillproxy ClustersFromJson REST] clusters is missing");
  }
  return found;
}

bool ClusterArrayFromJson(const Logger* logger, const JsonValue& json, ClusterMap& out) {
  const FromJsonLog log(logger, "clusters");
  if (!json.IsArray()) {
    return log.Fail("clusters json is not an array");
  }
  for (const auto& element : json.GetArray()) {
    Cluster cluster = ClusterDefaults();
    if (!ClusterFromJson(logger, element, cluster)) {
      return false;
    }
    // The name is copied before the call because the evaluation order of emplace's arguments is
    // unspecified, and cluster is moved in the same call.
    std::string name = cluster.name;
    out.emplace(std::move(name), std::move(cluster));
  }
  return true;
}

// Each endpoint becomes its own locality holding one LbEndpoint, which is the shape both writers
// read back by taking each locality's front endpoint. Any invalid element fails the whole list and
// leaves out untouched.
bool EndpointsFromJson(const Logger* logger, const JsonValue& json, LoadAssignment& out) {
  const FromJsonLog log(logger, "endpoints");
  if (!json.IsArray()) {
    return log.NotAnArray();
  }
  std::vector<LocalityLbEndpoints> localities;
  localities.reserve(json.Size());
  for (const auto& element : json.GetArray()) {
    Address address;
    if (!AddressFromJson(logger, element, address)) {
      return log.Fail("endpoint json is invalid");
    }
    localities.push_back(LocalityLbEndpoints{{LbEndpoint{std::move(address)}}});
  }
  out.endpoints = std::move(localities);
  return true;
}

// Only "thresholds" is read; its entries are appended to out. Other keys are ignored.
bool CircuitBreakersFromJson(const Logger* logger, const JsonValue& json, std::vector<Thresholds>& out) {
  const FromJsonLog log(logger, "CircuitBreakers");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    return key != "thresholds" || ThresholdsArrayFromJson(logger, value, out);
  });
}

bool ThresholdsArrayFromJson(const Logger* logger, const JsonValue& json, std::vector<Thresholds>& out) {
  const FromJsonLog log(logger, "thresholds");
  if (!json.IsArray()) {
    return log.Fail("thresholds json is not an array");
  }
  for (const auto& element : json.GetArray()) {
    Thresholds thresholds;
    if (!ThresholdsFromJson(logger, element, thresholds)) {
      return false;
    }
    out.push_back(thresholds);
  }
  return true;
}

bool ThresholdsFromJson(const Logger* logger, const JsonValue& json, Thresholds& out) {
  const FromJsonLog log(logger, "Thresholds");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "priority") {
      std::string name;
      if (!ReadString(log, key, value, name)) {
        return false;
      }
      // Only the exact string "HIGH" selects HIGH. "high" or any other string becomes DEFAULT.
      out.priority = name == "HIGH" ? RoutingPriority::HIGH : RoutingPriority::DEFAULT;
      return true;
    }
    if (key == "max_connections") {
      return ReadInteger(log, key, value, out.max_connections);
    }
    if (key == "max_pending_requests") {
      return ReadInteger(log, key, value, out.max_pending_requests);
    }
    if (key == "max_requests") {
      return ReadInteger(log, key, value, out.max_requests);
    }
    if (key == "max_retries") {
      return ReadInteger(log, key, value, out.max_retries);
    }
    return true;
  });
}

// Reads only idle_timeout and ignores every other key.
bool HttpProtocolOptionsFromJson(const Logger* logger, const JsonValue& json, HttpProtocolOptions& out) {
  const FromJsonLog log(logger, "HttpProtocolOptions");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key != "idle_timeout") {
      return true;
    }
    std::optional<Seconds> timeout;
    if (!SecondsDurationFromJson(logger, value, timeout)) {
      return false;
    }
    if (!IsDurationInRange(*timeout)) {
      return log.OutOfRange(key, std::to_string(timeout->count()));
    }
    out.idle_timeout = timeout;
    return true;
  });
}

// REST form: endpoints are written as a flat array of addresses, one per non-empty locality.
// Localities with no endpoints are skipped.
void ClusterToJson(JsonWriter& writer, const Cluster& cluster) {
  writer.StartObject();
  WriteClusterHead(writer, cluster, ClusterForm::kRest);
  if (HasEndpointsToWrite(cluster)) {
    writer.Key("endpoints");
    writer.StartArray();
    for (const auto& locality : *cluster.load_assignment->endpoints) {
      if (!locality.lb_endpoints.empty()) {
        AddressToJson(writer, locality.lb_endpoints.front().address);
      }
    }
    writer.EndArray();
  }
  if (const UpstreamTlsContext* tls = UpstreamTlsOf(cluster)) {
    writer.Key("tls_context");
    writer.StartObject();
    UpstreamTlsContextToJson(writer, *tls);
    writer.EndObject();
  }
  if (cluster.circuit_breakers) {
    writer.Key("circuit_breakers");
    CircuitBreakersToJson(writer, *cluster.circuit_breakers);
  }
  if (cluster.protocol_options) {
    WriteRestProtocolOptions(writer, *cluster.protocol_options);
  }
  if (cluster.dns_refresh_rate) {
    writer.Key("dns_refresh_rate");
    MillisecondsDurationToJson(writer, *cluster.dns_refresh_rate);
  }
  writer.EndObject();
}

void ClustersToJson(JsonWriter& writer, const ClusterMap& clusters) {
  writer.Key("clusters");
  writer.StartArray();
  for (const auto& entry : clusters) {
    ClusterToJson(writer, entry.second);
  }
  writer.EndArray();
}

// Envoy form: all localities are flattened into one locality whose lb_endpoints list holds each
// locality's front address. cluster_name comes from the cluster's own name. load_assignment is
// written even when it has no endpoints.
void EnvoyClusterToJson(JsonWriter& writer, const Cluster& cluster) {
  writer.StartObject();
  WriteClusterHead(writer, cluster, ClusterForm::kEnvoy);
  if (cluster.load_assignment) {
    writer.Key("load_assignment");
    writer.StartObject();
    writer.Member("cluster_name", cluster.name);
    if (HasEndpointsToWrite(cluster)) {
      writer.Key("endpoints");
      writer.StartArray();
      writer.StartObject();
      writer.Key("lb_endpoints");
      writer.StartArray();
      for (const auto& locality : *cluster.load_assignment->endpoints) {
        if (locality.lb_endpoints.empty()) {
          continue;
        }
        writer.StartObject();
        writer.Key("endpoint");
        writer.StartObject();
        writer.Key("address");
        AddressToJson(writer, locality.lb_endpoints.front().address);
        writer.EndObject();
        writer.EndObject();
      }
      writer.EndArray();
      writer.EndObject();
      writer.EndArray();
    }
    writer.EndObject();
  }
  // TLS goes under transport_socket as a named socket whose typed_config carries the
  // UpstreamTlsContext type URL ahead of the context members.
  if (const UpstreamTlsContext* tls = UpstreamTlsOf(cluster)) {
    writer.Key("transport_socket");
    writer.StartObject();
    writer.Member("name", kTlsTransportSocketName);
    writer.Key("typed_config");
    writer.StartObject();
    WriteTypeUrl(writer, kUpstreamTlsContextType);
    UpstreamTlsContextToJson(writer, *tls);
    writer.EndObject();
    writer.EndObject();
  }
  if (cluster.circuit_breakers) {
    writer.Key("circuit_breakers");
    CircuitBreakersToJson(writer, *cluster.circuit_breakers);
  }
  if (cluster.protocol_options) {
    WriteEnvoyProtocolOptions(writer, *cluster.protocol_options);
  }
  if (cluster.dns_refresh_rate) {
    // Exact: whole seconds would turn 500 ms into a refused 0 s.
    writer.Key("dns_refresh_rate");
    MillisecondsAsSecondsToJson(writer, *cluster.dns_refresh_rate);
  }
  writer.EndObject();
}

// Each threshold writes only the members that are set. Counts are written as unsigned integers.
void CircuitBreakersToJson(JsonWriter& writer, const std::vector<Thresholds>& thresholds) {
  writer.StartObject();
  writer.Key("thresholds");
  writer.StartArray();
  for (const auto& entry : thresholds) {
    writer.StartObject();
    if (entry.priority) {
      writer.Member("priority", NameOf(PriorityNames, *entry.priority, "DEFAULT"));
    }
    const auto number = [&writer](const char* key, const std::optional<uint32_t>& value) {
      if (value) {
        writer.Key(key);
        writer.Uint(*value);
      }
    };
    number("max_connections", entry.max_connections);
    number("max_pending_requests", entry.max_pending_requests);
    number("max_requests", entry.max_requests);
    number("max_retries", entry.max_retries);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
}

// Always writes an object, empty when no idle timeout is set. The REST form writes the bare
// seconds count, e.g. 28800; the Envoy form uses the duration writer.
void HttpProtocolOptionsToJson(JsonWriter& writer, const HttpProtocolOptions& options, ClusterForm form) {
  writer.StartObject();
  if (options.idle_timeout) {
    writer.Key("idle_timeout");
    if (form == ClusterForm::kRest) {
      writer.Int64(options.idle_timeout->count());
    } else {
      SecondsDurationToJson(writer, *options.idle_timeout);
    }
  }
  writer.EndObject();
}

}  // namespace Json
}  // namespace QuillProxy
