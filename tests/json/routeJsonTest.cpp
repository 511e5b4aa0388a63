/*
 * Drives the REST route JSON readers and writers through table-driven cases. Each case hands a
 * JSON text to a reader through RunReader and compares the log lines that were collected. When the
 * read succeeds, it also writes the filled record back with the matching writer and compares that
 * text. The cases cover routes, route actions, redirects, direct responses, matches, header
 * options, per-filter configurations, virtual hosts and whole documents, along with ticket routes,
 * duplicate route keys, integer range checks and the escaping of client text in log lines. A fixed
 * clock makes ticket expiries predictable.
 */
#include "apps/quillproxy/rest/json/routeJson.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "apps/quillproxy/rest/expirableRoute.h"
#include "tests/json/jsonTestSupport.h"

namespace {

using namespace QuillProxy::Json;
using namespace Ombrix::Http;
using QuillTest::ReadOutcome;
using QuillTest::RunReader;
using QuillTest::Written;

// The REST code hands the ticket table's clock to the readers.
static_assert(std::is_same_v<TicketClock, QuillProxy::ExpirableRoute::Clock>, "one clock for tickets");

// A fixed instant five hours past the steady clock's epoch. Ticket expiries are expected to be
// this instant plus the ticket lifetime, e.g. kNow + 120 s when no expire_after is given.
const std::chrono::steady_clock::time_point kNow{std::chrono::hours(5)};
// Always returns kNow, so reading the same JSON twice yields the same expiry.
const TicketClock kFixedClock = [] { return kNow; };

// A reader's outcome: either the lines it logged, or the record written back.
struct Row {
  // Printed by SCOPED_TRACE so a failing expectation names its row.
  const char* name;
  // The raw text the reader parses.
  std::string json;
  // Every line the reader must log, in order. An empty list means a silent read, and a failing
  // read can also be silent, as the row with no match shows.
  std::vector<std::string> lines;
  // CheckRows derives the expected success from this being non-empty, so a row cannot expect a
  // successful read whose written form is empty.
  std::string written;  // empty: the read must fail
};

// Builds the prefix every reader line carries, with tag naming the reader; e.g. Line("route", "x")
// gives "[Quillproxy FromJson route REST] x".
std::string Line(const std::string& tag, const std::string& detail) {
  return "[Quillproxy FromJson " + tag + " REST] " + detail;
}

// Reads every row with read (which fills a record) and, when it reads,
// writes the record with write.
template <class Record, class ReadFn, class WriteFn>
void CheckRows(const std::vector<Row>& rows, ReadFn read, WriteFn write) {
  // Rows are independent: each gets its own record and its own RunReader call.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Value-initialised for each row, so fields filled by an earlier row cannot reach this one.
    Record record{};
    // The outcome carries the reader's boolean result as ok and the lines logged during the call.
    // Both are checked below.
    const ReadOutcome outcome =
        RunReader(row.json, [&](const Logger* logger, const JsonValue& json) { return read(logger, json, record); });
    EXPECT_EQ(outcome.lines, row.lines);
    // Success is expected exactly when the row gives a written form.
    EXPECT_EQ(outcome.ok, !row.written.empty());
    // The write-back is only compared after a successful read. A failed read's record is never
    // written.
    if (outcome.ok) {
      EXPECT_EQ(Written([&](JsonWriter& writer) { write(writer, record); }), row.written);
    }
  }
}

// Adapts RouteFromJson, which returns a Route rather than a flag, to the reader shape CheckRows
// and RunReader call. A route whose match text is empty counts as a failed read. This is how rows
// with a bad action, a bad field or no match are expected to fail.
bool ReadRoute(const Logger* logger, const JsonValue& json, Route& route) {
  route = RouteFromJson(logger, json, kFixedClock);
  return !route.match.Text().empty();
}

// Lines logged by the route reader itself carry the tag "route". Those logged by the nested action
// reader carry "route_action".
std::string RouteLine(const std::string& detail) { return Line("route", detail); }
std::string ActionLine(const std::string& detail) { return Line("route_action", detail); }

// What a route action reads as when only the cluster is given.
const std::string kPlainAction = R"("timeout":0,"idle_timeout":28800,"use_websocket":true)";

