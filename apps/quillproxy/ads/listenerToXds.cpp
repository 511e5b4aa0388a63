/*
 * Turns the proxy's listener model into Envoy xDS messages and into packed listener resources. The
 * Fill functions build each message field by field and back the public ToXds wrappers near the
 * end. Packing runs from Pack to WriteListener for each listener, which asks one PackedManagers
 * per push for each HTTP connection manager. ManagerBytes serializes a manager's settings as a
 * message and writes its route table straight into blocks, taking the routes from a RouteTables
 * walk when one is given. WriteListener sizes a listener completely, then writes it: small
 * managers are copied inline, the largest unplaced large one is placed in the output for later
 * listeners to read, and with parts the large managers are left as shared blocks.
 */
#include "apps/quillproxy/ads/listenerToXds.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/commonToXds.h"
#include "apps/quillproxy/ads/routeBytes.h"
#include "apps/quillproxy/ads/wireWriter.h"
#include "apps/quillproxy/ads/xdsFieldHelpers.h"
#include "envoy/extensions/access_loggers/file/v3/file.pb.h"
#include "envoy/extensions/filters/http/dynamic_forward_proxy/v3/dynamic_forward_proxy.pb.h"
#include "envoy/extensions/filters/http/expirable_routes/v3/expirable_routes.pb.h"
#include "envoy/extensions/filters/http/ext_cluster/v3/ext_cluster.pb.h"
#include "envoy/extensions/filters/http/ext_router/v3/ext_router.pb.h"
#include "envoy/extensions/filters/http/smart_card/v3/smart_card.pb.h"
#include "envoy/extensions/filters/http/throttler/v3/throttler.pb.h"
#include "envoy/extensions/filters/network/korvan/v3/korvan.pb.h"

