/*
 * Reads and writes the JSON of a connection manager's HTTP filters, the throttler's settings and
 * the HTTP/1 and HTTP/2 protocol options, and writes the dynamic forward proxy's DNS cache
 * settings. HttpFiltersFromJson runs each array element through the recognisers in a fixed order,
 * and the first one that returns true decides the filter's kind. An element that no recogniser
 * takes is left out, including one whose config fails to read. The name-only recognisers accept on
 * a matching name, while the ones that read the whole object first refuse an object naming another
 * filter. On writing, the name comes from the variant kind held, and the reader here never yields
 * a dynamic forward proxy filter; only the writer handles one.
 */
#include "apps/quillproxy/rest/json/httpFiltersJson.h"

#include <cstdint>
#include <utility>

namespace QuillProxy {
namespace Json {

using namespace Ombrix::Http;

namespace {

// The names used to recognise and write each filter kind. kLegacyRouterName is only accepted on
// reading, and kDynamicForwardProxyName is only written.
constexpr char kKorvanName[] = "envoy.filters.http.korvan";
constexpr char kThrottlerName[] = "envoy.filters.http.throttler";
constexpr char kExpirableRoutesName[] = "envoy.filters.http.expirable_routes";
constexpr char kRouterName[] = "envoy.filters.http.router";
constexpr char kLegacyRouterName[] = "envoy.router";
constexpr char kExtRouterName[] = "envoy.filters.http.ext_router";
constexpr char kExtClusterName[] = "envoy.filters.http.ext_cluster";
constexpr char kSmartCardName[] = "envoy.filters.http.smart_card";
constexpr char kDynamicForwardProxyName[] = "envoy.filters.http.dynamic_forward_proxy";

// Inclusive bounds passed to ReadHttp2Value: the smallest window size, and the largest value any
// bounded HTTP/2 setting may take.
constexpr uint32_t kMinWindowSize = 65535;
constexpr uint32_t kMaxHttp2Value = 2147483647;

// Recognisers that only look for their name: the first "name" member that
// holds one of names accepts.
bool HasName(const FromJsonLog& log, const JsonValue& json, std::initializer_list<const char*> names) {
  if (!json.IsObject()) {
    return log.NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) != "name") {
      continue;
    }
    // A name that is not a string stops the search with an invalid-type line instead of being
    // skipped, even when a later name member would have matched.
    if (!member.value.IsString()) {
      return log.InvalidType("name");
    }
    // Several accepted names let RouterHttpFilterFromJson take both the current router name and
    // the legacy one.
    for (const char* name : names) {
      if (TextOf(member.value) == name) {
        return true;
      }
    }
  }
  return false;
}

// For the recognisers that read the whole object: every "name" member must
// be the filter's, or the element is another filter. Checked before anything
// else is read, so another filter's members are not read (nor logged) here.
bool NamesOnlyFilter(const JsonValue& json, const char* name) {
  // An object with repeated name members counts as this filter only when every one of them holds
  // name. GetObject requires an object, so callers check IsObject first.
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "name" && !(member.value.IsString() && TextOf(member.value) == name)) {
      return false;
    }
  }
  return true;
}

// Whether a member read is in 1..max; logs with the member's own message.
bool ReadPositive(const FromJsonLog& log, const JsonValue& value, const char* message, uint64_t max, uint64_t& out) {
  // Only a non-negative integer in 1..max passes, so a negative number, a fraction or a string
  // fails. For max_chunk_bytes, 4294967296 is one past UINT32_MAX and fails.
  if (!value.IsUint64() || value.GetUint64() == 0 || value.GetUint64() > max) {
    return log.Fail(message);
  }
  out = value.GetUint64();
  return true;
}

bool ReadHttp2Value(const FromJsonLog& log, std::string_view key, const JsonValue& value, uint32_t min,
                    std::optional<uint32_t>& out) {
  uint32_t read = 0;
  if (!ReadInteger(log, key, value, read)) {
    return false;
  }
  // The range check bounds what ReadInteger stored. An initial_stream_window_size of 65534 is
  // below kMinWindowSize, and 2147483648 is above kMaxHttp2Value for any key; both are logged as
  // out of range with the value read.
  if (read < min || read > kMaxHttp2Value) {
    return log.OutOfRange(key, std::to_string(read));
  }
  out = read;
  return true;
}

}  // namespace