// Whole routes are read and written back. A route action is always written with its defaults
// spelled out (kPlainAction), so a route giving only a cluster does not come back byte for byte.
TEST(RouteJsonTest, RoutesReadAndWriteBack) {
  // Rows to note: two actions fail with a single route line, but when the second action itself
  // fails, only that action's line appears. A missing match fails silently. Unknown keys are
  // logged yet the route still reads. A redirect silently drops ticket and tickets_limit. A ticket
  // route naming a cluster is refused. An empty header list to remove is not written back. A
  // router element leaves an empty per_filter_config list in the output.
  CheckRows<Route>(
      {
          {"a plain route", R"({"route":{"cluster":"c"},"match":{"prefix":"/a"}})", {},
           R"({"route":{"cluster":"c",)" + kPlainAction + R"(},"match":{"prefix":"/a"}})"},
          {"two actions",
           R"({"route":{"cluster":"c"},"redirect":{"response_code":"FOUND"},"match":{"prefix":"/a"}})",
           {RouteLine("Invalid route, there is more than one action set. Actions: route-action, redirect-action and "
                      "direct-response-action!")},
           ""},
          {"a second action that does not read fails on its own line",
           R"({"route":{"cluster":"c"},"redirect":{"response_code":"SEE_OTHER"},"match":{"prefix":"/a"}})",
           {Line("redirect_action", "Invalid response_code value: SEE_OTHER")}, ""},
          {"no action", R"({"match":{"prefix":"/a"}})", {RouteLine("Invalid route, action field is required.")}, ""},
          {"no match fails without a line of its own", R"({"route":{"cluster":"c"}})", {}, ""},
          {"other keys are logged and skipped", R"({"route":{"cluster":"c"},"match":{"prefix":"/a"},"extra":1})",
           {RouteLine("Value \"extra\" not parsed")},
           R"({"route":{"cluster":"c",)" + kPlainAction + R"(},"match":{"prefix":"/a"}})"},
          {"a redirect drops its ticket and limits",
           R"({"redirect":{"https_redirect":true},"match":{"prefix":"/a"},"ticket":{"name":"abc"},"tickets_limit":5})",
           {}, R"({"redirect":{"https_redirect":true,"response_code":"MOVED_PERMANENTLY"},"match":{"prefix":"/a"}})"},
          {"a ticket route naming a cluster",
           R"({"route":{"cluster":"c"},"match":{"prefix":"/a"},"ticket":{"name":"abc"}})",
           {RouteLine("The expirable route should use cluster_header instead of a cluster name")}, ""},
          {"header lists, each written when not empty",
           R"({"route":{"cluster_header":"x-c"},"match":{"path":"/p"},)"
           R"("request_headers_to_add":[{"header":{"key":"k","value":"v"}}],"request_headers_to_remove":[],)"
           R"("response_headers_to_remove":["x-r"]})",
           {},
           R"({"route":{"cluster_header":"x-c",)" + kPlainAction +
               R"(},"match":{"path":"/p"},"request_headers_to_add":[{"header":{"key":"k","value":"v"},"append":true}],)"
               R"("response_headers_to_remove":["x-r"]})"},
          {"an empty header name to remove",
           R"({"route":{"cluster":"c"},"match":{"prefix":"/a"},"request_headers_to_remove":["x",""]})",
           {RouteLine("\"request_headers_to_remove\" holds an empty name")}, ""},
          {"a header name to remove with a line break",
           R"({"route":{"cluster":"c"},"match":{"prefix":"/a"},"response_headers_to_remove":["x\r\ny: 1"]})",
           {RouteLine("\"response_headers_to_remove\" holds a line break or NUL")}, ""},
          {"a header name to remove with a NUL",
           R"({"route":{"cluster":"c"},"match":{"prefix":"/a"},"response_headers_to_remove":["x\u0000y"]})",
           {RouteLine("\"response_headers_to_remove\" holds a line break or NUL")}, ""},
          {"a router element is ignored and the empty list is written",
           R"({"route":{"cluster":"c"},"match":{"prefix":"/a"},"per_filter_config":[{"envoy.filters.http.router":{}}]})",
           {}, R"({"route":{"cluster":"c",)" + kPlainAction + R"(},"match":{"prefix":"/a"},"per_filter_config":[]})"},
          {"not an object", R"([])", {RouteLine("json is not an object")}, ""},
      },
      ReadRoute, RouteToJson);
}

// A ticket route must take its expiry from the supplied clock. It must take its limits from the
// JSON or the defaults, and gain a header matcher on the ticket name.
TEST(RouteJsonTest, TicketRouteGainsItsNameMatcherAndLimits) {
  struct Case {
    const char* name;
    std::string json;
    std::chrono::seconds lifetime;
    uint32_t ticketsLimit;
    uint16_t connectionsLimit;
  };
  // The first case gives only a name, so the expected values are the reader's defaults: 120 s
  // lifetime and both limits 200. The name "abc" is expected back as "/abc", while "/abc" stays as
  // given.
  const std::vector<Case> cases{
      {"defaults", R"({"route":{"cluster_header":"h"},"match":{"prefix":"/r"},"ticket":{"name":"abc"}})",
       std::chrono::seconds(120), 200, 200},
      {"given values",
       R"({"route":{"cluster_header":"h"},"match":{"prefix":"/r"},"ticket":{"name":"/abc","expire_after":30},)"
       R"("tickets_limit":7,"expirable_connections_limit":3})",
       std::chrono::seconds(30), 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route;
    const ReadOutcome outcome =
        RunReader(c.json, [&](const Logger* logger, const JsonValue& json) { return ReadRoute(logger, json, route); });
    // ASSERT rather than EXPECT, so a failed read stops the case before the route is inspected.
    ASSERT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.lines.empty());
    // Stops the case if no ticket was made, so the dereferences below never touch an empty ticket.
    ASSERT_TRUE(route.ticket);
    EXPECT_EQ(route.ticket->cluster.name, "/abc");
    // E.g. for the second case the expiry is 5 h + 30 s past the epoch.
    EXPECT_EQ(route.ticket->expiry, kNow + c.lifetime);
    EXPECT_EQ(route.tickets_limit, c.ticketsLimit);
    EXPECT_EQ(route.expirable_connections_limit, c.connectionsLimit);
    // Exactly one matcher is added, an exact, non-inverted match of the ticket name header against
    // the normalised name.
    ASSERT_EQ(route.match.headers.size(), 1u);
    EXPECT_EQ(route.match.headers[0].name, "x-korvan_ticket_name");
    EXPECT_EQ(route.match.headers[0].match, HeaderMatchSpecifier(HeaderExactMatch{"/abc"}));
    EXPECT_FALSE(route.match.headers[0].invert_match);
  }
}

// The counterpart of the ticket case: with a redirect action, the ticket and both limits in the
// JSON are read without error but none is kept, and no name matcher is added.
TEST(RouteJsonTest, RedirectWithTicketLeavesTicketAndLimitsUnset) {
  Route route;
  const ReadOutcome outcome = RunReader(
      R"({"redirect":{},"match":{"prefix":"/a"},"ticket":{"name":"abc"},"tickets_limit":5,"expirable_connections_limit":5})",
      [&](const Logger* logger, const JsonValue& json) { return ReadRoute(logger, json, route); });
  ASSERT_TRUE(outcome.ok);
  EXPECT_FALSE(route.ticket);
  // Both limits test false, meaning they hold no value rather than the 200 default a ticket route
  // gets.
  EXPECT_FALSE(route.tickets_limit);
  EXPECT_FALSE(route.expirable_connections_limit);
  EXPECT_TRUE(route.match.headers.empty());
}

