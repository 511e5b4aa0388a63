/*
 * Builds the daemon's start-up values. ParseCommandLine reads the options with getopt_long and
 * checks each port against 1..65535. ApplyCoreConfiguration then fills from the configuration only
 * the fields still empty, or ports still below 1, since -1 marks a port the command line did not
 * give. PrintUsage and PrintUsageAndExit show the option text. The process-wide core configuration
 * path is kept apart from StartupValues behind its own mutex.
 */
#include "apps/quillproxy/startupOptions.h"

#include <getopt.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ombrix/exception.h"

namespace QuillProxy {
namespace {

// With a null flag, getopt_long returns the last field, so a long option reaches the same switch
// case as its short letter; corribservername and verbose both return 'v'.
const struct option kLongOptions[] = {
    {"rest", required_argument, nullptr, 'e'},
    {"http", required_argument, nullptr, 'a'},
    {"https", required_argument, nullptr, 'b'},
    {"privkeyfile", required_argument, nullptr, 'p'},
    {"certfile", required_argument, nullptr, 'c'},
    {"map", required_argument, nullptr, 'm'},
    {"mapfile", required_argument, nullptr, 'f'},
    {"mapdirectory", required_argument, nullptr, 'd'},
    {"coreconfig", required_argument, nullptr, 'r'},
    {"corribservername", required_argument, nullptr, 'v'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// -s takes an argument only to be refused as an invalid option.
constexpr char kShortOptions[] = "e:a:b:p:c:m:f:d:r:v:hDs:";

constexpr long kMaxPort = 65535;

// strtol with base 0: "0x" hexadecimal, leading "0" octal, trailing text
// ignored, no digits 0; a value beyond long's range saturates.
long ParsePort(const char* text) { return std::strtol(text, nullptr, 0); }

// The pointer to member lets one switch case write whichever port field the option names.
struct PortOption {
  char option;
  int32_t StartupValues::*field;
  const char* mustBePositive;
  const char* outOfRange;
};

// Envoy refuses a listener above 65535, and with it every listener update.
constexpr PortOption kPortOptions[] = {
    {'e', &StartupValues::restPort, "REST API port must be positive.",
     "REST API port (-e, --rest) must be between 1 and 65535."},
    {'a', &StartupValues::httpPort, "HTTP port must be positive.",
     "HTTP port (-a, --http) must be between 1 and 65535."},
    {'b', &StartupValues::httpsPort, "HTTPS port must be positive.",
     "HTTPS port (-b, --https) must be between 1 and 65535."},
};

// The switch calls this only for 'e', 'a' and 'b', each of which is in the table.
const PortOption& PortOptionFor(int option) {
  for (const PortOption& port : kPortOptions) {
    if (port.option == option) {
      return port;
    }
  }
  throw std::logic_error("not a port option");
}

std::mutex gCoreConfigPathMutex;  // guards gCoreConfigPath
std::string gCoreConfigPath = kDefaultCoreConfigPath;

}  // namespace

std::optional<std::string> ParseCommandLine(int argc, char** argv, StartupValues& values) {
  optind = 0;  // full re-initialisation, so the parser can run more than once
  for (;;) {
    int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (option == -1) {
      return std::nullopt;
    }
    switch (option) {
      case 'e':
      case 'a':
      case 'b': {
        const PortOption& port = PortOptionFor(option);
        // Examples: "8080" and "8080abc" give 8080, and "0x1F90" gives 8080 too. "abc" and "-5"
        // fail as not positive, and "70000" fails as out of range.
        const long value = ParsePort(optarg);
        if (value < 1) {
          return std::string(port.mustBePositive);
        }
        if (value > kMaxPort) {
          return std::string(port.outOfRange);
        }
        // The value fits int32_t because it has just been checked to lie in 1..65535.
        values.*port.field = static_cast<int32_t>(value);
        break;
      }
      case 'p':
        values.privateKeyFile = optarg;
        break;
      case 'c':
        values.certificateFile = optarg;
        break;
      case 'm':
        // Each -m is appended, while the other file options keep only their last occurrence.
        values.mappingLines.emplace_back(optarg);
        break;
      case 'f':
        values.mapFile = optarg;
        break;
      case 'd':
        values.mapDirectory = optarg;
        break;
      case 'r':
        values.coreConfigPath = optarg;
        break;
      case 'v':
        // --verbose shares the character but has no argument; it does nothing.
        if (optarg != nullptr) {
          values.corribServerName = optarg;
        }
        break;
      case 'h':
        // The empty message asks for the usage text alone.
        return std::string();
      // -D is accepted and has no effect.
      case 'D':
        break;
      // Reached by getopt's '?' for an unknown option or a missing argument, and by -s.
      default:
        return std::string("Invalid option.");
    }
  }
}

void PrintUsage(std::ostream& out, const char* programName, const std::string& message) {
  // An empty message prints no line before the usage.
  if (!message.empty()) {
    out << message << '\n';
  }
  const char* indent = "                             ";
  out << "Usage: " << programName << " [options]\n"
      << "\n"
      << "Options:\n"
      << "  -e, --rest <port>          Port on which to listen for REST endpoints config API.\n"
      << indent << "Non-positive port for no-SSL.\n"
      << indent << "Default: " << kDefaultRestPort << "\n"
      << indent << "0 - disables service\n"
      << "  -a, --http <port>          Port on which to listen for HTTP.\n"
      << indent << "Non-positive port for no-SSL.\n"
      << indent << "Default: " << kDefaultHttpPort << "\n"
      << indent << "0 - disables service\n"
      << "  -b, --https <port>         Port on which to listen for HTTPS.\n"
      << indent << "Non-positive port for no-SSL.\n"
      << indent << "Default: " << kDefaultHttpsPort << "\n"
      << indent << "0 - disables service\n"
      << "  -p, --privkeyfile <file>   File that contains private key for proxy SSL authentication.\n"
      << "  -c, --certfile <file>      File that contains certificate file for proxy SSL authentication.\n"
      << "  -m, --map \"<url> <type> <data> <httpAllow> <httpsAllow>\"\n"
      << indent << "Mapping an HTTP URL to a service.\n"
      << "  -f, --mapfile <file>       Name of map file containing mappings.\n"
      << "  -d, --mapdirectory <directory> Directory containing map files.\n"
      << "  -r, --coreconfig <file>    File which contains the core configuration. Any values "
         "specified on the command line override the values in the config file.\n"
      << "  -v, --corribservername <hostname> Hostname of machine where corrib server is running.\n"
      << "  -h                         Print help information.\n";
}

void PrintUsageAndExit(const char* programName, const std::string& message) {
  PrintUsage(std::cout, programName, message);
  std::cout.flush();
  // Exits with status 1 for -h as well.
  std::exit(1);
}

void ApplyCoreConfiguration(const Ombrix::Service::Config::View& root, StartupValues& values) {
  if (values.mapFile.empty()) {
    // The string fields are read from the configuration only while still empty. corribServerName
    // starts as localhost, so its key is read only when -v set it to an empty name.
    root.GetString("proxy/endpoints", values.mapFile);
  }
  if (values.mapDirectory.empty()) {
    root.GetString("proxy/endpointsDirectory", values.mapDirectory);
  }
  // A port Envoy cannot listen on (or 0, a random one for the REST API)
  // ends start-up, naming the key.
  struct PortKey {
    int32_t& port;
    int32_t defaultPort;
    const char* key;
  };
  for (const PortKey& entry : {PortKey{values.restPort, kDefaultRestPort, "proxy/restPort"},
                               PortKey{values.httpPort, kDefaultHttpPort, "proxy/httpPort"},
                               PortKey{values.httpsPort, kDefaultHttpsPort, "proxy/httpsPort"}}) {
    // A port given on the command line, such as 8080, is already at least 1 and skips the
    // configuration.
    if (entry.port < 1) {
      // The default is stored first, for GetInt to overwrite. Example: with no -e and a restPort
      // key of 70000, the check throws, naming proxy/restPort.
      entry.port = entry.defaultPort;
      root.GetInt(entry.key, entry.port);
      if (entry.port < 1 || entry.port > kMaxPort) {
        throw Ombrix::InvalidArgumentException("Invalid port " + std::to_string(entry.port) +
                                               " in the core configuration key " + entry.key +
                                               ": it must be between 1 and 65535");
      }
    }
  }
  if (values.privateKeyFile.empty()) {
    root.GetString("ssl/privateKey", values.privateKeyFile);
  }
  if (values.certificateFile.empty()) {
    root.GetString("ssl/certificate", values.certificateFile);
  }
  if (values.corribServerName.empty()) {
    root.GetString("ssl/corribServerName", values.corribServerName);
  }
}

std::string GetCoreConfigPath() {
  std::lock_guard<std::mutex> lock(gCoreConfigPathMutex);
  // A copy is returned, so the caller keeps no reference into the shared string.
  return gCoreConfigPath;
}

void SetCoreConfigPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gCoreConfigPathMutex);
  gCoreConfigPath = path;
}

}  // namespace QuillProxy
