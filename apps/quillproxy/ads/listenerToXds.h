// Model listeners as xDS v3 messages, with everything inside them: filter
// chains, network and HTTP filters, the connection manager and, inline, its
// route table with virtual hosts, routes and per-filter settings. Routes are
// never served on their own. Filters are named by their kind, never by the
// name stored with them.
#pragma once

#include <functional>
#include <optional>
#include <string>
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
class RouteTables {
public:
  virtual ~RouteTables() = default;
  // Calls emit with each route of the host, in the order Envoy tries them;
  // false, without calling it, for a host that holds its own routes.
  virtual bool ForEachRoute(const Ombrix::Http::VirtualHost& host,
                            const std::function<void(const Ombrix::Http::Route&)>& emit) const = 0;
  // Whether the two hosts have the same routes.
  virtual bool SameRoutes(const Ombrix::Http::VirtualHost& a, const Ombrix::Http::VirtualHost& b) const = 0;
};

// Appends one packed Listener per entry, in map order (a discovery
// response's resources). tables, when given, supplies the routes.
void PackListeners(const Ombrix::Http::ListenerMap& listeners, xds::Resources& resources,
                   const RouteTables* tables = nullptr);

// A listener whose bytes are those of an earlier listener's connection
// manager with its own around them: before, then size bytes of the value of
// resource number source from at on, then after.
struct ListenerPieces {
  int source = 0;
  std::string before;
  size_t at = 0;
  size_t size = 0;
  std::string after;

  size_t Size() const { return before.size() + size + after.size(); }
  // The whole value, given the source's.
  std::string Join(const std::string& sourceValue) const;
};

// As PackListeners, but a listener that carries the same large connection
// manager as an earlier one (the other address family's twin) is not
// written out: its resource gets the type alone, and pieces, one entry per
// listener, says what it is made of.
void PackListenerPieces(const Ombrix::Http::ListenerMap& listeners, xds::Resources& resources,
                        std::vector<std::optional<ListenerPieces>>& pieces, const RouteTables* tables = nullptr);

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
