// Routes and listeners written as wire bytes must be exactly the
// deterministic serialization of their message forms.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "apps/quillproxy/ads/routeBytes.h"
#include "apps/quillproxy/ads/xdsFieldHelpers.h"

namespace {

namespace http = Ombrix::Http;
using namespace std::chrono_literals;
using QuillProxy::ADS::AppendDeterministic;
using QuillProxy::ADS::RouteBytes;
using QuillProxy::ADS::RouteToXds;

// Builds a route action that targets the named cluster.
http::RouteAction ClusterAction(const std::string& cluster) {
  http::RouteAction action;
  action.SetCluster(cluster);
  return action;
}

// The default match is a "/a/" prefix, so cases that only vary the action all share one match.
http::Route WithAction(http::RouteActionVariant action, http::RouteMatch match = http::RouteMatch("/a/", false)) {
  return http::Route(std::move(action), std::move(match), std::nullopt);
}

// Every settings case uses the same cluster and "/s/" prefix, so neighbouring cases differ only in
// their settings and ticket. Passing ticket adds a default RouteTicket.
http::Route WithSettings(http::PerFilterConfig config, bool ticket = false) {
  http::Route route(ClusterAction("c"), http::RouteMatch("/s/", false), std::move(config));
  if (ticket) route.ticket = http::RouteTicket{};
  return route;
}

// Names the cluster directly, with no template.
http::ClusterSourcePerRouteConfig ByName(const std::string& cluster) {
  return http::ClusterSourcePerRouteConfig{cluster, std::nullopt};
}

// Gives a template instead of a name. The pipe prefix is its only varying member, so two calls
// with different prefixes give templates that differ only there.
http::ClusterSourcePerRouteConfig ByTemplate(const std::string& pipePrefix) {
  http::ClusterTemplate clusterTemplate;
  clusterTemplate.connect_timeout = 120s;
  clusterTemplate.http_version_index = 2;
  clusterTemplate.address = http::PipeInfo{1, pipePrefix};
  return http::ClusterSourcePerRouteConfig{std::nullopt, clusterTemplate};
}

// Cases in order: the writer reuses the packed settings of the previous
// route when they match, so alike and differing neighbours both occur.
std::vector<std::pair<std::string, http::Route>> Cases() {
  std::vector<std::pair<std::string, http::Route>> cases;
  auto add = [&cases](std::string name, http::Route route) { cases.emplace_back(std::move(name), std::move(route)); };

  add("plain prefix", WithAction(ClusterAction("backend")));
  // An exact match on an empty path with an empty cluster name exercises zero-length strings in
  // both places.
  add("empty path", WithAction(ClusterAction(""), http::RouteMatch("", true)));
  {
    http::RouteAction action = ClusterAction("x-cluster");
    action.SetClusterHeader("x-cluster");
    action.prefix_rewrite = "/";
    action.regex_rewrite = http::RegexMatchAndSubstitute{"^/old/", "/new/"};  // the prefix rewrite wins
    action.host_rewrite = http::HostRewriteSpecifier{http::HostRewriteLiteral{"backend"}};
    action.timeout = 30s;
    action.idle_timeout = 300s;
    action.use_websocket = true;
    action.connect_tunnel = http::ConnectTunnel::FORWARD;
    http::Route route = WithAction(action, http::RouteMatch("/app/", false));
    // The matchers mix empty values and an empty name, zero and negative ranges, and inverted and
    // plain entries, so each encoding branch and each zero value is written at least once.
    route.match.headers = {
        {http::HeaderExactMatch{"1"}, "x-exact", false},  {http::HeaderExactMatch{""}, "x-empty", true},
        {http::RegexMatcher{100, "^v[0-9]+$"}, "x-regex", true}, {http::RegexMatcher{std::nullopt, ""}, "", false},
        {http::Int64Range{10, 20}, "x-range", true},     {http::Int64Range{0, 0}, "x-zero", false},
        {http::Int64Range{-5, -1}, "x-negative", false}, {http::HeaderPresentMatch{true}, "x-present", false},
        {http::HeaderPresentMatch{false}, "x-absent", true}, {http::HeaderPrefixMatch{"pre"}, "x-prefix", true},
        {http::HeaderSuffixMatch{""}, "x-suffix", false},
    };
    // Includes an added header with an empty key and value and an empty name to remove.
    route.header_options = http::HeaderOptions{
        {{"x-added", "1", true}, {"", "", false}}, {"x-removed", ""}, {{"x-reply", "2", false}}, {"server"}};
    add("every match and header option", route);
  }
  {
    http::RouteAction action = ClusterAction("regex");
    action.regex_rewrite = http::RegexMatchAndSubstitute{"^/old/", ""};
    action.host_rewrite = http::HostRewriteSpecifier{http::AutoHostRewrite{false}};
    // A negative timeout checks that the byte writer encodes the negative duration the same way
    // the message form does.
    action.timeout = http::Seconds(-5);
    action.connect_tunnel = http::ConnectTunnel::ORIGIN_CONNECT;
    add("regex rewrite, automatic host off, negative timeout", WithAction(action));
  }
  // One route per remaining host-rewrite alternative, each with websocket on. The case name
  // carries the variant index, 0 to 2 in this list.
  for (const auto& host : {http::HostRewriteSpecifier{http::AutoHostRewrite{true}},
                           http::HostRewriteSpecifier{http::HostRewriteHeader{"x-host"}},
                           http::HostRewriteSpecifier{http::RegexMatchAndSubstitute{"^(.*)$", "\\1.example"}}}) {
    http::RouteAction action = ClusterAction("host");
    action.host_rewrite = host;
    action.use_websocket = true;
    add("host rewrite " + std::to_string(host.index()), WithAction(action));
  }
  // A default redirect leaves every member at its default value.
  add("plain redirect", WithAction(http::RedirectAction{}));
  add("full redirect", WithAction(http::RedirectAction{true, "secure.example", 8443, http::RedirectResponseCode::FOUND},
                                  http::RouteMatch("/login", true)));
  add("empty inline body", WithAction(http::DirectResponseAction{200, http::DataSource{http::InlineString{""}}}));
  // Status 0 with a non-empty body.
  add("inline body", WithAction(http::DirectResponseAction{0, http::DataSource{http::InlineString{"busy"}}}));
  add("empty file body", WithAction(http::DirectResponseAction{503, http::DataSource{http::Filename{""}}}));
  add("file body", WithAction(http::DirectResponseAction{503, http::DataSource{http::Filename{"/var/busy.html"}}}));

  http::PerFilterConfig smartCard;
  smartCard.smart_card = http::SmartCardConfig{true, 16, "/etc/ca-list.pem"};
  // This starts from the smart-card settings. The next three routes change only the ext_router
  // name or drop it, so a stale reuse of the previous settings' bytes would show.
  http::PerFilterConfig mirrored = smartCard;
  mirrored.ext_router = ByName("/service1/");
  add("mirrored with smart card", WithSettings(mirrored));
  mirrored.ext_router = ByName("/service2/");
  add("next mirrored with smart card", WithSettings(mirrored));
  add("same smart card, not mirrored", WithSettings(smartCard));
  // An empty cluster name, then the same settings with a ticket added, which only adds the
  // expirable_routes entry.
  mirrored.ext_router = ByName("");
  add("mirrored to an empty name", WithSettings(mirrored));
  add("mirrored with a ticket", WithSettings(mirrored, true));
  http::PerFilterConfig routerOnly;
  routerOnly.ext_router = ByName("/only/");
  add("mirrored alone", WithSettings(routerOnly));
  add("mirrored alone with a ticket", WithSettings(routerOnly, true));
  // Two templates that differ only in the pipe prefix must still produce different bytes.
  routerOnly.ext_router = ByTemplate("/run/p-");
  add("router template", WithSettings(routerOnly));
  routerOnly.ext_router = ByTemplate("/run/q-");
  add("another router template", WithSettings(routerOnly));
  http::PerFilterConfig every;
  every.smart_card = http::SmartCardConfig{true, 8, "/etc/list.pem"};
  every.throttler = http::ThrottlerHttpConfig{http::ThrottlerOpConfig{10ms, 4096}, http::ThrottlerOpConfig{1500ms, 0}};
  every.ext_cluster = ByTemplate("/run/t-");
  every.dynamic_forward_proxy = http::DynamicForwardProxyPerRouteConfig{http::HostRewriteLiteral{"up.example"}};
  every.ext_router = ByName("/every/");
  add("every setting and a ticket", WithSettings(every, true));
  every.dynamic_forward_proxy = http::DynamicForwardProxyPerRouteConfig{http::HostRewriteHeader{"x-up"}};
  add("every setting, another proxy rewrite", WithSettings(every, true));
  // A ticket with empty settings still produces the one expirable_routes entry. The empty settings
  // case that follows produces none.
  add("ticket alone", WithSettings(http::PerFilterConfig(), true));
  add("empty settings", WithSettings(http::PerFilterConfig()));
  // A settings-free route after settings routes must not pick up settings left over in the writer.
  add("after settings, none", WithAction(ClusterAction("backend")));
  return cases;
}

// Appends to an empty string, so the result is the message's deterministic bytes alone.
std::string Deterministic(const google::protobuf::Message& message) {
  std::string bytes;
  AppendDeterministic(message, bytes);
  return bytes;
}

TEST(RouteBytes, EqualTheSerializedMessageForm) {
  // One writer serves every case in order, so any state it carries from the previous route is
  // exercised as well.
  RouteBytes writer;
  for (const auto& [name, route] : Cases()) {
    SCOPED_TRACE(name);
    const std::string expected = Deterministic(RouteToXds(route));
    const std::string written = writer.Of(route);
    EXPECT_TRUE(written == expected) << "written:  " << RouteToXds(route).ShortDebugString();
  }
}

// A length takes one more byte from 128 and from 16384 on: routes whose
// entry, match, header matcher or route action runs across either edge,
// each length in turn, written one after another so the buffer also grows
// in the middle of a route. Entries and mirrors go through the same check.
TEST(RouteBytes, LengthsAcrossVarintEdgesEqualTheMessageForm) {
  // Each entry sets one length-carrying part of the route to the given size, leaving the rest as
  // WithAction builds it.
  struct Grown {
    const char* what;
    void (*grow)(http::Route& route, size_t size);
  };
  const Grown grown[] = {
      {"match text", [](http::Route& route, size_t size) { route.match.MutableText().resize(size, 'm'); }},
      {"header value",
       [](http::Route& route, size_t size) {
         route.match.headers = {{http::HeaderExactMatch{std::string(size, 'h')}, "x-h", false}};
       }},
      {"prefix rewrite",
       [](http::Route& route, size_t size) {
         std::get<http::RouteAction>(route.action).prefix_rewrite.assign(size, 'p');
       }},
  };
  using Host = envoy::config::route::v3::VirtualHost;
  // A host that holds just the route: its bytes are the route's as an entry.
  auto asEntry = [](const http::Route& route) {
    Host host;
    *host.add_routes() = RouteToXds(route);
    return Deterministic(host);
  };
  // The mirror prefixes and host rewrite passed to MirrorRoute and AppendMirrorEntry both come
  // from these settings.
  const QuillProxy::ADS::MirrorSettings settings = QuillProxy::ADS::MakeMirrorSettings("proxy1", 443);
  RouteBytes writer;
  for (const Grown& grow : grown) {
    for (const size_t edge : {size_t{128}, size_t{16384}}) {
      // Covers 88 to 135 and 16344 to 16391. The lengths of the enclosing messages also grow by
      // the other fields' bytes, so each edge is crossed somewhere in the range.
      for (size_t size = edge - 40; size < edge + 8; ++size) {
        SCOPED_TRACE(std::string(grow.what) + " of " + std::to_string(size));
        http::Route route = WithAction(ClusterAction("backend"));
        grow.grow(route, size);
        EXPECT_TRUE(writer.Of(route) == Deterministic(RouteToXds(route)));

        std::string entry;
        QuillProxy::ADS::WireWriter entryOut(entry);
        writer.AppendEntry(Host::kRoutesFieldNumber, route, entryOut);
        EXPECT_TRUE(entry == asEntry(route)) << "as an entry";

        // Every grown route is a plain cluster route, which MirrorRoute must be able to copy. The
        // assert guards the dereference below.
        const std::optional<http::Route> copy = QuillProxy::ADS::MirrorRoute(route, settings.http1Prefix, settings);
        ASSERT_TRUE(copy);
        std::string mirror;
        QuillProxy::ADS::WireWriter mirrorOut(mirror);
        // Writes the mirror straight from the original route and must match the entry of the copy
        // built by MirrorRoute.
        writer.AppendMirrorEntry(Host::kRoutesFieldNumber, route, settings.http1Prefix, settings.hostRewrite, mirrorOut);
        EXPECT_TRUE(mirror == asEntry(*copy)) << "as a mirror";
      }
    }
  }
}

// The sidecar's mirrors are written straight from the routes they mirror:
// the same bytes as the copies MirrorRoute makes, whatever was written
// before them.
TEST(RouteBytes, MirrorEntriesEqualTheMirroredCopies) {
  const QuillProxy::ADS::MirrorSettings settings = QuillProxy::ADS::MakeMirrorSettings("proxy1", 443);
  // Two separate writers: one writes mirrors from the originals, the other writes the copies as
  // plain entries. Each keeps its own reuse state across the cases.
  RouteBytes mirrors;
  RouteBytes copies;
  size_t mirrored = 0;
  for (const std::string* prefix : {&settings.http1Prefix, &settings.http2Prefix}) {
    for (const auto& [name, route] : Cases()) {
      SCOPED_TRACE(name + " under " + *prefix);
      const std::optional<http::Route> copy = QuillProxy::ADS::MirrorRoute(route, *prefix, settings);
      // Routes that MirrorRoute does not copy have nothing to compare and are skipped.
      if (!copy) {
        continue;
      }
      ++mirrored;
      std::string written;
      QuillProxy::ADS::WireWriter writtenOut(written);
      mirrors.AppendMirrorEntry(4, route, *prefix, settings.hostRewrite, writtenOut);
      std::string expected;
      QuillProxy::ADS::WireWriter expectedOut(expected);
      copies.AppendEntry(4, *copy, expectedOut);
      EXPECT_TRUE(written == expected) << "expected: " << RouteToXds(*copy).ShortDebugString();
    }
  }
  // The case list is walked twice, so this only requires that more copies were made than there are
  // cases.
  EXPECT_GT(mirrored, Cases().size());  // most cases, under both prefixes
}

// A whole listener through the packing path, several hosts with settings of
// their own and long route tables (lengths over one varint byte).
TEST(RouteBytes, PackedListenerEqualsTheSerializedMessageForm) {
  http::HttpConnectionManagerConfig manager;
  manager.stat_prefix = "ingress";
  manager.http_filters = {{"", http::RouterFilter{}}};
  manager.stream_idle_timeout = 28800s;
  std::vector<std::pair<std::string, http::Route>> cases = Cases();
  // Three hosts, each with 20 copies of every case. The suffix added to the match text keeps every
  // key distinct within a host's map.
  for (int host = 0; host < 3; ++host) {
    http::RouteMap routes;
    for (int copy = 0; copy < 20; ++copy) {
      for (auto [name, route] : cases) {
        route.match.MutableText() += std::to_string(host) + "/" + std::to_string(copy);
        auto key = route.match.key();
        routes.emplace(std::move(key), std::move(route));
      }
    }
    http::PerFilterConfig settings;
    if (host == 1) settings.smart_card = http::SmartCardConfig{true, 4, "/etc/ca.pem"};
    // Domains include an empty string, and only host 1 has host-level settings, so hosts with and
    // without settings sit next to each other.
    http::VirtualHost virtualHost("host" + std::to_string(host), {"h" + std::to_string(host) + ".example", ""},
                                  std::move(routes), http::TlsRequirementType::NONE,
                                  host == 1 ? Ombrix::Http::Boxed<http::PerFilterConfig>(settings) : std::nullopt);
    manager.route_config.virtual_hosts.emplace(virtualHost.name, std::move(virtualHost));
  }
  // A host with no domains is left out of the output, as VirtualHostWithoutDomainsIsLeftOut shows.
  // Here it must be skipped without disturbing the bytes of its neighbours.
  manager.route_config.virtual_hosts.emplace(
      "no domains", http::VirtualHost("no domains", {}, {}, http::TlsRequirementType::NONE, std::nullopt));
  http::FilterChain chain;
  chain.filters = {{"", manager}};
  http::ListenerMap listeners;
  listeners.emplace("edge_http_v4", http::Listener("edge_http_v4", http::SocketAddress{http::SocketProtocol::TCP,
                                                                                        "0.0.0.0", 80},
                                                    {chain}, {}));

  google::protobuf::RepeatedPtrField<google::protobuf::Any> packed;
  // PackListeners takes its byte-writing route here. The result must equal packing the translated
  // message deterministically.
  QuillProxy::ADS::PackListeners(listeners, packed);
  ASSERT_EQ(packed.size(), 1);
  google::protobuf::Any expected;
  QuillProxy::ADS::PackDeterministic(QuillProxy::ADS::ListenerToXds(listeners.begin()->second), &expected);
  EXPECT_EQ(packed[0].type_url(), expected.type_url());
  EXPECT_TRUE(packed[0].value() == expected.value());
}

}  // namespace
