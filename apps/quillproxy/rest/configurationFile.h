// "ProxyConfiguration.json": the active configuration kept between runs.
// One compact JSON object, {"proxy_configuration":{"listeners":[...],
// "clusters":[...]}}, written after every change Envoy accepted and read
// once at start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/quillproxy/ads/persistedConfiguration.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/system.h"

namespace QuillProxy {
namespace Rest {

inline constexpr char kConfigurationFileName[] = "ProxyConfiguration.json";
// The file can hold inline private keys.
inline constexpr char kConfigurationFilePermissions[] = "0600";

// The file's text for the configuration; nullopt, logged, when it has no
// listener (a file without listeners would not load again).
std::optional<std::string> ConfigurationToText(const Ombrix::Logging::Logger& logger,
                                               const Ombrix::Http::ProxyConfiguration& configuration);

// The configuration the text holds, or null when the text is not a valid
// file; the reason is logged, never the text itself (it may hold keys). An
// empty text gives null without a line.
Ombrix::Ref<Ombrix::Http::ProxyConfiguration> TextToConfiguration(const Ombrix::Logging::Logger& logger,
                                                                  const std::string& text);

// The whole stream.
std::string ReadStreamToString(Ombrix::System::Reader& reader);

// The most the daemon reads of its own file at start, and so the most it
// writes: what it saves must load again. Not the map folder's cap, which
// REST changes can outgrow; an eighth of the host's memory, since loading
// holds the text, the parsed document and the model at once, and never
// below the map folder's cap nor above 1 GiB.
uint64_t SavedFileLimit();

// Replaces the file at path durably with the configuration's text, mode
// 0600: the path holds the old or the new whole file, also across a crash.
// False, logged, when there is nothing to write, the text is longer than
// maxBytes (the file keeps the last one that loads) or the file layer
// failed.
bool ConfigurationToFile(const Ombrix::Logging::Logger& logger,
                         const Ombrix::Http::ProxyConfiguration& configuration, const std::string& path,
                         uint64_t maxBytes = SavedFileLimit());

// What reading the file found.
struct LoadedFile {
  enum class State { kMissing, kUnreadable, kEmpty, kInvalid, kLoaded };
  State state = State::kMissing;
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> configuration;  // set when kLoaded
};

// Reads only a regular file, without waiting on a FIFO, and refuses one
// longer than maxBytes (kInvalid: it may hold saved changes).
LoadedFile FileToConfiguration(const std::string& path, const Ombrix::Logging::Logger& logger,
                               Ombrix::System::SystemFactory& factory, uint64_t maxBytes = SavedFileLimit());

// Microseconds since the epoch, UTC: names a file moved aside.
using WallClock = std::function<int64_t()>;

// The controller's store for the file. A file that exists but does not load
// is renamed aside ("<path>.invalid-<UTC time>") before the defaults take
// over, so the next save cannot overwrite the only copy of the saved changes.
class ConfigurationFile final : public ADS::PersistedConfiguration {
public:
  // maxFileBytes bounds both what is saved and what is loaded.
  ConfigurationFile(Ombrix::Ref<Ombrix::Logging::Logger> logger, Ombrix::System::SystemFactory& factory,
                    WallClock clock, uint64_t maxFileBytes = SavedFileLimit());

  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> Load(const std::string& path) override;
  bool Save(const std::string& path, const Ombrix::Http::ProxyConfiguration& active) override;

private:
  void MoveAside(const std::string& path);

  const Ombrix::Ref<Ombrix::Logging::Logger> mLogger;
  Ombrix::System::SystemFactory& mFactory;
  const WallClock mClock;
  const uint64_t mMaxFileBytes;
};

// The system clock.
WallClock SystemWallClock();

std::shared_ptr<ADS::PersistedConfiguration> MakeConfigurationFile(Ombrix::Ref<Ombrix::Logging::Logger> logger,
                                                                   Ombrix::System::SystemFactory& factory);

}  // namespace Rest
}  // namespace QuillProxy
