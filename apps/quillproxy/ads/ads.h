// The ADS controller as the daemon object and the REST API see it.
#pragma once

#include "apps/quillproxy/ads/updateResult.h"
#include "ombrix/http/basicRecords.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/object.h"

namespace QuillProxy {
namespace ADS {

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
  // The configuration the REST API reads and changes; null before Start.
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetActiveConfiguration() const = 0;

protected:
  ~Ads() override = default;
};

}  // namespace ADS
}  // namespace QuillProxy
