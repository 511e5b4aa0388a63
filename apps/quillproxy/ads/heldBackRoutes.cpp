/*
 * Decides which saved routes are held back and takes them out of listener copies. The held set is
 * a snapshot that is never changed once made: readers take Current() and use it without the lock,
 * while Hold and Release build a new one with the next generation and swap it in under the lock.
 */
#include "apps/quillproxy/ads/heldBackRoutes.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

namespace QuillProxy {
namespace ADS {

using namespace Ombrix::Http;

namespace {

// Only a RouteAction with a fixed target can be held; a route whose cluster comes from a request
// header, or whose action is no RouteAction, never is.
bool NamesOneOf(const Route& route, const std::set<std::string>& clusters) {
  const auto* action = std::get_if<RouteAction>(&route.action);
  return action != nullptr && !action->IsClusterHeader() && clusters.count(action->target) != 0;
}

}  // namespace

bool HeldBackRoutes::Held::Holds(const std::string& listener, const Route& route) const {
  return listeners.count(listener) != 0 && NamesOneOf(route, clusters);
}

bool HeldBackRoutes::Held::LeaveOut(Listener& listener) const {
  if (listeners.count(listener.name) == 0) {
    return false;
  }
  bool removed = false;
  for (FilterChain& chain : listener.filter_chains) {
    for (NetworkFilter& filter : chain.filters) {
      auto* manager = std::get_if<HttpConnectionManagerConfig>(&filter.config);
      if (manager == nullptr) {
        continue;
      }
      for (auto& [name, host] : manager->route_config.virtual_hosts) {
        // Read as shared first: a table without held routes is not copied.
        const RouteMap& routes = host.routes;
        if (std::none_of(routes.begin(), routes.end(),
                         [this](const auto& entry) { return NamesOneOf(entry.second, clusters); })) {
          continue;
        }
        RouteMap& kept = host.routes.Mutable();
        for (auto it = kept.begin(); it != kept.end();) {
          it = NamesOneOf(it->second, clusters) ? kept.erase(it) : std::next(it);
        }
        // The key index is rebuilt from the routes kept, so it lists no erased route.
        host.route_key_index = IndexRouteKeys(kept);
        removed = true;
      }
    }
  }
  return removed;
}

std::shared_ptr<const HeldBackRoutes::Held> HeldBackRoutes::Current() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mCurrent;
}

void HeldBackRoutes::Hold(std::set<std::string> listeners, std::set<std::string> clusters) {
  std::lock_guard<std::mutex> lock(mLock);
  auto next = std::make_shared<Held>();
  // The generation moves on even when nothing is held, so readers see every change; with no
  // clusters the listeners stay empty too, and no route is held.
  next->generation = mCurrent->generation + 1;
  if (!clusters.empty()) {
    next->listeners = std::move(listeners);
    next->clusters = std::move(clusters);
  }
  mCurrent = std::move(next);
}

bool HeldBackRoutes::Release(const std::set<std::string>& clusters) {
  std::set<std::string> listeners;
  std::set<std::string> kept;
  {
    std::lock_guard<std::mutex> lock(mLock);
    kept = mCurrent->clusters;
    listeners = mCurrent->listeners;
  }
  size_t released = 0;
  for (const std::string& cluster : clusters) {
    // For example, held {a, b} and released {b, c}: one is erased, {a} stays held, and a new
    // generation follows.
    released += kept.erase(cluster);
  }
  if (released == 0) {
    // Nothing held was released: no new generation.
    return false;
  }
  Hold(std::move(listeners), std::move(kept));
  return true;
}

}  // namespace ADS
}  // namespace QuillProxy
