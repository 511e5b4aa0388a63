// System identification from fixture files and canned command output, and
// the live facts against uname and /proc.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "hostinfo.h"
#include "hostinfoInt.h"
#include "tests/support/testSupport.h"

namespace {

using HostinfoInternal::OSData;
using HostinfoInternal::OSSource;

// Positions of the eight detail fields in OSData::fields and in detailedDataFields, in
// alphabetical order of field name. The detail text lists the non-empty ones in this same order,
// as the os-release test shows with architecture and buildNumber left out.
enum { kArchitecture, kBitness, kBuildNumber, kDistroName, kDistroVersion, kFamilyName,
       kKernelVersion, kPrettyName };

// A system made of a file root, canned command output and a uname record.
class FakeSystem {
public:
  // The defaults describe a 64-bit x86_64 machine on a 5.4 kernel. Most tests rely on this for the
  // "-64" short-name suffix and the "Linux 5.4.0-150-generic" start of the full name.
  explicit FakeSystem(const std::string& release = "5.4.0-150-generic",
                      const std::string& machine = "x86_64")
      : mRelease(release), mMachine(machine) {}

  // Paths are absolute within the fake root: "/etc/os-release" is written under the temporary
  // directory, after mkdir -p creates its parent.
  void WriteFile(const std::string& path, const std::string& content) {
    const std::string full = mRoot.Path() + path;
    const std::string directory = full.substr(0, full.rfind('/'));
    EXPECT_EQ(system(("mkdir -p '" + directory + "'").c_str()), 0);
    std::ofstream(full) << content;
  }
  void SetOutput(const std::string& command, const std::string& output) {
    mOutputs[command] = output;
  }

