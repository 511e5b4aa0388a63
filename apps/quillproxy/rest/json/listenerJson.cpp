/*
 * Converts listener records to and from JSON. Reading runs from ListenersFromJson through
 * ListenerFromJson and FilterChainsFromJson to each chain's match, downstream TLS context and
 * network filters; each filter element is tested by name as an SNI cluster, Korvan or throttler
 * filter, and otherwise read as an HTTP connection manager over ConnectionManagerDefaults. Writing
 * mirrors this from ListenersToJson down to ConnectionManagerToJson, and writes only what the
 * readers accept back. The clock is only passed down, ending at the route configuration readers.
 */
#include "apps/quillproxy/rest/json/listenerJson.h"

#include <utility>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/rest/json/httpFiltersJson.h"
#include "apps/quillproxy/rest/json/tlsJson.h"

namespace QuillProxy {
namespace Json {

using namespace Ombrix::Http;

namespace {

// Default idle and stream idle timeout, 28800 seconds (8 hours); the drain default is 3600 seconds
// (1 hour).
constexpr Seconds kDefaultIdleTimeout{28800};
constexpr Seconds kDefaultDrainTimeout{3600};
// An older name for the connection manager filter that HttpConnectionManagerFilterFromJson also
// accepts; the writers never emit it and always use kHttpConnectionManagerFilterName.
constexpr char kLegacyConnectionManagerName[] = "envoy.http_connection_manager";

// Accepts an object at the first "name" member that holds name.
bool NamedFilterFromJson(const FromJsonLog& log, const JsonValue& json, std::string_view name) {
  // A non-object logs here on each check, so one bad element in a filters list can log once per
  // named filter tried.
  if (!json.IsObject()) {
    return log.NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    // A "name" that is not a string is skipped rather than refused; with repeated "name" members,
    // any one that matches is enough.
    if (KeyOf(member) == "name" && member.value.IsString() && TextOf(member.value) == name) {
      return true;
    }
  }
  // An object without the name fails with no line, so the caller can go on to try the next kind of
  // filter.
  return false;
}

// Writes the manager's config; access_logs is left out because HttpConnectionManagerFromJson adds
// its entry on every read.
void ConnectionManagerToJson(JsonWriter& writer, const HttpConnectionManagerConfig& config) {
  writer.StartObject();
  writer.Key("codec_type");
  writer.String(NameOf(CodecTypeNames, config.codec_type, "AUTO"));
  writer.Member("stat_prefix", config.stat_prefix);
  writer.Key("proxy_100_continue");
  writer.Bool(config.proxy_100_continue);
  writer.Key("route_config");
  writer.StartObject();
  // RouteConfigurationFromJson refuses any other name, so this constant keeps the written form
  // readable.
  writer.Member("name", kLocalRoutesName);
  if (!config.route_config.virtual_hosts.empty()) {
    writer.Key("virtual_hosts");
    writer.StartArray();
    // Virtual hosts come from the map's values, in the map's order.
    for (const auto& entry : config.route_config.virtual_hosts) {
      VirtualHostToJson(writer, entry.second);
    }
    writer.EndArray();
  }
  writer.EndObject();
  // The reader refuses an empty list, so an empty one is left out.
  if (!config.http_filters.empty()) {
    writer.Key("http_filters");
    writer.StartArray();
    for (const HttpFilter& filter : config.http_filters) {
      HttpFilterToJson(writer, filter);
    }
    writer.EndArray();
  }
  if (config.http_protocol_options.present) {
    writer.Key("http_protocol_options");
    Http1ProtocolOptionsToJson(writer, config.http_protocol_options);
  }
  if (config.http2_protocol_options) {
    writer.Key("http2_protocol_options");
    Http2ProtocolOptionsToJson(writer, *config.http2_protocol_options);
  }
  // Only an idle timeout set in the common options is written, as a whole number of seconds;
  // stream idle and drain timeouts are always written.
  if (config.common_http_protocol_options && config.common_http_protocol_options->idle_timeout) {
    writer.Key("idle_timeout");
    writer.Int64(config.common_http_protocol_options->idle_timeout->count());
  }
  writer.Key("stream_idle_timeout");
  writer.Int64(config.stream_idle_timeout.count());
  writer.Key("drain_timeout");
  writer.Int64(config.drain_timeout.count());
  writer.Key("use_remote_address");
  writer.Bool(config.use_remote_address);
  writer.Key("normalize_path");
  writer.Bool(config.normalize_path);
  writer.EndObject();
}

void NetworkFilterToJson(JsonWriter& writer, const NetworkFilter& filter) {
  writer.StartObject();
  // Only the connection manager carries a config; the other kinds are written as a name alone,
  // which is all their readers look at.
  if (const auto* manager = std::get_if<HttpConnectionManagerConfig>(&filter.config)) {
    writer.Member("name", kHttpConnectionManagerFilterName);
    writer.Key("config");
    ConnectionManagerToJson(writer, *manager);
  } else if (std::holds_alternative<L4FilterConfig>(filter.config)) {
    writer.Member("name", ADS::kKorvanNetworkFilter);
  } else if (std::holds_alternative<SniClusterFilter>(filter.config)) {
    writer.Member("name", ADS::kSniClusterFilter);
  } else {
    // Any alternative other than the three tested above is written under the throttler name.
    writer.Member("name", ADS::kThrottlerNetworkFilter);
  }
  writer.EndObject();
}

void FilterChainToJson(JsonWriter& writer, const FilterChain& chain) {
  writer.StartObject();
  // The match is always written; SourceTypeName gives only ANY, LOCAL or EXTERNAL.
  writer.Key("filter_chain_match");
  writer.StartObject();
  writer.Key("source_type");
  writer.String(SourceTypeName(chain.source_type));
  writer.EndObject();
  if (chain.tls_context) {
    // Only a downstream context is written, and only its common_tls_context member; any other
    // transport socket kind leaves tls_context out.
    if (const auto* downstream = std::get_if<DownstreamTlsContext>(&*chain.tls_context)) {
      writer.Key("tls_context");
      writer.StartObject();
      if (downstream->common_tls_context) {
        writer.Key("common_tls_context");
        CommonTlsContextToJson(writer, *downstream->common_tls_context);
      }
      writer.EndObject();
    }
  }
  if (!chain.filters.empty()) {
    writer.Key("filters");
    writer.StartArray();
    for (const NetworkFilter& filter : chain.filters) {
      NetworkFilterToJson(writer, filter);
    }
    writer.EndArray();
  }
  writer.EndObject();
}

}  // namespace

// The starting point for each connection manager read, so members absent from the JSON keep these
// values; HTTP/1 options are marked present, so ConnectionManagerToJson always writes them.
HttpConnectionManagerConfig ConnectionManagerDefaults() {
  HttpConnectionManagerConfig config;
  config.codec_type = CodecType::AUTO;
  config.use_remote_address = true;
  config.normalize_path = true;
  config.proxy_100_continue = true;
  HttpProtocolOptions common;
  common.idle_timeout = kDefaultIdleTimeout;
  config.common_http_protocol_options = common;
  config.http_protocol_options.present = true;
  config.http_protocol_options.defaulted = false;
  config.http_protocol_options.allow_absolute_url = true;
  config.http_protocol_options.accept_http_10 = true;
  config.http_protocol_options.default_host_for_http_10 = kDefaultHostForHttp10;
  config.stream_idle_timeout = kDefaultIdleTimeout;
  config.drain_timeout = kDefaultDrainTimeout;
  return config;
}

// Stops at the first element that fails; listeners added before it stay in the map. The empty
// check counts entries the map already held.
bool ListenersFromJson(const Logger* logger, const JsonValue& json, ListenerMap& listeners,
                       const TicketClock& clock) {
  const FromJsonLog log(logger, "listeners");
  if (!json.IsArray()) {
    return log.Fail("listeners json is not an array");
  }
  for (const auto& element : json.GetArray()) {
    Listener listener;
    // A listener with no "address" member therefore still holds this empty socket address when
    // ListenerFromJson checks it.
    listener.address = SocketAddress{};
    if (!ListenerFromJson(logger, element, listener, clock)) {
      return false;
    }
    // The first listener of a name stays.
    std::string name = listener.name;
    listeners.emplace(std::move(name), std::move(listener));
  }
  if (listeners.empty()) {
    return log.Fail("Listeners is empty.");
  }
  return true;
}

// Members other than name, address and filter_chains are ignored without a line.
bool ListenerFromJson(const Logger* logger, const JsonValue& json, Listener& listener, const TicketClock& clock) {
  const FromJsonLog log(logger, "listener");
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "name") {
      return ReadString(log, key, value, listener.name);
    }
    if (key == "address") {
      return AddressFromJson(logger, value, listener.address);
    }
    if (key == "filter_chains") {
      return FilterChainsFromJson(logger, value, listener.filter_chains, clock);
    }
    return true;
  });
  if (!read) {
    return false;
  }
  // Covers both a missing name and an empty string.
  if (listener.name.empty()) {
    return log.Fail("Invalid listener object: name: %1", listener.name);
  }
  // Without an address the written listener would not read back, and the
  // store takes no such listener.
  if (IsEmptyAddress(listener.address)) {
    return log.Fail("Invalid listener object: address is missing");
  }
  return true;
}