// A throttler or ext_router element whose config fails to read gets false from its recogniser. It
// then falls through to the later recognisers and, when none of them takes it, is left out rather
// than failing the whole array.
bool HttpFiltersFromJson(const Logger* logger, const JsonValue& json, std::vector<HttpFilter>& out) {
  const FromJsonLog log(logger, "HttpFilters");
  if (!json.IsArray()) {
    return log.Fail("http_filters json is not an array");
  }
  const size_t before = out.size();
  for (const auto& element : json.GetArray()) {
    // Declared fresh for each element, so a config read for a rejected element never carries over
    // to the next one.
    std::optional<ThrottlerHttpConfig> throttler;
    std::string cluster;
    if (KorvanHttpFilterFromJson(logger, element)) {
      out.push_back({kKorvanName, KorvanHttpFilter{}});
    } else if (ThrottlerHttpFilterFromJson(logger, element, throttler)) {
      out.push_back({kThrottlerName, ThrottlerHttpFilter{std::move(throttler)}});
    } else if (ExpirableRoutesHttpFilterFromJson(logger, element)) {
      out.push_back({kExpirableRoutesName, ExpirableRoutesFilter{}});
    } else if (RouterHttpFilterFromJson(logger, element)) {
      out.push_back({kRouterName, RouterFilter{}});
    } else if (ExtRouterHttpFilterFromJson(logger, element, cluster)) {
      out.push_back({kExtRouterName, ExtRouterFilter{std::move(cluster)}});
    } else if (ExtClusterHttpFilterFromJson(logger, element)) {
      out.push_back({kExtClusterName, ExtClusterFilter{}});
    } else if (SmartCardHttpFilterFromJson(logger, element)) {
      out.push_back({kSmartCardName, SmartCardFilter{}});
    }
  }
  // Counts only the entries this call added. A vector that already held filters still fails when
  // this array adds none, as with an empty array or one holding only unknown names.
  if (out.size() == before) {
    return log.Fail("http filters is empty.");
  }
  return true;
}

bool KorvanHttpFilterFromJson(const Logger* logger, const JsonValue& json) {
  return HasName(FromJsonLog(logger, "KorvanHttpFilter"), json, {kKorvanName});
}

bool ExpirableRoutesHttpFilterFromJson(const Logger* logger, const JsonValue& json) {
  return HasName(FromJsonLog(logger, "ExpirableRoutesHttpFilter"), json, {kExpirableRoutesName});
}

bool RouterHttpFilterFromJson(const Logger* logger, const JsonValue& json) {
  return HasName(FromJsonLog(logger, "RouterHttpFilter"), json, {kRouterName, kLegacyRouterName});
}

bool SmartCardHttpFilterFromJson(const Logger* logger, const JsonValue& json) {
  return HasName(FromJsonLog(logger, "SmartCardHttpFilter"), json, {kSmartCardName});
}

bool ThrottlerHttpFilterFromJson(const Logger* logger, const JsonValue& json,
                                 std::optional<ThrottlerHttpConfig>& config) {
  const FromJsonLog log(logger, "ThrottlerHttpFilter");
  // Refuses other filters before WalkObject reads anything. IsObject guards GetObject, and a
  // non-object is left for WalkObject to handle.
  if (json.IsObject() && !NamesOnlyFilter(json, kThrottlerName)) {
    return false;
  }
  // Members other than config, name included, are accepted without a line. Each config member
  // re-emplaces the optional, so a repeated config replaces the earlier reading.
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    return key != "config" || ThrottlerHttpConfigFromJson(logger, value, config.emplace());
  });
}

bool ExtRouterHttpFilterFromJson(const Logger* logger, const JsonValue& json, std::string& cluster) {
  const FromJsonLog log(logger, "ExtRouterHttpFilter");
  if (json.IsObject() && !NamesOnlyFilter(json, kExtRouterName)) {
    return false;
  }
  // When no config member is given, the cluster stays as the caller passed it. Unknown members are
  // logged but do not fail the element.
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "config") {
      return ExtRouterConfigFromJson(logger, value, cluster);
    }
    if (key != "name") {
      log.NotParsed(key);
    }
    return true;
  });
}

