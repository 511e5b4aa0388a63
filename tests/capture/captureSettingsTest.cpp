/*
 * Tests how capture settings come out of the configuration. ReadCaptureInterfaces lists the usable
 * interfaces and logs the skipped ones, BuildCaptureSettings merges root and per-interface limits
 * under a floor, and small helpers read the directory and the file prefix, check name parts and
 * escape log text. The PacketSniffers fixture then drives the whole Reset path from a
 * configuration file written to a temporary directory. Only Reset's log lines and the files it
 * removes are observed.
 */
#include "apps/quillproxy/captureSettings.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/quillproxy/packetSniffer.h"
#include "ombrix/config.h"
#include "tests/capture/captureTestSupport.h"
#include "tests/support/fakeThreadPool.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

namespace Config = Ombrix::Service::Config;
namespace System = Ombrix::System;
using Ombrix::Ref;

// Builds a view whose packetCapture section holds the given body; extra goes before it at the
// root, for example a log section.
Ref<Config::View> Root(const std::string& packetCapture, const std::string& extra = "") {
  Ref<Config::Config> config;
  Config::CreateXmlTextConfig("<config>" + extra + "<packetCapture>" + packetCapture + "</packetCapture></config>",
                              config);
  Ref<Config::View> root;
  config->GetRootView(root);
  return root;
}

// The id and the name are passed separately, so rows can make them disagree.
std::string Interface(const std::string& id, const std::string& name, const std::string& limits = "") {
  return "<interface id=\"" + id + "\"><name>" + name + "</name>" + limits + "</interface>";
}

struct SettingsCase {
  std::string name;
  std::string packetCapture;
  std::vector<std::string> interfaces;    // usable, in order
  std::vector<int64_t> maxData;           // per usable interface
  std::vector<int32_t> maxFiles;
  // Every log message expected, in order; an empty list means nothing may be logged.
  std::vector<std::string> warnings;
};

class CaptureSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(CaptureSettingsTest, ReadsInterfacesAndLimits) {
  const SettingsCase& row = GetParam();
  QuillTest::ScopedCapture log;
  const Ref<Config::View> root = Root(row.packetCapture);
  // Settings are built only for the interfaces returned here, so skipped interfaces show up solely
  // as warnings.
  const std::vector<CaptureInterface> interfaces = ReadCaptureInterfaces(*root, Ombrix::Logging::sDefaultLogger);

  std::vector<std::string> names;
  std::vector<int64_t> maxData;
  std::vector<int32_t> maxFiles;
  for (const CaptureInterface& interface : interfaces) {
    const CaptureSettings settings = BuildCaptureSettings(*root, interface, "/captures", "tcp");
    names.push_back(settings.interfaceName);
    maxData.push_back(settings.maxDataInPcapFile);
    maxFiles.push_back(settings.maxPcapFilesCount);
    EXPECT_EQ(settings.directory, "/captures");
    EXPECT_EQ(settings.filePrefix, "quillproxy");
    EXPECT_EQ(settings.filter, "tcp");
  }
  EXPECT_EQ(names, row.interfaces);
  EXPECT_EQ(maxData, row.maxData);
  EXPECT_EQ(maxFiles, row.maxFiles);
  std::vector<std::string> warnings;
  for (const auto& record : log->Records()) warnings.push_back(record.message);
  EXPECT_EQ(warnings, row.warnings);
}

