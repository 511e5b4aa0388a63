// The daemon's start-up values: command line first, then the core
// configuration, then the built-in defaults.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ombrix/config.h"

namespace QuillProxy {

inline constexpr int32_t kDefaultRestPort = 549;
inline constexpr int32_t kDefaultHttpPort = 80;
inline constexpr int32_t kDefaultHttpsPort = 443;

// One path whose last component is a file name holding backslashes.
inline constexpr const char kDefaultCoreConfigPath[] =
    "/etc/korvan-quillproxy/\\korvan-quillproxy\\config.xml";

struct StartupValues {
  int32_t restPort = -1;
  int32_t httpPort = -1;
  int32_t httpsPort = -1;
  std::string privateKeyFile;
  std::string certificateFile;
  std::string mapFile;
  std::string mapDirectory;
  std::vector<std::string> mappingLines;  // in command-line order
  std::string corribServerName = "localhost";
  std::string coreConfigPath = kDefaultCoreConfigPath;
};

// Reads the options into values. On an option error returns the line to
// print before the usage text ("" for -h and --help); nothing when the
// command line was accepted.
std::optional<std::string> ParseCommandLine(int argc, char** argv, StartupValues& values);

void PrintUsage(std::ostream& out, const char* programName, const std::string& message);
// Prints the message (when any) and the usage to standard output; exit(1).
[[noreturn]] void PrintUsageAndExit(const char* programName, const std::string& message);

// Fills from the core configuration what the command line left open. A port
// the file gives outside 1..65535 throws InvalidArgumentException naming the
// key.
void ApplyCoreConfiguration(const Ombrix::Service::Config::View& root, StartupValues& values);

// The core configuration path of the process; start-up hands it to the
// packet capture, which reads the file again.
std::string GetCoreConfigPath();
void SetCoreConfigPath(const std::string& path);

}  // namespace QuillProxy
