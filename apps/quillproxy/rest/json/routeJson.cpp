/*
 * Reads virtual hosts, routes and their actions, matches, header options and per-filter settings
 * from JSON into Ombrix::Http records, and writes the same records back as JSON. Reading runs top
 * down: ReadDocumentMember finds a document member, each array element goes to an object reader,
 * and each object reader hands its members to a WalkObject lambda that returns false to fail the
 * member. Rules that span several members are checked once the walk is done, so member order in
 * the JSON does not matter for them. RouteFromJson signals failure by returning DefaultRoute,
 * whose empty match text AddRouteFromJson tests, while the other readers return a bool. The
 * writers use the same member names the readers accept and mostly leave out values equal to their
 * defaults.
 */
#include "apps/quillproxy/rest/json/routeJson.h"

#include <type_traits>
#include <utility>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/rest/json/clustersJson.h"
#include "apps/quillproxy/rest/json/httpFiltersJson.h"
#include "apps/quillproxy/rest/json/tlsJson.h"

namespace QuillProxy {
namespace Json {

using namespace Ombrix::Http;

namespace {

// Log tag for RouteFromJson and for ReadHeaderNames, whose lists belong to a route's header
// options.
constexpr char kRouteTag[] = "route";
constexpr char kRouteActionTag[] = "route_action";
constexpr char kInvalidField[] = "Invalid field : %1";
// The %1 in this and kInvalidField is filled with the offending member key.
constexpr char kUnknownField[] = "Invalid json. Unknown field: \"%1\"";

// 28800 seconds is eight hours; DefaultRouteAction puts it in place before a "route" object is
// read, so an action without "idle_timeout" keeps it.
constexpr Seconds kDefaultRouteIdleTimeout{28800};

// Envoy refuses header names and values that could split a header line.
bool IsHeaderSafe(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// Reads a string member that will end up in a header name or value. On failure out may already
// hold the read text, so callers only use it after a true return.
bool ReadHeaderText(const FromJsonLog& log, std::string_view key, const JsonValue& value, std::string& out) {
  if (!ReadString(log, key, value, out)) {
    return false;
  }
  // A NUL would cut the text short, so it is refused rather than cut.
  if (!IsHeaderSafe(out) || out.size() != value.GetStringLength()) {
    // log.Fail returns false, so the caller's member fails with this line logged.
    return log.Fail("\"%1\" holds a line break or NUL", key);
  }
  return true;
}

// A line of its own form, for the document readers.
bool LogMissing(const Logger* logger, std::string_view line) {
  // A null logger only silences the line; the result is still a failure.
  if (logger != nullptr) {
    OMBRIX_LOG(*logger, Ombrix::Logging::kError, "%1", line);
  }
  // Always false, so it can close a "found || ..." chain and turn a missing member into a failed
  // read.
  return false;
}

// Reads each member key of the document with read; no such member fails
// with the document's line.
template <class ReadArray>
bool ReadDocumentMember(const Logger* logger, const JsonValue& json, std::string_view key,
                        std::string_view missingLine, ReadArray&& read) {
  // ReadEachMember reports through found whether the key was present. A read failure returns
  // before the missing check, so the missing line is logged only for a document that read cleanly
  // and lacks the key.
  bool found = false;
  if (!ReadEachMember(json, key, found, read)) {
    return false;
  }
  return found || LogMissing(logger, missingLine);
}

// Reads a list of header names for request_headers_to_remove or response_headers_to_remove.
// StringsFromJson checks the array shape first; the loop then walks the same JSON elements again
// to apply the header rules. out is assigned only when every name passes, so a failure leaves the
// caller's list as it was.
bool ReadHeaderNames(const Logger* logger, std::string_view key, const JsonValue& value,
                     std::vector<std::string>& out) {
  std::vector<std::string> names;
  if (!StringsFromJson(logger, value, names)) {
    return false;
  }
  const FromJsonLog log(logger, kRouteTag);
  for (const auto& element : value.GetArray()) {
    const std::string_view name = TextOf(element);
    // An empty name is refused here, though StringsFromJson accepts it. Example: ["x-a", ""] fails
    // on the second element and out stays untouched.
    if (name.empty()) {
      return log.Fail("\"%1\" holds an empty name", key);
    }
    // Same CR, LF and NUL rule as ReadHeaderText, applied to each element's raw JSON length.
    if (!IsHeaderSafe(name) || name.size() != element.GetStringLength()) {
      return log.Fail("\"%1\" holds a line break or NUL", key);
    }
  }
  out = std::move(names);
  return true;
}

// The route defaults of an action read from "route".
RouteAction DefaultRouteAction() {
  // Members read later override these two fields; the writer always emits use_websocket because an
  // absent member would read back as true.
  RouteAction action;
  action.idle_timeout = kDefaultRouteIdleTimeout;
  action.use_websocket = true;
  return action;
}

// {"google_re2": {}, "regex": text}: the program size is never kept.
void WriteRegex(JsonWriter& writer, const std::string& regex) {
  // Used for both safe_regex_match and the pattern of host_rewrite_path_regex; the empty
  // "google_re2" object passes GoogleRe2FromJson, so the output reads back through
  // RegexMatcherFromJson.
  writer.StartObject();
  writer.Key("google_re2");
  writer.StartObject();
  writer.EndObject();
  writer.Member("regex", regex);
  writer.EndObject();
}

// The finishing rules once the members are read.
bool FinishRoute(const FromJsonLog& log, Route& route, std::optional<RouteTicket>& ticket, uint32_t ticketsLimit,
                 uint16_t connectionsLimit) {
  // Only a RouteAction with a ticket needs finishing. A route that read tickets_limit or
  // expirable_connections_limit without a "ticket" member drops those values here.
  auto* action = std::get_if<RouteAction>(&route.action);
  if (action == nullptr || !ticket) {
    // Redirects and direct responses never carry a ticket.
    return true;
  }
  // The ticket route is selected by header, so the action must take its cluster from a header
  // rather than a fixed cluster name.
  if (!action->IsClusterHeader()) {
    return log.Fail("The expirable route should use cluster_header instead of a cluster name");
  }
  // The ticket cluster name is forced to start with '/'. Examples: "svc" becomes "/svc", "/svc" is
  // unchanged, and an empty name becomes "/".
  std::string& name = ticket->cluster.name;
  if (name.empty() || name.front() != '/') {
    name.insert(name.begin(), '/');
  }
  // Appended after the walk, so it is added to any headers read from "match". The route then only
  // matches requests whose ticket header equals exactly the slash-prefixed cluster name.
  HeaderMatcher matcher;
  matcher.name = ADS::kTicketHeader;
  matcher.match = HeaderExactMatch{name};
  route.match.headers.push_back(std::move(matcher));
  // The limits are stored only together with a ticket; the defaults from RouteFromJson apply when
  // the members were absent.
  route.ticket = std::move(*ticket);
  route.tickets_limit = ticketsLimit;
  route.expirable_connections_limit = connectionsLimit;
  return true;
}

}  // namespace

// Reads a whole number of seconds as int64 and range-checks it before storing, so out keeps its
// old value on any failure. Example: "timeout": 30 gives Seconds(30).
bool ReadSecondsCount(const FromJsonLog& log, std::string_view key, const JsonValue& value, Seconds& out) {
  int64_t count = 0;
  if (!ReadInteger(log, key, value, count)) {
    return false;
  }
  if (!IsDurationInRange(Seconds(count))) {
    return log.OutOfRange(key, std::to_string(count));
  }
  out = Seconds(count);
  return true;
}

// Default clock for ticket expiry. Callers may pass another TicketClock to control the time that
// TicketFromJson adds the lifetime to.
TicketClock SteadyTicketClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// Virtual hosts.

bool VirtualHostsFromJson(const Logger* logger, const JsonValue& json, VirtualHostMap& hosts,
                          const TicketClock& clock) {
  // Reads the "virtual_hosts" member of a document. A document without it fails with the line
  // given here.
  return ReadDocumentMember(logger, json, "virtual_hosts",
                            "[Quillproxy VirtualHostsFromJson REST] virtual_hosts is missing",
                            [&](const JsonValue& array) { return VirtualHostArrayFromJson(logger, array, hosts, clock); });
}

bool VirtualHostArrayFromJson(const Logger* logger, const JsonValue& json, VirtualHostMap& hosts,
                              const TicketClock& clock) {
  // The hosts array must be a JSON array; anything else fails before any host is read.
  if (!json.IsArray()) {
    return FromJsonLog(logger, "virtual hosts").NotAnArray();
  }
  // A failing host stops the loop and returns false, but hosts read before it stay in the caller's
  // map.
  for (const auto& element : json.GetArray()) {
    VirtualHost host;
    if (!VirtualHostFromJson(logger, element, host, clock)) {
      return false;
    }
    // The first of a name stays.
    std::string name = host.name;
    hosts.emplace(std::move(name), std::move(host));
  }
  return true;
}

bool VirtualHostFromJson(const Logger* logger, const JsonValue& json, VirtualHost& host, const TicketClock& clock) {
  const FromJsonLog log(logger, "virtual_host");
  // Unknown keys fall through to the final return true and are accepted without any log line.
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "name") {
      return ReadString(log, key, value, host.name);
    }
    if (key == "domains") {
      return StringsFromJson(logger, value, host.domains);
    }
    if (key == "routes") {
      // A repeated "routes" adds its routes; the index is built once, below.
      return RouteArrayFromJson(logger, value, host.routes.Mutable(), clock);
    }
    // ReadName maps the text through RequireTlsNames; text not found there fails with the given
    // message.
    if (key == "require_tls") {
      return ReadName(log, RequireTlsNames, key, value, "Invalid require_tls value: %1", host.require_tls);
    }
    if (key == "per_filter_config") {
      PerFilterConfig config;
      if (!PerFilterConfigFromJson(logger, value, config)) {
        return false;
      }
      // No return here: control falls through to the shared return true below.
      host.per_filter_config = std::move(config);
    }
    return true;
  });
  if (!read) {
    return false;
  }
  // Checked after the walk, so "name" and "domains" may appear in any order but both must be
  // non-empty.
  if (host.name.empty() || host.domains.empty()) {
    return log.Fail("Invalid virtual_host object");
  }
  // Built once from every route collected, including those from repeated "routes" members.
  host.route_key_index = IndexRouteKeys(host.routes.Get());
  return true;
}

