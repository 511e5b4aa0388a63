// What the configuration resources need of the controller besides ADS::Ads:
// all four configurations and the two route resolvers. The controller that
// the handler hands the resources implements it; serial queue only.
#pragma once

#include <memory>

#include "apps/quillproxy/ads/heldBackRoutes.h"
#include "apps/quillproxy/rest/expirableRoute.h"
#include "apps/quillproxy/rest/routeResolver.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/object.h"

namespace QuillProxy {
namespace Rest {

class ConfigurationOwner {
public:
  // Null before the controller started.
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetDefaultConfiguration() const = 0;
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetActiveConfiguration() const = 0;
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetEndpointsConfiguration() const = 0;
  virtual Ombrix::Ref<Ombrix::Http::ProxyConfiguration> GetAutoExpireConfiguration() const = 0;
  // The ticket table with its resolver, and the external router.
  virtual ExpirableRoute::ExpirableRouteResolver& GetExpirableRouteResolver() = 0;
  virtual RouteResolver& GetExternalRouter() = 0;
  // The saved routes of the active configuration that Envoy does not get
  // (GET leaves them out too); null when none are ever held back.
  virtual std::shared_ptr<const ADS::HeldBackRoutes> GetHeldBackRoutes() const { return nullptr; }

protected:
  ~ConfigurationOwner() = default;
};

}  // namespace Rest
}  // namespace QuillProxy
