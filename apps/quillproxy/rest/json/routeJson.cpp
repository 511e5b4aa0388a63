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

constexpr char kRouteTag[] = "route";
constexpr char kRouteActionTag[] = "route_action";
constexpr char kInvalidField[] = "Invalid field : %1";
constexpr char kUnknownField[] = "Invalid json. Unknown field: \"%1\"";

constexpr Seconds kDefaultRouteIdleTimeout{28800};

template <class... Args>
bool Refuse(const Logger* logger, std::string_view tag, std::string_view detail, const Args&... args) {
  return FromJsonLog(logger, tag).Fail(detail, args...);
}

// Envoy refuses header names and values that could split a header line.
bool IsHeaderSafe(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

bool ReadHeaderText(const Logger* logger, const char* tag, const char* member, const JsonValue& value,
                    std::string& out) {
  const FromJsonLog log(logger, tag);
  if (!ReadString(log, member, value, out)) {
    return false;
  }
  // A NUL would cut the text short, so it is refused rather than cut.
  if (!IsHeaderSafe(out) || out.size() != value.GetStringLength()) {
    return log.Fail("\"%1\" holds a line break or NUL", member);
  }
  return true;
}

// A count of seconds Envoy takes: not negative.
bool ReadSeconds(const Logger* logger, const char* tag, const char* member, const JsonValue& value, Seconds& out) {
  const FromJsonLog log(logger, tag);
  int64_t count = 0;
  if (!ReadInteger(log, member, value, count)) {
    return false;
  }
  if (!IsDurationInRange(Seconds(count))) {
    return log.OutOfRange(member, std::to_string(count));
  }
  out = Seconds(count);
  return true;
}

// A name of table into out, or the converter's invalid-value line.
template <size_t N, class E>
bool ReadName(const FromJsonLog& log, const char* const (&table)[N], const char* member, const JsonValue& value,
              std::string_view invalidDetail, E& out) {
  std::string text;
  if (!ReadString(log, member, value, text)) {
    return false;
  }
  const auto index = IndexOfName(table, text);
  if (!index) {
    return log.Fail(invalidDetail, text);
  }
  out = static_cast<E>(*index);
  return true;
}

// The value of the first member named key (compared up to its first NUL), or null.
const JsonValue* FindMember(const JsonValue& object, std::string_view key) {
  for (const auto& member : object.GetObject()) {
    if (KeyOf(member) == key) {
      return &member.value;
    }
  }
  return nullptr;
}

// A line of its own form, for the document readers.
bool LogMissing(const Logger* logger, std::string_view line) {
  if (logger != nullptr) {
    OMBRIX_LOG(*logger, Ombrix::Logging::kError, "%1", line);
  }
  return false;
}

bool ReadHeaderNames(const Logger* logger, const char* member, const JsonValue& value,
                     std::vector<std::string>& out) {
  std::vector<std::string> names;
  if (!StringsFromJson(logger, value, names)) {
    return false;
  }
  for (const auto& element : value.GetArray()) {
    const std::string_view name = TextOf(element);
    if (name.empty()) {
      return Refuse(logger, kRouteTag, "\"%1\" holds an empty name", member);
    }
    if (!IsHeaderSafe(name) || name.size() != element.GetStringLength()) {
      return Refuse(logger, kRouteTag, "\"%1\" holds a line break or NUL", member);
    }
  }
  out = std::move(names);
  return true;
}

// The route defaults of an action read from "route".
RouteAction DefaultRouteAction() {
  RouteAction action;
  action.idle_timeout = kDefaultRouteIdleTimeout;
  action.use_websocket = true;
  return action;
}

void WriteRegex(JsonWriter& writer, const std::string& regex) {
  writer.StartObject();
  writer.Key("google_re2");
  writer.StartObject();
  writer.EndObject();
  writer.Key("regex");
  writer.Text(regex);
  writer.EndObject();
}

// The finishing rules once the members are read.
bool FinishRoute(const Logger* logger, Route& route, std::optional<RouteTicket>& ticket, uint32_t ticketsLimit,
                 uint16_t connectionsLimit) {
  auto* action = std::get_if<RouteAction>(&route.action);
  if (action == nullptr || !ticket) {
    // Redirects and direct responses never carry a ticket.
    return true;
  }
  if (!action->IsClusterHeader()) {
    return Refuse(logger, kRouteTag, "The expirable route should use cluster_header instead of a cluster name");
  }
  std::string& name = ticket->cluster.name;
  if (name.empty() || name.front() != '/') {
    name.insert(name.begin(), '/');
  }
  HeaderMatcher matcher;
  matcher.name = ADS::kTicketHeader;
  matcher.match = HeaderExactMatch{name};
  route.match.headers.push_back(std::move(matcher));
  route.ticket = std::move(*ticket);
  route.tickets_limit = ticketsLimit;
  route.expirable_connections_limit = connectionsLimit;
  return true;
}

}  // namespace