// The data plane still reads the older header-matcher, regex and header
// fields this translation fills; their accessors are marked deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace QuillProxy {
namespace ADS {

namespace http = Ombrix::Http;
namespace throttler = envoy::extensions::filters::http::throttler::v3;
namespace dfp = envoy::extensions::filters::http::dynamic_forward_proxy::v3;

namespace {

// The name given to every access log entry, each packed as a file access log.
constexpr char kFileAccessLogger[] = "envoy.access_loggers.file";

// Every route retries failed connects on other hosts, at once.
constexpr char kRetryOn[] = "connect-failure";
// With the previous-hosts predicate each retry avoids hosts already tried, and the 1 ms base and
// maximum back-off keep the retries nearly back to back.
constexpr uint32_t kNumRetries = 100;
constexpr char kPreviousHostsPredicate[] = "envoy.retry_host_predicates.previous_hosts";
constexpr int64_t kRetryBackOffMs = 1;

// Each optional member is written only when set, so an unset one stays absent from the message
// instead of going out as zero.
void FillKorvanNetworkConfig(const http::L4FilterConfig& config,
                             envoy::extensions::filters::network::korvan::v3::Korvan* out) {
  if (config.maxLocalHttpConnections) out->set_max_local_http_connections(*config.maxLocalHttpConnections);
  if (config.maxRemoteHttpConnections) out->set_max_remote_http_connections(*config.maxRemoteHttpConnections);
  if (config.maxLocalHttpsConnections) out->set_max_local_https_connections(*config.maxLocalHttpsConnections);
  if (config.maxRemoteHttpsConnections) out->set_max_remote_https_connections(*config.maxRemoteHttpsConnections);
  if (config.newHttpConnectionTimeoutMs) {
    SetMilliseconds(out->mutable_new_http_connection_timeout(), *config.newHttpConnectionTimeoutMs);
  }
  if (config.newHttpsConnectionTimeoutMs) {
    SetMilliseconds(out->mutable_new_https_connection_timeout(), *config.newHttpsConnectionTimeoutMs);
  }
  if (config.tcpKeepAliveNumProbes) out->set_tcp_keepalive_probes(*config.tcpKeepAliveNumProbes);
  if (config.tcpKeepAliveTimeSec) SetSeconds(out->mutable_tcp_keepalive_time(), *config.tcpKeepAliveTimeSec);
  if (config.tcpKeepAliveIntervalSec) SetSeconds(out->mutable_tcp_keepalive_interval(), *config.tcpKeepAliveIntervalSec);
}

// Unlike the Korvan members, both values are always written, a zero chunk size or tick interval
// included.
void FillThrottlerOpConfig(const http::ThrottlerOpConfig& config, throttler::ThrottlerConfig* out) {
  out->mutable_max_chunk_bytes()->set_value(config.max_chunk_bytes);
  SetMilliseconds(out->mutable_tick_interval(), config.tick_interval_ms);
}

// The HTTP filter and the per-route setting carry the same two members.
template <typename Out>
void FillThrottler(const http::ThrottlerHttpConfig& config, Out* out) {
  // A missing read or write config leaves that member of the message unset.
  if (config.read_config) FillThrottlerOpConfig(*config.read_config, out->mutable_read_config());
  if (config.write_config) FillThrottlerOpConfig(*config.write_config, out->mutable_write_config());
}

// Declared ahead because FillClusterSource needs it; the definition follows FillPerFilterConfig.
void FillClusterTemplate(const http::ClusterTemplate& clusterTemplate, xds::ClusterTemplate* out);

// ext_cluster and ext_router take their cluster the same way.
template <typename Out>
void FillClusterSource(const http::ClusterSourcePerRouteConfig& config, Out* out) {
  // A named cluster wins over a template; with neither, the message is left without any cluster
  // source.
  if (config.cluster) {
    out->set_cluster(*config.cluster);
  } else if (config.cluster_template) {
    FillClusterTemplate(*config.cluster_template, out->mutable_cluster_template());
  }
}

void SetRegex(const std::string& regex, envoy::type::matcher::v3::RegexMatcher* out) {
  // Creating the empty google_re2 member selects that engine on the older regex matcher field; the
  // pattern is set after it.
  out->mutable_google_re2();
  out->set_regex(regex);
}

void SetRegexRewrite(const http::RegexMatchAndSubstitute& rewrite,
                     envoy::type::matcher::v3::RegexMatchAndSubstitute* out) {
  SetRegex(rewrite.pattern, out->mutable_pattern());
  out->set_substitution(rewrite.substitution);
}

// std::visit needs an overload in Fill for every alternative of the match variant, so a new
// alternative in the model fails to compile until it is handled here.
void FillHeaderMatcher(const http::HeaderMatcher& matcher, envoy::config::route::v3::HeaderMatcher* out) {
  out->set_name(matcher.name);
  struct Fill {
    envoy::config::route::v3::HeaderMatcher* out;
    void operator()(const http::HeaderExactMatch& m) const { out->set_exact_match(m.value); }
    void operator()(const http::RegexMatcher& m) const { SetRegex(m.regex, out->mutable_safe_regex_match()); }
    void operator()(const http::Int64Range& m) const {
      out->mutable_range_match()->set_start(m.start);
      out->mutable_range_match()->set_end(m.end);
    }
    void operator()(const http::HeaderPresentMatch& m) const { out->set_present_match(m.present); }
    void operator()(const http::HeaderPrefixMatch& m) const { out->set_prefix_match(m.prefix); }
    void operator()(const http::HeaderSuffixMatch& m) const { out->set_suffix_match(m.suffix); }
  };
  std::visit(Fill{out}, matcher.match);
  // A false invert flag is left at the field's default rather than written.
  if (matcher.invert_match) out->set_invert_match(true);
}

// Shared by the request and response header lists, whose repeated field types differ.
template <typename Repeated>
void AddHeaders(const std::vector<http::HeaderValueOption>& headers, Repeated* out) {
  for (const auto& header : headers) {
    auto* option = out->Add();
    option->mutable_header()->set_key(header.key);
    option->mutable_header()->set_value(header.value);
    // append is a wrapped boolean, so false is sent explicitly rather than left unset.
    option->mutable_append()->set_value(header.append);
  }
}

// Port 0 and an empty host mean the request's own are kept; any response code other than FOUND
// goes out as MOVED_PERMANENTLY.
void FillRedirect(const http::RedirectAction& redirect, envoy::config::route::v3::RedirectAction* out) {
  if (redirect.https_redirect) out->set_scheme_redirect("https");
  if (redirect.port_redirect != 0) out->set_port_redirect(redirect.port_redirect);
  if (!redirect.host_redirect.empty()) out->set_host_redirect(redirect.host_redirect);
  out->set_response_code(redirect.response_code == http::RedirectResponseCode::FOUND
                             ? envoy::config::route::v3::RedirectAction::FOUND
                             : envoy::config::route::v3::RedirectAction::MOVED_PERMANENTLY);
}

void FillDirectResponse(const http::DirectResponseAction& response,
                        envoy::config::route::v3::DirectResponseAction* out) {
  out->set_status(response.status);
  // An empty inline body is a valid, empty answer; an empty file name is refused.
  if (std::holds_alternative<http::InlineString>(response.body) || HasContent(response.body)) {
    FillDataSource(response.body, out->mutable_body());
  }
}

void FillRouteAction(const http::RouteAction& action, xds::RouteAction* out);
void FillPerFilterConfig(const http::PerFilterConfig& config, xds::TypedPerFilterConfig* out);

void FillRoute(const http::Route& route, xds::Route* out) {
  auto* match = out->mutable_match();
  // IsPath picks an exact path match; every other match is sent as a prefix of the same text.
  if (route.match.IsPath()) {
    match->set_path(route.match.Text());
  } else {
    match->set_prefix(route.match.Text());
  }
  for (const auto& header : route.match.headers) FillHeaderMatcher(header, match->add_headers());

  // The action variant is tried as RouteAction, then RedirectAction; a direct response is the
  // remaining case.
  if (const auto* action = std::get_if<http::RouteAction>(&route.action)) {
    FillRouteAction(*action, out->mutable_route());
  } else if (const auto* redirect = std::get_if<http::RedirectAction>(&route.action)) {
    FillRedirect(*redirect, out->mutable_redirect());
  } else {
    FillDirectResponse(std::get<http::DirectResponseAction>(route.action), out->mutable_direct_response());
  }

  if (route.header_options) {
    const auto& options = *route.header_options;
    AddHeaders(options.request_headers_to_add, out->mutable_request_headers_to_add());
    AddHeaders(options.response_headers_to_add, out->mutable_response_headers_to_add());
    for (const auto& name : options.request_headers_to_remove) out->add_request_headers_to_remove(name);
    for (const auto& name : options.response_headers_to_remove) out->add_response_headers_to_remove(name);
  }

  // The route's own per-filter settings fill the map first, so the ticket entry below is added
  // alongside them.
  if (route.per_filter_config) FillPerFilterConfig(*route.per_filter_config, out->mutable_typed_per_filter_config());
  // A ticketed route gets an expirable_routes entry naming the auto-expire cluster configurator,
  // under that filter's name.
  if (route.ticket) {
    PackInto<envoy::extensions::filters::http::expirable_routes::v3::PerRouteConfig>(
        &(*out->mutable_typed_per_filter_config())[kExpirableRoutesFilter],
        [](auto* expirable) { expirable->set_cluster_configurator_name(kAutoExpireClusterName); });
  }
}

// Routes go out in the iteration order of the host's route map, and the data plane tries them in
// the order sent.
void FillVirtualHost(const http::VirtualHost& virtualHost, xds::VirtualHost* out) {
  out->set_name(virtualHost.name);
  // One entry each: the data plane matches every entry as a whole.
  for (const auto& domain : virtualHost.domains) out->add_domains(domain);
  auto* routes = out->mutable_routes();
  // Sizes the repeated field once for all the routes instead of growing it entry by entry.
  routes->Reserve(static_cast<int>(virtualHost.routes.size()));
  for (const auto& [key, route] : virtualHost.routes) FillRoute(route, routes->Add());
  if (virtualHost.per_filter_config) {
    FillPerFilterConfig(*virtualHost.per_filter_config, out->mutable_typed_per_filter_config());
  }
}

// One name per filter kind; only ext_router, throttler and dynamic forward proxy attach a typed
// config, and the throttler only when it has settings.
void FillHttpFilter(const http::HttpFilter& filter, xds::HttpFilter* out) {
  struct Fill {
    xds::HttpFilter* out;
    void operator()(const http::RouterFilter&) const { out->set_name(kRouterFilter); }
    void operator()(const http::ExtRouterFilter& f) const {
      out->set_name(kExtRouterFilter);
      PackInto<envoy::extensions::filters::http::ext_router::v3::FilterConfig>(
          out->mutable_typed_config(), [&f](auto* config) { config->set_cluster(f.cluster); });
    }
    void operator()(const http::ExtClusterFilter&) const { out->set_name(kExtClusterFilter); }
    void operator()(const http::KorvanHttpFilter&) const { out->set_name(kKorvanHttpFilter); }
    // The stored smart-card settings travel per route, not with the filter.
    void operator()(const http::SmartCardFilter&) const { out->set_name(kSmartCardFilter); }
    void operator()(const http::ExpirableRoutesFilter&) const { out->set_name(kExpirableRoutesFilter); }
    void operator()(const http::ThrottlerHttpFilter& f) const {
      out->set_name(kThrottlerHttpFilter);
      if (f.config) {
        PackInto<throttler::Throttler>(out->mutable_typed_config(),
                                       [&f](auto* config) { FillThrottler(*f.config, config); });
      }
    }
    void operator()(const http::DynamicForwardProxyFilter& f) const {
      out->set_name(kDynamicForwardProxyFilter);
      PackInto<dfp::FilterConfig>(out->mutable_typed_config(), [&f](auto* config) {
        FillDnsCacheConfig(f.dns_cache_config, config->mutable_dns_cache_config());
      });
    }
  };
  std::visit(Fill{out}, filter.config);
}

// withRoutes false leaves the route table out, for the caller to add.
void FillHttpConnectionManager(const http::HttpConnectionManagerConfig& manager, xds::HttpConnectionManager* out,
                               bool withRoutes) {
  // The codec type goes across by its numeric value.
  out->set_codec_type(static_cast<xds::HttpConnectionManager::CodecType>(manager.codec_type));
  out->set_stat_prefix(manager.stat_prefix);
  out->set_proxy_100_continue(manager.proxy_100_continue);
  if (withRoutes) {
    auto* routes = out->mutable_route_config();
    routes->set_name(kLocalRoutesName);
    for (const auto& [name, virtualHost] : manager.route_config.virtual_hosts) {
      // Hosts without domains are dropped; ManagerBytes drops them the same way, so both forms
      // carry the same hosts.
      if (virtualHost.domains.empty()) continue;
      FillVirtualHost(virtualHost, routes->add_virtual_hosts());
    }
  }
  for (const auto& filter : manager.http_filters) FillHttpFilter(filter, out->add_http_filters());
  if (manager.common_http_protocol_options) {
    FillHttpProtocolOptions(*manager.common_http_protocol_options, out->mutable_common_http_protocol_options());
  }
  FillHttp1ProtocolOptions(manager.http_protocol_options, out->mutable_http_protocol_options());
  if (manager.http2_protocol_options) {
    FillHttp2ProtocolOptions(*manager.http2_protocol_options, out->mutable_http2_protocol_options());
  }
  // Both timeouts are always written, zero included.
  SetSeconds(out->mutable_stream_idle_timeout(), manager.stream_idle_timeout);
  SetSeconds(out->mutable_drain_timeout(), manager.drain_timeout);
  for (const auto& log : manager.access_logs) {
    auto* accessLog = out->add_access_log();
    accessLog->set_name(kFileAccessLogger);
    PackInto<envoy::extensions::access_loggers::file::v3::FileAccessLog>(
        accessLog->mutable_typed_config(), [&log](auto* fileLog) {
          fileLog->set_path(log.path);
          fileLog->mutable_log_format()->mutable_text_format_source()->set_inline_string(log.format);
        });
  }
  // Wrapped booleans, so a false value is sent explicitly.
  out->mutable_use_remote_address()->set_value(manager.use_remote_address);
  out->mutable_normalize_path()->set_value(manager.normalize_path);
}

// Bytes appended in blocks of about kSize: a table of tens of megabytes
// written into one string would grow by doubling, copying itself each time
// and keeping up to half its size unused.
class BlockWriter {
public:
  // 256 KiB per block; EndEntry seals a block once it holds within kEntryRoom of this.
  static constexpr size_t kSize = 256 * 1024;