// Routes.

Route DefaultRoute() { return Route(); }

// Reads the "routes" member of a document into a RouteMap keyed by match.
bool RoutesFromJson(const Logger* logger, const JsonValue& json, RouteMap& routes, const TicketClock& clock) {
  return ReadDocumentMember(logger, json, "routes", "[Quillproxy RoutesFromJson REST] routes is missing",
                            [&](const JsonValue& array) { return RouteArrayFromJson(logger, array, routes, clock); });
}

bool RouteArrayFromJson(const Logger* logger, const JsonValue& json, RouteMap& routes, const TicketClock& clock) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "routes").NotAnArray();
  }
  // A failing route stops the array; routes already emplaced stay in the map.
  for (const auto& element : json.GetArray()) {
    if (!AddRouteFromJson(logger, element, routes, clock)) {
      return false;
    }
  }
  return true;
}

bool AddRouteFromJson(const Logger* logger, const JsonValue& json, RouteMap& routes, const TicketClock& clock) {
  // RouteFromJson returns DefaultRoute on failure, whose match text is empty. A route that read
  // cleanly but had no "match" member also has empty text, so it is rejected here without a line
  // of its own.
  Route route = RouteFromJson(logger, json, clock);
  if (route.match.Text().empty()) {
    return false;
  }
  // The key comes from the match; emplace keeps the first route of a key and drops later ones.
  RouteKey key = route.match.key();
  // The first route of a key stays.
  routes.emplace(std::move(key), std::move(route));
  return true;
}

