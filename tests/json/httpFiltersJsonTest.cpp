/*
 * Checks the HTTP filter list reader and writer and the option readers around them. Texts go
 * through RunReader, which reports success and the exact log lines, and what is read is written
 * back and compared as whole strings, often read again to show a round trip. Each element of a
 * filter list is tried against a fixed order of recognisers, unknown filters are left out, and a
 * list left empty is refused. The throttler, HTTP/1 and HTTP/2 option readers are checked for
 * ranges, defaults and spellings. The dynamic forward proxy filter is shown to be written but
 * dropped on reading.
 */
#include "apps/quillproxy/rest/json/httpFiltersJson.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/json/jsonTestSupport.h"

namespace {

using namespace QuillProxy::Json;
using namespace Ombrix::Http;
using QuillTest::RunReader;
using QuillTest::Written;
using Lines = std::vector<std::string>;

// Writes the filters one after another inside a JSON array, the shape HttpFiltersFromJson reads.
std::string WriteFilters(const std::vector<HttpFilter>& filters) {
  return Written([&](JsonWriter& w) {
    w.StartArray();
    for (const auto& filter : filters) HttpFilterToJson(w, filter);
    w.EndArray();
  });
}

// An accepted list may still log: an unknown member of a known filter's config is dropped with a
// "not parsed" line, and a config on ext_cluster is dropped the same way. envoy.router is read as
// the router and written under its full name, and an element with no name is read as a throttler
// without settings.
TEST(HttpFiltersJsonTest, RecognisersInOrder) {
  struct Case {
    const char* text;
    // The filters as written back, or nullopt when the list fails.
    std::optional<std::string> written;
    Lines lines;
  };
  // Unknown names are dropped without a line, but when every element is dropped the list is
  // refused as empty. The lines of the non-object case fix the order in which the recognisers try
  // an element.
  const std::vector<Case> cases{
      {R"([{"name":"envoy.router"}])", R"([{"name":"envoy.filters.http.router"}])", {}},
      // No name: a throttler without settings.
      {R"([{}])", R"([{"name":"envoy.filters.http.throttler"}])", {}},
      {R"([{"name":"envoy.filters.http.ext_router","config":{"cluster":"c","x":1}}])",
       R"([{"name":"envoy.filters.http.ext_router","config":{"cluster":"c"}}])",
       {"[Quillproxy FromJson ExtRouterConfig REST] Value \"x\" not parsed"}},
      {R"([{"name":"envoy.filters.http.ext_cluster","config":{}}])",
       R"([{"name":"envoy.filters.http.ext_cluster"}])",
       {"[Quillproxy FromJson ExtClusterHttpFilter REST] Value \"config\" not parsed"}},
      {R"([{"name":"envoy.filters.http.korvan"},{"name":"envoy.filters.http.smart_card"},)"
       R"({"name":"envoy.filters.http.expirable_routes"},{"name":"unknown"},)"
       R"({"name":"envoy.filters.http.throttler","config":{"read_config":{"max_chunk_bytes":10,"tick_interval_ms":5}}}])",
       R"([{"name":"envoy.filters.http.korvan"},{"name":"envoy.filters.http.smart_card"},)"
       R"({"name":"envoy.filters.http.expirable_routes"},)"
       R"({"name":"envoy.filters.http.throttler","config":{"read_config":{"max_chunk_bytes":10,"tick_interval_ms":5}}}])",
       {}},
      {R"([{"name":"a"},{"name":"b"}])", std::nullopt, {"[Quillproxy FromJson HttpFilters REST] http filters is empty."}},
      {R"({})", std::nullopt, {"[Quillproxy FromJson HttpFilters REST] http_filters json is not an array"}},
      // A non-object element is tried by every recogniser and left out.
      {R"([1,{"name":"envoy.router"}])", R"([{"name":"envoy.filters.http.router"}])",
       {"[Quillproxy FromJson KorvanHttpFilter REST] json is not an object",
        "[Quillproxy FromJson ThrottlerHttpFilter REST] json is not an object",
        "[Quillproxy FromJson ExpirableRoutesHttpFilter REST] json is not an object",
        "[Quillproxy FromJson RouterHttpFilter REST] json is not an object",
        "[Quillproxy FromJson ExtRouterHttpFilter REST] json is not an object",
        "[Quillproxy FromJson ExtClusterHttpFilter REST] json is not an object",
        "[Quillproxy FromJson SmartCardHttpFilter REST] json is not an object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<HttpFilter> filters;
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      return HttpFiltersFromJson(logger, json, filters);
    });
    EXPECT_EQ(outcome.ok, c.written.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.written) {
      EXPECT_EQ(WriteFilters(filters), *c.written);
    }
  }
}

// Each direction is wrapped as the write_config of a throttler config. max_chunk_bytes must be an
// integer from 1 to 4294967295 and is checked before tick_interval_ms, so an empty direction
// reports only the chunk line. tick_interval_ms must be above zero; the largest 64-bit value is
// refused while 18446744073 is accepted. An unknown member is ignored without a line.
TEST(HttpFiltersJsonTest, ThrottlerDirections) {
  const std::string chunk = "[Quillproxy FromJson ThrottlerOpConfig REST] invalid max_chunk_bytes";
  const std::string tick = "[Quillproxy FromJson ThrottlerOpConfig REST] invalid tick_interval_ms";
  struct Case {
    const char* direction;
    std::optional<ThrottlerOpConfig> read;
    Lines lines;
  };
  const std::vector<Case> cases{
      {R"({"max_chunk_bytes":4294967295,"tick_interval_ms":18446744073,"x":1})",
       ThrottlerOpConfig{Milliseconds(18446744073), 4294967295u}, {}},
      {R"({"max_chunk_bytes":0,"tick_interval_ms":1})", std::nullopt, {chunk}},
      {R"({"max_chunk_bytes":-1,"tick_interval_ms":1})", std::nullopt, {chunk}},
      {R"({"max_chunk_bytes":4294967296,"tick_interval_ms":1})", std::nullopt, {chunk}},
      {R"({"max_chunk_bytes":1.5,"tick_interval_ms":1})", std::nullopt, {chunk}},
      {R"({"max_chunk_bytes":"1","tick_interval_ms":1})", std::nullopt, {chunk}},
      {R"({"max_chunk_bytes":1,"tick_interval_ms":0})", std::nullopt, {tick}},
      {R"({"max_chunk_bytes":1,"tick_interval_ms":18446744073709551615})", std::nullopt, {tick}},
      // Either member alone is a direction the proxy refuses or that never sends.
      {R"({"max_chunk_bytes":1})", std::nullopt, {tick}},
      {R"({"tick_interval_ms":1})", std::nullopt, {chunk}},
      {R"({})", std::nullopt, {chunk}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    ThrottlerHttpConfig config;
    const auto outcome = RunReader(std::string(R"({"write_config":)") + c.direction + "}",
                                   [&](const Logger* logger, const JsonValue& json) {
                                     return ThrottlerHttpConfigFromJson(logger, json, config);
                                   });
    EXPECT_EQ(outcome.ok, c.read.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.read) {
      // Only the direction given is set; read_config stays empty.
      EXPECT_EQ(config.write_config, c.read);
      EXPECT_FALSE(config.read_config);
    }
  }
  // A config with neither direction is written as an empty object.
  EXPECT_EQ(Written([](JsonWriter& w) { ThrottlerHttpConfigToJson(w, {}); }), "{}");
}

// Reads each text over the same defaults, writes the result, and reads that back over the defaults
// again, which must give the same options. The first three fields are allow_absolute_url,
// accept_http_10 and default_host_for_http_10; the last two are checked only as values.
TEST(HttpFiltersJsonTest, Http1Options) {
  Http1ProtocolOptions defaults{true, true, "localhost", false, true};
  struct Case {
    const char* text;
    Http1ProtocolOptions read;
    std::string written;
  };
  // Reading "{}" changes only the fourth field, to true, and the options then write as "{}". In
  // each case with members the fifth field becomes false and all three members are written. A
  // non-boolean allow_absolute_url such as 1 reads as false without failing the read.
  const std::vector<Case> cases{
      {"{}", {true, true, "localhost", true, true}, "{}"},
      {R"({"allow_absolute_url":1,"x":2})", {false, true, "localhost", true, false},
       R"({"allow_absolute_url":false,"accept_http_10":true,"default_host_for_http_10":"localhost"})"},
      // An empty host must survive a write and a read.
      {R"({"default_host_for_http_10":""})", {true, true, "", true, false},
       R"({"allow_absolute_url":true,"accept_http_10":true,"default_host_for_http_10":""})"},
      {R"({"default_host_for_http_10":"h","accept_http_10":false})", {true, false, "h", true, false},
       R"({"allow_absolute_url":true,"accept_http_10":false,"default_host_for_http_10":"h"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Http1ProtocolOptions options = defaults;
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      return Http1ProtocolOptionsFromJson(logger, json, options);
    });
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(options, c.read);
    const std::string written = Written([&](JsonWriter& w) { Http1ProtocolOptionsToJson(w, options); });
    EXPECT_EQ(written, c.written);
    Http1ProtocolOptions again = defaults;
    RunReader(written, [&](const Logger* logger, const JsonValue& json) {
      return Http1ProtocolOptionsFromJson(logger, json, again);
    });
    EXPECT_EQ(again, options);
  }
  // Unlike a wrong-typed boolean, a null default_host_for_http_10 fails the read with a type line.
  Http1ProtocolOptions options;
  const auto outcome = RunReader(R"({"default_host_for_http_10":null})", [&](const Logger* logger, const JsonValue& json) {
    return Http1ProtocolOptionsFromJson(logger, json, options);
  });
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.lines,
            Lines{"[Quillproxy FromJson Http1ProtocolOptions REST] Invalid type of \"default_host_for_http_10\""});
}