  // Sealed blocks go to the end of blocks.
  explicit BlockWriter(std::vector<std::string>& blocks) : mBlocks(blocks), mOut(mCurrent) {}

  WireWriter& Out() { return mOut; }
  // Called between entries: a full block is sealed, the next one made
  // (nearly) large enough up front.
  void EndEntry() {
    // Example: with kSize 262144 and kEntryRoom 4096 a block is sealed at 258048 bytes or more; an
    // entry larger than the room left still goes into the current block, which then grows past
    // kSize.
    if (mCurrent.size() >= kSize - kEntryRoom) {
      Seal();
      // mCurrent is the fresh empty string Seal left, so the new block is reserved in place and
      // mOut keeps writing to the same object.
      mCurrent.reserve(kSize);
    }
  }
  // Seals what is left; returns how many bytes were written in all.
  size_t Finish() {
    // Seal skips an empty block, so a host with no routes and no per-filter config adds no block
    // here.
    Seal();
    return mWritten;
  }

private:
  // Both the spare capacity allowed before a sealed block is trimmed and the headroom left under
  // kSize before sealing.
  static constexpr size_t kEntryRoom = 4096;  // most entries fit in it

  void Seal() {
    if (mCurrent.empty()) return;
    // The first block grows unreserved by doubling, so it can hold far more capacity than data;
    // trimming frees that before the block is kept.
    if (mCurrent.capacity() - mCurrent.size() > kEntryRoom) mCurrent.shrink_to_fit();
    mWritten += mCurrent.size();
    mBlocks.push_back(std::move(mCurrent));
    // A moved-from string is in an unspecified state; assigning an empty one makes the next block
    // start empty while mOut still refers to this object.
    mCurrent = std::string();
  }