// The action is read inside a route, so it starts from the route defaults.
TEST(RouteJsonTest, RouteActionsReadAndWriteBack) {
  // Reads a full route and takes its RouteAction out of the action variant. std::get throws
  // std::bad_variant_access if the variant holds another action. Every row here puts its object
  // under "route".
  const auto readAction = [](const Logger* logger, const JsonValue& json, RouteAction& action) {
    Route route;
    // A bad action shows up as a route that failed to read, with the action reader's own lines.
    if (!ReadRoute(logger, json, route)) {
      return false;
    }
    action = std::get<RouteAction>(route.action);
    return true;
  };
  // Wraps an action object in a minimal route with match prefix "/", so the only thing that can
  // fail is the action.
  const auto route = [](const std::string& action) {
    return R"({"match":{"prefix":"/"},"route":)" + action + "}";
  };
  // Rows to note: host_rewrite is written back under host_rewrite_literal. An empty prefix_rewrite
  // does not clash with regex_rewrite and is dropped on write. A path regex gains an empty
  // google_re2 object. A later cluster_header replaces an earlier cluster. Without cluster or
  // cluster_header the action is refused. Negative timeouts and a timeout given as a string are
  // refused. Nested failures log the inner reader's line before the outer one.
  CheckRows<RouteAction>(
      {
          {"use_websocket false is written", route(R"({"cluster":"c","use_websocket":false})"), {},
           R"({"cluster":"c","timeout":0,"idle_timeout":28800,"use_websocket":false})"},
          {"host_rewrite is written as host_rewrite_literal", route(R"({"cluster":"c","host_rewrite":"h"})"), {},
           R"({"cluster":"c","host_rewrite_literal":"h",)" + kPlainAction + "}"},
          {"two host rewrites", route(R"({"cluster":"c","host_rewrite_literal":"h","auto_host_rewrite":true})"),
           {Line("RouteAction",
                 "Only one of host_rewrite_literal, auto_host_rewrite, host_rewrite_header, host_rewrite_path_regex "
                 "may be set.")},
           ""},
          {"prefix_rewrite with regex_rewrite",
           route(R"({"cluster":"c","prefix_rewrite":"/x","regex_rewrite":{"pattern":"a","substitution":"b"}})"),
           {ActionLine("Invalid route_action object! Only one of prefix_rewrite or regex_rewrite may be specified.")},
           ""},
          {"an empty prefix_rewrite with regex_rewrite",
           route(R"({"cluster":"c","prefix_rewrite":"","regex_rewrite":{"pattern":"a","substitution":"b"}})"), {},
           R"({"cluster":"c","regex_rewrite":{"pattern":"a","substitution":"b"},)" + kPlainAction + "}"},
          {"regex_rewrite without pattern", route(R"({"cluster":"c","regex_rewrite":{"substitution":"b"}})"),
           {Line("regex rewrite", "regex_rewrite has no pattern")}, ""},
          {"regex_rewrite with another key", route(R"({"cluster":"c","regex_rewrite":{"pattern":"a","x":1}})"),
           {Line("regex rewrite", "Invalid field : x")}, ""},
          {"a path regex without google_re2 gains it",
           route(R"({"cluster":"c","host_rewrite_path_regex":{"pattern":{"regex":"^/a"},"substitution":"b"}})"), {},
           R"({"cluster":"c","host_rewrite_path_regex":{"pattern":{"google_re2":{},"regex":"^/a"},"substitution":"b"},)" +
               kPlainAction + "}"},
          {"a path regex without pattern",
           route(R"({"cluster":"c","host_rewrite_path_regex":{"substitution":"b","x":1}})"),
           {Line("RegexMatchAndSubstitute", "Value \"x\" not parsed"),
            Line("RegexMatchAndSubstitute", "host_rewrite_path_regex has no pattern")},
           ""},
          {"a path regex with an empty regex",
           route(R"({"cluster":"c","host_rewrite_path_regex":{"pattern":{"regex":""}}})"),
           {Line("RegexMatcher", "Invalid object!")}, ""},
          {"google_re2 with another key",
           route(R"({"cluster":"c","host_rewrite_path_regex":{"pattern":{"google_re2":{"x":1},"regex":"a"}}})"),
           {Line("google_re2", "Invalid field : x"), Line("RegexMatcher", "google_re2 is not a valid object")}, ""},
          {"no target", route(R"({"prefix_rewrite":"/x"})"), {ActionLine("Invalid route_action object!")}, ""},
          {"a later cluster_header replaces the cluster", route(R"({"cluster":"c","cluster_header":"h"})"), {},
           R"({"cluster_header":"h",)" + kPlainAction + "}"},
          {"connect_tunnel, timeouts and auto host rewrite",
           route(R"({"cluster":"c","connect_tunnel":"FORWARD","timeout":15,"idle_timeout":0,"auto_host_rewrite":true})"),
           {},
           R"({"cluster":"c","auto_host_rewrite":true,"timeout":15,"idle_timeout":0,"use_websocket":true,)"
           R"("connect_tunnel":"FORWARD"})"},
          {"an unknown connect_tunnel", route(R"({"cluster":"c","connect_tunnel":"forward"})"),
           {ActionLine("Invalid connect_tunnel_action value: forward")}, ""},
          {"a negative timeout", route(R"({"cluster":"c","timeout":-1})"),
           {ActionLine("Value of \"timeout\" out of range: -1")}, ""},
          {"a negative idle_timeout", route(R"({"cluster":"c","idle_timeout":-5})"),
           {ActionLine("Value of \"idle_timeout\" out of range: -5")}, ""},
          {"a timeout of another type", route(R"({"cluster":"c","timeout":"5"})"),
           {ActionLine("Invalid type of \"timeout\"")}, ""},
          {"a cluster_header with a line break", route(R"({"cluster_header":"x\r\ny"})"),
           {ActionLine("\"cluster_header\" holds a line break or NUL")}, ""},
          {"a host_rewrite_header with a NUL", route(R"({"cluster":"c","host_rewrite_header":"a\u0000b"})"),
           {ActionLine("\"host_rewrite_header\" holds a line break or NUL")}, ""},
      },
      readAction, RouteActionToJson);
}