// Each accepted text is written and read back to the same options. The cases bound the ranges:
// max_concurrent_streams from 1 to at least 2147483647, initial_stream_window_size from 65535, and
// initial_connection_window_size up to 2147483647. hpack_table_size may go up to 4294967295, which
// is written as -1, and -1 reads back as that same value. Unknown members are dropped without a
// line, and a non-boolean allow_connect reads as false.
TEST(HttpFiltersJsonTest, Http2Options) {
  const std::string head = "[Quillproxy FromJson Http2ProtocolOptions REST] ";
  struct Case {
    const char* text;
    std::optional<std::string> written;
    Lines lines;
  };
  const std::vector<Case> cases{
      // hpack 2^32-1 is written as -1 and reads back the same.
      {R"({"hpack_table_size":4294967295,"max_concurrent_streams":2147483647,"initial_stream_window_size":65535,)"
       R"("initial_connection_window_size":2147483647,"allow_connect":true,"other":1})",
       R"({"hpack_table_size":-1,"max_concurrent_streams":2147483647,"initial_stream_window_size":65535,)"
       R"("initial_connection_window_size":2147483647,"allow_connect":true})",
       {}},
      {R"({"hpack_table_size":-1})", R"({"hpack_table_size":-1})", {}},
      {R"({"allow_connect":"yes"})", R"({"allow_connect":false})", {}},
      {R"({"max_concurrent_streams":0})", std::nullopt, {head + "Value of \"max_concurrent_streams\" out of range: 0"}},
      {R"({"max_concurrent_streams":-1})", std::nullopt, {head + "Value of \"max_concurrent_streams\" out of range: -1"}},
      // 2^32 + 1 once read as 1, 2^32 + 65535 as 65535.
      {R"({"max_concurrent_streams":4294967297})", std::nullopt,
       {head + "Value of \"max_concurrent_streams\" out of range: 4294967297"}},
      {R"({"initial_stream_window_size":4295032831})", std::nullopt,
       {head + "Value of \"initial_stream_window_size\" out of range: 4295032831"}},
      {R"({"hpack_table_size":4294967296})", std::nullopt,
       {head + "Value of \"hpack_table_size\" out of range: 4294967296"}},
      {R"({"initial_stream_window_size":65534})", std::nullopt,
       {head + "Value of \"initial_stream_window_size\" out of range: 65534"}},
      {R"({"initial_connection_window_size":2147483648})", std::nullopt,
       {head + "Value of \"initial_connection_window_size\" out of range: 2147483648"}},
      {R"({"hpack_table_size":null})", std::nullopt, {head + "Invalid type of \"hpack_table_size\""}},
      {R"([])", std::nullopt, {head + "json is not an object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Http2ProtocolOptions options;
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      return Http2ProtocolOptionsFromJson(logger, json, options);
    });
    EXPECT_EQ(outcome.ok, c.written.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.written) {
      const std::string written = Written([&](JsonWriter& w) { Http2ProtocolOptionsToJson(w, options); });
      EXPECT_EQ(written, *c.written);
      Http2ProtocolOptions again;
      EXPECT_TRUE(RunReader(written, [&](const Logger* logger, const JsonValue& json) {
                    return Http2ProtocolOptionsFromJson(logger, json, again);
                  }).ok);
      EXPECT_EQ(again, options);
    }
  }
}

