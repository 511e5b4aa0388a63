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

Ombrix::Http::ClusterMap MergedConfigurationSource::MergedClusters() const {
  Ombrix::Http::ClusterMap clusters = mConfigurations.defaults->GetClusters();
  // insert() keeps a name that is already there: the earlier configuration wins.
  for (const auto* configuration :
       {&mConfigurations.active, &mConfigurations.autoExpire, &mConfigurations.endpoints}) {
    Ombrix::Http::ClusterMap more = (*configuration)->GetClusters();
    clusters.insert(std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return clusters;
}

Ombrix::Http::ListenerMap MergedConfigurationSource::MergedListeners() const {
  Ombrix::Http::ListenerMap listeners = mConfigurations.defaults->GetListeners();
  for (auto& [name, listener] : listeners) {
    if (TakesMachineCertificate(name)) {
      mConfigurations.active->UpdateListenerTlsCertificate(listener);
    }
  }
  ADS::MergeListeners(listeners, mConfigurations.active->GetListeners());
  ADS::MergeListeners(listeners, mConfigurations.endpoints->GetListeners());
  ADS::MergeListeners(listeners, mConfigurations.autoExpire->GetListeners());
  const auto [ipv4Bound, ipv6Bound] = mBoundFamilies();
  ADS::MirrorSidecarRoutes(listeners, mMirror, ipv4Bound, ipv6Bound);
  return listeners;
}

void MergedConfigurationSource::FillClusters(DiscoveryResponse& response) {
  ADS::PackClusters(MergedClusters(), *response.mutable_resources());
}

void MergedConfigurationSource::FillListeners(DiscoveryResponse& response) {
  ADS::PackListeners(MergedListeners(), *response.mutable_resources());
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