// Redirect and direct-response actions are read on their own here, not wrapped in a route.
TEST(RouteJsonTest, RedirectsAndDirectResponsesReadAndWriteBack) {
  // An object holding only an unknown key still reads as a redirect, with no line logged, and the
  // writer fills in MOVED_PERMANENTLY. An unknown response code, including a lowercase spelling,
  // is refused.
  CheckRows<RedirectAction>(
      {
          {"every member", R"({"https_redirect":true,"host_redirect":"h","port_redirect":8443,"response_code":"FOUND"})",
           {}, R"({"https_redirect":true,"host_redirect":"h","port_redirect":8443,"response_code":"FOUND"})"},
          {"nothing", R"({"x":1})", {}, R"({"response_code":"MOVED_PERMANENTLY"})"},
          {"an unknown response code", R"({"response_code":"found"})",
           {Line("redirect_action", "Invalid response_code value: found")}, ""},
      },
      RedirectActionFromJson, RedirectActionToJson);

  // One byte past the largest accepted inline body. fullBody is exactly that largest size.
  const std::string longBody(4097, 'x');
  const std::string fullBody(4096, 'x');
  // The rows pin the accepted status range to 200..599 inclusive: 599 reads, 199 and 600 are
  // refused. 4294967496 is 2^32 + 200, so cutting it to 32 bits would give 200; it must be refused
  // and logged as given. Unlike a redirect, a direct response refuses an unknown key.
  CheckRows<DirectResponseAction>(
      {
          {"inline body", R"({"status":200,"body":{"inline_string":"ok"}})", {},
           R"({"status":200,"body":{"inline_string":"ok"}})"},
          {"a body of 4096 bytes", R"({"status":599,"body":{"inline_string":")" + fullBody + R"("}})", {},
           R"({"status":599,"body":{"inline_string":")" + fullBody + R"("}})"},
          {"a body above 4096 bytes", R"({"status":200,"body":{"inline_string":")" + longBody + R"("}})",
           {Line("direct-response-action", "Value of \"body\" out of range: 4097 bytes, at most 4096")}, ""},
          {"status 600", R"({"status":600})", {Line("direct-response-action", "Value of \"status\" out of range: 600")},
           ""},
          {"status 199", R"({"status":199})", {Line("direct-response-action", "Value of \"status\" out of range: 199")},
           ""},
          {"status that wraps to 200", R"({"status":4294967496})",
           {Line("direct-response-action", "Value of \"status\" out of range: 4294967496")}, ""},
          {"another key", R"({"status":200,"x":1})",
           {Line("direct-response-action", "Invalid json. Unknown field: \"x\"")}, ""},
      },
      DirectResponseActionFromJson, DirectResponseActionToJson);
}

TEST(RouteJsonTest, MatchesAndHeaderMatchersReadAndWriteBack) {
  // Builds a match with prefix "/a" around the given header matcher objects, so each row only
  // varies the headers.
  const auto match = [](const std::string& headers) {
    return R"({"prefix":"/a","headers":[)" + headers + "]}";
  };
  const std::string matcherTag = "header matcher";
  // Rows to note: a later path replaces an earlier prefix. An empty prefix counts as no path. A
  // matcher with only a name becomes present_match true. max_program_size is dropped on write,
  // leaving an empty google_re2. An empty prefix_match or suffix_match is refused. A name or exact
  // value holding a CR or LF is refused. When a nested regex or range fails, its own line comes
  // first, then the matcher's.
  CheckRows<RouteMatch>(
      {
          {"a later path replaces the prefix", R"({"prefix":"/a","path":"/b"})", {}, R"({"path":"/b"})"},
          {"an empty prefix", R"({"prefix":""})", {Line("route_match", "Invalid route_match object!")}, ""},
          {"no path at all", R"({"headers":[]})", {Line("route_match", "Invalid route_match object!")}, ""},
          {"a name alone is a present match", match(R"({"name":"h"})"), {},
           match(R"({"name":"h","present_match":true})")},
          {"exact and prefix", match(R"({"name":"h","exact_match":"a","prefix_match":"b"})"),
           {Line(matcherTag,
                 "Only one of exact_match, safe_regex_match, range_match, present_match, prefix_match, suffix_match "
                 "may be set.")},
           ""},
          {"no name", match(R"({"exact_match":"a"})"), {Line(matcherTag, "Invalid header matcher object!")}, ""},
          {"another key", match(R"({"name":"h","regex_match":"a"})"), {Line(matcherTag, "Invalid field : regex_match")},
           ""},
          {"every specifier",
           match(R"({"name":"a","exact_match":"x","invert_match":true},)"
                 R"({"name":"b","safe_regex_match":{"google_re2":{"max_program_size":100},"regex":"^x"}},)"
                 R"({"name":"c","range_match":{"start":-3,"end":9}},{"name":"d","present_match":false},)"
                 R"({"name":"e","prefix_match":"p"},{"name":"f","suffix_match":"s"})"),
           {},
           match(R"({"name":"a","exact_match":"x","invert_match":true},)"
                 R"({"name":"b","safe_regex_match":{"google_re2":{},"regex":"^x"}},)"
                 R"({"name":"c","range_match":{"start":-3,"end":9}},{"name":"d","present_match":false},)"
                 R"({"name":"e","prefix_match":"p"},{"name":"f","suffix_match":"s"})")},
          {"a regex that does not read", match(R"({"name":"h","safe_regex_match":{"regex":""}})"),
           {Line("RegexMatcher", "Invalid object!"), Line(matcherTag, "safe_regex_match is not a valid object")}, ""},
          {"a range that is not an object", match(R"({"name":"h","range_match":[]})"),
           {Line("Int64Range", "json is not an object"), Line(matcherTag, "range_match is not a valid object")}, ""},
          {"an empty prefix_match", match(R"({"name":"h","prefix_match":""})"),
           {Line(matcherTag, "\"prefix_match\" is empty")}, ""},
          {"an empty suffix_match", match(R"({"name":"h","suffix_match":""})"),
           {Line(matcherTag, "\"suffix_match\" is empty")}, ""},
          {"a name with a line break", match(R"({"name":"h\nx","present_match":true})"),
           {Line(matcherTag, "\"name\" holds a line break or NUL")}, ""},
          {"an exact value with a carriage return", match(R"({"name":"h","exact_match":"a\rb"})"),
           {Line(matcherTag, "\"exact_match\" holds a line break or NUL")}, ""},
          {"headers not an array", R"({"prefix":"/a","headers":{}})", {Line("headers", "json is not an array")}, ""},
      },
      RouteMatchFromJson, RouteMatchToJson);
}

