/*
 * Tests the listener readers and writers as round trips. A listener, chain or filter is read from
 * JSON with its error-level lines captured, then written back and compared with the expected text.
 * CheckListenerRows drives a table in which an empty written text means the read must fail, so
 * each row states the lines, the outcome and the normalised output together. Further tests cover
 * arrays of listeners keyed by name, the connection manager defaults, and the access log each read
 * supplies. They also cover idle_timeout replacing the common options and an empty http filter
 * list being left out on write.
 */
#include "apps/quillproxy/rest/json/listenerJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/quillproxy/ads/builtinNames.h"
#include "tests/json/jsonTestSupport.h"

namespace {

using namespace QuillProxy::Json;
using namespace Ombrix::Http;
using QuillTest::ReadOutcome;
using QuillTest::RunReader;
using QuillTest::Written;

// Builds an expected log line from a reader's tag and detail; for example, Line("listener", "x")
// gives "[Quillproxy FromJson listener REST] x".
std::string Line(const std::string& tag, const std::string& detail) {
  return "[Quillproxy FromJson " + tag + " REST] " + detail;
}

// The connection manager's config as written when nothing was given.
const std::string kDefaultConfig =
    R"({"codec_type":"AUTO","stat_prefix":"","proxy_100_continue":true,"route_config":{"name":"local_routes"},)"
    R"("http_protocol_options":{"allow_absolute_url":true,"accept_http_10":true,)"
    R"("default_host_for_http_10":"localhost"},"idle_timeout":28800,"stream_idle_timeout":28800,)"
    R"("drain_timeout":3600,"use_remote_address":true,"normalize_path":true})";
// The opening of a connection manager filter up to its config member; rows append a config text
// and close the filter themselves.
const std::string kManager = R"({"name":"envoy.filters.network.http_connection_manager","config":)";
// The socket address that every ListenerText listener carries, spliced in as a member.
const std::string kAddress = R"("address":{"socket_address":{"address":"127.0.0.1","port_value":80}})";

std::string ListenerText(const std::string& chains) {
  return R"({"name":"l",)" + kAddress + R"(,"filter_chains":)" + chains + "}";
}

struct Row {
  const char* name;
  std::string json;
  std::vector<std::string> lines;
  std::string written;  // empty: the read must fail
};

// Reads each row into a fresh Listener and checks the lines and whether the read succeeded. Only
// on success does it write the listener back and compare the text.
void CheckListenerRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Listener listener;
    const ReadOutcome outcome = RunReader(
        row.json, [&](const Logger* logger, const JsonValue& json) { return ListenerFromJson(logger, json, listener); });
    EXPECT_EQ(outcome.lines, row.lines);
    // Success is expected exactly when the row gives written text, which is what lets an empty
    // string mark a failing row.
    EXPECT_EQ(outcome.ok, !row.written.empty());
    if (outcome.ok) {
      EXPECT_EQ(Written([&](JsonWriter& writer) { ListenerToJson(writer, listener); }), row.written);
    }
  }
}