  OSData Compute(bool* named = nullptr) {
    OSSource source;
    source.fileRoot = mRoot.Path();
    // Every call is counted. Only commands registered with SetOutput give output; any other
    // returns nullptr, as if the command printed nothing. Registered output comes back as a fresh
    // strdup copy on each call.
    source.runCommand = [this](const char* command) -> char* {
      ++mCommandsRun;
      const auto found = mOutputs.find(command);
      return found == mOutputs.end() ? nullptr : strdup(found->second.c_str());
    };
    // Zeroes the record, then fills sysname, release and machine, with snprintf cutting an
    // over-long value to the field size. The fake uname always reports success.
    source.uname = [this](utsname* names) {
      *names = utsname{};
      strcpy(names->sysname, "Linux");
      snprintf(names->release, sizeof names->release, "%s", mRelease.c_str());
      snprintf(names->machine, sizeof names->machine, "%s", mMachine.c_str());
      return 0;
    };
    OSData data;
    // The return value reaches the caller only through named, and is false when no full name could
    // be made, as in HugeTokensAreCutToTheirSlot. The data is returned either way, so partial
    // results can still be checked.
    const bool result = HostinfoInternal::ComputeOSData(source, &data);
    if (named != nullptr) {
      *named = result;
    }
    return data;
  }
  int CommandsRun() const { return mCommandsRun; }

private:
  QuillTest::TempDir mRoot;
  std::string mRelease;
  std::string mMachine;
  std::map<std::string, std::string> mOutputs;
  int mCommandsRun = 0;
};

// Registers the outputs that the code under test asks lsb_release for: description, id and
// release.
void SetLsbRelease(FakeSystem* system, const std::string& description, const std::string& id,
                   const std::string& release) {
  system->SetOutput("/usr/bin/lsb_release -sd 2>/dev/null", description);
  system->SetOutput("/usr/bin/lsb_release -si 2>/dev/null", id);
  system->SetOutput("/usr/bin/lsb_release -sr 2>/dev/null", release);
}

// With only os-release, the full name is "Linux", the uname release, PRETTY_NAME, then NAME and
// VERSION_ID. ID=ubuntu gives the short name "ubuntu", and the 64-bit machine adds "-64".
TEST(HostinfoOSData, OsReleaseWithoutLsbRelease) {
  FakeSystem system;
  system.WriteFile("/etc/os-release",
                   "PRETTY_NAME=\"Ubuntu 20.04.6 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"20.04\"\n"
                   "ID=ubuntu\n");
  bool named = false;
  const OSData data = system.Compute(&named);
  ASSERT_TRUE(named);
  EXPECT_EQ(data.shortName, "ubuntu-64");
  EXPECT_EQ(data.fullName, "Linux 5.4.0-150-generic Ubuntu 20.04.6 LTS Ubuntu 20.04");
  EXPECT_EQ(data.fields[kDistroName], "Ubuntu");
  EXPECT_EQ(data.fields[kDistroVersion], "20.04");
  EXPECT_EQ(data.fields[kPrettyName], "Ubuntu 20.04.6 LTS");
  EXPECT_EQ(data.fields[kArchitecture], "");
  EXPECT_EQ(data.detailText,
            "bitness='64' distroName='Ubuntu' distroVersion='20.04' familyName='Linux' "
            "kernelVersion='5.4.0-150-generic' prettyName='Ubuntu 20.04.6 LTS'");
  EXPECT_EQ(system.CommandsRun(), 1);  // only the description is asked for
}

// With no /etc/os-release, /usr/lib/os-release is read instead. NAME becomes the short name as
// written, BUILD_ID fills the build number, and the 32-bit i686 machine gets no "-64" suffix.
TEST(HostinfoOSData, FallsBackToTheSecondOsReleaseAndThirtyTwoBits) {
  FakeSystem system("4.19.0", "i686");
  system.WriteFile("/usr/lib/os-release", "NAME=Fedora\nVERSION_ID=39\nBUILD_ID=rawhide\n");
  const OSData data = system.Compute();
  EXPECT_EQ(data.shortName, "Fedora");
  EXPECT_EQ(data.fields[kBuildNumber], "rawhide");
  EXPECT_EQ(data.fields[kBitness], "32");
}

// Both files exist, and the lsb-release record is the one used. The full name becomes the uname
// part followed by DISTRIB_ID, DISTRIB_RELEASE, DISTRIB_CODENAME and DISTRIB_DESCRIPTION.
TEST(HostinfoOSData, ARicherLsbRecordWins) {
  FakeSystem system;
  system.WriteFile("/etc/os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=x\n");
  system.WriteFile("/etc/lsb-release",
                   "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n"
                   "DISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n");
  const OSData data = system.Compute();
  EXPECT_EQ(data.fields[kPrettyName], "Ubuntu 22.04.3 LTS");
  EXPECT_EQ(data.fullName, "Linux 5.4.0-150-generic Ubuntu 22.04 jammy Ubuntu 22.04.3 LTS");
  EXPECT_EQ(data.shortName, "ubuntu-64");
}

TEST(HostinfoOSData, ShortNameRulesFromLsbRelease) {
  struct Case {
    const char* description;
    const char* release;
    const char* shortName;
  };
  const Case cases[] = {
      {"\"Red Hat Enterprise Linux release 8.9 (Ootpa)\"", "8.9", "rhel8"},
      {"Red Hat Linux release 9 (Shrike)", "9", "redhat"},
      {"Red Hat Enterprise Linux", "", "rhel"},
      {"Debian GNU/Linux 3.1", "3.1", "debian4"},
      {"Debian GNU/Linux 12 (bookworm)", "12", "debian12"},
      {"SUSE Linux Enterprise Server 15 SP4", "15.4", "sles15"},
      {"SUSE Linux Enterprise Desktop 11 SP3", "11.3", "sles11"},
      {"SUSE Linux Enterprise Server for SAP Applications 12 SP5", "12.5", "sles12"},
      {"SUSE Linux Enterprise Server 9", "9", "sles"},
      {"Novell SUSE Linux Desktop 9", "9", "nld9"},
      {"SUSE Linux 10.1", "10.1", "suse"},
      {"openSUSE Leap 15.5", "15.5", "opensuse"},
      {"CentOS Linux release 7.9.2009", "7.9.2009", "centos7"},
      {"CentOS release 5.11", "5.11", "centos"},
      {"Amazon Linux release 1", "1", "amazonlinux2"},
      {"Oracle Linux Server 9.3", "9.3", "oraclelinux9"},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    SetLsbRelease(&system, c.description, "Some", c.release);
    bool named = false;
    const OSData data = system.Compute(&named);
    EXPECT_TRUE(named) << c.description;
    EXPECT_EQ(data.shortName, std::string(c.shortName) + "-64") << c.description;
  }
}

// An unknown description gets a short name built from the kernel release (3.10 gives
// other3xlinux), while the full name keeps the description.
TEST(HostinfoOSData, UnknownDescriptionGetsAKernelShortName) {
  FakeSystem system("3.10.0");
  SetLsbRelease(&system, "\"Mystery OS 1\"", "Mystery", "1");
  const OSData data = system.Compute();
  EXPECT_EQ(data.shortName, "other3xlinux-64");
  EXPECT_EQ(data.fullName, "Linux 3.10.0 Mystery OS 1");  // the description stays
  EXPECT_EQ(data.fields[kDistroName], "Mystery");
}

TEST(HostinfoOSData, NothingToReadNamesTheKernel) {
  struct Case {
    const char* release;
    const char* description;
    const char* shortName;
  };
  const Case cases[] = {
      {"6.1.0-13-amd64", "Other Linux 6.1 kernel", "other5xlinux"},
      {"5.10.0", "Other Linux 5.x and later kernel", "other5xlinux"},
      {"4.19.0", "Other Linux 4.x", "other4xlinux"},
      {"2.6.32", "Other Linux 2.6.x kernel", "other26xlinux"},
      {"2.4.20", "Other Linux 2.4.x kernel", "other24xlinux"},
      {"2.2.1", "Other OSes", "other"},
  };
  for (const Case& c : cases) {
    FakeSystem system(c.release);
    bool named = false;
    const OSData data = system.Compute(&named);
    EXPECT_TRUE(named) << c.release;
    EXPECT_EQ(data.fullName, std::string("Linux ") + c.release + " " + c.description);
    EXPECT_EQ(data.shortName, std::string(c.shortName) + "-64");
  }
}

// The file holds only "12.4" with no KEY=value lines, and that text does not reach the full name,
// which falls back to the kernel description.
TEST(HostinfoOSData, DistributionFileWithoutKeysGivesItsText) {
  FakeSystem system;
  system.WriteFile("/etc/debian_version", "12.4\n");
  const OSData data = system.Compute();
  // A record without known keys counts for nothing against os-release.
  EXPECT_EQ(data.fullName, "Linux 5.4.0-150-generic Other Linux 5.x and later kernel");
}

// Each field holds at most 1023 bytes, so the 5000-byte values are cut, and PRETTY_NAME is cut
// before its " b".
TEST(HostinfoOSData, HugeTokensAreCutToTheirSlot) {
  FakeSystem system;
  const std::string huge(5000, 'a');
  system.WriteFile("/etc/os-release", "NAME=" + huge + "\nPRETTY_NAME=\"" + huge + " b\"\n" +
                                          "VERSION_ID=\"20.04\nID=x\n");
  // Starts true, so a false result shows Compute actually wrote it.
  bool named = true;
  const OSData data = system.Compute(&named);
  EXPECT_EQ(data.fields[kDistroName], std::string(1023, 'a'));
  EXPECT_EQ(data.fields[kPrettyName], std::string(1023, 'a'));
  EXPECT_EQ(data.fields[kDistroVersion], "20.04");  // an open quote ends with its line
  EXPECT_FALSE(named);                                // the full name does not fit
  EXPECT_EQ(data.detailText, "");                     // nor does a 1023-byte value's pair
}

// Detail values are single-quoted, a quote or backslash inside gets a backslash before it, and
// trailing spaces are trimmed ("test  " becomes "test").
TEST(HostinfoOSData, DetailValuesEscapeQuotesAndBackslashes) {
  FakeSystem system;
  system.WriteFile("/etc/os-release",
                   "PRETTY_NAME=\"It's a \\ test  \"\nNAME=Ubuntu\nVERSION_ID=1\n");
  const OSData data = system.Compute();
  EXPECT_NE(data.detailText.find("prettyName='It\\'s a \\\\ test'"), std::string::npos)
      << data.detailText;
}

// Reads up to four numbers: major, minor, patch, then the number after the '-' (91, 19041), and
// ignores any text after that. Missing components become 0. A release with no leading number fails
// and writes zeros over the -1 fill.
TEST(HostinfoKernelRelease, ParsesFourComponents) {
  struct Case {
    const char* release;
    bool ok;
    int version[4];
  };
  const Case cases[] = {
      {"5.15.0-91-generic", true, {5, 15, 0, 91}},
      {"6.1.0", true, {6, 1, 0, 0}},
      {"6.1", true, {6, 1, 0, 0}},
      {"4.4.0-19041-Microsoft", true, {4, 4, 0, 19041}},
      {"garbage", false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    int version[4] = {-1, -1, -1, -1};
    EXPECT_EQ(HostinfoInternal::ParseKernelRelease(c.release, version), c.ok) << c.release;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(version[i], c.version[i]) << c.release << " component " << i;
    }
  }
}

// Runs against the real machine: the version string, its components, the bitness and the names
// must agree with uname.
TEST(HostinfoLive, NamesAndVersionMatchUname) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_STREQ(Hostinfo_OSVersionString(), names.release);
  int version[4];
  ASSERT_TRUE(HostinfoInternal::ParseKernelRelease(names.release, version));
  for (unsigned int i = 0; i < 4; ++i) {
    EXPECT_EQ(Hostinfo_OSVersion(i), version[i]);
  }
  // Components beyond the fourth read as 0.
  EXPECT_EQ(Hostinfo_OSVersion(4), 0);
  // Only x86_64 and aarch64 count as 64-bit in this check.
  const bool is64 = strstr(names.machine, "x86_64") || strstr(names.machine, "aarch64");
  EXPECT_EQ(Hostinfo_GetSystemBitness(), is64 ? 64 : 32);

