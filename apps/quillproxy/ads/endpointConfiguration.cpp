#include "apps/quillproxy/ads/endpointConfiguration.h"

#include <array>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/builtinRoutes.h"
#include "apps/quillproxy/endpoints/hostPort.h"
#include "apps/quillproxy/endpoints/ipLiteral.h"
#include "ombrix/exception.h"

namespace QuillProxy {
namespace ADS {

using namespace Ombrix::Http;
using Ombrix::Logging::kError;
using Ombrix::Logging::sDefaultLogger;

namespace {

constexpr char kLocalhost[] = "localhost";
constexpr char kTicketPlaceholder[] = "%1";
constexpr Seconds kEndpointConnectTimeout{120};
// The ticket name's capture group selects the pipe; nothing in a ticket
// tunnel's path selects the HTTP version, so the index points at no group.
constexpr uint32_t kTicketPipeIndex = 1;
constexpr uint32_t kTicketHttpVersionIndex = 0;

bool IsRemoteType(int32_t type) { return type == kRemote || type == kRemoteTunnel || type == kRemoteSsl; }
bool IsPipeType(int32_t type) { return type == kNamedPipe || type == kNamedPipeTunnel; }
bool IsLocalType(int32_t type) { return type == kLocal || type == kLocalTunnel; }
bool IsRedirectType(int32_t type) { return type == kFound || type == kPermanent; }
bool OpensTunnel(int32_t type) { return type == kNamedPipeTunnel || type == kLocalTunnel || type == kRemoteTunnel; }

void LogInvalidSpec(const Mapping& mapping) {
  OMBRIX_LOG(sDefaultLogger, kError, "Invalid endpoint spec: %1", mapping.ToSpecString());
}

// host:port[/path] of a remote or redirect mapping; false (logged) when the
// text does not parse or the port is out of range.
bool ParseRemoteTarget(const Mapping& mapping, EndpointTarget& target) {
  try {
    ParseHostPortPath(mapping.data, target.host, target.port, target.path);
  } catch (const Ombrix::Exception&) {
    LogInvalidSpec(mapping);
    return false;
  }
  return IsValidPort(target.port, mapping);
}

// A redirect names host:port[/path] or just a port.
bool ParseRedirectTarget(const Mapping& mapping, EndpointTarget& target) {
  try {
    if (!TryParseHostPortPath(mapping.data, target.host, target.port, target.path)) {
      target = EndpointTarget();
      return ParseLocalPort(mapping, target.port);
    }
  } catch (const Ombrix::Exception&) {
    LogInvalidSpec(mapping);
    return false;
  }
  return IsValidPort(target.port, mapping);
}

Http1ProtocolOptions EndpointHttp1Options() {
  Http1ProtocolOptions options;
  options.allow_absolute_url = true;
  options.accept_http_10 = true;
  options.default_host_for_http_10 = kLocalhost;
  options.present = true;
  return options;
}

ClusterProtocolOptions EndpointProtocolOptions(bool http2) {
  ClusterProtocolOptions options;
  HttpProtocolOptions common;
  common.idle_timeout = kBuiltinIdleTimeout;
  options.common_http_protocol_options = common;
  if (http2) {
    options.upstream_protocol_options = ExplicitHttpConfig(Http2ProtocolOptions());
  } else {
    options.upstream_protocol_options = ExplicitHttpConfig(EndpointHttp1Options());
  }
  return options;
}

// Trust for a remotessl upstream: the pinned hash when the line gives one,
// else the CA bundle and a certificate that names the mapped host.
TransportSocketConfig RemoteSslContext(const Mapping& mapping, const std::string& host) {
  CertificateValidationContext validation;
  if (!mapping.thumbprint.empty()) {
    validation.verify_certificate_hash = std::vector<std::string>{mapping.thumbprint};
  } else {
    validation.trusted_ca = DataSource(Filename{kCaBundleFile});
    SubjectAltNameMatcher name;
    // Envoy compares IP names in their canonical text form, whatever form
    // the map line wrote the address in.
    const bool literal = IsIpLiteral(host);
    name.san_type = literal ? SanType::IP_ADDRESS : SanType::DNS;
    name.exact = literal ? CanonicalIpLiteral(host) : host;
    validation.match_typed_subject_alt_names = std::vector<SubjectAltNameMatcher>{name};
  }
  CommonTlsContext common;
  common.validation_context = std::move(validation);
  UpstreamTlsContext upstream;
  upstream.common_tls_context = std::move(common);
  if (!IsIpLiteral(host)) {
    upstream.sni = host;
  }
  return TransportSocketConfig(std::move(upstream));
}

// Envoy replaces the matched prefix by the rewrite, so a prefix that ends in
// '/' needs a rewrite that ends in '/' too: "/" to "/base" would send
// "/index.html" upstream as "/baseindex.html".
RouteActionVariant WithPrefixRewriteSlash(RouteActionVariant action) {
  if (auto* routeAction = std::get_if<RouteAction>(&action)) {
    std::string& rewrite = routeAction->prefix_rewrite;
    if (!rewrite.empty() && rewrite.back() != '/') {
      rewrite += '/';
    }
  }
  return action;
}

// Routes go in greatest key first, as the map orders them: the hint at the
// end then holds for nearly every route, and a wrong hint only costs the
// search it would have cost anyway.
void PutRoute(RouteMap& routes, Route route) {
  RouteKey key = route.match.key();
  routes.emplace_hint(routes.end(), std::move(key), std::move(route));
}

// Two routes with the same action, the exact URL and everything below it;
// "/" needs only the prefix.
void AddExactAndPrefix(RouteMap& routes, const std::string& url, RouteActionVariant action,
                       const std::optional<PerFilterConfig>& perFilterConfig) {
  // The prefix route's key is the greater one: it goes in first.
  if (url == "/") {
    PutRoute(routes,
             ConstructRoute(WithPrefixRewriteSlash(std::move(action)), RouteMatch(url, false), perFilterConfig));
    return;
  }
  PutRoute(routes, ConstructRoute(WithPrefixRewriteSlash(action), RouteMatch(url + "/", false), perFilterConfig));
  PutRoute(routes, ConstructRoute(std::move(action), RouteMatch(url, true), perFilterConfig));
}

std::string RedirectHost(const std::string& host) {
  // An IPv6 literal needs its brackets once a port may follow it.
  return IsIPv6Literal(host) ? "[" + host + "]" : host;
}

// The port is named whenever the target names one, the scheme's default
// included: left out, Envoy keeps the port the client used, and a listener on
// another port would redirect to itself.
RedirectAction MakeTargetRedirect(const Mapping& mapping, const EndpointTarget& target) {
  RedirectAction redirect;
  redirect.https_redirect = false;
  redirect.host_redirect = RedirectHost(target.host);
  redirect.port_redirect = static_cast<uint32_t>(target.port);
  redirect.response_code =
      mapping.type == kFound ? RedirectResponseCode::FOUND : RedirectResponseCode::MOVED_PERMANENTLY;
  return redirect;
}

Route MakeTicketTunnelRoute(const Mapping& mapping) {
  ClusterTemplate clusterTemplate;
  clusterTemplate.connect_timeout = kEndpointConnectTimeout;
  clusterTemplate.http_version_index = kTicketHttpVersionIndex;
  clusterTemplate.address =
      PipeInfo{kTicketPipeIndex, mapping.data.substr(0, mapping.data.find(kTicketPlaceholder))};
  ClusterSourcePerRouteConfig extCluster;
  extCluster.cluster_template = std::move(clusterTemplate);
  PerFilterConfig perFilterConfig;
  perFilterConfig.ext_cluster = std::move(extCluster);
  return MakeExtClusterRoute(RouteMatch(mapping.url, false), std::move(perFilterConfig),
                             ConnectTunnel::ORIGIN_CONNECT);
}

RouteAction MakeClusterAction(const Mapping& mapping, const EndpointTarget& target) {
  RouteAction action;
  action.SetCluster(mapping.url);
  if (IsRemoteType(mapping.type) && !target.path.empty()) {
    action.prefix_rewrite = target.path;
    action.host_rewrite = HostRewriteSpecifier(HostRewriteLiteral{target.host});
  }
  action.timeout = Seconds(0);
  action.idle_timeout = kBuiltinIdleTimeout;
  action.use_websocket = true;
  action.connect_tunnel = OpensTunnel(mapping.type) ? ConnectTunnel::ORIGIN_CONNECT : ConnectTunnel::DENY;
  return action;
}

// The mappings of one load with their targets, read once per rebuild.
struct PlannedMapping {
  const Mapping* mapping;
  EndpointTarget target;
};

std::vector<PlannedMapping> PlanMappings(const ProxyMapping& mapping) {
  std::vector<PlannedMapping> planned;
  planned.reserve(mapping.GetMappings().size());
  for (const auto& [url, entry] : mapping.GetMappings()) {
    if (std::optional<EndpointTarget> target = ResolveEndpointTarget(*entry, sDefaultLogger)) {
      planned.push_back({entry.Get(), std::move(*target)});
    }
  }
  return planned;
}

void AddPlannedClusters(const Ombrix::Logging::Logger& logger, ClusterMap& clusters,
                        const std::vector<PlannedMapping>& planned) {
  for (const PlannedMapping& entry : planned) {
    std::optional<Cluster> cluster = MakeEndpointCluster(*entry.mapping, entry.target);
    if (!cluster) {
      continue;
    }
    std::string name = cluster->name;
    if (name.empty() || !clusters.emplace(name, std::move(*cluster)).second) {
      OMBRIX_LOG(logger, kError, "Can't add cluster %1 to proxy configuration", name);
    }
  }
}

bool HttpSideTakes(const Mapping& mapping) {
  return mapping.httpAllow == kAllow || mapping.httpAllow == kRedirect;
}
bool HttpsSideTakes(const Mapping& mapping) {
  return mapping.httpsAllow == kAllow || mapping.httpsAllow == kRequest;
}

// The listener sides that receive routes.
enum class Side { kHttpLocal, kHttpExternal, kHttps, kSidecar };

struct PlacedSide {
  Side side;
  ConnectionSourceType sourceType;
};

std::vector<PlacedSide> SidesOf(const std::string& listener, const EndpointRouteSettings& settings) {
  if (listener == kEdgeHttpV4 || listener == kEdgeHttpV6) {
    return {{Side::kHttpLocal, ConnectionSourceType::LOCAL}, {Side::kHttpExternal, ConnectionSourceType::EXTERNAL}};
  }
  if (listener == kEdgeHttpsV4 || listener == kEdgeHttpsV6) {
    return {{Side::kHttps, ConnectionSourceType::ANY}};
  }
  if ((listener == kSidecarV4 && settings.ipv4Bound) || (listener == kSidecarV6 && settings.ipv6Bound)) {
    return {{Side::kSidecar, ConnectionSourceType::LOCAL}};
  }
  return {};
}

// How a side takes one mapping: the arguments AddMappingRoutes gets.
struct SideLine {
  bool taken;
  ConnectionSourceType sourceType;
  int32_t action;
  const std::optional<PerFilterConfig>* perFilterConfig;
};

// Of the arguments AddMappingRoutes gets besides the mapping, what its routes
// depend on: sides that take every mapping alike get equal routes.
enum class LineRoutes : uint8_t { kNone, kPlain, kHttpsRedirect, kWithPerFilter };

LineRoutes RoutesOf(const SideLine& line) {
  if (!line.taken) {
    return LineRoutes::kNone;
  }
  if (line.action == kRedirect && line.sourceType == ConnectionSourceType::EXTERNAL) {
    return LineRoutes::kHttpsRedirect;
  }
  if (line.action == kRequest && line.perFilterConfig->has_value()) {
    return LineRoutes::kWithPerFilter;
  }
  return LineRoutes::kPlain;
}

// The "local_service" host of each side, made from the planned mappings.
// Sides whose routes come out equal (the two address families of a side
// always; different sides when the map treats them alike) share one host's
// tables.
class SideHosts {
public:
  SideHosts(const std::vector<PlannedMapping>& planned, const EndpointRouteSettings& settings)
      : mPlanned(planned), mSettings(settings) {
    if (settings.smartCard) {
      mHttpsPerFilter.emplace();
      mHttpsPerFilter->smart_card = settings.smartCard;
    }
  }