TicketClock SteadyTicketClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// Virtual hosts.

bool VirtualHostsFromJson(const Logger* logger, const JsonValue& json, VirtualHostMap& hosts,
                          const TicketClock& clock) {
  const JsonValue* member = json.IsObject() ? FindMember(json, "virtual_hosts") : nullptr;
  if (member == nullptr) {
    return LogMissing(logger, "[Quillproxy VirtualHostsFromJson REST] virtual_hosts is missing");
  }
  return VirtualHostArrayFromJson(logger, *member, hosts, clock);
}

bool VirtualHostArrayFromJson(const Logger* logger, const JsonValue& json, VirtualHostMap& hosts,
                              const TicketClock& clock) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "virtual hosts").NotAnArray();
  }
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

bool VirtualHostFromJson(const Logger* logger, const JsonValue& json, VirtualHost& host,
                         const TicketClock& clock) {
  constexpr char kTag[] = "virtual_host";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    const JsonValue& value = member.value;
    if (KeyOf(member) == "name") {
      if (!ReadString(FromJsonLog(logger, kTag), "name", value, host.name)) {
        return false;
      }
    } else if (KeyOf(member) == "domains") {
      if (!StringsFromJson(logger, value, host.domains)) {
        return false;
      }
    } else if (KeyOf(member) == "routes") {
      if (!RouteArrayFromJson(logger, value, host.routes, clock)) {
        return false;
      }
      for (const auto& [key, route] : host.routes) {
        AddRouteKey(host.route_key_index, route.match.Text(), key);
      }
    } else if (KeyOf(member) == "require_tls") {
      if (!ReadName(FromJsonLog(logger, kTag), RequireTlsNames, "require_tls", value, "Invalid require_tls value: %1",
                    host.require_tls)) {
        return false;
      }
    } else if (KeyOf(member) == "per_filter_config") {
      PerFilterConfig config;
      if (!PerFilterConfigFromJson(logger, value, config)) {
        return false;
      }
      host.per_filter_config = std::move(config);
    }
  }
  if (host.name.empty() || host.domains.empty()) {
    return Refuse(logger, kTag, "Invalid virtual_host object");
  }
  return true;
}

// Routes.

Route DefaultRoute() { return Route(); }

bool RoutesFromJson(const Logger* logger, const JsonValue& json, RouteMap& routes, const TicketClock& clock) {
  const JsonValue* member = json.IsObject() ? FindMember(json, "routes") : nullptr;
  if (member == nullptr) {
    return LogMissing(logger, "[Quillproxy RoutesFromJson REST] routes is missing");
  }
  return RouteArrayFromJson(logger, *member, routes, clock);
}

bool RouteArrayFromJson(const Logger* logger, const JsonValue& json, RouteMap& routes,
                        const TicketClock& clock) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "routes").NotAnArray();
  }
  for (const auto& element : json.GetArray()) {
    if (!AddRouteFromJson(logger, element, routes, clock)) {
      return false;
    }
  }
  return true;
}

bool AddRouteFromJson(const Logger* logger, const JsonValue& json, RouteMap& routes,
                      const TicketClock& clock) {
  Route route = RouteFromJson(logger, json, clock);
  if (route.match.Text().empty()) {
    return false;
  }
  RouteKey key = route.match.key();
  // The first route of a key stays.
  routes.emplace(std::move(key), std::move(route));
  return true;
}

