// What Envoy receives: the four proxy configurations combined. Clusters by
// precedence default, active, auto-expire, endpoints; listeners are the
// default ones with the certificate filled in, the others merged in and the
// edge HTTPS routes mirrored onto the sidecars. A fill merges and packs
// again only what changed since the last one: a push of tens of thousands
// of routes would otherwise hold the server's lock for a good part of a
// second.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "apps/quillproxy/ads/commonToXds.h"
#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/discoveryResources.h"
#include "apps/quillproxy/ads/heldBackRoutes.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "ombrix/http/proxyConfiguration.h"

namespace QuillProxy {
namespace EnvoyAds {

struct Configurations {
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> defaults;
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> active;  // also holds the TLS context
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> endpoints;
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> autoExpire;
  // Routes of the active configuration left out of the merge; null: none.
  std::shared_ptr<const ADS::HeldBackRoutes> heldBack = nullptr;
};

// Which IP families the process has bound: {IPv4, IPv6}.
using BoundFamilies = std::function<std::pair<bool, bool>()>;

class MergedConfigurationSource final : public DiscoveryResourceSource {
public:
  MergedConfigurationSource(Configurations configurations, ADS::MirrorSettings mirror,
                            BoundFamilies boundFamilies);

  void FillClusters(DiscoveryResponse& response) override;
  void FillListeners(DiscoveryResponse& response) override;
  // The packed resources the fills copy from, shared.
  EnvoyAds::SharedResources Clusters() override;
  EnvoyAds::SharedResources Listeners() override;
  // Responses on their way keep what they hold of them.
  void ReleasePackedListeners() override;

  // The merged maps themselves, for the translation's callers and tests.
  Ombrix::Http::ClusterMap MergedClusters() const;
  Ombrix::Http::ListenerMap MergedListeners() const;
  // Those of the given names only.
  Ombrix::Http::ListenerMap MergedListeners(const std::set<std::string>& names) const;

private:
  using Generations = std::array<uint64_t, 4>;
  using Families = std::pair<bool, bool>;

  struct PackedCluster {
    std::string name;
    SharedResource packed;
  };
  // What the last fill of each type sent, and what it was built from: a
  // push with nothing changed sends it again, and a push after a change
  // packs only the resources that differ. No snapshot of the clusters is
  // kept: the next write would copy the whole map for it.
  struct ClusterCache {
    std::optional<Generations> generations;
    std::vector<PackedCluster> byName;  // greatest name first, as the maps
  };
  // A packed listener, and the stamps of everything it was merged from. A
  // listener that carries a large connection manager is kept in parts, the
  // manager's bytes shared with the other listeners that carry it (the other
  // address family's twin): they would otherwise hold the same tens of
  // megabytes twice. packed then holds the type alone.
  struct PackedListener {
    std::vector<uint64_t> inputs;
    SharedResource packed;
    std::shared_ptr<const ADS::ListenerParts> parts;
    ADS::RouteClusterNames routeClusters;  // as packed
  };
  struct ListenerCache {
    // With the generation of the held-back routes.
    std::optional<std::tuple<Generations, Families, uint64_t>> inputs;
    std::map<std::string, PackedListener, std::greater<>> byName;
  };
  using ListenerStamps = std::array<std::map<std::string, uint64_t>, 4>;
  using HeldBack = ADS::HeldBackRoutes::Held;

  // Read before the content, so an unchanged number means unchanged content.
  Generations CurrentGenerations() const;
  // What is held back now; never null.
  std::shared_ptr<const HeldBack> HeldBackNow() const;
  // Only the named listeners when names is given; held says which
  // configuration holds which (in the order defaults, active, endpoints,
  // auto-expire). The routes heldBack names are left out.
  Ombrix::Http::ListenerMap MergeListenersFor(Families families, const std::set<std::string>* names,
                                              const ListenerStamps* held, const HeldBack& heldBack) const;
  // The listeners of each configuration in merge order, the certificate put
  // into the default ones and the held-back routes taken out of the active
  // ones; names, held and heldBack as above.
  std::array<Ombrix::Http::ListenerMap, 4> ReadListeners(const std::set<std::string>* names,
                                                         const ListenerStamps* held, const HeldBack& heldBack) const;
  // Appends the packed merged listeners of the changed names to packed, and
  // returns their names in that order; parts and routeClusters as
  // PackListenerParts gives them.
  std::vector<std::string> PackChangedListeners(Families families, const std::set<std::string>& needed,
                                                const std::set<std::string>& changed, const ListenerStamps& held,
                                                const HeldBack& heldBack, ADS::xds::Resources& packed,
                                                std::vector<std::shared_ptr<const ADS::ListenerParts>>& parts,
                                                std::vector<ADS::RouteClusterNames>& routeClusters) const;
  // The listener's resource, its value left in parts when kept in parts;
  // called with the caches' lock held.
  static SharedResource ResourceOf(const PackedListener& entry);
  // The configurations in the clusters' order of precedence.
  std::array<const Ombrix::Http::ProxyConfiguration*, 4> ClusterPrecedence() const;
  void RebuildClusters(const Generations& generations);
  // Packs again only the clusters of the names written since the last
  // fill; false, and nothing changed, when a configuration cannot tell them.
  bool PatchClusters(const Generations& generations, ClusterCache& cache) const;
  void RebuildListeners(const Generations& generations, Families families, const HeldBack& heldBack);
  // The caches brought up to date; called with their lock held.
  void UpdateClusters();
  void UpdateListeners();

  const Configurations mConfigurations;
  const ADS::MirrorSettings mMirror;
  const BoundFamilies mBoundFamilies;

  struct Caches {
    std::mutex lock;  // guards clusters and listeners
    ClusterCache clusters;
    ListenerCache listeners;
  };
  // Apart, so that the source stays movable.
  std::unique_ptr<Caches> mCaches = std::make_unique<Caches>();
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