// The rows show how reads normalise. A chain without filter_chain_match writes with source_type
// ANY, SAME writes as LOCAL and DISTINCT as EXTERNAL. A manager given the old filter name with an
// empty config writes under kManager with the whole of kDefaultConfig. A chain or filter that
// fails is dropped with its own line while the rest are kept; when none is left, each level logs
// an empty-list line and the listener fails.
TEST(ListenerJsonTest, ListenersChainsAndFiltersReadAndWriteBack) {
  const std::string chainsTag = "FilterChains";
  // An unknown filter name is dropped with no line, and the korvan filter's
  // maxLocalHttpConnections is not written. A filter that is not an object is offered to each
  // recogniser in turn, giving four lines. A route configuration not named local_routes, or a
  // negative drain_timeout, fails the manager and, with nothing left, its chain.
  CheckListenerRows({
      {"a listener without chains", R"({"name":"l",)" + kAddress + "}", {}, R"({"name":"l",)" + kAddress + "}"},
      {"a pipe address", R"({"name":"l","address":{"pipe":"/run/p"}})", {}, R"({"name":"l","address":{"pipe":"/run/p"}})"},
      {"no name", R"({)" + kAddress + "}", {Line("listener", "Invalid listener object: name: ")}, ""},
      {"no address", R"({"name":"l"})", {Line("listener", "Invalid listener object: address is missing")}, ""},
      {"the old connection manager name and a config of {}",
       ListenerText(R"([{"filters":[{"name":"envoy.http_connection_manager","config":{}}]}])"), {},
       ListenerText(R"([{"filter_chain_match":{"source_type":"ANY"},"filters":[)" + kManager + kDefaultConfig +
                    "}]}]")},
      {"SAME reads as LOCAL",
       ListenerText(R"([{"filter_chain_match":{"source_type":"SAME"},"filters":[{"name":"envoy.filters.network.sni_cluster"}]}])"),
       {},
       ListenerText(
           R"([{"filter_chain_match":{"source_type":"LOCAL"},"filters":[{"name":"envoy.filters.network.sni_cluster"}]}])")},
      {"DISTINCT reads as EXTERNAL",
       ListenerText(R"([{"filter_chain_match":{"source_type":"DISTINCT"}}])"), {},
       ListenerText(R"([{"filter_chain_match":{"source_type":"EXTERNAL"}}])")},
      {"a lower-case source type drops its chain",
       ListenerText(R"([{"filter_chain_match":{"source_type":"local"}},{}])"),
       {Line("FilterChainMatch", "Invalid source_type value: local")},
       ListenerText(R"([{"filter_chain_match":{"source_type":"ANY"}}])")},
      {"every chain failing",
       ListenerText(R"([{"filter_chain_match":{"source_type":"local"}},7,{"filters":[{"name":"x"}]}])"),
       {Line("FilterChainMatch", "Invalid source_type value: local"), Line("FilterChain", "json is not an object"),
        Line("Filters", "filters is empty."), Line(chainsTag, "filter_chains is empty.")},
       ""},
      {"chains that are not an array", ListenerText("{}"), {Line("FilterChainss", "filter_chains json is not an array")},
       ""},
      {"the three named filters and one no recogniser takes",
       ListenerText(R"([{"filters":[{"name":"envoy.filters.network.korvan","maxLocalHttpConnections":5},)"
                    R"({"name":"envoy.filters.network.throttler"},{"name":"envoy.filters.network.sni_cluster"},)"
                    R"({"name":"envoy.filters.network.unknown"}]}])"),
       {},
       ListenerText(R"([{"filter_chain_match":{"source_type":"ANY"},"filters":[{"name":"envoy.filters.network.korvan"},)"
                    R"({"name":"envoy.filters.network.throttler"},{"name":"envoy.filters.network.sni_cluster"}]}])")},
      {"a filter that is not an object is offered to every recogniser",
       ListenerText(R"([{"filters":[[],{"name":"envoy.filters.network.sni_cluster"}]}])"),
       {Line("Filter", "json is not an object"), Line("Filter", "json is not an object"),
        Line("ThrottlerL4Filter", "json is not an object"), Line("Filter", "json is not an object")},
       ListenerText(
           R"([{"filter_chain_match":{"source_type":"ANY"},"filters":[{"name":"envoy.filters.network.sni_cluster"}]}])")},
      {"a route configuration not named local_routes costs its manager",
       ListenerText(R"([{"filters":[{"name":"envoy.filters.network.http_connection_manager",)"
                    R"("config":{"route_config":{"name":"routes"}}}]}])"),
       {Line("Filters", "filters is empty."), Line(chainsTag, "filter_chains is empty.")}, ""},
      {"a bad codec type costs only its manager",
       ListenerText(R"([{"filters":[{"name":"envoy.filters.network.http_connection_manager",)"
                    R"("config":{"codec_type":"HTTP3"}},{"name":"envoy.filters.network.throttler"}]}])"),
       {Line("HttpConnectionManager", "Invalid codec_type value: HTTP3")},
       ListenerText(R"([{"filter_chain_match":{"source_type":"ANY"},"filters":[{"name":"envoy.filters.network.throttler"}]}])")},
      {"a negative drain timeout",
       ListenerText(R"([{"filters":[{"name":"envoy.filters.network.http_connection_manager",)"
                    R"("config":{"drain_timeout":-1}}]}])"),
       {Line("HttpConnectionManager", "Value of \"drain_timeout\" out of range: -1"), Line("Filters", "filters is empty."),
        Line(chainsTag, "filter_chains is empty.")},
       ""},
  });
}

// ListenersFromJson keys listeners by name and keeps the first of a repeated name: of the two
// listeners called l, the map holds /first, and the size is 2.
TEST(ListenerJsonTest, ListenerArrays) {
  ListenerMap listeners;
  ReadOutcome outcome = RunReader(
      R"([{"name":"l","address":{"pipe":"/first"}},{"name":"l","address":{"pipe":"/second"}},)"
      R"({"name":"m","address":{"pipe":"/m"}}])",
      [&](const Logger* logger, const JsonValue& json) { return ListenersFromJson(logger, json, listeners); });
  ASSERT_TRUE(outcome.ok);
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners.at("l").address, Address(PipeAddress{"/first"}));

  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> lines;
  };
  // A single failing listener fails the whole array, and only that listener's line is logged.
  const std::vector<Case> failures{
      {"not an array", "{}", {Line("listeners", "listeners json is not an array")}},
      {"empty", "[]", {Line("listeners", "Listeners is empty.")}},
      {"one listener failing fails all", R"([{"name":"l","address":{"pipe":"/l"}},{"name":""}])",
       {Line("listener", "Invalid listener object: name: ")}},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    ListenerMap read;
    outcome =
        RunReader(c.json, [&](const Logger* logger, const JsonValue& json) { return ListenersFromJson(logger, json, read); });
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.lines, c.lines);
  }
}