// Header options are read as a JSON array into a vector.
TEST(RouteJsonTest, HeaderValueOptionsReadAndWriteBack) {
  // A missing append reads as true and a missing value as empty. Both are written out explicitly.
  // A CR, LF or NUL in a key or value is refused; the "\r\nSet-Cookie: x" row shows the kind of
  // value this turns away. The last row's tag shows the array check comes from a generic list
  // reader.
  CheckRows<std::vector<HeaderValueOption>>(
      {
          {"no append reads as true", R"([{"header":{"key":"k","value":"v"}},{"append":false,"header":{"key":"j"}}])",
           {}, R"([{"header":{"key":"k","value":"v"},"append":true},{"header":{"key":"j","value":""},"append":false}])"},
          {"no header", R"([{"append":true}])", {Line("HeaderValueOption", "Invalid json. Missing header")}, ""},
          {"no key", R"([{"header":{"value":"v"}}])", {Line("HeaderValue", "Invalid json. Missing key")}, ""},
          {"another key in the option", R"([{"header":{"key":"k"},"x":1}])",
           {Line("HeaderValueOption", "Invalid json. Unknown field: \"x\"")}, ""},
          {"another key in the header", R"([{"header":{"key":"k","x":1}}])",
           {Line("HeaderValue", "Invalid json. Unknown field: \"x\"")}, ""},
          {"a value with a line break", R"([{"header":{"key":"k","value":"a\r\nSet-Cookie: x"}}])",
           {Line("HeaderValue", "\"value\" holds a line break or NUL")}, ""},
          {"a key with a NUL", R"([{"header":{"key":"k\u0000","value":"v"}}])",
           {Line("HeaderValue", "\"key\" holds a line break or NUL")}, ""},
          {"not an array", R"({})", {Line("strings", "json is not an array")}, ""},
      },
      HeaderValueOptionsFromJson, HeaderValueOptionsToJson);
}

TEST(RouteJsonTest, PerFilterConfigurationsReadAndWriteBack) {
  const std::string clusterSourceTag = "ClusterSourcePerRouteConfig";
  const std::string proxyTag = "DynamicForwardProxyPerRouteConfig";
  // The writer emits the slots in a fixed order, dynamic_forward_proxy, then ext_router, then
  // ext_cluster, whatever the input order. A repeated slot keeps the later element. The router
  // element is ignored. A socket template is written with http_version_index 0 added. cluster and
  // cluster_template exclude each other, with the message naming whichever came second. A proxy
  // config with only an unknown key still reads, as an empty host_rewrite_literal.
  CheckRows<PerFilterConfig>(
      {
          {"nothing set", R"([])", {}, R"({"per_filter_config":[]})"},
          {"slots in their written order",
           R"([{"envoy.filters.http.ext_cluster":{"cluster":"b"},"envoy.filters.http.ext_router":{"cluster":"a"}},)"
           R"({"envoy.filters.http.dynamic_forward_proxy":{"host_rewrite_header":"x-host"}},)"
           R"({"envoy.filters.http.router":{}}])",
           {},
           R"({"per_filter_config":[{"envoy.filters.http.dynamic_forward_proxy":{"host_rewrite_header":"x-host"}},)"
           R"({"envoy.filters.http.ext_router":{"cluster":"a"}},{"envoy.filters.http.ext_cluster":{"cluster":"b"}}]})"},
          {"a later element replaces a slot",
           R"([{"envoy.filters.http.ext_router":{"cluster":"a"}},{"envoy.filters.http.ext_router":{"cluster":"b"}}])",
           {}, R"({"per_filter_config":[{"envoy.filters.http.ext_router":{"cluster":"b"}}]})"},
          {"a socket template",
           R"([{"envoy.filters.http.ext_router":{"cluster_template":{"socket_info":{"hostname_index":1,"port_index":2},)"
           R"("connect_timeout":5,"tls_context":{"trusted_ca":"/ca.pem"}}}}])",
           {},
           R"({"per_filter_config":[{"envoy.filters.http.ext_router":{"cluster_template":{"socket_info":)"
           R"({"hostname_index":1,"port_index":2},"http_version_index":0,"connect_timeout":5,)"
           R"("tls_context":{"trusted_ca":"/ca.pem"}}}}]})"},
          {"cluster after cluster_template",
           R"([{"envoy.filters.http.ext_router":{"cluster_template":{"pipe_info":{"pipe_index":1}},"cluster":"a"}}])",
           {Line(clusterSourceTag,
                 "cluster is present but cluster_template was already provided. Only one of cluster or "
                 "cluster_template must be present.")},
           ""},
          {"cluster_template after cluster",
           R"([{"envoy.filters.http.ext_cluster":{"cluster":"a","cluster_template":{"pipe_info":{"pipe_index":1}}}}])",
           {Line(clusterSourceTag,
                 "cluster_template is present but cluster was already provided. Only one of cluster or "
                 "cluster_template must be present.")},
           ""},
          {"no cluster source", R"([{"envoy.filters.http.ext_router":{"x":1}}])",
           {Line(clusterSourceTag, "Value \"x\" not parsed"),
            Line(clusterSourceTag,
                 "Cluster source is missing. Exactly one of cluster or cluster_template must be present.")},
           ""},
          {"a proxy without a rewrite reads as an empty literal",
           R"([{"envoy.filters.http.dynamic_forward_proxy":{"x":1}}])", {Line(proxyTag, "Value \"x\" not parsed")},
           R"({"per_filter_config":[{"envoy.filters.http.dynamic_forward_proxy":{"host_rewrite_literal":""}}]})"},
          {"a proxy with both rewrites",
           R"([{"envoy.filters.http.dynamic_forward_proxy":{"host_rewrite_literal":"a","host_rewrite_header":"b"}}])",
           {Line(proxyTag, "Only one of host_rewrite_literal or host_rewrite_header may be set.")}, ""},
          {"an element that is not an object", R"([1])", {Line("per_filter_config.element", "json is not an object")},
           ""},
      },
      PerFilterConfigFromJson, [](JsonWriter& writer, const PerFilterConfig& config) {
        // The writer gives the member; the object around it is the caller's.
        writer.StartObject();
        PerFilterConfigToJson(writer, config);
        writer.EndObject();
      });
}