  std::vector<std::string>& mBlocks;
  std::string mCurrent;  // mOut writes here; stays the same object
  WireWriter mOut;
  size_t mWritten = 0;
};

// Writes only the tag and length of a length-delimited field; the caller appends a payload of
// exactly that many bytes.
void AppendLengthPrefix(uint32_t field, size_t size, std::string& out) {
  WireWriter writer(out);
  writer.Tag(field, WireWriter::kLengthDelimited);
  writer.Varint(size);
}

// A connection manager's message bytes in blocks, to be taken in order: its
// settings packed as a message, its route table written as bytes in between.
// Each block is written at its final size.
// routeClusters gets the clusters its route actions name, as written.
ManagerBlocks ManagerBytes(const http::HttpConnectionManagerConfig& manager, const RouteTables* tables,
                           RouteBytes& routeBytes, std::vector<std::string>& routeClusters) {
  using Host = xds::VirtualHost;
  using RouteConfiguration = envoy::config::route::v3::RouteConfiguration;
  // The host's name and domains go first, then its routes, then its per-filter config; this order
  // matches the field-number order that deterministic serialization follows.
  static_assert(Host::kNameFieldNumber < Host::kDomainsFieldNumber && Host::kDomainsFieldNumber < Host::kRoutesFieldNumber &&
                Host::kRoutesFieldNumber < Host::kTypedPerFilterConfigFieldNumber);
  std::string settings;
  {
    xds::HttpConnectionManager message;
    // The settings are serialized without the route table, which is spliced in at its field
    // position below.
    FillHttpConnectionManager(manager, &message, false);
    AppendDeterministic(message, settings);
  }
  // The byte offset in the settings where a route_config field would sit by field number.
  const size_t at = FieldInsertionPoint(settings, xds::HttpConnectionManager::kRouteConfigFieldNumber);
  ManagerBlocks out;
  // Block 0 is filled last, with the settings up to the table and the table's opening, because the
  // table's length is known only after every host is written.
  out.blocks.emplace_back();  // the settings before the table and its start, once its size is known
  // The table always holds its name field; sizeof counts the terminating zero, hence the minus
  // one.
  size_t tableSize = DelimitedFieldSize(RouteConfiguration::kNameFieldNumber, sizeof(kLocalRoutesName) - 1);
  for (const auto& entry : manager.route_config.virtual_hosts) {
    const http::VirtualHost& virtualHost = entry.second;
    if (virtualHost.domains.empty()) continue;
    // A placeholder for the host's tag, length, name and domains, filled once the size of its
    // routes is known.
    const size_t headAt = out.blocks.size();
    out.blocks.emplace_back();  // the host's start, once its size is known
    std::string head;
    {
      WireWriter writer(head);
      writer.StringIfAny(Host::kNameFieldNumber, virtualHost.name);
      for (const auto& domain : virtualHost.domains) writer.String(Host::kDomainsFieldNumber, domain);
    }
    // A BlockWriter per host; its sealed blocks follow the host's placeholder in out.blocks, so
    // the blocks read in order form the host.
    BlockWriter blocks(out.blocks);
    // Each route is appended as one entry before EndEntry may seal the block, so no entry is split
    // across blocks.
    auto emit = [&routeBytes, &blocks, &routeClusters](const EmittedRoute& emitted) {
      if (emitted.mirrorPrefix != nullptr) {
        // A mirror takes its cluster from a header.
        routeBytes.AppendMirrorEntry(Host::kRoutesFieldNumber, emitted.route, *emitted.mirrorPrefix,
                                     *emitted.mirrorHostRewrite, blocks.Out());
      } else {
        routeBytes.AppendEntry(Host::kRoutesFieldNumber, emitted.route, blocks.Out());
        const auto* action = std::get_if<http::RouteAction>(&emitted.route.action);
        // A cluster header names no fixed cluster, so only literal targets are collected; mirror
        // entries add none.
        if (action != nullptr && !action->IsClusterHeader()) {
          routeClusters.push_back(action->target);
        }
      }
      blocks.EndEntry();
    };
    // Without tables, or when the walk returns false for this host, its own routes are written in
    // map order.
    if (tables == nullptr || !tables->ForEachRoute(virtualHost, emit)) {
      for (const auto& [key, route] : virtualHost.routes) emit(EmittedRoute{route});
    }
    // A VirtualHost holding only the per-filter config serializes to just that field, so its bytes
    // can follow the routes directly.
    if (virtualHost.per_filter_config) {
      xds::VirtualHost rest;
      FillPerFilterConfig(*virtualHost.per_filter_config, rest.mutable_typed_per_filter_config());
      AppendDeterministic(rest, blocks.Out().Out());
    }
    // The host's body is its head plus every byte BlockWriter sealed for it.
    const size_t hostSize = head.size() + blocks.Finish();
    std::string& start = out.blocks[headAt];
    // DelimitedFieldSize with length 0 counts the tag and a one-byte length; 9 more bytes cover
    // the longest varint length, so the appends below do not reallocate.
    start.reserve(DelimitedFieldSize(RouteConfiguration::kVirtualHostsFieldNumber, 0) + 9 + head.size());
    AppendLengthPrefix(RouteConfiguration::kVirtualHostsFieldNumber, hostSize, start);
    start.append(head);
    tableSize += DelimitedFieldSize(RouteConfiguration::kVirtualHostsFieldNumber, hostSize);
  }
  // Example: 100 bytes of settings with the insertion point at 40 and a 300-byte table give block
  // 0 the first 40 bytes, the table's tag, length and name, and the last block the other 60 bytes.
  std::string& start = out.blocks.front();
  start.assign(settings, 0, at);
  AppendLengthPrefix(xds::HttpConnectionManager::kRouteConfigFieldNumber, tableSize, start);
  WireWriter(start).String(RouteConfiguration::kNameFieldNumber, kLocalRoutesName);
  out.blocks.emplace_back(settings, at, std::string::npos);
  // For that example, with a one-byte tag and a two-byte length, size is 40 + 303 + 60 = 403.
  out.size = at + DelimitedFieldSize(xds::HttpConnectionManager::kRouteConfigFieldNumber, tableSize) +
             (settings.size() - at);
  return out;
}

// A packed connection manager's bytes: its blocks, which listeners kept in
// parts share; or, for listeners written out whole, placed in the first
// that carries it, for the others to copy from.
class ManagerBytesEntry {
public:
  // mSize is kept apart from the blocks because PlaceIn releases them.
  ManagerBytesEntry(const http::HttpConnectionManagerConfig& manager, ManagerBlocks bytes,
                    std::vector<std::string> routeClusters)
      : mManager(&manager),
        mBlocks(std::make_shared<const ManagerBlocks>(std::move(bytes))),
        mRouteClusters(SortedUnique(std::move(routeClusters))),
        mSize(mBlocks->size) {}

  const http::HttpConnectionManagerConfig& Manager() const { return *mManager; }
  const RouteClusterNames& RouteClusters() const { return mRouteClusters; }
  size_t Size() const { return mSize; }
  bool Placed() const { return mIn != nullptr; }
  const std::shared_ptr<const ManagerBlocks>& Blocks() const { return mBlocks; }
  // The bytes in one piece, put together on first use unless placed.
  std::string_view View() {
    if (mIn != nullptr) return std::string_view(*mIn).substr(mAt, mSize);
    if (mBlocks->blocks.size() == 1) return mBlocks->blocks.front();
    // mWhole reaches mSize only once the join is done, so its size tells whether to join.
    if (mWhole.size() != mSize) {
      mWhole.reserve(mSize);
      for (const std::string& block : mBlocks->blocks) mWhole.append(block);
    }
    return mWhole;
  }

  // Appends the bytes to out, a listener's bytes, which keeps them there:
  // later uses read them from out, and the blocks go.
  void PlaceIn(std::string& out) {
    // The bytes start where out ends now; that offset and out itself are kept for View.
    const size_t at = out.size();
    for (const std::string& block : mBlocks->blocks) out.append(block);
    // Only this entry's hold on the blocks goes; ListenerParts that share them keep their own.
    mBlocks.reset();
    mWhole = std::string();
    mIn = &out;
    mAt = at;
  }

private:
  // Sorted and without duplicates, so ListenerRouteClusters can union the lists with
  // std::set_union.
  static RouteClusterNames SortedUnique(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return std::make_shared<const std::vector<std::string>>(std::move(names));
  }

