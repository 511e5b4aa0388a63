/*
 * These tests cover expirable routes. AddTicket stores a named ticket, holding a cluster and an
 * expiry time, on a route under per-route, global and connection limits. The resolver hands out a
 * matching ticket's cluster once, counting an opened connection. The fixture owns a logger, a
 * manual clock and the resolver; Add passes the resolver's own routes and clock to AddTicket.
 * Checks read the routes map directly, change openedConnections by hand, and search captured log
 * lines.
 */
#include "apps/quillproxy/rest/expirableRoute.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testSupport.h"

namespace {

using namespace QuillProxy;
using namespace QuillProxy::ExpirableRoute;
using Ombrix::Http::AddRouteResult;
using std::chrono::seconds;

// A connect timeout of 7 s lets a test check that a resolved cluster keeps the ticket's other
// settings while its name becomes route plus URI.
Ombrix::Http::Cluster NamedCluster(const std::string& name) {
  Ombrix::Http::Cluster cluster;
  cluster.name = name;
  cluster.connect_timeout = seconds(7);
  return cluster;
}

// A clock that moves only when the test says so.
struct ManualClock {
  TimePoint now{seconds(1000)};
  // The lambda holds this, so the ManualClock must outlive every copy of the returned clock.
  Clock AsClock() {
    return [this] { return now; };
  }
};

class ExpirableRouteTest : public ::testing::Test {
protected:
  // The ticket expires at the manual clock's now plus lifetime, 120 s unless given.
  AddRouteResult Add(const std::string& route, const std::string& ticket, uint32_t ticketsLimit,
                     uint16_t connectionsLimit, seconds lifetime = seconds(120)) {
    return AddTicket(*mLogger, mResolver.GetRoutes(), route, Ticket{NamedCluster(ticket), mClock.now + lifetime},
                     ticketsLimit, connectionsLimit, mResolver.GetClock());
  }

  RouteResolveResult Resolve(const std::string& route, const std::string& uri) {
    return mResolver.Resolve(RouteResolveQuery{route, uri});
  }

  // Names come back in the order the route stores its tickets.
  std::vector<std::string> TicketNames(const std::string& route) {
    std::vector<std::string> names;
    for (const Ticket& ticket : mResolver.GetRoutes().at(route).tickets) names.push_back(ticket.cluster.name);
    return names;
  }

  // Both level and whole message must match exactly.
  bool HasLine(int level, const std::string& message) const {
    for (const auto& record : mCapture->Records()) {
      if (record.level == level && record.message == message) return true;
    }
    return false;
  }

