// What the controller needs of the ADS server: made once with the four
// configurations, started on an address, and asked to push.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/quillproxy/ads/envoyAds.h"
#include "apps/quillproxy/ads/mergedConfiguration.h"
#include "apps/quillproxy/ads/updateResult.h"

namespace QuillProxy {
namespace ADS {

class AdsService {
public:
  virtual ~AdsService() = default;
  virtual void Create(const EnvoyAds::Configurations& configurations, const std::string& pnid, int32_t httpsPort,
                      EnvoyAds::BoundFamilies boundFamilies, EnvoyAds::ServiceSettings settings) = 0;
  // Throws when the server cannot listen on address.
  virtual void Start(const std::string& address) = 0;
  // Pushes the current state and waits for Envoy's answer.
  virtual UpdateResult Update() = 0;
  // The state the last Update announced, as OnStateAccepted reports them;
  // 0 from a service that reports none.
  virtual uint64_t LastUpdateState() const { return 0; }
  // Calls report, from an ADS thread and without blocking, with each newer
  // state Envoy holds in full. A service that cannot tell never calls it.
  virtual void OnStateAccepted(std::function<void(uint64_t state)> /*report*/) {}
  // Sends the current clusters ahead of the next Update, without waiting.
  // A service that cannot leaves them to that Update.
  virtual void PushClusters() {}
  // The endpoint configuration is about to be rebuilt: the listeners packed
  // from it can go. A service that keeps none ignores it.
  virtual void ReleasePackedListeners() {}
  // Around a map load (the start-up load among them), before its Update:
  // what the load changes in a type the Envoy is taken to hold without
  // having asked for it makes nothing wait. A service that tells no types
  // apart ignores them.
  virtual void BeginMapLoad() {}
  virtual void EndMapLoad() {}
};

// The process's one ADS service.
std::shared_ptr<AdsService> ProcessAdsService();

}  // namespace ADS
}  // namespace QuillProxy