Route RouteFromJson(const Logger* logger, const JsonValue& json, const TicketClock& clock) {
  if (!json.IsObject()) {
    FromJsonLog(logger, kRouteTag).NotAnObject();
    return DefaultRoute();
  }
  Route route;
  bool hasAction = false;
  std::optional<RouteTicket> ticket;
  uint32_t ticketsLimit = kDefaultTicketsLimit;
  uint16_t connectionsLimit = kDefaultExpirableConnectionsLimit;

  // Reads one action member; a second one that reads fails the route.
  auto takeAction = [&](RouteActionVariant action) {
    if (hasAction) {
      return Refuse(logger, kRouteTag,
                    "Invalid route, there is more than one action set. Actions: route-action, redirect-action and "
                    "direct-response-action!");
    }
    route.action = std::move(action);
    hasAction = true;
    return true;
  };
  auto headerOptions = [&]() -> HeaderOptions& {
    if (!route.header_options) {
      route.header_options.emplace();
    }
    return *route.header_options;
  };

  for (const auto& member : json.GetObject()) {
    const JsonValue& value = member.value;
    bool ok = true;
    if (KeyOf(member) == "route") {
      RouteAction action = DefaultRouteAction();
      ok = RouteActionFromJson(logger, value, action) && takeAction(std::move(action));
    } else if (KeyOf(member) == "redirect") {
      RedirectAction redirect;
      ok = RedirectActionFromJson(logger, value, redirect) && takeAction(std::move(redirect));
    } else if (KeyOf(member) == "direct_response") {
      DirectResponseAction response;
      ok = DirectResponseActionFromJson(logger, value, response) && takeAction(std::move(response));
    } else if (KeyOf(member) == "match") {
      ok = RouteMatchFromJson(logger, value, route.match);
    } else if (KeyOf(member) == "request_headers_to_add") {
      std::vector<HeaderValueOption> options;
      ok = HeaderValueOptionsFromJson(logger, value, options);
      if (ok) {
        headerOptions().request_headers_to_add = std::move(options);
      }
    } else if (KeyOf(member) == "response_headers_to_add") {
      std::vector<HeaderValueOption> options;
      ok = HeaderValueOptionsFromJson(logger, value, options);
      if (ok) {
        headerOptions().response_headers_to_add = std::move(options);
      }
    } else if (KeyOf(member) == "request_headers_to_remove") {
      std::vector<std::string> names;
      ok = ReadHeaderNames(logger, "request_headers_to_remove", value, names);
      if (ok) {
        headerOptions().request_headers_to_remove = std::move(names);
      }
    } else if (KeyOf(member) == "response_headers_to_remove") {
      std::vector<std::string> names;
      ok = ReadHeaderNames(logger, "response_headers_to_remove", value, names);
      if (ok) {
        headerOptions().response_headers_to_remove = std::move(names);
      }
    } else if (KeyOf(member) == "per_filter_config") {
      PerFilterConfig config;
      ok = PerFilterConfigFromJson(logger, value, config);
      if (ok) {
        route.per_filter_config = std::move(config);
      }
    } else if (KeyOf(member) == "ticket") {
      RouteTicket read{ClusterDefaults(), {}};
      ok = TicketFromJson(logger, value, read, clock);
      if (ok) {
        ticket = std::move(read);
      }
    } else if (KeyOf(member) == "tickets_limit") {
      ok = ReadInteger(FromJsonLog(logger, kRouteTag), "tickets_limit", value, ticketsLimit);
    } else if (KeyOf(member) == "expirable_connections_limit") {
      ok = ReadInteger(FromJsonLog(logger, kRouteTag), "expirable_connections_limit", value, connectionsLimit);
    } else {
      FromJsonLog(logger, kRouteTag).NotParsed(KeyOf(member));
    }
    if (!ok) {
      return DefaultRoute();
    }
  }
  if (!hasAction) {
    Refuse(logger, kRouteTag, "Invalid route, action field is required.");
    return DefaultRoute();
  }
  if (!FinishRoute(logger, route, ticket, ticketsLimit, connectionsLimit)) {
    return DefaultRoute();
  }
  return route;
}

// Actions.

