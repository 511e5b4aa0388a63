// Keeping the auto-expire copies of virtual hosts in step with the active
// ones: their domains, and the ticket entries of routes removed with them.
#include "apps/quillproxy/rest/autoExpireCopies.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testSupport.h"

namespace {

using namespace Ombrix::Http;
using namespace QuillProxy;
using Ombrix::Ref;
using Type = ConnectionSourceType;

// A plain route to cluster c1 for the given prefix, with no further settings.
Route ClusterRoute(const std::string& prefix) {
  RouteAction action;
  action.SetCluster("c1");
  return Route(action, RouteMatch(prefix, false), std::nullopt);
}

// A virtual host without a TLS requirement and with one cluster route per prefix; prefixes with
// equal keys keep the first route, as emplace does not overwrite.
VirtualHost Host(const std::string& name, std::vector<std::string> domains, std::vector<std::string> prefixes) {
  RouteMap routes;
  for (const std::string& prefix : prefixes) {
    Route route = ClusterRoute(prefix);
    routes.emplace(route.match.key(), route);
  }
  return VirtualHost(name, std::move(domains), std::move(routes), TlsRequirementType::NONE, std::nullopt);
}

// Listener "l1" with a LOCAL and an EXTERNAL chain, each with a connection
// manager holding hosts.
Ref<ProxyConfiguration> Configuration(const VirtualHostMap& local, const VirtualHostMap& external) {
  // Wraps a host map in an HTTP connection manager filter, where FindConnectionManager looks for
  // it later.
  const auto manager = [](const VirtualHostMap& hosts) {
    HttpConnectionManagerConfig config;
    config.stat_prefix = "test";
    config.route_config.virtual_hosts = hosts;
    return NetworkFilter{kHttpConnectionManagerFilterName, config};
  };
  auto configuration = ProxyConfiguration::Create();
  // Listener l1 on TCP port 80 gets one chain per source type, so the LOCAL and EXTERNAL host maps
  // stay apart.
  configuration->AddListener(Listener("l1", SocketAddress{SocketProtocol::TCP, "0.0.0.0", 80},
                                      {FilterChain{Type::LOCAL, std::nullopt, {manager(local)}},
                                       FilterChain{Type::EXTERNAL, std::nullopt, {manager(external)}}},
                                      {}));
  return configuration;
}

VirtualHostMap Hosts(std::initializer_list<VirtualHost> hosts) {
  VirtualHostMap map;
  for (const VirtualHost& host : hosts) {
    // Keyed by host name; of two hosts with the same name only the first is kept.
    map.emplace(host.name, host);
  }
  return map;
}

// Reads back the domains of one host of the LOCAL chain of l1; a missing host gives an empty list.
std::vector<std::string> DomainsOf(const ProxyConfiguration& configuration, const std::string& host) {
  const Listener listener = configuration.GetListener("l1");
  // Both lookups are dereferenced as they are, so configuration must have been built by
  // Configuration.
  const auto& hosts = FindConnectionManager(*FindFilterChain(listener, Type::LOCAL))->route_config.virtual_hosts;
  const auto found = hosts.find(host);
  return found == hosts.end() ? std::vector<std::string>{} : found->second.domains;
}

// MatchCopyDomains gives the copy's host exactly the active host's domains: missing ones are
// added, stale ones dropped.
TEST(AutoExpireCopiesTest, CopyTakesTheActiveDomains) {
  struct Case {
    const char* what;
    std::vector<std::string> active;
    std::vector<std::string> copy;
    std::vector<std::string> expected;  // as a set: the merge puts the active order first
  };
  const Case cases[] = {
      {"the copy's only domain was removed", {"b"}, {"a"}, {"b"}},
      {"a domain was added", {"a", "b"}, {"a"}, {"a", "b"}},
      {"all changed", {"x", "y"}, {"a", "b", "c"}, {"x", "y"}},
      {"already in step", {"a", "b"}, {"b", "a"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<ProxyConfiguration> active = Configuration(Hosts({Host("vh", c.active, {})}), {});
    // The copy's host carries a route, /t, that the active host lacks; only the domains are
    // compared afterwards.
    Ref<ProxyConfiguration> copy = Configuration(Hosts({Host("vh", c.copy, {"/t"})}), {});
    Rest::MatchCopyDomains(*active, *copy, "l1", Type::LOCAL, "vh");
    std::vector<std::string> domains = DomainsOf(*copy, "vh");
    // Sorted, since the Case comment leaves the merged order out of what is tested.
    std::sort(domains.begin(), domains.end());
    EXPECT_EQ(domains, c.expected);
  }
}

// A host missing from the active configuration or from both, or a listener that does not exist,
// leaves the copy untouched.
TEST(AutoExpireCopiesTest, MissingHostsOrListenersLeaveTheCopyAlone) {
  Ref<ProxyConfiguration> active = Configuration(Hosts({Host("vh", {"b"}, {})}), {});
  Ref<ProxyConfiguration> copy = Configuration(Hosts({Host("vh", {"a"}, {}), Host("other", {"o"}, {})}), {});
  // Any change to the copy would show as a new Generation value.
  const uint64_t before = copy->Generation();
  Rest::MatchCopyDomains(*active, *copy, "l1", Type::LOCAL, "other");   // not active
  Rest::MatchCopyDomains(*active, *copy, "l1", Type::LOCAL, "absent");  // nowhere
  Rest::MatchCopyDomains(*active, *copy, "l2", Type::LOCAL, "vh");      // no such listener
  EXPECT_EQ(copy->Generation(), before);
  // The copy's vh still has its own domain a, not the active host's b.
  EXPECT_EQ(DomainsOf(*copy, "vh"), std::vector<std::string>{"a"});
}

// ChainRouteTexts lists the route texts of one host or, with no host given, of every host of the
// chain; a missing host or listener gives an empty list.
TEST(AutoExpireCopiesTest, RouteTextsOfOneOrEveryHostOfTheChain) {
  Ref<ProxyConfiguration> configuration =
      Configuration(Hosts({Host("vh1", {"a"}, {"/one", "/two"}), Host("vh2", {"b"}, {"/three"})}),
                    Hosts({Host("vh1", {"a"}, {"/external"})}));
  struct Case {
    const char* what;
    std::string listener;
    Type type;
    std::optional<std::string> host;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one host", "l1", Type::LOCAL, "vh1", {"/one", "/two"}},
      {"every host of the chain", "l1", Type::LOCAL, std::nullopt, {"/one", "/three", "/two"}},
      {"another chain", "l1", Type::EXTERNAL, std::nullopt, {"/external"}},
      {"missing host", "l1", Type::LOCAL, "vh3", {}},
      {"missing listener", "l2", Type::LOCAL, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> texts = Rest::ChainRouteTexts(*configuration, c.listener, c.type, c.host);
    // Sorted because the texts come from maps of hosts and routes; for every host of the LOCAL
    // chain that order is /one, /three, /two.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, c.expected);
  }
}

// For each removed route text, its ticket entry is erased unless a route of the auto-expire
// configuration still has that text; entries of other routes stay as they are.
TEST(AutoExpireCopiesTest, EntriesOfRemovedRoutesGoUnlessARouteStillNamesThem) {
  // After the removal, "/kept" is still a route of the other chain.
  Ref<ProxyConfiguration> autoExpire = Configuration({}, Hosts({Host("vh", {"a"}, {"/kept"})}));
  ExpirableRoute::Routes tickets;
  for (const char* name : {"/gone", "/kept", "/unrelated"}) {
    // operator[] creates each entry; the limit only sets one field of it.
    tickets[name].ticketsLimit = 5000;
  }
  // /gone loses its entry; /kept keeps it because the EXTERNAL chain still routes /kept;
  // /never-had-tickets has no entry, so nothing happens for it.
  Rest::EraseTicketEntriesOfRemovedRoutes(tickets, {"/gone", "/kept", "/never-had-tickets"}, *autoExpire);
  EXPECT_EQ(tickets.count("/gone"), 0u);
  EXPECT_EQ(tickets.count("/kept"), 1u);
  EXPECT_EQ(tickets.count("/unrelated"), 1u);
  // Of the three entries only /gone went, leaving two.
  EXPECT_EQ(tickets.size(), 2u);
}

}  // namespace