TEST(RouteJsonTest, VirtualHostsReadAndWriteBack) {
  const std::string hostTag = "virtual_host";
  // Wraps VirtualHostToJson in a callable matching CheckRows' (writer, record) call.
  const auto write = [](JsonWriter& writer, const VirtualHost& host) { VirtualHostToJson(writer, host); };
  // Binds the fixed clock, so any ticket routes inside a host get a known expiry.
  const auto read = [](const Logger* logger, const JsonValue& json, VirtualHost& host) {
    return VirtualHostFromJson(logger, json, host, kFixedClock);
  };
  // Rows to note: require_tls NONE is not written back. Routes are written in table order, so "/b"
  // precedes "/a" although the input lists "/a" first. Empty domains or a missing name are
  // refused. A route failing inside the host fails the host without a host-level line; the failing
  // route here has no match, which logs nothing.
  CheckRows<VirtualHost>(
      {
          {"name and domains", R"({"name":"v","domains":["a","b"],"require_tls":"NONE"})", {},
           R"({"name":"v","domains":["a","b"]})"},
          {"every member",
           R"({"name":"v","domains":["a"],"require_tls":"ALL","per_filter_config":[],)"
           R"("routes":[{"redirect":{},"match":{"prefix":"/a"}},{"redirect":{},"match":{"prefix":"/b"}}]})",
           {},
           R"({"name":"v","domains":["a"],"routes":[{"redirect":{"response_code":"MOVED_PERMANENTLY"},)"
           R"("match":{"prefix":"/b"}},{"redirect":{"response_code":"MOVED_PERMANENTLY"},"match":{"prefix":"/a"}}],)"
           R"("require_tls":"ALL","per_filter_config":[]})"},
          {"empty domains", R"({"name":"v","domains":[]})", {Line(hostTag, "Invalid virtual_host object")}, ""},
          {"no name", R"({"domains":["a"]})", {Line(hostTag, "Invalid virtual_host object")}, ""},
          {"an unknown require_tls", R"({"name":"v","domains":["a"],"require_tls":"all"})",
           {Line(hostTag, "Invalid require_tls value: all")}, ""},
          {"a route that fails fails the host",
           R"({"name":"v","domains":["a"],"routes":[{"redirect":{},"match":{"prefix":"/a"}},{"redirect":{}}]})", {},
           ""},
      },
      read, write);
}

// Three routes: two share the plain "/a" key, and the third adds a header matcher, giving a
// different key.
TEST(RouteJsonTest, DuplicateRoutesKeepTheFirstAndAreIndexed) {
  VirtualHost host;
  const ReadOutcome outcome = RunReader(
      R"({"name":"v","domains":["a"],"routes":[)"
      R"({"route":{"cluster":"first"},"match":{"prefix":"/a"}},)"
      R"({"route":{"cluster":"second"},"match":{"prefix":"/a"}},)"
      R"({"route":{"cluster":"third"},"match":{"prefix":"/a","headers":[{"name":"h"}]}}]})",
      [&](const Logger* logger, const JsonValue& json) { return VirtualHostFromJson(logger, json, host, kFixedClock); });
  ASSERT_TRUE(outcome.ok);
  // Two entries: the repeat of the plain key is dropped.
  ASSERT_EQ(host.routes.size(), 2u);
  // The key a plain, non-inverted "/a" prefix match yields, built the same way the reader builds
  // it.
  const RouteKey plainKey = RouteMatch("/a", false).key();
  // The first route of a repeated key is kept, not replaced by the second.
  EXPECT_EQ(std::get<RouteAction>(host.routes.at(plainKey).action).target, "first");
  // The index groups keys by path text: a single "/a" entry listing both distinct keys, with the
  // dropped repeat not added again.
  ASSERT_EQ(host.route_key_index.size(), 1u);
  EXPECT_EQ(host.route_key_index.at("/a").size(), 2u);
}

TEST(RouteJsonTest, DocumentsAndArrays) {
  VirtualHostMap hosts;
  // Two hosts share the name "v". The map is keyed by name, and only the first one's domains are
  // kept.
  ReadOutcome outcome = RunReader(
      R"({"virtual_hosts":[{"name":"v","domains":["first"]},{"name":"v","domains":["second"]},{"name":"w","domains":["w"]}]})",
      [&](const Logger* logger, const JsonValue& json) { return VirtualHostsFromJson(logger, json, hosts); });
  ASSERT_TRUE(outcome.ok);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts.at("v").domains, std::vector<std::string>{"first"});

  struct Case {
    const char* name;
    std::string json;
    std::string line;
  };
  // The missing-member line has its own "VirtualHostsFromJson" tag, not the Line() prefix.
  const std::vector<Case> failures{
      {"no virtual_hosts", R"({"routes":[]})", "[Quillproxy VirtualHostsFromJson REST] virtual_hosts is missing"},
      {"virtual_hosts not an array", R"({"virtual_hosts":{}})", Line("virtual hosts", "json is not an array")},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    // A fresh map per case, so nothing from the successful read above is present.
    VirtualHostMap read;
    outcome = RunReader(c.json, [&](const Logger* logger, const JsonValue& json) {
      return VirtualHostsFromJson(logger, json, read);
    });
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.lines, std::vector<std::string>{c.line});
  }

  RouteMap routes;
  // A document with only virtual_hosts has no "routes" member, and RoutesFromJson fails on that.
  outcome = RunReader(R"({"virtual_hosts":[]})",
                      [&](const Logger* logger, const JsonValue& json) { return RoutesFromJson(logger, json, routes); });
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"[Quillproxy RoutesFromJson REST] routes is missing"});

  // The routes read before a failed one stay in the map.
  outcome = RunReader(R"({"routes":[{"redirect":{},"match":{"prefix":"/a"}},{"redirect":{}},)"
                      R"({"redirect":{},"match":{"prefix":"/c"}}]})",
                      [&](const Logger* logger, const JsonValue& json) { return RoutesFromJson(logger, json, routes); });
  EXPECT_FALSE(outcome.ok);
  // Only "/a" is in the map: the second route has no match and ends the read, so "/c" is never
  // added.
  EXPECT_EQ(routes.size(), 1u);
}

}  // namespace

