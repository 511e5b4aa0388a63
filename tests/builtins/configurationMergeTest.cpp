// The merge of configurations (the base wins, everything else is added) and
// the mirroring of HTTPS virtual hosts into the sidecars.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/configurationMerge.h"

namespace {

using namespace Ombrix::Http;
using namespace QuillProxy::ADS;
using Type = ConnectionSourceType;

// A prefix route to a cluster named outright; with false as the match flag its key is just the
// prefix, as in {"/r"}, while the redirect built with true further down is keyed with "path" as
// well.
Route ClusterRoute(const std::string& prefix, const std::string& cluster) {
  RouteAction action;
  action.SetCluster(cluster);
  return Route(action, RouteMatch(prefix, false), std::nullopt);
}

// Routes are keyed by their match key, so of two routes with the same key emplace keeps only the
// first.
VirtualHost Host(const std::string& name, std::vector<std::string> domains, std::vector<Route> routes,
                 std::optional<PerFilterConfig> perFilter = std::nullopt) {
  RouteMap map;
  for (Route& route : routes) {
    RouteKey key = route.match.key();
    map.emplace(std::move(key), std::move(route));
  }
  return VirtualHost(name, std::move(domains), std::move(map), TlsRequirementType::NONE, std::move(perFilter));
}

// One HTTP connection manager filter whose route table holds the hosts keyed by name; the stat
// prefix shows whose manager survived a merge.
NetworkFilter Manager(std::vector<VirtualHost> hosts, const std::string& statPrefix = "m") {
  HttpConnectionManagerConfig manager;
  manager.stat_prefix = statPrefix;
  for (VirtualHost& host : hosts) {
    std::string name = host.name;
    manager.route_config.virtual_hosts.emplace(std::move(name), std::move(host));
  }
  return {kHttpConnectionManagerFilter, manager};
}

// A network filter with no connection manager, used for chains that have nowhere to merge routes
// into.
NetworkFilter Korvan() { return {kKorvanNetworkFilter, L4FilterConfig()}; }

Listener MakeListener(const std::string& name, std::vector<FilterChain> chains) {
  return Listener(name, SocketAddress{SocketProtocol::TCP, "0.0.0.0", 80}, std::move(chains), {});
}

// Dereferences FindConnectionManager's result, so the chain must hold a connection manager; a
// missing chain or host throws from at.
const VirtualHost& HostOf(const Listener& listener, size_t chain, const std::string& name) {
  return FindConnectionManager(listener.filter_chains.at(chain))->route_config.virtual_hosts.at(name);
}

// Base listener l has an ANY chain whose manager serves vh on a and b with /r to base, plus an
// EXTERNAL chain with only Korvan; the other side has its own l on port 8080 with two ANY chains,
// a LOCAL and an EXTERNAL chain, and a second listener only-other.
TEST(ConfigurationMergeTest, TheBaseWinsAndTheRestIsAppended) {
  PerFilterConfig baseFilters;
  // The base sets a throttler and no ext_router while the other sets both, so the merged host must
  // keep the base's throttler and take the other's ext_router.
  baseFilters.throttler = ThrottlerHttpConfig{ThrottlerOpConfig{Milliseconds(5), 1}, std::nullopt};
  PerFilterConfig otherFilters;
  otherFilters.throttler = ThrottlerHttpConfig{};
  otherFilters.ext_router = ClusterSourcePerRouteConfig{std::string("c"), std::nullopt};

  ListenerMap base;
  base.emplace("l", MakeListener("l", {FilterChain{Type::ANY, std::nullopt,
                                                   {Korvan(), Manager({Host("vh", {"a", "b"}, {ClusterRoute("/r", "base")},
                                                                            baseFilters)},
                                                                      "base")}},
                                       FilterChain{Type::EXTERNAL, std::nullopt, {Korvan()}}}));
  ListenerMap other;
  Listener otherListener = MakeListener("l", {
      FilterChain{Type::ANY, std::nullopt,
                  {Manager({Host("vh", {"b", "c"}, {ClusterRoute("/r", "other"), ClusterRoute("/s", "other")},
                                 otherFilters),
                            Host("new", {"n"}, {ClusterRoute("/n", "other")})},
                           "other")}},
      FilterChain{Type::ANY, std::nullopt, {Manager({Host("ignored", {"i"}, {})})}},
      FilterChain{Type::LOCAL, std::nullopt, {Korvan()}},
      FilterChain{Type::EXTERNAL, std::nullopt, {Manager({Host("ext", {"e"}, {})})}},
  });
  // Only the port differs from the base listener, to show that the base's own address is kept.
  std::get<SocketAddress>(otherListener.address).port_value = 8080;
  other.emplace("l", otherListener);
  other.emplace("only-other", MakeListener("only-other", {}));

  // A merge given its other side moves from it; the result is the same.
  ListenerMap movedInto = base;
  // Merging copies both ways, by rvalue into movedInto and by const reference into base, so other
  // stays intact for the comparisons below.
  ListenerMap given = other;
  MergeListeners(movedInto, std::move(given));
  MergeListeners(base, other);
  EXPECT_EQ(movedInto, base);

  ASSERT_EQ(base.size(), 2u);
  EXPECT_EQ(base.at("only-other"), other.at("only-other"));
  const Listener& merged = base.at("l");
  EXPECT_EQ(std::get<SocketAddress>(merged.address).port_value, 80u) << "the base listener's own settings stay";
  ASSERT_EQ(merged.filter_chains.size(), 3u);
  // The base had ANY and EXTERNAL chains; the LOCAL chain it lacked lands after them at index 2.
  EXPECT_EQ(merged.filter_chains[2].source_type, Type::LOCAL) << "a missing source type is appended";

  const HttpConnectionManagerConfig& manager = *FindConnectionManager(merged.filter_chains[0]);
  EXPECT_EQ(manager.stat_prefix, "base");
  EXPECT_EQ(manager.route_config.virtual_hosts.count("ignored"), 0u) << "only the first chain of a type merges";
  const VirtualHost& host = HostOf(merged, 0, "vh");
  // Domains are joined in order: a and b from the base, then c; the other's b is dropped as a
  // duplicate.
  EXPECT_EQ(host.domains, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(host.routes.size(), 2u);
  // /r is in both hosts and the base's route to base wins; only /s is new, which gives two routes.
  EXPECT_EQ(std::get<RouteAction>(host.routes.at({"/r"}).action).target, "base");
  // The added route must also be entered in route_key_index under its prefix text.
  EXPECT_EQ(host.route_key_index.at("/s"), std::vector<RouteKey>{{"/s"}});
  EXPECT_EQ(host.per_filter_config->throttler, baseFilters.throttler);
  EXPECT_EQ(host.per_filter_config->ext_router, otherFilters.ext_router);
  EXPECT_EQ(HostOf(merged, 0, "new").routes.size(), 1u);

  // The base's EXTERNAL chain had no connection manager: it gains the other's
  // as its last filter.
  const FilterChain& external = merged.filter_chains[1];
  ASSERT_EQ(external.filters.size(), 2u);
  EXPECT_EQ(external.filters[0].name, kKorvanNetworkFilter);
  EXPECT_EQ(HostOf(merged, 1, "ext").domains, std::vector<std::string>{"e"});
}

// Merging into a chain that has Korvan but no manager appends only the other chain's manager, not
// its Korvan, so two filters remain and the TLS context is untouched; MergeFilterChains takes the
// other side first and the base second.
TEST(ConfigurationMergeTest, ABaseChainWithoutManagerKeepsItsTlsContext) {
  FilterChain chain{Type::ANY, TransportSocketConfig(DownstreamTlsContext{CommonTlsContext{}}), {Korvan()}};
  std::vector<FilterChain> base{chain};
  MergeFilterChains({FilterChain{Type::ANY, std::nullopt, {Korvan(), Manager({Host("vh", {"*"}, {})})}}}, base);
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(base[0].tls_context, chain.tls_context);
  ASSERT_EQ(base[0].filters.size(), 2u);
  EXPECT_EQ(base[0].filters[1].name, kHttpConnectionManagerFilter);
}

// MergePerFilterConfig takes the base first: a member the base already sets is kept whole, an
// empty one is copied from the other, and members empty on both sides stay empty.
TEST(ConfigurationMergeTest, PerFilterConfigFillsOnlyEmptyMembers) {
  PerFilterConfig base;
  base.smart_card = SmartCardConfig{true, 10, "/ca"};
  PerFilterConfig other;
  other.smart_card = SmartCardConfig{false, 20, "/other"};
  other.ext_cluster = ClusterSourcePerRouteConfig{std::string("x"), std::nullopt};
  other.dynamic_forward_proxy = HostRewriteHeader{"h"};
  MergePerFilterConfig(base, other);
  // The base's smart card keeps its own CA list file rather than the other's.
  EXPECT_EQ(base.smart_card->clientCAListFile, "/ca");
  EXPECT_EQ(base.ext_cluster, other.ext_cluster);
  EXPECT_EQ(base.dynamic_forward_proxy, other.dynamic_forward_proxy);
  EXPECT_FALSE(base.throttler || base.ext_router);
}

// The proxy refuses a route table that serves one domain twice, in any case:
// the virtual host already there keeps it, and one left without domains is
// left out.
TEST(ConfigurationMergeTest, ADomainIsServedOnceInARouteTable) {
  // The base already serves a.example and B.example, and every later domain is compared with these
  // ignoring case.
  VirtualHostMap base;
  for (VirtualHost host : {Host("a", {"a.example"}, {}), Host("b", {"B.example"}, {})}) {
    std::string name = host.name;
    base.emplace(std::move(name), std::move(host));
  }
  // Merged in map order: "new", "gone", then "a".
  VirtualHostMap other;
  // Traced in the stated order: new keeps c.example and d.example and drops D.EXAMPLE as its own
  // duplicate; gone finds b.example held by b and a.Example by a, so nothing is left and it is not
  // added; a loses A.EXAMPLE as its own, c.example to new and b.example to b, gaining only
  // e.example and its /a route.
  for (VirtualHost host : {Host("a", {"A.EXAMPLE", "c.example", "b.example", "e.example"}, {ClusterRoute("/a", "x")}),
                           Host("gone", {"b.example", "a.Example"}, {ClusterRoute("/g", "x")}),
                           Host("new", {"c.example", "d.example", "D.EXAMPLE"}, {ClusterRoute("/n", "x")})}) {
    std::string name = host.name;
    other.emplace(std::move(name), std::move(host));
  }
  VirtualHostMap movedInto = base;
  VirtualHostMap given = other;
  // MergeVirtualHostMap takes the other side first and the target second, the reverse of
  // MergePerFilterConfig.
  MergeVirtualHostMap(std::move(given), movedInto);
  MergeVirtualHostMap(other, base);
  EXPECT_EQ(movedInto, base);

  EXPECT_EQ(base.at("a").domains, (std::vector<std::string>{"a.example", "e.example"}));
  EXPECT_EQ(base.at("a").routes.size(), 1u);
  EXPECT_EQ(base.at("b").domains, std::vector<std::string>{"B.example"});
  EXPECT_EQ(base.count("gone"), 0u);
  EXPECT_EQ(base.at("new").domains, (std::vector<std::string>{"c.example", "d.example"}));
  EXPECT_EQ(base.at("new").routes.size(), 1u);

  // Within one host the check ignores case too: S.Example and T.example repeat s.example and
  // t.example, leaving two domains, each in its first spelling.
  VirtualHost single = Host("s", {"s.example"}, {});
  MergeVirtualHost(single, Host("s", {"S.Example", "t.example", "T.example"}, {}));
  EXPECT_EQ(single.domains, (std::vector<std::string>{"s.example", "t.example"}));
}

// The sidecar already has side on b.example and mirror on c.example; in the stated order only-b's
// B.EXAMPLE is taken by side, so it is left out, new keeps a.example and d.example, and mirror
// gains only e.example since A.example now belongs to new and b.example to side; each mirrored
// host gets its one route once per HTTP version.
TEST(SidecarMirrorDomainsTest, AMirroredDomainTheSidecarServesStaysWithItsHost) {
  ListenerMap listeners;
  listeners.emplace(kEdgeHttpsV4,
                    MakeListener(kEdgeHttpsV4, {FilterChain{Type::ANY, std::nullopt,
                                                            {Manager({Host("mirror", {"A.example", "b.example", "e.example"},
                                                                           {ClusterRoute("/m", "api")}),
                                                                      Host("new", {"a.example", "d.example"},
                                                                           {ClusterRoute("/n", "api")}),
                                                                      Host("only-b", {"B.EXAMPLE"},
                                                                           {ClusterRoute("/b", "api")})})}}}));
  listeners.emplace(kSidecarV4, MakeListener(kSidecarV4, {FilterChain{Type::LOCAL, std::nullopt,
                                                                      {Manager({Host("side", {"b.example"}, {}),
                                                                                Host("mirror", {"c.example"}, {})})}}}));
  // Mirrored in map order: "only-b", "new", then "mirror".
  MirrorSidecarRoutes(listeners, MakeMirrorSettings("proxy1", 443), true, false);

  const auto& hosts = FindConnectionManager(listeners.at(kSidecarV4).filter_chains[0])->route_config.virtual_hosts;
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts.at("side").domains, std::vector<std::string>{"b.example"});
  EXPECT_EQ(hosts.at("mirror").domains, (std::vector<std::string>{"c.example", "e.example"}));
  EXPECT_EQ(hosts.at("mirror").routes.size(), 2u);
  EXPECT_EQ(hosts.at("new").domains, (std::vector<std::string>{"a.example", "d.example"}));
  EXPECT_EQ(hosts.at("new").routes.size(), 2u);
  EXPECT_EQ(hosts.count("only-b"), 0u);
}

// The default listeners with the HTTPS virtual host "app" merged in.
class SidecarMirrorTest : public ::testing::Test {
protected:
  // Both sidecars exist; only the families passed are mirrored.
  ListenerMap Merged(std::vector<Route> httpsRoutes, bool ipv4, bool ipv6) const {
    auto configuration = ProxyConfiguration::Create();
    HostFamilies host{true, true, [](int family) {
                        return LocalhostAddresses{true, "", {family == AF_INET6 ? "::1" : "127.0.0.1"}};
                      }};
    AddBuiltinListeners(80, 443, configuration, EnvoyFilterFlags{}, std::nullopt, 549, host);
    ListenerMap listeners = configuration->GetListeners();
    ListenerMap active;
    // Both edge HTTPS listeners get the same app host, so either family has something to mirror.
    for (const char* name : {kEdgeHttpsV4, kEdgeHttpsV6}) {
      active.emplace(name, MakeListener(name, {FilterChain{Type::ANY, std::nullopt,
                                                           {Manager({Host("app", {"app.example"}, httpsRoutes)})}}}));
    }
    MergeListeners(listeners, active);
    MirrorSidecarRoutes(listeners, MakeMirrorSettings("proxy1", 443), ipv4, ipv6);
    return listeners;
  }