// Unlike the listener list, a chain that fails is dropped (its reader has logged why) and reading
// goes on; it fails only if no chain is left. Chains are appended, so a repeated filter_chains key
// adds to the first list.
bool FilterChainsFromJson(const Logger* logger, const JsonValue& json, std::vector<FilterChain>& chains,
                          const TicketClock& clock) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "FilterChainss").Fail("filter_chains json is not an array");
  }
  for (const auto& element : json.GetArray()) {
    FilterChain chain;
    if (FilterChainFromJson(logger, element, chain, clock)) {
      chains.push_back(std::move(chain));
    }
  }
  if (chains.empty()) {
    return FromJsonLog(logger, "FilterChains").Fail("filter_chains is empty.");
  }
  return true;
}

bool FilterChainFromJson(const Logger* logger, const JsonValue& json, FilterChain& chain, const TicketClock& clock) {
  // A repeated tls_context replaces the earlier one; filter_chain_match writes into the chain
  // directly.
  return WalkObject(FromJsonLog(logger, "FilterChain"), json, [&](std::string_view key, const JsonValue& value) {
    if (key == "filter_chain_match") {
      return FilterChainMatchFromJson(logger, value, chain);
    }
    if (key == "tls_context") {
      DownstreamTlsContext context;
      if (!DownstreamTlsContextFromJson(logger, value, context)) {
        return false;
      }
      chain.tls_context = TransportSocketConfig(std::move(context));
      return true;
    }
    if (key == "filters") {
      return FiltersFromJson(logger, value, chain.filters, clock);
    }
    return true;
  });
}