bool ExtClusterHttpFilterFromJson(const Logger* logger, const JsonValue& json) {
  const FromJsonLog log(logger, "ExtClusterHttpFilter");
  if (json.IsObject() && !NamesOnlyFilter(json, kExtClusterName)) {
    return false;
  }
  // Only a name is expected here; any other member is logged and accepted.
  return WalkObject(log, json, [&](std::string_view key, const JsonValue&) {
    if (key != "name") {
      log.NotParsed(key);
    }
    return true;
  });
}

bool ExtRouterConfigFromJson(const Logger* logger, const JsonValue& json, std::string& cluster) {
  const FromJsonLog log(logger, "ExtRouterConfig");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    // A cluster that is not a string fails this config, and with it the ext_router element.
    if (key == "cluster") {
      return ReadString(log, key, value, cluster);
    }
    log.NotParsed(key);
    return true;
  });
}

bool ThrottlerHttpConfigFromJson(const Logger* logger, const JsonValue& json, ThrottlerHttpConfig& out) {
  const FromJsonLog log(logger, "ThrottlerHttpConfig");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    // Each direction is optional. emplace starts it from a default-constructed ThrottlerOpConfig,
    // which ThrottlerOpConfigFromJson then requires to be filled in.
    if (key == "read_config") {
      return ThrottlerOpConfigFromJson(logger, value, out.read_config.emplace());
    }
    if (key == "write_config") {
      return ThrottlerOpConfigFromJson(logger, value, out.write_config.emplace());
    }
    log.NotParsed(key);
    return true;
  });
}

bool ThrottlerOpConfigFromJson(const Logger* logger, const JsonValue& json, ThrottlerOpConfig& out) {
  const FromJsonLog log(logger, "ThrottlerOpConfig");
  // Keys other than these two are ignored without a log line.
  const bool walked = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    uint64_t read = 0;
    if (key == "max_chunk_bytes") {
      if (!ReadPositive(log, value, "invalid max_chunk_bytes", UINT32_MAX, read)) {
        return false;
      }
      out.max_chunk_bytes = static_cast<uint32_t>(read);
    } else if (key == "tick_interval_ms") {
      // A tick past the longest duration the proxy holds is no tick at all.
      if (!ReadPositive(log, value, "invalid tick_interval_ms", static_cast<uint64_t>(kMaxDurationSeconds) * 1000,
                        read)) {
        return false;
      }
      // The value fits in int64_t, since read is at most kMaxDurationSeconds * 1000.
      out.tick_interval_ms = Milliseconds(static_cast<int64_t>(read));
    }
    return true;
  });
  if (!walked) {
    return false;
  }
  // A direction without either is one the proxy refuses (no tick) or that
  // never sends (no bytes).
  if (out.max_chunk_bytes == 0) {
    return log.Fail("invalid max_chunk_bytes");
  }
  // ReadPositive never stores 0, so a 0 left here is a member the object did not set. For example,
  // {"max_chunk_bytes": 1024} alone fails on this check.
  if (out.tick_interval_ms.count() == 0) {
    return log.Fail("invalid tick_interval_ms");
  }
  return true;
}

// Writes only the directions that are present, so a config read with neither member is written
// back as {}.
void ThrottlerHttpConfigToJson(JsonWriter& writer, const ThrottlerHttpConfig& config) {
  writer.StartObject();
  if (config.read_config) {
    writer.Key("read_config");
    ThrottlerOpConfigToJson(writer, *config.read_config);
  }
  if (config.write_config) {
    writer.Key("write_config");
    ThrottlerOpConfigToJson(writer, *config.write_config);
  }
  writer.EndObject();
}

