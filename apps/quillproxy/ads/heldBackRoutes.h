// Saved routes whose cluster no configuration provides. They stay in the
// active configuration, so every REST change reaches them as it reaches the
// other routes and the saved file keeps what the answers said; only where
// Envoy's state is made from that configuration, and where GET shows it,
// are they left out, until a configuration provides their cluster.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ombrix/http/listenerRecords.h"
#include "ombrix/http/routeRecords.h"

namespace QuillProxy {
namespace ADS {

class HeldBackRoutes {
public:
  // A route of one of the listeners that names one of the clusters is held
  // back. REST refuses a route naming a cluster nobody has, so only saved
  // routes ever do.
  struct Held {
    std::set<std::string> listeners;  // of the active configuration
    std::set<std::string> clusters;
    // Moves on with every change, so that a reader can tell.
    uint64_t generation = 0;

    bool Holds(const std::string& listener, const Ombrix::Http::Route& route) const;
    // Takes the held routes out of a copy of the listener; true when one went.
    bool LeaveOut(Ombrix::Http::Listener& listener) const;
  };

  HeldBackRoutes() = default;
  HeldBackRoutes(const HeldBackRoutes&) = delete;
  HeldBackRoutes& operator=(const HeldBackRoutes&) = delete;

  // Any thread; never null.
  std::shared_ptr<const Held> Current() const;

  // The serial queue: what is held from now on.
  void Hold(std::set<std::string> listeners, std::set<std::string> clusters);
  // The serial queue: the clusters are provided now, their routes go out.
  // False when none of them was held.
  bool Release(const std::set<std::string>& clusters);

private:
  mutable std::mutex mLock;  // guards mCurrent
  std::shared_ptr<const Held> mCurrent = std::make_shared<Held>();
};

}  // namespace ADS
}  // namespace QuillProxy