bool FilterChainMatchFromJson(const Logger* logger, const JsonValue& json, FilterChain& chain) {
  const FromJsonLog log(logger, "FilterChainMatch");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key != "source_type") {
      return true;
    }
    std::string text;
    if (!ReadString(log, key, value, text)) {
      return false;
    }
    // The aliases SAME and DISTINCT are read, never written.
    if (!IsOneOf(SourceTypeNames, text)) {
      return log.Fail("Invalid source_type value: %1", text);
    }
    // For example "SAME" passes IsOneOf, becomes value 1 and is written back as "LOCAL";
    // "DISTINCT" becomes 2 and is written as "EXTERNAL".
    chain.source_type = SourceTypeFromName(text);
    return true;
  });
}

// Filters are appended to what the vector already holds; the empty check counts those too.
bool FiltersFromJson(const Logger* logger, const JsonValue& json, std::vector<NetworkFilter>& filters,
                     const TicketClock& clock) {
  const FromJsonLog log(logger, "Filters");
  if (!json.IsArray()) {
    return log.Fail("filters json is not an array");
  }
  for (const auto& element : json.GetArray()) {
    // Each element is tested against the named filters in this order, and the first match wins.
    if (SniClusterFilterFromJson(logger, element)) {
      filters.push_back({ADS::kSniClusterFilter, SniClusterFilter{}});
    } else if (KorvanNetworkFilterFromJson(logger, element)) {
      filters.push_back({ADS::kKorvanNetworkFilter, L4FilterConfig{}});
    } else if (ThrottlerL4FilterFromJson(logger, element)) {
      filters.push_back({ADS::kThrottlerNetworkFilter, ThrottlerNetworkFilter{}});
    } else {
      // A fresh default config for each element, so members read for one filter never carry into
      // the next.
      HttpConnectionManagerConfig config = ConnectionManagerDefaults();
      // An element that fails here, whether by another name or by a bad config, is dropped, and
      // the loop goes on.
      if (HttpConnectionManagerFilterFromJson(logger, element, config, clock)) {
        filters.push_back({kHttpConnectionManagerFilterName, std::move(config)});
      }
    }
  }
  if (filters.empty()) {
    return log.Fail("filters is empty.");
  }
  return true;
}

bool SniClusterFilterFromJson(const Logger* logger, const JsonValue& json) {
  return NamedFilterFromJson(FromJsonLog(logger, "Filter"), json, ADS::kSniClusterFilter);
}

bool KorvanNetworkFilterFromJson(const Logger* logger, const JsonValue& json) {
  return NamedFilterFromJson(FromJsonLog(logger, "Filter"), json, ADS::kKorvanNetworkFilter);
}

bool ThrottlerL4FilterFromJson(const Logger* logger, const JsonValue& json) {
  return NamedFilterFromJson(FromJsonLog(logger, "ThrottlerL4Filter"), json, ADS::kThrottlerNetworkFilter);
}

