// The ADS controller as the rest of the daemon sees it: start-up, the SIGHUP
// reload, the TLS-context provider, and what the REST API reads and commits.
#pragma once

#include <string>

#include "apps/quillproxy/ads/updateResult.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"

namespace QuillProxy {

class RouteResolver;
namespace ExpirableRoute {
class ExpirableRouteResolver;
}  // namespace ExpirableRoute

namespace ADS {

class Ads : public Ombrix::System::LockableObjectImpl {
public:
  // On the main thread, once: builds the configurations, installs the
  // TLS-context provider, starts the ADS server and queues the first endpoint
  // load. Throws when the daemon cannot serve (no certificate, no ADS socket).
  virtual void Start() = 0;
  // SIGHUP, on the serial queue: a fresh TLS-context provider, then the
  // endpoint maps again. A failure is logged and the previous state kept.
  virtual void ReloadConfig() = 0;
  // Installs provider on the active configuration; its exception passes on.
  virtual void SetSslContext(Ombrix::Http::TlsContextProvider provider) = 0;

  // Both on the serial queue, and both block until Envoy answers.
  // The endpoint maps read again and pushed.
  virtual UpdateResult ReloadEndpoints() = 0;
  // Pushes the configurations and, once Envoy accepted them, saves the
  // active one.
  virtual UpdateResult CommitConfiguration() = 0;

  // Null before Start. Writers run on the serial queue.
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetDefaultConfiguration() const = 0;
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetActiveConfiguration() const = 0;
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetEndpointsConfiguration() const = 0;
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetAutoExpireConfiguration() const = 0;

  // Where the active configuration is saved; empty before Start.
  virtual const std::string& GetConfigurationFilePath() const = 0;
  virtual Ombrix::Ref<Ombrix::Logging::Logger> GetLogger() const = 0;

  // Tickets and expirable routes; used only on the serial queue.
  virtual ExpirableRoute::ExpirableRouteResolver& GetExpirableRouteResolver() = 0;
  // The same resolver, as the REST ticket lookup asks it.
  virtual RouteResolver& GetRouteResolver() = 0;
  // The external router, for the REST cluster lookup.
  virtual RouteResolver& GetExternalRouter() = 0;
};

}  // namespace ADS
}  // namespace QuillProxy