Route RouteFromJson(const Logger* logger, const JsonValue& json, const TicketClock& clock) {
  const FromJsonLog log(logger, kRouteTag);
  // Built up in place by the member lambdas; returned only if every check below passes.
  Route route;
  bool hasAction = false;
  // Held aside until FinishRoute, which both uses it and moves it into the route.
  std::optional<RouteTicket> ticket;
  // Start at their defaults and are only applied when a ticket is present.
  uint32_t ticketsLimit = kDefaultTicketsLimit;
  uint16_t connectionsLimit = kDefaultExpirableConnectionsLimit;

  // A second action member is read first; when it reads, the route fails.
  const auto takeAction = [&](RouteActionVariant action) {
    if (hasAction) {
      return log.Fail(
          "Invalid route, there is more than one action set. Actions: route-action, redirect-action and "
          "direct-response-action!");
    }
    route.action = std::move(action);
    hasAction = true;
    return true;
  };
  // header_options is created only on first use, so a route with no header members leaves it empty
  // and RouteToJson skips the whole block.
  const auto headerOptions = [&]() -> HeaderOptions& {
    if (!route.header_options) {
      route.header_options.emplace();
    }
    return *route.header_options;
  };
  // The pointer to member picks which list to fill. A repeated key replaces the earlier list
  // rather than adding to it.
  const auto readOptions = [&](const JsonValue& value, std::vector<HeaderValueOption> HeaderOptions::*list) {
    std::vector<HeaderValueOption> options;
    if (!HeaderValueOptionsFromJson(logger, value, options)) {
      return false;
    }
    headerOptions().*list = std::move(options);
    return true;
  };
  const auto readNames = [&](std::string_view key, const JsonValue& value,
                             std::vector<std::string> HeaderOptions::*list) {
    std::vector<std::string> names;
    if (!ReadHeaderNames(logger, key, value, names)) {
      return false;
    }
    headerOptions().*list = std::move(names);
    return true;
  };

  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "route") {
      // Defaults are set first so members missing from "route" keep DefaultRouteAction's values.
      RouteAction action = DefaultRouteAction();
      return RouteActionFromJson(logger, value, action) && takeAction(std::move(action));
    }
    if (key == "redirect") {
      RedirectAction redirect;
      return RedirectActionFromJson(logger, value, redirect) && takeAction(std::move(redirect));
    }
    if (key == "direct_response") {
      DirectResponseAction response;
      return DirectResponseActionFromJson(logger, value, response) && takeAction(std::move(response));
    }
    if (key == "match") {
      return RouteMatchFromJson(logger, value, route.match);
    }
    if (key == "request_headers_to_add") {
      return readOptions(value, &HeaderOptions::request_headers_to_add);
    }
    if (key == "response_headers_to_add") {
      return readOptions(value, &HeaderOptions::response_headers_to_add);
    }
    if (key == "request_headers_to_remove") {
      return readNames(key, value, &HeaderOptions::request_headers_to_remove);
    }
    if (key == "response_headers_to_remove") {
      return readNames(key, value, &HeaderOptions::response_headers_to_remove);
    }
    if (key == "per_filter_config") {
      PerFilterConfig config;
      if (!PerFilterConfigFromJson(logger, value, config)) {
        return false;
      }
      route.per_filter_config = std::move(config);
      return true;
    }
    if (key == "ticket") {
      // The ticket's cluster starts from ClusterDefaults, and TicketFromJson reads the same object
      // over it.
      RouteTicket readTicket{ClusterDefaults(), {}};
      if (!TicketFromJson(logger, value, readTicket, clock)) {
        return false;
      }
      ticket = std::move(readTicket);
      return true;
    }
    if (key == "tickets_limit") {
      return ReadInteger(log, key, value, ticketsLimit);
    }
    if (key == "expirable_connections_limit") {
      return ReadInteger(log, key, value, connectionsLimit);
    }
    // Unknown route members are logged by NotParsed but accepted.
    log.NotParsed(key);
    return true;
  });
  // Every failure path returns DefaultRoute, whose empty match text is what AddRouteFromJson tests
  // for.
  if (!read) {
    return DefaultRoute();
  }
  // A route needs exactly one of route, redirect or direct_response; the case of more than one is
  // caught by takeAction.
  if (!hasAction) {
    log.Fail("Invalid route, action field is required.");
    return DefaultRoute();
  }
  if (!FinishRoute(log, route, ticket, ticketsLimit, connectionsLimit)) {
    return DefaultRoute();
  }
  return route;
}

// Actions.

