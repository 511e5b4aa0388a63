// What Envoy receives: the four proxy configurations combined. Clusters by
// precedence default, active, auto-expire, endpoints; listeners are the
// default ones with the certificate filled in, the others merged in and the
// edge HTTPS routes mirrored onto the sidecars.
#pragma once

#include <functional>
#include <utility>

#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/discoveryResources.h"
#include "ombrix/http/proxyConfiguration.h"

namespace QuillProxy {
namespace EnvoyAds {

struct Configurations {
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> defaults;
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> active;  // also holds the TLS context
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> endpoints;
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> autoExpire;
};

// Which IP families the process has bound: {IPv4, IPv6}.
using BoundFamilies = std::function<std::pair<bool, bool>()>;

class MergedConfigurationSource final : public DiscoveryResourceSource {
public:
  MergedConfigurationSource(Configurations configurations, ADS::MirrorSettings mirror,
                            BoundFamilies boundFamilies);

  void FillClusters(DiscoveryResponse& response) override;
  void FillListeners(DiscoveryResponse& response) override;

  // The merged maps themselves, for the translation's callers and tests.
  Ombrix::Http::ClusterMap MergedClusters() const;
  Ombrix::Http::ListenerMap MergedListeners() const;

private:
  const Configurations mConfigurations;
  const ADS::MirrorSettings mMirror;
  const BoundFamilies mBoundFamilies;
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
