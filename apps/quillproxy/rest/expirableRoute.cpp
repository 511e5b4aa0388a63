/*
 * Keeps single-use tickets per expirable route and answers lookups with them. Each route's ticket
 * vector stays sorted by cluster name: AddTicket inserts at the lower_bound position, and purging
 * removes expired tickets without reordering. Resolve relies on that order for a binary search.
 * Expired tickets are purged across all routes at the start of Resolve, and in AddTicket only when
 * the route already exists.
 */
#include "apps/quillproxy/rest/expirableRoute.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace QuillProxy {
namespace ExpirableRoute {

namespace {

using Ombrix::Http::AddRouteResult;
using Ombrix::Logging::kInfo;
using Ombrix::Logging::kVerbose;

// Ticket-first comparator for lower_bound, by cluster name.
bool NameLess(const Ticket& ticket, const std::string& name) { return ticket.cluster.name < name; }
// Name-first comparator for upper_bound, by the same ordering.
bool NameGreater(const std::string& name, const Ticket& ticket) { return name < ticket.cluster.name; }

// A ticket name matches the uri itself and everything below it, not a
// longer sibling: /app admits /app and /app/x but not /apple.
bool TicketMatches(const std::string& name, const std::string& uri) {
  // The length test rejects a longer sibling. With name "/app", "/app" matches on length, "/app/x"
  // matches because '/' follows, and "/apple" fails.
  return uri.compare(0, name.size(), name) == 0 && (uri.size() == name.size() || uri[name.size()] == '/');
}

}  // namespace

Clock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

void PurgeExpiredTickets(Routes& routes, TimePoint now) {
  for (auto& entry : routes) {
    auto& tickets = entry.second.tickets;
    // remove_if keeps the relative order of the survivors, so the sorted-by-name invariant holds.
    tickets.erase(std::remove_if(tickets.begin(), tickets.end(),
                                 [now](const Ticket& ticket) { return ticket.expiry <= now; }),
                  tickets.end());
  }
}

bool CheckTicketsLimits(const Ombrix::Logging::Logger& logger, const Routes& routes, const std::string& routeName,
                        size_t ticketCount, uint32_t oldTicketsLimit, uint32_t newTicketsLimit,
                        uint16_t newConnectionsLimit, bool isNewRoute) {
  // Wide enough that no sum of 32-bit limits wraps.
  uint64_t sum = 0;
  for (const auto& entry : routes) sum += entry.second.ticketsLimit;
  // The sum includes this route's own old limit, which is subtracted with a clamp so it cannot
  // underflow. For example, limits of 3000 and 2000, where this route is the 2000, give othersSum
  // 3000; a new limit of 4000 then gives 7000, within the global limit, and 4000 is within the
  // per-route 5000.
  const uint64_t othersSum = sum - std::min<uint64_t>(sum, oldTicketsLimit);
  if (othersSum + newTicketsLimit > kGlobalTicketsLimit || newTicketsLimit > kRouteTicketsLimit) {
    OMBRIX_LOG(logger, kInfo,
               "[Add ticket] The tickets limit of \"%1\" can't be increased from %2 to %3.Conflict with the global "
               "tickets limit: %4 or per route tickets limit: %5. Sum of all tickets limits except this route: %6",
               routeName, oldTicketsLimit, newTicketsLimit, kGlobalTicketsLimit, kRouteTicketsLimit, othersSum);
    return false;
  }
  // Only a new route must have nonzero limits; an existing route may be given a connections limit
  // of 0.
  if (isNewRoute) {
    if (newTicketsLimit == 0) {
      OMBRIX_LOG(logger, kVerbose, "[Add ticket] You try to add an expirable route \"%1\" with tickets limit %2.",
                 routeName, newTicketsLimit);
      return false;
    }
    if (newConnectionsLimit == 0) {
      OMBRIX_LOG(logger, kVerbose,
                 "[Add ticket] You try to add an expirable route \"%1\" with connections limit %2.", routeName,
                 newConnectionsLimit);
      return false;
    }
    return true;
  }
  // Strictly greater, because the ticket being added is not counted yet: 4 tickets allow a limit
  // of 5, but 5 tickets with limit 5 are refused.
  if (newTicketsLimit > ticketCount) return true;
  OMBRIX_LOG(logger, kVerbose,
             "[Add ticket] Ticket can't be added for route \"%1\". The route has %2 tickets, but you try to set "
             "tickets limit to: %3",
             routeName, ticketCount, newTicketsLimit);
  return false;
}

AddRouteResult AddTicket(const Ombrix::Logging::Logger& logger, Routes& routes, const std::string& routeName,
                         Ticket ticket, uint32_t ticketsLimit, uint16_t connectionsLimit, const Clock& clock) {
  // Copied before the ticket is moved into the vector, for the log line at the end.
  const std::string ticketName = ticket.cluster.name;
  auto found = routes.find(routeName);
  if (found != routes.end()) {
    // Purging first keeps expired tickets out of the count and out of the duplicate check.
    PurgeExpiredTickets(routes, clock());
    RouteTickets& route = found->second;
    // One search gives both the duplicate test and the insertion point that keeps the vector
    // sorted.
    auto position = std::lower_bound(route.tickets.begin(), route.tickets.end(), ticketName, NameLess);
    if (position != route.tickets.end() && position->cluster.name == ticketName) {
      OMBRIX_LOG(logger, kVerbose, "[Add ticket] Ticket with name \"%1\" already exists for route \"%2\"",
                 ticketName, routeName);
      return AddRouteResult::CONFLICT;
    }
    if (!CheckTicketsLimits(logger, routes, routeName, route.tickets.size(), route.ticketsLimit, ticketsLimit,
                            connectionsLimit, false)) {
      return AddRouteResult::NOT_MODIFIED;
    }
    // Limits change only after every check has passed, so a refusal leaves the route untouched.
    route.ticketsLimit = ticketsLimit;
    route.connectionsLimit = connectionsLimit;
    route.tickets.insert(position, std::move(ticket));
  } else {
    // A new route has no tickets and no old limit, so othersSum is the sum over every existing
    // route.
    if (!CheckTicketsLimits(logger, routes, routeName, 0, 0, ticketsLimit, connectionsLimit, true)) {
      return AddRouteResult::NOT_MODIFIED;
    }
    RouteTickets route;
    route.tickets.push_back(std::move(ticket));
    route.ticketsLimit = ticketsLimit;
    route.connectionsLimit = connectionsLimit;
    routes.emplace(routeName, std::move(route));
  }
  OMBRIX_LOG(logger, kVerbose, "[Add ticket] Ticket with name \"%1\" is added to route \"%2\"", ticketName,
             routeName);
  return AddRouteResult::CHANGED;
}

ExpirableRouteResolver::ExpirableRouteResolver(Ombrix::Ref<Ombrix::Logging::Logger> logger, Clock clock)
    : mLogger(std::move(logger)), mClock(std::move(clock)) {}

RouteResolveResult ExpirableRouteResolver::Resolve(const RouteResolveQuery& query) {
  // Expired tickets are dropped before lookup, so a ticket at or past its expiry is never handed
  // out.
  PurgeExpiredTickets(mRoutes, mClock());
  const auto found = mRoutes.find(query.prefix);
  if (found == mRoutes.end()) {
    OMBRIX_LOG(*mLogger, kVerbose, "[ExpirableRouteResolver] Route \"%1\" doesn't exist or is not expirable",
               query.prefix);
    return Ombrix::Http::ResponseCode::NotFound;
  }
  RouteTickets& route = found->second;
  // At or above: a limit lowered below the open count takes effect at once.
  if (route.openedConnections >= route.connectionsLimit) {
    OMBRIX_LOG(*mLogger, kVerbose, "[ExpirableRouteResolver] Too many opened connections to route \"%1\", limit is %2",
               query.prefix, route.connectionsLimit);
    return Ombrix::Http::ResponseCode::TooManyRequests;
  }
  if (!route.tickets.empty()) {
    // One binary search: only the nearest name at or below the uri is tried.
    auto candidate = std::upper_bound(route.tickets.begin(), route.tickets.end(), query.uri, NameGreater);
    if (candidate != route.tickets.begin()) candidate = std::prev(candidate);
    if (TicketMatches(candidate->cluster.name, query.uri)) {
      // The cluster is moved out before its ticket is erased. It is returned renamed to prefix
      // plus uri, and the route's open-connection count goes up by one.
      Ombrix::Http::Cluster cluster = std::move(candidate->cluster);
      route.tickets.erase(candidate);
      ++route.openedConnections;
      cluster.name = query.prefix + query.uri;
      return cluster;
    }
    OMBRIX_LOG(*mLogger, kVerbose, "[Get ticket] There is no match ticket for uri: \"%1\" ", query.uri);
  }
  OMBRIX_LOG(*mLogger, kVerbose, "[ExpirableRouteResolver] There is no ticket for \"%1\" with match uri: \"%2\"",
             query.prefix, query.uri);
  return Ombrix::Http::ResponseCode::NotFound;
}

}  // namespace ExpirableRoute
}  // namespace QuillProxy