namespace {

// Builds a route to cluster with prefix "/" and one header matcher given as raw JSON, so two
// routes differ only in that matcher.
std::string HeaderRoute(const std::string& cluster, const std::string& header) {
  return R"({"route":{"cluster":")" + cluster + R"("},"match":{"prefix":"/","headers":[)" + header + "]}}";
}

TEST(RouteJsonTest, RoutesThatDifferOnlyWhereAHeaderNameEndsKeepTheirOwnKeys) {
  // Each pair is two routes Envoy tells apart; neither may be dropped as the
  // other's repeat.
  const std::vector<std::pair<std::string, std::string>> pairs{
      {R"({"name":"x-a!","exact_match":"v"})", R"({"name":"x-a","exact_match":"v","invert_match":true})"},
      {R"({"name":"x-a=","exact_match":"v"})", R"({"name":"x-a","exact_match":"=v"})"},
      {R"({"name":"x-a~","exact_match":"v"})", R"({"name":"x-a","safe_regex_match":{"regex":"=v"}})"},
      {R"({"name":"x-a!","prefix_match":"v"})", R"({"name":"x-a","prefix_match":"v","invert_match":true})"},
      {R"({"name":"x-a^","exact_match":"v"})", R"({"name":"x-a","prefix_match":"=v"})"},
      {R"({"name":"x-a=","present_match":true})", R"({"name":"x-a","exact_match":"?present"})"},
  };
  // In each pair, a punctuation character (!, =, ~, ^) sits at the end of the header name in one
  // route, while the other route carries it in its value, its regex, its invert flag or its match
  // kind. Any key made by joining the parts without a boundary could render both the same.
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first + " / " + second);
    // A fresh map per pair, so keys from one pair cannot collide with the next.
    RouteMap routes;
    const ReadOutcome outcome =
        RunReader("[" + HeaderRoute("one", first) + "," + HeaderRoute("two", second) + "]",
                  [&](const Logger* logger, const JsonValue& json) {
                    // This reader takes the JSON array itself, not a document with a "routes"
                    // member.
                    return RouteArrayFromJson(logger, json, routes, kFixedClock);
                  });
    EXPECT_TRUE(outcome.ok);
    // Two entries mean neither route was taken for a repeat of the other and dropped.
    ASSERT_EQ(routes.size(), 2u);
  }
}

TEST(RouteJsonTest, RepeatedRoutesMembersAddTheirRoutesAndIndexEachOnce) {
  // The text gets four "routes" members. The first holds 50 routes with exact values 0 to 49. The
  // second is empty. The third holds a repeat of value 0 to cluster "late" and a new value 50. The
  // last is empty.
  std::string text = R"({"name":"v","domains":["a"],"routes":[)";
  for (int i = 0; i < 50; ++i) {
    text += (i == 0 ? "" : ",") + HeaderRoute("c", R"({"name":"x-v","exact_match":")" + std::to_string(i) + "\"}");
  }
  text += R"(],"routes":[],"routes":[)" + HeaderRoute("late", R"({"name":"x-v","exact_match":"0"})") + "," +
          HeaderRoute("c", R"({"name":"x-v","exact_match":"50"})") + R"(],"routes":[]})";
  VirtualHost host;
  const ReadOutcome outcome = RunReader(
      text, [&](const Logger* logger, const JsonValue& json) { return VirtualHostFromJson(logger, json, host, kFixedClock); });
  ASSERT_TRUE(outcome.ok);
  // 50 keys from the first member plus 1 new from the third. The repeat of value 0 adds nothing.
  ASSERT_EQ(host.routes.size(), 51u);
  // The first route of a key stays, whichever "routes" brought the second.
  for (const auto& [key, route] : host.routes) {
    EXPECT_EQ(std::get<RouteAction>(route.action).target, "c");
  }
  // The index is that of the whole table: every key once, in table order.
  ASSERT_EQ(host.route_key_index.size(), 1u);
  // Collects the keys in the table's iteration order to compare with the index entry.
  std::vector<RouteKey> keys;
  for (const auto& entry : host.routes) {
    keys.push_back(entry.first);
  }
  // Equality shows the "/" entry lists each key once, in table order, with nothing added for the
  // dropped repeat or the empty members.
  EXPECT_EQ(host.route_key_index.at("/"), keys);
}

