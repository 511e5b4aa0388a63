#include "apps/quillproxy/ads/adsImpl.h"

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/endpointConfiguration.h"
#include "apps/quillproxy/ads/mapFileOverlay.h"
#include "apps/quillproxy/ads/servedRoutes.h"
#include "apps/quillproxy/endpoints/corribUtil.h"
#include "apps/quillproxy/endpoints/ipLiteral.h"
#include "apps/quillproxy/endpoints/machineCertificate.h"
#include "ombrix/exception.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {

using namespace Ombrix::Http;
using Ombrix::Logging::kError;
using Ombrix::Logging::kInfo;
using Ombrix::Logging::kWarning;
using Ombrix::StringUtil::LogSafe;

namespace {

constexpr char kLoadFailedMessage[] = "Unable to load the endpoint maps: ";
constexpr char kSaveFailedMessage[] = "Failed to save configuration";

// The certificate is renewed through the provider here, on the serial queue,
// so no ADS thread ever waits on the certificate daemon; a failed renewal
// keeps the last good certificate.
ADS::UpdateResult RefreshAndUpdate(const Ombrix::Ref<Ombrix::Http::ProxyConfiguration>& active,
                                   ADS::AdsService& adsService) {
  if (active) {
    active->RefreshTlsContext();
  }
  return adsService.Update();
}

// active points at the controller's own member, made by Start and living as
// long as the external router that holds this publisher.
ExtRouterPublisher MakePublisher(std::shared_ptr<ADS::AdsService> adsService,
                                 std::shared_ptr<ADS::HostFamilies> families,
                                 const Ombrix::Ref<Ombrix::Http::ProxyConfiguration>* active) {
  ExtRouterPublisher publisher;
  publisher.update = [adsService, active] { return RefreshAndUpdate(*active, *adsService); };
  publisher.isIPv4Bound = [families] { return families->ipv4Bound; };
  publisher.isIPv6Bound = [families] { return families->ipv6Bound; };
  return publisher;
}

bool Holds(const std::shared_ptr<const ClusterMap>& clusters, const std::string& name) {
  return clusters && clusters->count(name) != 0;
}

bool IsSocketListenerOf(const Listener& listener, bool (*isLiteral)(const std::string&)) {
  const auto* address = std::get_if<SocketAddress>(&listener.address);
  return address != nullptr && isLiteral(address->address);
}

}  // namespace

// The controller as the ADS service's acceptance reports reach it: a report
// must neither keep it alive (it owns the service) nor reach it once gone.
class AdsImpl::AcceptanceHandle {
public:
  explicit AcceptanceHandle(AdsImpl* controller) : mController(controller) {}
  void Detach() {
    std::lock_guard<std::mutex> lock(mMutex);
    mController = nullptr;
  }
  // Serial queue.
  void Deliver(uint64_t state) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mController != nullptr) {
      mController->SaveAcceptedState(state);
    }
  }

private:
  std::mutex mMutex;  // guards mController
  AdsImpl* mController;
};

Ombrix::Ref<AdsImpl> AdsImpl::Create(Ombrix::Ref<Ombrix::Logging::Logger> logger, ControllerOptions options,
                                     Ombrix::Ref<Ombrix::System::WorkQueue> serialQueue,
                                     ControllerCollaborators collaborators) {
  return Ombrix::Ref<AdsImpl>(
      new AdsImpl(std::move(logger), std::move(options), std::move(serialQueue), std::move(collaborators)));
}

AdsImpl::AdsImpl(Ombrix::Ref<Ombrix::Logging::Logger> logger, ControllerOptions options,
                 Ombrix::Ref<Ombrix::System::WorkQueue> serialQueue, ControllerCollaborators collaborators)
    : mLogger(std::move(logger)),
      mOptions(std::move(options)),
      mSerialQueue(std::move(serialQueue)),
      mCollaborators(std::move(collaborators)),
      mFilterSettings(ADS::ReadFilterSettings(mCollaborators.coreConfig.Get(), *mLogger)),
      mHostFamilies(std::make_shared<ADS::HostFamilies>()),
      mCertificateFetchStreak(std::make_shared<TessardClientWrap::FetchFailureStreak>()),
      mExpirableRoutes(mLogger),
      mExternalRouter(mOptions.certStoreServerName, mSerialQueue, &mDefault,
                      MakePublisher(mCollaborators.adsService, mHostFamilies, &mActive)) {
  if (mCollaborators.factory == nullptr || !mCollaborators.adsService || !mCollaborators.persisted ||
      !mCollaborators.hostFamilies) {
    throw Ombrix::InvalidArgumentException(
        "The ADS controller needs a system factory, an ADS service, a store and the bound address families");
  }
}