  QuillTest::ScopedCapture mCapture;
  Ombrix::Ref<Ombrix::Logging::Logger> mLogger = Ombrix::MakeRef<Ombrix::Logging::Logger>("tickets", 7);
  ManualClock mClock;
  // Declared after mClock, so the clock exists before the resolver takes its pointer to it.
  ExpirableRouteResolver mResolver{mLogger, mClock.AsClock()};
};

// Gives "cluster <name>" for a cluster, otherwise the numeric response code such as 404 or 429.
std::string StatusOf(const RouteResolveResult& result) {
  if (IsCluster(result)) return "cluster " + std::get<Ombrix::Http::Cluster>(result).name;
  return std::to_string(static_cast<int>(std::get<Ombrix::Http::ResponseCode>(result)));
}

struct AddStep {
  std::string route;
  std::string ticket;
  uint32_t ticketsLimit;
  uint16_t connectionsLimit;
  AddRouteResult expected;
};

struct LimitCase {
  const char* name;
  // Each setup step is asserted to return its expected result before the tested step runs.
  std::vector<AddStep> setup;  // each must be added
  AddStep step;
};

// Twenty routes at 5000 each fill the global limit of 100000, so any new route is refused. A full
// route may still keep or lower its own limit, because the sum without it is 95000. A limit of 0
// is refused only on a new route. A new tickets limit must exceed the route's ticket count, and a
// repeated ticket name gives CONFLICT.
TEST_F(ExpirableRouteTest, TicketLimitsAdmitOrRefuse) {
  std::vector<AddStep> twentyFullRoutes;
  for (int i = 0; i < 20; ++i) {
    twentyFullRoutes.push_back({"/full" + std::to_string(i), "/t", 5000, 1, AddRouteResult::CHANGED});
  }
  const std::vector<AddStep> threeTickets = {{"/r", "/a", 10, 1, AddRouteResult::CHANGED},
                                             {"/r", "/b", 10, 1, AddRouteResult::CHANGED},
                                             {"/r", "/c", 10, 1, AddRouteResult::CHANGED}};
  const LimitCase cases[] = {
      {"first ticket makes the route", {}, {"/r", "/a", 1, 1, AddRouteResult::CHANGED}},
      {"new route with tickets limit 0", {}, {"/r", "/a", 0, 1, AddRouteResult::NOT_MODIFIED}},
      {"new route with connections limit 0", {}, {"/r", "/a", 1, 0, AddRouteResult::NOT_MODIFIED}},
      {"existing route takes connections limit 0",
       {{"/r", "/a", 5, 1, AddRouteResult::CHANGED}},
       {"/r", "/b", 5, 0, AddRouteResult::CHANGED}},
      {"per-route limit 5000 is allowed", {}, {"/r", "/a", 5000, 1, AddRouteResult::CHANGED}},
      {"per-route limit 5001 is refused", {}, {"/r", "/a", 5001, 1, AddRouteResult::NOT_MODIFIED}},
      {"largest limit does not wrap the sum", {}, {"/r", "/a", 0xFFFFFFFFu, 1, AddRouteResult::NOT_MODIFIED}},
      {"global limit full refuses any new route", twentyFullRoutes, {"/new", "/a", 1, 1, AddRouteResult::NOT_MODIFIED}},
      {"full route may keep its own limit", twentyFullRoutes, {"/full3", "/u", 5000, 1, AddRouteResult::CHANGED}},
      {"full route may lower its limit", twentyFullRoutes, {"/full3", "/u", 4000, 1, AddRouteResult::CHANGED}},
      {"new limit equal to the ticket count", threeTickets, {"/r", "/d", 3, 1, AddRouteResult::NOT_MODIFIED}},
      {"new limit one above the ticket count", threeTickets, {"/r", "/d", 4, 1, AddRouteResult::CHANGED}},
      {"same name again, other limits", threeTickets, {"/r", "/b", 50, 9, AddRouteResult::CONFLICT}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing between rows keeps one row's routes from affecting the next.
    mResolver.GetRoutes().clear();
    for (const AddStep& s : c.setup) {
      ASSERT_EQ(Add(s.route, s.ticket, s.ticketsLimit, s.connectionsLimit), s.expected);
    }
    // A copy, so a refusal can be checked against the state before the step.
    const Routes before = mResolver.GetRoutes();
    EXPECT_EQ(Add(c.step.route, c.step.ticket, c.step.ticketsLimit, c.step.connectionsLimit), c.step.expected);

    const Routes& after = mResolver.GetRoutes();
    if (c.step.expected != AddRouteResult::CHANGED) {
      // A refusal changes neither tickets nor limits.
      ASSERT_EQ(after.size(), before.size());
      for (const auto& entry : before) {
        const RouteTickets& now = after.at(entry.first);
        EXPECT_EQ(now.ticketsLimit, entry.second.ticketsLimit);
        EXPECT_EQ(now.connectionsLimit, entry.second.connectionsLimit);
        EXPECT_EQ(now.tickets.size(), entry.second.tickets.size());
      }
    } else {
      const RouteTickets& route = after.at(c.step.route);
      EXPECT_EQ(route.ticketsLimit, c.step.ticketsLimit);
      EXPECT_EQ(route.connectionsLimit, c.step.connectionsLimit);
    }
  }
}

TEST_F(ExpirableRouteTest, RefusalsAndAdditionsAreLogged) {
  ASSERT_EQ(Add("/r", "/a", 10, 1), AddRouteResult::CHANGED);
  ASSERT_EQ(Add("/r", "/a", 10, 1), AddRouteResult::CONFLICT);
  // The refusal message reports 10 as the sum of the other routes' limits, the limit of /r.
  ASSERT_EQ(Add("/s", "/a", 5001, 1), AddRouteResult::NOT_MODIFIED);
  ASSERT_EQ(Add("/s", "/a", 0, 1), AddRouteResult::NOT_MODIFIED);
  ASSERT_EQ(Add("/s", "/a", 1, 0), AddRouteResult::NOT_MODIFIED);
  // /r already holds one ticket, so a new limit of 1 is not above the count and is refused.
  ASSERT_EQ(Add("/r", "/b", 1, 1), AddRouteResult::NOT_MODIFIED);

  EXPECT_TRUE(HasLine(6, "[Add ticket] Ticket with name \"/a\" is added to route \"/r\""));
  EXPECT_TRUE(HasLine(6, "[Add ticket] Ticket with name \"/a\" already exists for route \"/r\""));
  EXPECT_TRUE(HasLine(5,
                      "[Add ticket] The tickets limit of \"/s\" can't be increased from 0 to 5001.Conflict with the "
                      "global tickets limit: 100000 or per route tickets limit: 5000. Sum of all tickets limits "
                      "except this route: 10"));
  EXPECT_TRUE(HasLine(6, "[Add ticket] You try to add an expirable route \"/s\" with tickets limit 0."));
  EXPECT_TRUE(HasLine(6, "[Add ticket] You try to add an expirable route \"/s\" with connections limit 0."));
  EXPECT_TRUE(HasLine(6,
                      "[Add ticket] Ticket can't be added for route \"/r\". The route has 1 tickets, but you try to "
                      "set tickets limit to: 1"));
}

TEST_F(ExpirableRouteTest, TicketsStaySortedByName) {
  // Insertion order differs from the result; "/m/x" sorts between "/m" and "/z".
  for (const char* name : {"/m", "/b", "/z", "/a", "/m/x"}) ASSERT_EQ(Add("/r", name, 10, 1), AddRouteResult::CHANGED);
  EXPECT_EQ(TicketNames("/r"), (std::vector<std::string>{"/a", "/b", "/m", "/m/x", "/z"}));
}

// A ticket matches a URI equal to its name or continuing past it with '/'. Only the nearest ticket
// name at or below the URI in sort order is tried. A match consumes the ticket, counts one
// connection and names the cluster route plus URI.
TEST_F(ExpirableRouteTest, UriMatchesOnlyTheNearestTicketAtPathBoundaries) {
  struct MatchCase {
    std::vector<std::string> tickets;
    std::string uri;
    std::string expected;  // "cluster <name>" or the status number
  };
  const MatchCase cases[] = {
      {{"/app"}, "/app", "cluster /r/app"},
      {{"/app"}, "/app/x", "cluster /r/app/x"},
      {{"/app"}, "/apple", "404"},
      {{"/app"}, "/ap", "404"},
      {{"/app"}, "/", "404"},
      {{"/app", "/b"}, "/b/c", "cluster /r/b/c"},
      {{"/a", "/a/b"}, "/a/b/c", "cluster /r/a/b/c"},
      // The nearest name below /a/c is /a/b, which does not match; /a is not tried.
      {{"/a", "/a/b"}, "/a/c", "404"},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.uri);
    mResolver.GetRoutes().clear();
    for (const std::string& name : c.tickets) ASSERT_EQ(Add("/r", name, 10, 5), AddRouteResult::CHANGED);
    EXPECT_EQ(StatusOf(Resolve("/r", c.uri)), c.expected);
    const RouteTickets& route = mResolver.GetRoutes().at("/r");
    const bool matched = c.expected != "404";
    // A miss opens no connection and keeps every ticket.
    EXPECT_EQ(route.openedConnections, matched ? 1 : 0);
    EXPECT_EQ(route.tickets.size(), c.tickets.size() - (matched ? 1 : 0));
  }
}

TEST_F(ExpirableRouteTest, TicketIsUsedOnceAndKeepsItsCluster) {
  ASSERT_EQ(Add("/r", "/app", 10, 5), AddRouteResult::CHANGED);
  const RouteResolveResult first = Resolve("/r", "/app/index.html");
  ASSERT_TRUE(IsCluster(first));
  const auto& cluster = std::get<Ombrix::Http::Cluster>(first);
  EXPECT_EQ(cluster.name, "/r/app/index.html");
  EXPECT_EQ(cluster.connect_timeout, seconds(7));

  // The ticket was consumed by the first resolve, so the same prefix now misses while the open
  // count stays 1.
  EXPECT_EQ(StatusOf(Resolve("/r", "/app")), "404");
  EXPECT_TRUE(HasLine(6, "[ExpirableRouteResolver] There is no ticket for \"/r\" with match uri: \"/app\""));
  EXPECT_EQ(mResolver.GetRoutes().at("/r").openedConnections, 1);
}

TEST_F(ExpirableRouteTest, UnknownRouteIsNotFound) {
  EXPECT_EQ(StatusOf(Resolve("/nope", "/app")), "404");
  EXPECT_TRUE(HasLine(6, "[ExpirableRouteResolver] Route \"/nope\" doesn't exist or is not expirable"));
}

// The clock starts at 1000 s, so /old expires at 1010 s and /young at 1060 s. After 9 s both are
// still listed, since reading the map purges nothing; the resolve at 1010 s removes /old.
TEST_F(ExpirableRouteTest, ExpiredTicketIsNeverReturnedAndIsPurged) {
  ASSERT_EQ(Add("/r", "/old", 10, 5, seconds(10)), AddRouteResult::CHANGED);
  ASSERT_EQ(Add("/r", "/young", 10, 5, seconds(60)), AddRouteResult::CHANGED);

  mClock.now += seconds(9);
  EXPECT_EQ(TicketNames("/r").size(), 2u);
  mClock.now += seconds(1);  // expiry equal to now counts as expired
  EXPECT_EQ(StatusOf(Resolve("/r", "/old")), "404");
  EXPECT_EQ(TicketNames("/r"), std::vector<std::string>{"/young"});
  EXPECT_EQ(StatusOf(Resolve("/r", "/young")), "cluster /r/young");
}

// /r is full at its limit of 2. Adding /c succeeds only because the add first drops every expired
// ticket, those of /s too.
TEST_F(ExpirableRouteTest, AddingToAnExistingRoutePurgesEveryRoute) {
  ASSERT_EQ(Add("/r", "/a", 2, 5, seconds(10)), AddRouteResult::CHANGED);
  ASSERT_EQ(Add("/r", "/b", 2, 5, seconds(10)), AddRouteResult::CHANGED);
  ASSERT_EQ(Add("/s", "/a", 2, 5, seconds(10)), AddRouteResult::CHANGED);
  mClock.now += seconds(10);

  // Full until the purge frees it; the purge also reaches the other route,
  // which stays with no tickets.
  EXPECT_EQ(Add("/r", "/c", 2, 5), AddRouteResult::CHANGED);
  EXPECT_EQ(TicketNames("/r"), std::vector<std::string>{"/c"});
  EXPECT_TRUE(TicketNames("/s").empty());
}

// With a connection limit of 2, the third resolve answers 429 and keeps ticket /c. Lowering
// openedConnections by hand, as a closed connection would, lets /c resolve.
TEST_F(ExpirableRouteTest, ConnectionsLimitRefusesWhileTicketsRemain) {
  for (const char* name : {"/a", "/b", "/c"}) ASSERT_EQ(Add("/r", name, 10, 2), AddRouteResult::CHANGED);
  EXPECT_EQ(StatusOf(Resolve("/r", "/a")), "cluster /r/a");
  EXPECT_EQ(StatusOf(Resolve("/r", "/b")), "cluster /r/b");
  EXPECT_EQ(StatusOf(Resolve("/r", "/c")), "429");
  EXPECT_TRUE(HasLine(6, "[ExpirableRouteResolver] Too many opened connections to route \"/r\", limit is 2"));
  EXPECT_EQ(TicketNames("/r"), std::vector<std::string>{"/c"});

  // A closed connection makes room again.
  --mResolver.GetRoutes().at("/r").openedConnections;
  EXPECT_EQ(StatusOf(Resolve("/r", "/c")), "cluster /r/c");
}

// The changed limit applies to connections already open: two are open and the limit is now 1, so
// the next resolve answers 429.
TEST_F(ExpirableRouteTest, LoweredConnectionsLimitTakesEffectAtOnce) {
  for (const char* name : {"/a", "/b", "/c"}) ASSERT_EQ(Add("/r", name, 10, 5), AddRouteResult::CHANGED);
  ASSERT_TRUE(IsCluster(Resolve("/r", "/a")));
  ASSERT_TRUE(IsCluster(Resolve("/r", "/b")));
  // Two are open; the new limit of 1 is below that.
  ASSERT_EQ(Add("/r", "/d", 10, 1), AddRouteResult::CHANGED);
  EXPECT_EQ(StatusOf(Resolve("/r", "/c")), "429");
}

}  // namespace
