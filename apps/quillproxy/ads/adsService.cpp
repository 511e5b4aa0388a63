/*
 * Adapts the AdsService interface to the EnvoyAds functions: each override of
 * ProcessWideAdsService forwards its arguments to the EnvoyAds call of the same name and returns
 * that call's result. ProcessAdsService hands out these adapters, so code written against
 * AdsService can be given another implementation instead.
 */
#include "apps/quillproxy/ads/adsService.h"

#include <utility>

#include "apps/quillproxy/ads/processAds.h"

namespace QuillProxy {
namespace ADS {
namespace {

class ProcessWideAdsService final : public AdsService {
public:
  void Create(const EnvoyAds::Configurations& configurations, const std::string& pnid, int32_t httpsPort,
              EnvoyAds::BoundFamilies boundFamilies, EnvoyAds::ServiceSettings settings) override {
    EnvoyAds::Create(configurations, pnid, httpsPort, std::move(boundFamilies), settings);
  }
  void Start(const std::string& address) override { EnvoyAds::Start(address); }
  UpdateResult Update() override { return EnvoyAds::Update(); }
  uint64_t LastUpdateState() const override { return EnvoyAds::LastUpdateState(); }
  void OnStateAccepted(std::function<void(uint64_t state)> report) override {
    EnvoyAds::OnStateAccepted(std::move(report));
  }
  void PushClusters() override { EnvoyAds::PushClusters(); }
  void ReleasePackedListeners() override { EnvoyAds::ReleasePackedListeners(); }
  void BeginMapLoad() override { EnvoyAds::BeginMapLoad(); }
  void EndMapLoad() override { EnvoyAds::EndMapLoad(); }
};

}  // namespace

// Each call makes a new adapter, yet every adapter calls the same EnvoyAds functions.
std::shared_ptr<AdsService> ProcessAdsService() { return std::make_shared<ProcessWideAdsService>(); }

}  // namespace ADS
}  // namespace QuillProxy
