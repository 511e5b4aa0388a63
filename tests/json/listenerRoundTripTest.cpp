// One listener that uses every member once: written, read and written again
// it gives the same text, but for what the JSON form leaves out on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apps/quillproxy/rest/json/listenerJson.h"
#include "tests/json/jsonTestSupport.h"

namespace {

using namespace QuillProxy::Json;
using namespace Ombrix::Http;
using QuillTest::ReadOutcome;
using QuillTest::RunReader;
using QuillTest::Written;

// A fixed time point two hours after the steady clock's epoch, handed to the reader as its clock
// so the ticket expiry is exact: expire_after 60 gives kNow plus 60 seconds.
const std::chrono::steady_clock::time_point kNow{std::chrono::hours(2)};

// The routes other than the ticket route, each using other members.
const std::string kLiteralRoute =
    R"({"route":{"cluster":"literal","prefix_rewrite":"/p","host_rewrite_literal":"h.test","timeout":5,)"
    R"("idle_timeout":60,"use_websocket":false,"connect_tunnel":"ORIGIN_CONNECT"},)"
    R"("match":{"prefix":"/routes/literal","headers":[{"name":"a","exact_match":"x","invert_match":true},)"
    R"({"name":"b","safe_regex_match":{"google_re2":{},"regex":"^b"}},{"name":"c","range_match":{"start":-1,"end":7}},)"
    R"({"name":"d","present_match":true},{"name":"e","prefix_match":"p"},{"name":"f","suffix_match":"s"}]},)"
    R"("request_headers_to_add":[{"header":{"key":"k1","value":"v1"},"append":false}],)"
    R"("request_headers_to_remove":["r1"],)"
    R"("response_headers_to_add":[{"header":{"key":"k2","value":"v2"},"append":true}],)"
    R"("response_headers_to_remove":["r2"],)"
    R"("per_filter_config":[{"envoy.filters.http.throttler":{"read_config":{"max_chunk_bytes":1024,"tick_interval_ms":50},)"
    R"("write_config":{"max_chunk_bytes":2048,"tick_interval_ms":100}}},)"
    R"({"envoy.filters.http.dynamic_forward_proxy":{"host_rewrite_literal":"up.test"}},)"
    R"({"envoy.filters.http.ext_router":{"cluster":"c1"}},)"
    R"({"envoy.filters.http.ext_cluster":{"cluster_template":{"pipe_info":{"pipe_index":1,"pipe_prefix":"/run/"},)"
    R"("http_version_index":2,"connect_timeout":9}}}]})";
// kHeaderRoute, kAutoRoute and kRegexRoute each use one other host rewrite form, next to the
// literal rewrite, six header matchers and four per-filter configs of kLiteralRoute.
const std::string kHeaderRoute =
    R"({"route":{"cluster":"header","host_rewrite_header":"x-host","timeout":0,"idle_timeout":28800,)"
    R"("use_websocket":true},"match":{"path":"/routes/header"}})";
const std::string kAutoRoute =
    R"({"route":{"cluster":"auto","regex_rewrite":{"pattern":"^/a","substitution":"/b"},"auto_host_rewrite":true,)"
    R"("timeout":0,"idle_timeout":28800,"use_websocket":true},"match":{"prefix":"/routes/auto"}})";
// Inside the raw string the substitution is two backslashes and a 1, which JSON reads as one
// backslash and 1. The writer must escape it again for the texts to match.
const std::string kRegexRoute =
    R"({"route":{"cluster":"regex","host_rewrite_path_regex":{"pattern":{"google_re2":{},"regex":"^/(.*)$"},)"
    R"("substitution":"\\1"},"timeout":0,"idle_timeout":28800,"use_websocket":true},"match":{"prefix":"/routes/regex"}})";
// The redirect and the direct response are routes without a route member; the direct response
// takes its body from a file name.
const std::string kRedirectRoute =
    R"({"redirect":{"https_redirect":true,"host_redirect":"r.test","port_redirect":8443,"response_code":"FOUND"},)"
    R"("match":{"prefix":"/redirect"}})";
const std::string kDirectRoute =
    R"({"direct_response":{"status":503,"body":{"filename":"/var/busy.html"}},"match":{"prefix":"/direct"}})";

// In the order a virtual host keeps them: the greater match text first.
std::string RoutesText(const std::string& ticketRoute) {
  // The writer emits routes in this order, so the texts compare equal only if the list is already
  // sorted. The order is /ticket, then /routes/regex, literal, header and auto, then /redirect and
  // /direct, each greater than the next.
  return "[" + ticketRoute + "," + kRegexRoute + "," + kLiteralRoute + "," + kHeaderRoute + "," + kAutoRoute + "," +
         kRedirectRoute + "," + kDirectRoute + "]";
}

// One listener with a single EXTERNAL chain carrying TLS parameters, a certificate, a validation
// context and ALPN, plus four network filters. The connection manager is the third filter, which
// ManagerOf relies on.
std::string ListenerText(const std::string& ticketRoute) {
  return R"({"name":"every","address":{"socket_address":{"address":"127.0.0.1","port_value":8443}},)"
         R"("filter_chains":[{"filter_chain_match":{"source_type":"EXTERNAL"},)"
         R"("tls_context":{"common_tls_context":{"tls_params":{"tls_minimum_protocol_version":"TLSv1_2",)"
         R"("tls_maximum_protocol_version":"TLSv1_3","cipher_suites":"ECDHE-RSA-AES128-GCM-SHA256","ecdh_curves":"P-256"},)"
         R"("tls_certificates":[{"certificate_chain":{"filename":"/etc/c.pem"},"private_key":{"inline_string":"KEY"}}],)"
         R"("validation_context":{"trusted_ca":{"filename":"/etc/ca.pem"},"verify_certificate_hash":[")"
         R"(ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12"]},)"
         R"("alpn_protocols":"h2,http/1.1"}},)"
         R"("filters":[{"name":"envoy.filters.network.korvan"},{"name":"envoy.filters.network.throttler"},)"
         R"({"name":"envoy.filters.network.http_connection_manager","config":{"codec_type":"HTTP2","stat_prefix":"every",)"
         R"("proxy_100_continue":false,"route_config":{"name":"local_routes","virtual_hosts":[)"
         R"({"name":"vh","domains":["a.test","b.test"],"routes":)" +
         RoutesText(ticketRoute) +
         R"(,"require_tls":"EXTERNAL_ONLY","per_filter_config":[{"envoy.filters.http.ext_router":{"cluster":"vh"}}]}]},)"
         R"("http_filters":[{"name":"envoy.filters.http.korvan"},{"name":"envoy.filters.http.throttler","config":)"
         R"({"read_config":{"max_chunk_bytes":1,"tick_interval_ms":2}}},{"name":"envoy.filters.http.expirable_routes"},)"
         R"({"name":"envoy.filters.http.ext_router","config":{"cluster":"ext"}},{"name":"envoy.filters.http.ext_cluster"},)"
         R"({"name":"envoy.filters.http.smart_card"},{"name":"envoy.filters.http.router"}],)"
         R"("http_protocol_options":{"allow_absolute_url":false,"accept_http_10":true,"default_host_for_http_10":"h10"},)"
         R"("http2_protocol_options":{"hpack_table_size":4096,"max_concurrent_streams":100,)"
         R"("initial_stream_window_size":65536,"initial_connection_window_size":1048576,"allow_connect":true},)"
         R"("idle_timeout":300,"stream_idle_timeout":120,"drain_timeout":10,"use_remote_address":false,)"
         R"("normalize_path":false}},{"name":"envoy.filters.network.sni_cluster"}]}]})";
}

