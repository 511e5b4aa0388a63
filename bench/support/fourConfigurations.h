// The four proxy configurations at a size N, as the benchmarks build them:
// built-in listeners everywhere, N routes and N clusters in each of the
// active and endpoints configurations, a machine certificate on the active.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "ombrix/http/proxyConfiguration.h"

namespace QuillBench {

inline QuillProxy::ADS::HostFamilies BothFamilies() {
  return QuillProxy::ADS::HostFamilies{true, true, [](int family) {
    return QuillProxy::ADS::LocalhostAddresses{true, "", {family == AF_INET6 ? "::1" : "127.0.0.1"}};
  }};
}

inline Ombrix::Ref<Ombrix::Http::ProxyConfiguration> Builtins() {
  auto configuration = Ombrix::Http::ProxyConfiguration::Create();
  QuillProxy::ADS::AddBuiltinListeners(80, 443, configuration, Ombrix::Http::EnvoyFilterFlags{3}, std::nullopt,
                                       549, BothFamilies());
  return configuration;
}

// N routes spread over the edge listeners' "local_service" hosts, and a
// cluster for each.
inline void AddServices(Ombrix::Http::ProxyConfiguration& configuration, int64_t count, const std::string& tag) {
  using namespace Ombrix::Http;
  using namespace QuillProxy::ADS;
  const std::pair<const char*, ConnectionSourceType> places[] = {
      {kEdgeHttpsV4, ConnectionSourceType::ANY},
      {kEdgeHttpsV6, ConnectionSourceType::ANY},
      {kEdgeHttpV4, ConnectionSourceType::EXTERNAL},
      {kEdgeHttpV6, ConnectionSourceType::EXTERNAL}};
  for (int64_t i = 0; i < count; ++i) {
    const std::string name = "/" + tag + "/service" + std::to_string(i) + "/";
    RouteAction action;
    action.SetCluster(name);
    action.prefix_rewrite = "/";
    action.idle_timeout = Seconds(28800);
    const auto& place = places[i % 4];
    configuration.AddRoute(place.first, place.second, kLocalServiceHost,
                           Route(action, RouteMatch(name, false), std::nullopt));
    LoadAssignment assignment;
    assignment.cluster_name = name;
    assignment.endpoints = MakeSingleEndpoint("backend" + std::to_string(i) + ".example", 8443);
    configuration.AddCluster(Cluster(name, ClusterType::STRICT_DNS, Milliseconds(61000), assignment,
                                     ClusterProtocolOptions(), std::nullopt));
  }
}

struct FourConfigurations {
  explicit FourConfigurations(int64_t count) {
    QuillProxy::ADS::AddLegacyListeners(defaults, std::nullopt);
    AddServices(*active, count, "active");
    AddServices(*endpoints, count, "endpoints");
    active->SetSslContext(Ombrix::Http::EnvoyFilterFlags{3},
                          [] { return Ombrix::Http::TlsContext{"CERTIFICATE PEM", "KEY PEM"}; });
  }
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> defaults = Builtins();
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> active = Builtins();
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> endpoints = Builtins();
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> autoExpire = Builtins();
};

}  // namespace QuillBench