TEST(RouteJsonTest, IntegersOutsideTheirFieldAreRefusedNotWrapped) {
  const std::string action = "route_action";
  struct Case {
    const char* name;
    std::string json;
    std::string line;  // empty: the route reads
  };
  // Each number sits just past its field. 4294967376 is 2^32 + 80, 4294967297 is 2^32 + 1, 65537
  // is 2^16 + 1, 9223372036854775808 is 2^63, and 18446744073709551615 is 2^64 − 1. Narrowed,
  // these would read as 80, 1, 1, a negative and -1. 4294967295 (2^32 − 1) is the largest
  // port_redirect that reads.
  const std::vector<Case> cases{
      {"port_redirect past 32 bits", R"({"redirect":{"port_redirect":4294967376},"match":{"prefix":"/"}})",
       Line("redirect_action", "Value of \"port_redirect\" out of range: 4294967376")},
      {"negative port_redirect", R"({"redirect":{"port_redirect":-1},"match":{"prefix":"/"}})",
       Line("redirect_action", "Value of \"port_redirect\" out of range: -1")},
      {"largest port_redirect", R"({"redirect":{"port_redirect":4294967295},"match":{"prefix":"/"}})", ""},
      {"tickets_limit past 32 bits",
       R"({"route":{"cluster_header":"h"},"match":{"prefix":"/"},"tickets_limit":4294967297})",
       Line("route", "Value of \"tickets_limit\" out of range: 4294967297")},
      {"connections limit past 16 bits",
       R"({"route":{"cluster_header":"h"},"match":{"prefix":"/"},"expirable_connections_limit":65537})",
       Line("route", "Value of \"expirable_connections_limit\" out of range: 65537")},
      {"range end past 64 signed bits",
       R"({"redirect":{},"match":{"prefix":"/","headers":[{"name":"h","range_match":{"start":0,"end":9223372036854775808}}]}})",
       Line("Int64Range", "Value of \"end\" out of range: 9223372036854775808")},
      {"timeout past 64 signed bits", R"({"route":{"cluster":"c","timeout":18446744073709551615},"match":{"prefix":"/"}})",
       Line(action, "Value of \"timeout\" out of range: 18446744073709551615")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route;
    const ReadOutcome outcome =
        RunReader(c.json, [&](const Logger* logger, const JsonValue& json) { return ReadRoute(logger, json, route); });
    // A read is expected exactly when no line is given.
    EXPECT_EQ(outcome.ok, c.line.empty());
    if (!c.line.empty()) {
      // Only the first line is compared, since that is the one naming the field and value. Any
      // lines after it are not checked.
      ASSERT_FALSE(outcome.lines.empty());
      EXPECT_EQ(outcome.lines.front(), c.line);
    }
  }
}

TEST(RouteJsonTest, ClientTextInLogLinesCannotBreakALine) {
  struct Case {
    const char* name;
    std::string json;
    std::string line;
  };
  // forged holds a raw newline followed by text shaped like a new route log entry. shown is how it
  // must appear, with the newline as \x0a so the entry stays on one line.
  const std::string forged = "x\n[Quillproxy FromJson route REST] forged";
  const std::string shown = "x\\x0a[Quillproxy FromJson route REST] forged";
  // The last case escapes the backslash itself as \x5c as well as the CR as \x0d. Client text
  // already containing "\x0a" therefore cannot pass for an escaped newline.
  const std::vector<Case> cases{
      {"unknown route member",
       R"({"redirect":{},"match":{"prefix":"/"},"x\n[Quillproxy FromJson route REST] forged":1})",
       Line("route", "Value \"" + shown + "\" not parsed")},
      {"unknown header matcher member",
       R"({"redirect":{},"match":{"prefix":"/","headers":[{"name":"h","x\n[Quillproxy FromJson route REST] forged":1}]}})",
       Line("header matcher", "Invalid field : " + shown)},
      {"refused name", R"({"route":{"cluster":"c","connect_tunnel":"x\n[Quillproxy FromJson route REST] forged"},)"
                       R"("match":{"prefix":"/"}})",
       Line("route_action", "Invalid connect_tunnel_action value: " + shown)},
      {"refused value with a carriage return and a backslash",
       R"({"redirect":{"response_code":"a\r\\b"},"match":{"prefix":"/"}})",
       Line("redirect_action", "Invalid response_code value: a\\x0d\\x5cb")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route;
    const ReadOutcome outcome =
        RunReader(c.json, [&](const Logger* logger, const JsonValue& json) { return ReadRoute(logger, json, route); });
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.front(), c.line);
    // Every logged line, not just the first, must be free of CR and LF.
    for (const std::string& line : outcome.lines) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
  }
  // Guards the test itself: if the two texts were equal, the checks above would compare raw text
  // with raw text.
  EXPECT_NE(forged, shown);
}

TEST(RouteJsonTest, RepeatedDocumentMembersAreEachRead) {
  const std::string plain = R"({"redirect":{},"match":{"prefix":"/a"}})";
  const std::string other = R"({"redirect":{"https_redirect":true},"match":{"prefix":"/a"}})";
  RouteMap routes;
  // Two "routes" members: the first adds "/a" as a plain redirect, the second repeats "/a" with
  // https_redirect and adds "/b". The repeat is dropped.
  ReadOutcome outcome = RunReader(
      R"({"routes":[)" + plain + R"(],"routes":[)" + other + R"(,{"redirect":{},"match":{"prefix":"/b"}}]})",
      [&](const Logger* logger, const JsonValue& json) { return RoutesFromJson(logger, json, routes, kFixedClock); });
  ASSERT_TRUE(outcome.ok);
  ASSERT_EQ(routes.size(), 2u);
  // The "/a" route is still the first one read, without https_redirect.
  EXPECT_FALSE(std::get<RedirectAction>(routes.at(RouteMatch("/a", false).key()).action).https_redirect);

  VirtualHostMap hosts;
  // As with routes, a host name repeated in a later member keeps the first host, while new names
  // from that member are added.
  outcome = RunReader(R"({"virtual_hosts":[{"name":"v","domains":["first"]}],)"
                      R"("virtual_hosts":[{"name":"v","domains":["second"]},{"name":"w","domains":["w"]}]})",
                      [&](const Logger* logger, const JsonValue& json) { return VirtualHostsFromJson(logger, json, hosts); });
  ASSERT_TRUE(outcome.ok);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts.at("v").domains, std::vector<std::string>{"first"});

  // A later member that fails fails the document.
  routes.clear();
  // The first member reads. The second is an object where an array is needed.
  outcome = RunReader(R"({"routes":[)" + plain + R"(],"routes":{}})", [&](const Logger* logger, const JsonValue& json) {
    return RoutesFromJson(logger, json, routes, kFixedClock);
  });
  EXPECT_FALSE(outcome.ok);
}

}  // namespace
