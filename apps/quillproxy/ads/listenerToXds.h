// Model listeners as xDS v3 messages, with everything inside them: filter
// chains, network and HTTP filters, the connection manager and, inline, its
// route table with virtual hosts, routes and per-filter settings. Routes are
// never served on their own. Filters are named by their kind, never by the
// name stored with them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/map.h>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/clusterToXds.h"  // callers translate both
#include "apps/quillproxy/ads/commonToXds.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/listener/v3/listener_components.pb.h"
#include "envoy/config/route/v3/route_components.pb.h"
#include "envoy/extensions/filters/common/cluster_template/v3/cluster_template.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "ombrix/http/listenerRecords.h"
#include "ombrix/http/routeRecords.h"

namespace QuillProxy {
namespace ADS {

namespace xds {
using Listener = envoy::config::listener::v3::Listener;
using FilterChain = envoy::config::listener::v3::FilterChain;
using NetworkFilter = envoy::config::listener::v3::Filter;
using HttpConnectionManager = envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using HttpFilter = envoy::extensions::filters::network::http_connection_manager::v3::HttpFilter;
using VirtualHost = envoy::config::route::v3::VirtualHost;
using Route = envoy::config::route::v3::Route;
using RouteAction = envoy::config::route::v3::RouteAction;
using ClusterTemplate = envoy::extensions::filters::common::cluster_template::v3::ClusterTemplate;
using TypedPerFilterConfig = google::protobuf::Map<std::string, google::protobuf::Any>;
}  // namespace xds

// The name of every listener's inline route table.
inline constexpr char kLocalRoutesName[] = "local_routes";
inline constexpr uint32_t kListenerBufferLimitBytes = 16384;

// Where the routes of a virtual host come from when the host does not hold
// them itself: a merge can link the route tables of several configurations
// instead of copying them.
// A route as the tables hand it on: the route itself, or, with a prefix,
// the sidecar's mirror of it (what MirrorRoute makes of it, not copied).
struct EmittedRoute {
  const Ombrix::Http::Route& route;
  const std::string* mirrorPrefix = nullptr;
  const Ombrix::Http::HostRewriteSpecifier* mirrorHostRewrite = nullptr;  // set with the prefix
};

class RouteTables {
public:
  virtual ~RouteTables() = default;
  // Calls emit with each route of the host, in the order Envoy tries them;
  // false, without calling it, for a host that holds its own routes.
  virtual bool ForEachRoute(const Ombrix::Http::VirtualHost& host,
                            const std::function<void(const EmittedRoute&)>& emit) const = 0;
  // Whether the two hosts have the same routes.
  virtual bool SameRoutes(const Ombrix::Http::VirtualHost& a, const Ombrix::Http::VirtualHost& b) const = 0;
};

// The clusters a packed listener's routes name, sorted and unique: those of
// its connection managers' route actions, as they were written.
using RouteClusterNames = std::shared_ptr<const std::vector<std::string>>;

// Appends one packed Listener per entry, in map order (a discovery
// response's resources). tables, when given, supplies the routes;
// routeClusters, when given, gets one entry per listener.
void PackListeners(const Ombrix::Http::ListenerMap& listeners, xds::Resources& resources,
                   const RouteTables* tables = nullptr, std::vector<RouteClusterNames>* routeClusters = nullptr);

// A connection manager's packed bytes, in blocks, as the listeners that
// carry it share them.
struct ManagerBlocks {
  std::vector<std::string> blocks;
  size_t size = 0;
};

// A listener's packed bytes in parts: its own bytes, with the bytes of its
// large connection managers in between, packed once per push and shared
// with the other listeners that carry them (the other address family's
// twin, another chain). The value is own up to the first split, the first
// manager's blocks, own from there up to the next split, and so on.
struct ListenerParts {
  std::string own;
  std::vector<size_t> splits;  // one per manager, ascending
  std::vector<std::shared_ptr<const ManagerBlocks>> managers;

  size_t Size() const;
  // Calls take with each non-empty part in order.
  template <typename Take>
  void ForEachPart(Take&& take) const {
    size_t from = 0;
    for (size_t i = 0; i < managers.size(); ++i) {
      if (splits[i] > from) take(std::string_view(own).substr(from, splits[i] - from));
      from = splits[i];
      for (const std::string& block : managers[i]->blocks) {
        if (!block.empty()) take(std::string_view(block));
      }
    }
    if (own.size() > from) take(std::string_view(own).substr(from));
  }
  // The whole value.
  std::string Join() const;
};

// As PackListeners, but a listener that carries a large connection manager
// is left in parts: its resource gets the type alone, and parts, one entry
// per listener, gives its bytes (null for a listener written out whole).
void PackListenerParts(const Ombrix::Http::ListenerMap& listeners, xds::Resources& resources,
                       std::vector<std::shared_ptr<const ListenerParts>>& parts, const RouteTables* tables = nullptr,
                       std::vector<RouteClusterNames>* routeClusters = nullptr);

xds::Listener ListenerToXds(const Ombrix::Http::Listener& listener);
xds::FilterChain FilterChainToXds(const Ombrix::Http::FilterChain& chain);
xds::NetworkFilter NetworkFilterToXds(const Ombrix::Http::NetworkFilter& filter);
// Virtual hosts without a domain are left out: they match no request, and
// the data plane refuses a host that lists none.
xds::HttpConnectionManager HttpConnectionManagerToXds(const Ombrix::Http::HttpConnectionManagerConfig& manager);
xds::HttpFilter HttpFilterToXds(const Ombrix::Http::HttpFilter& filter);
// One domain entry per model domain, in order.
xds::VirtualHost VirtualHostToXds(const Ombrix::Http::VirtualHost& virtualHost);
xds::Route RouteToXds(const Ombrix::Http::Route& route);
xds::RouteAction RouteActionToXds(const Ombrix::Http::RouteAction& action);
// Adds one entry per member that is set, keyed by its filter's name.
void PerFilterConfigToXds(const Ombrix::Http::PerFilterConfig& config, xds::TypedPerFilterConfig& out);
xds::ClusterTemplate ClusterTemplateToXds(const Ombrix::Http::ClusterTemplate& clusterTemplate);

}  // namespace ADS
}  // namespace QuillProxy
