// Routes as xDS v3 wire bytes, written without building messages: the
// edge and sidecar listeners carry tens of thousands of them, and building
// each as a message costs several times its serialization. The bytes equal
// the deterministic serialization of RouteToXds's message; the settings of
// the system's filters, few and mostly alike from route to route, are
// packed as messages once and their bytes reused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/quillproxy/ads/wireWriter.h"
#include "ombrix/http/routeRecords.h"

namespace QuillProxy {
namespace ADS {

class RouteBytes {
public:
  RouteBytes();

  // The Route message's bytes.
  std::string Of(const Ombrix::Http::Route& route);
  // Appends route as an entry of a repeated Route field.
  void AppendEntry(uint32_t field, const Ombrix::Http::Route& route, WireWriter& out);
  // The same for the sidecar's mirror of route under prefix: the bytes of
  // MirrorRoute's copy, which the sidecar holds tens of thousands of,
  // without making it. route must be one IsMirrored takes.
  void AppendMirrorEntry(uint32_t field, const Ombrix::Http::Route& route, std::string_view prefix,
                         const Ombrix::Http::HostRewriteSpecifier& hostRewrite, WireWriter& out);

private:
  // What a mirror changes of a route that forwards.
  struct Mirror {
    std::string_view prefix;
    const Ombrix::Http::HostRewriteSpecifier* hostRewrite;
  };
  // The route's message bytes, written in mScratch: valid until the next
  // route. With a field number other than 0 they come as that field, tag
  // and length first. mirror, when given, writes the mirror of route instead.
  std::string_view Written(const Ombrix::Http::Route& route, const Mirror* mirror, uint32_t field);
  void AppendRoute(const Ombrix::Http::Route& route, const Mirror* mirror, BufferWriter& out);
  void AppendRouteAction(const Ombrix::Http::RouteAction& action, std::string_view matchText, const Mirror* mirror,
                         BufferWriter& out);
  // extRouterCluster, when given, is the cluster the ext_router entry names,
  // whatever config says of it.
  void AppendPerFilterConfig(const Ombrix::Http::PerFilterConfig* config, const std::string* extRouterCluster,
                             bool ticket, BufferWriter& out);
  // The typed_per_filter_config entry that names cluster to ext_router.
  void AppendExtRouterEntry(const std::string& cluster, BufferWriter& out);

  // Map entries (with their tag) by key, for the settings last packed.
  struct PackedSettings {
    std::optional<Ombrix::Http::PerFilterConfig> config;
    bool ticket = false;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const PackedSettings& Packed(const Ombrix::Http::PerFilterConfig* config, bool ticket);

  // Bytes the same on every route that has them.
  const std::string mRetryPolicy;
  const std::string mForwardedOverHttps;  // a mirror's request header
  // The key and type URL fields of ext_router's typed_per_filter_config entry.
  const std::string mExtRouterKeyField;
  const std::string mExtRouterTypeUrlField;
  PackedSettings mPacked;
  // Each route is written here first: its length is then known before it
  // goes out, and its fields are written without the string's checks.
  BufferWriter mScratch;
};

}  // namespace ADS
}  // namespace QuillProxy