AdsImpl::~AdsImpl() {
  if (mAcceptance) {
    mAcceptance->Detach();
  }
}

void AdsImpl::Start() {
  *mHostFamilies = *mCollaborators.hostFamilies;
  mConfigurationFilePath = ADS::ConfigurationFilePath(mOptions.mapFile, mOptions.mapDirectory);
  if (!mActive) {
    mActive = ProxyConfiguration::Create(mLogger);
  }
  if (!mEndpoints) {
    mEndpoints = ProxyConfiguration::Create(mLogger);
  }
  mDefault = MakeDefaultConfiguration();

  Ombrix::Ref<ProxyConfiguration> persisted = mCollaborators.persisted->Load(mConfigurationFilePath);
  if (persisted) {
    DropUnboundFamilyListeners(*persisted, mHostFamilies->ipv4Bound, mHostFamilies->ipv6Bound);
  }
  BuildActiveConfiguration(persisted);
  ADS::AddBuiltinListeners(mOptions.httpPort, mOptions.httpsPort, mEndpoints, mFilterSettings.flags,
                           mFilterSettings.l4, mOptions.restPort, *mHostFamilies);
  mEndpointListeners = mEndpoints->GetListeners();
  BuildAutoExpireConfiguration(*mActive);
  HoldBackRoutesOfUnknownClusters();

  const std::string pnid = LookUpPnid();

  // The certificate must be in place before Envoy can ask for the HTTPS
  // listeners, and before other threads read the active configuration.
  InstallTlsContextProvider();

  for (const auto& configuration : {mDefault, mActive, mEndpoints, mAutoExpire}) {
    configuration->SetWriterQueue(mSerialQueue);
  }

  const std::shared_ptr<ADS::HostFamilies> families = mHostFamilies;
  mCollaborators.adsService->Create(
      EnvoyAds::Configurations{mDefault, mActive, mEndpoints, mAutoExpire, mHeldBack}, pnid, mOptions.httpsPort,
      [families] { return std::make_pair(families->ipv4Bound, families->ipv6Bound); }, mFilterSettings.ads);
  mAcceptance = std::make_shared<AcceptanceHandle>(this);
  mCollaborators.adsService->OnStateAccepted(
      [handle = mAcceptance, queue = mSerialQueue](uint64_t state) {
        queue->Enqueue([handle, state] { handle->Deliver(state); });
      });
  mCollaborators.adsService->Start(mOptions.adsAddress);

  Ombrix::Ref<AdsImpl> self(this);
  // The first map load: the saved file and the maps it leaves are what an
  // Envoy that has not taken a type yet is taken to hold of it.
  mSerialQueue->Enqueue([self] { self->ReloadEndpoints(); });
}

Ombrix::Ref<ProxyConfiguration> AdsImpl::MakeDefaultConfiguration() const {
  Ombrix::Ref<ProxyConfiguration> configuration = ProxyConfiguration::Create(mLogger);
  ADS::AddBuiltinListeners(mOptions.httpPort, mOptions.httpsPort, configuration, mFilterSettings.flags,
                           mFilterSettings.l4, mOptions.restPort, *mHostFamilies);
  ADS::AddLegacyListeners(configuration, mFilterSettings.l4);
  return configuration;
}

void AdsImpl::BuildActiveConfiguration(const Ombrix::Ref<ProxyConfiguration>& persisted) {
  ListenerMap listeners = mDefault->GetListeners();
  ClusterMap clusters = mDefault->GetClusters();
  if (persisted) {
    // The saved listeners are merged into the built-in ones; a built-in
    // cluster wins over a saved one of the same name.
    ADS::MergeListeners(listeners, persisted->GetListeners());
    for (auto& [name, cluster] : persisted->GetClusters()) {
      clusters.emplace(name, std::move(cluster));
    }
  }
  mActive->AddListeners(std::move(listeners), true);
  mActive->AddClusters(std::move(clusters), true);
}

