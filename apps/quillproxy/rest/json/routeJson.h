// JSON form of the routing records: virtual hosts, routes with their match
// and action, header matchers and lists, per-filter settings and the ticket
// of an expirable route.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "apps/quillproxy/rest/json/jsonConventions.h"
#include "ombrix/http/routeRecords.h"

namespace QuillProxy {
namespace Json {

// The steady clock that ticket expiries are counted on, the ticket table's
// clock type; tests pass their own.
using TicketClock = std::function<std::chrono::steady_clock::time_point()>;
TicketClock SteadyTicketClock();

// The limits a ticket route takes when the JSON gives none.
inline constexpr uint32_t kDefaultTicketsLimit = 200;
inline constexpr uint16_t kDefaultExpirableConnectionsLimit = 200;
inline constexpr uint32_t kDefaultTicketLifetimeSeconds = 120;

// Limits of what Envoy accepts.
inline constexpr uint32_t kMinDirectResponseStatus = 200;
inline constexpr uint32_t kMaxDirectResponseStatus = 599;
inline constexpr size_t kMaxDirectResponseBodyBytes = 4096;

// Reads shared with the listener converters.

// A name of table into out; a text outside it fails with invalidDetail
// ("%1" the text).
template <size_t N, class E>
bool ReadName(const FromJsonLog& log, const char* const (&table)[N], std::string_view key, const JsonValue& value,
              std::string_view invalidDetail, E& out) {
  std::string text;
  if (!ReadString(log, key, value, text)) {
    return false;
  }
  const auto index = IndexOfName(table, text);
  if (!index) {
    return log.Fail(invalidDetail, text);
  }
  out = static_cast<E>(*index);
  return true;
}

// An integer count of seconds in the range the proxy takes (not negative).
bool ReadSecondsCount(const FromJsonLog& log, std::string_view key, const JsonValue& value,
                      Ombrix::Http::Seconds& out);

// Virtual hosts.
bool VirtualHostsFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::VirtualHostMap& hosts,
                          const TicketClock& clock = SteadyTicketClock());
bool VirtualHostArrayFromJson(const Logger* logger, const JsonValue& json,
                              Ombrix::Http::VirtualHostMap& hosts, const TicketClock& clock = SteadyTicketClock());
bool VirtualHostFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::VirtualHost& host,
                         const TicketClock& clock = SteadyTicketClock());

// Routes. RouteFromJson returns DefaultRoute() (an empty match path) when the
// route does not read.
bool RoutesFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::RouteMap& routes,
                    const TicketClock& clock = SteadyTicketClock());
bool RouteArrayFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::RouteMap& routes,
                        const TicketClock& clock = SteadyTicketClock());
bool AddRouteFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::RouteMap& routes,
                      const TicketClock& clock = SteadyTicketClock());
Ombrix::Http::Route RouteFromJson(const Logger* logger, const JsonValue& json,
                                  const TicketClock& clock = SteadyTicketClock());
Ombrix::Http::Route DefaultRoute();

// Actions.
bool RouteActionFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::RouteAction& action);
bool RegexRewriteFromJson(const Logger* logger, const JsonValue& json,
                          Ombrix::Http::RegexMatchAndSubstitute& rewrite);
bool RegexMatchAndSubstituteFromJson(const Logger* logger, const JsonValue& json,
                                     Ombrix::Http::RegexMatchAndSubstitute& rewrite);
bool RegexMatcherFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::RegexMatcher& matcher);
bool GoogleRe2FromJson(const Logger* logger, const JsonValue& json);
bool RedirectActionFromJson(const Logger* logger, const JsonValue& json,
                            Ombrix::Http::RedirectAction& redirect);
bool DirectResponseActionFromJson(const Logger* logger, const JsonValue& json,
                                  Ombrix::Http::DirectResponseAction& response);

// Matches and headers.
bool RouteMatchFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::RouteMatch& match);
bool HeadersFromJson(const Logger* logger, const JsonValue& json,
                     std::vector<Ombrix::Http::HeaderMatcher>& headers);
bool HeaderMatcherFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::HeaderMatcher& matcher);
bool Int64RangeFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::Int64Range& range);
bool HeaderValueOptionsFromJson(const Logger* logger, const JsonValue& json,
                                std::vector<Ombrix::Http::HeaderValueOption>& options);
bool HeaderValueOptionFromJson(const Logger* logger, const JsonValue& json,
                               Ombrix::Http::HeaderValueOption& option);
bool HeaderValueFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::HeaderValueOption& option);

// Per-filter settings.
bool PerFilterConfigFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::PerFilterConfig& config);
bool PerFilterConfigElementFromJson(const Logger* logger, const JsonValue& json,
                                    Ombrix::Http::PerFilterConfig& config);
bool ClusterSourcePerRouteConfigFromJson(const Logger* logger, const JsonValue& json,
                                         Ombrix::Http::ClusterSourcePerRouteConfig& config);
bool DynamicForwardProxyPerRouteConfigFromJson(const Logger* logger, const JsonValue& json,
                                               Ombrix::Http::DynamicForwardProxyPerRouteConfig& config);

// The ticket of an expirable route: a cluster object plus "expire_after"
// seconds (120 when absent), counted from the clock's time of reading.
bool TicketFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::RouteTicket& ticket,
                    const TicketClock& clock = SteadyTicketClock());

// Writers.
void VirtualHostToJson(JsonWriter& writer, const Ombrix::Http::VirtualHost& host);
void RouteToJson(JsonWriter& writer, const Ombrix::Http::Route& route);
void RouteActionToJson(JsonWriter& writer, const Ombrix::Http::RouteAction& action);
void RedirectActionToJson(JsonWriter& writer, const Ombrix::Http::RedirectAction& redirect);
void DirectResponseActionToJson(JsonWriter& writer, const Ombrix::Http::DirectResponseAction& response);
void RouteMatchToJson(JsonWriter& writer, const Ombrix::Http::RouteMatch& match);
void HeaderMatcherToJson(JsonWriter& writer, const Ombrix::Http::HeaderMatcher& matcher);
void HeaderValueOptionsToJson(JsonWriter& writer, const std::vector<Ombrix::Http::HeaderValueOption>& options);
// Writes the key "per_filter_config" and its array.
void PerFilterConfigToJson(JsonWriter& writer, const Ombrix::Http::PerFilterConfig& config);
void ClusterSourcePerRouteConfigToJson(JsonWriter& writer, const Ombrix::Http::ClusterSourcePerRouteConfig& config);

}  // namespace Json
}  // namespace QuillProxy