// The dynamic forward proxy filter is written under its full Envoy name whatever the filter's own
// name, with durations as millisecond strings and the failure refresh rate as a base and a max
// interval. Reading the written list succeeds but drops it, keeping only the router.
TEST(HttpFiltersJsonTest, DynamicForwardProxyIsWrittenAndNotReadBack) {
  DnsCacheConfig cache;
  cache.name = "dns";
  cache.dns_lookup_family = DnsLookupFamily::V4_ONLY;
  cache.dns_refresh_rate = Milliseconds(1500);
  cache.host_ttl = Milliseconds(300000);
  cache.max_hosts = 7;
  cache.dns_failure_refresh_rate = DnsFailureRefreshRate{Milliseconds(100), Milliseconds(900)};
  cache.dns_cache_circuit_breaker = DnsCacheCircuitBreaker{};
  cache.use_tcp_for_dns_lookup = false;
  const std::string written =
      WriteFilters({{"x", DynamicForwardProxyFilter{cache}}, {"router", RouterFilter{}}});
  EXPECT_EQ(written,
            R"([{"name":"envoy.filters.http.dynamic_forward_proxy","config":{"dns_cache_config":{"name":"dns",)"
            R"("dns_lookup_family":"V4_ONLY","dns_refresh_rate":"1500ms","host_ttl":"300000ms","max_hosts":7,)"
            R"("dns_failure_refresh_rate":{"base_interval":"100ms","max_interval":"900ms"},)"
            R"("dns_cache_circuit_breaker":{},"use_tcp_for_dns_lookup":false}}},)"
            R"({"name":"envoy.filters.http.router"}])");
  std::vector<HttpFilter> filters;
  EXPECT_TRUE(RunReader(written, [&](const Logger* logger, const JsonValue& json) {
                return HttpFiltersFromJson(logger, json, filters);
              }).ok);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RouterFilter>(filters[0].config));
}

}  // namespace
