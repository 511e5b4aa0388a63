// The built-in listeners and clusters: filter order by the two filter flags,
// the sidecar's loopback address, and what each family gets.
#include <sys/socket.h>

#include <map>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/endpoints/ipLiteral.h"
#include "tests/support/testSupport.h"

namespace {

using namespace Ombrix::Http;
using namespace QuillProxy::ADS;
using Ombrix::Ref;
using Type = ConnectionSourceType;

// Returns a resolver that always reports success, giving the ipv6 list when asked for AF_INET6 and
// the ipv4 list for any other family; both lists are captured by value, so the resolver can
// outlive the arguments.
LocalhostResolver FakeResolver(std::vector<std::string> ipv4, std::vector<std::string> ipv6) {
  return [ipv4, ipv6](int family) {
    return LocalhostAddresses{true, "", family == AF_INET6 ? ipv6 : ipv4};
  };
}

// For any family it reports failure with this error text and no addresses; SidecarAddressChoice
// expects that same text at the end of the logged message.
LocalhostResolver FailingResolver() {
  return [](int) { return LocalhostAddresses{false, "Name or service not known", {}}; };
}

// Both families are bound and each resolves to its single loopback literal, so both sidecar
// listeners are built.
HostFamilies BothBound() { return HostFamilies{true, true, FakeResolver({"127.0.0.1"}, {"::1"})}; }

// Builds the built-in listeners (ports 80 and 443, with 549 as the port of the rest cluster) and
// then the legacy listeners into one fresh configuration, the way each test here needs them.
Ref<ProxyConfiguration> MakeDefault(EnvoyFilterFlags flags, const L4Settings& l4, const HostFamilies& host) {
  auto configuration = ProxyConfiguration::Create();
  AddBuiltinListeners(80, 443, configuration, flags, l4, 549, host);
  AddLegacyListeners(configuration, l4);
  return configuration;
}

// The name the translation gives each kind; a stored name must agree.
std::string KindName(const NetworkFilterConfig& config) {
  // index() of the config variant picks the entry, so this array must follow the variant's
  // alternative order; for example, alternative 0 is expected to be named
  // kHttpConnectionManagerFilter.
  static const char* const names[] = {kHttpConnectionManagerFilter, kKorvanNetworkFilter, kSniClusterFilter,
                                      kThrottlerNetworkFilter};
  return names[config.index()];
}
std::string KindName(const HttpFilterConfig& config) {
  // Same rule as above, for the HTTP filter variant's eight alternatives.
  static const char* const names[] = {kRouterFilter,    kExtRouterFilter,       kExtClusterFilter,
                                      kKorvanHttpFilter, kSmartCardFilter,      kExpirableRoutesFilter,
                                      kThrottlerHttpFilter, kDynamicForwardProxyFilter};
  return names[config.index()];
}

template <class Filters>
std::vector<std::string> NamesOf(const Filters& filters) {
  // Names are kept in chain order, so comparing two of these vectors also checks the filter order,
  // not just the set of filters.
  std::vector<std::string> names;
  for (const auto& filter : filters) {
    EXPECT_EQ(filter.name, KindName(filter.config)) << "stored name and kind disagree";
    names.push_back(filter.name);
  }
  return names;
}

// Expected names; "T:" entries only with the throttler, "S:" only with the smart card.
std::vector<std::string> Expected(std::vector<std::string> entries, EnvoyFilterFlags flags) {
  // For example, {"T:x", "y"} yields {"x", "y"} when the throttler flag is set and {"y"} when it
  // is not; entries without a prefix are always kept.
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    if (entry.rfind("T:", 0) == 0) {
      if (flags.HasThrottler()) names.push_back(entry.substr(2));
    } else if (entry.rfind("S:", 0) == 0) {
      if (flags.HasSmartCard()) names.push_back(entry.substr(2));
    } else {
      names.push_back(entry);
    }
  }
  return names;
}

// Listeners that share one expected layout: chains gives each filter chain's source type in order;
// network and http hold expected filter names, possibly with T:/S: prefixes; tlsInspector means
// exactly one listener filter is expected.
struct ListenerShape {
  std::vector<const char*> names;
  std::vector<Type> chains;
  std::vector<std::string> network;
  std::vector<std::string> http;
  bool tlsInspector;
};