  // Throws when the sidecar's first chain has no app host, as when that family was not mirrored.
  static const RouteMap& SidecarRoutes(const ListenerMap& listeners, const char* sidecar) {
    return HostOf(listeners.at(sidecar), 0, "app").routes;
  }
};

// A plain cluster route /ui becomes /external-corrib/http1/proxy1/443/ui and its http2 twin; each
// strips back to /ui, sets the host to proxy1:443, goes through the external-router cluster header
// carrying the original cluster api in its per-route config, and adds x-forwarded-proto https.
TEST_F(SidecarMirrorTest, HttpsRouteAppearsUnderBothPrefixes) {
  const ListenerMap listeners = Merged({ClusterRoute("/ui", "api")}, true, true);
  for (const char* sidecar : {kSidecarV4, kSidecarV6}) {
    const VirtualHost& host = HostOf(listeners.at(sidecar), 0, "app");
    EXPECT_EQ(host.domains, std::vector<std::string>{"app.example"});
    EXPECT_EQ(host.require_tls, TlsRequirementType::NONE);
    ASSERT_EQ(host.routes.size(), 2u) << sidecar;
    for (const char* version : {"1", "2"}) {
      const std::string prefix = std::string("/external-corrib/http") + version + "/proxy1/443/ui";
      const Route& route = host.routes.at({prefix});
      EXPECT_EQ(host.route_key_index.at(prefix), std::vector<RouteKey>{{prefix}});
      const auto& action = std::get<RouteAction>(route.action);
      EXPECT_EQ(action.prefix_rewrite, "/ui");
      EXPECT_EQ(action.host_rewrite, std::optional<HostRewriteSpecifier>(HostRewriteLiteral{"proxy1:443"}));
      EXPECT_TRUE(action.IsClusterHeader());
      EXPECT_EQ(action.target, kExtRouterClusterHeader);
      ASSERT_TRUE(route.header_options);
      const std::vector<HeaderValueOption> forwarded{{"x-forwarded-proto", "https", false}};
      EXPECT_EQ(route.header_options->request_headers_to_add, forwarded);
      ASSERT_TRUE(route.per_filter_config);
      const ClusterSourcePerRouteConfig toApi{std::string("api"), std::nullopt};
      EXPECT_EQ(route.per_filter_config->ext_router, std::optional<ClusterSourcePerRouteConfig>(toApi));
    }
    EXPECT_EQ(HostOf(listeners.at(sidecar), 0, kLocalServiceHost).routes.size(), 4u) << "the sidecar's own routes stay";
  }
  // The HTTPS listener itself is not changed by the mirroring.
  EXPECT_EQ(std::get<RouteAction>(HostOf(listeners.at(kEdgeHttpsV4), 0, "app").routes.at({"/ui"}).action).target, "api");
}

// The cluster-header route and the regex-rewrite route are not mirrored at all; the redirect and
// the templated route are, once per HTTP version, which makes four.
TEST_F(SidecarMirrorTest, RoutesThatCannotBeMirrored) {
  Route header = ClusterRoute("/header", kExtClusterHeader);
  std::get<RouteAction>(header.action).SetClusterHeader(kExtClusterHeader);
  Route regex = ClusterRoute("/regex", "c");
  std::get<RouteAction>(regex.action).regex_rewrite = RegexMatchAndSubstitute{"^/regex(.*)$", "\\1"};
  // Built with true, so its mirrored key carries path as well as the prefix.
  Route redirect(RedirectAction{true, "", 0, RedirectResponseCode::FOUND}, RouteMatch("/old", true), std::nullopt);
  PerFilterConfig withTemplate;
  withTemplate.ext_router = ClusterSourcePerRouteConfig{std::nullopt, ClusterTemplate()};
  Route templated = ClusterRoute("/t", "c");
  templated.per_filter_config = withTemplate;

  const ListenerMap listeners = Merged({header, regex, redirect, templated}, true, false);
  const RouteMap& routes = SidecarRoutes(listeners, kSidecarV4);
  ASSERT_EQ(routes.size(), 4u) << "the redirect and the templated route, twice each";
  const Route& mirroredRedirect = routes.at({"/external-corrib/http1/proxy1/443/old", "path"});
  // A redirect keeps its action unchanged and gets no forwarded-proto header.
  EXPECT_EQ(mirroredRedirect.action, redirect.action);
  EXPECT_FALSE(mirroredRedirect.header_options);
  const Route& mirroredTemplate = routes.at({"/external-corrib/http2/proxy1/443/t"});
  // The mirrored templated route points ext_router at the route's own cluster c and drops the
  // template it carried.
  EXPECT_EQ(mirroredTemplate.per_filter_config->ext_router->cluster, std::optional<std::string>("c"));
  EXPECT_FALSE(mirroredTemplate.per_filter_config->ext_router->cluster_template);
}

// With IPv4 off, the IPv4 sidecar gets no app host at all, while the IPv6 one gets both versions
// of /ui.
TEST_F(SidecarMirrorTest, OnlyBoundFamiliesAreMirrored) {
  const ListenerMap listeners = Merged({ClusterRoute("/ui", "api")}, false, true);
  const auto& v4Hosts = FindConnectionManager(listeners.at(kSidecarV4).filter_chains[0])->route_config.virtual_hosts;
  EXPECT_EQ(v4Hosts.count("app"), 0u);
  EXPECT_EQ(SidecarRoutes(listeners, kSidecarV6).size(), 2u);
}

// A second pass over already mirrored listeners must leave them equal to the first result.
TEST_F(SidecarMirrorTest, MirroringAgainChangesNothing) {
  ListenerMap listeners = Merged({ClusterRoute("/ui", "api")}, true, true);
  const ListenerMap once = listeners;
  MirrorSidecarRoutes(listeners, MakeMirrorSettings("proxy1", 443), true, true);
  EXPECT_EQ(listeners, once);
}

TEST_F(SidecarMirrorTest, MissingListenersAreSkipped) {
  const MirrorSettings settings = MakeMirrorSettings("proxy1", 443);
  // Built with neither family mirrored, so each damaged copy still has IPv4 mirroring left to do.
  const ListenerMap unmirrored = Merged({ClusterRoute("/ui", "api")}, false, false);
  ListenerMap intact = unmirrored;
  MirrorSidecarRoutes(intact, settings, true, false);
  // This control shows that mirroring changes the undamaged map, so an unchanged damaged one means
  // the step was skipped.
  ASSERT_NE(intact, unmirrored) << "without damage the IPv4 sidecar gains routes";

  // Each damage removes one thing the IPv4 mirror uses: the sidecar or edge HTTPS listener, their
  // filter chains, or the last filter of the sidecar's first chain.
  const std::vector<std::function<void(ListenerMap&)>> damages{
      [](ListenerMap& l) { l.erase(kSidecarV4); },
      [](ListenerMap& l) { l.erase(kEdgeHttpsV4); },
      [](ListenerMap& l) { l.at(kSidecarV4).filter_chains.clear(); },
      [](ListenerMap& l) { l.at(kSidecarV4).filter_chains[0].filters.pop_back(); },
      [](ListenerMap& l) { l.at(kEdgeHttpsV4).filter_chains.clear(); },
  };
  for (size_t i = 0; i < damages.size(); ++i) {
    ListenerMap damaged = unmirrored;
    damages[i](damaged);
    const ListenerMap before = damaged;
    MirrorSidecarRoutes(damaged, settings, true, false);
    EXPECT_EQ(damaged, before) << "damage " << i;
  }
  // An empty map must stay empty even with both families on.
  ListenerMap none;
  MirrorSidecarRoutes(none, settings, true, true);
  EXPECT_TRUE(none.empty());
}

}  // namespace
