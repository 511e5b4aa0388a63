/*
 * Keeps the packed cluster and listener resources of four proxy configurations, and rebuilds them
 * under a mutex only when the generations, the bound address families or the held-back routes
 * change. Clusters are kept greatest name first, each name taken from the first configuration in
 * precedence that holds it; a rebuild patches the cached list from the names written since the
 * last one, or else merges all four snapshots in one pass. Listeners are compared per name against
 * vectors of stamps, so only changed ones, plus the edge listeners their sidecars mirror, are
 * merged again: first by a linked merge and, if that fails, by a copying merge. Fills copy cached
 * resources into a response; Clusters and Listeners hand out shared ones.
 */
#include "apps/quillproxy/ads/mergedConfiguration.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/clusterToXds.h"
#include "apps/quillproxy/ads/linkedMerge.h"
#include "apps/quillproxy/ads/listenerToXds.h"

namespace QuillProxy {
namespace EnvoyAds {

namespace {
// The listeners whose downstream certificate is the machine's.
constexpr std::array<std::string_view, 6> kCertificateListeners = {
    ADS::kEdgeHttpsV4,        ADS::kEdgeHttpsV6,        ADS::kLegacy8084HttpsV4,
    ADS::kLegacy8084HttpsV6, ADS::kLegacy9087HttpsV4, ADS::kLegacy9087HttpsV6};

// An empty resource for the named cluster, which carries its name: the
// server reads it for every cluster of every push.
std::shared_ptr<google::protobuf::Any> NamedClusterResource(const std::string& name) {
  return std::shared_ptr<google::protobuf::Any>(
      new google::protobuf::Any(), MadeFrom{nullptr, {}, std::make_shared<const std::vector<std::string>>(1, name)});
}

bool TakesMachineCertificate(const std::string& name) {
  // A linear scan over the six names, comparing each string_view with the std::string by content.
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
  // The order defaults, active, auto-expire, endpoints matches ClusterPrecedence, so index i of a
  // Generations names the same configuration as configurations[i] in PatchClusters.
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
  return MergeListenersFor(mBoundFamilies(), nullptr, nullptr, *HeldBackNow());
}

Ombrix::Http::ListenerMap MergedConfigurationSource::MergedListeners(const std::set<std::string>& names) const {
  // Stamps follow the listener merge order, defaults, active, endpoints, auto-expire, which
  // differs from the order of the generations.
  const ListenerStamps held = {
      mConfigurations.defaults->ListenerStamps(), mConfigurations.active->ListenerStamps(),
      mConfigurations.endpoints->ListenerStamps(), mConfigurations.autoExpire->ListenerStamps()};
  return MergeListenersFor(mBoundFamilies(), &names, &held, *HeldBackNow());
}

std::shared_ptr<const MergedConfigurationSource::HeldBack> MergedConfigurationSource::HeldBackNow() const {
  if (mConfigurations.heldBack) {
    return mConfigurations.heldBack->Current();
  }
  // One shared empty HeldBack serves every instance that has none configured, so callers may
  // dereference the result without a check.
  static const auto kNone = std::make_shared<const HeldBack>();
  return kNone;
}

std::array<Ombrix::Http::ListenerMap, 4> MergedConfigurationSource::ReadListeners(
    const std::set<std::string>* names, const ListenerStamps* held, const HeldBack& heldBack) const {
  // With no names, every listener of the configuration is read; otherwise only the names its
  // stamps list, index being the configuration's place in held.
  auto listenersOf = [names, held](const Ombrix::Http::ProxyConfiguration& configuration, size_t index) {
    if (names == nullptr) {
      return configuration.GetListeners();
    }
    Ombrix::Http::ListenerMap some;
    for (const std::string& name : *names) {
      if ((*held)[index].count(name) != 0) {
        Ombrix::Http::Listener listener = configuration.GetListener(name);
        // A listener equal to a default-constructed one is taken as removed and skipped.
        if (!(listener == Ombrix::Http::Listener())) {  // gone since the stamps were read
          some.emplace(name, std::move(listener));
        }
      }
    }
    return some;
  };
  std::array<Ombrix::Http::ListenerMap, 4> read = {
      listenersOf(*mConfigurations.defaults, 0), listenersOf(*mConfigurations.active, 1),
      listenersOf(*mConfigurations.endpoints, 2), listenersOf(*mConfigurations.autoExpire, 3)};
  // Only default listeners get the machine certificate, which comes from the active configuration,
  // the holder of the TLS context.
  for (auto& [name, listener] : read[0]) {
    if (TakesMachineCertificate(name)) {
      mConfigurations.active->UpdateListenerTlsCertificate(listener);
    }
  }
  // Held-back routes are taken out of the active configuration's listeners only, index 1.
  for (auto& [name, listener] : read[1]) {
    heldBack.LeaveOut(listener);
  }
  return read;
}

Ombrix::Http::ListenerMap MergedConfigurationSource::MergeListenersFor(Families families,
                                                                      const std::set<std::string>* names,
                                                                      const ListenerStamps* held,
                                                                      const HeldBack& heldBack) const {
  std::array<Ombrix::Http::ListenerMap, 4> read = ReadListeners(names, held, heldBack);
  // Defaults are the base and the others are merged in the order active, endpoints, auto-expire;
  // mirroring runs last, so sidecars copy the already merged edge routes.
  Ombrix::Http::ListenerMap listeners = std::move(read[0]);
  for (size_t i = 1; i < read.size(); ++i) {
    ADS::MergeListeners(listeners, std::move(read[i]));
  }
  ADS::MirrorSidecarRoutes(listeners, mMirror, families.first, families.second);
  return listeners;
}

std::vector<std::string> MergedConfigurationSource::PackChangedListeners(Families families,
                                                                        const std::set<std::string>& needed,
                                                                        const std::set<std::string>& changed,
                                                                        const ListenerStamps& held,
                                                                        const HeldBack& heldBack,
                                                                        ADS::xds::Resources& packed,
                                                                        std::vector<std::shared_ptr<const ADS::ListenerParts>>& parts,
                                                                        std::vector<ADS::RouteClusterNames>& routeClusters) const {
  // Drops merged listeners not in changed and returns the kept names in map order, the order they
  // are packed in below and the order RebuildListeners matches names, parts and routeClusters by
  // index.
  auto keepChanged = [&changed](Ombrix::Http::ListenerMap& merged) {
    std::vector<std::string> names;
    for (auto it = merged.begin(); it != merged.end();) {
      if (changed.count(it->first) != 0) {
        names.push_back(it->first);
        ++it;
      } else {
        it = merged.erase(it);
      }
    }
    return names;
  };
  {
    // Linked, not copied: the merged hosts walk the route tables of the
    // configurations' own listeners while they are packed. Only the default
    // listeners that take the certificate are copied, to put it in.
    const Ombrix::Http::ProxyConfiguration* configurations[] = {
        mConfigurations.defaults.Get(), mConfigurations.active.Get(), mConfigurations.endpoints.Get(),
        mConfigurations.autoExpire.Get()};
    // Owns every listener whose raw pointer goes into inputs, and lives until the linked merge and
    // its packing are done, since the linked result walks those listeners.
    std::vector<std::shared_ptr<const Ombrix::Http::Listener>> snapshots;
    ADS::LinkedMerge::Inputs inputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
      // needed holds the changed names plus the edge listeners their sidecars mirror, so a mirror
      // source is present even when it is not itself repacked.
      for (const std::string& name : needed) {
        if (held[i].count(name) == 0) {
          continue;
        }
        std::shared_ptr<const Ombrix::Http::Listener> listener = configurations[i]->ListenerSnapshot(name);
        if (!listener) {
          continue;  // gone since the stamps were read
        }
        // Shared snapshots are copied only when altered: the certificate put into default ones,
        // held-back routes taken out of active ones, as ReadListeners does.
        if (i == 0 && TakesMachineCertificate(name)) {
          auto certified = std::make_shared<Ombrix::Http::Listener>(*listener);
          mConfigurations.active->UpdateListenerTlsCertificate(*certified);
          listener = std::move(certified);
        }
        if (i == 1 && heldBack.listeners.count(name) != 0) {
          auto kept = std::make_shared<Ombrix::Http::Listener>(*listener);
          heldBack.LeaveOut(*kept);
          listener = std::move(kept);
        }
        inputs[i].push_back(listener.get());
        snapshots.push_back(std::move(listener));
      }
    }
    ADS::LinkedMerge linked(inputs, mMirror, families.first, families.second);
    std::vector<std::string> names = keepChanged(linked.Listeners());
    ADS::PackListenerParts(linked.Listeners(), packed, parts, &linked, &routeClusters);
    // On failure the partial output is discarded below and the listeners are merged and packed
    // again by copying.
    if (!linked.Failed()) {
      return names;
    }
  }
  // The fallback packs whole listeners with no parts, so parts stays empty and RebuildListeners
  // leaves each entry's parts null.
  packed.Clear();
  parts.clear();
  routeClusters.clear();
  Ombrix::Http::ListenerMap merged = MergeListenersFor(families, &needed, &held, heldBack);
  std::vector<std::string> names = keepChanged(merged);
  ADS::PackListeners(merged, packed, nullptr, &routeClusters);
  return names;
}

std::array<const Ombrix::Http::ProxyConfiguration*, 4> MergedConfigurationSource::ClusterPrecedence() const {
  // The first configuration to name a cluster wins; the generations are in
  // this order too.
  return {mConfigurations.defaults.Get(), mConfigurations.active.Get(), mConfigurations.autoExpire.Get(),
          mConfigurations.endpoints.Get()};
}

bool MergedConfigurationSource::PatchClusters(const Generations& generations, ClusterCache& cache) const {
  const auto configurations = ClusterPrecedence();
  // Asked after the last fill's generations: names written since are all
  // in, and perhaps some the last fill had seen already.
  std::set<std::string> written;
  for (size_t i = 0; i < configurations.size(); ++i) {
    // Only configurations whose generation moved are asked; cache.generations must be set, which
    // RebuildClusters checks. A nullopt answer means that configuration cannot list its writes,
    // and the caller then rebuilds in full.
    if ((*cache.generations)[i] == generations[i]) {
      continue;
    }
    std::optional<std::set<std::string>> names = configurations[i]->ClustersWrittenSince((*cache.generations)[i]);
    if (!names) {
      return false;
    }
    written.merge(*names);
  }
  // Read after the names: they hold every write the names leave out.
  std::array<std::shared_ptr<const Ombrix::Http::ClusterMap>, 4> snapshots;
  // Snapshots are taken only when some name was written; with none, only the generations are
  // updated below.
  if (!written.empty()) {
    for (size_t i = 0; i < configurations.size(); ++i) {
      snapshots[i] = configurations[i]->ClustersSnapshot();
    }
  }
  ADS::ClusterBytes bytes;
  for (const std::string& name : written) {
    const Ombrix::Http::Cluster* record = nullptr;
    // Searched in precedence order: the first snapshot holding the name supplies its cluster.
    for (const auto& snapshot : snapshots) {
      auto found = snapshot->find(name);
      if (found != snapshot->end()) {
        record = &found->second;
        break;
      }
    }
    // byName is sorted greatest first, so the comparator is reversed: with names c, b, a, looking
    // up b stops at b, and looking up bb also stops at b, before which it is inserted.
    auto at = std::lower_bound(cache.byName.begin(), cache.byName.end(), name,
                               [](const PackedCluster& entry, const std::string& key) { return entry.name > key; });
    const bool held = at != cache.byName.end() && at->name == name;
    // A written name that no configuration holds any more was removed, so its cached entry goes
    // too.
    if (record == nullptr) {
      if (held) {
        cache.byName.erase(at);
      }
      continue;
    }
    std::shared_ptr<google::protobuf::Any> packed = NamedClusterResource(name);
    bytes.Pack(*record, packed.get());
    if (held) {
      at->packed = std::move(packed);
    } else {
      cache.byName.insert(at, PackedCluster{name, std::move(packed)});
    }
  }
  cache.generations = generations;
  return true;
}

void MergedConfigurationSource::RebuildClusters(const Generations& generations) {
  // Should this throw, the next fill starts afresh.
  ClusterCache last = std::exchange(mCaches->clusters, ClusterCache{});
  // A patch that returns false leaves last untouched, but it is discarded anyway and the full
  // rebuild follows.
  if (last.generations && PatchClusters(generations, last)) {
    mCaches->clusters = std::move(last);
    return;
  }
  last = ClusterCache{};

  const auto configurations = ClusterPrecedence();
  std::array<std::shared_ptr<const Ombrix::Http::ClusterMap>, 4> snapshots;
  for (size_t i = 0; i < configurations.size(); ++i) {
    snapshots[i] = configurations[i]->ClustersSnapshot();
  }
  // The maps are sorted alike, greatest name first: merged in one pass.
  std::vector<PackedCluster> byName;
  std::array<Ombrix::Http::ClusterMap::const_iterator, 4> at;
  std::array<Ombrix::Http::ClusterMap::const_iterator, 4> end;
  size_t total = 0;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    at[i] = snapshots[i]->begin();
    end[i] = snapshots[i]->end();
    total += snapshots[i]->size();
  }
  byName.reserve(total);
  ADS::ClusterBytes bytes;
  for (;;) {
    const std::string* first = nullptr;
    const Ombrix::Http::Cluster* record = nullptr;
    for (size_t i = 0; i < at.size(); ++i) {
      // Picks the greatest current name; the strict comparison keeps the lowest index on ties, so
      // the configuration earliest in precedence supplies the record.
      if (at[i] != end[i] && (first == nullptr || at[i]->first > *first)) {
        first = &at[i]->first;
        record = &at[i]->second;
      }
    }
    if (first == nullptr) {
      break;
    }
    std::shared_ptr<google::protobuf::Any> packed = NamedClusterResource(*first);
    bytes.Pack(*record, packed.get());  // from the snapshot, not a copy
    byName.push_back(PackedCluster{*first, std::move(packed)});
    // Every iterator at this name is advanced, skipping the duplicates of lower precedence. With
    // defaults {b, a} and active {c, b}: c comes from active, then b from defaults with both
    // advanced, then a. name points into a snapshot key, valid while snapshots lives.
    const std::string_view name = *first;
    for (size_t i = 0; i < at.size(); ++i) {
      if (at[i] != end[i] && at[i]->first == name) {
        ++at[i];
      }
    }
  }