bool HttpConnectionManagerFilterFromJson(const Logger* logger, const JsonValue& json,
                                         HttpConnectionManagerConfig& config, const TicketClock& clock) {
  const FromJsonLog log(logger, "Filter");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    // Members are read in document order, so a "config" placed before "name" is read, and may log,
    // before a wrong name ends the walk.
    if (key == "name") {
      std::string name;
      // Another name is not this filter: no line of its own.
      return ReadString(log, key, value, name) &&
             (name == kHttpConnectionManagerFilterName || name == kLegacyConnectionManagerName);
    }
    if (key == "config") {
      return HttpConnectionManagerFromJson(logger, value, config, clock);
    }
    return true;
  });
}

// Unknown keys are ignored; the boolean members take false for anything but the literal true.
bool HttpConnectionManagerFromJson(const Logger* logger, const JsonValue& json, HttpConnectionManagerConfig& config,
                                   const TicketClock& clock) {
  const FromJsonLog log(logger, "HttpConnectionManager");
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "codec_type") {
      return ReadName(log, CodecTypeNames, key, value, "Invalid codec_type value: %1", config.codec_type);
    }
    if (key == "stat_prefix") {
      return ReadString(log, key, value, config.stat_prefix);
    }
    if (key == "proxy_100_continue") {
      config.proxy_100_continue = ReadBoolean(value);
      return true;
    }
    if (key == "route_config") {
      return RouteConfigurationFromJson(logger, value, config.route_config, clock);
    }
    if (key == "http_filters") {
      return HttpFiltersFromJson(logger, value, config.http_filters);
    }
    if (key == "http_protocol_options") {
      return Http1ProtocolOptionsFromJson(logger, value, config.http_protocol_options);
    }
    if (key == "http2_protocol_options") {
      Http2ProtocolOptions options;
      if (!Http2ProtocolOptionsFromJson(logger, value, options)) {
        return false;
      }
      config.http2_protocol_options = options;
      return true;
    }
    // Stored only after a successful read, so a bad value leaves the earlier options as they were.
    if (key == "idle_timeout") {
      Seconds idle{0};
      if (!ReadSecondsCount(log, key, value, idle)) {
        return false;
      }
      // Replaces the whole options, not only their idle timeout.
      HttpProtocolOptions common;
      common.idle_timeout = idle;
      config.common_http_protocol_options = common;
      return true;
    }
    if (key == "stream_idle_timeout") {
      return ReadSecondsCount(log, key, value, config.stream_idle_timeout);
    }
    if (key == "drain_timeout") {
      return ReadSecondsCount(log, key, value, config.drain_timeout);
    }
    if (key == "use_remote_address") {
      config.use_remote_address = ReadBoolean(value);
    } else if (key == "normalize_path") {
      config.normalize_path = ReadBoolean(value);
    }
    return true;
  });
  if (!read) {
    return false;
  }
  // Added after every successful read, so reading twice into the same config adds the entry twice.
  config.access_logs.push_back({ADS::kAccessLogPath, ADS::kAccessLogFormat});
  return true;
}

// A missing "name" is accepted; only a name that differs from kLocalRoutesName fails.
bool RouteConfigurationFromJson(const Logger* logger, const JsonValue& json, RouteConfiguration& routeConfig,
                                const TicketClock& clock) {
  const FromJsonLog log(logger, "RouteConfiguration");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "name") {
      std::string name;
      // Another name fails without a line of its own.
      return ReadString(log, key, value, name) && name == kLocalRoutesName;
    }
    if (key == "virtual_hosts") {
      return VirtualHostArrayFromJson(logger, value, routeConfig.virtual_hosts, clock);
    }
    return true;
  });
}

void ListenerToJson(JsonWriter& writer, const Listener& listener) {
  writer.StartObject();
  writer.Member("name", listener.name);
  writer.Key("address");
  AddressToJson(writer, listener.address);
  // Without chains no filter_chains member is written; ListenerFromJson accepts that, since it
  // reads chains only when the key is present.
  if (!listener.filter_chains.empty()) {
    writer.Key("filter_chains");
    writer.StartArray();
    for (const FilterChain& chain : listener.filter_chains) {
      FilterChainToJson(writer, chain);
    }
    writer.EndArray();
  }
  writer.EndObject();
}

// Writes a key and then an array, so the caller must already have an object open; listeners come
// out in the map's order.
void ListenersToJson(JsonWriter& writer, const ListenerMap& listeners) {
  writer.Key("listeners");
  writer.StartArray();
  for (const auto& entry : listeners) {
    ListenerToJson(writer, entry.second);
  }
  writer.EndArray();
}

}  // namespace Json
}  // namespace QuillProxy
