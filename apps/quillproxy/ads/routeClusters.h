// The cluster names resources carry: what a cluster is called, and which
// clusters a listener's routes send to; known from where a resource was
// packed when it says so, read from its packed bytes otherwise. The ADS
// server orders its responses by them: Envoy refuses a listener whose
// routes name a cluster it does not hold.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/quillproxy/ads/discoveryResources.h"

namespace QuillProxy {
namespace EnvoyAds {

// A set of cluster names, sorted, sharing the strings it was made from:
// such sets of ten thousand names are made on pushes, and copying the
// names into each would cost more than reading them.
class ClusterNames {
public:
  ClusterNames() = default;
  // names point into what storage keeps alive.
  ClusterNames(std::vector<std::string_view> names, std::vector<std::shared_ptr<const void>> storage);

  bool Has(std::string_view name) const;
  size_t Size() const { return mNames.size(); }
  const std::vector<std::string_view>& Names() const { return mNames; }
  // The names of this set that other lacks, in order.
  std::vector<std::string_view> NotIn(const ClusterNames& other) const;
  bool operator==(const ClusterNames& other) const { return mNames == other.mNames; }

private:
  std::vector<std::string_view> mNames;  // sorted, unique
  std::vector<std::shared_ptr<const void>> mStorage;
};

// The name of a packed cluster; empty when it has none.
std::string ClusterNameOf(const SharedResource& cluster);
// The same without a copy: a view into the name the cluster carries, or,
// when it carries none, into storage, which is then made to hold it.
std::string_view ClusterNameView(const SharedResource& cluster, std::shared_ptr<const std::string>& storage);

// The clusters the routes of a packed listener name: the route actions of
// the connection managers' inline route tables, weighted ones included.
// Bytes that do not parse end the walk with what was found so far.
std::vector<std::string> RouteClustersOf(const SharedResource& listener);

// RouteClustersOf over a listener list, each listener read once for as long
// as the same object (or one made from the same source) comes back, and not
// at all when it carries its names.
class RouteClusterIndex {
public:
  // The union over listeners; forgets the listeners not among them.
  std::shared_ptr<const ClusterNames> Of(const SharedResources& listeners);

private:
  static bool Same(const std::weak_ptr<const void>& known, const std::shared_ptr<const void>& identity) {
    return !known.owner_before(identity) && !identity.owner_before(known);
  }

  struct Known {
    std::weak_ptr<const void> identity;  // compared by owner, keeps nothing alive
    std::shared_ptr<const std::vector<std::string>> names;
  };
  std::map<const void*, Known> mKnown;  // by identity's address
  // The last list asked for, and its union: most pushes change nothing.
  std::vector<std::weak_ptr<const void>> mLastList;
  std::shared_ptr<const ClusterNames> mLastUnion;
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
