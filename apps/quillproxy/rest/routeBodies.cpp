// The virtual-host and route writers, which read a JSON body.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "apps/quillproxy/ads/changeGate.h"
#include "apps/quillproxy/rest/changeGateReply.h"
#include "apps/quillproxy/rest/autoExpireCopies.h"
#include "apps/quillproxy/rest/builtinItemChecks.h"
#include "apps/quillproxy/rest/configurationResources.h"
#include "apps/quillproxy/rest/json/routeJson.h"
#include "apps/quillproxy/rest/resourceChecks.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {
namespace Rest {

using namespace Ombrix::Http;
using Ombrix::Logging::kError;
using Ombrix::Logging::kInfo;
using Ombrix::Logging::kVerbose;

namespace {

constexpr char kVirtualHostsPutTag[] = "[Quillproxy virtual hosts REST PUT Handler]";
constexpr char kRoutesPutTag[] = "[Quillproxy routes REST PUT Handler]";
// Resource name that puts a whole map; any other name puts a single item.
constexpr char kAllName[] = "all";
// Resource name for one route; RoutesPutHandler refuses every name but this and "all".
constexpr char kRouteName[] = "route";

// Refuses (code 12) a route that names a cluster no configuration has:
// Envoy would refuse the whole listener for it.
bool RoutesNameKnownClusters(const RestCall& call, std::string_view tag, const RouteMap& routes) {
  // UnknownRouteCluster looks in all four configurations, so a cluster held in any of them passes.
  if (const std::optional<std::string> unknown = UnknownRouteCluster(ControllerOf(call), routes)) {
    OMBRIX_LOG(call.handler.GetLogger(), kError, "%1 Invalid routes content: cluster %2 does not exist.", tag,
               *unknown);
    SendRestError(call.response, kInvalidJson);
    return false;
  }
  return true;
}

// Refuses (code 14) a route under a built-in route's key with other content:
// the built-in one wins the merge, so it would never reach Envoy.
bool KeepsBuiltinRoutes(const RestCall& call, const std::string& listener, ConnectionSourceType type,
                        const std::string& virtualHost, const RouteMap& routes) {
  // A non-empty reason means some route under a built-in key differs from it; RefuseOperation logs
  // it and replies.
  if (const std::optional<std::string> reason =
          AltersBuiltinRoute(ControllerOf(call), listener, type, virtualHost, routes)) {
    RefuseOperation(call, kRoutesPutTag, *reason);
    return false;
  }
  return true;
}

// Held-back saved routes are neither shown nor sent to Envoy: a route put
// under the key of one takes its place, whatever the replace flag says.
// The other routes of its match text stay.
void DropHeldRoutesUnder(ConfigurationOwner& controller, const std::string& listener, ConnectionSourceType type,
                         const std::string& virtualHost, const RouteMap& incoming) {
  const std::shared_ptr<const ADS::HeldBackRoutes> heldBack = controller.GetHeldBackRoutes();
  // No held-back set, or none current, means there is nothing to drop.
  const std::shared_ptr<const ADS::HeldBackRoutes::Held> held = heldBack ? heldBack->Current() : nullptr;
  if (!held || held->listeners.count(listener) == 0) {
    return;
  }
  ProxyConfiguration& active = *controller.GetActiveConfiguration();
  const std::optional<VirtualHostMap> hosts = ChainVirtualHosts(active, listener, type);
  // The default iterator is never used: the next test checks hosts before comparing.
  const auto host = hosts ? hosts->find(virtualHost) : VirtualHostMap::const_iterator();
  if (!hosts || host == hosts->end()) {
    return;
  }
  const RouteMap& routes = host->second.routes;
  // A saved route goes only when the incoming map has its key and the held-back set holds it for
  // this listener.
  const auto replaced = [&](const RouteKey& key, const Route& route) {
    return incoming.count(key) != 0 && held->Holds(listener, route);
  };
  // The set keeps each match text once, so each text is removed once below.
  std::set<std::string> texts;
  for (const auto& [key, route] : routes) {
    if (replaced(key, route)) {
      texts.insert(route.match.Text());
    }
  }
  // The model removes by match text: the others of the text go back.
  for (const std::string& text : texts) {
    RouteMap others;
    // Example: text "/a" has held route K1, which is replaced, and route K2, which is not;
    // RemoveRoute drops both, then AddRoutes puts K2 back without replace.
    for (const auto& [key, route] : routes) {
      if (route.match.Text() == text && !replaced(key, route)) {
        others.emplace(key, route);
      }
    }
    active.RemoveRoute(listener, type, virtualHost, text);
    if (!others.empty()) {
      active.AddRoutes(listener, type, virtualHost, std::move(others), false);
    }
  }
}

// A copy of a ticket route's data, taken before the route is moved into a configuration.
struct TicketOfRoute {
  std::string routeName;  // the route's match path
  ExpirableRoute::Ticket ticket;
  uint32_t ticketsLimit;
  uint16_t connectionsLimit;
};

// Dereferences route.ticket, so callers call it only for a route that has one; absent limits
// become 0.
TicketOfRoute TicketOf(const Route& route) {
  return {route.match.Text(), ExpirableRoute::Ticket{route.ticket->cluster, route.ticket->expiry},
          route.tickets_limit.value_or(0), route.expirable_connections_limit.value_or(0)};
}

// Registers the ticket; false, logged with the route, when the limits refuse it.
bool RegisterTicket(const RestCall& call, const TicketOfRoute& entry) {
  ExpirableRoute::ExpirableRouteResolver& resolver = ControllerOf(call).GetExpirableRouteResolver();
  const AddRouteResult result =
      ExpirableRoute::AddTicket(call.handler.GetLogger(), resolver.GetRoutes(), entry.routeName, entry.ticket,
                                entry.ticketsLimit, entry.connectionsLimit, resolver.GetClock());
  // Only NOT_MODIFIED counts as refused; any other result is taken as registered.
  if (result == AddRouteResult::NOT_MODIFIED) {
    OMBRIX_LOG(call.handler.GetLogger(), kError, "%1 The ticket %2 of route %3 is refused by the tickets limits.",
               kRoutesPutTag, entry.ticket.cluster.name, entry.routeName);
    return false;
  }
  return true;
}

}  // namespace

void VirtualHostsPutHandler(const RestCall& call) {
  const Logger& logger = call.handler.GetLogger();
  // A path that cannot be decoded also gives an empty name and meets the first refusal.
  const std::string name = ResourceName(call);
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  std::string listener;
  // The order of checks sets which error the caller sees: name, query, listener, source type, then
  // body.
  if (name.empty()) {
    return BadUrl(call, kVirtualHostsPutTag, "Bad URL. Missing virtual host name.");
  }
  if (!query) {
    return BadUrl(call, kVirtualHostsPutTag, "Bad URL. Missing listener & source_type value.");
  }
  if (!GetQueryParam(query, kListenerKey, listener)) {
    return BadUrl(call, kVirtualHostsPutTag, "Bad URL. Missing listener value.");
  }
  ConnectionSourceType type;
  if (!ReadSourceType(call, kVirtualHostsPutTag, query, type)) {
    return;
  }
  rapidjson::Document document;
  if (!ReadBody(call, kVirtualHostsPutTag, document)) {
    return SendRestError(call.response, kInvalidJson);
  }
  VirtualHostMap hosts;
  // The URL name only chooses single or all; a single host is keyed by the name in its body.
  if (name != kAllName) {
    VirtualHost host;
    if (!Json::VirtualHostFromJson(&logger, document, host)) {
      OMBRIX_LOG(logger, kError, "%1 Invalid virtual host content.", kVirtualHostsPutTag);
      return SendRestError(call.response, kInvalidJson);
    }
    hosts.emplace(host.name, std::move(host));
  } else if (!Json::VirtualHostsFromJson(&logger, document, hosts)) {
    OMBRIX_LOG(logger, kError, "%1 Invalid virtual hosts content.", kVirtualHostsPutTag);
    return SendRestError(call.response, kInvalidJson);
  }
  ConfigurationOwner& controller = ControllerOf(call);
  // Every host is checked before anything changes, so one bad route refuses the whole body.
  for (const auto& [hostName, host] : hosts) {
    for (const auto& [key, route] : host.routes) {
      // A ticket needs the ticket table, which only the routes resource keeps.
      if (route.ticket) {
        OMBRIX_LOG(logger, kError,
                   "%1 Invalid virtual host content: route %2 of %3 carries a ticket; tickets are added through "
                   "the routes resource.",
                   kVirtualHostsPutTag, route.match.Text(), hostName);
        return SendRestError(call.response, kInvalidJson);
      }
    }
    if (!RoutesNameKnownClusters(call, kVirtualHostsPutTag, host.routes)) {
      return;
    }
  }
  const ADS::ChangePlace place = GatePlace(call, listener, type);
  if (!PassesGate(call, kVirtualHostsPutTag,
                  name == kAllName ? ADS::CheckVirtualHosts(hosts, place)
                                   : ADS::CheckVirtualHost(hosts.begin()->second, place))) {
    return;
  }
  // The same flag drives the built-in check, the domain clash check and both adds, so they judge
  // the same change.
  const bool replace = IsReplaceSet(query);
  // The built-in virtual hosts win the merge: what one loses here would
  // still reach Envoy, and a domain they serve is theirs.
  if (const std::optional<std::string> reason = AltersBuiltinVirtualHost(controller, listener, type, hosts, replace)) {
    return RefuseOperation(call, kVirtualHostsPutTag, *reason);
  }
  if (const std::optional<std::string> reason = TakesBuiltinDomain(controller, listener, type, hosts)) {
    OMBRIX_LOG(logger, kError, "%1 Invalid virtual host content: %2.", kVirtualHostsPutTag,
               Ombrix::StringUtil::LogSafe(*reason));
    return SendRestError(call.response, kInvalidJson);
  }
  ProxyConfiguration& active = *controller.GetActiveConfiguration();
  // Envoy serves each domain once per route table and refuses the listener
  // otherwise; every built-in connection manager already has "*".
  if (const std::optional<std::string> domain = ClashingDomain(active, listener, type, hosts, replace)) {
    OMBRIX_LOG(logger, kError, "%1 Invalid virtual host content: domain %2 is served already on listener %3.",
               kVirtualHostsPutTag, *domain, listener);
    return SendRestError(call.response, kInvalidJson);
  }
  // content is taken by value so the add can run on active with a copy of hosts and then on the
  // auto-expire configuration with the moved original.
  const auto add = [&](ProxyConfiguration& configuration, VirtualHostMap content) {
    if (name != kAllName) {
      return configuration.AddVirtualHost(listener, type, std::move(content.begin()->second), replace);
    }
    return configuration.AddVirtualHosts(listener, type, std::move(content), replace);
  };
  // A failed add on the active configuration means the listener, chain or host is missing; it
  // answers 404 before the auto-expire configuration is touched.
  if (!add(active, hosts)) {
    OMBRIX_LOG(logger, kError, "%1 Listener %2 or source_type %3 not found.", kVirtualHostsPutTag, listener,
               SourceTypeName(type));
    call.response.SetStatus(ResponseCode::NotFound);
    return;
  }
  // A replaced auto-expire copy takes its ticket routes with it, and they
  // take their ticket-table entries.
  ProxyConfiguration& autoExpire = *controller.GetAutoExpireConfiguration();
  std::vector<std::string> replacedRoutes;
  // The texts are gathered before the add below replaces the hosts; without replace nothing is
  // removed, so no ticket entries go.
  if (replace) {
    for (const auto& [hostName, host] : hosts) {
      for (std::string& text : ChainRouteTexts(autoExpire, listener, type, hostName)) {
        replacedRoutes.push_back(std::move(text));
      }
    }
  }
  // The result of this add is not checked.
  add(autoExpire, std::move(hosts));
  EraseTicketEntriesOfRemovedRoutes(controller.GetExpirableRouteResolver().GetRoutes(), replacedRoutes, autoExpire);
  // Both configurations are changed by now; the commit and the reply are left to the handler.
  call.handler.CommitAndReply(call, std::string(kVirtualHostsPutTag) + " ");
}

void RoutesPutHandler(const RestCall& call) {
  const Logger& logger = call.handler.GetLogger();
  const std::string name = ResourceName(call);
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  std::string listener, virtualHost;
  if (name.empty()) {
    return BadUrl(call, kRoutesPutTag, "Bad URL.");
  }
  if (!query) {
    return BadUrl(call, kRoutesPutTag, "Bad URL. Missing listener & source_type & virtual_host values.", kVerbose);
  }
  if (!GetQueryParam(query, kListenerKey, listener)) {
    return BadUrl(call, kRoutesPutTag, "Bad URL. Missing listener value.");
  }
  if (!GetQueryParam(query, kVirtualHostKey, virtualHost)) {
    return BadUrl(call, kRoutesPutTag, "Bad URL. Missing virtual_host value.");
  }
  // This comes after the query checks, so a wrong name without a query gets the query message.
  if (name != kAllName && name != kRouteName) {
    return BadUrl(call, kRoutesPutTag, "Bad URL. Special name route is not used.");
  }
  ConnectionSourceType type;
  if (!ReadSourceType(call, kRoutesPutTag, query, type)) {
    return;
  }
  rapidjson::Document document;
  if (!ReadBody(call, kRoutesPutTag, document)) {
    return SendRestError(call.response, kInvalidJson);
  }
  ConfigurationOwner& controller = ControllerOf(call);
  ProxyConfiguration& active = *controller.GetActiveConfiguration();
  ProxyConfiguration& autoExpire = *controller.GetAutoExpireConfiguration();
  // Stays NOT_FOUND only when the add below reaches no listener, chain or host.
  AddRouteResult result = AddRouteResult::NOT_FOUND;
  if (name == kRouteName) {
    Route route = Json::RouteFromJson(&logger, document);
    // RouteFromJson returns a route either way; an empty match text is taken as a body that is not
    // one route.
    if (route.match.Text().empty()) {
      OMBRIX_LOG(logger, kError, "%1 Invalid route content.", kRoutesPutTag);
      return SendRestError(call.response, kInvalidJson);
    }
    RouteMap single;
    single.emplace(route.match.key(), route);
    // The checks run in order and the first that fails has already replied, so a later one does
    // not run.
    if (!RoutesNameKnownClusters(call, kRoutesPutTag, single) ||
        !KeepsBuiltinRoutes(call, listener, type, virtualHost, single) ||
        !PassesGate(call, kRoutesPutTag, ADS::CheckRoutes(single, virtualHost, GatePlace(call, listener, type)))) {
      return;
    }
    // Runs only after every check passed, so a refused request leaves held-back routes in place.
    DropHeldRoutesUnder(controller, listener, type, virtualHost, single);
    // The ticket data is copied now, since the route is moved into a configuration on the next
    // line.
    const std::optional<TicketOfRoute> ticket = route.ticket ? std::optional(TicketOf(route)) : std::nullopt;
    // Ticket routes live in the auto-expire configuration only.
    result = (ticket ? autoExpire : active).AddRoute(listener, type, virtualHost, std::move(route));
    // The route stays added when its ticket is refused; the reply becomes 304 Not Modified.
    if (result != AddRouteResult::NOT_FOUND && ticket && !RegisterTicket(call, *ticket)) {
      result = AddRouteResult::NOT_MODIFIED;
    }
  } else {
    RouteMap routes;
    if (!Json::RoutesFromJson(&logger, document, routes)) {
      OMBRIX_LOG(logger, kError, "%1 Invalid routes content.", kRoutesPutTag);
      return SendRestError(call.response, kInvalidJson);
    }
    if (!RoutesNameKnownClusters(call, kRoutesPutTag, routes) ||
        !KeepsBuiltinRoutes(call, listener, type, virtualHost, routes) ||
        !PassesGate(call, kRoutesPutTag, ADS::CheckRoutes(routes, virtualHost, GatePlace(call, listener, type)))) {
      return;
    }
    DropHeldRoutesUnder(controller, listener, type, virtualHost, routes);
    const bool replace = IsReplaceSet(query);
    std::vector<TicketOfRoute> tickets;
    RouteMap plain;
    RouteMap ticketed;
    const size_t total = routes.size();
    for (auto& [key, route] : routes) {
      if (route.ticket) {
        tickets.push_back(TicketOf(route));
        ticketed.emplace(key, std::move(route));
      } else {
        plain.emplace(key, std::move(route));
      }
    }
    if (ticketed.empty()) {
      result = active.AddRoutes(listener, type, virtualHost, std::move(plain), replace);
    } else if (plain.empty()) {
      result = autoExpire.AddRoutes(listener, type, virtualHost, std::move(ticketed), replace);
    } else if (ticketed.size() <= total / 2) {
      const AddRouteResult first = active.AddRoutes(listener, type, virtualHost, std::move(plain), replace);
      const AddRouteResult second = autoExpire.AddRoutes(listener, type, virtualHost, std::move(ticketed), replace);
      // EvaluateResultConfigs merges the two results in the order the configurations were changed.
      result = EvaluateResultConfigs(first, second);
    } else {
      const AddRouteResult first = autoExpire.AddRoutes(listener, type, virtualHost, std::move(ticketed), replace);
      const AddRouteResult second = active.AddRoutes(listener, type, virtualHost, std::move(plain), replace);
      result = EvaluateResultConfigs(first, second);
    }
    if (result != AddRouteResult::NOT_FOUND) {
      // A refused ticket is reported, as for a single route, not dropped.
      bool refused = false;
      for (const TicketOfRoute& ticket : tickets) {
        // RegisterTicket sits left of ||, so every ticket is tried even after one is refused.
        refused = !RegisterTicket(call, ticket) || refused;
      }
      if (refused) {
        result = AddRouteResult::NOT_MODIFIED;
      }
    }
  }
  switch (result) {
    case AddRouteResult::NOT_FOUND:
      OMBRIX_LOG(logger, kError, "%1 Listener %2, source_type %3 or virtual_host %4 not found.", kRoutesPutTag,
                 listener, SourceTypeName(type), virtualHost);
      call.response.SetStatus(ResponseCode::NotFound);
      return;
    case AddRouteResult::NOTHING_TO_SAVE:
      // Nothing changed, so 204 without a commit.
      call.response.SetStatus(ResponseCode::NoContent);
      return;
    case AddRouteResult::CHANGED:
      // Only CHANGED commits the configurations and replies through the handler.
      call.handler.CommitAndReply(call, std::string(kRoutesPutTag) + " ");
      return;
    case AddRouteResult::NOT_MODIFIED:
      call.response.SetStatus(ResponseCode::NotModified);
      return;
    case AddRouteResult::CONFLICT:
      // CONFLICT arises from the adds when the ticket name is already there; it answers 409.
      OMBRIX_LOG(logger, kInfo, "%1 This ticket name already exists for the route", kRoutesPutTag);
      call.response.SetStatus(ResponseCode::Conflict);
      return;
  }
}

// Sends no reply on failure; the caller answers the nullopt.
std::optional<std::vector<std::string>> ReadRouteMatchTexts(const RestCall& call, std::string_view tag) {
  rapidjson::Document document;
  RouteMap routes;
  if (!ReadBody(call, tag, document) || !Json::RoutesFromJson(&call.handler.GetLogger(), document, routes)) {
    OMBRIX_LOG(call.handler.GetLogger(), kError, "%1 Invalid json received.", tag);
    return std::nullopt;
  }
  std::vector<std::string> texts;
  // Texts come in route-key order; two keys with the same match text give that text twice.
  for (const auto& entry : routes) {
    texts.push_back(entry.second.match.Text());
  }
  return texts;
}

}  // namespace Rest
}  // namespace QuillProxy