void AdsImpl::BuildAutoExpireConfiguration(const ProxyConfiguration& active) {
  if (mAutoExpire) {
    return;
  }
  mAutoExpire = ProxyConfiguration::Create(mLogger);
  ADS::CopyListenersWithoutRoutes(active, *mAutoExpire);
  Ombrix::Ref<ProxyMapping> mapping = Ombrix::MakeRef<ProxyMapping>(*mLogger, *mCollaborators.factory);
  mapping->AddMapping(ADS::MakeAutoExpireMapping(mOptions.restPort));
  ADS::AddEndpointClusters(*mLogger, *mAutoExpire, *mapping);
}

std::string AdsImpl::LookUpPnid() const {
  std::string pnid = mCollaborators.pnidLookup ? mCollaborators.pnidLookup(mOptions.certStoreServerName)
                                               : CorribUtil::GetPnid(mOptions.certStoreServerName, *mLogger);
  OMBRIX_LOG(*mLogger, kInfo, "PNID: \"%1\"", pnid);
  if (pnid.empty()) {
    pnid = Ombrix::System::GetHostName();
    OMBRIX_LOG(*mLogger, kWarning, "PNID is unavailable, using hostname: \"%1\"", pnid);
  }
  return pnid;
}

TlsContextProvider AdsImpl::MakeTlsContextProvider() const {
  const std::string certificateFile = mOptions.certificateFile;
  const std::string keyFile = mOptions.privateKeyFile;
  const std::string serverName = mOptions.certStoreServerName;
  const Ombrix::Ref<Ombrix::Logging::Logger> logger = mLogger;
  Ombrix::System::SystemFactory* factory = mCollaborators.factory;
  std::shared_ptr<TessardClientWrap::FetchFailureStreak> streak = mCertificateFetchStreak;
  return [certificateFile, keyFile, serverName, logger, factory, streak] {
    return LoadTlsContext(certificateFile, keyFile, serverName, *logger, *factory, streak.get());
  };
}

void AdsImpl::InstallTlsContextProvider() {
  try {
    SetSslContext(MakeTlsContextProvider());
  } catch (const std::exception& error) {
    OMBRIX_LOG(*mLogger, kError, "Unable to reload SSL credentials; error: %1", error.what());
    throw;
  }
}

void AdsImpl::SetSslContext(TlsContextProvider provider) {
  mActive->SetSslContext(mFilterSettings.flags, std::move(provider));
}

void AdsImpl::ReloadConfig() {
  try {
    InstallTlsContextProvider();
  } catch (const std::exception&) {
    // Logged; the previous certificate and endpoints keep being served.
    return;
  }
  ReloadEndpoints();
}

ADS::UpdateResult AdsImpl::ReloadEndpoints() {
  Ombrix::Ref<ProxyMapping> mapping = Ombrix::MakeRef<ProxyMapping>(*mLogger, *mCollaborators.factory);
  return LoadEndpoints(*mapping);
}

void AdsImpl::FillMapping(ProxyMapping& mapping, const Ombrix::Logging::Logger& logger) const {
  if (!mOptions.mapFile.empty()) {
    mapping.LoadMappingFiles(mOptions.mapFile, mOptions.mapDirectory);
  } else {
    OMBRIX_LOG(logger, kInfo, "MapFile not specified to setup endpoints");
  }
  for (const std::string& line : mOptions.mappingLines) {
    mapping.AddMappingLine(line);
  }
}

ADS::UpdateResult AdsImpl::LoadEndpoints(ProxyMapping& mapping) {
  // A load is never saved, so what it changes in a type Envoy is taken to
  // hold without having asked for it makes no change wait.
  mCollaborators.adsService->BeginMapLoad();
  const std::optional<ADS::UpdateResult> failed = ApplyMapping(mapping);
  mCollaborators.adsService->EndMapLoad();
  if (failed) {
    return *failed;
  }
  return mCollaborators.adsService->Update();
}