// The ticket route as given, and as written: the ticket and its limits are
// not written, the header matcher the ticket gave is.
const std::string kTicketRouteGiven =
    R"({"route":{"cluster_header":"x-ticket-cluster","timeout":0,"idle_timeout":28800,"use_websocket":true},)"
    R"("match":{"prefix":"/ticket"},"ticket":{"name":"abc","expire_after":60},"tickets_limit":10,)"
    R"("expirable_connections_limit":5})";
// The ticket name abc comes back as an exact header match of /abc on x-korvan_ticket_name, while
// the ticket member and both limits are absent.
const std::string kTicketRouteWritten =
    R"({"route":{"cluster_header":"x-ticket-cluster","timeout":0,"idle_timeout":28800,"use_websocket":true},)"
    R"("match":{"prefix":"/ticket","headers":[{"name":"x-korvan_ticket_name","exact_match":"/abc"}]}})";

// Reads with a clock that returns kNow and requires success with no error lines, so each member in
// the text must be one the reader accepts.
Listener Read(const std::string& text) {
  Listener listener;
  const ReadOutcome outcome = RunReader(text, [&](const Logger* logger, const JsonValue& json) {
    return ListenerFromJson(logger, json, listener, [] { return kNow; });
  });
  EXPECT_TRUE(outcome.ok) << text;
  EXPECT_EQ(outcome.lines, std::vector<std::string>{});
  return listener;
}

std::string Write(const Listener& listener) {
  return Written([&](JsonWriter& writer) { ListenerToJson(writer, listener); });
}

// Index 2 is the connection manager in ListenerText's filter list; std::get throws if that filter
// holds any other config.
HttpConnectionManagerConfig& ManagerOf(Listener& listener) {
  return std::get<HttpConnectionManagerConfig>(listener.filter_chains.at(0).filters.at(2).config);
}

