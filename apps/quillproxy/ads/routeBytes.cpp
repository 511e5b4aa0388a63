/*
 * Writes Envoy route messages straight to protobuf wire bytes instead of building rc::Route
 * messages, emitting each message's fields in ascending field-number order, which the
 * static_asserts check and protobuf's own serializer uses. Written lays a route into a reused
 * scratch writer behind head room, then places the entry's tag and length just in front of it; Of,
 * AppendEntry and AppendMirrorEntry all go through it. AppendRoute writes the match, the action,
 * the header options and the per-filter settings. Those settings come from Packed, which caches
 * the typed_per_filter_config entries of the last settings seen, while an ext_router entry naming
 * a cluster is written by AppendExtRouterEntry from byte strings the constructor makes once.
 */
#include "apps/quillproxy/ads/routeBytes.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <variant>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "apps/quillproxy/ads/xdsFieldHelpers.h"
#include "envoy/extensions/filters/http/ext_router/v3/ext_router.pb.h"

namespace QuillProxy {
namespace ADS {

namespace http = Ombrix::Http;
namespace rc = envoy::config::route::v3;
namespace matcher = envoy::type::matcher::v3;
using envoy::config::core::v3::DataSource;
using envoy::config::core::v3::HeaderValue;
using envoy::config::core::v3::HeaderValueOption;
using ExtRouterConfig = envoy::extensions::filters::http::ext_router::v3::PerRouteConfig;

namespace {

// A Duration submessage under field; every caller here passes a whole count with nanos 0.
void AppendDuration(uint32_t field, int64_t seconds, int32_t nanos, BufferWriter& out) {
  out.Message(field, [&] {
    out.Int(kSecondsField, seconds);
    out.Int(kNanosField, nanos);
  });
}

// The engine goes as an empty google_re2 message ahead of the regex string, as the two fields are
// numbered.
void AppendRegex(uint32_t field, const std::string& regex, BufferWriter& out) {
  out.Message(field, [&] {
    out.EmptyMessage(matcher::RegexMatcher::kGoogleRe2FieldNumber);
    out.StringIfAny(matcher::RegexMatcher::kRegexFieldNumber, regex);
  });
}

// Pattern first, then substitution, each inside one RegexMatchAndSubstitute under field.
void AppendRegexRewrite(uint32_t field, const http::RegexMatchAndSubstitute& rewrite, BufferWriter& out) {
  out.Message(field, [&] {
    AppendRegex(matcher::RegexMatchAndSubstitute::kPatternFieldNumber, rewrite.pattern, out);
    out.StringIfAny(matcher::RegexMatchAndSubstitute::kSubstitutionFieldNumber, rewrite.substitution);
  });
}

void AppendHeaderMatcher(const http::HeaderMatcher& matcher, BufferWriter& out) {
  using Matcher = rc::HeaderMatcher;
  out.StringIfAny(Matcher::kNameFieldNumber, matcher.name);
  // invert_match sits between the members of the match's oneof.
  static_assert(Matcher::kExactMatchFieldNumber < Matcher::kInvertMatchFieldNumber &&
                Matcher::kRangeMatchFieldNumber < Matcher::kInvertMatchFieldNumber &&
                Matcher::kPresentMatchFieldNumber < Matcher::kInvertMatchFieldNumber &&
                Matcher::kPrefixMatchFieldNumber > Matcher::kInvertMatchFieldNumber &&
                Matcher::kSuffixMatchFieldNumber > Matcher::kInvertMatchFieldNumber &&
                Matcher::kSafeRegexMatchFieldNumber > Matcher::kInvertMatchFieldNumber);
  // The match kinds whose field numbers lie below invert_match, as the static_assert above pins
  // them.
  const bool beforeInvert = std::holds_alternative<http::HeaderExactMatch>(matcher.match) ||
                            std::holds_alternative<http::Int64Range>(matcher.match) ||
                            std::holds_alternative<http::HeaderPresentMatch>(matcher.match);
  auto writeMatch = [&] {
    struct Write {
      BufferWriter& out;
      void operator()(const http::HeaderExactMatch& m) const { out.String(Matcher::kExactMatchFieldNumber, m.value); }
      void operator()(const http::RegexMatcher& m) const {
        AppendRegex(Matcher::kSafeRegexMatchFieldNumber, m.regex, out);
      }
      void operator()(const http::Int64Range& m) const {
        out.Message(Matcher::kRangeMatchFieldNumber, [&] {
          out.Int(envoy::type::v3::Int64Range::kStartFieldNumber, m.start);
          out.Int(envoy::type::v3::Int64Range::kEndFieldNumber, m.end);
        });
      }
      void operator()(const http::HeaderPresentMatch& m) const {
        out.Bool(Matcher::kPresentMatchFieldNumber, m.present);
      }
      void operator()(const http::HeaderPrefixMatch& m) const { out.String(Matcher::kPrefixMatchFieldNumber, m.prefix); }
      void operator()(const http::HeaderSuffixMatch& m) const { out.String(Matcher::kSuffixMatchFieldNumber, m.suffix); }
    };
    std::visit(Write{out}, matcher.match);
  };
  // Writing the match either before or after invert_match keeps the fields ascending whatever the
  // match kind is.
  if (beforeInvert) writeMatch();
  // invert_match goes out only when true, as a default false bool is left out of the wire form.
  if (matcher.invert_match) out.Bool(Matcher::kInvertMatchFieldNumber, true);
  if (!beforeInvert) writeMatch();
}

// Each option becomes a HeaderValueOption: the key and value inside its header message, then
// append as a BoolValue wrapper, which is written for every header whether append is set or not.
void AppendHeaders(uint32_t field, const std::vector<http::HeaderValueOption>& headers, BufferWriter& out) {
  for (const auto& header : headers) {
    out.Message(field, [&] {
      out.Message(HeaderValueOption::kHeaderFieldNumber, [&] {
        out.StringIfAny(HeaderValue::kKeyFieldNumber, header.key);
        out.StringIfAny(HeaderValue::kValueFieldNumber, header.value);
      });
      out.Message(HeaderValueOption::kAppendFieldNumber, [&] { out.Int(kBoolValueField, header.append ? 1 : 0); });
    });
  }
}

// One repeated string field per name, in the order given.
void AppendRemovals(uint32_t field, const std::vector<std::string>& names, BufferWriter& out) {
  for (const auto& name : names) out.String(field, name);
}

void AppendRedirect(const http::RedirectAction& redirect, BufferWriter& out) {
  using Redirect = rc::RedirectAction;
  // Host, response code, scheme, then port: the order the assert fixes.
  static_assert(Redirect::kHostRedirectFieldNumber < Redirect::kResponseCodeFieldNumber &&
                Redirect::kResponseCodeFieldNumber < Redirect::kSchemeRedirectFieldNumber &&
                Redirect::kSchemeRedirectFieldNumber < Redirect::kPortRedirectFieldNumber);
  out.StringIfAny(Redirect::kHostRedirectFieldNumber, redirect.host_redirect);
  // Only FOUND maps to FOUND; every other response code goes as MOVED_PERMANENTLY.
  out.Int(Redirect::kResponseCodeFieldNumber,
          redirect.response_code == http::RedirectResponseCode::FOUND ? Redirect::FOUND : Redirect::MOVED_PERMANENTLY);
  // https_redirect is expressed as scheme_redirect "https"; without it no scheme is written.
  if (redirect.https_redirect) out.String(Redirect::kSchemeRedirectFieldNumber, "https");
  out.Int(Redirect::kPortRedirectFieldNumber, redirect.port_redirect);
}

void AppendDirectResponse(const http::DirectResponseAction& response, BufferWriter& out) {
  out.Int(rc::DirectResponseAction::kStatusFieldNumber, response.status);
  // As the message form: an empty inline body is sent, an empty file name is not.
  if (const auto* inlineString = std::get_if<http::InlineString>(&response.body)) {
    out.Message(rc::DirectResponseAction::kBodyFieldNumber,
                [&] { out.String(DataSource::kInlineStringFieldNumber, inlineString->text); });
  } else if (HasContent(response.body)) {
    out.Message(rc::DirectResponseAction::kBodyFieldNumber,
                [&] { out.String(DataSource::kFilenameFieldNumber, std::get<http::Filename>(response.body).path); });
  }
}

// Computed once in the constructor and copied as bytes into every route action, so each route
// carries the same retry policy the message conversion gives a default RouteAction.
std::string RetryPolicyBytes() {
  // What every route retries: see RouteActionToXds.
  return RouteActionToXds(http::RouteAction()).retry_policy().SerializeAsString();
}

// The header a mirror adds to the request, as request_headers_to_add.
std::string ForwardedOverHttpsBytes() {
  // Made once: a request_headers_to_add entry setting kForwardedProtoHeader to "https" with append
  // false, copied raw into every forwarding mirror route.
  BufferWriter out;
  AppendHeaders(rc::Route::kRequestHeadersToAddFieldNumber, {{kForwardedProtoHeader, "https", false}}, out);
  return std::string(out.Out().View());
}

// A single tagged string field, used for the fixed key and type_url parts of the ext_router map
// entry.
std::string StringFieldBytes(uint32_t field, std::string_view text) {
  std::string bytes;
  WireWriter(bytes).String(field, text);
  return bytes;
}

// Whether two settings agree apart from ext_router.
bool SameApartFromExtRouter(const http::PerFilterConfig& a, const http::PerFilterConfig& b) {
  // Tie has five members and only four are compared; the fifth, ext_router, is what callers
  // compare or replace on their own. A new member makes the assert fail until it is added here.
  static_assert(std::tuple_size_v<decltype(a.Tie())> == 5, "compare the new member below");
  return a.smart_card == b.smart_card && a.throttler == b.throttler && a.ext_cluster == b.ext_cluster &&
         a.dynamic_forward_proxy == b.dynamic_forward_proxy;
}

}  // namespace

// All four byte strings are built once here, so each route only copies them.
RouteBytes::RouteBytes()
    : mRetryPolicy(RetryPolicyBytes()),
      mForwardedOverHttps(ForwardedOverHttpsBytes()),
      mExtRouterKeyField(StringFieldBytes(kMapKeyField, kExtRouterFilter)),
      mExtRouterTypeUrlField(StringFieldBytes(
          kAnyTypeUrlField, std::string(kTypeUrlPrefix) + ExtRouterConfig::descriptor()->full_name())) {}

// The returned view points into mScratch, which the next call clears, so callers copy it out
// before writing another route.
std::string_view RouteBytes::Written(const http::Route& route, const Mirror* mirror, uint32_t field) {
  // Room is left before the route for its tag and length, known only after
  // it: the entry then goes out in one piece.
  constexpr size_t kHeadRoom = 2 * kMaxVarintSize;
  WireBuffer& bytes = mScratch.Out();
  bytes.clear();
  // Leaves kHeadRoom bytes at the front of the cleared buffer; the head is filled in only after
  // the route's length is known.
  bytes.Advance(bytes.Reserve(kHeadRoom) + kHeadRoom);
  AppendRoute(route, mirror, mScratch);
  // The route message is everything after the head room.
  const std::string_view message = bytes.View().substr(kHeadRoom);
  // Field 0 asks for the bare message, without tag or length, as Of uses it.
  if (field == 0) return message;
  char head[kHeadRoom];
  // The head is the tag varint followed by the length varint, at most kMaxVarintSize bytes each.
  const char* headEnd = PutVarint(PutVarint(head, FieldTag(field, WireWriter::kLengthDelimited)), message.size());
  const size_t headSize = static_cast<size_t>(headEnd - head);
  // The head is placed flush against the message at the end of the head room. For field 1 and a
  // 300-byte message the tag takes one byte and the length two, so headSize is 3 and the entry
  // starts at offset kHeadRoom - 3.
  char* start = &bytes[kHeadRoom - headSize];
  std::memcpy(start, head, headSize);
  return std::string_view(start, headSize + message.size());
}

// A copy, since the scratch bytes are reused by the next route.
std::string RouteBytes::Of(const http::Route& route) { return std::string(Written(route, nullptr, 0)); }

void RouteBytes::AppendEntry(uint32_t field, const http::Route& route, WireWriter& out) {
  out.Raw(Written(route, nullptr, field));
}

void RouteBytes::AppendMirrorEntry(uint32_t field, const http::Route& route, std::string_view prefix,
                                   const http::HostRewriteSpecifier& hostRewrite, WireWriter& out) {
  // The Mirror borrows prefix and hostRewrite for this call only.
  const Mirror mirror{prefix, &hostRewrite};
  out.Raw(Written(route, &mirror, field));
}

void RouteBytes::AppendRoute(const http::Route& route, const Mirror* mirror, BufferWriter& out) {
  using Route = rc::Route;
  static_assert(Route::kMatchFieldNumber < Route::kRouteFieldNumber &&
                Route::kRouteFieldNumber < Route::kRedirectFieldNumber &&
                Route::kRedirectFieldNumber < Route::kDirectResponseFieldNumber &&
                Route::kDirectResponseFieldNumber < Route::kRequestHeadersToAddFieldNumber &&
                Route::kRequestHeadersToAddFieldNumber < Route::kResponseHeadersToAddFieldNumber &&
                Route::kResponseHeadersToAddFieldNumber < Route::kResponseHeadersToRemoveFieldNumber &&
                Route::kResponseHeadersToRemoveFieldNumber < Route::kRequestHeadersToRemoveFieldNumber &&
                Route::kRequestHeadersToRemoveFieldNumber < Route::kTypedPerFilterConfigFieldNumber);
  // Tie has seven members; one added to Route fails the assert until it is written here or judged
  // not sent.
  static_assert(std::tuple_size_v<decltype(route.Tie())> == 7, "write the new member below if it is sent");
  const std::string& matchText = route.match.Text();
  out.Message(Route::kMatchFieldNumber, [&] {
    // A path match and a prefix match use different RouteMatch fields carrying the same text.
    const uint32_t textField = route.match.IsPath() ? rc::RouteMatch::kPathFieldNumber : rc::RouteMatch::kPrefixFieldNumber;
    // The length is the sum of both parts, written before them, so prefix and text are never
    // joined into a new string. A 4-byte prefix and a 6-byte text give length 10.
    if (mirror != nullptr) {  // the mirror's match is its prefix and the text
      out.Tag(textField, WireWriter::kLengthDelimited);
      out.Varint(mirror->prefix.size() + matchText.size());
      out.Raw(mirror->prefix);
      out.Raw(matchText);
    } else {
      out.String(textField, matchText);
    }
    // Each header matcher is its own RouteMatch.headers submessage, in the route's order.
    for (const auto& header : route.match.headers) {
      out.Message(rc::RouteMatch::kHeadersFieldNumber, [&] { AppendHeaderMatcher(header, out); });
    }
  });
  // Beyond the match, a mirror changes only routes that forward.
  const auto* action = std::get_if<http::RouteAction>(&route.action);
  // A redirect or direct response keeps only the mirror's match; the rest of the mirror handling
  // sees null.
  const Mirror* forwardMirror = action != nullptr ? mirror : nullptr;
  if (action != nullptr) {
    out.Message(Route::kRouteFieldNumber, [&] { AppendRouteAction(*action, matchText, forwardMirror, out); });
  } else if (const auto* redirect = std::get_if<http::RedirectAction>(&route.action)) {
    out.Message(Route::kRedirectFieldNumber, [&] { AppendRedirect(*redirect, out); });
  } else {
    // The action's remaining alternative; std::get throws if the action holds none of the three.
    out.Message(Route::kDirectResponseFieldNumber,
                [&] { AppendDirectResponse(std::get<http::DirectResponseAction>(route.action), out); });
  }
  if (route.header_options) {
    const auto& options = *route.header_options;
    AppendHeaders(Route::kRequestHeadersToAddFieldNumber, options.request_headers_to_add, out);
    // The mirror's header follows the route's own request headers to add and comes before response
    // headers, keeping repeated and field order.
    if (forwardMirror != nullptr) out.Raw(mForwardedOverHttps);
    AppendHeaders(Route::kResponseHeadersToAddFieldNumber, options.response_headers_to_add, out);
    AppendRemovals(Route::kResponseHeadersToRemoveFieldNumber, options.response_headers_to_remove, out);
    AppendRemovals(Route::kRequestHeadersToRemoveFieldNumber, options.request_headers_to_remove, out);
  } else if (forwardMirror != nullptr) {
    out.Raw(mForwardedOverHttps);
  }
  const http::PerFilterConfig* config = route.per_filter_config ? &*route.per_filter_config : nullptr;
  const bool ticket = static_cast<bool>(route.ticket);
  if (forwardMirror != nullptr) {
    // The mirror names the route's cluster to ext_router, settings or not.
    static const http::PerFilterConfig kNoSettings;
    // A forwarding mirror always names the action's target to ext_router; kNoSettings stands in
    // when the route has no settings of its own.
    AppendPerFilterConfig(config != nullptr ? config : &kNoSettings, &action->target, ticket, out);
  } else {
    // Off the mirror path a cluster entry is written separately only when the route's own
    // ext_router names one.
    const bool namesCluster = config != nullptr && config->ext_router && config->ext_router->cluster;
    AppendPerFilterConfig(config, namesCluster ? &*config->ext_router->cluster : nullptr, ticket, out);
  }
}

void RouteBytes::AppendRouteAction(const http::RouteAction& action, std::string_view matchText, const Mirror* mirror,
                                   BufferWriter& out) {
  using Action = rc::RouteAction;
  static_assert(Action::kClusterFieldNumber < Action::kClusterHeaderFieldNumber &&
                Action::kClusterHeaderFieldNumber < Action::kPrefixRewriteFieldNumber &&
                Action::kPrefixRewriteFieldNumber < Action::kHostRewriteLiteralFieldNumber &&
                Action::kHostRewriteLiteralFieldNumber < Action::kAutoHostRewriteFieldNumber &&
                Action::kAutoHostRewriteFieldNumber < Action::kTimeoutFieldNumber &&
                Action::kTimeoutFieldNumber < Action::kRetryPolicyFieldNumber &&
                Action::kRetryPolicyFieldNumber < Action::kIdleTimeoutFieldNumber &&
                Action::kIdleTimeoutFieldNumber < Action::kUpgradeConfigsFieldNumber &&
                Action::kUpgradeConfigsFieldNumber < Action::kHostRewriteHeaderFieldNumber &&
                Action::kHostRewriteHeaderFieldNumber < Action::kRegexRewriteFieldNumber &&
                Action::kRegexRewriteFieldNumber < Action::kHostRewritePathRegexFieldNumber);
  // Tie has nine members; the assert fails when one is added until it is written here.
  static_assert(std::tuple_size_v<decltype(action.Tie())> == 9, "write the new member below");
  // A mirror takes its cluster from the header ext_router sets, rewrites
  // to the unprefixed path and, unless the route says otherwise, the host.
  if (mirror != nullptr) {
    out.String(Action::kClusterHeaderFieldNumber, kExtRouterClusterHeader);
  } else {
    // The target goes as cluster_header or as cluster, depending on IsClusterHeader.
    out.String(action.IsClusterHeader() ? Action::kClusterHeaderFieldNumber : Action::kClusterFieldNumber,
               action.target);
  }
  // A mirror with no prefix rewrite of its own rewrites to the match text without the mirror
  // prefix; the route's own rewrite always wins.
  const std::string_view prefixRewrite =
      mirror != nullptr && action.prefix_rewrite.empty() ? matchText : std::string_view(action.prefix_rewrite);
  out.StringIfAny(Action::kPrefixRewriteFieldNumber, prefixRewrite);
  // The route's host rewrite comes first; a mirror's is used only when the route has none.
  const http::HostRewriteSpecifier* host =
      action.host_rewrite ? &*action.host_rewrite : (mirror != nullptr ? mirror->hostRewrite : nullptr);
  if (host != nullptr) {
    if (const auto* literal = std::get_if<http::HostRewriteLiteral>(host)) {
      out.String(Action::kHostRewriteLiteralFieldNumber, literal->host);
    } else if (const auto* automatic = std::get_if<http::AutoHostRewrite>(host)) {
      out.Message(Action::kAutoHostRewriteFieldNumber, [&] { out.Int(kBoolValueField, automatic->enabled ? 1 : 0); });
    }
  }
  // Both durations are written as their count() in the seconds field with nanos 0.
  AppendDuration(Action::kTimeoutFieldNumber, action.timeout.count(), 0, out);
  // The retry policy made in the constructor goes in as a length-delimited field, unchanged.
  out.Bytes(Action::kRetryPolicyFieldNumber, mRetryPolicy);
  AppendDuration(Action::kIdleTimeoutFieldNumber, action.idle_timeout.count(), 0, out);
  auto upgrade = [&out](const char* type) {
    out.Message(Action::kUpgradeConfigsFieldNumber, [&] {
      out.String(rc::RouteAction::UpgradeConfig::kUpgradeTypeFieldNumber, type);
      out.Message(rc::RouteAction::UpgradeConfig::kEnabledFieldNumber, [&] { out.Int(kBoolValueField, 1); });
    });
  };
  if (action.use_websocket) upgrade("websocket");
  // A CONNECT upgrade is added for every ConnectTunnel value except DENY.
  if (action.connect_tunnel != http::ConnectTunnel::DENY) upgrade("CONNECT");
  // A header host rewrite is written here rather than with the literal and auto forms, as its
  // field number comes after upgrade_configs.
  if (host != nullptr) {
    if (const auto* header = std::get_if<http::HostRewriteHeader>(host)) {
      out.String(Action::kHostRewriteHeaderFieldNumber, header->header);
    }
  }
  // A prefix rewrite, when there is one, wins over the regex rewrite.
  if (prefixRewrite.empty() && action.regex_rewrite) {
    AppendRegexRewrite(Action::kRegexRewriteFieldNumber, *action.regex_rewrite, out);
  }
  // A path regex host rewrite goes last, its field number being the highest.
  if (host != nullptr) {
    if (const auto* regex = std::get_if<http::RegexMatchAndSubstitute>(host)) {
      AppendRegexRewrite(Action::kHostRewritePathRegexFieldNumber, *regex, out);
    }
  }
}

const RouteBytes::PackedSettings& RouteBytes::Packed(const http::PerFilterConfig* config, bool ticket) {
  // A cache hit needs the same ticket, settings present or absent alike, and every member equal,
  // ext_router included.
  const bool same = mPacked.ticket == ticket && mPacked.config.has_value() == (config != nullptr) &&
                    (config == nullptr || (SameApartFromExtRouter(*mPacked.config, *config) &&
                                           mPacked.config->ext_router == config->ext_router));
  if (same) {
    return mPacked;
  }
  // Packed as the message form packs them.
  http::Route stub;
  if (config != nullptr) stub.per_filter_config = *config;
  if (ticket) stub.ticket = http::RouteTicket();
  const rc::Route message = RouteToXds(stub);
  mPacked.entries.clear();
  for (const auto& member : message.typed_per_filter_config()) {
    const std::string& key = member.first;
    const google::protobuf::Any& any = member.second;
    std::string entry;
    // Each map member becomes one whole typed_per_filter_config entry: key, type URL and value.
    WireWriter(entry).AnyEntry(rc::Route::kTypedPerFilterConfigFieldNumber, key, any.type_url(), any.value());
    mPacked.entries.emplace_back(key, std::move(entry));
  }
  // Sorted by key, pairs comparing their key first, so entries go out by key whatever order the
  // map gives.
  std::sort(mPacked.entries.begin(), mPacked.entries.end());
  // A copy of the settings is kept for the next comparison. The reference returned stays valid
  // only until the next call repacks.
  mPacked.config = config != nullptr ? std::optional<http::PerFilterConfig>(*config) : std::nullopt;
  mPacked.ticket = ticket;
  return mPacked;
}

void RouteBytes::AppendPerFilterConfig(const http::PerFilterConfig* config, const std::string* extRouterCluster,
                                       bool ticket, BufferWriter& out) {
  // Neither settings nor a ticket: no typed_per_filter_config is written at all.
  if (config == nullptr && !ticket) return;

  // A mirrored route names its own cluster to ext_router: that entry is
  // written here, the rest, alike from route to route, packed once.
  const std::string* cluster = extRouterCluster;
  const PackedSettings* packed = nullptr;
  if (cluster != nullptr) {
    // When the cached settings already lack ext_router and match on the rest, they are used as
    // they are, without copying the settings.
    const bool same = mPacked.ticket == ticket && mPacked.config && !mPacked.config->ext_router &&
                      SameApartFromExtRouter(*mPacked.config, *config);
    if (same) {
      packed = &mPacked;
    } else {
      // Reached only with settings present: both callers that pass a cluster also pass settings.
      // The copy drops ext_router so the packed entries leave it out and it is written on its own
      // below.
      http::PerFilterConfig rest = *config;
      rest.ext_router.reset();
      packed = &Packed(&rest, ticket);
    }
  } else {
    packed = &Packed(config, ticket);
  }

  // Map entries go by key.
  bool extRouterDone = cluster == nullptr;
  for (const auto& [key, entry] : packed->entries) {
    // The ext_router entry goes in just before the first packed key that sorts after
    // kExtRouterFilter, keeping all entries in key order.
    if (!extRouterDone && std::string_view(kExtRouterFilter) < key) {
      AppendExtRouterEntry(*cluster, out);
      extRouterDone = true;
    }
    out.Raw(entry);
  }
  // When every packed key sorts before kExtRouterFilter, or there are none, the ext_router entry
  // goes last.
  if (!extRouterDone) AppendExtRouterEntry(*cluster, out);
}

void RouteBytes::AppendExtRouterEntry(const std::string& cluster, BufferWriter& out) {
  // Only the cluster differs from route to route: the rest goes as bytes made
  // once, with the lengths worked out ahead instead of fixed up after.
  const size_t configSize = DelimitedFieldSize(ExtRouterConfig::kClusterFieldNumber, cluster.size());
  const size_t anySize = mExtRouterTypeUrlField.size() + DelimitedFieldSize(kAnyValueField, configSize);
  out.Tag(rc::Route::kTypedPerFilterConfigFieldNumber, WireWriter::kLengthDelimited);
  // The map entry's length covers the fixed key field and the value field wrapping the Any, so
  // every length is written before its contents and none is patched afterwards.
  out.Varint(mExtRouterKeyField.size() + DelimitedFieldSize(kMapValueField, anySize));
  out.Raw(mExtRouterKeyField);
  out.Tag(kMapValueField, WireWriter::kLengthDelimited);
  out.Varint(anySize);
  out.Raw(mExtRouterTypeUrlField);
  out.Tag(kAnyValueField, WireWriter::kLengthDelimited);
  out.Varint(configSize);
  out.String(ExtRouterConfig::kClusterFieldNumber, cluster);
}

}  // namespace ADS
}  // namespace QuillProxy
