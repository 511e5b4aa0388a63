// The ADS controller: owns the four proxy configurations (default, active,
// endpoints, auto-expire), builds them at start, serves their merge to Envoy
// through the ADS service, reloads the endpoint maps and commits REST changes.
//
// After Start every writer of the configurations runs on the serial queue;
// the configurations themselves enforce it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/quillproxy/ads/backgroundRelease.h"
#include "apps/quillproxy/ads/ads.h"
#include "apps/quillproxy/ads/adsService.h"
#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/controllerSettings.h"
#include "apps/quillproxy/ads/heldBackRoutes.h"
#include "apps/quillproxy/ads/persistedConfiguration.h"
#include "apps/quillproxy/endpoints/machineCertificate.h"
#include "apps/quillproxy/endpoints/proxyMapping.h"
#include "apps/quillproxy/rest/configurationOwner.h"
#include "apps/quillproxy/rest/expirableRoute.h"
#include "apps/quillproxy/rest/extRouterServer.h"
#include "ombrix/config.h"
#include "ombrix/system.h"
#include "ombrix/threadpool.h"

namespace QuillProxy {

inline constexpr char kAdsAddress[] = "unix:/var/run/korvan/envoy-ads-pipe";

// The start-up values the controller keeps.
struct ControllerOptions {
  std::string mapFile;
  std::string mapDirectory;
  std::vector<std::string> mappingLines;  // the -m lines, in order
  int32_t restPort = -1;
  int32_t httpPort = -1;
  int32_t httpsPort = -1;
  std::string certificateFile;
  std::string privateKeyFile;
  std::string certStoreServerName;
  std::string adsAddress = kAdsAddress;
};

// What the controller works with besides its options: start-up gives the
// process-wide instances, tests fakes or private instances.
struct ControllerCollaborators {
  // The core configuration; null reads every setting's default.
  Ombrix::Ref<Ombrix::Service::Config::Config> coreConfig;
  Ombrix::System::SystemFactory* factory = nullptr;
  std::shared_ptr<ADS::AdsService> adsService;
  std::shared_ptr<ADS::PersistedConfiguration> persisted;
  // Bound families and the localhost resolver. Required: start-up fills it
  // after the REST sockets are bound.
  std::optional<ADS::HostFamilies> hostFamilies;
  // The PNID from the certificate daemon; empty when it has none.
  std::function<std::string(const std::string& serverName)> pnidLookup;
};

class AdsImpl final : public ADS::Ads, public Rest::ConfigurationOwner {
public:
  static Ombrix::Ref<AdsImpl> Create(Ombrix::Ref<Ombrix::Logging::Logger> logger, ControllerOptions options,
                                     Ombrix::Ref<Ombrix::System::WorkQueue> serialQueue,
                                     ControllerCollaborators collaborators);

  void Start() override;
  void ReloadConfig() override;
  void SetSslContext(Ombrix::Http::TlsContextProvider provider) override;
  ADS::UpdateResult ReloadEndpoints() override;
  ADS::UpdateResult CommitConfiguration() override;
  std::optional<ADS::StrandedRoute> RouteStrandedByMapChange(const std::string& path,
                                                             const std::optional<std::string>& content) override;

  // Loads the map files and -m lines into mapping, rebuilds the endpoints
  // configuration from it and pushes. A map that cannot be loaded, or that
  // would take away a cluster a route still names, changes nothing and gives
  // code -1 with the reason.
  ADS::UpdateResult LoadEndpoints(ProxyMapping& mapping);

  // Null before Start. After it every writer runs on the serial queue.
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetDefaultConfiguration() const override { return mDefault; }
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetActiveConfiguration() const override { return mActive; }
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetEndpointsConfiguration() const override { return mEndpoints; }
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetAutoExpireConfiguration() const override {
    return mAutoExpire;
  }
  // Where the active configuration is saved; empty before Start.
  const std::string& GetConfigurationFilePath() const { return mConfigurationFilePath; }
  Ombrix::Ref<Ombrix::Logging::Logger> GetLogger() const { return mLogger; }
  // Tickets and expirable routes, as the REST API changes and asks them;
  // used only on the serial queue.
  ExpirableRoute::ExpirableRouteResolver& GetExpirableRouteResolver() override { return mExpirableRoutes; }
  RouteResolver& GetRouteResolver() { return mExpirableRoutes; }
  // The external router, for the REST cluster lookup.
  RouteResolver& GetExternalRouter() override { return mExternalRouter; }

  const ADS::FilterSettings& GetFilterSettings() const { return mFilterSettings; }
  std::shared_ptr<const ADS::HeldBackRoutes> GetHeldBackRoutes() const override { return mHeldBack; }

private:
  class AcceptanceHandle;

