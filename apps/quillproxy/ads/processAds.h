// The process's one ADS service, behind the three calls the controller, the
// REST API and the external router use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "apps/quillproxy/ads/envoyAds.h"
#include "apps/quillproxy/ads/mergedConfiguration.h"

namespace QuillProxy {
namespace EnvoyAds {

// Makes the service once per process, serving the merge of the four
// configurations; the PNID and HTTPS port name the sidecar mirror prefixes.
void Create(const Configurations& configurations, const std::string& pnid, int32_t httpsPort,
            BoundFamilies boundFamilies, ServiceSettings settings = {});

// Listens on address ("unix:/var/run/korvan/envoy-ads-pipe"). A server that
// cannot listen throws, naming the address and the reason, so start-up ends
// instead of running without ADS.
void Start(const std::string& address);

// Pushes the current state and returns Envoy's answer; {-1, ...} before
// Create or without a connected Envoy.
ADS::UpdateResult Update();

// The state the last Update announced; 0 before Create.
uint64_t LastUpdateState();

// Reports each newer state Envoy holds in full; nothing before Create.
void OnStateAccepted(std::function<void(uint64_t state)> report);

// Sends the current clusters without waiting; nothing before Create.
void PushClusters();

// Before the endpoint configuration is rebuilt; nothing before Create.
void ReleasePackedListeners();

// Around each map load, before its Update; nothing before Create.
void BeginMapLoad();
void EndMapLoad();

}  // namespace EnvoyAds
}  // namespace QuillProxy
