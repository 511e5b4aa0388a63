#include "apps/quillproxy/ads/changeGate.h"

#include <string_view>
#include <vector>

#include "apps/quillproxy/ads/clusterToXds.h"
#include "apps/quillproxy/ads/envoyValidation.h"
#include "apps/quillproxy/ads/listenerToXds.h"

namespace QuillProxy {
namespace ADS {

namespace http = Ombrix::Http;

namespace {

std::optional<std::string> FirstViolation(const google::protobuf::Message& message, std::string_view path) {
  const std::vector<std::string> violations = FindEnvoyViolations(message);
  if (violations.empty()) {
    return std::nullopt;
  }
  return std::string(path) + (path.empty() ? "" : ".") + violations.front();
}

std::string RoutePath(const http::Route& route) { return "routes[" + route.match.Text() + "]"; }

// A ticket's name is matched as a request header value: one that holds a
// character no header value may hold would make a route no request reaches.
std::optional<std::string> CheckTicket(const http::Route& route) {
  if (!route.ticket) {
    return std::nullopt;
  }
  const std::string& name = route.ticket->cluster.name;
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return RoutePath(route) + ".ticket.name: is not a valid header value";
  }
  return std::nullopt;
}

// route is the translation of model; both name the same route.
std::optional<std::string> CheckRoute(const http::Route& model, const xds::Route& route) {
  if (std::optional<std::string> refusal = FirstViolation(route, RoutePath(model))) {
    return refusal;
  }
  return CheckTicket(model);
}

}  // namespace

std::optional<std::string> CheckVirtualHost(const http::VirtualHost& virtualHost) {
  xds::VirtualHost translated = VirtualHostToXds(virtualHost);
  int index = 0;
  for (const auto& entry : virtualHost.routes) {
    if (std::optional<std::string> refusal = CheckRoute(entry.second, translated.routes(index++))) {
      return refusal;
    }
  }
  // The host itself, its routes already checked one by one.
  translated.clear_routes();
  return FirstViolation(translated, "");
}

std::optional<std::string> CheckVirtualHosts(const http::VirtualHostMap& virtualHosts) {
  for (const auto& [name, virtualHost] : virtualHosts) {
    if (std::optional<std::string> refusal = CheckVirtualHost(virtualHost)) {
      return "virtual_hosts[" + name + "]." + *refusal;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckRoutes(const http::RouteMap& routes) {
  for (const auto& entry : routes) {
    if (std::optional<std::string> refusal = CheckRoute(entry.second, RouteToXds(entry.second))) {
      return refusal;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckCluster(const http::Cluster& cluster) {
  return FirstViolation(ClusterToXds(cluster), "");
}

std::optional<std::string> CheckClusters(const http::ClusterMap& clusters) {
  for (const auto& [name, cluster] : clusters) {
    if (std::optional<std::string> refusal = CheckCluster(cluster)) {
      return "clusters[" + name + "]." + *refusal;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckDomain(const std::string& domain) {
  // Only the domain may break a rule in this host.
  xds::VirtualHost host;
  host.set_name("domain");
  host.add_domains(domain);
  if (std::optional<std::string> refusal = FirstViolation(host, "")) {
    constexpr std::string_view kEntry = "domains[0]";
    return "domain" + refusal->substr(refusal->compare(0, kEntry.size(), kEntry) == 0 ? kEntry.size() : 0);
  }
  return std::nullopt;
}

}  // namespace ADS
}  // namespace QuillProxy
