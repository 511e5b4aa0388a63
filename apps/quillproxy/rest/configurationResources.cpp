/*
 * Serves the REST writes and deletes for domains, clusters, virtual hosts and routes, plus the
 * ticket and external-router lookups and the connection release. Each change handler checks the
 * URL and query in a fixed order, answering the first missing part through BadUrl. It then refuses
 * changes to built-in items, changes the active configuration, and mirrors the change into the
 * auto-expire configuration and the ticket table where those hold copies, ending with
 * CommitAndReply. The lookups and the release touch only the resolvers and never call
 * CommitAndReply. AddConfigurationResources stores all of them in the resource table.
 */
#include "apps/quillproxy/rest/configurationResources.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apps/quillproxy/ads/changeGate.h"
#include "apps/quillproxy/rest/changeGateReply.h"
#include "apps/quillproxy/rest/autoExpireCopies.h"
#include "apps/quillproxy/rest/builtinItemChecks.h"
#include "apps/quillproxy/rest/resourceChecks.h"
#include "ombrix/exception.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {
namespace Rest {

using Ombrix::Http::ConnectionSourceType;
using Ombrix::Http::ProxyConfiguration;
using Ombrix::Logging::kError;
using Ombrix::Logging::kInfo;
using Ombrix::Logging::kVerbose;

namespace {

constexpr char kDomainsPutTag[] = "[Quillproxy domains REST PUT Handler]";
constexpr char kDomainsDeleteTag[] = "[Quillproxy domains REST DELETE Handler]";
constexpr char kClustersDeleteTag[] = "[Quillproxy clusters REST DELETE Handler]";
constexpr char kVirtualHostsDeleteTag[] = "[Quillproxy virtual hosts REST DELETE Handler]";
constexpr char kRoutesDeleteTag[] = "[Quillproxy routes REST DELETE Handler]";
constexpr char kConnectionsTag[] = "[Quillproxy expirable connections REST PUT Handler]";
constexpr char kTicketTag[] = "[Quillproxy ticket REST GET Handler]";
constexpr char kExtRouterTag[] = "[Quillproxy ExtRouterGetCluster REST GET Handler]";

// Special resource names that the handlers compare ResourceName(call) against.
constexpr char kHostName[] = "host";
constexpr char kAllName[] = "all";
constexpr char kListName[] = "list";
constexpr char kRouteName[] = "route";
constexpr char kCloseAction[] = "close";

}  // namespace

// Domains.

void DomainsPutHandler(const RestCall& call) {
  // PUT with name "host" and the domain, listener, virtual_host and source type in the query: adds
  // one domain to a virtual host of the active configuration.
  const Logger& logger = call.handler.GetLogger();
  const std::string name = ResourceName(call);
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  std::string domain, listener, virtualHost;
  if (name.empty()) {
    return BadUrl(call, kDomainsPutTag, "Bad URL. Missing hostname.");
  }
  if (!query) {
    return BadUrl(call, kDomainsPutTag, "Bad URL. Missing listener & source_type & virtual_host values.");
  }
  // The only resource name accepted is "host"; the domain itself comes from the query.
  if (name != kHostName) {
    return BadUrl(call, kDomainsPutTag, "Bad URL. Special name host is not used.");
  }
  if (!GetQueryParam(query, kDomainKey, domain)) {
    return BadUrl(call, kDomainsPutTag, "Bad URL. Missing domain value.");
  }
  if (!GetQueryParam(query, kListenerKey, listener)) {
    return BadUrl(call, kDomainsPutTag, "Bad URL. Missing listener value.");
  }
  if (!GetQueryParam(query, kVirtualHostKey, virtualHost)) {
    return BadUrl(call, kDomainsPutTag, "Bad URL. Missing virtual_host value.");
  }
  ConnectionSourceType type;
  if (!ReadSourceType(call, kDomainsPutTag, query, type)) {
    return;
  }
  // The domain is gated before anything changes; a refusal answers kInvalidUri because the value
  // came from the query.
  if (!PassesGate(call, kDomainsPutTag, ADS::CheckDomain(domain), kInvalidUri)) {
    return;
  }
  ConfigurationOwner& controller = ControllerOf(call);
  ProxyConfiguration& active = *controller.GetActiveConfiguration();
  // Envoy takes each domain once per route table, whatever its case.
  if (DomainTaken(active, listener, type, domain) || !active.AddDomain(listener, type, virtualHost, domain)) {
    // A domain already served on the chain and a failed AddDomain both answer 404, not a conflict
    // code.
    OMBRIX_LOG(logger, kError, "%1 Listener %2, virtual host %3 not found or domain %4 already set on this host.",
               kDomainsPutTag, listener, virtualHost, domain);
    call.response.SetStatus(ResponseCode::NotFound);
    return;
  }
  // Runs only after AddDomain succeeded, on the same listener, source type and virtual host of the
  // auto-expire configuration.
  MatchCopyDomains(active, *controller.GetAutoExpireConfiguration(), listener, type, virtualHost);
  // Every return before AddDomain leaves the active configuration untouched.
  call.handler.CommitAndReply(call, std::string(kDomainsPutTag) + " ");
}

void DomainsDeleteHandler(const RestCall& call) {
  // DELETE with name "host": removes one domain, named in the query with its listener and virtual
  // host, from the active configuration and then matches the auto-expire copy.
  const Logger& logger = call.handler.GetLogger();
  const std::string name = ResourceName(call);
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  std::string domain, listener, virtualHost;
  if (name.empty()) {
    return BadUrl(call, kDomainsDeleteTag, "Bad URL.");
  }
  if (!query) {
    return BadUrl(call, kDomainsDeleteTag, "Bad URL. Missing listener & source_type & virtual_host values.");
  }
  if (name != kHostName) {
    return BadUrl(call, kDomainsDeleteTag, "Bad URL. Special names not used.");
  }
  if (!GetQueryParam(query, kListenerKey, listener)) {
    return BadUrl(call, kDomainsDeleteTag, "Bad URL. Missing listener value.");
  }
  if (!GetQueryParam(query, kVirtualHostKey, virtualHost)) {
    return BadUrl(call, kDomainsDeleteTag, "Bad URL. Missing virtual_host value.");
  }
  // The query keys are checked in a different order than in the PUT, so the first missing key
  // named in the answer can differ.
  if (!GetQueryParam(query, kDomainKey, domain)) {
    return BadUrl(call, kDomainsDeleteTag, "Bad URL. Missing domain value.");
  }
  ConnectionSourceType type;
  if (!ReadSourceType(call, kDomainsDeleteTag, query, type)) {
    return;
  }
  ConfigurationOwner& controller = ControllerOf(call);
  // The built-in items win the merge: their removal would never reach Envoy.
  if (const std::optional<std::string> reason = RemovesBuiltinDomain(controller, listener, type, virtualHost, domain)) {
    // The refusal comes before the active configuration is touched, so a refused call changes
    // nothing.
    return RefuseOperation(call, kDomainsDeleteTag, *reason);
  }
  ProxyConfiguration& active = *controller.GetActiveConfiguration();
  // A false RemoveDomain answers 404; the log names the cases it covers, including a host that
  // would be left without domains.
  if (!active.RemoveDomain(listener, type, virtualHost, domain)) {
    OMBRIX_LOG(logger, kError,
               "%1 Listener %2, virtual host %3 or domain %4 not found or deletion would leave virtual host empty",
               kDomainsDeleteTag, listener, virtualHost, domain);
    call.response.SetStatus(ResponseCode::NotFound);
    return;
  }
  // The auto-expire copy is merged into every push: a domain it kept would
  // stay served.
  MatchCopyDomains(active, *controller.GetAutoExpireConfiguration(), listener, type, virtualHost);
  call.handler.CommitAndReply(call, std::string(kDomainsDeleteTag) + " ");
}

// Clusters.

void ClustersDeleteHandler(const RestCall& call) {
  // DELETE clusters: "list" takes the names from a JSON body of clusters, "all" takes every
  // cluster of the active configuration, and any other name takes just that cluster.
  const Logger& logger = call.handler.GetLogger();
  const std::string name = ResourceName(call);
  if (name.empty()) {
    return BadUrl(call, kClustersDeleteTag, "Cluster name is empty.");
  }
  ConfigurationOwner& controller = ControllerOf(call);
  ProxyConfiguration& active = *controller.GetActiveConfiguration();
  std::vector<std::string> names;
  if (name == kListName) {
    std::optional<std::vector<std::string>> listed = ReadClusterNames(call, kClustersDeleteTag);
    if (!listed) {
      return SendRestError(call.response, kInvalidJson);
    }
    names = std::move(*listed);
  } else if (name == kAllName) {
    // Names are gathered for "all" too, so the built-in and still-routed checks below cover every
    // cluster that RemoveClusters() would drop.
    for (const auto& entry : active.GetClusters()) {
      names.push_back(entry.first);
    }
  } else {
    names.push_back(name);
  }
  // The built-in items win the merge: their removal would never reach Envoy.
  if (const std::optional<std::string> reason = RemovesBuiltinCluster(controller, names)) {
    // One built-in name refuses the whole call, so nothing is removed even for "list" and "all".
    return RefuseOperation(call, kClustersDeleteTag, *reason);
  }
  // Envoy refuses a listener whose routes name a cluster it does not have.
  if (const std::optional<ADS::StrandedRoute> used = ClusterStillRouted(controller, names)) {
    OMBRIX_LOG(logger, kError, "%1 Cluster is still named: %2.", kClustersDeleteTag,
               Ombrix::StringUtil::LogSafe(used->Describe()));
    // A cluster still named by a route answers kInvalidOperation and removes nothing; the log
    // shows that route through LogSafe.
    return SendRestError(call.response, kInvalidOperation);
  }
  // Each form has its own removal. For a single name, a false result means the cluster was not
  // there, and the call answers 404.
  const bool removed = name == kListName  ? active.RemoveClusters(names)
                       : name == kAllName ? active.RemoveClusters()
                                          : active.RemoveCluster(name);
  if (!removed) {
    OMBRIX_LOG(logger, kError, "%1 Cluster %2 not found.", kClustersDeleteTag, name);
    call.response.SetStatus(ResponseCode::NotFound);
    return;
  }
  call.handler.CommitAndReply(call, std::string(kClustersDeleteTag) + " ");
}

// Virtual hosts.

void VirtualHostsDeleteHandler(const RestCall& call) {
  // DELETE virtual hosts with listener and source type in the query: "all" removes every virtual
  // host of the chain, and another name removes just that host, from both the active and the
  // auto-expire configuration.
  const Logger& logger = call.handler.GetLogger();
  const std::string name = ResourceName(call);
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  std::string listener;
  if (name.empty()) {
    return BadUrl(call, "[Quillproxy virtual_hosts REST DELETE Handler]", "Virtual host name is empty.");
  }
  if (!query) {
    return BadUrl(call, kVirtualHostsDeleteTag, "Bad URL. Missing listener & source_type value.");
  }
  if (!GetQueryParam(query, kListenerKey, listener)) {
    return BadUrl(call, kVirtualHostsDeleteTag, "Bad URL. Missing listener value.");
  }
  ConnectionSourceType type;
  if (!ReadSourceType(call, kVirtualHostsDeleteTag, query, type)) {
    return;
  }
  ConfigurationOwner& controller = ControllerOf(call);
  // The built-in items win the merge: their removal would never reach Envoy.
  const std::optional<std::string> builtin =
      RemovesBuiltinVirtualHost(controller, listener, type, name == kAllName ? std::nullopt : std::optional(name));
  // For "all" the built-in check gets nullopt, which covers every built-in host of the chain.
  if (builtin) {
    return RefuseOperation(call, kVirtualHostsDeleteTag, *builtin);
  }
  // One removal lambda serves both configurations, so they drop the same hosts.
  const auto remove = [&](ProxyConfiguration& configuration) {
    return name == kAllName ? configuration.RemoveVirtualHosts(listener, type)
                            : configuration.RemoveVirtualHost(listener, type, name);
  };
  // Only the active configuration decides the 404. The auto-expire copy may lack the host, and the
  // result of its removal is ignored.
  if (!remove(*controller.GetActiveConfiguration())) {
    OMBRIX_LOG(logger, kError, "[Quillproxy virtual_hosts REST DELETE Handler] Listener %1 or virtual host %2 not found.",
               listener, name);
    call.response.SetStatus(ResponseCode::NotFound);
    return;
  }
  // Ticket routes live in the auto-expire copies; their table entries go
  // with them, or they would hold their share of the tickets limit for good.
  ProxyConfiguration& autoExpire = *controller.GetAutoExpireConfiguration();
  // The route texts are read before remove(autoExpire), because afterwards those routes are gone.
  const std::vector<std::string> removedRoutes =
      ChainRouteTexts(autoExpire, listener, type, name == kAllName ? std::nullopt : std::optional<std::string>(name));
  remove(autoExpire);
  // Erases the ticket entries of the route texts gathered above.
  EraseTicketEntriesOfRemovedRoutes(controller.GetExpirableRouteResolver().GetRoutes(), removedRoutes, autoExpire);
  call.handler.CommitAndReply(call, std::string(kVirtualHostsDeleteTag) + " ");
}

// Routes.

void RoutesDeleteHandler(const RestCall& call) {
  // DELETE routes of one virtual host: "all" removes every route, "list" removes those whose match
  // texts a JSON body gives, and "route" removes the one given by uri.
  const Logger& logger = call.handler.GetLogger();
  const std::string name = ResourceName(call);
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  std::string listener, virtualHost, uri;
  if (name.empty()) {
    return BadUrl(call, kRoutesDeleteTag, "Route name is empty.");
  }
  if (!query) {
    return BadUrl(call, kRoutesDeleteTag, "Bad URL. Missing listener & source_type value.");
  }
  if (!GetQueryParam(query, kListenerKey, listener)) {
    return BadUrl(call, kRoutesDeleteTag, "Bad URL. Missing listener value.");
  }
  if (!GetQueryParam(query, kVirtualHostKey, virtualHost)) {
    return BadUrl(call, kRoutesDeleteTag, "Bad URL. Missing virtual_host value.");
  }
  ConnectionSourceType type;
  if (!ReadSourceType(call, kRoutesDeleteTag, query, type)) {
    return;
  }
  // uri is read for every form but required only for "route".
  const bool hasUri = GetQueryParam(query, kUriKey, uri);
  std::vector<std::string> uris;
  if (name == kListName) {
    std::optional<std::vector<std::string>> listed = ReadRouteMatchTexts(call, kRoutesDeleteTag);
    if (!listed) {
      return SendRestError(call.response, kInvalidJson);
    }
    uris = std::move(*listed);
  } else if (name != kAllName) {
    // Any name other than "list", "all" and "route" is a bad URL.
    if (name != kRouteName) {
      return BadUrl(call, kRoutesDeleteTag, "Bad URL. Special name route is not used.");
    }
    if (!hasUri) {
      return BadUrl(call, kRoutesDeleteTag, "Bad URL. Missing uri value for a route.");
    }
  }
  ConfigurationOwner& controller = ControllerOf(call);
  // The built-in items win the merge: their removal would never reach Envoy.
  const std::optional<std::string> builtin = RemovesBuiltinRoute(
      controller, listener, type, virtualHost,
      name == kAllName ? std::nullopt : std::optional(name == kListName ? uris : std::vector<std::string>{uri}));
  // The built-in check covers the routes the removal below touches: nullopt for "all", the body's
  // list for "list", or the single uri.
  if (builtin) {
    return RefuseOperation(call, kRoutesDeleteTag, *builtin);
  }
  ProxyConfiguration& autoExpire = *controller.GetAutoExpireConfiguration();
  // Ticket routes live in the auto-expire configuration; their table entries
  // go with them, and only theirs.
  std::vector<std::string> ticketEntries;
  // For "all", the match texts come from the auto-expire configuration before its routes are
  // removed.
  if (name == kAllName) {
    ticketEntries = RouteMatchTexts(autoExpire, listener, type, virtualHost);
  } else if (name == kListName) {
    // For "list", the ticket entries also include the query's uri when one was given.
    ticketEntries = uris;
    if (hasUri) {
      ticketEntries.push_back(uri);
    }
  } else {
    ticketEntries.push_back(uri);
  }
  const auto remove = [&](ProxyConfiguration& configuration) {
    if (name == kAllName) {
      return configuration.RemoveRoutes(listener, type, virtualHost);
    }
    if (name == kListName) {
      return configuration.RemoveRoutes(listener, type, virtualHost, uris);
    }
    return configuration.RemoveRoute(listener, type, virtualHost, uri);
  };
  // Both removals always run, and a route found in either configuration counts as removed.
  const bool fromActive = remove(*controller.GetActiveConfiguration());
  const bool fromAutoExpire = remove(autoExpire);
  // A route held only by the auto-expire copy, such as a ticket route, still counts as found and
  // reaches CommitAndReply.
  if (!fromActive && !fromAutoExpire) {
    OMBRIX_LOG(logger, kError, "%1 Listener %2, virtual host %3 or route %4 not found.", kRoutesDeleteTag, listener,
               virtualHost, uri);
    call.response.SetStatus(ResponseCode::NotFound);
    return;
  }
  // Ticket entries are erased only when the auto-expire configuration lost a route, so removing an
  // active-only route leaves the ticket table alone.
  if (fromAutoExpire) {
    ExpirableRoute::Routes& tickets = controller.GetExpirableRouteResolver().GetRoutes();
    for (const std::string& entry : ticketEntries) {
      tickets.erase(entry);
    }
  }
  call.handler.CommitAndReply(call, std::string(kRoutesDeleteTag) + " ");
}

// The system's own filters.

void ConnectionsPutHandler(const RestCall& call) {
  // PUT with action "close" and a route query value: decrements that ticket route's
  // opened-connection count. It changes no configuration, never calls CommitAndReply and answers
  // 204 on success.
  const Logger& logger = call.handler.GetLogger();
  const std::string action = ResourceName(call);
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  std::string route;
  if (action.empty()) {
    return BadUrl(call, kConnectionsTag, "Bad URL. Missing action.");
  }
  if (!query) {
    return BadUrl(call, kConnectionsTag, "Bad URL. Missing route value.");
  }
  // "close" is the only action; any other answers kInvalidUri.
  if (action != kCloseAction) {
    OMBRIX_LOG(logger, kError, "%1 Bad URL. Invalid action: %2.", kConnectionsTag, action);
    return SendRestError(call.response, kInvalidUri);
  }
  if (!GetQueryParam(query, kRouteKey, route)) {
    return BadUrl(call, kConnectionsTag, "Bad URL. Missing route value.");
  }
  ExpirableRoute::Routes& routes = ControllerOf(call).GetExpirableRouteResolver().GetRoutes();
  const auto found = routes.find(route);
  // An unknown route answers kRouteNotFound and changes nothing.
  if (found == routes.end()) {
    OMBRIX_LOG(logger, kError, "%1 Route %2 not found.", kConnectionsTag, route);
    return SendRestError(call.response, kRouteNotFound);
  }
  // A zero count is refused with kInvalidOperation, so the counter never goes below zero.
  if (found->second.openedConnections == 0) {
    OMBRIX_LOG(logger, kError, "%1 Trying to decrease a zero counter for route: %2.", kConnectionsTag, route);
    return SendRestError(call.response, kInvalidOperation);
  }
  --found->second.openedConnections;
  call.response.SetStatus(ResponseCode::NoContent);
}

void TicketGetHandler(const RestCall& call) {
  // GET with prefix and uri query values: resolves them against the ticket table and answers the
  // matched cluster's Envoy text, or the status code the resolver chose.
  const Logger& logger = call.handler.GetLogger();
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  std::string prefix, uri;
  if (!query) {
    // The lookups log their bad URLs at kVerbose, not at the error level the change handlers use.
    return BadUrl(call, kTicketTag, "Bad URL. Missing query.", kVerbose);
  }
  if (!GetQueryParam(query, kPrefixKey, prefix)) {
    return BadUrl(call, kTicketTag, "Bad URL. Missing prefix value.", kVerbose);
  }
  if (!GetQueryParam(query, kUriKey, uri)) {
    return BadUrl(call, kTicketTag, "Bad URL. Missing uri value.", kVerbose);
  }
  const RouteResolveResult result = ControllerOf(call).GetExpirableRouteResolver().Resolve({prefix, uri});
  // The result holds either a ResponseCode, answered as a bare status with no body, or a Cluster.
  if (const auto* status = std::get_if<ResponseCode>(&result)) {
    OMBRIX_LOG(logger, kVerbose, "%1 Can't resolve prefix=\"%2\" uri=\"%3\" error={%4 : \"%5\"}", kTicketTag, prefix,
               uri, static_cast<int>(*status), StatusReason(*status));
    call.response.SetStatus(*status);
    return;
  }
  SendJsonBody(call.response, EnvoyClusterText(std::get<Ombrix::Http::Cluster>(result)));
}

void ExtRouterGetCluster(const RestCall& call) {
  // Works like TicketGetHandler, but reads only uri and asks the external router with an empty
  // prefix.
  const Logger& logger = call.handler.GetLogger();
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  std::string uri;
  if (!query) {
    return BadUrl(call, kExtRouterTag, "Bad URL. Missing query.", kVerbose);
  }
  if (!GetQueryParam(query, kUriKey, uri)) {
    return BadUrl(call, kExtRouterTag, "Bad URL. Missing uri value.", kVerbose);
  }
  const RouteResolveResult result = ControllerOf(call).GetExternalRouter().Resolve({std::string(), uri});
  if (const auto* status = std::get_if<ResponseCode>(&result)) {
    OMBRIX_LOG(logger, kVerbose, "%1 Can't resolve uri=\"%2\" error={%3 : \"%4\"}", kExtRouterTag, uri,
               static_cast<int>(*status), StatusReason(*status));
    call.response.SetStatus(*status);
    return;
  }
  SendJsonBody(call.response, EnvoyClusterText(std::get<Ombrix::Http::Cluster>(result)));
}

void AddConfigurationResources(RestResources& resources) {
  // Stores all eleven handlers in the table; the cluster, virtual host and route PUT writers are
  // the ones that read JSON bodies.
  resources.externalRouterLookup = ExtRouterGetCluster;
  resources.ticketLookup = TicketGetHandler;
  resources.releaseConnections = ConnectionsPutHandler;
  resources.putDomains = DomainsPutHandler;
  resources.putClusters = ClustersPutHandler;
  resources.putVirtualHosts = VirtualHostsPutHandler;
  resources.putRoutes = RoutesPutHandler;
  resources.deleteDomains = DomainsDeleteHandler;
  resources.deleteClusters = ClustersDeleteHandler;
  resources.deleteVirtualHosts = VirtualHostsDeleteHandler;
  resources.deleteRoutes = RoutesDeleteHandler;
}

}  // namespace Rest
}  // namespace QuillProxy
