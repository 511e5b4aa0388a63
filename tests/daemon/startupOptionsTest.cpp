/*
 * Tests start-up option handling. ParseCommandLine fills StartupValues from argv and returns a
 * message when start-up should stop with the usage text, empty for help. PrintUsage writes that
 * message, then the usage. ApplyCoreConfiguration fills from an XML configuration view the fields
 * the command line left open, falls back to built-in port defaults, and throws
 * InvalidArgumentException for a port outside 1 to 65535. CommandLine builds a writable,
 * null-terminated argv for ParseCommandLine.
 */
#include "apps/quillproxy/startupOptions.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ombrix/config.h"
#include "ombrix/exception.h"

namespace QuillProxy {
namespace {

// Owns the argument strings for getopt_long, which may permute them.
class CommandLine {
public:
  CommandLine(std::initializer_list<std::string> arguments)
      : CommandLine(std::vector<std::string>(arguments)) {}
  // "quillproxy" is prepended as argv[0], so options start at index 1 and Count includes the
  // program name.
  explicit CommandLine(const std::vector<std::string>& arguments) : mStrings{"quillproxy"} {
    mStrings.insert(mStrings.end(), arguments.begin(), arguments.end());
    for (std::string& text : mStrings) {
      // Pointers are taken only after mStrings is complete, because a later insert could
      // reallocate the vector and move the strings, leaving these pointers dangling.
      mPointers.push_back(text.data());
    }
    // The argv array ends with a null pointer, as getopt-style parsers expect.
    mPointers.push_back(nullptr);
  }
  int Count() const { return static_cast<int>(mStrings.size()); }
  // Non-const because the parser may reorder the pointers.
  char** Vector() { return mPointers.data(); }

private:
  std::vector<std::string> mStrings;
  std::vector<char*> mPointers;
};

struct RejectedCase {
  std::vector<std::string> arguments;
  std::string message;
};

TEST(ParseCommandLine, RejectsWithTheUsageMessage) {
  // Zero, negative and non-numeric ports give the "positive" message, while values above 65535
  // give a range message naming both option spellings. "0x10000" is hexadecimal 65536, and the
  // 23-digit value exceeds any long.
  const RejectedCase cases[] = {
      {{"-e", "0"}, "REST API port must be positive."},
      {{"-e", "-5"}, "REST API port must be positive."},
      {{"-e", "abc"}, "REST API port must be positive."},
      {{"--http", "0"}, "HTTP port must be positive."},
      {{"-b", "-1"}, "HTTPS port must be positive."},
      // Envoy refuses a listener above 65535, and with it every update.
      {{"-a", "65536"}, "HTTP port (-a, --http) must be between 1 and 65535."},
      {{"-b", "99999999999"}, "HTTPS port (-b, --https) must be between 1 and 65535."},
      {{"--rest", "0x10000"}, "REST API port (-e, --rest) must be between 1 and 65535."},
      {{"-e", "99999999999999999999999"}, "REST API port (-e, --rest) must be between 1 and 65535."},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-x"}, "Invalid option."},
      {{"-s", "anything"}, "Invalid option."},
      {{"-e"}, "Invalid option."},  // missing argument
      {{"--unknown"}, "Invalid option."},
  };
  for (const RejectedCase& c : cases) {
    CommandLine line(c.arguments);
    StartupValues values;
    auto message = ParseCommandLine(line.Count(), line.Vector(), values);
    // The first argument labels the failing case in the test output.
    ASSERT_TRUE(message.has_value()) << c.arguments.front();
    EXPECT_EQ(*message, c.message) << c.arguments.front();
  }
}

TEST(ParseCommandLine, ReadsEveryOption) {
  // Numbers are read with C prefixes: "0x225" is 2*256+2*16+5 = 549. Repeated -m lines accumulate
  // in order, even after -D.
  CommandLine line{"-e", "0x225", "-a", "8080", "--https", "010", "-p", "key.pem", "--certfile",
                   "cert.pem", "-m", "/a local 1", "--map", "/b local 2", "-f", "map.conf",
                   "--mapdirectory", "/etc/maps", "-r", "/tmp/core.xml", "-v", "certs.local", "-D",
                   "-m", "/c local 3"};
  StartupValues values;
  ASSERT_FALSE(ParseCommandLine(line.Count(), line.Vector(), values).has_value());
  EXPECT_EQ(values.restPort, 549);
  EXPECT_EQ(values.httpPort, 8080);
  EXPECT_EQ(values.httpsPort, 8);  // leading zero: octal
  EXPECT_EQ(values.privateKeyFile, "key.pem");
  EXPECT_EQ(values.certificateFile, "cert.pem");
  EXPECT_EQ(values.mappingLines, (std::vector<std::string>{"/a local 1", "/b local 2", "/c local 3"}));
  EXPECT_EQ(values.mapFile, "map.conf");
  EXPECT_EQ(values.mapDirectory, "/etc/maps");
  EXPECT_EQ(values.coreConfigPath, "/tmp/core.xml");
  EXPECT_EQ(values.corribServerName, "certs.local");
}

TEST(ParseCommandLine, DefaultsAndLastOccurrenceWins) {
  // Of two -f options the later one wins; fields no option sets keep their defaults.
  CommandLine line{"-f", "first.conf", "-f", "second.conf", "--verbose"};
  StartupValues values;
  ASSERT_FALSE(ParseCommandLine(line.Count(), line.Vector(), values).has_value());
  EXPECT_EQ(values.mapFile, "second.conf");
  EXPECT_EQ(values.corribServerName, "localhost");  // --verbose leaves it alone
  // -1 marks the REST port as not given, which lets ApplyCoreConfiguration fill it later.
  EXPECT_EQ(values.restPort, -1);
  EXPECT_EQ(values.coreConfigPath, "/etc/korvan-quillproxy/\\korvan-quillproxy\\config.xml");
}

TEST(ParseCommandLine, CanRunTwiceInOneProcess) {
  // The second round passes only if parsing carries no state, such as a parser position, over from
  // the first.
  for (int round = 0; round < 2; ++round) {
    CommandLine line{"-e", "600"};
    StartupValues values;
    ASSERT_FALSE(ParseCommandLine(line.Count(), line.Vector(), values).has_value());
    EXPECT_EQ(values.restPort, 600);
  }
}

TEST(PrintUsage, PrintsTheMessageThenTheUsage) {
  std::ostringstream out;
  PrintUsage(out, "./quillproxy", "Invalid option.");
  // 29 spaces aligns continuation lines under the description column: two spaces, "-e, --rest
  // <port>" (17 characters) and ten spaces of padding.
  const std::string indent(29, ' ');
  const std::string expected =
      "Invalid option.\n"
      "Usage: ./quillproxy [options]\n"
      "\n"
      "Options:\n"
      "  -e, --rest <port>          Port on which to listen for REST endpoints config API.\n" +
      indent + "Non-positive port for no-SSL.\n" + indent + "Default: 549\n" + indent +
      "0 - disables service\n"
      "  -a, --http <port>          Port on which to listen for HTTP.\n" +
      indent + "Non-positive port for no-SSL.\n" + indent + "Default: 80\n" + indent +
      "0 - disables service\n"
      "  -b, --https <port>         Port on which to listen for HTTPS.\n" +
      indent + "Non-positive port for no-SSL.\n" + indent + "Default: 443\n" + indent +
      "0 - disables service\n"
      "  -p, --privkeyfile <file>   File that contains private key for proxy SSL authentication.\n"
      "  -c, --certfile <file>      File that contains certificate file for proxy SSL authentication.\n"
      "  -m, --map \"<url> <type> <data> <httpAllow> <httpsAllow>\"\n" +
      indent + "Mapping an HTTP URL to a service.\n"
      "  -f, --mapfile <file>       Name of map file containing mappings.\n"
      "  -d, --mapdirectory <directory> Directory containing map files.\n"
      "  -r, --coreconfig <file>    File which contains the core configuration. Any values specified on the command line override the values in the config file.\n"
      "  -v, --corribservername <hostname> Hostname of machine where corrib server is running.\n"
      "  -h                         Print help information.\n";
  EXPECT_EQ(out.str(), expected);

  std::ostringstream bare;
  PrintUsage(bare, "q", "");
  // With an empty message the output must begin directly with the Usage line; rfind at position 0
  // is a starts-with check.
  EXPECT_EQ(bare.str().rfind("Usage: q [options]\n", 0), 0u);
}

// Parses the XML text into a configuration and returns its root view.
Ombrix::Ref<Ombrix::Service::Config::View> RootOf(const std::string& xml) {
  Ombrix::Ref<Ombrix::Service::Config::Config> config;
  Ombrix::Service::Config::CreateXmlTextConfig(xml, config);
  Ombrix::Ref<Ombrix::Service::Config::View> root;
  config->GetRootView(root);
  return root;
}

// Sets every port, path and name key the tests below expect ApplyCoreConfiguration to read.
const char kFullCoreConfig[] = R"(<config>
  <proxy>
    <restPort>7000</restPort><httpPort>7080</httpPort><httpsPort>7443</httpsPort>
    <endpoints>/etc/maps/default.conf</endpoints><endpointsDirectory>/etc/maps</endpointsDirectory>
  </proxy>
  <ssl>
    <privateKey>/etc/key.pem</privateKey><certificate>/etc/cert.pem</certificate>
    <corribServerName>certs.example</corribServerName>
  </ssl>
</config>)";

TEST(ApplyCoreConfiguration, FillsWhatTheCommandLineLeftOpen) {
  StartupValues values;
  // Default StartupValues leave every field open, so each key in the file fills its field.
  ApplyCoreConfiguration(*RootOf(kFullCoreConfig), values);
  EXPECT_EQ(values.restPort, 7000);
  EXPECT_EQ(values.httpPort, 7080);
  EXPECT_EQ(values.httpsPort, 7443);
  EXPECT_EQ(values.mapFile, "/etc/maps/default.conf");
  EXPECT_EQ(values.mapDirectory, "/etc/maps");
  EXPECT_EQ(values.privateKeyFile, "/etc/key.pem");
  EXPECT_EQ(values.certificateFile, "/etc/cert.pem");
  // Only an explicit empty -v lets the file name the server.
  EXPECT_EQ(values.corribServerName, "localhost");
}

TEST(ApplyCoreConfiguration, CommandLineWins) {
  StartupValues values;
  values.restPort = 600;
  values.mapFile = "cli.conf";
  values.mapDirectory = "/cli";
  values.privateKeyFile = "cli-key";
  values.certificateFile = "cli-cert";
  // An empty server name is what lets the file supply certs.example.
  values.corribServerName = "";
  ApplyCoreConfiguration(*RootOf(kFullCoreConfig), values);
  EXPECT_EQ(values.restPort, 600);
  // httpPort was not set on the command line, so the file's 7080 fills it.
  EXPECT_EQ(values.httpPort, 7080);
  EXPECT_EQ(values.mapFile, "cli.conf");
  EXPECT_EQ(values.mapDirectory, "/cli");
  EXPECT_EQ(values.privateKeyFile, "cli-key");
  EXPECT_EQ(values.certificateFile, "cli-cert");
  EXPECT_EQ(values.corribServerName, "certs.example");
}

TEST(ParseCommandLine, PortsAtTheEdgesOfTheRange) {
  // Both ends of 1 to 65535 are accepted; 0xFFFF is 65535.
  CommandLine line({"-e", "1", "-a", "65535", "-b", "0xFFFF"});
  StartupValues values;
  EXPECT_FALSE(ParseCommandLine(line.Count(), line.Vector(), values).has_value());
  EXPECT_EQ(values.restPort, 1);
  EXPECT_EQ(values.httpPort, 65535);
  EXPECT_EQ(values.httpsPort, 65535);
}

// A port from the file that Envoy (or a single REST socket) cannot use ends
// start-up, naming the key.
TEST(ApplyCoreConfiguration, RefusesPortsOutsideTheRange) {
  // Each rejected port must name its value and key path; the 11-digit case checks only the key
  // path, since its printed value is not asserted.
  const std::pair<const char*, const char*> cases[] = {
      {"<restPort>0</restPort>", "Invalid port 0 in the core configuration key proxy/restPort"},
      {"<httpPort>65536</httpPort>", "Invalid port 65536 in the core configuration key proxy/httpPort"},
      {"<httpsPort>-3</httpsPort>", "Invalid port -3 in the core configuration key proxy/httpsPort"},
      {"<httpsPort>99999999999</httpsPort>", "proxy/httpsPort"},
  };
  for (const auto& [ports, expected] : cases) {
    SCOPED_TRACE(ports);
    StartupValues values;
    try {
      ApplyCoreConfiguration(*RootOf(std::string("<config><proxy>") + ports + "</proxy></config>"), values);
      // Reached only if no exception was thrown.
      ADD_FAILURE() << "no exception";
    } catch (const Ombrix::InvalidArgumentException& error) {
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
  }
  // Given on the command line, the file's value is not read.
  StartupValues values;
  // A port already set from the command line means the file's 0 is never read or checked.
  values.restPort = 600;
  ApplyCoreConfiguration(*RootOf("<config><proxy><restPort>0</restPort></proxy></config>"), values);
  EXPECT_EQ(values.restPort, 600);
}

TEST(ApplyCoreConfiguration, BuiltInDefaultsWhenNeitherGivesAPort) {
  StartupValues values;
  // An empty configuration and unset ports leave the built-in 549, 80 and 443, and no map file.
  ApplyCoreConfiguration(*RootOf("<config/>"), values);
  EXPECT_EQ(values.restPort, 549);
  EXPECT_EQ(values.httpPort, 80);
  EXPECT_EQ(values.httpsPort, 443);
  EXPECT_TRUE(values.mapFile.empty());
}

}  // namespace
}  // namespace QuillProxy
