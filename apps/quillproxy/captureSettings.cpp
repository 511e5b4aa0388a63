/*
 * Turns the "packetCapture" part of the core configuration into settings for each interface.
 * ReadCaptureInterfaces lists the configured interfaces and drops any whose id, name or use in a
 * file name does not check out; when none are configured it supplies "any" with an empty view.
 * BuildCaptureSettings then takes each interface's own limits, else the global ones, else the
 * defaults, and raises them to their floors. The name helpers check and escape values that end up
 * in file names and log lines.
 */
#include "apps/quillproxy/captureSettings.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "ombrix/exception.h"

namespace QuillProxy {

namespace Config = Ombrix::Service::Config;
using Ombrix::Ref;

namespace {

// Signed, so that a negative value is below the floor like any small one. A
// number past the signed range is below it too, rather than leaving this and
// every later interface without capture.
bool ReadMaxData(const Config::View& view, std::string_view path, int64_t& value) {
  // GetInt64 throws InvalidArgumentException for a value it cannot hold as int64; the catch
  // separates an unsigned number beyond that range from text that is no number.
  try {
    return view.GetInt64(path, value);
  } catch (const Ombrix::InvalidArgumentException&) {
    uint64_t unsignedValue = 0;
    view.GetUint64(path, unsignedValue);  // throws again for what is no number at all
    // Example: 18446744073709551615 fits only in uint64. It becomes the int64 minimum here and is
    // lifted to kMinMaxDataInPcapFile by the std::max in BuildCaptureSettings.
    value = std::numeric_limits<int64_t>::min();
    return true;
  }
}

}  // namespace

bool CaptureSettings::EqualsExceptFilter(const CaptureSettings& other) const {
  // Every field except filter takes part.
  return interfaceName == other.interfaceName && directory == other.directory &&
         filePrefix == other.filePrefix && maxDataInPcapFile == other.maxDataInPcapFile &&
         maxPcapFilesCount == other.maxPcapFilesCount;
}

std::optional<std::string> ReadCaptureDirectory(const Config::View& root) {
  std::string directory;
  // "packetCapture/directory" wins; the short-circuit || reads "log/directory" only when the first
  // key is absent.
  if (root.GetString("packetCapture/directory", directory) || root.GetString("log/directory", directory)) {
    return directory;
  }
  return std::nullopt;
}

std::string ReadFilePrefix(const Config::View& root) {
  std::string prefix = kDefaultFilePrefix;
  root.GetString(kFilePrefixKey, prefix);
  return prefix;
}

bool IsSafeNamePart(std::string_view value) {
  if (value.empty() || value == "." || value == "..") {
    return false;
  }
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // The byte cast keeps bytes above 0x7f, such as UTF-8, allowed; NUL falls under byte < 0x20.
    return c == '/' || byte < 0x20 || byte == 0x7f;
  });
}

std::string EscapeForLog(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so escaped text cannot be mistaken for a literal "\x.."
    // sequence: a newline gives "\x0a" and a backslash "\x5c". The 8-byte buffer holds the four
    // characters and the terminator.
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      escaped += code;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::vector<CaptureInterface> ReadCaptureInterfaces(const Config::View& root,
                                                    const Ombrix::Logging::Logger& logger) {
  std::vector<std::string> ids;
  root.GetChildIds("packetCapture", "interface", ids);
  if (ids.empty()) {
    // The default interface gets a view of an empty scratch configuration, so every per-interface
    // lookup in BuildCaptureSettings misses and falls back to root.
    Ref<Config::Config> scratch;
    Config::CreateScratchConfig(scratch);
    CaptureInterface any{kDefaultCaptureInterface, nullptr};
    scratch->GetRootView(any.view);
    return {any};
  }
  // Sorting gives ascending id order whatever order GetChildIds returns.
  std::sort(ids.begin(), ids.end());
  std::vector<CaptureInterface> interfaces;
  for (const std::string& id : ids) {
    CaptureInterface interface;
    if (!root.GetView("packetCapture/" + id, interface.view) || !interface.view->GetString("name", interface.name)) {
      OMBRIX_LOG(logger, 4, "[PacketCapture] Interface '%1' doesn't have a name.", EscapeForLog(id));
      continue;
    }
    const std::string suffix = "[" + interface.name + "]";
    // The id must end with "[name]": id "interface[eth0]" passes with name "eth0", but with name
    // "eth1" it is logged and skipped.
    if (id.size() < suffix.size() || id.compare(id.size() - suffix.size(), suffix.size(), suffix) != 0) {
      OMBRIX_LOG(logger, 4,
                 "[PacketCapture] Interface ID/name mismatch: '%1/%2'. Not capturing packets on '%1'.",
                 EscapeForLog(id), EscapeForLog(interface.name));
      continue;
    }
    // The name becomes part of each capture file's name.
    if (!IsSafeNamePart(interface.name)) {
      OMBRIX_LOG(logger, 3, "[PacketCapture] Invalid value '%1' for %2: not capturing packets on it.",
                 EscapeForLog(interface.name), EscapeForLog("packetCapture/" + id + "/name"));
      continue;
    }
    interfaces.push_back(std::move(interface));
  }
  return interfaces;
}

CaptureSettings BuildCaptureSettings(const Config::View& root, const CaptureInterface& interface,
                                     const std::string& directory, const std::string& filter) {
  CaptureSettings settings;
  settings.interfaceName = interface.name;
  settings.directory = directory;
  settings.filePrefix = ReadFilePrefix(root);
  settings.filter = filter;

  // The interface's own value wins, then the global one under "packetCapture"; when neither is
  // set, the field keeps its default.
  if (!ReadMaxData(*interface.view, "maxDataInPcapFile", settings.maxDataInPcapFile)) {
    ReadMaxData(root, "packetCapture/maxDataInPcapFile", settings.maxDataInPcapFile);
  }
  settings.maxDataInPcapFile = std::max(settings.maxDataInPcapFile, kMinMaxDataInPcapFile);

  int32_t maxFiles = 0;
  if (interface.view->GetInt("maxPcapFilesCount", maxFiles) ||
      root.GetInt("packetCapture/maxPcapFilesCount", maxFiles)) {
    settings.maxPcapFilesCount = maxFiles;
  }
  settings.maxPcapFilesCount = std::max(settings.maxPcapFilesCount, kMinMaxPcapFilesCount);
  return settings;
}

}  // namespace QuillProxy