  const http::HttpConnectionManagerConfig* mManager;  // outlives this object
  std::shared_ptr<const ManagerBlocks> mBlocks;
  const RouteClusterNames mRouteClusters;
  std::string mWhole;
  const std::string* mIn = nullptr;  // a listener's bytes, not changed once written
  size_t mAt = 0;
  size_t mSize;
};

// Listeners of the two address families mostly carry the same connection
// manager, with the whole route table; within one push it is packed once.
class PackedManagers {
public:
  // The Any type URL for a packed connection manager, built once per push.
  explicit PackedManagers(const RouteTables* tables)
      : mTables(tables),
        mTypeUrl(std::string(kTypeUrlPrefix) + xds::HttpConnectionManager::descriptor()->full_name()) {}

  const std::string& TypeUrl() const { return mTypeUrl; }

  // The packed manager's bytes.
  ManagerBytesEntry& Bytes(const http::HttpConnectionManagerConfig& manager) {
    // A linear search over the managers packed so far in this push; the first equal one is reused.
    for (ManagerBytesEntry& entry : mPacked) {
      const http::HttpConnectionManagerConfig& known = entry.Manager();
      // With tables the hosts hold markers, so routes are compared through SameRoutes instead of
      // by value.
      if (mTables != nullptr ? SameManager(known, manager) : known == manager) return entry;
    }
    std::vector<std::string> routeClusters;
    ManagerBlocks bytes = ManagerBytes(manager, mTables, mRouteBytes, routeClusters);
    // A deque keeps earlier entries at their addresses as it grows, which the pointers
    // WriteListener keeps to entries rely on.
    mPacked.emplace_back(manager, std::move(bytes), std::move(routeClusters));
    return mPacked.back();
  }

private:
  // Equal apart from the routes, which the tables compare.
  bool SameManager(const http::HttpConnectionManagerConfig& a, const http::HttpConnectionManagerConfig& b) const {
    // Twelve members are tied below and the route table is compared host by host; a change in
    // Tie's member count stops the build here.
    static_assert(std::tuple_size_v<decltype(a.Tie())> == 13, "compare the new member below");
    auto rest = [](const http::HttpConnectionManagerConfig& m) {
      return std::tie(m.codec_type, m.use_remote_address, m.normalize_path, m.proxy_100_continue, m.stat_prefix,
                      m.http_filters, m.common_http_protocol_options, m.http_protocol_options,
                      m.http2_protocol_options, m.stream_idle_timeout, m.drain_timeout, m.access_logs);
    };
    const auto& hostsA = a.route_config.virtual_hosts;
    const auto& hostsB = b.route_config.virtual_hosts;
    // Hosts are compared pairwise in map order, keys included, so any difference in count or order
    // is a mismatch.
    if (!(rest(a) == rest(b)) || hostsA.size() != hostsB.size()) return false;
    for (auto itA = hostsA.begin(), itB = hostsB.begin(); itA != hostsA.end(); ++itA, ++itB) {
      const http::VirtualHost& hostA = itA->second;
      const http::VirtualHost& hostB = itB->second;
      if (itA->first != itB->first || hostA.name != hostB.name || hostA.domains != hostB.domains ||
          hostA.require_tls != hostB.require_tls || !(hostA.per_filter_config == hostB.per_filter_config) ||
          !mTables->SameRoutes(hostA, hostB)) {
        return false;
      }
    }
    return true;
  }