// Always writes both members. Values that came through ThrottlerOpConfigFromJson are nonzero, so
// they read back.
void ThrottlerOpConfigToJson(JsonWriter& writer, const ThrottlerOpConfig& config) {
  writer.StartObject();
  writer.Key("max_chunk_bytes");
  writer.Uint(config.max_chunk_bytes);
  writer.Key("tick_interval_ms");
  writer.Uint64(static_cast<uint64_t>(config.tick_interval_ms.count()));
  writer.EndObject();
}

bool Http1ProtocolOptionsFromJson(const Logger* logger, const JsonValue& json, Http1ProtocolOptions& out) {
  const FromJsonLog log(logger, "Http1ProtocolOptions");
  // present is set only for an object, and before the walk, so it stays set even when a member
  // then fails.
  if (json.IsObject()) {
    out.present = true;
  }
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "allow_absolute_url") {
      out.allow_absolute_url = ReadBoolean(value);
    } else if (key == "accept_http_10") {
      out.accept_http_10 = ReadBoolean(value);
    } else if (key == "default_host_for_http_10") {
      if (!ReadString(log, key, value, out.default_host_for_http_10)) {
        return false;
      }
    } else {
      // Unknown members leave defaulted as it was, so {"foo": 1} is still written back as {}.
      return true;
    }
    out.defaulted = false;
    return true;
  });
}

void Http1ProtocolOptionsToJson(JsonWriter& writer, const Http1ProtocolOptions& options) {
  writer.StartObject();
  if (!options.defaulted) {
    writer.Key("allow_absolute_url");
    writer.Bool(options.allow_absolute_url);
    writer.Key("accept_http_10");
    writer.Bool(options.accept_http_10);
    writer.Member("default_host_for_http_10", options.default_host_for_http_10);
  }
  writer.EndObject();
}

bool Http2ProtocolOptionsFromJson(const Logger* logger, const JsonValue& json, Http2ProtocolOptions& out) {
  const FromJsonLog log(logger, "Http2ProtocolOptions");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "hpack_table_size") {
      // Written as a signed number: 4294967295 goes out as -1.
      uint32_t size = 0;
      // ReadInteger32Bits also takes the signed form back, so -1 becomes 4294967295 and values
      // below -2147483648 are out of range. No other bound applies to this member.
      if (!ReadInteger32Bits(log, key, value, size)) {
        return false;
      }
      out.hpack_table_size = size;
      return true;
    }
    if (key == "max_concurrent_streams") {
      // 0 is refused; the upper bound 2147483647 applies to all three bounded members.
      return ReadHttp2Value(log, key, value, 1, out.max_concurrent_streams);
    }
    if (key == "initial_stream_window_size") {
      return ReadHttp2Value(log, key, value, kMinWindowSize, out.initial_stream_window_size);
    }
    if (key == "initial_connection_window_size") {
      return ReadHttp2Value(log, key, value, kMinWindowSize, out.initial_connection_window_size);
    }
    // allow_connect is read through ReadBoolean, and keys not listed here are ignored without a
    // line.
    if (key == "allow_connect") {
      out.allow_connect = ReadBoolean(value);
    }
    return true;
  });
}

void Http2ProtocolOptionsToJson(JsonWriter& writer, const Http2ProtocolOptions& options, IntegerForm form) {
  // Writes a member only when it is set. In the signed form the bits are reinterpreted, so
  // 4294967295 goes out as -1 while 2147483647 is written unchanged.
  const auto number = [&writer, form](const char* key, const std::optional<uint32_t>& value) {
    if (value) {
      writer.Key(key);
      if (form == IntegerForm::kSigned) {
        writer.Int(static_cast<int32_t>(*value));
      } else {
        writer.Uint(*value);
      }
    }
  };
  writer.StartObject();
  number("hpack_table_size", options.hpack_table_size);
  number("max_concurrent_streams", options.max_concurrent_streams);
  number("initial_stream_window_size", options.initial_stream_window_size);
  number("initial_connection_window_size", options.initial_connection_window_size);
  if (options.allow_connect) {
    writer.Key("allow_connect");
    writer.Bool(*options.allow_connect);
  }
  writer.EndObject();
}

