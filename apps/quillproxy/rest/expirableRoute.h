// Expirable routes: routes of the auto-expire configuration that admit a
// request only by a single-use ticket, within a ticket limit per route and
// overall, and a limit of connections open at once.
//
// Everything here runs on the serial work queue; the routes map has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/quillproxy/rest/routeResolver.h"
#include "ombrix/http/clusterRecords.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"

namespace QuillProxy {
namespace ExpirableRoute {

using TimePoint = std::chrono::steady_clock::time_point;
// The monotonic clock; tests pass their own to control expiry.
using Clock = std::function<TimePoint()>;
Clock SteadyClock();

inline constexpr uint32_t kGlobalTicketsLimit = 100000;
inline constexpr uint32_t kRouteTicketsLimit = 5000;

// Admits one request whose uri the cluster's name (a uri prefix) matches.
struct Ticket {
  Ombrix::Http::Cluster cluster;
  TimePoint expiry;
};

struct RouteTickets {
  std::vector<Ticket> tickets;  // sorted by cluster name, names unique
  uint32_t ticketsLimit = 0;
  uint16_t connectionsLimit = 0;
  uint16_t openedConnections = 0;
};

// By route name.
using Routes = std::unordered_map<std::string, RouteTickets>;

// Adds the ticket to the route, creating the route with its first ticket;
// the route takes the given limits. CHANGED when added, NOT_MODIFIED when the
// limits refuse it, CONFLICT when the route holds a ticket of that name.
// A refusal leaves the route as it was.
Ombrix::Http::AddRouteResult AddTicket(const Ombrix::Logging::Logger& logger, Routes& routes,
                                       const std::string& routeName, Ticket ticket, uint32_t ticketsLimit,
                                       uint16_t connectionsLimit, const Clock& clock);

// Whether routeName may hold newTicketsLimit tickets, given its current
// ticket count and limit, against the per-route and the global limits.
bool CheckTicketsLimits(const Ombrix::Logging::Logger& logger, const Routes& routes, const std::string& routeName,
                        size_t ticketCount, uint32_t oldTicketsLimit, uint32_t newTicketsLimit,
                        uint16_t newConnectionsLimit, bool isNewRoute);

// Drops every ticket that expired at or before now; routes stay.
void PurgeExpiredTickets(Routes& routes, TimePoint now);

// Answers the REST ticket lookup: the prefix names the route.
class ExpirableRouteResolver : public RouteResolver {
public:
  explicit ExpirableRouteResolver(Ombrix::Ref<Ombrix::Logging::Logger> logger, Clock clock = SteadyClock());

  // Uses up the one ticket that matches the uri and counts the connection;
  // NotFound without such a ticket, TooManyRequests at the connections limit.
  RouteResolveResult Resolve(const RouteResolveQuery& query) override;

  Routes& GetRoutes() { return mRoutes; }
  const Routes& GetRoutes() const { return mRoutes; }
  const Clock& GetClock() const { return mClock; }

private:
  const Ombrix::Ref<Ombrix::Logging::Logger> mLogger;
  const Clock mClock;
  Routes mRoutes;
};

}  // namespace ExpirableRoute
}  // namespace QuillProxy