// Reads a connection manager config over the defaults.
HttpConnectionManagerConfig ReadManager(const std::string& json) {
  // Starts from ConnectionManagerDefaults, so members the text leaves out keep their default
  // values; the reader writes over what config already holds.
  HttpConnectionManagerConfig config = ConnectionManagerDefaults();
  const ReadOutcome outcome = RunReader(json, [&](const Logger* logger, const JsonValue& value) {
    return HttpConnectionManagerFromJson(logger, value, config);
  });
  EXPECT_TRUE(outcome.ok) << json;
  return config;
}

// Puts config as the only filter of the only chain of listener l on pipe /p and writes the whole
// listener, giving one element of a listener array.
std::string WriteManagerFilter(const HttpConnectionManagerConfig& config) {
  Listener listener("l", PipeAddress{"/p"}, {}, {});
  FilterChain chain;
  chain.filters.push_back({kHttpConnectionManagerFilterName, config});
  listener.filter_chains.push_back(std::move(chain));
  return Written([&](JsonWriter& writer) { ListenerToJson(writer, listener); });
}

// Reading {} over the defaults gives one access log to /dev/stdout in kAccessLogFormat. Each trip
// writes the listener and reads it back, and the count stays 1. So the written text never adds a
// second log beside the one the read supplies.
TEST(ListenerJsonTest, ConnectionManagerKeepsOneAccessLogOverRoundTrips) {
  HttpConnectionManagerConfig config = ReadManager("{}");
  ASSERT_EQ(config.access_logs.size(), 1u);
  EXPECT_EQ(config.access_logs[0].path, "/dev/stdout");
  EXPECT_EQ(config.access_logs[0].format, QuillProxy::ADS::kAccessLogFormat);

  for (int trip = 0; trip < 2; ++trip) {
    ListenerMap listeners;
    const std::string text = "[" + WriteManagerFilter(config) + "]";
    const ReadOutcome outcome = RunReader(
        text, [&](const Logger* logger, const JsonValue& json) { return ListenersFromJson(logger, json, listeners); });
    ASSERT_TRUE(outcome.ok) << text;
    // std::get throws std::bad_variant_access if the first filter read back holds another config
    // type, which fails the test.
    config = std::get<HttpConnectionManagerConfig>(listeners.at("l").filter_chains.at(0).filters.at(0).config);
    EXPECT_EQ(config.access_logs.size(), 1u);
  }
}

// Giving idle_timeout replaces common_http_protocol_options as a whole. The max_headers_count of
// 80 set beforehand is gone, and the result equals a default HttpProtocolOptions holding only
// idle_timeout of 60 seconds.
TEST(ListenerJsonTest, IdleTimeoutReplacesTheWholeCommonOptions) {
  HttpConnectionManagerConfig config = ConnectionManagerDefaults();
  config.common_http_protocol_options->max_headers_count = 80;
  const ReadOutcome outcome = RunReader(R"({"idle_timeout":60})", [&](const Logger* logger, const JsonValue& json) {
    return HttpConnectionManagerFromJson(logger, json, config);
  });
  ASSERT_TRUE(outcome.ok);
  HttpProtocolOptions expected;
  expected.idle_timeout = Seconds(60);
  EXPECT_EQ(config.common_http_protocol_options, expected);
}

// An empty http_filters list is left out of the written text entirely, and that text still reads
// back to one chain.
TEST(ListenerJsonTest, EmptyHttpFilterListIsLeftOutAndReadsBack) {
  const HttpConnectionManagerConfig config = ReadManager("{}");
  ASSERT_TRUE(config.http_filters.empty());
  const std::string text = WriteManagerFilter(config);
  EXPECT_EQ(text.find("http_filters"), std::string::npos) << text;

  Listener listener;
  const ReadOutcome outcome = RunReader(
      text, [&](const Logger* logger, const JsonValue& json) { return ListenerFromJson(logger, json, listener); });
  ASSERT_TRUE(outcome.ok) << text;
  EXPECT_EQ(listener.filter_chains.size(), 1u);
}

}  // namespace
