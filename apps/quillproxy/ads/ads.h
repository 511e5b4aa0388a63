// The ADS controller as the daemon object and the REST API see it.
#pragma once

#include <optional>
#include <string>

#include "apps/quillproxy/ads/updateResult.h"
#include "ombrix/http/basicRecords.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/object.h"

namespace QuillProxy {
namespace ADS {

// A route whose cluster a change would take away: Envoy refuses a listener
// whose routes name a cluster it does not have.
struct StrandedRoute {
  std::string listener;
  std::string virtualHost;
  std::string route;  // the match text
  std::string cluster;

  // "route /r/ of virtual host v on listener l names cluster c"
  std::string Describe() const {
    return "route " + route + " of virtual host " + virtualHost + " on listener " + listener + " names cluster " +
           cluster;
  }
};

class Ads : public Ombrix::System::LockableObjectImpl {
public:
  // Builds the configurations, starts serving Envoy and queues the first
  // endpoint load. Main thread; failures throw.
  virtual void Start() = 0;
  // SIGHUP: fresh TLS credentials, then the endpoint maps again. Serial queue.
  virtual void ReloadConfig() = 0;
  virtual void SetSslContext(Ombrix::Http::TlsContextProvider provider) = 0;

  // The endpoint maps read again and pushed. Serial queue.
  virtual UpdateResult ReloadEndpoints() = 0;
  // Pushes the current configurations and, once Envoy accepted them, saves
  // the active one. Serial queue.
  virtual UpdateResult CommitConfiguration() = 0;
  // The first route that Envoy gets from the active or auto-expire
  // configuration that would lose its cluster if the map file at path held
  // content (nullopt: the file is removed); nothing when the change keeps
  // every routed cluster, or when the map would not load at all. Nothing is
  // written. Serial queue.
  virtual std::optional<StrandedRoute> RouteStrandedByMapChange(const std::string& path,
                                                                const std::optional<std::string>& content) {
    (void)path;
    (void)content;
    return std::nullopt;
  }
  // The configuration the REST API reads and changes; null before Start.
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetActiveConfiguration() const = 0;

protected:
  ~Ads() override = default;
};

}  // namespace ADS
}  // namespace QuillProxy
