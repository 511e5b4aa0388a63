/*
 * Builds a checker closure that keeps one shared set of known cluster names across calls. Each
 * call sorts the response's resources into clusters and listeners, then checks every listener's
 * route tables for domains served twice and for routes naming a cluster that is not in the known
 * set. A cluster response that produces no findings replaces the known set with its clusters. A
 * response with findings leaves the set unchanged.
 */
#include "tests/support/envoyRules.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"

namespace QuillTest {

namespace {

using envoy::config::cluster::v3::Cluster;
using envoy::config::listener::v3::Listener;
using envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;

// The cast to unsigned char avoids undefined behaviour in tolower for negative chars. Lowering
// makes "Example.com" and "example.com" count as the same domain.
std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Held through a shared_ptr, so every copy of the checker closure shares one set.
struct KnownClusters {
  std::mutex mutex;  // guards names
  std::set<std::string> names;
};

void CheckRouteTables(const Listener& listener, const std::set<std::string>& clusters,
                      std::vector<std::string>& found) {
  for (const auto& chain : listener.filter_chains()) {
    for (const auto& filter : chain.filters()) {
      HttpConnectionManager manager;
      // Filters without a typed config, or of another type, have no route table to check.
      if (!filter.has_typed_config() || !filter.typed_config().UnpackTo(&manager)) {
        continue;
      }
      // The set is per HttpConnectionManager, so the same domain on two filters or chains is not
      // reported.
      std::set<std::string> domains;
      for (const auto& host : manager.route_config().virtual_hosts()) {
        for (const std::string& domain : host.domains()) {
          if (!domains.insert(Lowered(domain)).second) {
            found.push_back("listener " + listener.name() + ": domain " + domain + " of virtual host " + host.name() +
                            " is served twice");
          }
        }
        for (const auto& route : host.routes()) {
          // Routes that are not plain route actions, or whose cluster field is empty, are not
          // checked against the set.
          if (route.has_route() && !route.route().cluster().empty() &&
              clusters.count(route.route().cluster()) == 0) {
            found.push_back("listener " + listener.name() + ": route names unknown cluster " +
                            route.route().cluster());
          }
        }
      }
    }
  }
}

}  // namespace

AdsTestPeer::Checker MakeEnvoyRulesChecker() {
  auto known = std::make_shared<KnownClusters>();
  return [known](const AdsTestPeer::DiscoveryResponse& response) {
    std::vector<std::string> found;
    std::set<std::string> clusters;
    std::vector<Listener> listeners;
    for (const auto& resource : response.resources()) {
      Cluster cluster;
      Listener listener;
      if (resource.UnpackTo(&cluster)) {
        clusters.insert(cluster.name());
      } else if (resource.UnpackTo(&listener)) {
        listeners.push_back(std::move(listener));
      }
    }
    // The lock keeps the known set consistent when copies of the checker run on several threads.
    std::lock_guard<std::mutex> lock(known->mutex);
    for (const Listener& listener : listeners) {
      // Listeners are checked against clusters from earlier cluster responses, not against
      // clusters arriving in this same response.
      CheckRouteTables(listener, known->names, found);
    }
    if (response.type_url() == "type.googleapis.com/envoy.config.cluster.v3.Cluster" && found.empty()) {
      known->names = std::move(clusters);
    }
    return found;
  };
}

}  // namespace QuillTest