  const VirtualHost& Host(Side side) {
    std::vector<LineRoutes> recipe;
    recipe.reserve(mPlanned.size());
    for (const PlannedMapping& entry : mPlanned) {
      recipe.push_back(RoutesOf(Place(side, *entry.mapping)));
    }
    for (const auto& [made, host] : mMade) {
      if (made == recipe) {
        return host;
      }
    }
    mMade.emplace_back(std::move(recipe),
                       VirtualHost(kLocalServiceHost, {"*"}, Make(side), TlsRequirementType::NONE, std::nullopt));
    return mMade.back().second;
  }

private:
  SideLine Place(Side side, const Mapping& line) const {
    switch (side) {
      case Side::kHttpLocal:
        return {HttpSideTakes(line), ConnectionSourceType::LOCAL, line.httpAllow, &kNoPerFilter};
      case Side::kHttpExternal:
        return {HttpSideTakes(line), ConnectionSourceType::EXTERNAL, line.httpAllow, &kNoPerFilter};
      case Side::kHttps:
        return {HttpsSideTakes(line), ConnectionSourceType::ANY, line.httpsAllow, &mHttpsPerFilter};
      case Side::kSidecar:
        return {true, ConnectionSourceType::LOCAL, kAllow, &kNoPerFilter};
    }
    return {false, ConnectionSourceType::ANY, kAllow, &kNoPerFilter};
  }

