// The built-in listeners and clusters: edge HTTP and HTTPS on every address
// of both families, a loopback sidecar for each bound family, the legacy
// listeners, the REST cluster and the legacy clusters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ombrix/http/listenerRecords.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/object.h"

namespace QuillProxy {
namespace ADS {

// What "localhost" resolves to in one address family.
struct LocalhostAddresses {
  bool resolved = false;
  std::string error;               // why it did not resolve
  std::vector<std::string> texts;  // as the resolver gave them
};
using LocalhostResolver = std::function<LocalhostAddresses(int family)>;

// getaddrinfo for "localhost"; an address that does not convert to text is
// logged at level 3 and left out.
LocalhostAddresses ResolveLocalhost(int family);

// What the builders ask of the host: which families start-up bound, and how
// "localhost" resolves. Start-up fills it; tests pass their own.
struct HostFamilies {
  bool ipv4Bound = false;
  bool ipv6Bound = false;
  LocalhostResolver resolveLocalhost = ResolveLocalhost;
};

// The loopback address of family (AF_INET or AF_INET6) the sidecar listens
// on: the smallest literal of that family "localhost" resolves to, or the
// family's loopback literal when the lookup fails (logged at level 3).
// Nothing when no literal of the family remains.
std::optional<std::string> ChooseSidecarAddress(int family, const LocalhostResolver& resolve);

// The endpoints of a load assignment holding the one endpoint host:port.
std::vector<Ombrix::Http::LocalityLbEndpoints> MakeSingleEndpoint(const std::string& host, uint32_t port);

// A connection manager with the built-in defaults.
Ombrix::Http::HttpConnectionManagerConfig MakeConnectionManagerConfig(
    const std::string& statPrefix, std::vector<Ombrix::Http::HttpFilter> httpFilters,
    const Ombrix::Http::VirtualHostMap& virtualHosts,
    const std::optional<Ombrix::Http::Http2ProtocolOptions>& http2ProtocolOptions);

using L4Settings = std::optional<Ombrix::Http::L4FilterConfig>;

Ombrix::Http::Listener MakeEdgeHttpListener(const std::string& name, const std::string& host, uint32_t port,
                                            Ombrix::Http::EnvoyFilterFlags flags, const L4Settings& l4);
Ombrix::Http::Listener MakeEdgeHttpsListener(const std::string& name, const std::string& host, uint32_t port,
                                             Ombrix::Http::EnvoyFilterFlags flags, const L4Settings& l4);
// Port 1080.
Ombrix::Http::Listener MakeSidecarListener(const std::string& name, const std::string& host,
                                           Ombrix::Http::EnvoyFilterFlags flags, const L4Settings& l4);
Ombrix::Http::Listener MakeLegacyHttpsListener(const std::string& name, const std::string& host, uint32_t port,
                                               const L4Settings& l4, const std::string& clusterName);
// Port 9084.
Ombrix::Http::Listener MakeLegacyHttpListener(const std::string& name, const std::string& host,
                                              const L4Settings& l4, const std::string& clusterName);

// The four edge listeners, a sidecar per bound family, and the REST cluster.
void AddBuiltinListeners(int32_t httpPort, int32_t httpsPort,
                         const Ombrix::Ref<Ombrix::Http::ProxyConfiguration>& configuration,
                         Ombrix::Http::EnvoyFilterFlags flags, const L4Settings& l4, int32_t restPort,
                         const HostFamilies& host);

// The six legacy listeners (both families, bound or not) and their clusters.
void AddLegacyListeners(const Ombrix::Ref<Ombrix::Http::ProxyConfiguration>& configuration, const L4Settings& l4);

// Adds the empty "local_service" virtual host to the chain; a refusal is logged.
void AddLocalServiceVirtualHost(const Ombrix::Ref<Ombrix::Http::ProxyConfiguration>& configuration,
                                const std::string& listenerName, Ombrix::Http::ConnectionSourceType sourceType);

}  // namespace ADS
}  // namespace QuillProxy