bool RouteActionFromJson(const Logger* logger, const JsonValue& json, RouteAction& action) {
  if (!json.IsObject()) {
    return FromJsonLog(logger, kRouteActionTag).NotAnObject();
  }
  auto setHostRewrite = [&](HostRewriteSpecifier rewrite) {
    if (action.host_rewrite) {
      return Refuse(logger, "RouteAction",
                    "Only one of host_rewrite_literal, auto_host_rewrite, host_rewrite_header, "
                    "host_rewrite_path_regex may be set.");
    }
    action.host_rewrite = std::move(rewrite);
    return true;
  };
  for (const auto& member : json.GetObject()) {
    const JsonValue& value = member.value;
    bool ok = true;
    if (KeyOf(member) == "cluster") {
      std::string name;
      ok = ReadString(FromJsonLog(logger, kRouteActionTag), "cluster", value, name);
      action.SetCluster(std::move(name));
    } else if (KeyOf(member) == "cluster_header") {
      std::string header;
      ok = ReadHeaderText(logger, kRouteActionTag, "cluster_header", value, header);
      action.SetClusterHeader(std::move(header));
    } else if (KeyOf(member) == "prefix_rewrite") {
      ok = ReadString(FromJsonLog(logger, kRouteActionTag), "prefix_rewrite", value, action.prefix_rewrite);
    } else if (KeyOf(member) == "regex_rewrite") {
      RegexMatchAndSubstitute rewrite;
      ok = RegexRewriteFromJson(logger, value, rewrite);
      if (ok) {
        action.regex_rewrite = std::move(rewrite);
      }
    } else if (KeyOf(member) == "host_rewrite" || KeyOf(member) == "host_rewrite_literal") {
      std::string host;
      ok = ReadString(FromJsonLog(logger, kRouteActionTag), KeyOf(member), value, host) &&
           setHostRewrite(HostRewriteLiteral{std::move(host)});
    } else if (KeyOf(member) == "auto_host_rewrite") {
      ok = setHostRewrite(AutoHostRewrite{ReadBoolean(value)});
    } else if (KeyOf(member) == "host_rewrite_header") {
      std::string header;
      ok = ReadHeaderText(logger, kRouteActionTag, "host_rewrite_header", value, header) &&
           setHostRewrite(HostRewriteHeader{std::move(header)});
    } else if (KeyOf(member) == "host_rewrite_path_regex") {
      RegexMatchAndSubstitute rewrite;
      ok = RegexMatchAndSubstituteFromJson(logger, value, rewrite) && setHostRewrite(std::move(rewrite));
    } else if (KeyOf(member) == "timeout") {
      ok = ReadSeconds(logger, kRouteActionTag, "timeout", value, action.timeout);
    } else if (KeyOf(member) == "idle_timeout") {
      ok = ReadSeconds(logger, kRouteActionTag, "idle_timeout", value, action.idle_timeout);
    } else if (KeyOf(member) == "use_websocket") {
      action.use_websocket = ReadBoolean(value);
    } else if (KeyOf(member) == "connect_tunnel") {
      ok = ReadName(FromJsonLog(logger, kRouteActionTag), ConnectTunnelNames, "connect_tunnel", value,
                    "Invalid connect_tunnel_action value: %1", action.connect_tunnel);
    }
    if (!ok) {
      return false;
    }
  }
  if (action.regex_rewrite && !action.prefix_rewrite.empty()) {
    return Refuse(logger, kRouteActionTag,
                  "Invalid route_action object! Only one of prefix_rewrite or regex_rewrite may be specified.");
  }
  if (action.target.empty()) {
    return Refuse(logger, kRouteActionTag, "Invalid route_action object!");
  }
  return true;
}

bool RegexRewriteFromJson(const Logger* logger, const JsonValue& json, RegexMatchAndSubstitute& rewrite) {
  constexpr char kTag[] = "regex rewrite";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "pattern") {
      if (!ReadString(FromJsonLog(logger, kTag), "pattern", member.value, rewrite.pattern)) {
        return false;
      }
    } else if (KeyOf(member) == "substitution") {
      if (!ReadString(FromJsonLog(logger, kTag), "substitution", member.value, rewrite.substitution)) {
        return false;
      }
    } else {
      return Refuse(logger, kTag, kInvalidField, KeyOf(member));
    }
  }
  // Envoy refuses an empty regex.
  if (rewrite.pattern.empty()) {
    return Refuse(logger, kTag, "regex_rewrite has no pattern");
  }
  return true;
}

bool RegexMatchAndSubstituteFromJson(const Logger* logger, const JsonValue& json,
                                     RegexMatchAndSubstitute& rewrite) {
  constexpr char kTag[] = "RegexMatchAndSubstitute";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  bool hasPattern = false;
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "pattern") {
      RegexMatcher matcher;
      if (!RegexMatcherFromJson(logger, member.value, matcher)) {
        return false;
      }
      rewrite.pattern = std::move(matcher.regex);
      hasPattern = true;
    } else if (KeyOf(member) == "substitution") {
      if (!ReadString(FromJsonLog(logger, kTag), "substitution", member.value, rewrite.substitution)) {
        return false;
      }
    } else {
      FromJsonLog(logger, kTag).NotParsed(KeyOf(member));
    }
  }
  // Envoy refuses an empty regex.
  if (!hasPattern) {
    return Refuse(logger, kTag, "host_rewrite_path_regex has no pattern");
  }
  return true;
}