  RouteMap Make(Side side) const {
    RouteMap routes;
    for (const PlannedMapping& entry : mPlanned) {
      const SideLine line = Place(side, *entry.mapping);
      if (line.taken) {
        AddMappingRoutes(routes, *entry.mapping, entry.target, line.sourceType, line.action, mSettings,
                         *line.perFilterConfig);
      }
    }
    return routes;
  }

  static inline const std::optional<PerFilterConfig> kNoPerFilter;

  const std::vector<PlannedMapping>& mPlanned;
  const EndpointRouteSettings& mSettings;
  // Put on the HTTPS routes of mappings that request a client certificate.
  std::optional<PerFilterConfig> mHttpsPerFilter;
  std::deque<std::pair<std::vector<LineRoutes>, VirtualHost>> mMade;
};

// The connection manager of the listener's chain for the side, or null.
HttpConnectionManagerConfig* SideManager(Listener& listener, const PlacedSide& side) {
  FilterChain* chain = FindFilterChain(listener, side.sourceType);
  return chain != nullptr ? FindConnectionManager(*chain) : nullptr;
}

// The listener with every virtual host replaced by the "local_service" host
// of each of its sides.
Listener BuildListener(const Ombrix::Logging::Logger& logger, Listener listener, SideHosts& hosts,
                       const EndpointRouteSettings& settings) {
  for (FilterChain& chain : listener.filter_chains) {
    for (NetworkFilter& filter : chain.filters) {
      if (auto* manager = std::get_if<HttpConnectionManagerConfig>(&filter.config)) {
        manager->route_config.virtual_hosts.clear();
      }
    }
  }
  for (const PlacedSide& side : SidesOf(listener.name, settings)) {
    HttpConnectionManagerConfig* manager = SideManager(listener, side);
    if (manager == nullptr) {
      OMBRIX_LOG(logger, kError, "Can't add virtual host %1 to listener %2 to proxy configuration OR already exists.",
                 kLocalServiceHost, listener.name);
      continue;
    }
    manager->route_config.virtual_hosts.insert_or_assign(kLocalServiceHost, hosts.Host(side.side));
  }
  return listener;
}

// The names of the clusters held that clusters lacks.
std::vector<std::string> StaleClusters(const ProxyConfiguration& configuration, const ClusterMap& clusters) {
  std::vector<std::string> stale;
  // Names only: the snapshot is shared with the fill, a copy would not be.
  for (const auto& [name, cluster] : *configuration.ClustersSnapshot()) {
    if (clusters.count(name) == 0) {
      stale.push_back(name);
    }
  }
  return stale;
}

}  // namespace

std::optional<EndpointTarget> ResolveEndpointTarget(const Mapping& mapping, const Ombrix::Logging::Logger& logger) {
  EndpointTarget target;
  if (IsPipeType(mapping.type)) {
    target.path = mapping.data;
    return target;
  }
  if (IsLocalType(mapping.type)) {
    // Checked like the remote ports: Envoy refuses a whole push that holds
    // one cluster on port 0 or above 65535.
    if (!ParseLocalPort(mapping, target.port)) {
      return std::nullopt;
    }
    target.host = kLocalhost;
    return target;
  }
  if (IsRemoteType(mapping.type)) {
    return ParseRemoteTarget(mapping, target) ? std::optional<EndpointTarget>(target) : std::nullopt;
  }
  if (IsRedirectType(mapping.type)) {
    return ParseRedirectTarget(mapping, target) ? std::optional<EndpointTarget>(target) : std::nullopt;
  }
  if (mapping.type == kTicketTunnel) {
    if (mapping.data.find(kTicketPlaceholder) == std::string::npos) {
      OMBRIX_LOG(logger, kError, "Invalid ticket tunnel endpoint spec: %1", mapping.ToSpecString());
      return std::nullopt;
    }
    target.path = mapping.data;
    return target;
  }
  // tcpforward needs neither cluster nor routes; other types cannot occur in
  // a loaded map.
  return std::nullopt;
}

std::optional<Cluster> MakeEndpointCluster(const Mapping& mapping, const EndpointTarget& target) {
  if (mapping.type == kTicketTunnel || IsRedirectType(mapping.type) || mapping.type == kTcpForward) {
    return std::nullopt;
  }
  LoadAssignment assignment;
  assignment.cluster_name = mapping.url;
  ClusterType type = ClusterType::STRICT_DNS;
  std::optional<Milliseconds> refreshRate;
  if (IsPipeType(mapping.type)) {
    type = ClusterType::STATIC;
    LocalityLbEndpoints locality;
    locality.lb_endpoints.push_back(LbEndpoint{Address(PipeAddress{target.path})});
    assignment.endpoints = std::vector<LocalityLbEndpoints>{std::move(locality)};
  } else {
    assignment.endpoints = MakeSingleEndpoint(target.host, static_cast<uint32_t>(target.port));
    if (IsRemoteType(mapping.type) && IsIpLiteral(target.host)) {
      type = ClusterType::STATIC;
    } else {
      refreshRate = target.host == kLocalhost ? kLocalhostDnsRefreshRate : kRemoteDnsRefreshRate;
    }
  }
  std::optional<TransportSocketConfig> tls;
  if (mapping.type == kRemoteSsl) {
    tls = RemoteSslContext(mapping, target.host);
  }
  return Cluster(mapping.url, type, refreshRate, std::move(assignment), EndpointProtocolOptions(mapping.http2),
                 std::move(tls));
}

void AddEndpointClusters(const Ombrix::Logging::Logger& logger, ProxyConfiguration& configuration,
                         const ProxyMapping& mapping) {
  ClusterMap clusters;
  AddPlannedClusters(logger, clusters, PlanMappings(mapping));
  for (auto& [name, cluster] : clusters) {
    if (!configuration.AddCluster(std::move(cluster))) {
      OMBRIX_LOG(logger, kError, "Can't add cluster %1 to proxy configuration", name);
    }
  }
}

bool MapProvidesCluster(const ProxyMapping& mapping, const std::string& name) {
  const auto found = mapping.GetMappings().find(name);
  if (found == mapping.GetMappings().end()) {
    return false;
  }
  const std::optional<EndpointTarget> target = ResolveEndpointTarget(*found->second, sDefaultLogger);
  return target && MakeEndpointCluster(*found->second, *target).has_value();
}

void AddMappingRoutes(RouteMap& routes, const Mapping& mapping, const EndpointTarget& target,
                      ConnectionSourceType sourceType, int32_t action, const EndpointRouteSettings& settings,
                      const std::optional<PerFilterConfig>& perFilterConfig) {
  if (mapping.type == kTcpForward) {
    return;
  }
  if (action == kRedirect && sourceType == ConnectionSourceType::EXTERNAL) {
    RedirectAction redirect;
    redirect.https_redirect = true;
    redirect.port_redirect = static_cast<uint32_t>(settings.httpsPort);
    redirect.response_code = RedirectResponseCode::MOVED_PERMANENTLY;
    AddExactAndPrefix(routes, mapping.url, redirect, std::nullopt);
    return;
  }
  if (IsRedirectType(mapping.type)) {
    AddExactAndPrefix(routes, mapping.url, MakeTargetRedirect(mapping, target), std::nullopt);
    return;
  }
  if (mapping.type == kTicketTunnel) {
    PutRoute(routes, MakeTicketTunnelRoute(mapping));
    return;
  }
  AddExactAndPrefix(routes, mapping.url, MakeClusterAction(mapping, target),
                    action == kRequest ? perFilterConfig : std::nullopt);
}

EndpointConfiguration BuildEndpointConfiguration(const Ombrix::Logging::Logger& logger, ListenerMap listeners,
                                                 const ProxyMapping& mapping, const EndpointRouteSettings& settings) {
  EndpointConfiguration built;
  const std::vector<PlannedMapping> planned = PlanMappings(mapping);
  AddPlannedClusters(logger, built.clusters, planned);
  SideHosts hosts(planned, settings);
  for (auto& [name, listener] : listeners) {
    listener = BuildListener(logger, std::move(listener), hosts, settings);
  }
  built.listeners = std::move(listeners);
  return built;
}

ListenerMap InstallEndpointConfiguration(ProxyConfiguration& configuration, EndpointConfiguration built) {
  // New clusters first and stale ones last, so no route is ever served
  // without its cluster.
  std::vector<std::string> stale = StaleClusters(configuration, built.clusters);
  configuration.AddClusters(std::move(built.clusters), true);
  ListenerMap replaced = configuration.ReplaceListeners(std::move(built.listeners));
  if (!stale.empty()) {
    configuration.RemoveClusters(stale);
  }
  return replaced;
}

void RebuildEndpointConfiguration(const Ombrix::Logging::Logger& logger, ProxyConfiguration& configuration,
                                  const ListenerMap& listeners, const ProxyMapping& mapping,
                                  const EndpointRouteSettings& settings, const ListenerRelease& release,
                                  const std::function<void()>& clustersIn) {
  const std::vector<PlannedMapping> planned = PlanMappings(mapping);
  ClusterMap clusters;
  AddPlannedClusters(logger, clusters, planned);
  // New clusters first and stale ones last, so no route is ever served
  // without its cluster, whichever listeners are new by then.
  std::vector<std::string> stale = StaleClusters(configuration, clusters);
  configuration.AddClusters(std::move(clusters), true);
  if (clustersIn) {
    clustersIn();
  }
  // One listener at a time, each old one let go as soon as it is out: the
  // old and the new configuration are never held whole side by side.
  SideHosts hosts(planned, settings);
  for (const auto& [name, listener] : listeners) {
    release(configuration.ReplaceListener(BuildListener(logger, listener, hosts, settings)));
  }
  for (const auto& [name, stamp] : configuration.ListenerStamps()) {
    if (listeners.count(name) == 0) {
      release(configuration.RemoveListener(name));
    }
  }
  if (!stale.empty()) {
    configuration.RemoveClusters(stale);
  }
}

void RebuildEndpointConfiguration(const Ombrix::Logging::Logger& logger, ProxyConfiguration& configuration,
                                  const ProxyMapping& mapping, const EndpointRouteSettings& settings) {
  RebuildEndpointConfiguration(logger, configuration, configuration.GetListeners(), mapping, settings,
                               [](const std::shared_ptr<const Listener>&) {});
}

void CopyListenersWithoutRoutes(const ProxyConfiguration& source, ProxyConfiguration& destination) {
  for (const auto& [name, listener] : source.GetListeners()) {
    std::vector<FilterChain> chains;
    chains.reserve(listener.filter_chains.size());
    for (const FilterChain& chain : listener.filter_chains) {
      FilterChain copy;
      copy.source_type = chain.source_type;
      copy.tls_context = chain.tls_context;
      for (const NetworkFilter& filter : chain.filters) {
        const auto* manager = std::get_if<HttpConnectionManagerConfig>(&filter.config);
        if (manager == nullptr) {
          copy.filters.push_back(filter);
          continue;
        }
        VirtualHostMap hosts;
        for (const auto& [hostName, host] : manager->route_config.virtual_hosts) {
          hosts.emplace(hostName,
                        VirtualHost(host.name, host.domains, RouteMap(), host.require_tls, host.per_filter_config));
        }
        HttpConnectionManagerConfig rebuilt =
            MakeConnectionManagerConfig(manager->stat_prefix, manager->http_filters, hosts, std::nullopt);
        rebuilt.codec_type = manager->codec_type;
        rebuilt.proxy_100_continue = manager->proxy_100_continue;
        rebuilt.access_logs.clear();
        copy.filters.push_back(NetworkFilter{filter.name, NetworkFilterConfig(std::move(rebuilt))});
      }
      chains.push_back(std::move(copy));
    }
    destination.AddListener(Listener(listener.name, listener.address, std::move(chains), {}));
  }
}

Ombrix::Ref<Mapping> MakeAutoExpireMapping(int32_t restPort) {
  Ombrix::Ref<Mapping> mapping = Ombrix::MakeRef<Mapping>();
  mapping->url = kAutoExpireClusterName;
  mapping->type = kLocal;
  mapping->data = std::to_string(restPort);
  mapping->httpAllow = kAllow;
  mapping->httpsAllow = kAllow;
  mapping->http2 = false;
  return mapping;
}

}  // namespace ADS
}  // namespace QuillProxy