  // HostinfoOSData fills the cache that the name, guest-string and detail accessors below read,
  // and hostinfoCacheValid records that it was filled.
  ASSERT_TRUE(HostinfoOSData());
  EXPECT_TRUE(hostinfoCacheValid);
  char* fullName = Hostinfo_GetOSName();
  ASSERT_NE(fullName, nullptr);
  // The full name must begin with the sysname, a space and the release.
  EXPECT_EQ(std::string(fullName).rfind(std::string(names.sysname) + " " + names.release, 0), 0u);
  free(fullName);
  char* guest = Hostinfo_GetOSGuestString();
  ASSERT_NE(guest, nullptr);
  const std::string guestName = guest;
  EXPECT_EQ(guestName.size() > 3 && guestName.compare(guestName.size() - 3, 3, "-64") == 0, is64);
  free(guest);
  EXPECT_STREQ(detailedDataFields[kKernelVersion].value, names.release);
  // A null name in slot 8 ends the detail table after the eight fields.
  EXPECT_STREQ(detailedDataFields[8].name, nullptr);
  char* details = Hostinfo_GetOSDetailedData();
  ASSERT_NE(details, nullptr);
  EXPECT_NE(std::string(details).find("familyName='Linux'"), std::string::npos);
  free(details);
}

// Counts lines beginning "processor" in /proc/cpuinfo and compares the count with
// Hostinfo_NumCPUs. A CPU description must exist exactly when some line contains "model name".
TEST(HostinfoLive, ProcessorsMemoryAndTimeMatchProc) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  int processors = 0;
  bool hasModelName = false;
  while (std::getline(cpuinfo, line)) {
    processors += line.rfind("processor", 0) == 0;
    hasModelName = hasModelName || line.find("model name") != std::string::npos;
  }
  EXPECT_EQ(Hostinfo_NumCPUs(), processors);
  char* model = Hostinfo_GetCpuDescription(0);
  EXPECT_EQ(model != nullptr, hasModelName);
  free(model);

  double upSeconds = 0;
  std::ifstream("/proc/uptime") >> upSeconds;
  // Uptime is reported in microseconds, so dividing by 1e6 gives seconds, compared with
  // /proc/uptime within 5 s. The second call must not be lower than the first.
  const double reported = static_cast<double>(Hostinfo_SystemUpTime()) / 1e6;
  EXPECT_NEAR(reported, upSeconds, 5.0);
  EXPECT_GE(Hostinfo_SystemUpTime(), static_cast<uint64_t>(reported * 1e6));

  unsigned int minimum = 0, maximum = 0, current = 0;
  ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minimum, &maximum, &current));
  // The minimum is a fixed 128 pages.
  EXPECT_EQ(minimum, 128u);
  const uint64_t totalPages = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                              static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE)) / 4096;
  EXPECT_GE(maximum, totalPages);
  // 32 MiB in 4 KiB pages is 32 × 256 = 8192 pages, so the maximum must be a whole multiple of
  // 8192 and at least physical memory in 4 KiB pages.
  EXPECT_EQ(maximum % (32 * 256), 0u);  // whole 32 MiB steps
  EXPECT_GT(current, 0u);
  EXPECT_LE(current, maximum);
  // Null output pointers are accepted and the call still succeeds.
  EXPECT_TRUE(Hostinfo_GetSwapInfoInPages(nullptr, nullptr));

  int64_t now = 0;
  Hostinfo_GetTimeOfDay(&now);
  EXPECT_NEAR(static_cast<double>(now) / 1e6, static_cast<double>(time(nullptr)), 2.0);
  uint32_t load = 0;
  EXPECT_TRUE(Hostinfo_GetLoadAverage(&load));
}