bool RegexMatcherFromJson(const Logger* logger, const JsonValue& json, RegexMatcher& matcher) {
  constexpr char kTag[] = "RegexMatcher";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "google_re2") {
      if (!GoogleRe2FromJson(logger, member.value)) {
        return Refuse(logger, kTag, "google_re2 is not a valid object");
      }
    } else if (KeyOf(member) == "regex") {
      if (!ReadString(FromJsonLog(logger, kTag), "regex", member.value, matcher.regex)) {
        return false;
      }
    } else {
      return Refuse(logger, kTag, kInvalidField, KeyOf(member));
    }
  }
  if (matcher.regex.empty()) {
    return Refuse(logger, kTag, "Invalid object!");
  }
  return true;
}

bool GoogleRe2FromJson(const Logger* logger, const JsonValue& json) {
  constexpr char kTag[] = "google_re2";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) != "max_program_size") {
      return Refuse(logger, kTag, kInvalidField, KeyOf(member));
    }
  }
  return true;
}

bool RedirectActionFromJson(const Logger* logger, const JsonValue& json, RedirectAction& redirect) {
  constexpr char kTag[] = "redirect_action";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    const JsonValue& value = member.value;
    if (KeyOf(member) == "https_redirect") {
      redirect.https_redirect = ReadBoolean(value);
    } else if (KeyOf(member) == "host_redirect") {
      if (!ReadString(FromJsonLog(logger, kTag), "host_redirect", value, redirect.host_redirect)) {
        return false;
      }
    } else if (KeyOf(member) == "port_redirect") {
      if (!ReadInteger(FromJsonLog(logger, kTag), "port_redirect", value, redirect.port_redirect)) {
        return false;
      }
    } else if (KeyOf(member) == "response_code") {
      if (!ReadName(FromJsonLog(logger, kTag), RedirectResponseCodeNames, "response_code", value,
                    "Invalid response_code value: %1", redirect.response_code)) {
        return false;
      }
    }
  }
  return true;
}

bool DirectResponseActionFromJson(const Logger* logger, const JsonValue& json,
                                  DirectResponseAction& response) {
  constexpr char kTag[] = "direct-response-action";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "status") {
      // Tested before it is cut to 32 bits, so no number wraps into the range.
      int64_t status = 0;
      if (!ReadInteger(FromJsonLog(logger, kTag), "status", member.value, status)) {
        return false;
      }
      if (status < kMinDirectResponseStatus || status > kMaxDirectResponseStatus) {
        return FromJsonLog(logger, kTag).OutOfRange("status", std::to_string(status));
      }
      response.status = static_cast<uint32_t>(status);
    } else if (KeyOf(member) == "body") {
      if (!DataSourceFromJson(logger, member.value, response.body)) {
        return false;
      }
    } else {
      return Refuse(logger, kTag, kUnknownField, KeyOf(member));
    }
  }
  // Envoy refuses these; a refused push would block every later one.
  if (response.status == 0) {
    return FromJsonLog(logger, kTag).OutOfRange("status", "0");
  }
  if (const auto* body = std::get_if<InlineString>(&response.body);
      body != nullptr && body->text.size() > kMaxDirectResponseBodyBytes) {
    return Refuse(logger, kTag, "Value of \"%1\" out of range: %2 bytes, at most 4096", "body", body->text.size());
  }
  return true;
}

// Matches and headers.

bool RouteMatchFromJson(const Logger* logger, const JsonValue& json, RouteMatch& match) {
  constexpr char kTag[] = "route_match";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    const JsonValue& value = member.value;
    if (KeyOf(member) == "prefix" || KeyOf(member) == "path") {
      const bool isPath = KeyOf(member) == "path";
      std::string text;
      if (!ReadString(FromJsonLog(logger, kTag), isPath ? "path" : "prefix", value, text)) {
        return false;
      }
      if (isPath) {
        match.path_specifier = PathMatch{std::move(text)};
      } else {
        match.path_specifier = PrefixMatch{std::move(text)};
      }
    } else if (KeyOf(member) == "headers") {
      std::vector<HeaderMatcher> headers;
      if (!HeadersFromJson(logger, value, headers)) {
        return false;
      }
      if (!headers.empty()) {
        match.headers = std::move(headers);
      }
    }
  }
  if (match.Text().empty()) {
    return Refuse(logger, kTag, "Invalid route_match object!");
  }
  return true;
}