bool RouteActionFromJson(const Logger* logger, const JsonValue& json, RouteAction& action) {
  const FromJsonLog log(logger, kRouteActionTag);
  // At most one host rewrite may be set per action. "host_rewrite" and "host_rewrite_literal" both
  // produce a literal, so giving both fails as well.
  const auto setHostRewrite = [&](HostRewriteSpecifier rewrite) {
    if (action.host_rewrite) {
      return FromJsonLog(logger, "RouteAction")
          .Fail("Only one of host_rewrite_literal, auto_host_rewrite, host_rewrite_header, "
                "host_rewrite_path_regex may be set.");
    }
    action.host_rewrite = std::move(rewrite);
    return true;
  };
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    // Scratch text shared by the string-valued members; each branch moves it into the action.
    std::string text;
    if (key == "cluster") {
      if (!ReadString(log, key, value, text)) {
        return false;
      }
      // The writer later picks "cluster" or "cluster_header" from IsClusterHeader, so this branch
      // and the next decide that key.
      action.SetCluster(std::move(text));
      return true;
    }
    if (key == "cluster_header") {
      // A cluster header name goes through the header rules: no CR, LF or NUL.
      if (!ReadHeaderText(log, key, value, text)) {
        return false;
      }
      action.SetClusterHeader(std::move(text));
      return true;
    }
    if (key == "prefix_rewrite") {
      return ReadString(log, key, value, action.prefix_rewrite);
    }
    if (key == "regex_rewrite") {
      RegexMatchAndSubstitute rewrite;
      if (!RegexRewriteFromJson(logger, value, rewrite)) {
        return false;
      }
      action.regex_rewrite = std::move(rewrite);
      return true;
    }
    if (key == "host_rewrite" || key == "host_rewrite_literal") {
      return ReadString(log, key, value, text) && setHostRewrite(HostRewriteLiteral{std::move(text)});
    }
    if (key == "auto_host_rewrite") {
      // ReadBoolean gives a value without a failure path, so only a second host rewrite can fail
      // this member.
      return setHostRewrite(AutoHostRewrite{ReadBoolean(value)});
    }
    if (key == "host_rewrite_header") {
      return ReadHeaderText(log, key, value, text) && setHostRewrite(HostRewriteHeader{std::move(text)});
    }
    if (key == "host_rewrite_path_regex") {
      RegexMatchAndSubstitute rewrite;
      return RegexMatchAndSubstituteFromJson(logger, value, rewrite) && setHostRewrite(std::move(rewrite));
    }
    if (key == "timeout") {
      // Whole seconds, range-checked by ReadSecondsCount; the writer emits the same count back.
      return ReadSecondsCount(log, key, value, action.timeout);
    }
    if (key == "idle_timeout") {
      return ReadSecondsCount(log, key, value, action.idle_timeout);
    }
    if (key == "use_websocket") {
      action.use_websocket = ReadBoolean(value);
      return true;
    }
    if (key == "connect_tunnel") {
      // Text not found in ConnectTunnelNames fails with this message.
      return ReadName(log, ConnectTunnelNames, key, value, "Invalid connect_tunnel_action value: %1",
                      action.connect_tunnel);
    }
    // Unknown route action members are accepted silently, with no NotParsed line.
    return true;
  });
  if (!read) {
    return false;
  }
  // Checked after the walk, so the two rewrites conflict whatever their order in the JSON.
  if (action.regex_rewrite && !action.prefix_rewrite.empty()) {
    return log.Fail("Invalid route_action object! Only one of prefix_rewrite or regex_rewrite may be specified.");
  }
  // A usable action needs a non-empty target, which cluster or cluster_header must supply.
  if (action.target.empty()) {
    return log.Fail("Invalid route_action object!");
  }
  return true;
}

// Reads the flat {"pattern": text, "substitution": text} form of regex_rewrite.
// host_rewrite_path_regex uses RegexMatchAndSubstituteFromJson, whose pattern is a nested regex
// object instead.
bool RegexRewriteFromJson(const Logger* logger, const JsonValue& json, RegexMatchAndSubstitute& rewrite) {
  const FromJsonLog log(logger, "regex rewrite");
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "pattern") {
      return ReadString(log, key, value, rewrite.pattern);
    }
    if (key == "substitution") {
      return ReadString(log, key, value, rewrite.substitution);
    }
    // Any other key fails the whole rewrite.
    return log.Fail(kInvalidField, key);
  });
  // Envoy refuses an empty regex.
  if (read && rewrite.pattern.empty()) {
    return log.Fail("regex_rewrite has no pattern");
  }
  return read;
}

// Reads host_rewrite_path_regex, whose "pattern" is a RegexMatcher object; only its regex text is
// kept.
bool RegexMatchAndSubstituteFromJson(const Logger* logger, const JsonValue& json, RegexMatchAndSubstitute& rewrite) {
  const FromJsonLog log(logger, "RegexMatchAndSubstitute");
  bool hasPattern = false;
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "pattern") {
      RegexMatcher matcher;
      if (!RegexMatcherFromJson(logger, value, matcher)) {
        return false;
      }
      // The google_re2 part is checked by RegexMatcherFromJson but not kept, so only the regex
      // text survives into the rewrite.
      rewrite.pattern = std::move(matcher.regex);
      hasPattern = true;
      return true;
    }
    if (key == "substitution") {
      return ReadString(log, key, value, rewrite.substitution);
    }
    // Unknown keys are logged but accepted here, unlike in RegexRewriteFromJson.
    log.NotParsed(key);
    return true;
  });
  // Envoy refuses an empty regex.
  if (read && !hasPattern) {
    return log.Fail("host_rewrite_path_regex has no pattern");
  }
  return read;
}

// Reads {"google_re2": {...}, "regex": text}; the result is used by safe_regex_match and by
// host_rewrite_path_regex.
bool RegexMatcherFromJson(const Logger* logger, const JsonValue& json, RegexMatcher& matcher) {
  const FromJsonLog log(logger, "RegexMatcher");
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "google_re2") {
      // On failure the second line names google_re2 as the failing member, after whatever
      // GoogleRe2FromJson logged.
      return GoogleRe2FromJson(logger, value) || log.Fail("google_re2 is not a valid object");
    }
    if (key == "regex") {
      return ReadString(log, key, value, matcher.regex);
    }
    return log.Fail(kInvalidField, key);
  });
  // A regex matcher without non-empty regex text fails even if every member read cleanly.
  if (read && matcher.regex.empty()) {
    return log.Fail("Invalid object!");
  }
  return read;
}

bool GoogleRe2FromJson(const Logger* logger, const JsonValue& json) {
  const FromJsonLog log(logger, "google_re2");
  // The program size is accepted and not kept.
  return WalkObject(log, json, [&](std::string_view key, const JsonValue&) {
    // max_program_size is the only allowed key, and its value is not examined.
    return key == "max_program_size" || log.Fail(kInvalidField, key);
  });
}

// Redirect members have no cross-member checks; unknown keys are accepted silently.
bool RedirectActionFromJson(const Logger* logger, const JsonValue& json, RedirectAction& redirect) {
  const FromJsonLog log(logger, "redirect_action");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "https_redirect") {
      redirect.https_redirect = ReadBoolean(value);
      return true;
    }
    if (key == "host_redirect") {
      return ReadString(log, key, value, redirect.host_redirect);
    }
    if (key == "port_redirect") {
      return ReadInteger(log, key, value, redirect.port_redirect);
    }
    if (key == "response_code") {
      // Text not found in RedirectResponseCodeNames fails with this message.
      return ReadName(log, RedirectResponseCodeNames, key, value, "Invalid response_code value: %1",
                      redirect.response_code);
    }
    return true;
  });
}