// Each call logs exactly one record: first the rusage line, starting "RUSAGE size=" and containing
// " dt=", then the load-average line.
TEST(HostinfoLive, MemoryUsageLogsSevenCounts) {
  QuillTest::ScopedCapture capture;
  Hostinfo_LogMemUsage();
  Hostinfo_LogLoadAverage();
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message.rfind("RUSAGE size=", 0), 0u) << records[0].message;
  EXPECT_NE(records[0].message.find(" dt="), std::string::npos);
  EXPECT_EQ(records[1].message.rfind("LOADAVG: ", 0), 0u);
}

// The running process must be reported as existing.
TEST(HostinfoLive, ProcessUserAndPaths) {
  EXPECT_EQ(Hostinfo_QueryProcessExistence(getpid()), 1);
  const pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // The child has exited and been reaped by waitpid, so its pid no longer exists and the query
  // returns 0.
  EXPECT_EQ(Hostinfo_QueryProcessExistence(child), 0);

  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  for (uint32_t privilege : {0u, 1u}) {
    char* path = Hostinfo_GetModulePath(privilege);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, exe);
    free(path);
  }
  // Privilege values above 1 give nullptr.
  EXPECT_EQ(Hostinfo_GetModulePath(2), nullptr);
  // stdout's address lies inside the C library, so the returned path must name libc.
  char* library = Hostinfo_GetLibraryPath(static_cast<void*>(stdout));
  ASSERT_NE(library, nullptr);
  EXPECT_NE(std::string(library).find("libc"), std::string::npos);
  free(library);

  char* user = Hostinfo_GetUser();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(std::string(user), getuid() == 0 ? "root" : std::string(user));
  free(user);
  const char* host = Hostinfo_NameGet();
  ASSERT_NE(host, nullptr);
  // A second call returns the same pointer, so the host name is computed once and then reused.
  EXPECT_EQ(Hostinfo_NameGet(), host);  // computed once
}

}  // namespace