std::optional<ADS::UpdateResult> AdsImpl::ApplyMapping(ProxyMapping& mapping) {
  try {
    FillMapping(mapping, *mLogger);
    // Envoy refuses a listener whose route names a cluster it does not
    // have, and every later push with it: the map that would do so waits.
    if (const std::optional<ADS::StrandedRoute> stranded = FindRouteStrandedBy(mapping, MapOnlyRoutedClusters())) {
      const std::string reason = stranded->Describe() + ", which the new map does not provide";
      OMBRIX_LOG(*mLogger, kError, "Unable to load the endpoint maps, keeping the previous endpoints: %1",
                 LogSafe(reason));
      return ADS::UpdateResult{-1, kLoadFailedMessage + reason};
    }
    ReplaceEndpointConfiguration(mapping);
  } catch (const std::exception& error) {
    OMBRIX_LOG(*mLogger, kError, "Unable to load the endpoint maps, keeping the previous endpoints: %1",
               error.what());
    return ADS::UpdateResult{-1, kLoadFailedMessage + std::string(error.what())};
  }
  ReleaseProvidedRoutes();
  return std::nullopt;
}

std::optional<ADS::StrandedRoute> AdsImpl::RouteStrandedByMapChange(const std::string& path,
                                                                    const std::optional<std::string>& content) {
  const std::set<std::string> mapOnly = MapOnlyRoutedClusters();
  if (mapOnly.empty()) {
    return std::nullopt;  // no route to lose: no need to read the map
  }
  // The trial load says nothing the real one will not say again.
  Ombrix::Ref<Ombrix::Logging::Logger> quiet = Ombrix::MakeRef<Ombrix::Logging::Logger>("map-trial", -1);
  ADS::MapFileOverlay overlay(*mCollaborators.factory, path, content);
  Ombrix::Ref<ProxyMapping> mapping = Ombrix::MakeRef<ProxyMapping>(*quiet, overlay);
  try {
    FillMapping(*mapping, *quiet);
  } catch (const std::exception&) {
    return std::nullopt;  // such a map is not loaded: nothing changes
  }
  return FindRouteStrandedBy(*mapping, mapOnly);
}

bool AdsImpl::ClusterOutsideMap(const std::string& name) const {
  for (const auto& configuration : {mDefault, mActive, mAutoExpire}) {
    if (configuration && Holds(configuration->ClustersSnapshot(), name)) {
      return true;
    }
  }
  return false;
}

std::set<std::string> AdsImpl::MapOnlyRoutedClusters() const {
  const std::shared_ptr<const ClusterMap> served = mEndpoints->ClustersSnapshot();
  std::set<std::string> mapOnly;
  for (const auto& configuration : {mActive, mAutoExpire}) {
    if (!configuration) {
      continue;
    }
    for (const std::string& cluster : ADS::RoutedClusters(*configuration)) {
      if (Holds(served, cluster) && !ClusterOutsideMap(cluster)) {
        mapOnly.insert(cluster);
      }
    }
  }
  return mapOnly;
}

std::optional<ADS::StrandedRoute> AdsImpl::FindRouteStrandedBy(const ProxyMapping& mapping,
                                                               const std::set<std::string>& mapOnly) const {
  std::set<std::string> lost;
  for (const std::string& cluster : mapOnly) {
    if (!ADS::MapProvidesCluster(mapping, cluster)) {
      lost.insert(cluster);
    }
  }
  // The routes of the map are rebuilt with it: the merge leaves them out,
  // and counts the routes they shadow now.
  return ADS::FirstServedRouteNaming(
      EnvoyAds::Configurations{mDefault, mActive, ProxyConfiguration::Create(), mAutoExpire, mHeldBack}, lost);
}

void AdsImpl::HoldBackRoutesOfUnknownClusters() {
  std::set<std::string> listeners;
  std::set<std::string> clusters;
  ADS::ForEachClusterRoute(*mActive, [&](const std::string& listener, const std::string&, const Route&,
                                         const std::string& cluster) {
    if (!ClusterOutsideMap(cluster)) {
      listeners.insert(listener);
      clusters.insert(cluster);
    }
  });
  mHeldBack->Hold(std::move(listeners), std::move(clusters));
}