// Only "status" and "body" are allowed; any other key fails the action.
bool DirectResponseActionFromJson(const Logger* logger, const JsonValue& json, DirectResponseAction& response) {
  const FromJsonLog log(logger, "direct-response-action");
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "status") {
      // Tested before it is cut to 32 bits, so no number wraps into the range.
      int64_t status = 0;
      if (!ReadInteger(log, key, value, status)) {
        return false;
      }
      if (status < kMinDirectResponseStatus || status > kMaxDirectResponseStatus) {
        return log.OutOfRange(key, std::to_string(status));
      }
      // Safe to narrow here because the range test just passed.
      response.status = static_cast<uint32_t>(status);
      return true;
    }
    if (key == "body") {
      return DataSourceFromJson(logger, value, response.body);
    }
    // Unknown keys fail here, unlike in the route and redirect action readers.
    return log.Fail(kUnknownField, key);
  });
  if (!read) {
    return false;
  }
  // Envoy refuses these; a refused push would block every later one.
  if (response.status == 0) {
    return log.OutOfRange("status", "0");
  }
  // Only an inline string body has its size checked here; other DataSource kinds pass unchecked.
  if (const auto* body = std::get_if<InlineString>(&response.body);
      body != nullptr && body->text.size() > kMaxDirectResponseBodyBytes) {
    return log.Fail("Value of \"%1\" out of range: %2 bytes, at most 4096", "body", body->text.size());
  }
  return true;
}

// Matches and headers.

bool RouteMatchFromJson(const Logger* logger, const JsonValue& json, RouteMatch& match) {
  const FromJsonLog log(logger, "route_match");
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    // Both keys share one path_specifier, so the last one read wins. Example: {"prefix": "/a",
    // "path": "/b"} leaves a PathMatch of "/b".
    if (key == "prefix" || key == "path") {
      std::string text;
      if (!ReadString(log, key, value, text)) {
        return false;
      }
      if (key == "path") {
        match.path_specifier = PathMatch{std::move(text)};
      } else {
        match.path_specifier = PrefixMatch{std::move(text)};
      }
      return true;
    }
    if (key == "headers") {
      std::vector<HeaderMatcher> headers;
      if (!HeadersFromJson(logger, value, headers)) {
        return false;
      }
      // An empty "headers" array keeps any headers already set; a non-empty one replaces them.
      if (!headers.empty()) {
        match.headers = std::move(headers);
      }
    }
    return true;
  });
  // Empty match text fails, so "prefix": "" is refused, as is a match object with neither prefix
  // nor path.
  if (read && match.Text().empty()) {
    return log.Fail("Invalid route_match object!");
  }
  return read;
}

bool HeadersFromJson(const Logger* logger, const JsonValue& json, std::vector<HeaderMatcher>& headers) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "headers").NotAnArray();
  }
  for (const auto& element : json.GetArray()) {
    HeaderMatcher matcher;
    // Each matcher starts as present_match true, so an element with only a name matches when that
    // header exists.
    matcher.match = HeaderPresentMatch{true};
    if (!HeaderMatcherFromJson(logger, element, matcher)) {
      return false;
    }
    headers.push_back(std::move(matcher));
  }
  return true;
}

bool HeaderMatcherFromJson(const Logger* logger, const JsonValue& json, HeaderMatcher& matcher) {
  const FromJsonLog log(logger, "header matcher");
  std::string name;
  bool invert = false;
  bool hasSpecifier = false;
  // At most one match kind per matcher; a second one fails whichever order they come in.
  const auto setSpecifier = [&](HeaderMatchSpecifier specifier) {
    if (hasSpecifier) {
      return log.Fail(
          "Only one of exact_match, safe_regex_match, range_match, present_match, prefix_match, suffix_match may "
          "be set.");
    }
    matcher.match = std::move(specifier);
    hasSpecifier = true;
    return true;
  };
  // Envoy refuses an empty prefix or suffix.
  const auto readAffix = [&](std::string_view key, const JsonValue& value, std::string& out) {
    return ReadHeaderText(log, key, value, out) && (!out.empty() || log.Fail("\"%1\" is empty", key));
  };
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    std::string text;
    if (key == "name") {
      return ReadHeaderText(log, key, value, name);
    }
    if (key == "exact_match") {
      return ReadHeaderText(log, key, value, text) && setSpecifier(HeaderExactMatch{std::move(text)});
    }
    if (key == "safe_regex_match") {
      RegexMatcher regex;
      if (!RegexMatcherFromJson(logger, value, regex)) {
        // The inner reader has already logged its own line; this adds one naming the member.
        return log.Fail("safe_regex_match is not a valid object");
      }
      return setSpecifier(std::move(regex));
    }
    if (key == "range_match") {
      Int64Range range;
      if (!Int64RangeFromJson(logger, value, range)) {
        return log.Fail("range_match is not a valid object");
      }
      return setSpecifier(range);
    }
    if (key == "present_match") {
      return setSpecifier(HeaderPresentMatch{ReadBoolean(value)});
    }
    if (key == "prefix_match") {
      return readAffix(key, value, text) && setSpecifier(HeaderPrefixMatch{std::move(text)});
    }
    if (key == "suffix_match") {
      return readAffix(key, value, text) && setSpecifier(HeaderSuffixMatch{std::move(text)});
    }
    if (key == "invert_match") {
      invert = ReadBoolean(value);
      return true;
    }
    return log.Fail(kInvalidField, key);
  });
  // name and invert_match are applied only after a clean walk, so a failed matcher keeps its
  // earlier name.
  if (!read) {
    return false;
  }
  matcher.name = std::move(name);
  matcher.invert_match = invert;
  // Name is checked after assignment, so a failed matcher still holds the empty name.
  if (matcher.name.empty()) {
    return log.Fail("Invalid header matcher object!");
  }
  return true;
}

// Takes start and end as given, with no ordering check between them; other keys are ignored.
bool Int64RangeFromJson(const Logger* logger, const JsonValue& json, Int64Range& range) {
  const FromJsonLog log(logger, "Int64Range");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "start") {
      return ReadInteger(log, key, value, range.start);
    }
    if (key == "end") {
      return ReadInteger(log, key, value, range.end);
    }
    return true;
  });
}

