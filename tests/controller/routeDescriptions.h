// One-line descriptions of clusters and routes, so tests compare whole
// tables of them at a glance.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "ombrix/http/proxyConfiguration.h"

namespace QuillTest {

// "/app STRICT_DNS localhost:8080 refresh 61000 h1", with " tls ..." for an
// upstream TLS context.
inline std::string DescribeCluster(const Ombrix::Http::Cluster& cluster) {
  using namespace Ombrix::Http;
  // Any cluster type other than STATIC is labelled STRICT_DNS.
  std::string text = cluster.name;
  text += cluster.type == ClusterType::STATIC ? " STATIC" : " STRICT_DNS";
  // Endpoints are printed only when both optionals are set, so a cluster without them reads just
  // "/app STATIC".
  if (cluster.load_assignment && cluster.load_assignment->endpoints) {
    for (const LocalityLbEndpoints& locality : *cluster.load_assignment->endpoints) {
      for (const LbEndpoint& endpoint : locality.lb_endpoints) {
        // Endpoints are printed in locality order, then endpoint order. An address that is not a
        // SocketAddress is read as a PipeAddress, and std::get throws bad_variant_access if it is
        // neither.
        if (const auto* socket = std::get_if<SocketAddress>(&endpoint.address)) {
          text += " " + socket->address + ":" + std::to_string(socket->port_value);
        } else {
          text += " pipe " + std::get<PipeAddress>(endpoint.address).path;
        }
      }
    }
  }
  if (cluster.dns_refresh_rate) {
    // count() prints the duration's raw tick count with no unit, so the 61000 in the example is in
    // whatever unit dns_refresh_rate uses.
    text += " refresh " + std::to_string(cluster.dns_refresh_rate->count());
  }
  if (cluster.protocol_options) {
    const auto* explicitConfig = std::get_if<ExplicitHttpConfig>(&cluster.protocol_options->upstream_protocol_options);
    // " h2" is printed only when the options hold an ExplicitHttpConfig whose own variant holds
    // its second alternative. Every other setting prints " h1", and a cluster without
    // protocol_options prints neither.
    text += explicitConfig != nullptr && explicitConfig->index() == 1 ? " h2" : " h1";
  }
  if (cluster.tls_context) {
    // This expects an UpstreamTlsContext whose common_tls_context and validation_context are both
    // set; they are dereferenced without checks.
    const auto& upstream = std::get<UpstreamTlsContext>(*cluster.tls_context);
    text += " tls";
    const CertificateValidationContext& validation = *upstream.common_tls_context->validation_context;
    if (validation.verify_certificate_hash) {
      // Only the first hash in the list appears.
      text += " hash " + validation.verify_certificate_hash->front();
    }
    if (validation.trusted_ca) {
      text += " ca " + std::get<Filename>(*validation.trusted_ca).path;
    }
    if (validation.match_typed_subject_alt_names) {
      for (const SubjectAltNameMatcher& name : *validation.match_typed_subject_alt_names) {
        // Any san_type other than DNS prints as san-ip.
        text += name.san_type == SanType::DNS ? " san-dns " : " san-ip ";
        text += name.exact;
      }
    }
    if (upstream.sni) {
      text += " sni " + *upstream.sni;
    }
  }
  return text;
}

// "path /app -> cluster /app", "prefix /svc/ -> cluster /svc rewrite /base/
// host backend", "prefix /r/ -> redirect https port 443 301".
inline std::string DescribeRoute(const Ombrix::Http::Route& route) {
  using namespace Ombrix::Http;
  // IsPath picks the "path" label; every other match is labelled "prefix".
  std::string text = (route.match.IsPath() ? "path " : "prefix ") + route.match.Text() + " ->";
  if (const auto* action = std::get_if<RouteAction>(&route.action)) {
    // IsClusterHeader changes only the label; target is printed as it stands.
    text += (action->IsClusterHeader() ? " header " : " cluster ") + action->target;
    if (!action->prefix_rewrite.empty()) {
      text += " rewrite " + action->prefix_rewrite;
    }
    if (action->host_rewrite) {
      // The host rewrite must hold a HostRewriteLiteral, or std::get throws.
      text += " host " + std::get<HostRewriteLiteral>(*action->host_rewrite).host;
    }
    if (action->connect_tunnel == ConnectTunnel::ORIGIN_CONNECT) {
      text += " tunnel";
    }
  } else if (const auto* redirect = std::get_if<RedirectAction>(&route.action)) {
    text += " redirect";
    if (redirect->https_redirect) {
      text += " https";
    }
    if (!redirect->host_redirect.empty()) {
      text += " host " + redirect->host_redirect;
    }
    // A zero port_redirect means no port is shown.
    if (redirect->port_redirect != 0) {
      text += " port " + std::to_string(redirect->port_redirect);
    }
    // Every response code other than FOUND prints as 301.
    text += redirect->response_code == RedirectResponseCode::FOUND ? " 302" : " 301";
  }
  // The filter markers are appended after whatever action text was written, so a route holding
  // neither action type still shows them, e.g. "path /x -> [smart_card]".
  if (route.per_filter_config) {
    if (route.per_filter_config->smart_card) {
      text += " [smart_card]";
    }
    if (route.per_filter_config->ext_cluster && route.per_filter_config->ext_cluster->cluster_template) {
      const auto& address = route.per_filter_config->ext_cluster->cluster_template->address;
      // The cluster template's address must hold a PipeInfo, or std::get throws.
      text += " [ext_cluster pipe " + std::get<PipeInfo>(address).pipe_prefix + "]";
    }
  }
  return text;
}

// The routes of the "local_service" virtual host of one chain, in the order
// Envoy tries them; empty when the chain or host is missing.
inline std::vector<std::string> DescribeRoutes(const Ombrix::Http::ProxyConfiguration& configuration,
                                               const std::string& listenerName,
                                               Ombrix::Http::ConnectionSourceType sourceType) {
  using namespace Ombrix::Http;
  std::vector<std::string> routes;
  // The listener is a local copy, and chain and manager point into it, so neither pointer may
  // outlive this function.
  Listener listener = configuration.GetListener(listenerName);
  const FilterChain* chain = FindFilterChain(listener, sourceType);
  const HttpConnectionManagerConfig* manager = chain != nullptr ? FindConnectionManager(*chain) : nullptr;
  if (manager == nullptr) {
    return routes;
  }
  // A missing "local_service" entry gives an empty list, the same as a missing chain or connection
  // manager.
  auto host = manager->route_config.virtual_hosts.find("local_service");
  if (host == manager->route_config.virtual_hosts.end()) {
    return routes;
  }
  // Routes come out in the key order of host->second.routes, which is the order this list reports.
  for (const auto& [key, route] : host->second.routes) {
    routes.push_back(DescribeRoute(route));
  }
  return routes;
}

// Gives one DescribeCluster line per cluster, in GetClusters order, and an empty vector when there
// are no clusters.
inline std::vector<std::string> DescribeClusters(const Ombrix::Http::ProxyConfiguration& configuration) {
  std::vector<std::string> clusters;
  for (const auto& [name, cluster] : configuration.GetClusters()) {
    clusters.push_back(DescribeCluster(cluster));
  }
  return clusters;
}

}  // namespace QuillTest