TEST(BuiltinListenersTest, FilterOrderForEachFlagCombination) {
  const std::string hcm = kHttpConnectionManagerFilter;
  const std::string korvan = kKorvanNetworkFilter;
  const std::string throttler = std::string("T:") + kThrottlerNetworkFilter;
  const std::string httpThrottler = std::string("T:") + kThrottlerHttpFilter;
  const std::vector<std::string> legacyHttp{kKorvanHttpFilter, kRouterFilter};
  const ListenerShape shapes[] = {
      {{kEdgeHttpV4, kEdgeHttpV6}, {Type::LOCAL, Type::EXTERNAL}, {korvan, throttler, hcm},
       {kKorvanHttpFilter, kExpirableRoutesFilter, httpThrottler, kRouterFilter}, false},
      {{kEdgeHttpsV4, kEdgeHttpsV6}, {Type::ANY}, {kSniClusterFilter, korvan, throttler, hcm},
       {std::string("S:") + kSmartCardFilter, kKorvanHttpFilter, kExpirableRoutesFilter, httpThrottler,
        kExtClusterFilter, kRouterFilter},
       true},
      {{kSidecarV4, kSidecarV6}, {Type::LOCAL}, {korvan, throttler, hcm},
       {kKorvanHttpFilter, kExpirableRoutesFilter, httpThrottler, kExtRouterFilter}, false},
      {{kLegacy8084HttpsV4, kLegacy8084HttpsV6, kLegacy9087HttpsV4, kLegacy9087HttpsV6}, {Type::ANY},
       {kSniClusterFilter, korvan, hcm}, legacyHttp, true},
      {{kLegacy9084HttpV4, kLegacy9084HttpV6}, {Type::LOCAL, Type::EXTERNAL}, {korvan, hcm}, legacyHttp, false},
  };
  // Flag words 0 to 3 are tried; Expected adjusts the lists to whatever HasThrottler and
  // HasSmartCard report for each.
  for (uint32_t bits = 0; bits < 4; ++bits) {
    const EnvoyFilterFlags flags{bits};
    const ListenerMap listeners = MakeDefault(flags, std::nullopt, BothBound())->GetListeners();
    // 12 is the count of names in shapes: 2 edge HTTP, 2 edge HTTPS, 2 sidecar, 4 legacy HTTPS and
    // 2 legacy HTTP.
    EXPECT_EQ(listeners.size(), 12u);
    for (const ListenerShape& shape : shapes) {
      for (const char* name : shape.names) {
        SCOPED_TRACE(std::string(name) + " with flags " + std::to_string(bits));
        ASSERT_EQ(listeners.count(name), 1u);
        const Listener& listener = listeners.at(name);
        EXPECT_EQ(listener.listener_filters.size(), shape.tlsInspector ? 1u : 0u);
        ASSERT_EQ(listener.filter_chains.size(), shape.chains.size());
        for (size_t i = 0; i < shape.chains.size(); ++i) {
          const FilterChain& chain = listener.filter_chains[i];
          EXPECT_EQ(chain.source_type, shape.chains[i]);
          EXPECT_FALSE(chain.tls_context);
          EXPECT_EQ(NamesOf(chain.filters), Expected(shape.network, flags));
          const HttpConnectionManagerConfig* manager = FindConnectionManager(chain);
          ASSERT_NE(manager, nullptr);
          EXPECT_EQ(NamesOf(manager->http_filters), Expected(shape.http, flags));
        }
        // For single-chain listeners, front and back are the same chain, so this check only has
        // force for the two-chain shapes.
        EXPECT_EQ(listener.filter_chains.front().filters, listener.filter_chains.back().filters)
            << "both chains have the same filters";
      }
    }
  }
}

TEST(BuiltinListenersTest, EveryConnectionManagerServesOneLocalServiceHost) {
  const ListenerMap listeners = MakeDefault(EnvoyFilterFlags{3}, std::nullopt, BothBound())->GetListeners();
  // Expected route counts in the local service host: 4 for each sidecar, none on the edge
  // listeners, and 1 on the legacy HTTP listener.
  const std::map<std::string, size_t> routeCounts{{kSidecarV4, 4}, {kSidecarV6, 4}, {kEdgeHttpV4, 0},
                                                  {kEdgeHttpsV4, 0}, {kLegacy9084HttpV4, 1}};
  for (const auto& [name, count] : routeCounts) {
    const HttpConnectionManagerConfig& manager = *FindConnectionManager(listeners.at(name).filter_chains.front());
    ASSERT_EQ(manager.route_config.virtual_hosts.size(), 1u) << name;
    const VirtualHost& host = manager.route_config.virtual_hosts.at(kLocalServiceHost);
    EXPECT_EQ(host.domains, std::vector<std::string>{"*"}) << name;
    EXPECT_EQ(host.routes.size(), count) << name;
    EXPECT_EQ(manager.access_logs.size(), 1u);
    EXPECT_EQ(manager.access_logs[0].path, kAccessLogPath);
    // A listener whose name starts with edge_qex must have no HTTP/2 options; every other listener
    // here must have them, with CONNECT allowed.
    const bool legacy = name.rfind("edge_qex", 0) == 0;
    EXPECT_EQ(manager.http2_protocol_options.has_value(), !legacy) << name;
    if (!legacy) {
      EXPECT_EQ(manager.http2_protocol_options->allow_connect, std::optional<bool>(true));
    }
  }
  const Listener& legacy = listeners.at(kLegacy8084HttpsV6);
  // Takes the action of the first route in the legacy listener's only virtual host; that route
  // must forward to the 8086 legacy cluster.
  const auto& legacyRoute =
      FindConnectionManager(legacy.filter_chains[0])->route_config.virtual_hosts.at(kLocalServiceHost).routes.begin()->second;
  EXPECT_EQ(std::get<RouteAction>(legacyRoute.action).target, kLegacyCluster8086);
  // The legacy IPv6 listener binds the any-address :: on port 8084.
  EXPECT_EQ(std::get<SocketAddress>(legacy.address).address, "::");
  EXPECT_EQ(std::get<SocketAddress>(legacy.address).port_value, 8084u);
}