bool HeaderValueOptionsFromJson(const Logger* logger, const JsonValue& json,
                                std::vector<HeaderValueOption>& options) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "strings").NotAnArray();
  }
  for (const auto& element : json.GetArray()) {
    HeaderValueOption option;
    // append starts true, so an option without "append" adds to existing headers.
    option.append = true;
    if (!HeaderValueOptionFromJson(logger, element, option)) {
      return false;
    }
    options.push_back(std::move(option));
  }
  return true;
}

bool HeaderValueOptionFromJson(const Logger* logger, const JsonValue& json, HeaderValueOption& option) {
  const FromJsonLog log(logger, "HeaderValueOption");
  bool hasHeader = false;
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "header") {
      // Set before reading; if the header fails to read, the walk fails anyway.
      hasHeader = true;
      return HeaderValueFromJson(logger, value, option);
    }
    if (key == "append") {
      option.append = ReadBoolean(value);
      return true;
    }
    return log.Fail(kUnknownField, key);
  });
  if (read && !hasHeader) {
    return log.Fail("Invalid json. Missing header");
  }
  return read;
}

bool HeaderValueFromJson(const Logger* logger, const JsonValue& json, HeaderValueOption& option) {
  const FromJsonLog log(logger, "HeaderValue");
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "key") {
      return ReadHeaderText(log, key, value, option.key);
    }
    if (key == "value") {
      return ReadHeaderText(log, key, value, option.value);
    }
    return log.Fail(kUnknownField, key);
  });
  // A header option needs a non-empty key; an empty value is allowed.
  if (read && option.key.empty()) {
    return log.Fail("Invalid json. Missing key");
  }
  return read;
}

// Per-filter settings.

bool PerFilterConfigFromJson(const Logger* logger, const JsonValue& json, PerFilterConfig& config) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "per_filter_config").NotAnArray();
  }
  // A failing element stops the list; settings from earlier elements stay in config.
  for (const auto& element : json.GetArray()) {
    if (!PerFilterConfigElementFromJson(logger, element, config)) {
      return false;
    }
  }
  return true;
}

bool PerFilterConfigElementFromJson(const Logger* logger, const JsonValue& json, PerFilterConfig& config) {
  const FromJsonLog log(logger, "per_filter_config.element");
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    // Each element is an object keyed by a filter name; a repeated filter replaces its earlier
    // setting, and unknown names are ignored without a log line.
    if (key == ADS::kThrottlerHttpFilter) {
      ThrottlerHttpConfig throttler;
      if (!ThrottlerHttpConfigFromJson(logger, value, throttler)) {
        return false;
      }
      config.throttler = std::move(throttler);
    } else if (key == ADS::kExtRouterFilter || key == ADS::kExtClusterFilter) {
      ClusterSourcePerRouteConfig source;
      if (!ClusterSourcePerRouteConfigFromJson(logger, value, source)) {
        return false;
      }
      // ext_router and ext_cluster share one reader and differ only in which field they fill.
      if (key == ADS::kExtRouterFilter) {
        config.ext_router = std::move(source);
      } else {
        config.ext_cluster = std::move(source);
      }
    } else if (key == ADS::kDynamicForwardProxyFilter) {
      DynamicForwardProxyPerRouteConfig proxy;
      if (!DynamicForwardProxyPerRouteConfigFromJson(logger, value, proxy)) {
        return false;
      }
      config.dynamic_forward_proxy = std::move(proxy);
    }
    return true;
  });
}

bool ClusterSourcePerRouteConfigFromJson(const Logger* logger, const JsonValue& json,
                                         ClusterSourcePerRouteConfig& config) {
  const FromJsonLog log(logger, "ClusterSourcePerRouteConfig");
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "cluster") {
      // cluster and cluster_template exclude each other; the check runs on whichever comes second.
      if (config.cluster_template) {
        return log.Fail(
            "cluster is present but cluster_template was already provided. Only one of cluster or "
            "cluster_template must be present.");
      }
      std::string cluster;
      if (!ReadString(log, key, value, cluster)) {
        return false;
      }
      config.cluster = std::move(cluster);
      return true;
    }
    if (key == "cluster_template") {
      if (config.cluster) {
        return log.Fail(
            "cluster_template is present but cluster was already provided. Only one of cluster or "
            "cluster_template must be present.");
      }
      ClusterTemplate clusterTemplate;
      if (!ClusterTemplateFromJson(logger, value, clusterTemplate)) {
        return false;
      }
      config.cluster_template = std::move(clusterTemplate);
      return true;
    }
    log.NotParsed(key);
    return true;
  });
  // Exactly one of the two must be present once the walk is done.
  if (read && !config.cluster && !config.cluster_template) {
    return log.Fail("Cluster source is missing. Exactly one of cluster or cluster_template must be present.");
  }
  return read;
}

bool DynamicForwardProxyPerRouteConfigFromJson(const Logger* logger, const JsonValue& json,
                                               DynamicForwardProxyPerRouteConfig& config) {
  const FromJsonLog log(logger, "DynamicForwardProxyPerRouteConfig");
  bool hasRewrite = false;
  // Starts as an empty literal, so an object with neither rewrite member yields HostRewriteLiteral
  // with empty text.
  config = HostRewriteLiteral{};
  return WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key != "host_rewrite_literal" && key != "host_rewrite_header") {
      log.NotParsed(key);
      return true;
    }
    if (hasRewrite) {
      return log.Fail("Only one of host_rewrite_literal or host_rewrite_header may be set.");
    }
    hasRewrite = true;
    std::string text;
    if (key == "host_rewrite_literal") {
      if (!ReadString(log, key, value, text)) {
        return false;
      }
      config = HostRewriteLiteral{std::move(text)};
    } else {
      // A header name follows the header text rules; a literal host does not.
      if (!ReadHeaderText(log, key, value, text)) {
        return false;
      }
      config = HostRewriteHeader{std::move(text)};
    }
    return true;
  });
}