bool HeadersFromJson(const Logger* logger, const JsonValue& json, std::vector<HeaderMatcher>& headers) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "headers").NotAnArray();
  }
  for (const auto& element : json.GetArray()) {
    HeaderMatcher matcher;
    matcher.match = HeaderPresentMatch{true};
    if (!HeaderMatcherFromJson(logger, element, matcher)) {
      return false;
    }
    headers.push_back(std::move(matcher));
  }
  return true;
}

bool HeaderMatcherFromJson(const Logger* logger, const JsonValue& json, HeaderMatcher& matcher) {
  constexpr char kTag[] = "header matcher";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  std::string name;
  bool invert = false;
  bool hasSpecifier = false;
  auto setSpecifier = [&](HeaderMatchSpecifier specifier) {
    if (hasSpecifier) {
      return Refuse(logger, kTag,
                    "Only one of exact_match, safe_regex_match, range_match, present_match, prefix_match, "
                    "suffix_match may be set.");
    }
    matcher.match = std::move(specifier);
    hasSpecifier = true;
    return true;
  };
  // prefix_match and suffix_match must not be empty: Envoy refuses them.
  auto readText = [&](const char* member, const JsonValue& value, bool mayBeEmpty, std::string& out) {
    if (!ReadHeaderText(logger, kTag, member, value, out)) {
      return false;
    }
    if (!mayBeEmpty && out.empty()) {
      return Refuse(logger, kTag, "\"%1\" is empty", member);
    }
    return true;
  };
  for (const auto& member : json.GetObject()) {
    const JsonValue& value = member.value;
    bool ok = true;
    std::string text;
    if (KeyOf(member) == "name") {
      ok = readText("name", value, true, name);
    } else if (KeyOf(member) == "exact_match") {
      ok = readText("exact_match", value, true, text) && setSpecifier(HeaderExactMatch{std::move(text)});
    } else if (KeyOf(member) == "safe_regex_match") {
      RegexMatcher regex;
      if (!RegexMatcherFromJson(logger, value, regex)) {
        return Refuse(logger, kTag, "safe_regex_match is not a valid object");
      }
      ok = setSpecifier(std::move(regex));
    } else if (KeyOf(member) == "range_match") {
      Int64Range range;
      if (!Int64RangeFromJson(logger, value, range)) {
        return Refuse(logger, kTag, "range_match is not a valid object");
      }
      ok = setSpecifier(range);
    } else if (KeyOf(member) == "present_match") {
      ok = setSpecifier(HeaderPresentMatch{ReadBoolean(value)});
    } else if (KeyOf(member) == "prefix_match") {
      ok = readText("prefix_match", value, false, text) && setSpecifier(HeaderPrefixMatch{std::move(text)});
    } else if (KeyOf(member) == "suffix_match") {
      ok = readText("suffix_match", value, false, text) && setSpecifier(HeaderSuffixMatch{std::move(text)});
    } else if (KeyOf(member) == "invert_match") {
      invert = ReadBoolean(value);
    } else {
      return Refuse(logger, kTag, kInvalidField, KeyOf(member));
    }
    if (!ok) {
      return false;
    }
  }
  matcher.name = std::move(name);
  matcher.invert_match = invert;
  if (matcher.name.empty()) {
    return Refuse(logger, kTag, "Invalid header matcher object!");
  }
  return true;
}

bool Int64RangeFromJson(const Logger* logger, const JsonValue& json, Int64Range& range) {
  constexpr char kTag[] = "Int64Range";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "start") {
      if (!ReadInteger(FromJsonLog(logger, kTag), "start", member.value, range.start)) {
        return false;
      }
    } else if (KeyOf(member) == "end") {
      if (!ReadInteger(FromJsonLog(logger, kTag), "end", member.value, range.end)) {
        return false;
      }
    }
  }
  return true;
}