  const RouteTables* const mTables;
  const std::string mTypeUrl;
  RouteBytes mRouteBytes;
  std::deque<ManagerBytesEntry> mPacked;
};

// Only the connection manager and Korvan filters carry a typed config; the SNI cluster and
// throttler network filters are sent by name alone.
void FillNetworkFilter(const http::NetworkFilter& filter, xds::NetworkFilter* out) {
  struct Fill {
    xds::NetworkFilter* out;
    void operator()(const http::HttpConnectionManagerConfig& manager) const {
      out->set_name(kHttpConnectionManagerFilter);
      PackInto<xds::HttpConnectionManager>(out->mutable_typed_config(), [&manager](auto* hcm) {
        FillHttpConnectionManager(manager, hcm, true);
      });
    }
    void operator()(const http::L4FilterConfig& config) const {
      out->set_name(kKorvanNetworkFilter);
      PackInto<envoy::extensions::filters::network::korvan::v3::Korvan>(
          out->mutable_typed_config(), [&config](auto* korvan) { FillKorvanNetworkConfig(config, korvan); });
    }
    void operator()(const http::SniClusterFilter&) const { out->set_name(kSniClusterFilter); }
    void operator()(const http::ThrottlerNetworkFilter&) const { out->set_name(kThrottlerNetworkFilter); }
  };
  std::visit(Fill{out}, filter.config);
}

// The chain without its filters.
void FillFilterChainHead(const http::FilterChain& chain, xds::FilterChain* out) {
  // The source type goes across by its numeric value.
  out->mutable_filter_chain_match()->set_source_type(
      static_cast<envoy::config::listener::v3::FilterChainMatch::ConnectionSourceType>(chain.source_type));
  // Only a downstream TLS context adds a transport socket; the other variant leaves the chain
  // without one.
  if (chain.tls_context) {
    // A chain terminates TLS; an upstream context has no meaning here.
    if (const auto* downstream = std::get_if<http::DownstreamTlsContext>(&*chain.tls_context)) {
      auto* socket = out->mutable_transport_socket();
      socket->set_name(kTlsTransportSocket);
      PackInto<envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext>(
          socket->mutable_typed_config(), [downstream](auto* tls) { FillDownstreamTlsContext(*downstream, tls); });
    }
  }
}

void FillFilterChain(const http::FilterChain& chain, xds::FilterChain* out) {
  FillFilterChainHead(chain, out);
  for (const auto& filter : chain.filters) FillNetworkFilter(filter, out->add_filters());
}

// The listener without its chains.
void FillListenerHead(const http::Listener& listener, xds::Listener* out) {
  out->set_name(listener.name);
  // Every listener gets the same per-connection buffer limit.
  out->mutable_per_connection_buffer_limit_bytes()->set_value(kListenerBufferLimitBytes);
  FillAddress(listener.address, out->mutable_address());
  // The TLS inspector is the only listener filter there is.
  for (size_t i = 0; i < listener.listener_filters.size(); ++i) out->add_listener_filters()->set_name(kTlsInspectorFilter);
}

void FillListener(const http::Listener& listener, xds::Listener* out) {
  FillListenerHead(listener, out);
  for (const auto& chain : listener.filter_chains) FillFilterChain(chain, out->add_filter_chains());
}

// Managers smaller than this are copied into the listener rather than
// shared or placed: keeping the rest of the listener apart from them would
// gain nothing.
constexpr size_t kSharedManagerSize = 64 * 1024;

// The union of the clusters the chains' connection managers name; one
// manager's own list when it is the only one.
template <typename Chains>
RouteClusterNames ListenerRouteClusters(const Chains& chains) {
  // Lists are kept by address, so a manager used by several chains counts once.
  std::vector<const RouteClusterNames*> lists;
  for (const auto& chain : chains) {
    for (const auto& filter : chain.filters) {
      if (filter.manager != nullptr &&
          std::find(lists.begin(), lists.end(), &filter.manager->RouteClusters()) == lists.end()) {
        lists.push_back(&filter.manager->RouteClusters());
      }
    }
  }
  // A single list is returned shared, with no copy; with no managers the loop below leaves an
  // empty list.
  if (lists.size() == 1) {
    return *lists.front();
  }
  std::vector<std::string> all;
  for (const RouteClusterNames* list : lists) {
    std::vector<std::string> merged;
    merged.reserve(all.size() + (*list)->size());
    // Each list is sorted and unique, so the running union stays sorted and unique.
    std::set_union(all.begin(), all.end(), (*list)->begin(), (*list)->end(), std::back_inserter(merged));
    all = std::move(merged);
  }
  return std::make_shared<const std::vector<std::string>>(std::move(all));
}

// The listener's message bytes: its settings packed as messages, the
// connection managers' bytes (packed once per push) put in place. Without
// parts, written into out, sized up front: the largest manager not yet
// placed anywhere is put together right where it goes, and later listeners
// read it from there. With parts, the large managers' blocks are shared,
// not copied, and only the listener's own bytes written; a listener that
// carries no large manager is still written into out, parts left without
// managers.
// routeClusters, when given, gets the clusters the listener's routes name.
void WriteListener(const http::Listener& listener, PackedManagers& managers, std::string& out,
                   ListenerParts* parts, RouteClusterNames* routeClusters) {
  using Listener = xds::Listener;
  using Chain = xds::FilterChain;
  using Filter = xds::NetworkFilter;
  // A connection manager is written from its packed entry, any other filter from its serialized
  // bytes; anySize is the Any's length, size the whole filter message's.
  struct FilterBytes {
    ManagerBytesEntry* manager = nullptr;  // or, for any other filter:
    std::string other;
    size_t anySize = 0;
    size_t size = 0;
  };
  // A chain's head is split at filtersAt, and its filters go between the two halves.
  struct ChainBytes {
    std::string head;
    size_t filtersAt = 0;
    std::vector<FilterBytes> filters;
    size_t size = 0;
  };
  const std::string_view managerName = kHttpConnectionManagerFilter;
  // Only with parts, and only managers of 64 KiB or more, are left out of the listener's own
  // bytes.
  auto shared = [parts](const ManagerBytesEntry& manager) {
    return parts != nullptr && manager.Size() >= kSharedManagerSize;
  };

  std::string head;
  {
    xds::Listener message;
    FillListenerHead(listener, &message);
    AppendDeterministic(message, head);
  }
  // The chains go in at this offset of the listener head.
  const size_t chainsAt = FieldInsertionPoint(head, Listener::kFilterChainsFieldNumber);
  size_t total = head.size();
  size_t sharedTotal = 0;  // of the managers' uses left in blocks
  std::vector<ChainBytes> chains(listener.filter_chains.size());
  // The manager placed in out (without parts).
  ManagerBytesEntry* taken = nullptr;
  // First pass: every length is computed, so the second pass can write each tag and length before
  // its contents.
  for (size_t i = 0; i < chains.size(); ++i) {
    const http::FilterChain& chain = listener.filter_chains[i];
    ChainBytes& bytes = chains[i];
    {
      xds::FilterChain message;
      FillFilterChainHead(chain, &message);
      AppendDeterministic(message, bytes.head);
    }
    bytes.filtersAt = FieldInsertionPoint(bytes.head, Chain::kFiltersFieldNumber);
    bytes.size = bytes.head.size();
    bytes.filters.resize(chain.filters.size());
    for (size_t j = 0; j < chain.filters.size(); ++j) {
      FilterBytes& filter = bytes.filters[j];
      // Example: a 200-byte manager gives an Any of the type URL field plus a value field of 1 + 2
      // + 200 bytes; a 0-byte manager gives no value field, as StringIfAny also writes none.
      if (const auto* manager = std::get_if<http::HttpConnectionManagerConfig>(&chain.filters[j].config)) {
        filter.manager = &managers.Bytes(*manager);
        const size_t size = filter.manager->Size();
        filter.anySize = DelimitedFieldSize(kAnyTypeUrlField, managers.TypeUrl().size()) +
                         (size == 0 ? 0 : DelimitedFieldSize(kAnyValueField, size));
        filter.size = DelimitedFieldSize(Filter::kNameFieldNumber, managerName.size()) +
                      DelimitedFieldSize(Filter::kTypedConfigFieldNumber, filter.anySize);
        // Without parts, the largest unplaced manager of 64 KiB or more is taken to be placed in
        // out; of 80 KiB and 120 KiB ones, the 120 KiB one is taken and the other copied in.
        if (shared(*filter.manager)) {
          sharedTotal += size;
        } else if (parts == nullptr && !filter.manager->Placed() && size >= kSharedManagerSize &&
                   (taken == nullptr || size > taken->Size())) {
          taken = filter.manager;
        }
      } else {
        xds::NetworkFilter message;
        FillNetworkFilter(chain.filters[j], &message);
        AppendDeterministic(message, filter.other);
        filter.size = filter.other.size();
      }
      bytes.size += DelimitedFieldSize(Chain::kFiltersFieldNumber, filter.size);
    }
    total += DelimitedFieldSize(Listener::kFilterChainsFieldNumber, bytes.size);
  }

  // With parts the listener's own bytes go to parts->own, otherwise straight into out.
  std::string& to = parts != nullptr ? parts->own : out;
  to.clear();
  // Shared managers' bytes stay in their blocks, so only the rest is reserved, and the string does
  // not regrow while it is written.
  to.reserve(total - sharedTotal);
  WireWriter writer(to);
  bool placed = false;  // any later use of taken is copied from where it was placed
  // The listener head up to its chains, then each chain, then the head's remainder, following the
  // split FieldInsertionPoint gave.
  to.append(head, 0, chainsAt);
  for (const ChainBytes& chain : chains) {
    writer.Tag(Listener::kFilterChainsFieldNumber, WireWriter::kLengthDelimited);
    writer.Varint(chain.size);
    to.append(chain.head, 0, chain.filtersAt);
    for (const FilterBytes& filter : chain.filters) {
      writer.Tag(Chain::kFiltersFieldNumber, WireWriter::kLengthDelimited);
      writer.Varint(filter.size);
      if (filter.manager == nullptr) {
        to.append(filter.other);
        continue;
      }
      writer.String(Filter::kNameFieldNumber, managerName);
      writer.Tag(Filter::kTypedConfigFieldNumber, WireWriter::kLengthDelimited);
      writer.Varint(filter.anySize);
      writer.String(kAnyTypeUrlField, managers.TypeUrl());
      // Only the tag and length go into own; the offset where the manager's bytes belong is
      // recorded and its blocks are shared by pointer.
      if (shared(*filter.manager)) {
        writer.Tag(kAnyValueField, WireWriter::kLengthDelimited);
        writer.Varint(filter.manager->Size());
        parts->splits.push_back(to.size());
        parts->managers.push_back(filter.manager->Blocks());
      } else if (filter.manager == taken && !placed) {
        // The manager's bytes are appended to out at this point, so they sit inside this listener
        // and later listeners read them from here.
        writer.Tag(kAnyValueField, WireWriter::kLengthDelimited);
        writer.Varint(taken->Size());
        taken->PlaceIn(out);
        placed = true;
      } else {
        // Other uses copy the bytes; a placed manager's View reads them from the listener that
        // holds them.
        writer.StringIfAny(kAnyValueField, filter.manager->View());
      }
    }
    to.append(chain.head, chain.filtersAt, std::string::npos);
  }
  to.append(head, chainsAt, std::string::npos);
  // With no manager left shared, the whole listener is in own; it moves to out and parts stays
  // empty, which Pack records as null.
  if (parts != nullptr && parts->managers.empty()) {
    out = std::move(parts->own);
    parts->own = std::string();
  }
  // The union over the connection managers this listener's chains use.
  if (routeClusters != nullptr) {
    *routeClusters = ListenerRouteClusters(chains);
  }
}

void Pack(const http::ListenerMap& listeners, xds::Resources& resources,
          std::vector<std::shared_ptr<const ListenerParts>>* parts, const RouteTables* tables,
          std::vector<RouteClusterNames>* routeClusters) {
  PackedManagers managers(tables);
  const std::string typeUrl = std::string(kTypeUrlPrefix) + xds::Listener::descriptor()->full_name();
  // parts gets one null per resource already present, so its entries line up with resources index
  // by index.
  if (parts != nullptr) {
    parts->assign(static_cast<size_t>(resources.size()), nullptr);
    parts->reserve(parts->size() + listeners.size());
  }
  for (const auto& [name, listener] : listeners) {
    google::protobuf::Any* packed = resources.Add();
    packed->set_type_url(typeUrl);
    RouteClusterNames* named = nullptr;
    // One cluster list per listener, appended in the same order as the resources.
    if (routeClusters != nullptr) {
      named = &routeClusters->emplace_back();
    }
    // Without parts the listener's whole bytes go straight into the Any's value.
    if (parts == nullptr) {
      WriteListener(listener, managers, *packed->mutable_value(), nullptr, named);
      continue;
    }
    // When managers are shared the listener's bytes live in its parts and the Any's value stays
    // empty; otherwise the bytes are in the value and the slot holds null.
    auto own = std::make_shared<ListenerParts>();
    WriteListener(listener, managers, *packed->mutable_value(), own.get(), named);
    parts->push_back(own->managers.empty() ? nullptr : std::move(own));
  }
}

// Both timeouts are always written; the target is a cluster header name or a cluster name, as
// IsClusterHeader says.
void FillRouteAction(const http::RouteAction& action, xds::RouteAction* out) {
  SetSeconds(out->mutable_timeout(), action.timeout);
  SetSeconds(out->mutable_idle_timeout(), action.idle_timeout);
  if (action.IsClusterHeader()) {
    out->set_cluster_header(action.target);
  } else {
    out->set_cluster(action.target);
  }
  // A non-empty prefix rewrite wins; the regex rewrite is used only without one.
  if (!action.prefix_rewrite.empty()) {
    out->set_prefix_rewrite(action.prefix_rewrite);
  } else if (action.regex_rewrite) {
    SetRegexRewrite(*action.regex_rewrite, out->mutable_regex_rewrite());
  }
  if (action.host_rewrite) {
    struct Fill {
      xds::RouteAction* out;
      void operator()(const http::HostRewriteLiteral& r) const { out->set_host_rewrite_literal(r.host); }
      void operator()(const http::AutoHostRewrite& r) const { out->mutable_auto_host_rewrite()->set_value(r.enabled); }
      void operator()(const http::HostRewriteHeader& r) const { out->set_host_rewrite_header(r.header); }
      void operator()(const http::RegexMatchAndSubstitute& r) const {
        SetRegexRewrite(r, out->mutable_host_rewrite_path_regex());
      }
    };
    std::visit(Fill{out}, *action.host_rewrite);
  }
  if (action.use_websocket) {
    auto* upgrade = out->add_upgrade_configs();
    upgrade->set_upgrade_type("websocket");
    upgrade->mutable_enabled()->set_value(true);
  }
  // Any connect tunnel setting other than DENY enables CONNECT upgrades.
  if (action.connect_tunnel != http::ConnectTunnel::DENY) {
    auto* upgrade = out->add_upgrade_configs();
    upgrade->set_upgrade_type("CONNECT");
    upgrade->mutable_enabled()->set_value(true);
  }
  // Every route action gets the same retry policy, built from the constants at the top.
  auto* retry = out->mutable_retry_policy();
  retry->set_retry_on(kRetryOn);
  retry->mutable_num_retries()->set_value(kNumRetries);
  retry->add_retry_host_predicate()->set_name(kPreviousHostsPredicate);
  auto* backOff = retry->mutable_retry_back_off();
  // With base and maximum equal, the back-off stays at 1 ms for every retry.
  SetMilliseconds(backOff->mutable_base_interval(), http::Milliseconds(kRetryBackOffMs));
  SetMilliseconds(backOff->mutable_max_interval(), http::Milliseconds(kRetryBackOffMs));
}

// Each setting that is present is packed under its HTTP filter's name; absent ones leave no entry
// in the map.
void FillPerFilterConfig(const http::PerFilterConfig& config, xds::TypedPerFilterConfig* out) {
  if (config.smart_card) {
    PackInto<envoy::extensions::filters::http::smart_card::v3::SmartCardPerRoute>(
        &(*out)[kSmartCardFilter], [&config](auto* smartCard) {
          auto* settings = smartCard->mutable_smart_card();
          settings->mutable_client_certificate_max_size()->set_value(config.smart_card->clientCertificateMaxSize);
          settings->set_client_ca_list_file(config.smart_card->clientCAListFile);
        });
  }
  if (config.throttler) {
    PackInto<throttler::ThrottlerPerRoute>(&(*out)[kThrottlerHttpFilter],
                                           [&config](auto* perRoute) { FillThrottler(*config.throttler, perRoute); });
  }
  if (config.ext_cluster) {
    PackInto<envoy::extensions::filters::http::ext_cluster::v3::PerRouteConfig>(
        &(*out)[kExtClusterFilter], [&config](auto* perRoute) { FillClusterSource(*config.ext_cluster, perRoute); });
  }
  if (config.dynamic_forward_proxy) {
    PackInto<dfp::PerRouteConfig>(&(*out)[kDynamicForwardProxyFilter], [&config](auto* proxy) {
      // A literal host is written as such; any other value is taken as the header to read the host
      // from.
      if (const auto* literal = std::get_if<http::HostRewriteLiteral>(&*config.dynamic_forward_proxy)) {
        proxy->set_host_rewrite_literal(literal->host);
      } else {
        proxy->set_host_rewrite_header(std::get<http::HostRewriteHeader>(*config.dynamic_forward_proxy).header);
      }
    });
  }
  if (config.ext_router) {
    PackInto<envoy::extensions::filters::http::ext_router::v3::PerRouteConfig>(
        &(*out)[kExtRouterFilter], [&config](auto* perRoute) { FillClusterSource(*config.ext_router, perRoute); });
  }
}

// The version index is always set; the connect timeout is written only when positive.
void FillClusterTemplate(const http::ClusterTemplate& clusterTemplate, xds::ClusterTemplate* out) {
  out->set_http_version_index(clusterTemplate.http_version_index);
  // As for clusters: a timeout not above zero is refused, so it is left out.
  if (clusterTemplate.connect_timeout && clusterTemplate.connect_timeout->count() > 0) {
    SetSeconds(out->mutable_connect_timeout(), *clusterTemplate.connect_timeout);
  }
  if (clusterTemplate.http2_protocol_options) {
    FillHttp2ProtocolOptions(*clusterTemplate.http2_protocol_options, out->mutable_http2_protocol_options());
  }
  if (clusterTemplate.tls_context) {
    auto* tls = out->mutable_tls_context();
    // Validation is a certificate hash index or, otherwise, a trusted CA file.
    if (const auto* hashIndex = std::get_if<http::VerifyCertificateHashIndex>(&clusterTemplate.tls_context->validation)) {
      tls->set_verify_certificate_hash_index(hashIndex->index);
    } else {
      tls->set_trusted_ca_file(std::get<http::TrustedCaFile>(clusterTemplate.tls_context->validation).path);
    }
    if (clusterTemplate.tls_context->tls_params) {
      FillTlsParameters(*clusterTemplate.tls_context->tls_params, tls->mutable_tls_params());
    }
  }
  // A socket address gives hostname and port indexes; the other case is a pipe with its index and
  // prefix.
  if (const auto* socket = std::get_if<http::SocketInfo>(&clusterTemplate.address)) {
    out->mutable_socket_info()->set_hostname_index(socket->hostname_index);
    out->mutable_socket_info()->set_port_index(socket->port_index);
  } else {
    const auto& pipe = std::get<http::PipeInfo>(clusterTemplate.address);
    out->mutable_pipe_info()->set_pipe_index(pipe.pipe_index);
    out->mutable_pipe_info()->set_pipe_prefix(pipe.pipe_prefix);
  }
}

// The value forms: a fresh message each, filled as above.
template <typename Out, typename In, typename Fill>
Out Filled(const In& in, Fill fill) {
  // Out is default-constructed, filled by the given function and returned by value.
  Out out;
  fill(in, &out);
  return out;
}

}  // namespace

// The listener's full byte count: own plus each shared manager's bytes.
size_t ListenerParts::Size() const {
  size_t size = own.size();
  for (const auto& manager : managers) size += manager->size;
  return size;
}

// Reserves the full size first, so the joined string grows once.
std::string ListenerParts::Join() const {
  std::string value;
  value.reserve(Size());
  ForEachPart([&value](std::string_view part) { value.append(part); });
  return value;
}

// Each listener's whole bytes go into its Any value.
void PackListeners(const http::ListenerMap& listeners, xds::Resources& resources, const RouteTables* tables,
                   std::vector<RouteClusterNames>* routeClusters) {
  Pack(listeners, resources, nullptr, tables, routeClusters);
}

// Large managers stay shared in parts, which gets one entry per resource.
void PackListenerParts(const http::ListenerMap& listeners, xds::Resources& resources,
                       std::vector<std::shared_ptr<const ListenerParts>>& parts, const RouteTables* tables,
                       std::vector<RouteClusterNames>* routeClusters) {
  Pack(listeners, resources, &parts, tables, routeClusters);
}

// These message forms fill hosts from their own routes, not through RouteTables.
xds::Listener ListenerToXds(const http::Listener& listener) {
  xds::Listener out;
  FillListener(listener, &out);
  return out;
}
xds::FilterChain FilterChainToXds(const http::FilterChain& chain) {
  xds::FilterChain out;
  FillFilterChain(chain, &out);
  return out;
}
xds::NetworkFilter NetworkFilterToXds(const http::NetworkFilter& filter) {
  xds::NetworkFilter out;
  FillNetworkFilter(filter, &out);
  return out;
}
xds::HttpConnectionManager HttpConnectionManagerToXds(const http::HttpConnectionManagerConfig& manager) {
  xds::HttpConnectionManager out;
  FillHttpConnectionManager(manager, &out, true);
  return out;
}
xds::HttpFilter HttpFilterToXds(const http::HttpFilter& filter) {
  return Filled<xds::HttpFilter>(filter, FillHttpFilter);
}
xds::VirtualHost VirtualHostToXds(const http::VirtualHost& virtualHost) {
  xds::VirtualHost out;
  FillVirtualHost(virtualHost, &out);
  return out;
}
xds::Route RouteToXds(const http::Route& route) { return Filled<xds::Route>(route, FillRoute); }
xds::RouteAction RouteActionToXds(const http::RouteAction& action) {
  return Filled<xds::RouteAction>(action, FillRouteAction);
}
void PerFilterConfigToXds(const http::PerFilterConfig& config, xds::TypedPerFilterConfig& out) {
  FillPerFilterConfig(config, &out);
}
xds::ClusterTemplate ClusterTemplateToXds(const http::ClusterTemplate& clusterTemplate) {
  return Filled<xds::ClusterTemplate>(clusterTemplate, FillClusterTemplate);
}

}  // namespace ADS
}  // namespace QuillProxy