// Reads the same JSON object twice: first as a whole cluster, then only for "expire_after", whose
// other keys are skipped by the second walk.
bool TicketFromJson(const Logger* logger, const JsonValue& json, RouteTicket& ticket, const TicketClock& clock) {
  if (!ClusterFromJson(logger, json, ticket.cluster)) {
    return false;
  }
  const FromJsonLog log(logger, "cluster");
  // Lifetime in seconds, defaulting to kDefaultTicketLifetimeSeconds when "expire_after" is
  // absent.
  uint32_t expireAfter = kDefaultTicketLifetimeSeconds;
  const bool read = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    return key != "expire_after" || ReadInteger(log, key, value, expireAfter);
  });
  if (!read) {
    return false;
  }
  // Expiry is absolute, taken from the clock at read time. Example: a clock reading t with
  // "expire_after": 600 gives t + 600 s.
  ticket.expiry = clock() + std::chrono::seconds(expireAfter);
  return true;
}

// Writers.

void VirtualHostToJson(JsonWriter& writer, const VirtualHost& host) {
  // Writes name and domains always and routes in the map's iteration order; require_tls and
  // per_filter_config are written only when set.
  writer.StartObject();
  writer.Key("name");
  writer.Text(host.name);
  writer.Key("domains");
  StringsToJson(writer, host.domains);
  if (!host.routes.empty()) {
    writer.Key("routes");
    writer.StartArray();
    for (const auto& entry : host.routes) {
      RouteToJson(writer, entry.second);
    }
    writer.EndArray();
  }
  // NONE is left out, so only a non-default requirement is written.
  if (host.require_tls != TlsRequirementType::NONE) {
    writer.Key("require_tls");
    writer.String(NameOf(RequireTlsNames, host.require_tls, "NONE"));
  }
  if (host.per_filter_config) {
    PerFilterConfigToJson(writer, *host.per_filter_config);
  }
  writer.EndObject();
}

// Writes the action under its variant's key, then match, header options and per-filter settings.
// Tickets and their limits are not written.
void RouteToJson(JsonWriter& writer, const Route& route) {
  writer.StartObject();
  if (const auto* action = std::get_if<RouteAction>(&route.action)) {
    writer.Key("route");
    RouteActionToJson(writer, *action);
  } else if (const auto* redirect = std::get_if<RedirectAction>(&route.action)) {
    writer.Key("redirect");
    RedirectActionToJson(writer, *redirect);
  } else {
    writer.Key("direct_response");
    DirectResponseActionToJson(writer, std::get<DirectResponseAction>(route.action));
  }
  writer.Key("match");
  RouteMatchToJson(writer, route.match);
  if (route.header_options) {
    const HeaderOptions& options = *route.header_options;
    // Each list is written only when non-empty, so an empty header_options object writes nothing.
    if (!options.request_headers_to_add.empty()) {
      writer.Key("request_headers_to_add");
      HeaderValueOptionsToJson(writer, options.request_headers_to_add);
    }
    if (!options.request_headers_to_remove.empty()) {
      writer.Key("request_headers_to_remove");
      StringsToJson(writer, options.request_headers_to_remove);
    }
    if (!options.response_headers_to_add.empty()) {
      writer.Key("response_headers_to_add");
      HeaderValueOptionsToJson(writer, options.response_headers_to_add);
    }
    if (!options.response_headers_to_remove.empty()) {
      writer.Key("response_headers_to_remove");
      StringsToJson(writer, options.response_headers_to_remove);
    }
  }
  if (route.per_filter_config) {
    PerFilterConfigToJson(writer, *route.per_filter_config);
  }
  writer.EndObject();
}

void RouteActionToJson(JsonWriter& writer, const RouteAction& action) {
  writer.StartObject();
  // The same flag the reader set decides which key the target is written under.
  writer.Key(action.IsClusterHeader() ? "cluster_header" : "cluster");
  writer.Text(action.target);
  if (!action.prefix_rewrite.empty()) {
    writer.Key("prefix_rewrite");
    writer.Text(action.prefix_rewrite);
  }
  // Written flat, as RegexRewriteFromJson reads it.
  if (action.regex_rewrite) {
    writer.Key("regex_rewrite");
    writer.StartObject();
    writer.Key("pattern");
    writer.Text(action.regex_rewrite->pattern);
    writer.Key("substitution");
    writer.Text(action.regex_rewrite->substitution);
    writer.EndObject();
  }
  if (action.host_rewrite) {
    const HostRewriteSpecifier& rewrite = *action.host_rewrite;
    if (const auto* literal = std::get_if<HostRewriteLiteral>(&rewrite)) {
      writer.Key("host_rewrite_literal");
      writer.Text(literal->host);
    } else if (const auto* automatic = std::get_if<AutoHostRewrite>(&rewrite)) {
      writer.Key("auto_host_rewrite");
      writer.Bool(automatic->enabled);
    } else if (const auto* header = std::get_if<HostRewriteHeader>(&rewrite)) {
      writer.Key("host_rewrite_header");
      writer.Text(header->header);
    } else {
      // The pattern is written as a regex object, as RegexMatchAndSubstituteFromJson reads it,
      // unlike the flat regex_rewrite pattern.
      const auto& regex = std::get<RegexMatchAndSubstitute>(rewrite);
      writer.Key("host_rewrite_path_regex");
      writer.StartObject();
      writer.Key("pattern");
      WriteRegex(writer, regex.pattern);
      writer.Key("substitution");
      writer.Text(regex.substitution);
      writer.EndObject();
    }
  }
  // Both timeouts are always written as whole seconds, matching ReadSecondsCount.
  writer.Key("timeout");
  writer.Int64(action.timeout.count());
  writer.Key("idle_timeout");
  writer.Int64(action.idle_timeout.count());
  // Always written: an absent member reads as true.
  writer.Key("use_websocket");
  writer.Bool(action.use_websocket);
  // DENY is left out and only other values are written.
  if (action.connect_tunnel != ConnectTunnel::DENY) {
    writer.Key("connect_tunnel");
    writer.String(NameOf(ConnectTunnelNames, action.connect_tunnel, "DENY"));
  }
  writer.EndObject();
}

