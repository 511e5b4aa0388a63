/*
 * Reads the proxy's filter settings and its ADS update timeout from the service configuration into
 * one FilterSettings, and works out the path of the proxy configuration file. With a null config
 * the result is the defaults: no L4 limits, smart card off, throttler on and the default timeout.
 * Out-of-range sizes and timeouts are logged as warnings and replaced by defaults rather than
 * rejected.
 */
#include "apps/quillproxy/ads/controllerSettings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix/exception.h"

namespace QuillProxy {
namespace ADS {

using namespace Ombrix::Http;
using Ombrix::Logging::kInfo;
using Ombrix::Logging::kWarning;
using Ombrix::Service::Config::View;

namespace {

constexpr char kConfigurationFileName[] = "ProxyConfiguration.json";

// Counts are unsigned in Envoy; the file holds 32-bit integers.
void ReadCount(const View& view, const char* key, std::optional<uint32_t>& field) {
  // The field is set only when the key is present, and a negative value wraps on the cast: -1
  // becomes 4294967295.
  int32_t value = 0;
  if (view.GetInt(key, value)) {
    field = static_cast<uint32_t>(value);
  }
}

template <class Duration>
void ReadDuration(const View& view, const char* key, std::optional<Duration>& field) {
  int32_t value = 0;
  if (view.GetInt(key, value)) {
    // The same wrap applies here: -1 gives a Duration of 4294967295 ticks.
    field = Duration(static_cast<uint32_t>(value));
  }
}

std::optional<L4FilterConfig> ReadL4FilterSettings(Ombrix::Service::Config::Config& config) {
  Ombrix::Ref<View> view;
  // An absent section means no L4 config at all, while a present section with no keys gives an
  // L4FilterConfig with every member unset.
  if (!config.GetView("envoy/L4Filter", view)) {
    return std::nullopt;
  }
  L4FilterConfig l4;
  ReadCount(*view, "maxLocalHttpsConnections", l4.maxLocalHttpsConnections);
  ReadCount(*view, "maxRemoteHttpsConnections", l4.maxRemoteHttpsConnections);
  ReadCount(*view, "maxLocalHttpConnections", l4.maxLocalHttpConnections);
  ReadCount(*view, "maxRemoteHttpConnections", l4.maxRemoteHttpConnections);
  ReadDuration(*view, "newHttpsConnectionTimeoutMs", l4.newHttpsConnectionTimeoutMs);
  ReadDuration(*view, "newHttpConnectionTimeoutMs", l4.newHttpConnectionTimeoutMs);
  ReadCount(*view, "tcpKeepAliveNumProbes", l4.tcpKeepAliveNumProbes);
  ReadDuration(*view, "tcpKeepAliveTimeSec", l4.tcpKeepAliveTimeSec);
  ReadDuration(*view, "tcpKeepAliveIntervalSec", l4.tcpKeepAliveIntervalSec);
  return l4;
}

bool IsDecimalInteger(std::string_view text) {
  // One leading sign is allowed: "-12" and "+7" pass, while "+", "" and "1.5" fail.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    text.remove_prefix(1);
  }
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The size as written, when it is an integer; however large, it is only out
// of range. Text that is no integer at all is the view's error, naming the key.
std::optional<int64_t> ReadSizeOrOutOfRange(const View& view, const char* key, std::string& written) {
  int32_t size = 0;
  try {
    if (!view.GetInt(key, size)) {
      return std::nullopt;
    }
  } catch (const Ombrix::InvalidArgumentException&) {
    view.GetString(key, written);
    if (!IsDecimalInteger(written)) {
      throw;
    }
    return int64_t{-1};  // beyond 32 bits either way
  }
  // A negative size is written as its unsigned reading, so -5 appears in the warning as
  // 4294967291.
  written = std::to_string(static_cast<uint32_t>(size));
  return size;
}

// An absent section reads as its keys' defaults.
Ombrix::Ref<View> SectionOrNull(Ombrix::Service::Config::Config* config, const char* path) {
  Ombrix::Ref<View> view;
  if (config != nullptr && config->GetView(path, view)) {
    return view;
  }
  return {};
}

std::optional<SmartCardConfig> ReadSmartCardSettings(Ombrix::Service::Config::Config* config,
                                                     const Ombrix::Logging::Logger& logger) {
  bool requestClientCertificate = false;
  std::string clientCAListFile;
  // This stays at the default when the section or the key is absent, and then no warning is
  // logged.
  int64_t maxSize = kMaxClientCertificateSize;
  std::string written;
  if (Ombrix::Ref<View> view = SectionOrNull(config, "ombrix/http")) {
    view->GetBool("requestClientCertificate", requestClientCertificate);
    view->GetString("clientCAListFile", clientCAListFile);
    maxSize = ReadSizeOrOutOfRange(*view, "clientCertificateMaxSize", written).value_or(maxSize);
  }
  // Valid sizes run from 1 to kMaxClientCertificateSize; this check and its warning come before
  // the enable test, so a bad size is reported even when smart card stays off.
  if (maxSize < 1 || maxSize > int64_t{kMaxClientCertificateSize}) {
    OMBRIX_LOG(logger, kWarning, "Invalid client certificate max size: %1. Using default size (%2) instead.",
               written, kMaxClientCertificateSize);
    maxSize = kMaxClientCertificateSize;
  }
  // Either a requested client certificate or a CA list file turns smart card on, and
  // requestClientCertificate is then set to true in either case.
  if (!requestClientCertificate && clientCAListFile.empty()) {
    return std::nullopt;
  }
  SmartCardConfig smartCard;
  smartCard.requestClientCertificate = true;
  smartCard.clientCertificateMaxSize = static_cast<uint32_t>(maxSize);
  smartCard.clientCAListFile = clientCAListFile;
  OMBRIX_LOG(logger, kInfo, "Smart card support enabled:\nclientCAListFile = %1\nclientCertificateMaxSize = %2",
             smartCard.clientCAListFile, smartCard.clientCertificateMaxSize);
  return smartCard;
}

bool ReadThrottlerEnabled(Ombrix::Service::Config::Config* config) {
  // The throttler stays on unless the envoy section sets it to false.
  bool enabled = true;
  if (Ombrix::Ref<View> view = SectionOrNull(config, "envoy")) {
    view->GetBool("throttler", enabled);
  }
  return enabled;
}

std::chrono::milliseconds ReadAdsUpdateTimeout(Ombrix::Service::Config::Config* config,
                                               const Ombrix::Logging::Logger& logger) {
  int32_t seconds = kDefaultAdsUpdateTimeoutSec;
  if (Ombrix::Ref<View> view = SectionOrNull(config, "proxy")) {
    view->GetInt("adsUpdateTimeoutSec", seconds);
  }
  // Zero or negative seconds fall back to the default; a value of 30 is returned as 30000 ms.
  if (seconds < 1) {
    OMBRIX_LOG(logger, kWarning, "Invalid ADS update timeout: %1 s. Using %2 s instead.", seconds,
               kDefaultAdsUpdateTimeoutSec);
    seconds = kDefaultAdsUpdateTimeoutSec;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

FilterSettings ReadFilterSettings(Ombrix::Service::Config::Config* config, const Ombrix::Logging::Logger& logger) {
  FilterSettings settings;
  // ReadL4FilterSettings needs a config, so l4 stays unset without one; the other readers accept
  // null through SectionOrNull.
  if (config != nullptr) {
    settings.l4 = ReadL4FilterSettings(*config);
  }
  settings.smartCard = ReadSmartCardSettings(config, logger);
  settings.throttlerEnabled = ReadThrottlerEnabled(config);
  // The flag bits follow the derived settings, so they are set only after smartCard and
  // throttlerEnabled are known.
  if (settings.smartCard) {
    settings.flags.bits |= EnvoyFilterFlags::kSmartCard;
  }
  if (settings.throttlerEnabled) {
    settings.flags.bits |= EnvoyFilterFlags::kThrottler;
  }
  settings.ads.updateTimeout = ReadAdsUpdateTimeout(config, logger);
  return settings;
}

std::string ConfigurationFilePath(const std::string& mapFile, const std::string& mapDirectory) {
  if (!mapDirectory.empty()) {
    // mapDirectory takes precedence: "/etc/q" and "/etc/q/" both give
    // "/etc/q/ProxyConfiguration.json".
    return mapDirectory + (mapDirectory.back() == '/' ? "" : "/") + kConfigurationFileName;
  }
  const size_t slash = mapFile.rfind('/');
  // Without mapDirectory, the map file's directory is used: "/etc/q/map.json" gives
  // "/etc/q/ProxyConfiguration.json", while "map.json" and "/map.json" give the bare file name.
  if (slash == std::string::npos || slash == 0) {
    return kConfigurationFileName;
  }
  return mapFile.substr(0, slash + 1) + kConfigurationFileName;
}

}  // namespace ADS
}  // namespace QuillProxy