void AdsImpl::ReleaseProvidedRoutes() {
  const std::shared_ptr<const ADS::HeldBackRoutes::Held> held = mHeldBack->Current();
  if (held->clusters.empty()) {
    return;
  }
  std::set<std::string> provided;
  std::set<std::string> unreported;
  for (const std::string& cluster : held->clusters) {
    if (ClusterOutsideMap(cluster) || Holds(mEndpoints->ClustersSnapshot(), cluster)) {
      provided.insert(cluster);
    } else if (mReportedHeldBack.count(cluster) == 0) {
      unreported.insert(cluster);
    }
  }
  mHeldBack->Release(provided);
  if (unreported.empty()) {
    return;
  }
  ADS::ForEachClusterRoute(*mActive, [&](const std::string& listener, const std::string& host, const Route& route,
                                         const std::string& cluster) {
    if (unreported.count(cluster) != 0 && held->Holds(listener, route)) {
      OMBRIX_LOG(*mLogger, kError,
                 "Route %1 of virtual host %2 on listener %3 names cluster %4, which no configuration provides: it "
                 "is left out of what Envoy gets and kept in the saved file.",
                 LogSafe(route.match.Text()), LogSafe(host), listener, LogSafe(cluster));
    }
  });
  mReportedHeldBack.insert(unreported.begin(), unreported.end());
}

void AdsImpl::ReplaceEndpointConfiguration(const ProxyMapping& mapping) {
  ADS::EndpointRouteSettings settings;
  settings.httpsPort = mOptions.httpsPort;
  settings.smartCard = mFilterSettings.smartCard;
  settings.ipv4Bound = mHostFamilies->ipv4Bound;
  settings.ipv6Bound = mHostFamilies->ipv6Bound;
  // Every endpoint listener is replaced below; what was packed from the old
  // ones would only add to the peak while the new ones are built.
  mCollaborators.adsService->ReleasePackedListeners();
  // The new clusters go out while the listeners are built; stale ones stay
  // until the listeners that may name them are replaced.
  ADS::RebuildEndpointConfiguration(
      *mLogger, *mEndpoints, mEndpointListeners, mapping, settings,
      [this](std::shared_ptr<const Listener> replaced) { mRelease.Release(std::move(replaced)); },
      [this] { mCollaborators.adsService->PushClusters(); });
}

ADS::UpdateResult AdsImpl::CommitConfiguration() {
  // A change may have brought the cluster of a held-back route.
  ReleaseProvidedRoutes();
  ADS::UpdateResult result = RefreshAndUpdate(mActive, *mCollaborators.adsService);
  if (result.Succeeded() && mCollaborators.persisted->Save(mConfigurationFilePath, *mActive)) {
    mUnsavedState.reset();
    return {};
  }
  // The change stays in the model; it is saved once Envoy holds it.
  mUnsavedState = mCollaborators.adsService->LastUpdateState();
  return result.Succeeded() ? ADS::UpdateResult{-1, kSaveFailedMessage} : result;
}

void AdsImpl::SaveAcceptedState(uint64_t state) {
  if (!mUnsavedState || state < *mUnsavedState) {
    return;
  }
  if (!mCollaborators.persisted->Save(mConfigurationFilePath, *mActive)) {
    OMBRIX_LOG(*mLogger, kError, "Envoy accepted configuration changes that could not be saved to %1",
               mConfigurationFilePath);
    return;
  }
  OMBRIX_LOG(*mLogger, kInfo, "Envoy accepted configuration changes committed before; saved to %1",
             mConfigurationFilePath);
  mUnsavedState.reset();
}

void DropUnboundFamilyListeners(ProxyConfiguration& configuration, bool ipv4Bound, bool ipv6Bound) {
  if (ipv4Bound && ipv6Bound) {
    return;
  }
  ListenerMap listeners = configuration.GetListeners();
  bool removed = false;
  for (auto it = listeners.begin(); it != listeners.end();) {
    bool drop = false;
    if (ipv6Bound) {
      drop = IsSocketListenerOf(it->second, IsIPv4Literal);
    } else {
      drop = IsSocketListenerOf(it->second, IsIPv6Literal) ||
             (!ipv4Bound && IsSocketListenerOf(it->second, IsIPv4Literal));
    }
    if (drop) {
      it = listeners.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) {
    configuration.AddListeners(std::move(listeners), true);
  }
}

}  // namespace QuillProxy
