/*
 * Tests for reading filter settings from XML configuration text, and for building the proxy
 * configuration file path. Read turns XML text into a config object and hands it to
 * ReadFilterSettings with the default logger. WarningsAbout counts captured warning records that
 * contain a given text, so a test can require a fallback to be reported exactly once. The cases
 * cover the defaults, keys that are present, clamping of the client certificate size, a value that
 * is not a number, and how the file path is joined.
 */
#include "apps/quillproxy/ads/controllerSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "ombrix/config.h"
#include "ombrix/exception.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace ADS {
namespace {

using namespace Ombrix::Http;

// CreateXmlTextConfig fills the empty ref, and its raw pointer is what ReadFilterSettings reads,
// just as the null case below passes no config at all.
FilterSettings Read(const std::string& xml) {
  Ombrix::Ref<Ombrix::Service::Config::Config> config;
  Ombrix::Service::Config::CreateXmlTextConfig(xml, config);
  return ReadFilterSettings(config.Get(), Ombrix::Logging::sDefaultLogger);
}

// Each record adds the bool value of the test (0 or 1), so the result counts matching warnings,
// not just whether one exists.
size_t WarningsAbout(const QuillTest::CaptureSink& sink, const std::string& text) {
  size_t count = 0;
  for (const QuillTest::CapturedRecord& record : sink.Records()) {
    count += record.level == Ombrix::Logging::kWarning && record.message.find(text) != std::string::npos;
  }
  return count;
}

TEST(ControllerSettings, NoConfigurationGivesTheDefaults) {
  // With no configuration at all, the throttler is the only flag set, and the ADS update timeout
  // is 30 seconds.
  FilterSettings settings = ReadFilterSettings(nullptr, Ombrix::Logging::sDefaultLogger);
  EXPECT_FALSE(settings.l4);
  EXPECT_FALSE(settings.smartCard);
  EXPECT_TRUE(settings.throttlerEnabled);
  EXPECT_EQ(settings.flags.bits, EnvoyFilterFlags::kThrottler);
  EXPECT_EQ(settings.ads.updateTimeout, std::chrono::seconds(30));
}

TEST(ControllerSettings, L4KeysThatArePresentAreSet) {
  FilterSettings settings = Read(
      "<config><envoy><L4Filter><maxLocalHttpsConnections>100</maxLocalHttpsConnections>"
      "<newHttpConnectionTimeoutMs>2500</newHttpConnectionTimeoutMs>"
      "<tcpKeepAliveTimeSec>60</tcpKeepAliveTimeSec></L4Filter>"
      "<throttler>false</throttler></envoy>"
      "<proxy><adsUpdateTimeoutSec>5</adsUpdateTimeoutSec></proxy></config>");
  ASSERT_TRUE(settings.l4);
  L4FilterConfig expected;
  expected.maxLocalHttpsConnections = 100;
  expected.newHttpConnectionTimeoutMs = Milliseconds(2500);
  expected.tcpKeepAliveTimeSec = Seconds(60);
  EXPECT_EQ(*settings.l4, expected);
  EXPECT_FALSE(settings.throttlerEnabled);
  // Setting throttler to false clears its bit, and because no smart card section is given, no flag
  // bits remain.
  EXPECT_EQ(settings.flags.bits, 0u);
  EXPECT_EQ(settings.ads.updateTimeout, std::chrono::seconds(5));
}

TEST(ControllerSettings, SmartCardSettings) {
  struct Case {
    std::string http;  // the "ombrix/http" section's content; "-" for no section
    bool present;
    uint32_t maxSize;
    bool warned;
  };
  // The smart card settings exist when requestClientCertificate is true or a CA list file is
  // given, and 4096 is the default size. Sizes 0 and 5000, and values past the 32-bit range in
  // either direction, fall back to 4096 with one warning. 4096 itself passes without a warning,
  // and "+1" reads as 1.
  for (const Case& row : {
           Case{"-", false, 0, false},
           Case{"<requestClientCertificate>true</requestClientCertificate>", true, 4096, false},
           Case{"<clientCAListFile>/etc/ca.pem</clientCAListFile><clientCertificateMaxSize>2048</clientCertificateMaxSize>",
                true, 2048, false},
           Case{"<requestClientCertificate>true</requestClientCertificate><clientCertificateMaxSize>0</clientCertificateMaxSize>",
                true, 4096, true},
           Case{"<requestClientCertificate>true</requestClientCertificate><clientCertificateMaxSize>5000</clientCertificateMaxSize>",
                true, 4096, true},
           Case{"<requestClientCertificate>false</requestClientCertificate>", false, 0, false},
           // Clamped whatever the integer's magnitude.
           Case{"<requestClientCertificate>true</requestClientCertificate><clientCertificateMaxSize>99999999999</clientCertificateMaxSize>",
                true, 4096, true},
           Case{"<requestClientCertificate>true</requestClientCertificate><clientCertificateMaxSize>-99999999999</clientCertificateMaxSize>",
                true, 4096, true},
           Case{"<requestClientCertificate>true</requestClientCertificate><clientCertificateMaxSize>4096</clientCertificateMaxSize>",
                true, 4096, false},
           Case{"<requestClientCertificate>true</requestClientCertificate><clientCertificateMaxSize>+1</clientCertificateMaxSize>",
                true, 1, false},
       }) {
    // A fresh capture for each row, so warnings from earlier rows are not counted again.
    QuillTest::ScopedCapture capture;
    FilterSettings settings =
        Read(row.http == "-" ? "<config/>" : "<config><ombrix><http>" + row.http + "</http></ombrix></config>");
    EXPECT_EQ(settings.smartCard.has_value(), row.present) << row.http;
    EXPECT_EQ(settings.flags.HasSmartCard(), row.present) << row.http;
    // No row has an envoy section, so the throttler default stays on in every row.
    EXPECT_TRUE(settings.flags.HasThrottler()) << row.http;
    if (settings.smartCard) {
      // This also holds for the row that gives only clientCAListFile, so that key alone turns the
      // request on.
      EXPECT_TRUE(settings.smartCard->requestClientCertificate);
      EXPECT_EQ(settings.smartCard->clientCertificateMaxSize, row.maxSize) << row.http;
    }
    // Comparing the count with 1 makes a duplicated warning fail just like a missing one.
    EXPECT_EQ(WarningsAbout(*capture, "Using default size (4096) instead.") == 1, row.warned) << row.http;
  }
}

// The warning repeats the value exactly as written, even one too big for 32 bits, and this happens
// without requestClientCertificate. Text that is not a number throws instead of falling back.
TEST(ControllerSettings, HugeClientCertificateMaxSizeIsNamedAsWrittenAndTextIsAnError) {
  {
    QuillTest::ScopedCapture capture;
    Read("<config><ombrix><http><clientCertificateMaxSize>99999999999</clientCertificateMaxSize></http></ombrix>"
         "</config>");
    EXPECT_EQ(WarningsAbout(*capture, "Invalid client certificate max size: 99999999999. Using default size (4096) "
                                      "instead."),
              1);
  }
  try {
    Read("<config><ombrix><http><clientCertificateMaxSize>big</clientCertificateMaxSize></http></ombrix></config>");
    // Reached only when Read returned normally.
    ADD_FAILURE() << "no exception";
  } catch (const Ombrix::InvalidArgumentException& error) {
    // The message must name the key so that the bad configuration line can be found.
    EXPECT_NE(std::string(error.what()).find("clientCertificateMaxSize"), std::string::npos) << error.what();
  }
}

TEST(ControllerSettings, ConfigurationFilePath) {
  struct Case {
    std::string mapFile;
    std::string mapDirectory;
    std::string path;
  };
  // A given directory replaces the directory of the map file, and its trailing slash is not
  // doubled. An empty directory falls back to the map file's own directory. A map file with no
  // directory, or one in the root, gives the bare file name, not "/ProxyConfiguration.json".
  for (const Case& row : {Case{"/etc/x/a.conf", "/etc/x", "/etc/x/ProxyConfiguration.json"},
                          Case{"/etc/y/a.conf", "/etc/x/", "/etc/x/ProxyConfiguration.json"},
                          Case{"/etc/x/a.conf", "", "/etc/x/ProxyConfiguration.json"},
                          Case{"a.conf", "", "ProxyConfiguration.json"},
                          Case{"/a.conf", "", "ProxyConfiguration.json"}}) {
    EXPECT_EQ(ConfigurationFilePath(row.mapFile, row.mapDirectory), row.path) << row.mapFile << " " << row.mapDirectory;
  }
}

}  // namespace
}  // namespace ADS
}  // namespace QuillProxy
