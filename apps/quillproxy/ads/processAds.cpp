/*
 * Holds the process's single ADS service behind free functions. Create builds a
 * MergedConfigurationSource and an AggregatedDiscoveryServiceImpl into a heap ProcessAds kept in
 * gProcessAds, and throws if one exists already; Start must come after it and adds the AdsServer
 * listening on an address. Every other call reaches the service through Service(), which reads the
 * pointer under gProcessAdsMutex and releases the lock before the service is used, so service
 * calls never run under it. Before Create, each of them does nothing or returns a default.
 */
#include "apps/quillproxy/ads/processAds.h"

#include <memory>
#include <mutex>
#include <utility>

#include "ombrix/exception.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

struct ProcessAds {
  Ombrix::Ref<Ombrix::Logging::Logger> logger;
  std::unique_ptr<AggregatedDiscoveryServiceImpl> service;
  std::unique_ptr<AdsServer> server;
};

// Made once and never destroyed: gRPC threads may use it until the process
// ends.
std::mutex gProcessAdsMutex;  // guards the pointer, not the service
ProcessAds* gProcessAds = nullptr;

AggregatedDiscoveryServiceImpl* Service() {
  std::lock_guard<std::mutex> lock(gProcessAdsMutex);
  return gProcessAds != nullptr ? gProcessAds->service.get() : nullptr;
}

}  // namespace

// The logger and the merged source are built before the lock is taken, so a second Create still
// builds both before it throws.
void Create(const Configurations& configurations, const std::string& pnid, int32_t httpsPort,
            BoundFamilies boundFamilies, ServiceSettings settings) {
  Ombrix::Ref<Ombrix::Logging::Logger> logger;
  Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "EnvoyAds", logger);
  auto source = std::make_shared<MergedConfigurationSource>(
      configurations, ADS::MakeMirrorSettings(pnid, httpsPort),
      std::move(boundFamilies));
  std::lock_guard<std::mutex> lock(gProcessAdsMutex);
  if (gProcessAds != nullptr) {
    throw Ombrix::AlreadyExistsException("The ADS service exists already");
  }
  // The server stays null until Start; the ProcessAds is never deleted.
  gProcessAds = new ProcessAds{
      logger, std::make_unique<AggregatedDiscoveryServiceImpl>(std::move(source), logger, settings), nullptr};
}

void Start(const std::string& address) {
  std::lock_guard<std::mutex> lock(gProcessAdsMutex);
  if (gProcessAds == nullptr) {
    throw Ombrix::InvalidArgumentException("The ADS service must be created before it starts");
  }
  // The server is handed the service by reference, which stays valid because the ProcessAds is
  // never freed.
  gProcessAds->server = std::make_unique<AdsServer>(address, *gProcessAds->service);
  OMBRIX_LOG(*gProcessAds->logger, Ombrix::Logging::kInfo, "Server listening on %1", address);
}

ADS::UpdateResult Update() {
  AggregatedDiscoveryServiceImpl* service = Service();
  if (service == nullptr) {
    // Before Create this answers as if no Envoy were connected, with the same -1 and message.
    return {-1, kNotConnectedMessage};
  }
  return service->Update();
}

uint64_t LastUpdateState() {
  AggregatedDiscoveryServiceImpl* service = Service();
  return service != nullptr ? service->LastUpdateState() : 0;
}

void OnStateAccepted(std::function<void(uint64_t state)> report) {
  if (AggregatedDiscoveryServiceImpl* service = Service()) {
    service->OnStateAccepted(std::move(report));
  }
}

void PushClusters() {
  if (AggregatedDiscoveryServiceImpl* service = Service()) {
    service->PushClusters();
  }
}

void ReleasePackedListeners() {
  if (AggregatedDiscoveryServiceImpl* service = Service()) {
    service->ReleasePackedListeners();
  }
}

void BeginMapLoad() {
  if (AggregatedDiscoveryServiceImpl* service = Service()) {
    service->BeginMapLoad();
  }
}

void EndMapLoad() {
  if (AggregatedDiscoveryServiceImpl* service = Service()) {
    service->EndMapLoad();
  }
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