void RedirectActionToJson(JsonWriter& writer, const RedirectAction& redirect) {
  writer.StartObject();
  // https_redirect and port_redirect are written only when they differ from false and 0.
  if (redirect.https_redirect) {
    writer.Key("https_redirect");
    writer.Bool(true);
  }
  if (!redirect.host_redirect.empty()) {
    writer.Key("host_redirect");
    writer.Text(redirect.host_redirect);
  }
  if (redirect.port_redirect != 0) {
    writer.Key("port_redirect");
    writer.Uint(redirect.port_redirect);
  }
  // Always written, with the fallback name when the code is not in the table.
  writer.Key("response_code");
  writer.String(NameOf(RedirectResponseCodeNames, redirect.response_code, "MOVED_PERMANENTLY"));
  writer.EndObject();
}

void DirectResponseActionToJson(JsonWriter& writer, const DirectResponseAction& response) {
  writer.StartObject();
  writer.Key("status");
  writer.Uint(response.status);
  writer.Key("body");
  DataSourceToJson(writer, response.body);
  writer.EndObject();
}

void RouteMatchToJson(JsonWriter& writer, const RouteMatch& match) {
  writer.StartObject();
  // IsPath picks the key, so a PathMatch is written as "path" and a PrefixMatch as "prefix".
  writer.Key(match.IsPath() ? "path" : "prefix");
  writer.Text(match.Text());
  if (!match.headers.empty()) {
    writer.Key("headers");
    writer.StartArray();
    for (const HeaderMatcher& matcher : match.headers) {
      HeaderMatcherToJson(writer, matcher);
    }
    writer.EndArray();
  }
  writer.EndObject();
}

void HeaderMatcherToJson(JsonWriter& writer, const HeaderMatcher& matcher) {
  writer.StartObject();
  writer.Key("name");
  writer.Text(matcher.name);
  // Each HeaderMatchSpecifier alternative gets its own key; the final else branch covers the
  // suffix match.
  std::visit(
      [&writer](const auto& specifier) {
        using T = std::decay_t<decltype(specifier)>;
        if constexpr (std::is_same_v<T, HeaderExactMatch>) {
          writer.Key("exact_match");
          writer.Text(specifier.value);
        } else if constexpr (std::is_same_v<T, RegexMatcher>) {
          writer.Key("safe_regex_match");
          WriteRegex(writer, specifier.regex);
        } else if constexpr (std::is_same_v<T, Int64Range>) {
          writer.Key("range_match");
          writer.StartObject();
          writer.Key("start");
          writer.Int64(specifier.start);
          writer.Key("end");
          writer.Int64(specifier.end);
          writer.EndObject();
        } else if constexpr (std::is_same_v<T, HeaderPresentMatch>) {
          writer.Key("present_match");
          writer.Bool(specifier.present);
        } else if constexpr (std::is_same_v<T, HeaderPrefixMatch>) {
          writer.Key("prefix_match");
          writer.Text(specifier.prefix);
        } else {
          writer.Key("suffix_match");
          writer.Text(specifier.suffix);
        }
      },
      matcher.match);
  // Written only when true, matching the reader's false default.
  if (matcher.invert_match) {
    writer.Key("invert_match");
    writer.Bool(true);
  }
  writer.EndObject();
}

// Every option is written as {"header": {"key", "value"}, "append"}, with append always present.
void HeaderValueOptionsToJson(JsonWriter& writer, const std::vector<HeaderValueOption>& options) {
  writer.StartArray();
  for (const HeaderValueOption& option : options) {
    writer.StartObject();
    writer.Key("header");
    writer.StartObject();
    writer.Key("key");
    writer.Text(option.key);
    writer.Key("value");
    writer.Text(option.value);
    writer.EndObject();
    writer.Key("append");
    writer.Bool(option.append);
    writer.EndObject();
  }
  writer.EndArray();
}

// Writes its own "per_filter_config" key, so callers call it without writing a key first. Each set
// filter becomes a one-key object, in the order throttler, dynamic forward proxy, ext_router,
// ext_cluster.
void PerFilterConfigToJson(JsonWriter& writer, const PerFilterConfig& config) {
  writer.Key("per_filter_config");
  writer.StartArray();
  if (config.throttler) {
    writer.StartObject();
    writer.Key(ADS::kThrottlerHttpFilter);
    ThrottlerHttpConfigToJson(writer, *config.throttler);
    writer.EndObject();
  }
  if (config.dynamic_forward_proxy) {
    writer.StartObject();
    writer.Key(ADS::kDynamicForwardProxyFilter);
    writer.StartObject();
    // A dynamic forward proxy setting that is not a literal is written as a header rewrite.
    if (const auto* literal = std::get_if<HostRewriteLiteral>(&*config.dynamic_forward_proxy)) {
      writer.Key("host_rewrite_literal");
      writer.Text(literal->host);
    } else {
      writer.Key("host_rewrite_header");
      writer.Text(std::get<HostRewriteHeader>(*config.dynamic_forward_proxy).header);
    }
    writer.EndObject();
    writer.EndObject();
  }
  if (config.ext_router) {
    writer.StartObject();
    writer.Key(ADS::kExtRouterFilter);
    ClusterSourcePerRouteConfigToJson(writer, *config.ext_router);
    writer.EndObject();
  }
  if (config.ext_cluster) {
    writer.StartObject();
    writer.Key(ADS::kExtClusterFilter);
    ClusterSourcePerRouteConfigToJson(writer, *config.ext_cluster);
    writer.EndObject();
  }
  writer.EndArray();
}

// Writes whichever of cluster and cluster_template is set; the reader allows only one.
void ClusterSourcePerRouteConfigToJson(JsonWriter& writer, const ClusterSourcePerRouteConfig& config) {
  writer.StartObject();
  if (config.cluster) {
    writer.Key("cluster");
    writer.Text(*config.cluster);
  }
  if (config.cluster_template) {
    writer.Key("cluster_template");
    ClusterTemplateToJson(writer, *config.cluster_template);
  }
  writer.EndObject();
}

}  // namespace Json
}  // namespace QuillProxy