TEST(BuiltinListenersTest, KorvanFiltersCarryTheL4Settings) {
  L4FilterConfig l4;
  l4.maxLocalHttpsConnections = 7;
  l4.tcpKeepAliveTimeSec = Seconds(30);
  // Runs once with no L4 settings and once with set ones; value_or means that absent settings must
  // show up as a default-constructed L4FilterConfig in every Korvan filter.
  for (const L4Settings& settings : {L4Settings(), L4Settings(l4)}) {
    const ListenerMap listeners = MakeDefault(EnvoyFilterFlags{}, settings, BothBound())->GetListeners();
    size_t korvans = 0;
    for (const auto& [name, listener] : listeners) {
      for (const FilterChain& chain : listener.filter_chains) {
        for (const NetworkFilter& filter : chain.filters) {
          if (const auto* carried = std::get_if<L4FilterConfig>(&filter.config)) {
            EXPECT_EQ(*carried, settings.value_or(L4FilterConfig())) << name;
            ++korvans;
          }
        }
      }
    }
    // 16 chains in all: 2 edge HTTP listeners with 2 chains each, plus 2 edge HTTPS, 2 sidecar and
    // 4 legacy HTTPS with 1 each, plus 2 legacy HTTP with 2 each.
    EXPECT_EQ(korvans, 16u) << "one per chain";
  }
}

TEST(BuiltinListenersTest, SidecarsOnlyForBoundFamilies) {
  const struct {
    bool ipv4, ipv6;
    std::vector<std::string> sidecars;
  } cases[] = {{false, false, {}}, {true, false, {kSidecarV4}}, {false, true, {kSidecarV6}},
               {true, true, {kSidecarV6, kSidecarV4}}};
  // The expected sidecar list follows ListenerMap's iteration order, which is why the V6 name
  // comes before the V4 name when both are bound.
  for (const auto& entry : cases) {
    HostFamilies host{entry.ipv4, entry.ipv6, FakeResolver({"127.0.0.1"}, {"::1"})};
    const ListenerMap listeners = MakeDefault(EnvoyFilterFlags{}, std::nullopt, host)->GetListeners();
    std::vector<std::string> sidecars;
    for (const auto& [name, listener] : listeners) {
      if (name.rfind("sidecar", 0) == 0) sidecars.push_back(name);
    }
    EXPECT_EQ(sidecars, entry.sidecars) << entry.ipv4 << entry.ipv6;
    // With both sidecars absent there are 10 listeners, the 12 of the full set minus 2 sidecars;
    // each bound family adds one back.
    EXPECT_EQ(listeners.size(), 10u + entry.sidecars.size()) << "edge and legacy listeners for both families";
  }
}

TEST(BuiltinListenersTest, SidecarAddressChoice) {
  const struct {
    int family;
    LocalhostResolver resolver;
    std::optional<std::string> chosen;
    bool logged;
  } cases[] = {
      {AF_INET, FakeResolver({"127.0.1.1", "127.0.0.1", "127.0.1.1", "127.0.0.1"}, {}), "127.0.0.1", false},
      {AF_INET, FailingResolver(), "127.0.0.1", true},
      {AF_INET6, FailingResolver(), "::1", true},
      {AF_INET6, FakeResolver({}, {"fe80::1", "::1"}), "::1", false},
      {AF_INET, FakeResolver({"::1", "not-an-address"}, {}), std::nullopt, false},
      {AF_INET, FakeResolver({}, {}), std::nullopt, false},
  };
  for (const auto& entry : cases) {
    QuillTest::ScopedCapture capture;
    EXPECT_EQ(ChooseSidecarAddress(entry.family, entry.resolver), entry.chosen);
    const auto records = capture->Records();
    ASSERT_EQ(records.size(), entry.logged ? 1u : 0u);
    if (entry.logged) {
      EXPECT_EQ(records[0].level, 3);
      const std::string family = entry.family == AF_INET6 ? "IPv6" : "IPv4";
      EXPECT_EQ(records[0].message, "Cannot get localhost " + family + " addresses: Name or service not known");
    }
  }

  HostFamilies host{true, true, FakeResolver({"127.0.1.1", "127.0.0.1"}, {"::1", "::1"})};
  const ListenerMap listeners = MakeDefault(EnvoyFilterFlags{}, std::nullopt, host)->GetListeners();
  const auto& v4 = std::get<SocketAddress>(listeners.at(kSidecarV4).address);
  EXPECT_EQ(v4.address, "127.0.0.1");
  EXPECT_EQ(v4.port_value, 1080u);
  EXPECT_EQ(std::get<SocketAddress>(listeners.at(kSidecarV6).address).address, "::1");
}

