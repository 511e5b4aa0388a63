// The controller's settings from the core configuration, read once when it
// is made (a SIGHUP does not read them again).
#pragma once

#include <optional>
#include <string>

#include "apps/quillproxy/ads/envoyAds.h"
#include "ombrix/config.h"
#include "ombrix/http/basicRecords.h"
#include "ombrix/logging.h"

namespace QuillProxy {
namespace ADS {

inline constexpr uint32_t kMaxClientCertificateSize = 4096;
inline constexpr int32_t kDefaultAdsUpdateTimeoutSec = 30;

struct FilterSettings {
  std::optional<Ombrix::Http::L4FilterConfig> l4;           // section "envoy/L4Filter"
  std::optional<Ombrix::Http::SmartCardConfig> smartCard;   // section "ombrix/http"
  bool throttlerEnabled = true;                            // "envoy/throttler"
  Ombrix::Http::EnvoyFilterFlags flags;                    // derived from the two above
  EnvoyAds::ServiceSettings ads;                           // "proxy/adsUpdateTimeoutSec"
};

// A null configuration gives the defaults: no L4 or smart-card settings, the
// throttler on, a 30 s update bound. A value that does not parse throws the
// configuration's InvalidArgumentException naming the key.
FilterSettings ReadFilterSettings(Ombrix::Service::Config::Config* config, const Ombrix::Logging::Logger& logger);

// Where "ProxyConfiguration.json" lives: the map directory when there is
// one, else the map file's directory, else the working directory.
std::string ConfigurationFilePath(const std::string& mapFile, const std::string& mapDirectory);

}  // namespace ADS
}  // namespace QuillProxy
