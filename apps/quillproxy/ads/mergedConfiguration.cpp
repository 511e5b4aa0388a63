#include "apps/quillproxy/ads/mergedConfiguration.h"

#include <array>
#include <string_view>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/clusterToXds.h"
#include "apps/quillproxy/ads/listenerToXds.h"

namespace QuillProxy {
namespace EnvoyAds {

namespace {
// The listeners whose downstream certificate is the machine's.
constexpr std::array<std::string_view, 6> kCertificateListeners = {
    ADS::kEdgeHttpsV4,        ADS::kEdgeHttpsV6,        ADS::kLegacy8084HttpsV4,
    ADS::kLegacy8084HttpsV6, ADS::kLegacy9087HttpsV4, ADS::kLegacy9087HttpsV6};

bool TakesMachineCertificate(const std::string& name) {
  for (std::string_view candidate : kCertificateListeners) {
    if (name == candidate) {
      return true;
    }
  }
  return false;
}
}  // namespace

MergedConfigurationSource::MergedConfigurationSource(Configurations configurations,
                                                     ADS::MirrorSettings mirror,
                                                     BoundFamilies boundFamilies)
    : mConfigurations(std::move(configurations)),
      mMirror(std::move(mirror)),
      mBoundFamilies(std::move(boundFamilies)) {}

MergedConfigurationSource::Generations MergedConfigurationSource::CurrentGenerations() const {
  return {mConfigurations.defaults->Generation(), mConfigurations.active->Generation(),
          mConfigurations.autoExpire->Generation(), mConfigurations.endpoints->Generation()};
}

Ombrix::Http::ClusterMap MergedConfigurationSource::MergedClusters() const {
  Ombrix::Http::ClusterMap clusters = mConfigurations.defaults->GetClusters();
  // merge() leaves a name that is already there in more: the earlier
  // configuration wins.
  for (const auto* configuration :
       {&mConfigurations.active, &mConfigurations.autoExpire, &mConfigurations.endpoints}) {
    Ombrix::Http::ClusterMap more = (*configuration)->GetClusters();
    clusters.merge(more);
  }
  return clusters;
}

Ombrix::Http::ListenerMap MergedConfigurationSource::MergedListeners() const {
  return MergeListenersFor(mBoundFamilies());
}

Ombrix::Http::ListenerMap MergedConfigurationSource::MergeListenersFor(Families families) const {
  Ombrix::Http::ListenerMap listeners = mConfigurations.defaults->GetListeners();
  for (auto& [name, listener] : listeners) {
    if (TakesMachineCertificate(name)) {
      mConfigurations.active->UpdateListenerTlsCertificate(listener);
    }
  }
  ADS::MergeListeners(listeners, mConfigurations.active->GetListeners());
  ADS::MergeListeners(listeners, mConfigurations.endpoints->GetListeners());
  ADS::MergeListeners(listeners, mConfigurations.autoExpire->GetListeners());
  ADS::MirrorSidecarRoutes(listeners, mMirror, families.first, families.second);
  return listeners;
}

void MergedConfigurationSource::RebuildClusters(const Generations& generations) {
  // In order of precedence: the first configuration to name a cluster wins.
  const std::array<std::shared_ptr<const Ombrix::Http::ClusterMap>, 4> snapshots = {
      mConfigurations.defaults->ClustersSnapshot(), mConfigurations.active->ClustersSnapshot(),
      mConfigurations.autoExpire->ClustersSnapshot(), mConfigurations.endpoints->ClustersSnapshot()};
  std::map<std::string_view, PackedCluster, std::greater<>> byName;
  for (const auto& snapshot : snapshots) {
    for (const auto& [name, cluster] : *snapshot) {
      byName.emplace(name, PackedCluster{&cluster, {}});
    }
  }

  // A record the last fill packed keeps its packed form; the rest are
  // translated together. Should that throw, the next fill starts afresh.
  ClusterCache last = std::exchange(mCaches->clusters, ClusterCache{});
  Ombrix::Http::ClusterMap changed;
  for (auto& [name, entry] : byName) {
    auto old = last.byName.find(name);
    if (old != last.byName.end() &&
        (old->second.record == entry.record || *old->second.record == *entry.record)) {
      entry.packed = std::move(old->second.packed);
    } else {
      changed.emplace(name, *entry.record);
    }
  }
  ADS::xds::Resources fresh;
  ADS::PackClusters(changed, fresh);
  int next = 0;
  for (auto& [name, entry] : byName) {
    if (changed.count(name) != 0) {
      entry.packed = std::move(*fresh.Mutable(next++));
    }
  }

  mCaches->clusters.byName = std::move(byName);
  mCaches->clusters.snapshots = snapshots;
  mCaches->clusters.generations = generations;
}

void MergedConfigurationSource::RebuildListeners(const Generations& generations, Families families) {
  Ombrix::Http::ListenerMap merged = MergeListenersFor(families);

  // Unchanged listeners keep their packed form; the changed ones are lent
  // to the translation and come back. Should that throw, the next fill
  // starts afresh.
  ListenerCache last = std::exchange(mCaches->listeners, ListenerCache{});
  Ombrix::Http::ListenerMap changed;
  std::map<std::string, google::protobuf::Any, std::greater<>> packed;
  for (auto it = merged.begin(); it != merged.end();) {
    auto oldListener = last.merged.find(it->first);
    auto oldPacked = last.packed.find(it->first);
    if (oldListener != last.merged.end() && oldPacked != last.packed.end() &&
        oldListener->second == it->second) {
      packed.emplace(it->first, std::move(oldPacked->second));
      ++it;
    } else {
      changed.insert(merged.extract(it++));
    }
  }
  ADS::xds::Resources fresh;
  ADS::PackListeners(changed, fresh);
  int next = 0;
  for (const auto& [name, listener] : changed) {
    packed.emplace(name, std::move(*fresh.Mutable(next++)));
  }
  merged.merge(changed);

  mCaches->listeners.merged = std::move(merged);
  mCaches->listeners.packed = std::move(packed);
  mCaches->listeners.inputs = std::make_pair(generations, families);
}

void MergedConfigurationSource::FillClusters(DiscoveryResponse& response) {
  const Generations generations = CurrentGenerations();
  std::lock_guard<std::mutex> lock(mCaches->lock);
  if (mCaches->clusters.generations != generations) {
    RebuildClusters(generations);
  }
  auto& resources = *response.mutable_resources();
  resources.Reserve(resources.size() + static_cast<int>(mCaches->clusters.byName.size()));
  for (const auto& [name, entry] : mCaches->clusters.byName) {
    *resources.Add() = entry.packed;
  }
}

void MergedConfigurationSource::FillListeners(DiscoveryResponse& response) {
  const Generations generations = CurrentGenerations();
  const Families families = mBoundFamilies();
  std::lock_guard<std::mutex> lock(mCaches->lock);
  if (mCaches->listeners.inputs != std::make_pair(generations, families)) {
    RebuildListeners(generations, families);
  }
  for (const auto& [name, packed] : mCaches->listeners.packed) {
    *response.add_resources() = packed;
  }
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