bool HeaderValueOptionsFromJson(const Logger* logger, const JsonValue& json,
                                std::vector<HeaderValueOption>& options) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "strings").NotAnArray();
  }
  for (const auto& element : json.GetArray()) {
    HeaderValueOption option;
    option.append = true;
    if (!HeaderValueOptionFromJson(logger, element, option)) {
      return false;
    }
    options.push_back(std::move(option));
  }
  return true;
}

bool HeaderValueOptionFromJson(const Logger* logger, const JsonValue& json, HeaderValueOption& option) {
  constexpr char kTag[] = "HeaderValueOption";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  bool hasHeader = false;
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "header") {
      if (!HeaderValueFromJson(logger, member.value, option)) {
        return false;
      }
      hasHeader = true;
    } else if (KeyOf(member) == "append") {
      option.append = ReadBoolean(member.value);
    } else {
      return Refuse(logger, kTag, kUnknownField, KeyOf(member));
    }
  }
  if (!hasHeader) {
    return Refuse(logger, kTag, "Invalid json. Missing header");
  }
  return true;
}

bool HeaderValueFromJson(const Logger* logger, const JsonValue& json, HeaderValueOption& option) {
  constexpr char kTag[] = "HeaderValue";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "key") {
      if (!ReadHeaderText(logger, kTag, "key", member.value, option.key)) {
        return false;
      }
    } else if (KeyOf(member) == "value") {
      if (!ReadHeaderText(logger, kTag, "value", member.value, option.value)) {
        return false;
      }
    } else {
      return Refuse(logger, kTag, kUnknownField, KeyOf(member));
    }
  }
  if (option.key.empty()) {
    return Refuse(logger, kTag, "Invalid json. Missing key");
  }
  return true;
}

// Per-filter settings.

bool PerFilterConfigFromJson(const Logger* logger, const JsonValue& json, PerFilterConfig& config) {
  if (!json.IsArray()) {
    return FromJsonLog(logger, "per_filter_config").NotAnArray();
  }
  for (const auto& element : json.GetArray()) {
    if (!PerFilterConfigElementFromJson(logger, element, config)) {
      return false;
    }
  }
  return true;
}

bool PerFilterConfigElementFromJson(const Logger* logger, const JsonValue& json, PerFilterConfig& config) {
  if (!json.IsObject()) {
    return FromJsonLog(logger, "per_filter_config.element").NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    const JsonValue& value = member.value;
    if (KeyOf(member) == ADS::kThrottlerHttpFilter) {
      ThrottlerHttpConfig throttler;
      if (!ThrottlerHttpConfigFromJson(logger, value, throttler)) {
        return false;
      }
      config.throttler = std::move(throttler);
    } else if (KeyOf(member) == ADS::kExtRouterFilter || KeyOf(member) == ADS::kExtClusterFilter) {
      ClusterSourcePerRouteConfig source;
      if (!ClusterSourcePerRouteConfigFromJson(logger, value, source)) {
        return false;
      }
      if (KeyOf(member) == ADS::kExtRouterFilter) {
        config.ext_router = std::move(source);
      } else {
        config.ext_cluster = std::move(source);
      }
    } else if (KeyOf(member) == ADS::kDynamicForwardProxyFilter) {
      DynamicForwardProxyPerRouteConfig proxy;
      if (!DynamicForwardProxyPerRouteConfigFromJson(logger, value, proxy)) {
        return false;
      }
      config.dynamic_forward_proxy = std::move(proxy);
    }
  }
  return true;
}

bool ClusterSourcePerRouteConfigFromJson(const Logger* logger, const JsonValue& json,
                                         ClusterSourcePerRouteConfig& config) {
  constexpr char kTag[] = "ClusterSourcePerRouteConfig";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "cluster") {
      if (config.cluster_template) {
        return Refuse(logger, kTag,
                      "cluster is present but cluster_template was already provided. Only one of cluster or "
                      "cluster_template must be present.");
      }
      std::string cluster;
      if (!ReadString(FromJsonLog(logger, kTag), "cluster", member.value, cluster)) {
        return false;
      }
      config.cluster = std::move(cluster);
    } else if (KeyOf(member) == "cluster_template") {
      if (config.cluster) {
        return Refuse(logger, kTag,
                      "cluster_template is present but cluster was already provided. Only one of cluster or "
                      "cluster_template must be present.");
      }
      ClusterTemplate clusterTemplate;
      if (!ClusterTemplateFromJson(logger, member.value, clusterTemplate)) {
        return false;
      }
      config.cluster_template = std::move(clusterTemplate);
    } else {
      FromJsonLog(logger, kTag).NotParsed(KeyOf(member));
    }
  }
  if (!config.cluster && !config.cluster_template) {
    return Refuse(logger, kTag,
                  "Cluster source is missing. Exactly one of cluster or cluster_template must be present.");
  }
  return true;
}