TEST(BuiltinListenersTest, TheHostsLocalhostGivesLiteralsOfTheFamily) {
  for (int family : {AF_INET, AF_INET6}) {
    // Uses the real host resolver, so results vary by machine; a failure only has to carry an
    // error text, and success must yield literals of the asked family.
    const LocalhostAddresses addresses = ResolveLocalhost(family);
    if (!addresses.resolved) {
      EXPECT_FALSE(addresses.error.empty());
      continue;  // a host without localhost for this family: the fallback case
    }
    EXPECT_FALSE(addresses.texts.empty());
    for (const std::string& text : addresses.texts) {
      EXPECT_TRUE(family == AF_INET ? QuillProxy::IsIPv4Literal(text) : QuillProxy::IsIPv6Literal(text)) << text;
    }
  }
}

TEST(BuiltinListenersTest, BuiltinClustersLeadToLocalhost) {
  const ClusterMap clusters = MakeDefault(EnvoyFilterFlags{}, std::nullopt, BothBound())->GetClusters();
  const std::map<std::string, uint32_t> ports{{kRestClusterName, 549}, {kLegacyCluster8086, 8086},
                                              {kLegacyCluster9085, 9085}};
  // Exactly three built-in clusters exist, each with its own localhost port: 549, 8086 and 9085.
  ASSERT_EQ(clusters.size(), ports.size());
  for (const auto& [name, port] : ports) {
    const Cluster& cluster = clusters.at(name);
    EXPECT_EQ(cluster.type, std::optional<ClusterType>(ClusterType::STRICT_DNS));
    EXPECT_EQ(cluster.connect_timeout, Seconds(120));
    EXPECT_EQ(cluster.dns_refresh_rate, std::optional<Milliseconds>(Milliseconds(61000)));
    // lb_policy is left unset, yet the effective policy is still KORVAN_FIFO, so the default
    // applies.
    EXPECT_FALSE(cluster.lb_policy);
    EXPECT_EQ(cluster.EffectiveLbPolicy(), LbPolicy::KORVAN_FIFO);
    ASSERT_TRUE(cluster.load_assignment);
    EXPECT_EQ(cluster.load_assignment->cluster_name, name);
    EXPECT_EQ(cluster.load_assignment->endpoints, MakeSingleEndpoint("localhost", port));
    ASSERT_TRUE(cluster.protocol_options);
    const auto& explicitConfig = std::get<ExplicitHttpConfig>(cluster.protocol_options->upstream_protocol_options);
    EXPECT_EQ(std::get<Http1ProtocolOptions>(explicitConfig).default_host_for_http_10, "localhost");
  }
}

TEST(BuiltinListenersTest, LocalServiceHostIsAddedOnce) {
  auto configuration = ProxyConfiguration::Create();
  AddBuiltinListeners(80, 443, configuration, EnvoyFilterFlags{}, std::nullopt, 549, BothBound());
  // Clears the virtual hosts of the LOCAL chain first, so the next add meets a listener without
  // the local service host; the removal itself must succeed.
  ASSERT_TRUE(configuration->RemoveVirtualHosts(kEdgeHttpV4, Type::LOCAL));

  QuillTest::ScopedCapture capture;
  AddLocalServiceVirtualHost(configuration, kEdgeHttpV4, Type::LOCAL);
  EXPECT_TRUE(capture->Records().empty());
  // Adding it a second time to the same listener, or adding it to an unknown listener, each logs
  // one level-3 error; the first add logged nothing.
  AddLocalServiceVirtualHost(configuration, kEdgeHttpV4, Type::LOCAL);
  AddLocalServiceVirtualHost(configuration, "nope", Type::LOCAL);
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 3);
  EXPECT_EQ(records[0].message,
            "Can't add virtual host local_service to listener edge_http_v4 to proxy configuration OR already exists.");
  EXPECT_NE(records[1].message.find("listener nope"), std::string::npos);
}

}  // namespace