// Finds the route whose match text is /ticket by scanning the map's values. It throws when none
// matches, which ends the test.
const Route& TicketRoute(Listener& listener) {
  const RouteMap& routes = ManagerOf(listener).route_config.virtual_hosts.at("vh").routes;
  for (const auto& entry : routes) {
    if (entry.second.match.Text() == "/ticket") {
      return entry.second;
    }
  }
  throw std::runtime_error("no ticket route");
}

// The first read of the given text writes kTicketRouteWritten. Reading that written text produces
// the same text again, so the written form is a fixed point.
TEST(ListenerRoundTripTest, EveryMemberSurvivesWriteReadWrite) {
  const std::string written = ListenerText(kTicketRouteWritten);
  Listener first = Read(ListenerText(kTicketRouteGiven));
  EXPECT_EQ(Write(first), written);

  Listener second = Read(written);
  EXPECT_EQ(Write(second), written);

  // The ticket and its limits are read, and are not part of the text.
  const Route& ticketRoute = TicketRoute(first);
  ASSERT_TRUE(ticketRoute.ticket);
  // The ticket's cluster is named after the header value /abc, the same text the written matcher
  // carries.
  EXPECT_EQ(ticketRoute.ticket->cluster.name, "/abc");
  EXPECT_EQ(ticketRoute.ticket->expiry, kNow + std::chrono::seconds(60));
  EXPECT_EQ(ticketRoute.tickets_limit, 10u);
  EXPECT_EQ(ticketRoute.expirable_connections_limit, 5u);
  // The written text has no ticket member, so the second read has neither a ticket nor limits,
  // even though it keeps the header matcher.
  EXPECT_FALSE(TicketRoute(second).ticket);
  EXPECT_FALSE(TicketRoute(second).tickets_limit);

  // Each read adds the one access log, which is never written.
  EXPECT_EQ(ManagerOf(first).access_logs.size(), 1u);
  EXPECT_EQ(ManagerOf(second).access_logs.size(), 1u);

  // Apart from the ticket, the second read is the first.
  HttpConnectionManagerConfig& firstManager = ManagerOf(first);
  // Clears the ticket and both limits on each route of the first read. What remains, including the
  // header matcher the ticket added, must equal the second read member for member.
  for (auto& entry : firstManager.route_config.virtual_hosts.at("vh").routes) {
    entry.second.ticket.reset();
    entry.second.tickets_limit.reset();
    entry.second.expirable_connections_limit.reset();
  }
  EXPECT_EQ(first, second);
}

// Covers what the text leaves out: the korvan filter's settings, changed here to 10 connections
// and 30 seconds, and a dynamic forward proxy http filter that is written but dropped on read. So
// after a reread the text is the original again, and the korvan config is back to its default.
TEST(ListenerRoundTripTest, WhatTheTextLeavesOut) {
  const std::string written = ListenerText(kTicketRouteWritten);
  Listener listener = Read(written);

  // The korvan filter's settings are not written.
  L4FilterConfig& l4 = std::get<L4FilterConfig>(listener.filter_chains.at(0).filters.at(0).config);
  l4.maxLocalHttpConnections = 10;
  l4.tcpKeepAliveTimeSec = Seconds(30);
  // A dynamic forward proxy filter is written, and no reader takes it back.
  DynamicForwardProxyFilter proxy;
  proxy.dns_cache_config.name = "dns";
  ManagerOf(listener).http_filters.push_back({"envoy.filters.http.dynamic_forward_proxy", proxy});

  const std::string withProxy = Write(listener);
  const std::string proxyText =
      R"(,{"name":"envoy.filters.http.dynamic_forward_proxy","config":{"dns_cache_config":{"name":"dns"}}})";
  const std::string routerText = R"({"name":"envoy.filters.http.router"})";
  std::string expected = written;
  // The proxy filter was pushed last, so its text lands right after the router filter, the last of
  // the listed http filters.
  expected.insert(expected.find(routerText) + routerText.size(), proxyText);
  EXPECT_EQ(withProxy, expected);

  Listener reread = Read(withProxy);
  EXPECT_EQ(Write(reread), written);
  EXPECT_EQ(std::get<L4FilterConfig>(reread.filter_chains.at(0).filters.at(0).config), L4FilterConfig{});
}

// PrivateKeys chooses how an inline key is written. With kWrite the inline_string KEY appears in
// the text; with kLeaveOutInline it does not, for the same listener.
TEST(ListenerRoundTripTest, InlinePrivateKeysOnlyWhereAsked) {
  const Listener listener = Read(ListenerText(kTicketRouteWritten));
  EXPECT_NE(Written([&](JsonWriter& writer) { ListenerToJson(writer, listener); }, PrivateKeys::kWrite).find("KEY"),
            std::string::npos);
  EXPECT_EQ(
      Written([&](JsonWriter& writer) { ListenerToJson(writer, listener); }, PrivateKeys::kLeaveOutInline).find("KEY"),
      std::string::npos);
}

}  // namespace
