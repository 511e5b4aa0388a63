// The store: what each operation returns and leaves behind, copies handed to
// readers, the TLS context, and readers running while a writer changes it.
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "ombrix/exception.h"
#include "ombrix/http/proxyConfiguration.h"
#include "tests/support/testSupport.h"

namespace {

using namespace Ombrix::Http;
using Ombrix::Ref;
using Type = ConnectionSourceType;

// Builds a route with a RouteAction that names `cluster`, matched on `prefix` with the RouteMatch
// flag false. Its key text is the prefix, so two such routes with the same prefix meet under one
// key in a host.
Route ClusterRoute(const std::string& prefix, const std::string& cluster) {
  RouteAction action;
  action.SetCluster(cluster);
  return Route(action, RouteMatch(prefix, false), std::nullopt);
}

// Keys each route by `route.match.key()`, the same key the store's route tables use, so maps built
// here can go straight into hosts or into AddRoutes.
RouteMap RoutesOf(std::initializer_list<Route> routes) {
  RouteMap map;
  for (const Route& route : routes) {
    map.emplace(route.match.key(), route);
  }
  return map;
}

// Virtual host with no TLS requirement and, unless given, an empty route table, as the "single"
// host in the fixture uses.
VirtualHost Host(const std::string& name, std::vector<std::string> domains, RouteMap routes = {}) {
  return VirtualHost(name, std::move(domains), std::move(routes), TlsRequirementType::NONE, std::nullopt);
}

// Puts the hosts into an HTTP connection manager config under kHttpConnectionManagerFilterName.
// FindConnectionManager is later used to reach that config again from a chain.
NetworkFilter Manager(VirtualHostMap hosts) {
  HttpConnectionManagerConfig manager;
  manager.stat_prefix = "test";
  manager.route_config.virtual_hosts = std::move(hosts);
  return {kHttpConnectionManagerFilterName, manager};
}

// "l1": a LOCAL chain whose connection manager holds "vh" (domains a, b;
// route /r to c1) and "single" (one domain), and an EXTERNAL chain without
// a connection manager. One cluster, "c1".
Ref<ProxyConfiguration> MakeFixture() {
  auto configuration = ProxyConfiguration::Create();
  VirtualHostMap hosts;
  hosts.emplace("vh", Host("vh", {"a", "b"}, RoutesOf({ClusterRoute("/r", "c1")})));
  hosts.emplace("single", Host("single", {"only"}));
  // Both chains start with the same network filter, and only the LOCAL one adds the connection
  // manager. Virtual-host calls aimed at EXTERNAL therefore find no manager, and the result table
  // expects false for them.
  FilterChain local{Type::LOCAL, std::nullopt, {{"envoy.filters.network.korvan", L4FilterConfig()}, Manager(hosts)}};
  FilterChain external{Type::EXTERNAL, std::nullopt, {{"envoy.filters.network.korvan", L4FilterConfig()}}};
  // The test expectations show AddListener building the listener's source_type_index from the
  // manager's domains. Here that gives LOCAL → {a: vh, b: vh, only: single}, and the copy-on-read
  // tests check for exactly that.
  configuration->AddListener(Listener("l1", SocketAddress{SocketProtocol::TCP, "0.0.0.0", 80}, {local, external}, {}));
  Cluster cluster;
  cluster.name = "c1";
  configuration->AddCluster(cluster);
  return configuration;
}

// Every ticket route points at the same action cluster, so two of them with one prefix differ only
// in the ticket's cluster name. The "second ticket" case relies on this.
Route TicketRoute(const std::string& prefix, const std::string& ticketName) {
  Route route = ClusterRoute(prefix, "Auto-Expire-Cluster");
  route.ticket = RouteTicket{};
  route.ticket->cluster.name = ticketName;
  route.tickets_limit = 5;
  return route;
}

int Result(AddRouteResult result) { return static_cast<int>(result); }

// One row of the result table: a label printed on failure, the call made against the store, and
// the integer it must return. Bool results compare as 0 or 1.
struct StoreCase {
  const char* what;
  std::function<int(ProxyConfiguration&)> operation;
  int expected;
};

TEST(ProxyConfigurationTest, OperationResults) {
  // Points worth knowing before editing the table. Listed removals succeed when any one name is
  // found. A virtual host cannot lose its only domain. A mix of held and new routes reports the
  // same value as a new route. An empty route map gives 1 rather than 3.
  const StoreCase cases[] = {
      {"add listener held already", [](auto& c) { return c.AddListener(c.GetListener("l1")); }, false},
      {"add empty listener", [](auto& c) { return c.AddListener(Listener("l2", SocketAddress(), {}, {})); }, false},
      {"add cluster", [](auto& c) { Cluster k; k.name = "c2"; return c.AddCluster(k); }, true},
      {"add cluster held already", [](auto& c) { return c.AddCluster(c.GetCluster("c1")); }, false},
      {"add cluster without name", [](auto& c) { return c.AddCluster(Cluster()); }, false},
      {"remove cluster", [](auto& c) { return c.RemoveCluster("c1"); }, true},
      {"remove unknown cluster", [](auto& c) { return c.RemoveCluster("c9"); }, false},
      {"remove all clusters", [](auto& c) { return c.RemoveClusters(); }, true},
      {"remove listed unknown clusters", [](auto& c) { return c.RemoveClusters({"c8", "c9"}); }, false},
      {"remove listed clusters", [](auto& c) { return c.RemoveClusters({"c9", "c1"}); }, true},

      {"add virtual host", [](auto& c) { return c.AddVirtualHost("l1", Type::LOCAL, Host("new", {"n"}), false); }, true},
      {"add virtual host held already", [](auto& c) { return c.AddVirtualHost("l1", Type::LOCAL, Host("vh", {"x"}), false); }, false},
      {"replace virtual host", [](auto& c) { return c.AddVirtualHost("l1", Type::LOCAL, Host("vh", {"x"}), true); }, true},
      {"add virtual host, unknown listener", [](auto& c) { return c.AddVirtualHost("l9", Type::LOCAL, Host("n", {"n"}), true); }, false},
      {"add virtual host, no such chain", [](auto& c) { return c.AddVirtualHost("l1", Type::ANY, Host("n", {"n"}), true); }, false},
      {"add virtual host, chain without manager", [](auto& c) { return c.AddVirtualHost("l1", Type::EXTERNAL, Host("n", {"n"}), true); }, false},
      {"add virtual hosts", [](auto& c) { return c.AddVirtualHosts("l1", Type::LOCAL, {{"vh", Host("vh", {"x"})}}, false); }, true},
      {"add virtual hosts, no such chain", [](auto& c) { return c.AddVirtualHosts("l1", Type::ANY, {}, false); }, false},
      {"remove virtual host", [](auto& c) { return c.RemoveVirtualHost("l1", Type::LOCAL, "vh"); }, true},
      {"remove unknown virtual host", [](auto& c) { return c.RemoveVirtualHost("l1", Type::LOCAL, "v9"); }, false},
      {"remove virtual hosts of a chain", [](auto& c) { return c.RemoveVirtualHosts("l1", Type::LOCAL); }, true},
      {"remove virtual hosts, no such chain", [](auto& c) { return c.RemoveVirtualHosts("l1", Type::ANY); }, false},
      {"remove every virtual host", [](auto& c) { return c.RemoveVirtualHosts(); }, true},

      {"add domain", [](auto& c) { return c.AddDomain("l1", Type::LOCAL, "vh", "c"); }, true},
      {"add domain held already", [](auto& c) { return c.AddDomain("l1", Type::LOCAL, "vh", "a"); }, false},
      {"add domain, unknown virtual host", [](auto& c) { return c.AddDomain("l1", Type::LOCAL, "v9", "c"); }, false},
      {"remove domain", [](auto& c) { return c.RemoveDomain("l1", Type::LOCAL, "vh", "a"); }, true},
      {"remove unknown domain", [](auto& c) { return c.RemoveDomain("l1", Type::LOCAL, "vh", "z"); }, false},
      {"remove the last domain", [](auto& c) { return c.RemoveDomain("l1", Type::LOCAL, "single", "only"); }, false},

      {"add route", [](auto& c) { return Result(c.AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/s", "c1"))); }, 2},
      {"add the same route", [](auto& c) { return Result(c.AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/r", "c1"))); }, 3},
      {"add another route under a held key", [](auto& c) { return Result(c.AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/r", "c2"))); }, 4},
      {"add route, unknown virtual host", [](auto& c) { return Result(c.AddRoute("l1", Type::LOCAL, "v9", ClusterRoute("/s", "c1"))); }, 0},
      {"add route, no such chain", [](auto& c) { return Result(c.AddRoute("l1", Type::ANY, "vh", ClusterRoute("/s", "c1"))); }, 0},
      {"add a second ticket for a ticket route",
       [](auto& c) {
         // Puts a ticket route under "/t" first, so the second call meets a held key with a
         // different ticket. It expects 1, not the conflict value 4 that a different cluster
         // gives.
         c.AddRoute("l1", Type::LOCAL, "vh", TicketRoute("/t", "/first"));
         return Result(c.AddRoute("l1", Type::LOCAL, "vh", TicketRoute("/t", "/second")));
       },
       1},
      {"add routes, one new", [](auto& c) { return Result(c.AddRoutes("l1", Type::LOCAL, "vh", RoutesOf({ClusterRoute("/r", "c1"), ClusterRoute("/s", "c1")}), false)); }, 2},
      {"add routes, a conflict", [](auto& c) { return Result(c.AddRoutes("l1", Type::LOCAL, "vh", RoutesOf({ClusterRoute("/r", "c2")}), false)); }, 4},
      {"add routes, replacing", [](auto& c) { return Result(c.AddRoutes("l1", Type::LOCAL, "vh", RoutesOf({ClusterRoute("/r", "c2")}), true)); }, 2},
      {"add routes, all held", [](auto& c) { return Result(c.AddRoutes("l1", Type::LOCAL, "vh", RoutesOf({ClusterRoute("/r", "c1")}), true)); }, 3},
      {"add no routes", [](auto& c) { return Result(c.AddRoutes("l1", Type::LOCAL, "vh", {}, false)); }, 1},
      {"add routes, unknown listener", [](auto& c) { return Result(c.AddRoutes("l9", Type::LOCAL, "vh", {}, false)); }, 0},
      {"remove route", [](auto& c) { return c.RemoveRoute("l1", Type::LOCAL, "vh", "/r"); }, true},
      {"remove unknown route", [](auto& c) { return c.RemoveRoute("l1", Type::LOCAL, "vh", "/z"); }, false},
      {"remove all routes", [](auto& c) { return c.RemoveRoutes("l1", Type::LOCAL, "vh"); }, true},
      {"remove all routes of a host without any", [](auto& c) { return c.RemoveRoutes("l1", Type::LOCAL, "single"); }, false},
      {"remove listed routes", [](auto& c) { return c.RemoveRoutes("l1", Type::LOCAL, "vh", {"/z", "/r"}); }, true},
      {"remove listed unknown routes", [](auto& c) { return c.RemoveRoutes("l1", Type::LOCAL, "vh", {"/z"}); }, false},
  };
  // A fresh fixture per row keeps rows independent. Without it, "remove cluster" would take c1
  // away from every later row.
  for (const StoreCase& entry : cases) {
    auto configuration = MakeFixture();
    EXPECT_EQ(entry.operation(*configuration), entry.expected) << entry.what;
  }
}

// The rows give a precedence: CHANGED beats NOT_FOUND in either order, NOT_FOUND beats CONFLICT,
// CONFLICT beats NOT_MODIFIED, and NOT_MODIFIED beats NOTHING_TO_SAVE. Two NOTHING_TO_SAVE values
// stay NOTHING_TO_SAVE.
TEST(ProxyConfigurationTest, ResultsCombineWithAChangeFirst) {
  using R = AddRouteResult;
  const struct {
    R first, second, combined;
  } cases[] = {
      {R::CHANGED, R::NOT_FOUND, R::CHANGED},         {R::NOT_FOUND, R::CHANGED, R::CHANGED},
      {R::NOT_FOUND, R::CONFLICT, R::NOT_FOUND},      {R::CONFLICT, R::NOT_MODIFIED, R::CONFLICT},
      {R::NOTHING_TO_SAVE, R::NOT_MODIFIED, R::NOT_MODIFIED}, {R::NOTHING_TO_SAVE, R::NOTHING_TO_SAVE, R::NOTHING_TO_SAVE},
  };
  // Prints both inputs as integers on failure, since the enum has no stream operator in use here.
  for (const auto& entry : cases) {
    EXPECT_EQ(EvaluateResultConfigs(entry.first, entry.second), entry.combined)
        << Result(entry.first) << " and " << Result(entry.second);
  }
}

// Reads a copy of "l1" and walks to its LOCAL chain's manager. It dereferences the chain lookup
// unchecked and uses at() on the host name, so it only suits fixtures that hold both.
VirtualHost StoredHost(const ProxyConfiguration& configuration, const std::string& name) {
  const Listener listener = configuration.GetListener("l1");
  return FindConnectionManager(*FindFilterChain(listener, Type::LOCAL))->route_config.virtual_hosts.at(name);
}

// One listener put in place or taken out: the one held before comes back,
// and the store indexes the new one as AddListener does.
TEST(ProxyConfigurationTest, SingleListenerReplacementHandsBackTheOneItReplaced) {
  auto configuration = MakeFixture();
  const Listener held = configuration->GetListener("l1");
  Listener changed = held;
  // Clearing the copy's index shows that ReplaceListener rebuilds the index itself. With "single"
  // erased, the rebuilt index only has a and b.
  changed.source_type_index.clear();
  FindConnectionManager(*FindFilterChain(changed, Type::LOCAL))->route_config.virtual_hosts.erase("single");

  // The returned pointer holds the listener as it was before the swap, compared whole on the next
  // lines.
  const std::shared_ptr<const Listener> replaced = configuration->ReplaceListener(changed);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(*replaced, held);
  const SourceTypeIndex expectedIndex{{Type::LOCAL, {{"a", "vh"}, {"b", "vh"}}}};
  EXPECT_EQ(configuration->GetListener("l1").source_type_index, expectedIndex);
  EXPECT_EQ(configuration->GetListeners().size(), 1u);

  Listener other = held;
  other.name = "l2";
  // A name the store does not hold has nothing to hand back, so the result is null while the
  // listener is still added.
  EXPECT_EQ(configuration->ReplaceListener(other), nullptr) << "a new name is added";
  EXPECT_EQ(configuration->GetListener("l2"), other);

  const std::shared_ptr<const Listener> removed = configuration->RemoveListener("l2");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->name, "l2");
  EXPECT_TRUE(configuration->GetListener("l2").IsEmpty());
  // Removing a listener also drops its stamp. Readers that walk ListenerStamps therefore stop
  // seeing it.
  EXPECT_EQ(configuration->ListenerStamps().count("l2"), 0u);
  // A second removal of the same name finds nothing and returns null.
  EXPECT_EQ(configuration->RemoveListener("l2"), nullptr);
}

TEST(ProxyConfigurationTest, UnknownNamesGiveEmptyRecords) {
  auto configuration = MakeFixture();
  // Unknown names come back as default records, never an error. Callers test name or IsEmpty to
  // tell a miss.
  EXPECT_TRUE(configuration->GetListener("nope").name.empty());
  EXPECT_TRUE(configuration->GetListener("nope").IsEmpty());
  EXPECT_TRUE(configuration->GetCluster("nope").name.empty());
}

TEST(ProxyConfigurationTest, ListenerEmptiness) {
  const struct {
    const char* name;
    Address address;
    bool empty;
  } cases[] = {
      {"l", SocketAddress{SocketProtocol::TCP, "", 0}, true},
      {"l", SocketAddress{SocketProtocol::TCP, "", 80}, false},
      {"l", SocketAddress{SocketProtocol::TCP, "::", 0}, false},
      {"l", PipeAddress{""}, true},
      {"l", PipeAddress{"/run/x"}, false},
      {"", SocketAddress{SocketProtocol::TCP, "0.0.0.0", 80}, true},
  };
  for (const auto& entry : cases) {
    // Address is printed through index(), the position of the alternative the variant holds,
    // because the address itself is not streamed.
    EXPECT_EQ(Listener(entry.name, entry.address, {}, {}).IsEmpty(), entry.empty)
        << entry.name << " " << entry.address.index();
  }
}

TEST(ProxyConfigurationTest, GettersHandOutFullCopies) {
  auto configuration = MakeFixture();
  Listener copy = configuration->GetListener("l1");
  // GetListener and GetListeners must agree, so the copy compared below stands for both getters.
  ASSERT_EQ(copy, configuration->GetListeners().at("l1"));

  // The store keeps its indexes, and copies carry them.
  const SourceTypeIndex expectedIndex{{Type::LOCAL, {{"a", "vh"}, {"b", "vh"}, {"only", "single"}}}};
  EXPECT_EQ(copy.source_type_index, expectedIndex);
  const VirtualHost host = StoredHost(*configuration, "vh");
  // route_key_index maps a route's text to the keys that carry it. Here "/r" has one key.
  EXPECT_EQ(host.route_key_index.at("/r"), std::vector<RouteKey>{{"/r"}});

  // Changing a copy leaves the store alone.
  FindConnectionManager(*FindFilterChain(copy, Type::LOCAL))->route_config.virtual_hosts.clear();
  copy.source_type_index.clear();
  Cluster cluster = configuration->GetCluster("c1");
  cluster.connect_timeout = Seconds(7);
  EXPECT_EQ(StoredHost(*configuration, "vh").routes.size(), 1u);
  EXPECT_FALSE(configuration->GetListener("l1").source_type_index.empty());
  // A default cluster's connect_timeout is zero, so the 7 seconds set on the copy would show if it
  // reached the store.
  EXPECT_EQ(configuration->GetCluster("c1").connect_timeout, Seconds(0));
}

TEST(ProxyConfigurationTest, CopiesAndEqualityCoverEveryMember) {
  Route route = TicketRoute("/t", "/ticket");
  // Fills the optional members too, so that the copy and equality checks reach into nested
  // optionals and variants.
  route.header_options = HeaderOptions{{{"x-a", "1", false}}, {"x-b"}, {}, {"x-c"}};
  route.per_filter_config = PerFilterConfig{};
  route.per_filter_config->throttler = ThrottlerHttpConfig{ThrottlerOpConfig{Milliseconds(5), 10}, std::nullopt};
  route.expirable_connections_limit = 3;
  const Route copy = route;
  EXPECT_EQ(copy, route);

  // Equality sees each member on its own, so a copy that dropped one would show.
  const std::vector<std::function<void(Route&)>> changes{
      [](Route& r) { r.header_options->request_headers_to_remove.clear(); },
      [](Route& r) { r.per_filter_config->throttler->read_config->max_chunk_bytes = 11; },
      [](Route& r) { r.ticket->cluster.name = "/other"; },
      [](Route& r) { r.ticket->expiry += std::chrono::seconds(1); },
      [](Route& r) { r.tickets_limit = 6; },
      [](Route& r) { r.expirable_connections_limit.reset(); },
      [](Route& r) { r.match.MutableText() = "/u"; },
      [](Route& r) { std::get<RouteAction>(r.action).idle_timeout = Seconds(1); },
  };
  // Each change works on its own fresh copy and must make the route differ. An operator== that
  // skipped any one of these members would fail on that row's index.
  for (size_t i = 0; i < changes.size(); ++i) {
    Route changed = route;
    changes[i](changed);
    EXPECT_NE(changed, route) << "change " << i;
  }

  // A host built from the route carries a route_key_index, and its copy must bring the same index
  // along.
  VirtualHost host = Host("h", {"d"}, RoutesOf({route}));
  const VirtualHost hostCopy = host;
  EXPECT_EQ(hostCopy.route_key_index, host.route_key_index);
  EXPECT_EQ(hostCopy, host);
}

TEST(ProxyConfigurationTest, RemovingARouteTextRemovesEveryRouteOfIt) {
  auto configuration = MakeFixture();
  Route path = ClusterRoute("/r", "c1");
  // The same text "/r" with the match flag true gets a different key. It lives beside the
  // fixture's "/r" route instead of conflicting with it.
  path.match = RouteMatch("/r", true);
  ASSERT_EQ(configuration->AddRoute("l1", Type::LOCAL, "vh", path), AddRouteResult::CHANGED);
  ASSERT_EQ(configuration->AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/rr", "c1")), AddRouteResult::CHANGED);
  // Two keys now share the text "/r". "/rr" is another text with its own entry.
  EXPECT_EQ(StoredHost(*configuration, "vh").route_key_index.at("/r").size(), 2u);

  // Removal goes by text, so both "/r" routes go in one call while "/rr" stays, and the now-empty
  // index entry is erased.
  EXPECT_TRUE(configuration->RemoveRoute("l1", Type::LOCAL, "vh", "/r"));
  const VirtualHost host = StoredHost(*configuration, "vh");
  ASSERT_EQ(host.routes.size(), 1u);
  EXPECT_EQ(host.routes.begin()->second.match.Text(), "/rr");
  EXPECT_EQ(host.route_key_index.count("/r"), 0u);
}

TEST(ProxyConfigurationTest, ReplaceFlags) {
  auto configuration = MakeFixture();
  Cluster c1 = configuration->GetCluster("c1");
  c1.connect_timeout = Seconds(9);
  Cluster c2;
  c2.name = "c2";

  // Without replace, the held c1 keeps its zero timeout while the new c2 is still added.
  configuration->AddClusters({{"c1", c1}, {"c2", c2}}, false);
  EXPECT_EQ(configuration->GetCluster("c1").connect_timeout, Seconds(0)) << "without replace the held one stays";
  EXPECT_EQ(configuration->GetCluster("c2").name, "c2");
  // With replace, c1 is overwritten but c2 stays. For clusters the flag only decides what happens
  // to held names.
  configuration->AddClusters({{"c1", c1}}, true);
  EXPECT_EQ(configuration->GetCluster("c1").connect_timeout, Seconds(9));
  EXPECT_EQ(configuration->GetClusters().size(), 2u);

  ListenerMap listeners;
  listeners.emplace("l2", Listener("l2", SocketAddress{SocketProtocol::TCP, "::", 80}, {}, {}));
  // Without replace, l2 joins l1.
  configuration->AddListeners(listeners, false);
  EXPECT_EQ(configuration->GetListeners().size(), 2u);
  // Listeners behave differently from clusters here: replace swaps in the given map whole, so l1
  // is gone afterwards.
  configuration->AddListeners(listeners, true);
  ASSERT_EQ(configuration->GetListeners().size(), 1u) << "with replace the listeners become the given ones";
  EXPECT_EQ(configuration->GetListeners().begin()->first, "l2");
}

class ProxyConfigurationTlsTest : public ::testing::Test {
protected:
  // One ANY chain with an empty manager and no tls_context. The checks below see whether the store
  // filled that context.
  Listener HttpsListener() const {
    FilterChain chain{Type::ANY, std::nullopt, {Manager({})}};
    return Listener("edge_https_v4", SocketAddress{SocketProtocol::TCP, "0.0.0.0", 443}, {chain}, {});
  }

  static std::string ChainText(const Listener& listener) {
    // Walks tls_context → DownstreamTlsContext → common context → first certificate's chain.
    // std::get throws if another alternative is held, which would fail the test.
    const auto& common = *std::get<DownstreamTlsContext>(*listener.filter_chains[0].tls_context).common_tls_context;
    return std::get<InlineString>(*(*common.tls_certificates)[0].certificate_chain).text;
  }

  // Each test gets a fresh store with no TLS provider set.
  Ref<ProxyConfiguration> mConfiguration = ProxyConfiguration::Create();
};

TEST_F(ProxyConfigurationTlsTest, ListenersGetTheLastGoodCertificate) {
  Listener untouched = HttpsListener();
  // With no provider set, the listener is left without a tls_context.
  mConfiguration->UpdateListenerTlsCertificate(untouched);
  EXPECT_FALSE(untouched.filter_chains[0].tls_context) << "no context yet: the listener stays as it is";

  int calls = 0;
  bool fail = false;
  // The provider counts its calls and, while `fail` is set, throws as a read error would. The
  // certificate text carries the call number, so each check can tell which call's context a
  // listener got.
  mConfiguration->SetSslContext(EnvoyFilterFlags{EnvoyFilterFlags::kSmartCard}, [&] {
    ++calls;
    if (fail) {
      throw Ombrix::IOException("cannot read /etc/cert.pem");
    }
    return TlsContext{"CERT" + std::to_string(calls), "KEY"};
  });
  // SetSslContext calls the provider once at once. A listener can be filled without ever calling
  // RefreshTlsContext.
  EXPECT_EQ(calls, 1) << "the first context is taken at once";

  Listener listener = HttpsListener();
  mConfiguration->UpdateListenerTlsCertificate(listener);
  EXPECT_EQ(calls, 1) << "filling a listener never asks the provider";
  EXPECT_EQ(ChainText(listener), "CERT1");
  const auto& common = *std::get<DownstreamTlsContext>(*listener.filter_chains[0].tls_context).common_tls_context;
  EXPECT_EQ(std::get<InlineString>(*(*common.tls_certificates)[0].private_key).text, "KEY");
  EXPECT_EQ(common.alpn_protocols, std::optional<std::string>("http/1.1"));

  // Each refresh calls the provider again, so listeners filled afterwards get the second
  // certificate.
  EXPECT_TRUE(mConfiguration->RefreshTlsContext());
  listener = HttpsListener();
  mConfiguration->UpdateListenerTlsCertificate(listener);
  EXPECT_EQ(ChainText(listener), "CERT2");

  QuillTest::ScopedCapture capture;
  fail = true;
  // A refresh that throws returns false and keeps CERT2 in place. It logs one record at level 3
  // whose message contains the exception text.
  EXPECT_FALSE(mConfiguration->RefreshTlsContext());
  listener = HttpsListener();
  mConfiguration->UpdateListenerTlsCertificate(listener);
  EXPECT_EQ(ChainText(listener), "CERT2") << "a failed refresh keeps the old context";
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 3);
  EXPECT_NE(records[0].message.find("cannot read /etc/cert.pem"), std::string::npos) << records[0].message;
}

TEST_F(ProxyConfigurationTlsTest, AFailingFirstProviderPassesItsErrorOn) {
  // When the very first provider call fails, SetSslContext passes the exception on and keeps
  // neither the provider nor a context. The later refresh and fill therefore do nothing.
  EXPECT_THROW(mConfiguration->SetSslContext(EnvoyFilterFlags{}, []() -> TlsContext {
    throw Ombrix::Exception("no certificate");
  }),
               Ombrix::Exception);
  EXPECT_FALSE(mConfiguration->RefreshTlsContext()) << "the failing provider was not kept";
  Listener listener = HttpsListener();
  mConfiguration->UpdateListenerTlsCertificate(listener);
  EXPECT_FALSE(listener.filter_chains[0].tls_context);
}

TEST(ProxyConfigurationWriterTest, OnceAQueueIsSetWritersMustRunOnIt) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";  // the pool runs threads
  auto pool = Ombrix::System::CreateThreadPool({});
  Ombrix::System::WorkQueueSpec spec;
  spec.name = "test.serial.queue";
  Ref<Ombrix::System::WorkQueue> queue = pool->CreateWorkQueue(spec);
  ASSERT_TRUE(queue);
  auto configuration = MakeFixture();
  // After this, every writer must run on `queue`. Readers may still run on any thread.
  configuration->SetWriterQueue(queue);

  QuillTest::Counter done;
  // A writer running on the queue is accepted and changes the store as usual.
  queue->Enqueue([&] {
    EXPECT_EQ(configuration->AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/q", "c1")), AddRouteResult::CHANGED);
    done.Add();
  });
  // Waits for the queued writer to finish before the test thread goes on.
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(configuration->GetListeners().size(), 1u) << "readers may run anywhere";
  // A writer called from the test thread, which is off the queue, must abort with a VERIFY message
  // naming the store's source file.
  EXPECT_DEATH(configuration->RemoveCluster("c1"), "VERIFY platform/ombrix/src/http/proxyConfiguration:[0-9]+");
  // The pool is stopped before the store and queue go out of scope.
  pool->Stop();
}

// Three readers on other threads repeat read while this thread runs write
// for 300 rounds; what the reads added up to. Under the sanitizer build a
// missing lock shows as a report or a crash.
size_t ReadWhileWriting(const std::function<size_t()>& read, const std::function<void(int)>& write) {
  // The readers hold references to these locals. Joining every reader before the return is what
  // keeps those references valid.
  std::atomic<bool> done{false};
  std::atomic<size_t> reads{0};
  QuillTest::Counter started;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // Counts itself as started before its first read. The wait on `started` below then ensures
      // all three readers are reading before the writer begins.
      started.Add();
      while (!done.load()) {
        // The atomic sum keeps each read's result, so the caller can check that readers ran at
        // all.
        reads += read();
      }
    });
  }
  EXPECT_TRUE(started.WaitFor(3));
  for (int round = 0; round < 300; ++round) {
    write(round);
  }
  // Set only after the last round, so reads overlap all 300 rounds of writes.
  done = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  return reads.load();
}

// Readers on other threads copy while one writer changes the store.
TEST(ProxyConfigurationConcurrencyTest, ReadersCopyWhileAWriterChanges) {
  auto configuration = MakeFixture();
  // A TLS context is set so that UpdateListenerTlsCertificate in the readers has something to copy
  // in.
  configuration->SetSslContext(EnvoyFilterFlags{}, [] { return TlsContext{"CERT", "KEY"}; });
  const size_t copies = ReadWhileWriting(
      [&] {
        ListenerMap listeners = configuration->GetListeners();
        Listener listener = configuration->GetListener("l1");
        configuration->UpdateListenerTlsCertificate(listener);
        ClusterMap clusters = configuration->GetClusters();
        return listeners.size() + clusters.size();
      },
      [&](int round) {
        const std::string prefix = "/p" + std::to_string(round);
        configuration->AddRoute("l1", Type::LOCAL, "vh", ClusterRoute(prefix, "c1"));
        // Every new host carries the same domain "d", and replace is false, so this writer also
        // exercises the domain index under contention.
        configuration->AddVirtualHost("l1", Type::LOCAL, Host("h" + std::to_string(round), {"d"}), false);
        Cluster cluster;
        cluster.name = "k" + std::to_string(round);
        configuration->AddCluster(cluster);
        // Every third round, starting with round 0, also clears routes and clusters and calls the
        // provider again. Readers therefore see the store shrink as well as grow.
        if (round % 3 == 0) {
          configuration->RemoveRoutes("l1", Type::LOCAL, "vh");
          configuration->RemoveClusters();
          configuration->RefreshTlsContext();
        }
      });
  // Only proves the readers ran. Data races show through the sanitizer build rather than through
  // this value.
  EXPECT_GT(copies, 0u);
}

// What readers that rebuild only on change rely on: which calls move the
// generation, which stamp a listener or the TLS context, and that a
// snapshot taken earlier never changes.
TEST(ProxyConfigurationTest, GenerationStampsAndSnapshotsFollowWriters) {
  // l1Stamped and tlsStamped say whether that write must move l1's stamp and the TLS stamp. Every
  // row must move the generation.
  struct Row {
    const char* what;
    std::function<void(ProxyConfiguration&)> write;
    bool l1Stamped;
    bool tlsStamped;
  };
  const std::vector<Row> rows = {
      {"cluster added",
       [](ProxyConfiguration& c) {
         Cluster cluster;
         cluster.name = "c2";
         // ASSERT works inside this void lambda and ends only the lambda, which is enough to make
         // the row fail.
         ASSERT_TRUE(c.AddCluster(cluster));
       },
       false, false},
      {"route added", [](ProxyConfiguration& c) { c.AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/n", "c1")); },
       true, false},
      {"route on a missing listener",
       [](ProxyConfiguration& c) { c.AddRoute("nowhere", Type::LOCAL, "vh", ClusterRoute("/n", "c1")); }, false,
       false},
      {"domain removed", [](ProxyConfiguration& c) { c.RemoveDomain("l1", Type::LOCAL, "vh", "b"); }, true, false},
      {"every virtual host removed", [](ProxyConfiguration& c) { c.RemoveVirtualHosts(); }, true, false},
      {"listeners replaced", [](ProxyConfiguration& c) { c.AddListeners(c.GetListeners(), true); }, true, false},
      {"listener replaced alone", [](ProxyConfiguration& c) { c.ReplaceListener(c.GetListener("l1")); }, true, false},
      {"another listener added",
       [](ProxyConfiguration& c) {
         // Adding a second listener stamps neither l1 nor TLS, though it still moves the
         // generation.
         Listener other = c.GetListener("l1");
         other.name = "l2";
         c.AddListener(other);
       },
       false, false},
      {"TLS context set",
       [](ProxyConfiguration& c) { c.SetSslContext(EnvoyFilterFlags{}, [] { return TlsContext{"C", "K"}; }); }, false,
       true},
  };
  for (const Row& row : rows) {
    auto configuration = MakeFixture();
    const uint64_t generation = configuration->Generation();
    const uint64_t l1 = configuration->ListenerStamps().at("l1");
    const uint64_t tls = configuration->TlsStamp();
    const std::shared_ptr<const ClusterMap> before = configuration->ClustersSnapshot();
    // Two calls without a write in between hand out the same pointer.
    EXPECT_EQ(before, configuration->ClustersSnapshot()) << row.what << ": shared until a write";

    row.write(*configuration);
    EXPECT_GT(configuration->Generation(), generation) << row.what;
    const auto stamps = configuration->ListenerStamps();
    EXPECT_EQ(stamps.at("l1") != l1, row.l1Stamped) << row.what;
    EXPECT_EQ(stamps.count("nowhere"), 0u) << row.what << ": only listeners held";
    EXPECT_EQ(configuration->TlsStamp() != tls, row.tlsStamped) << row.what;
    // The fixture held one cluster. A snapshot taken before the write still shows one, even after
    // c2 was added or all were removed.
    EXPECT_EQ(before->size(), 1u) << row.what << ": an earlier snapshot stays as it was";
    // A snapshot taken after the write matches a full copy from GetClusters.
    EXPECT_EQ(*configuration->ClustersSnapshot(), configuration->GetClusters()) << row.what;
  }
}

// What a reader that repacks only the clusters written since its last read
// relies on: every cluster writer names what it may have changed, and the
// store says so when it can no longer tell.
TEST(ProxyConfigurationTest, ClustersWrittenSinceNamesEveryClusterWriter) {
  auto named = [](const std::string& name) {
    Cluster cluster;
    cluster.name = name;
    return cluster;
  };
  ClusterMap many;
  // 5000 clusters go past how many names the store will track. Both ways of adding them expect
  // nullopt instead of a set.
  for (int i = 0; i < 5000; ++i) {
    many.emplace("m" + std::to_string(i), named("m" + std::to_string(i)));
  }
  using Names = std::optional<std::set<std::string>>;
  struct Row {
    const char* what;
    std::function<void(ProxyConfiguration&)> write;
    Names expected;
  };
  const std::vector<Row> rows = {
      {"route added", [](ProxyConfiguration& c) { c.AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/n", "c1")); },
       Names(std::set<std::string>{})},
      {"cluster added", [&](ProxyConfiguration& c) { c.AddCluster(named("c2")); }, Names({"c2"})},
      {"held name added again, which changes nothing",
       [&](ProxyConfiguration& c) { c.AddCluster(named("c1")); }, Names(std::set<std::string>{})},
      {"clusters replaced",
       [&](ProxyConfiguration& c) { c.AddClusters({{"c1", named("c1")}, {"c3", named("c3")}}, true); },
       Names({"c1", "c3"})},
      {"one removed, then added",
       [&](ProxyConfiguration& c) {
         c.RemoveCluster("c1");
         c.AddCluster(named("c4"));
       },
       Names({"c1", "c4"})},
      {"named ones removed", [](ProxyConfiguration& c) { c.RemoveClusters({"c1", "absent"}); },
       Names({"absent", "c1"})},
      {"all removed", [](ProxyConfiguration& c) { c.RemoveClusters(); }, std::nullopt},
      {"too many added at once", [&](ProxyConfiguration& c) { c.AddClusters(many, false); }, std::nullopt},
      {"too many added one by one",
       [&](ProxyConfiguration& c) {
         for (const auto& [name, cluster] : many) {
           c.AddCluster(cluster);
         }
       },
       std::nullopt},
  };
  for (const Row& row : rows) {
    auto configuration = MakeFixture();
    const uint64_t generation = configuration->Generation();
    row.write(*configuration);
    // Asks for clusters written after the generation read before the write.
    EXPECT_EQ(configuration->ClustersWrittenSince(generation), row.expected) << row.what;
    // Asking from the current generation always yields an empty set.
    EXPECT_EQ(configuration->ClustersWrittenSince(configuration->Generation()), Names(std::set<std::string>{}))
        << row.what << ": nothing after the last writer";
  }
}

// Snapshot readers on other threads while one writer changes the store.
TEST(ProxyConfigurationConcurrencyTest, SnapshotReadersWhileAWriterChanges) {
  auto configuration = MakeFixture();
  const size_t reads = ReadWhileWriting(
      [&] {
        const uint64_t generation = configuration->Generation();
        const auto clusters = configuration->ClustersSnapshot();
        const auto stamps = configuration->ListenerStamps();
        // Generation is read before the stamp, and the comparison only adds to the read count. The
        // test asserts nothing about it.
        return clusters->size() + stamps.size() + (configuration->TlsStamp() <= generation ? 1 : 0);
      },
      [&](int round) {
        Cluster cluster;
        cluster.name = "k" + std::to_string(round);
        configuration->AddCluster(cluster);
        configuration->AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/p" + std::to_string(round), "c1"));
        if (round % 3 == 0) {
          configuration->RemoveClusters();
        }
      });
  EXPECT_GT(reads, 0u);
}

}  // namespace

namespace {

// A listener snapshot is the store's own listener until a writer changes
// it; the writer then changes a copy, and the snapshot stays as it was.
TEST(ProxyConfigurationTest, ListenerSnapshotsStayAsTheyWereAcrossEveryWriter) {
  const std::vector<std::pair<const char*, std::function<void(ProxyConfiguration&)>>> writers = {
      {"route added", [](ProxyConfiguration& c) { c.AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/n", "c1")); }},
      {"routes removed", [](ProxyConfiguration& c) { c.RemoveRoutes("l1", Type::LOCAL, "vh"); }},
      {"domain added", [](ProxyConfiguration& c) { c.AddDomain("l1", Type::LOCAL, "vh", "z"); }},
      {"virtual host added", [](ProxyConfiguration& c) { c.AddVirtualHost("l1", Type::LOCAL, Host("h2", {"d"}), false); }},
      {"every virtual host removed", [](ProxyConfiguration& c) { c.RemoveVirtualHosts(); }},
      {"listeners replaced",
       [](ProxyConfiguration& c) {
         // Removes every chain from the l1 copy so the swap below changes it for sure.
         ListenerMap listeners = c.GetListeners();
         listeners.at("l1").filter_chains.clear();
         // ReplaceListeners returns the listeners it replaced, and l1 must still have its chains
         // there.
         const ListenerMap replaced = c.ReplaceListeners(listeners);
         EXPECT_FALSE(replaced.at("l1").filter_chains.empty()) << "the replaced listener comes back whole";
       }},
      {"listener replaced alone",
       [](ProxyConfiguration& c) {
         Listener listener = c.GetListener("l1");
         listener.filter_chains.clear();
         // ReplaceListener hands back the listener it took out, chains and all.
         const std::shared_ptr<const Listener> replaced = c.ReplaceListener(listener);
         ASSERT_NE(replaced, nullptr);
         EXPECT_FALSE(replaced->filter_chains.empty()) << "the replaced listener comes back whole";
       }},
  };
  for (const auto& [what, write] : writers) {
    auto configuration = MakeFixture();
    const std::shared_ptr<const Listener> before = configuration->ListenerSnapshot("l1");
    ASSERT_NE(before, nullptr);
    // Without a write, the store hands out its own listener, the same pointer both times.
    EXPECT_EQ(before, configuration->ListenerSnapshot("l1")) << what << ": shared until a write";
    const Listener copy = *before;
    write(*configuration);
    EXPECT_EQ(*before, copy) << what << ": an earlier snapshot stays as it was";
    // Each writer in the list changes l1, so a snapshot taken now must differ from the old copy.
    EXPECT_FALSE(*configuration->ListenerSnapshot("l1") == copy) << what << ": the store changed";
    EXPECT_EQ(*configuration->ListenerSnapshot("l1"), configuration->GetListener("l1")) << what;
  }
  // An unknown name gives a null snapshot, not an empty listener as GetListener does.
  EXPECT_EQ(MakeFixture()->ListenerSnapshot("nowhere"), nullptr);
}

// Copies of a host share its route table with the store; each route writer
// leaves the copies' tables as they were (compared with deep copies, since
// shared tables compare equal at once), and only a writer that changes a
// table copies it.
TEST(ProxyConfigurationTest, RouteWritersLeaveTablesSharedWithCopiesAlone) {
  // Same text "/r" as the fixture's route but another cluster, so replacing swaps the held route
  // for this one.
  Route replacement = ClusterRoute("/r", "c2");
  const std::vector<std::tuple<const char*, std::function<void(ProxyConfiguration&)>, bool>> writers = {
      {"route added", [](ProxyConfiguration& c) { c.AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/n", "c1")); },
       true},
      {"route replaced",
       [&](ProxyConfiguration& c) { c.AddRoutes("l1", Type::LOCAL, "vh", RoutesOf({replacement}), true); }, true},
      {"route text removed", [](ProxyConfiguration& c) { c.RemoveRoute("l1", Type::LOCAL, "vh", "/r"); }, true},
      {"every route removed", [](ProxyConfiguration& c) { c.RemoveRoutes("l1", Type::LOCAL, "vh"); }, true},
      {"the same route again", [](ProxyConfiguration& c) { c.AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/r", "c1")); },
       false},
      {"a conflicting route", [](ProxyConfiguration& c) { c.AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/r", "c9")); },
       false},
      {"an unknown text removed", [](ProxyConfiguration& c) { c.RemoveRoute("l1", Type::LOCAL, "vh", "/none"); },
       false},
      {"a domain added", [](ProxyConfiguration& c) { c.AddDomain("l1", Type::LOCAL, "vh", "z"); }, false},
  };
  for (const auto& [what, write, changesTable] : writers) {
    auto configuration = MakeFixture();
    // This copy shares its route table and key index with the store until a writer changes them.
    const VirtualHost copy = StoredHost(*configuration, "vh");
    const RouteMap routes = copy.routes;
    const RouteKeyIndex index = copy.route_key_index;
    write(*configuration);
    // The copy's tables must still equal the deep copies taken before the write. A writer that
    // edited a shared table in place would fail here.
    EXPECT_EQ(copy.routes.Get(), routes) << what;
    EXPECT_EQ(copy.route_key_index.Get(), index) << what;
    const VirtualHost after = StoredHost(*configuration, "vh");
    // The store's table differs only for writers that change routes. Held, conflicting, unknown
    // and domain-only writes leave it equal.
    EXPECT_EQ(after.routes.Get() != routes, changesTable) << what;
    // Those same writers must also leave the table shared with the copy, not copied needlessly.
    EXPECT_EQ(after.routes.SharesWith(copy.routes), !changesTable) << what;
  }
}

// Readers walking listener snapshots on other threads while one writer
// changes the same listener.
TEST(ProxyConfigurationConcurrencyTest, ListenerSnapshotReadersWhileAWriterChanges) {
  auto configuration = MakeFixture();
  const size_t reads = ReadWhileWriting(
      [&] {
        size_t routes = 0;
        // Never null here, because the writer's ReplaceListeners puts the same names back, so l1
        // is always held.
        const std::shared_ptr<const Listener> listener = configuration->ListenerSnapshot("l1");
        for (const FilterChain& chain : listener->filter_chains) {
          // The EXTERNAL chain has no manager, so it gives null and is skipped.
          if (const HttpConnectionManagerConfig* manager = FindConnectionManager(chain)) {
            for (const auto& [name, host] : manager->route_config.virtual_hosts) routes += host.routes.size();
          }
        }
        // The added 1 makes every read count even when the writer has just cleared all routes, so
        // `reads` grows whenever readers run.
        return routes + 1;
      },
      [&](int round) {
        configuration->AddRoute("l1", Type::LOCAL, "vh", ClusterRoute("/p" + std::to_string(round), "c1"));
        if (round % 3 == 0) {
          configuration->RemoveRoutes("l1", Type::LOCAL, "vh");
        }
        // Every 50th round, starting with round 0, swaps in the whole listener map, so readers
        // also meet a listener replaced outright.
        if (round % 50 == 0) {
          configuration->ReplaceListeners(configuration->GetListeners());
        }
      });
  EXPECT_GT(reads, 0u);
}

}  // namespace