// Reading the rows: with no interface the capture uses any with the root limits, and interfaces
// come sorted by id, not in document order. The defaults are 52428800 bytes and 5 files, and
// values below 5242880 or 2, including 0 and -1, are raised to those. An interface value overrides
// the root one field by field. A maximum past int64 gives the data floor while the file count
// keeps its default of 5.
INSTANTIATE_TEST_SUITE_P(
    Configurations, CaptureSettingsTest,
    ::testing::Values(
        SettingsCase{"NoInterfacesCapturesAnyWithRootLimits",
                     "<maxDataInPcapFile>6000000</maxDataInPcapFile><maxPcapFilesCount>3</maxPcapFilesCount>",
                     {"any"}, {6000000}, {3}, {}},
        SettingsCase{"InterfacesInIdOrder", Interface("b[eth1]", "eth1") + Interface("a[eth0]", "eth0"),
                     {"eth0", "eth1"}, {52428800, 52428800}, {5, 5}, {}},
        SettingsCase{"IdNameMismatchIsSkipped", Interface("x[eth0]", "eth1"), {}, {}, {},
                     {"[PacketCapture] Interface ID/name mismatch: 'x[eth0]/eth1'. Not capturing packets on 'x[eth0]'."}},
        SettingsCase{"MissingNameIsSkipped", "<interface id=\"a[eth0]\"/>" + Interface("b[eth1]", "eth1"), {"eth1"},
                     {52428800}, {5}, {"[PacketCapture] Interface 'a[eth0]' doesn't have a name."}},
        SettingsCase{"UnsafeNameIsSkipped", Interface("a[..]", ".."), {}, {}, {},
                     {"[PacketCapture] Invalid value '..' for packetCapture/a[..]/name: not capturing packets on it."}},
        SettingsCase{"LimitsBelowTheFloorAreRaised",
                     Interface("a[eth0]", "eth0", "<maxDataInPcapFile>1000</maxDataInPcapFile>"
                                                  "<maxPcapFilesCount>0</maxPcapFilesCount>"),
                     {"eth0"}, {5242880}, {2}, {}},
        SettingsCase{"InterfaceLimitsWinOverRootLimits",
                     "<maxDataInPcapFile>7000000</maxDataInPcapFile><maxPcapFilesCount>4</maxPcapFilesCount>" +
                         Interface("a[eth0]", "eth0", "<maxPcapFilesCount>9</maxPcapFilesCount>") +
                         Interface("b[eth1]", "eth1"),
                     {"eth0", "eth1"}, {7000000, 7000000}, {9, 4}, {}},
        SettingsCase{"NegativeLimitsGetTheFloor",
                     Interface("a[eth0]", "eth0", "<maxDataInPcapFile>-1</maxDataInPcapFile>"
                                                  "<maxPcapFilesCount>-1</maxPcapFilesCount>") +
                         Interface("b[eth1]", "eth1"),
                     {"eth0", "eth1"}, {5242880, 52428800}, {2, 5}, {}},
        SettingsCase{"LimitPastTheSignedRangeGetsTheFloor",
                     "<maxDataInPcapFile>18446744073709551615</maxDataInPcapFile>", {"any"}, {5242880}, {5}, {}}),
    [](const ::testing::TestParamInfo<SettingsCase>& row) { return row.param.name; });

TEST(CaptureSettingsValuesTest, DirectoryPrefixAndSafeNames) {
  // packetCapture/directory wins over log/directory, which is used only when the first is absent;
  // with neither set the result is empty.
  EXPECT_EQ(ReadCaptureDirectory(*Root("<directory>/a</directory>", "<log><directory>/b</directory></log>")), "/a");
  EXPECT_EQ(ReadCaptureDirectory(*Root("", "<log><directory>/b</directory></log>")), "/b");
  EXPECT_FALSE(ReadCaptureDirectory(*Root("")));
  EXPECT_EQ(ReadFilePrefix(*Root("")), "quillproxy");
  EXPECT_EQ(ReadFilePrefix(*Root("", "<log><name>qp</name></log>")), "qp");

  // Dots and dashes inside a name are allowed, and even three dots pass; among dot-only names only
  // the exact . and .. are refused.
  for (const char* value : {"quillproxy", "eth0.100", "veth-a", "..."}) {
    EXPECT_TRUE(IsSafeNamePart(value)) << value;
  }
  // The NUL case needs the length constructor, or the string would end at the NUL; newline and
  // 0x7f are control bytes.
  for (const std::string& value : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("a\0b", 3), std::string("a\nb"), std::string("a\x7f")}) {
    EXPECT_FALSE(IsSafeNamePart(value)) << EscapeForLog(value);
  }
  // Newline and backslash both become \x plus two lowercase hex digits, 0a and 5c.
  EXPECT_EQ(EscapeForLog("a\nb\\"), "a\\x0ab\\x5c");

  CaptureSettings a{"eth0", "/d", "p", "tcp", 5242880, 2};
  CaptureSettings b = a;
  b.filter = "tcp port 1";
  // A change to the filter alone still compares equal; a change to the file count does not.
  EXPECT_TRUE(a.EqualsExceptFilter(b));
  b.maxPcapFilesCount = 3;
  EXPECT_FALSE(a.EqualsExceptFilter(b));
}

