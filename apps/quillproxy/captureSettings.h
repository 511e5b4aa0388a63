// What one packet sniffer captures and where it writes, as read from the
// core configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/config.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"

namespace QuillProxy {

inline constexpr int64_t kDefaultMaxDataInPcapFile = 52428800;
inline constexpr int64_t kMinMaxDataInPcapFile = 5242880;
inline constexpr int32_t kDefaultMaxPcapFilesCount = 5;
inline constexpr int32_t kMinMaxPcapFilesCount = 2;
inline constexpr int32_t kDefaultCaptureValidityHours = 72;
inline constexpr size_t kMaxCaptureInterfaces = 3;
inline constexpr char kDefaultFilePrefix[] = "quillproxy";
inline constexpr char kDefaultCaptureInterface[] = "any";
inline constexpr char kFilePrefixKey[] = "log/name";

// Immutable once built; shared between the sniffer and its queued tasks.
struct CaptureSettings {
  std::string interfaceName;
  std::string directory;
  std::string filePrefix;
  std::string filter;
  int64_t maxDataInPcapFile = kDefaultMaxDataInPcapFile;
  int32_t maxPcapFilesCount = kDefaultMaxPcapFilesCount;

  bool EqualsExceptFilter(const CaptureSettings& other) const;
};

// A configured interface and the configuration view of its element.
struct CaptureInterface {
  std::string name;
  Ombrix::Ref<Ombrix::Service::Config::View> view;
};

// "packetCapture/directory", else "log/directory"; nothing when neither is set.
std::optional<std::string> ReadCaptureDirectory(const Ombrix::Service::Config::View& root);
// "log/name", default "quillproxy".
std::string ReadFilePrefix(const Ombrix::Service::Config::View& root);

// Whether value can stand as one part of a file name in the capture
// directory: not empty, "." or "..", and without "/", NUL or control
// characters.
bool IsSafeNamePart(std::string_view value);
// value with control characters and backslashes escaped, for log lines.
std::string EscapeForLog(std::string_view value);

// The "interface" elements under "packetCapture" in ascending id order,
// without those that lack a usable name (each logged at level 4, or 3 for a
// name that cannot be part of a file name); {"any", empty view} when there
// is no such element. Not limited to kMaxCaptureInterfaces.
std::vector<CaptureInterface> ReadCaptureInterfaces(const Ombrix::Service::Config::View& root,
                                                    const Ombrix::Logging::Logger& logger);

// Settings for one interface; the directory is the one ReadCaptureDirectory
// found.
CaptureSettings BuildCaptureSettings(const Ombrix::Service::Config::View& root,
                                     const CaptureInterface& interface, const std::string& directory,
                                     const std::string& filter);

}  // namespace QuillProxy