  mCaches->clusters.byName = std::move(byName);
  mCaches->clusters.generations = generations;
}

void MergedConfigurationSource::RebuildListeners(const Generations& generations, Families families,
                                                 const HeldBack& heldBack) {
  // Stamps first: content read after them is at least as new.
  const ListenerStamps held = {
      mConfigurations.defaults->ListenerStamps(), mConfigurations.active->ListenerStamps(),
      mConfigurations.endpoints->ListenerStamps(), mConfigurations.autoExpire->ListenerStamps()};
  // Read together with the stamps, before any listener content, for the same reason.
  const uint64_t tlsStamp = mConfigurations.active->TlsStamp();

  // A merged listener is built from the listeners of its name, the
  // certificate for some, and a sidecar from its HTTPS listener too.
  auto ownInputs = [&held, tlsStamp, &heldBack](const std::string& name) {
    std::vector<uint64_t> inputs;
    for (const auto& stamps : held) {
      auto stamp = stamps.find(name);
      inputs.push_back(stamp != stamps.end() ? stamp->second : 0);
    }
    inputs.push_back(TakesMachineCertificate(name) ? tlsStamp : 0);
    // A listener whose routes are held back, or were, is merged again when
    // that changes, though its own content did not.
    inputs.push_back(heldBack.listeners.count(name) != 0 ? heldBack.generation : 0);
    return inputs;
  };
  // A sidecar mirrors its family's edge HTTPS listener only while that family is bound.
  auto mirrorSource = [families](const std::string& name) -> const char* {
    if (name == ADS::kSidecarV4 && families.first) return ADS::kEdgeHttpsV4;
    if (name == ADS::kSidecarV6 && families.second) return ADS::kEdgeHttpsV6;
    return nullptr;
  };

  // Unchanged listeners keep their packed form; only the changed ones, and
  // the HTTPS listeners that changed sidecars mirror, are merged again.
  // Should that throw, the next fill starts afresh.
  ListenerCache last = std::exchange(mCaches->listeners, ListenerCache{});
  std::map<std::string, PackedListener, std::greater<>> byName;
  std::set<std::string> changed;
  std::set<std::string> needed;
  // A name held by several configurations is handled once, at its first occurrence.
  for (const auto& stamps : held) {
    for (const auto& [name, stamp] : stamps) {
      if (byName.count(name) != 0) {
        continue;
      }
      std::vector<uint64_t> inputs = ownInputs(name);
      const char* source = mirrorSource(name);
      // The flag and the source's six values follow, so an IPv4 sidecar with IPv4 bound carries 13
      // inputs and is repacked whenever its edge listener or the certificate changes, or the
      // family is unbound.
      inputs.push_back(source != nullptr ? 1 : 0);
      if (source != nullptr) {
        const std::vector<uint64_t> sourceInputs = ownInputs(source);
        inputs.insert(inputs.end(), sourceInputs.begin(), sourceInputs.end());
      }
      auto old = last.byName.find(name);
      // Inputs equal to the last fill's mean nothing it was built from changed, so its packed form
      // moves over untouched.
      if (old != last.byName.end() && old->second.inputs == inputs) {
        byName.emplace(name, std::move(old->second));
        continue;
      }
      // A placeholder until the packing below fills it in.
      byName.emplace(name, PackedListener{std::move(inputs), {}, {}, {}});
      changed.insert(name);
      needed.insert(name);
      if (source != nullptr) {
        needed.insert(source);
      }
    }
  }

  // The old forms of the changed listeners go before the new ones are
  // packed, unless a response on its way still holds them.
  last = ListenerCache{};
  if (!changed.empty()) {
    ADS::xds::Resources fresh;
    std::vector<std::shared_ptr<const ADS::ListenerParts>> parts;
    std::vector<ADS::RouteClusterNames> routeClusters;
    const std::vector<std::string> names =
        PackChangedListeners(families, needed, changed, held, heldBack, fresh, parts, routeClusters);
    for (size_t i = 0; i < names.size(); ++i) {
      // names, parts, routeClusters and the resources in fresh share one index order, which
      // PackChangedListeners keeps; parts and routeClusters may be shorter, as after the fallback
      // merge.
      PackedListener& entry = byName.at(names[i]);
      if (i < parts.size()) {
        entry.parts = std::move(parts[i]);
      }
      if (i < routeClusters.size()) {
        entry.routeClusters = std::move(routeClusters[i]);
      }
      // The resource is moved out of fresh into a new Any rather than copied.
      auto* resource = new google::protobuf::Any(std::move(*fresh.Mutable(static_cast<int>(i))));
      // Kept whole, it carries its names itself; in parts, ResourceOf adds them.
      entry.packed = entry.parts ? SharedResource(resource)
                                 : SharedResource(resource, MadeFrom{nullptr, {}, entry.routeClusters});
      changed.erase(names[i]);
    }
    // A changed name that produced no listener was removed from every configuration after the
    // stamps were read; its placeholder holds no packed resource, so it is dropped.
    for (const std::string& gone : changed) {  // removed since the stamps were read
      byName.erase(gone);
    }
  }

  mCaches->listeners.byName = std::move(byName);
  // Stored so that UpdateListeners skips the rebuild while generations, families and the held-back
  // generation all match.
  mCaches->listeners.inputs = std::make_tuple(generations, families, heldBack.generation);
}

void MergedConfigurationSource::UpdateClusters() {
  const Generations generations = CurrentGenerations();
  // A cache without generations never compares equal, so the first fill, or one after a throw,
  // always rebuilds.
  if (mCaches->clusters.generations != generations) {
    RebuildClusters(generations);
  }
}

void MergedConfigurationSource::UpdateListeners() {
  const Generations generations = CurrentGenerations();
  const Families families = mBoundFamilies();
  const std::shared_ptr<const HeldBack> heldBack = HeldBackNow();
  if (mCaches->listeners.inputs != std::make_tuple(generations, families, heldBack->generation)) {
    RebuildListeners(generations, families, *heldBack);
  }
}

void MergedConfigurationSource::FillClusters(DiscoveryResponse& response) {
  std::lock_guard<std::mutex> lock(mCaches->lock);
  UpdateClusters();
  auto& resources = *response.mutable_resources();
  // Appends after any resources the response already holds; each packed cluster is copied in.
  resources.Reserve(resources.size() + static_cast<int>(mCaches->clusters.byName.size()));
  for (const PackedCluster& entry : mCaches->clusters.byName) {
    *resources.Add() = *entry.packed;
  }
}

SharedResource MergedConfigurationSource::ResourceOf(const PackedListener& entry) {
  // Whole listeners are shared as they are; for one in parts a fresh Any carries only the type
  // URL, and the value stays as views into the parts, whose pointer goes into MadeFrom with them.
  if (!entry.parts) {
    return entry.packed;
  }
  MadeFrom made{entry.parts, {}, entry.routeClusters};
  entry.parts->ForEachPart([&made](std::string_view part) { made.parts.push_back(part); });
  auto resource = std::make_unique<google::protobuf::Any>();
  resource->set_type_url(entry.packed->type_url());
  return SharedResource(resource.release(), std::move(made));
}

void MergedConfigurationSource::FillListeners(DiscoveryResponse& response) {
  std::lock_guard<std::mutex> lock(mCaches->lock);
  UpdateListeners();
  for (auto& [name, entry] : mCaches->listeners.byName) {
    google::protobuf::Any& resource = *response.add_resources();
    // For a listener in parts the cached Any holds only its type, so the joined bytes are set as
    // the value of the copy.
    resource = *entry.packed;
    if (entry.parts) {
      resource.set_value(entry.parts->Join());
    }
  }
}

void MergedConfigurationSource::ReleasePackedListeners() {
  std::lock_guard<std::mutex> lock(mCaches->lock);
  // Resets the inputs too, so the next listener fill repacks every listener.
  mCaches->listeners = ListenerCache{};
}

SharedResources MergedConfigurationSource::Clusters() {
  std::lock_guard<std::mutex> lock(mCaches->lock);
  UpdateClusters();
  SharedResources resources;
  resources.reserve(mCaches->clusters.byName.size());
  for (const PackedCluster& entry : mCaches->clusters.byName) {
    // Shares the cached pointers; no resource is copied.
    resources.push_back(entry.packed);
  }
  return resources;
}

SharedResources MergedConfigurationSource::Listeners() {
  std::lock_guard<std::mutex> lock(mCaches->lock);
  UpdateListeners();
  SharedResources resources;
  resources.reserve(mCaches->listeners.byName.size());
  for (auto& [name, entry] : mCaches->listeners.byName) {
    resources.push_back(ResourceOf(entry));
  }
  return resources;
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
