// Routes as xDS v3 wire bytes, written without building messages: the
// edge and sidecar listeners carry tens of thousands of them, and building
// each as a message costs several times its serialization. The bytes equal
// the deterministic serialization of RouteToXds's message; the settings of
// the system's filters, few and mostly alike from route to route, are
// packed as messages once and their bytes reused.
#pragma once

#include <optional>
#include <string>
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

private:
  void AppendRoute(const Ombrix::Http::Route& route, WireWriter& out);
  void AppendRouteAction(const Ombrix::Http::RouteAction& action, WireWriter& out);
  void AppendPerFilterConfig(const Ombrix::Http::Route& route, WireWriter& out);

  // Map entries (with their tag) by key, for the settings last packed.
  struct PackedSettings {
    std::optional<Ombrix::Http::PerFilterConfig> config;
    bool ticket = false;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const PackedSettings& Packed(const Ombrix::Http::PerFilterConfig* config, bool ticket);

  const std::string mRetryPolicy;  // the same on every route
  const std::string mExtRouterTypeUrl;
  PackedSettings mPacked;
};

}  // namespace ADS
}  // namespace QuillProxy