void HttpFilterToJson(JsonWriter& writer, const HttpFilter& filter) {
  writer.StartObject();
  // Each variant kind writes its own name, so a router read under kLegacyRouterName is written
  // back under kRouterName.
  std::visit(
      [&writer](const auto& config) {
        using T = std::decay_t<decltype(config)>;
        if constexpr (std::is_same_v<T, RouterFilter>) {
          writer.Member("name", kRouterName);
        } else if constexpr (std::is_same_v<T, ExtClusterFilter>) {
          writer.Member("name", kExtClusterName);
        } else if constexpr (std::is_same_v<T, KorvanHttpFilter>) {
          writer.Member("name", kKorvanName);
        } else if constexpr (std::is_same_v<T, SmartCardFilter>) {
          writer.Member("name", kSmartCardName);
        } else if constexpr (std::is_same_v<T, ExpirableRoutesFilter>) {
          writer.Member("name", kExpirableRoutesName);
        } else if constexpr (std::is_same_v<T, ExtRouterFilter>) {
          // The config object is always written, and its cluster even when empty.
          writer.Member("name", kExtRouterName);
          writer.Key("config");
          writer.StartObject();
          writer.Member("cluster", config.cluster);
          writer.EndObject();
        } else if constexpr (std::is_same_v<T, ThrottlerHttpFilter>) {
          writer.Member("name", kThrottlerName);
          // Without a config only the name is written, and ThrottlerHttpFilterFromJson reads such
          // an object back with an empty config.
          if (config.config) {
            writer.Key("config");
            ThrottlerHttpConfigToJson(writer, *config.config);
          }
        } else {
          // The static_assert makes any variant kind without a branch above fail to compile, so a
          // new filter kind must be given its written form here.
          static_assert(std::is_same_v<T, DynamicForwardProxyFilter>, "every HTTP filter kind is written");
          writer.Member("name", kDynamicForwardProxyName);
          writer.Key("config");
          writer.StartObject();
          writer.Key("dns_cache_config");
          DnsCacheConfigToJson(writer, config.dns_cache_config);
          writer.EndObject();
        }
      },
      filter.config);
  writer.EndObject();
}

void DnsCacheConfigToJson(JsonWriter& writer, const DnsCacheConfig& config) {
  writer.StartObject();
  writer.Member("name", config.name);
  if (config.dns_lookup_family) {
    // AUTO is the fallback name passed to NameOf for this value.
    writer.Member("dns_lookup_family", NameOf(DnsLookupFamilyNames, *config.dns_lookup_family, "AUTO"));
  }
  if (config.dns_refresh_rate) {
    // Durations are written as integer millisecond strings such as "5000ms".
    writer.Key("dns_refresh_rate");
    MillisecondsDurationToJson(writer, *config.dns_refresh_rate);
  }
  if (config.host_ttl) {
    writer.Key("host_ttl");
    MillisecondsDurationToJson(writer, *config.host_ttl);
  }
  if (config.max_hosts) {
    writer.Key("max_hosts");
    writer.Uint(*config.max_hosts);
  }
  if (config.dns_failure_refresh_rate) {
    writer.Key("dns_failure_refresh_rate");
    writer.StartObject();
    writer.Key("base_interval");
    MillisecondsDurationToJson(writer, config.dns_failure_refresh_rate->base_interval);
    if (config.dns_failure_refresh_rate->max_interval) {
      writer.Key("max_interval");
      MillisecondsDurationToJson(writer, *config.dns_failure_refresh_rate->max_interval);
    }
    writer.EndObject();
  }
  if (config.dns_cache_circuit_breaker) {
    // A breaker that is set without max_pending_requests is still written, as an empty object.
    writer.Key("dns_cache_circuit_breaker");
    writer.StartObject();
    if (config.dns_cache_circuit_breaker->max_pending_requests) {
      writer.Key("max_pending_requests");
      writer.Uint(*config.dns_cache_circuit_breaker->max_pending_requests);
    }
    writer.EndObject();
  }
  if (config.use_tcp_for_dns_lookup) {
    writer.Key("use_tcp_for_dns_lookup");
    writer.Bool(*config.use_tcp_for_dns_lookup);
  }
  writer.EndObject();
}

}  // namespace Json
}  // namespace QuillProxy