bool DynamicForwardProxyPerRouteConfigFromJson(const Logger* logger, const JsonValue& json,
                                               DynamicForwardProxyPerRouteConfig& config) {
  constexpr char kTag[] = "DynamicForwardProxyPerRouteConfig";
  if (!json.IsObject()) {
    return FromJsonLog(logger, kTag).NotAnObject();
  }
  bool hasRewrite = false;
  config = HostRewriteLiteral{};
  for (const auto& member : json.GetObject()) {
    const bool literal = KeyOf(member) == "host_rewrite_literal";
    if (literal || KeyOf(member) == "host_rewrite_header") {
      if (hasRewrite) {
        return Refuse(logger, kTag, "Only one of host_rewrite_literal or host_rewrite_header may be set.");
      }
      std::string text;
      if (literal) {
        if (!ReadString(FromJsonLog(logger, kTag), "host_rewrite_literal", member.value, text)) {
          return false;
        }
        config = HostRewriteLiteral{std::move(text)};
      } else {
        if (!ReadHeaderText(logger, kTag, "host_rewrite_header", member.value, text)) {
          return false;
        }
        config = HostRewriteHeader{std::move(text)};
      }
      hasRewrite = true;
    } else {
      FromJsonLog(logger, kTag).NotParsed(KeyOf(member));
    }
  }
  return true;
}

bool TicketFromJson(const Logger* logger, const JsonValue& json, RouteTicket& ticket,
                    const TicketClock& clock) {
  if (!ClusterFromJson(logger, json, ticket.cluster)) {
    return false;
  }
  uint32_t expireAfter = kDefaultTicketLifetimeSeconds;
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == "expire_after" &&
        !ReadInteger(FromJsonLog(logger, "cluster"), "expire_after", member.value, expireAfter)) {
      return false;
    }
  }
  ticket.expiry = clock() + std::chrono::seconds(expireAfter);
  return true;
}

// Writers.

void VirtualHostToJson(JsonWriter& writer, const VirtualHost& host) {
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
  if (host.require_tls != TlsRequirementType::NONE) {
    writer.Key("require_tls");
    writer.String(NameOf(RequireTlsNames, host.require_tls, "NONE"));
  }
  if (host.per_filter_config) {
    PerFilterConfigToJson(writer, *host.per_filter_config);
  }
  writer.EndObject();
}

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
  writer.Key(action.IsClusterHeader() ? "cluster_header" : "cluster");
  writer.Text(action.target);
  if (!action.prefix_rewrite.empty()) {
    writer.Key("prefix_rewrite");
    writer.Text(action.prefix_rewrite);
  }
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
  writer.Key("timeout");
  writer.Int64(action.timeout.count());
  writer.Key("idle_timeout");
  writer.Int64(action.idle_timeout.count());
  // Always written: an absent member reads as true.
  writer.Key("use_websocket");
  writer.Bool(action.use_websocket);
  if (action.connect_tunnel != ConnectTunnel::DENY) {
    writer.Key("connect_tunnel");
    writer.String(NameOf(ConnectTunnelNames, action.connect_tunnel, "DENY"));
  }
  writer.EndObject();
}

void RedirectActionToJson(JsonWriter& writer, const RedirectAction& redirect) {
  writer.StartObject();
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
  if (matcher.invert_match) {
    writer.Key("invert_match");
    writer.Bool(true);
  }
  writer.EndObject();
}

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

void ClusterSourcePerRouteConfigToJson(JsonWriter& writer, const ClusterSourcePerRouteConfig& config) {
  writer.StartObject();
  if (config.cluster) {
    writer.Key("cluster");
    writer.String(config.cluster->c_str());
  }
  if (config.cluster_template) {
    writer.Key("cluster_template");
    ClusterTemplateToJson(writer, *config.cluster_template);
  }
  writer.EndObject();
}

}  // namespace Json
}  // namespace QuillProxy