  AdsImpl(Ombrix::Ref<Ombrix::Logging::Logger> logger, ControllerOptions options,
          Ombrix::Ref<Ombrix::System::WorkQueue> serialQueue, ControllerCollaborators collaborators);
  ~AdsImpl() override;

  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> MakeDefaultConfiguration() const;
  void BuildActiveConfiguration(const Ombrix::Ref<Ombrix::Http::ProxyConfiguration>& persisted);
  void BuildAutoExpireConfiguration(const Ombrix::Http::ProxyConfiguration& active);
  // LoadEndpoints without the push: the reason the map was not loaded, or
  // nothing once it is.
  std::optional<ADS::UpdateResult> ApplyMapping(ProxyMapping& mapping);
  // Builds the map's configuration on the side and installs it only when
  // complete, so a failure half-way leaves the served one as it was.
  void ReplaceEndpointConfiguration(const ProxyMapping& mapping);
  // The map files and the -m lines into mapping; their exceptions pass.
  void FillMapping(ProxyMapping& mapping, const Ombrix::Logging::Logger& logger) const;
  // Whether the default, active or auto-expire configuration has the cluster.
  bool ClusterOutsideMap(const std::string& name) const;
  // The clusters that only the endpoint map provides and that routes of the
  // active or auto-expire configuration name.
  std::set<std::string> MapOnlyRoutedClusters() const;
  // The first route Envoy gets that names one of those clusters and that
  // mapping would no longer provide. The map's own routes go with it.
  std::optional<ADS::StrandedRoute> FindRouteStrandedBy(const ProxyMapping& mapping,
                                                        const std::set<std::string>& mapOnly) const;
  // Start: holds back the saved routes whose cluster nothing outside the map
  // provides, until a load shows whether the map does.
  void HoldBackRoutesOfUnknownClusters();
  // Serves again the held-back routes whose cluster is provided now; the
  // others are reported once.
  void ReleaseProvidedRoutes();
  std::string LookUpPnid() const;
  Ombrix::Http::TlsContextProvider MakeTlsContextProvider() const;
  // Installs a fresh provider; its exception is logged and passed on.
  void InstallTlsContextProvider();
  // Serial queue: Envoy holds state in full. Saves the active configuration
  // when a commit of state or earlier could not.
  void SaveAcceptedState(uint64_t state);

  const Ombrix::Ref<Ombrix::Logging::Logger> mLogger;
  const ControllerOptions mOptions;
  const Ombrix::Ref<Ombrix::System::WorkQueue> mSerialQueue;
  const ControllerCollaborators mCollaborators;
  const ADS::FilterSettings mFilterSettings;
  // Fixed at Start; shared with the external router's publisher.
  const std::shared_ptr<ADS::HostFamilies> mHostFamilies;
  // Shared by every provider this controller makes: a certificate daemon
  // that stays down across reloads and commits is reported once.
  const std::shared_ptr<TessardClientWrap::FetchFailureStreak> mCertificateFetchStreak;

  // Set by Start on the main thread, before any other thread sees them.
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> mDefault;
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> mActive;
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> mEndpoints;
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> mAutoExpire;
  std::string mConfigurationFilePath;
  // The endpoints configuration's built-in listeners, before any map.
  Ombrix::Http::ListenerMap mEndpointListeners;

  // Routes of the active configuration left out of what Envoy gets and of
  // what GET shows; changed on the serial queue after Start.
  const std::shared_ptr<ADS::HeldBackRoutes> mHeldBack = std::make_shared<ADS::HeldBackRoutes>();
  // The held-back clusters whose routes were reported. Serial queue.
  std::set<std::string> mReportedHeldBack;
  // Serial queue: the state of the last commit that was not saved (Envoy
  // absent, silent or refusing), until Envoy holds it or a later commit saves.
  std::optional<uint64_t> mUnsavedState;
  // How the ADS service's acceptance reports reach this controller.
  std::shared_ptr<AcceptanceHandle> mAcceptance;

  ExpirableRoute::ExpirableRouteResolver mExpirableRoutes;
  ExtRouterServer mExternalRouter;
  // Frees the endpoint listeners a reload replaced while the push goes out.
  ADS::BackgroundRelease mRelease;
};

// Removes the listeners of an IP family the process did not bind: with IPv6
// bound those on IPv4 literals, without it those on IPv6 literals (and, with
// neither bound, those on IPv4 literals too). Pipes and host names stay.
void DropUnboundFamilyListeners(Ombrix::Http::ProxyConfiguration& configuration, bool ipv4Bound, bool ipv6Bound);

}  // namespace QuillProxy