// The whole set, with a pool that never runs the queued capture tasks: what
// ResetPacketSniffers decides shows in its log lines and in the files left.
class PacketSniffersTest : public ::testing::Test {
protected:
  // The default log/name of qp gives the prefix that OldCaptureFile's name uses.
  std::string WriteConfig(const std::string& packetCapture, const std::string& log = "<name>qp</name>") {
    return mConfigDir.Write("core.xml", "<config><log>" + log + "</log><packetCapture>" + packetCapture +
                                            "</packetCapture></config>");
  }
  std::string Directory() const { return "<directory>" + mCaptureDir.Path() + "</directory>"; }
  std::string OldCaptureFile() {
    const std::string path = mCaptureDir.Write("qp-12-0x7f-eth0-1.pcap", "x");
    // A timestamp of 1000000 seconds after the epoch makes the file older than any validity used
    // here.
    const timespec old[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), old, 0);
    return path;
  }
  static bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
  }

  QuillTest::TempDir mConfigDir;
  QuillTest::TempDir mCaptureDir;
  QuillTest::ScopedCapture mLog;
  QuillTest::FakeThreadPool mPool;
  // The compressor is a no-op, since the fake pool never runs the capture tasks that could rotate
  // files.
  PacketSniffers mSniffers{mPool, System::GetSystemFactory(),
                           [](const std::string&, const std::string&) {}};
};

TEST_F(PacketSniffersTest, FiveInterfacesUseTheFirstThree) {
  std::string interfaces;
  for (const char* name : {"eth0", "eth1", "eth2", "eth3", "eth4"}) {
    interfaces += Interface(std::string("i[") + name + "]", name);
  }
  mSniffers.Reset(WriteConfig("<enabled>true</enabled>" + Directory() + interfaces));
  // Past the third, each extra interface gets its own skip line, so two here.
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "[PacketCapture] Packet capture supports up to 3 interfaces."), 1u);
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "[PacketCapture] Not capturing packets on interface: 'eth3'."), 1u);
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "[PacketCapture] Not capturing packets on interface: 'eth4'."), 1u);
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "Not capturing packets on interface"), 2u);
}

// Expired files are removed on the first Reset only: a second old file written before the second
// Reset survives, and the removal line is counted once.
TEST_F(PacketSniffersTest, ExpiredFilesGoOnceEvenWithCaptureDisabled) {
  const std::string path = OldCaptureFile();
  mSniffers.Reset(WriteConfig(Directory()));
  EXPECT_FALSE(Exists(path));
  const std::string second = OldCaptureFile();
  mSniffers.Reset(WriteConfig(Directory()));
  EXPECT_TRUE(Exists(second));
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "Removing pcap files last modified before"), 1u);
}

// A prefix containing a slash fails the name check, which stops both capture and expired-file
// removal, each with its own log line.
TEST_F(PacketSniffersTest, UnsafePrefixStopsCaptureAndRemoval) {
  const std::string path = OldCaptureFile();
  mSniffers.Reset(WriteConfig("<enabled>true</enabled>" + Directory(), "<name>../qp</name>"));
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "[PacketCapture] Invalid value '../qp' for log/name: not capturing packets."),
            1u);
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "Invalid value '../qp' for log/name: not removing expired pcap files."), 1u);
}

// Each bad input adds one logged line and Reset returns without throwing: a missing directory, a
// missing configuration file and a non-numeric file count, the last two tagged
// ResetPacketSniffers.
TEST_F(PacketSniffersTest, ConfigurationErrorsAreLoggedNotThrown) {
  mSniffers.Reset(WriteConfig("<enabled>true</enabled>"));
  EXPECT_EQ(QuillTest::CountMessages(
                *mLog, "[PacketCapture] Neither packetCapture/directory nor log/directory is set. Not capturing packets."),
            1u);
  mSniffers.Reset(mConfigDir.File("missing.xml"));
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "[ResetPacketSniffers] "), 1u);
  mSniffers.Reset(WriteConfig("<enabled>true</enabled>" + Directory() + "<maxPcapFilesCount>x</maxPcapFilesCount>"));
  EXPECT_EQ(QuillTest::CountMessages(*mLog, "[ResetPacketSniffers] "), 2u);
}

}  // namespace
}  // namespace QuillProxy
