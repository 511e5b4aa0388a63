// The merge and the sidecar mirroring without copying a route. They run on
// listeners stripped of their routes, where each virtual host carries one
// marker route per route table it stands for; the markers that end up in a
// merged host say which tables it draws from, in which order, and under
// which mirror prefix. The translation then walks those tables in place.
// What it sends is exactly what the plain merge of the full listeners gives.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "ombrix/http/listenerRecords.h"

namespace QuillProxy {
namespace ADS {

class LinkedMerge final : public RouteTables {
public:
  // The listeners of each configuration, in merge order (the base first);
  // they must outlive this object and stay unchanged.
  using Inputs = std::array<std::vector<const Ombrix::Http::Listener*>, 4>;

  LinkedMerge(const Inputs& inputs, const MirrorSettings& settings, bool ipv4Bound, bool ipv6Bound);

  // The merged listeners; their virtual hosts hold markers, not routes.
  Ombrix::Http::ListenerMap& Listeners() { return mMerged; }

  // Something the walk could not reproduce exactly was met (the caller then
  // merges the plain way).
  bool Failed() const { return mFailed; }

  bool ForEachRoute(const Ombrix::Http::VirtualHost& host,
                    const std::function<void(const EmittedRoute&)>& emit) const override;
  bool SameRoutes(const Ombrix::Http::VirtualHost& a, const Ombrix::Http::VirtualHost& b) const override;

  // Routes in the order Envoy tries them, with the keys they are stored
  // under; text is the key's first element (empty for an empty key), kept
  // so that later walks compare without reaching into the key.
  struct FlatRoute {
    std::string_view text;
    const Ombrix::Http::RouteKey* key;
    const Ombrix::Http::Route* route;
  };
  using FlatRoutes = std::vector<FlatRoute>;

private:
  // The route tables of one merged host, first one winning a key.
  struct Tables {
    std::vector<const Ombrix::Http::RouteMap*> direct;
    struct Mirror {
      const std::string* prefix;
      std::vector<const Ombrix::Http::RouteMap*> direct;  // of the mirrored host
    };
    std::vector<Mirror> mirrors;
  };

  Ombrix::Http::Listener Strip(const Ombrix::Http::Listener& listener);
  void Link();
  // The tables merged, the first winning a key; and of those, the routes a
  // mirror copies. Each is built once per merge.
  const FlatRoutes& Direct(const std::vector<const Ombrix::Http::RouteMap*>& tables) const;
  const FlatRoutes& Mirrored(const std::vector<const Ombrix::Http::RouteMap*>& tables) const;

  const MirrorSettings& mSettings;
  std::vector<const Ombrix::Http::RouteMap*> mSources;  // by marker number
  Ombrix::Http::ListenerMap mMerged;
  std::map<const Ombrix::Http::VirtualHost*, Tables> mTables;
  mutable bool mFailed = false;
  mutable std::map<std::vector<const Ombrix::Http::RouteMap*>, FlatRoutes> mDirect;
  mutable std::map<std::vector<const Ombrix::Http::RouteMap*>, FlatRoutes> mMirrored;
  // Tables compared by value so far, and whether they were equal.
  mutable std::map<std::pair<const Ombrix::Http::RouteMap*, const Ombrix::Http::RouteMap*>, bool> mSameTables;
};

}  // namespace ADS
}  // namespace QuillProxy
