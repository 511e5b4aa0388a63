// Identifying the operating system: distribution records, short names and
// the detail fields.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "hostinfo.h"
#include "hostinfoInt.h"
#include "id.h"
#include "ombrix/utilityHalf.h"
#include "posix.h"
#include "strutil.h"
#include "util.h"

extern "C" {
bool hostinfoCacheValid = false;
char hostinfoCachedOSName[128];
char hostinfoCachedOSFullName[512];
// The entries follow the Field enum order, so fields[kArchitecture] pairs with "architecture" and
// so on. The ninth entry has a null name, and HostinfoOSData's copy loop never writes it, because
// that loop stops at kFieldCount (8).
DetailedDataField detailedDataFields[9] = {
    {"architecture", ""}, {"bitness", ""},      {"buildNumber", ""},
    {"distroName", ""},   {"distroVersion", ""}, {"familyName", ""},
    {"kernelVersion", ""}, {"prettyName", ""},   {nullptr, ""},
};
// Holds the space-separated name='value' text that DetailText builds. DetailText returns an empty
// text rather than one that would not fit here with its terminator.
char hostinfoCachedDetailedData[10240];
}

namespace {

// Names this source in the Panic messages.
constexpr const char* kSourceName = "lib/misc/hostinfoOS";
// ScanValue and Cut cap every value at this many characters, and DetailText rejects any
// name='value' pair longer than this.
constexpr size_t kMaxToken = 1023;  // a value's room in its slot

// The order matches detailedDataFields. kFieldCount (8) sizes the OSData field arrays and bounds
// the copy loops.
enum Field { kArchitecture, kBitness, kBuildNumber, kDistroName, kDistroVersion, kFamilyName,
             kKernelVersion, kPrettyName, kFieldCount };

// LsbRecord tries these in order with the LSB keys. The first file that can be stat'd and fully
// read wins, even one holding none of the keys, because the read is not strict.
const char* const kDistroFiles[] = {
    "/etc/altlinux-release",   "/etc/annvix-release",     "/etc/arch-release",
    "/etc/arklinux-release",   "/etc/asianux-release",    "/etc/aurox-release",
    "/etc/blackcat-release",   "/etc/cobalt-release",     "/etc/centos-release",
    "/etc/conectiva-release",  "/etc/debian_release",     "/etc/debian_version",
    "/etc/fedora-release",     "/etc/gentoo-release",     "/etc/immunix-release",
    "/etc/knoppix_version",    "/etc/lfs-release",        "/etc/linuxppc-release",
    "/etc/mandrakelinux-release", "/etc/mandrake-release", "/etc/mandriva-release",
    "/etc/mklinux-release",    "/etc/nld-release",        "/etc/oracle-release",
    "/etc/lsb-release",        "/etc/pld-release",        "/etc/redhat-release",
    "/etc/redhat_version",     "/etc/slackware-release",  "/etc/slackware-version",
    "/etc/e-smith-release",    "/etc/release",            "/etc/sun-release",
    "/etc/novell-release",     "/etc/sles-release",       "/etc/SuSE-release",
    "/etc/tinysofa-release",   "/etc/turbolinux-release", "/etc/lsb-release",
    "/etc/ultrapenguin-release", "/etc/UnitedLinux-release", "/etc/va-release",
    "/etc/yellowdog-release",
};

// The keys of a record, in slot order.
using Keys = const char* const[4];
// Slot i of a record holds the value found for key i. The enum below names the slots.
Keys kLsbKeys = {"DISTRIB_ID=", "DISTRIB_RELEASE=", "DISTRIB_CODENAME=", "DISTRIB_DESCRIPTION="};
enum { kLsbId, kLsbRelease, kLsbCodename, kLsbDescription };
// These are looked up in os-release files. The slot order also fixes the order of the values
// joined into the record's text.
Keys kOsReleaseKeys = {"PRETTY_NAME=", "NAME=", "VERSION_ID=", "BUILD_ID="};
enum { kOsPrettyName, kOsName, kOsVersionId, kOsBuildId };

// values[i] is set when key i was found. text is either the found values joined by spaces in slot
// order, the whole file when a non-strict read found no key, or the lsb_release description.
struct DistroRecord {
  std::optional<std::string> values[4];
  std::string text;
  // Returns the number of keys found, from 0 to 4. LinuxNames compares these counts to choose
  // between the LSB and os-release sources.
  int Count() const {
    return static_cast<int>(std::count_if(std::begin(values), std::end(values),
                                          [](const auto& value) { return value.has_value(); }));
  }
};

// A text beginning with a double quote loses it and ends at the next one.
std::string Unquote(const std::string& text) {
  // Empty or unquoted text is returned unchanged.
  if (text.empty() || text[0] != '"') {
    return text;
  }
  const size_t close = text.find('"', 1);
  // For example, "abc"d has its closing quote at 4 and gives abc. Without a closing quote,
  // everything after the opening quote is kept.
  return text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
}

// The value after the key on its line: a token without white space, or
// everything between the quotes; never longer than a slot holds.
std::string ScanValue(const std::string& line, size_t start) {
  // A quoted value is taken whole: PRETTY_NAME="Debian GNU/Linux 12" with start 12 gives Debian
  // GNU/Linux 12. A missing closing quote takes the rest of the line.
  if (start < line.size() && line[start] == '"') {
    const size_t close = line.find('"', start + 1);
    const size_t end = close == std::string::npos ? line.size() : close;
    return line.substr(start + 1, std::min(end - start - 1, kMaxToken));
  }
  // An unquoted value stops at the first white space, which includes a carriage return.
  // DISTRIB_ID=Ubuntu gives Ubuntu, and a key at the end of its line gives an empty value.
  size_t end = start;
  while (end < line.size() && !isspace(static_cast<unsigned char>(line[end]))) {
    ++end;
  }
  return line.substr(start, std::min(end - start, kMaxToken));
}

// Returns nullopt when the file cannot be stat'd, is empty, or reads short. With strict set, it
// also returns nullopt when no key is present. A non-strict read with no keys returns a record
// whose text is the whole file.
std::optional<DistroRecord> ReadDistroFile(const std::string& path, Keys& keys, bool strict) {
  constexpr const char* kReader = "HostinfoReadDistroFile";
  struct stat info {};
  if (Posix_Stat(path.c_str(), &info) != 0) {
    Warning("%s: could not stat file '%s': %d\n", kReader, path.c_str(), errno);
    return std::nullopt;
  }
  if (info.st_size == 0) {
    Warning("%s: Cannot work with empty file.\n", kReader);
    return std::nullopt;
  }
  FILE* file = Posix_Fopen(path.c_str(), "r");
  std::string content;
  if (file != nullptr) {
    content.resize(static_cast<size_t>(info.st_size));
    // Shrinks the buffer to the bytes actually read, so a file that changed size since the stat
    // fails the check below.
    content.resize(fread(&content[0], 1, content.size(), file));
    fclose(file);
  }
  if (file == nullptr || content.size() != static_cast<size_t>(info.st_size)) {
    Warning("%s: could not read file '%s': %d\n", kReader, path.c_str(), errno);
    return std::nullopt;
  }
  DistroRecord record;
  // Each key is searched for separately over all lines. Only the first line that begins with the
  // key counts, so a key after leading white space is not found.
  for (size_t slot = 0; slot < 4; ++slot) {
    const std::string key = keys[slot];
    for (size_t start = 0; start < content.size();) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) {
        end = content.size();
      }
      const std::string line = content.substr(start, end - start);
      // Skips past the newline. A last line without a newline ends the loop because start then
      // passes the size.
      start = end + 1;
      if (line.compare(0, key.size(), key) == 0) {
        const std::string value = ScanValue(line, key.size());
        record.values[slot] = value;
        // The text collects values in key order, not file order, joined by single spaces.
        record.text += record.text.empty() ? value : " " + value;
        break;
      }
    }
  }
  if (record.Count() == 0) {
    if (strict) {
      return std::nullopt;
    }
    record.text = content;
  }
  return record;
}

// Prefers the lsb_release command and falls back to the distro files. Only the description's
// success decides which path is taken.
std::optional<DistroRecord> LsbRecord(const HostinfoInternal::OSSource& source) {
  const auto run = [&source](const char* command) -> std::optional<std::string> {
    // runCommand gives a malloc'd string or nullptr. The string is unquoted and then freed here.
    char* output = source.runCommand(command);
    if (output == nullptr) {
      return std::nullopt;
    }
    std::string text = Unquote(output);
    free(output);
    return text;
  };
  // The id and the release may still be missing, and the codename is never set, so a record from
  // the command has a Count of 1 to 3.
  if (const auto description = run("/usr/bin/lsb_release -sd 2>/dev/null")) {
    DistroRecord record;
    record.text = *description;
    record.values[kLsbId] = run("/usr/bin/lsb_release -si 2>/dev/null");
    record.values[kLsbRelease] = run("/usr/bin/lsb_release -sr 2>/dev/null");
    record.values[kLsbDescription] = *description;
    return record;
  }
  // These reads are non-strict, so a listed file without the keys still yields a record with Count
  // 0 holding the file's whole text.
  for (const char* file : kDistroFiles) {
    if (auto record = ReadDistroFile(source.fileRoot + file, kLsbKeys, false)) {
      return record;
    }
  }
  return std::nullopt;
}

std::optional<DistroRecord> OsReleaseRecord(const HostinfoInternal::OSSource& source) {
  // The read is strict: a file counts only when at least one key is found in it. /etc is tried
  // before /usr/lib.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto record = ReadDistroFile(source.fileRoot + file, kOsReleaseKeys, true)) {
      return record;
    }
  }
  return std::nullopt;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// For example, WithVersion("centos", 7) gives "centos7".
std::string WithVersion(const char* name, unsigned int version) {
  return std::string(name) + std::to_string(version);
}

// The description arrives already lowercased by ShortNameFor. For example, "suse linux enterprise
// server 15 sp4" matches the "server 15" row and gives sles15.
std::string SuseName(const std::string& description) {
  const bool enterprise = Contains(description, "enterprise");
  if (enterprise) {
    static const struct {
      const char* text;
      const char* name;
    } kEnterprise[] = {
        {"desktop 10", "sles10"}, {"desktop 11", "sles11"}, {"desktop 12", "sles12"},
        {"desktop 15", "sles15"}, {"desktop 16", "sles16"}, {"server 10", "sles10"},
        {"server 11", "sles11"},  {"server 12", "sles12"},  {"server 15", "sles15"},
        {"server 16", "sles16"},  {"server for sap applications 12", "sles12"},
    };
    // The rows are tried in order and the first contained text wins.
    for (const auto& row : kEnterprise) {
      if (Contains(description, row.text)) {
        return row.name;
      }
    }
  }
  // This is reached for non-enterprise text and for enterprise text that matched no row.
  if (Contains(description, "sun")) {
    return "sjds";
  }
  if (Contains(description, "novell")) {
    return "nld9";
  }
  return enterprise ? "sles" : "suse";
}

// Tells how a matched row becomes a short name. kName returns the row's name, and the other rules
// build the name from the version number or, for kSuse, from the description.
enum class Rule { kName, kAmazon, kAsianux, kCentos, kDebian, kRedHat, kOracle, kSuse };

// Returns the short name of the first row whose text occurs in the lowercased description, or
// nullopt when no row matches. Row order matters: "red hat" comes before "enterprise linux", so
// Red Hat Enterprise Linux takes the kRedHat rule.
std::optional<std::string> ShortNameFor(const std::string& descriptionText, const char* version) {
  unsigned int number = 0;
  const char* digits = version;
  // Without a version, the number is parsed from the first digit in the description. When there is
  // no digit, the pointer lands on the terminator.
  if (digits == nullptr) {
    digits = descriptionText.c_str() + std::min(descriptionText.find_first_of("0123456789"),
                                                descriptionText.size());
  }
  // A failed parse leaves the number at 0, which each rule below treats as unknown or low.
  if (!StrUtil_DecimalStrToUint(&number, &digits)) {
    number = 0;
  }
  static const struct {
    const char* text;
    Rule rule;
    const char* name;
  } kRows[] = {
      {"amazon", Rule::kAmazon, nullptr},
      {"annvix", Rule::kName, "Annvix"},
      {"arch", Rule::kName, "Arch"},
      {"arklinux", Rule::kName, "Arklinux"},
      {"asianux", Rule::kAsianux, nullptr},
      {"aurox", Rule::kName, "Aurox"},
      {"black cat", Rule::kName, "BlackCat"},
      {"centos", Rule::kCentos, nullptr},
      {"cobalt", Rule::kName, "Cobalt"},
      {"conectiva", Rule::kName, "Conectiva"},
      {"debian", Rule::kDebian, nullptr},
      {"red hat", Rule::kRedHat, nullptr},
      {"enterprise linux", Rule::kOracle, nullptr},
      {"fedora", Rule::kName, "Fedora"},
      {"gentoo", Rule::kName, "Gentoo"},
      {"immunix", Rule::kName, "Immunix"},
      {"linux-from-scratch", Rule::kName, "Linux-From-Scratch"},
      {"linux-ppc", Rule::kName, "Linux-PPC"},
      {"mandrake", Rule::kName, "mandrake"},
      {"mandriva", Rule::kName, "mandriva"},
      {"mklinux", Rule::kName, "MkLinux"},
      {"opensuse", Rule::kName, "opensuse"},
      {"oracle", Rule::kOracle, nullptr},
      {"pld", Rule::kName, "PLD"},
      {"slackware", Rule::kName, "Slackware"},
      {"sme server", Rule::kName, "SMEServer"},
      {"suse", Rule::kSuse, nullptr},
      {"tiny sofa", Rule::kName, "Tiny Sofa"},
      {"turbolinux", Rule::kName, "turbolinux"},
      {"ubuntu", Rule::kName, "ubuntu"},
      {"ultra penguin", Rule::kName, "UltraPenguin"},
      {"united linux", Rule::kName, "UnitedLinux"},
      {"va linux", Rule::kName, "VALinux"},
      {"korvan glimmer", Rule::kName, "korvan-glimmer"},
      {"yellow dog", Rule::kName, "Yellow Dog"},
  };
  const std::string description = Lower(descriptionText);
  for (const auto& row : kRows) {
    if (!Contains(description, row.text)) {
      continue;
    }
    // Every Rule has a case, so the first row that matches always returns.
    switch (row.rule) {
      case Rule::kName: return std::string(row.name);
      // The version is raised to at least 2, so any number below 2 gives amazonlinux2.
      case Rule::kAmazon: return WithVersion("amazonlinux", std::max(number, 2u));
      case Rule::kAsianux: return number > 2 ? WithVersion("asianux", number) : "asianux";
      case Rule::kCentos: return number > 5 ? WithVersion("centos", number) : "centos";
      // Versions below 5 map to debian4. For example, 3 gives debian4 and 12 gives debian12.
      case Rule::kDebian: return number > 4 ? WithVersion("debian", number) : "debian4";
      case Rule::kRedHat:
        if (!Contains(description, "enterprise")) {
          return std::string("redhat");
        }
        // For example, "red hat enterprise linux server release 7.9" with number 7 gives rhel7.
        // Red Hat text without "enterprise" gives plain redhat.
        return number == 0 ? "rhel" : WithVersion("rhel", number);
      case Rule::kOracle: return number == 0 ? "oraclelinux" : WithVersion("oraclelinux", number);
      case Rule::kSuse: return SuseName(description);
    }
  }
  return std::nullopt;
}

// Names by kernel version alone, for systems that say nothing else.
void KernelVersionNames(const char* release, std::string* description, std::string* shortName) {
  int version[4] = {};
  HostinfoInternal::ParseKernelRelease(release, version);
  const int major = version[0];
  const int minor = version[1];
  if (major == 1 || (major == 2 && minor < 4)) {
    *description = "Other OSes";
    *shortName = "other";
  } else if (major == 2 && minor < 6) {
    *description = "Other Linux 2.4.x kernel";
    *shortName = "other24xlinux";
  } else if (major == 2) {
    *description = "Other Linux 2.6.x kernel";
    *shortName = "other26xlinux";
  } else if (major == 3) {
    *description = "Other Linux 3.x kernel";
    *shortName = "other3xlinux";
  } else if (major == 4) {
    *description = "Other Linux 4.x";
    *shortName = "other4xlinux";
  } else if (major == 5) {
    *description = "Other Linux 5.x and later kernel";
    *shortName = "other5xlinux";
  } else {
    *description = "Other Linux " + std::to_string(major) + "." + std::to_string(minor) + " kernel";
    *shortName = "other5xlinux";
  }
}

// Truncates the text to kMaxToken characters.
std::string Cut(const std::string& text) { return text.substr(0, kMaxToken); }

// Chooses the LSB or the os-release record, fills detail fields from it, and builds the full and
// short names. Returns false only when a name is too long for its cache buffer.
bool LinuxNames(const HostinfoInternal::OSSource& source, const utsname& names, bool is64,
                HostinfoInternal::OSData* data) {
  const std::optional<DistroRecord> lsb = LsbRecord(source);
  const std::optional<DistroRecord> osRelease = OsReleaseRecord(source);
  // A missing record counts as -1, so it never beats a record that is present.
  const int lsbCount = lsb ? lsb->Count() : -1;
  const int osReleaseCount = osRelease ? osRelease->Count() : -1;
  std::string description;
  std::optional<std::string> shortName;
  // A field is overwritten only when the value is present. Otherwise ComputeOSData's default
  // stays, such as the sysname in kDistroName.
  const auto fill = [data](Field field, const std::optional<std::string>& value) {
    if (value) {
      data->fields[field] = Cut(*value);
    }
  };
  // LSB wins only with at least one key and strictly more keys than os-release, so ties go to
  // os-release. A non-strict LSB record with Count 0 never wins.
  if (lsbCount > std::max(osReleaseCount, 0)) {
    fill(kDistroName, lsb->values[kLsbId]);
    fill(kDistroVersion, lsb->values[kLsbRelease]);
    fill(kPrettyName, lsb->values[kLsbDescription]);
    description = lsb->text;
    const auto& release = lsb->values[kLsbRelease];
    shortName = ShortNameFor(description, release ? release->c_str() : nullptr);
  } else if (osReleaseCount >= 1) {
    fill(kPrettyName, osRelease->values[kOsPrettyName]);
    fill(kDistroName, osRelease->values[kOsName]);
    fill(kDistroVersion, osRelease->values[kOsVersionId]);
    fill(kBuildNumber, osRelease->values[kOsBuildId]);
    description = osRelease->text;
    const auto& version = osRelease->values[kOsVersionId];
    // For example, PRETTY_NAME="Debian GNU/Linux 12 (bookworm)", NAME="Debian GNU/Linux" and
    // VERSION_ID="12" give the text "Debian GNU/Linux 12 (bookworm) Debian GNU/Linux 12" and the
    // short name debian12.
    shortName = ShortNameFor(description, version ? version->c_str() : nullptr);
  }
  // This runs when no record was chosen or the chosen text matched no row; the short name then
  // comes from the kernel version.
  if (!shortName) {
    std::string kernelDescription;
    std::string kernelShortName;
    KernelVersionNames(names.release, &kernelDescription, &kernelShortName);
    // This holds exactly when neither record was chosen above. A chosen record's text stays as the
    // description even when the short name comes from the kernel.
    if (osReleaseCount < 1 && lsbCount <= std::max(osReleaseCount, 0)) {
      description = kernelDescription;
    }
    shortName = kernelShortName;
  }
  // For example, "Linux 6.1.0 " followed by the record text.
  data->fullName = std::string(names.sysname) + " " + names.release + " " + description;
  data->shortName = *shortName + (is64 ? "-64" : "");
  // The limits keep room for the terminator in the 512- and 128-byte cache buffers.
  if (data->fullName.size() > 511 || data->shortName.size() > 127) {
    Warning("%s: Error: buffer too small\n", "HostinfoLinux");
    return false;
  }
  return true;
}

// Only FreeBSD and SunOS are named; any other system returns false, so its names are never
// published.
bool OtherUnixNames(const utsname& names, bool is64, HostinfoInternal::OSData* data) {
  data->fullName = std::string(names.sysname) + " " + names.release;
  const char* warner;
  if (strstr(names.sysname, "FreeBSD") != nullptr) {
    warner = "HostinfoBSD";
    const int major = atoi(names.release);
    // FreeBSD 10 and earlier give plain freeBSD. For example, "13.2-RELEASE" gives atoi 13, so
    // freeBSD13.
    data->shortName = major > 10 ? WithVersion("freeBSD", static_cast<unsigned int>(major))
                                 : std::string("freeBSD");
  } else if (strstr(names.sysname, "SunOS") != nullptr) {
    warner = "HostinfoSun";
    char minor[3] = "";
    // Takes up to two digits after "5.", so "5.11" gives solaris11. A release not starting with
    // "5." followed by a digit returns false.
    if (sscanf(names.release, "5.%2[0-9]", minor) != 1) {
      return false;
    }
    data->shortName = std::string("solaris") + minor;
  } else {
    return false;
  }
  data->shortName += is64 ? "-64" : "";
  if (data->fullName.size() > 511 || data->shortName.size() > 127) {
    Warning("%s: Error: buffer too small\n", warner);
    return false;
  }
  return true;
}

// name='value' pairs; a value's "'" and "\" are escaped.
std::string DetailText(const std::string (&fields)[kFieldCount]) {
  std::string text;
  for (int field = 0; field < kFieldCount; ++field) {
    if (fields[field].empty()) {
      continue;
    }
    std::string value;
    for (char c : fields[field]) {
      if (c == '\'' || c == '\\') {
        value += '\\';
      }
      value += c;
    }
    while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) {
      value.pop_back();
    }
    const std::string pair = std::string(detailedDataFields[field].name) + "='" + value + "'";
    // The 1 counts the separating space, and >= keeps room for the terminator. Either limit
    // failing empties the whole text, not just this pair.
    if (pair.size() > 1023 || text.size() + 1 + pair.size() >= sizeof hostinfoCachedDetailedData) {
      Warning("%s: Error: detailed data field too large\n", "HostinfoOSDetailedData");
      return std::string();
    }
    text += text.empty() ? pair : " " + pair;
  }
  return text;
}

// Returns the command's output collected line by line into one malloc'd string that the caller
// frees. Returns nullptr when popen fails, a read error stops the loop, or there is no output.
char* ReadCommandOutput(const char* command) {
  // Run as the real user: the command need not run with root's rights.
  const uid_t effective = geteuid();
  // Rights are dropped only when the effective user is root, and they are regained before the
  // return on every path.
  const bool wasRoot = effective == 0;
  if (wasRoot) {
    Id_EndSuperUser(getuid());
  }
  char* output = nullptr;
  FILE* stream = Posix_Popen(command, "r");
  if (stream == nullptr) {
    Warning("Unable to get output of command \"%s\"\n", command);
  } else {
    DynBuf joined;
    DynBuf_Init(&joined);
    char* line = nullptr;
    size_t length = 0;
    StdIO_Status status;
    // The reader allocates each line and it is freed after appending. The loop ends at EOF or on
    // an error.
    while ((status = StdIO_ReadNextLine(stream, &line, 0, &length)) == StdIO_Success) {
      DynBuf_SafeAppend(&joined, line, length);
      free(line);
    }
    pclose(stream);
    // Output is kept only when reading reached EOF, so an error discards partial output.
    if (status == StdIO_EOF && DynBuf_GetSize(&joined) > 0) {
      output = DynBuf_DetachString(&joined);
    }
    DynBuf_Destroy(&joined);
  }
  if (wasRoot) {
    Id_BeginSuperUser();
  }
  return output;
}

// A spin lock around PublishNames' copy; waiters just spin on it.
std::atomic<bool> gCacheLock{false};

// Only the first publisher writes. Later calls see the flag and leave the buffers alone. The flag
// is stored with release after the copies, so CachedCopy's acquire load sees complete strings.
void PublishNames(const HostinfoInternal::OSData& data) {
  while (gCacheLock.exchange(true, std::memory_order_acquire)) {
  }
  if (!__atomic_load_n(&hostinfoCacheValid, __ATOMIC_ACQUIRE)) {
    Str_Strcpy(hostinfoCachedOSName, data.shortName.c_str(), sizeof hostinfoCachedOSName);
    std::string fullName = data.fullName;
    // At most one trailing newline is removed.
    if (!fullName.empty() && fullName.back() == '\n') {
      fullName.pop_back();
    }
    Str_Strcpy(hostinfoCachedOSFullName, fullName.c_str(), sizeof hostinfoCachedOSFullName);
    __atomic_store_n(&hostinfoCacheValid, true, __ATOMIC_RELEASE);
  }
  gCacheLock.store(false, std::memory_order_release);
}

// A copy of a cached name, computing the names first if needed.
char* CachedCopy(const char* cached) {
  // When naming fails, HostinfoOSData returns false and this returns nullptr. That includes the
  // detailed data, even though it was already copied.
  if (!__atomic_load_n(&hostinfoCacheValid, __ATOMIC_ACQUIRE) && !HostinfoOSData()) {
    return nullptr;
  }
  // The caller owns and frees the copy.
  return Util_SafeStrdup(cached);
}

struct KernelVersion {
  // Holds up to 65 characters of uname's release string; numbers holds the values
  // ParseKernelRelease gives for it.
  char release[66];
  int numbers[4];
};

// Published once and never freed after publication, so returned references stay valid.
std::atomic<KernelVersion*> gKernelVersion{nullptr};

// Builds the version on first use. Concurrent first callers may each build one; compare_exchange
// keeps the first and the others free theirs. Panics when uname or parsing fails.
const KernelVersion& CurrentKernelVersion() {
  KernelVersion* current = gKernelVersion.load(std::memory_order_acquire);
  if (current != nullptr) {
    return *current;
  }
  constexpr const char* kInit = "HostinfoOSVersionInit";
  auto* version = static_cast<KernelVersion*>(Util_SafeCalloc(1, sizeof(KernelVersion)));
  utsname names{};
  if (uname(&names) != 0) {
    Warning("%s: unable to get host OS version (uname): %s\n", kInit, Err_Errno2String(errno));
    Panic("NOT_IMPLEMENTED %s:%d\n", kSourceName, __LINE__);
  }
  // snprintf truncates a longer release to fit the 66-byte buffer.
  snprintf(version->release, sizeof version->release, "%s", names.release);
  if (!HostinfoInternal::ParseKernelRelease(version->release, version->numbers)) {
    Warning("%s: unable to parse host OS version string: %s\n", kInit, version->release);
    Panic("NOT_IMPLEMENTED %s:%d\n", kSourceName, __LINE__);
  }
  // On failure, compare_exchange loads the winner's pointer into current, which is then returned.
  if (!gKernelVersion.compare_exchange_strong(current, version, std::memory_order_acq_rel)) {
    free(version);  // another thread published first
    return *current;
  }
  return *version;
}

}  // namespace

namespace HostinfoInternal {

// With an empty fileRoot, the distro paths are the real absolute ones. Another OSSource can
// redirect file reads, commands and uname.
OSSource RealOSSource() { return OSSource{"", ReadCommandOutput, ::uname}; }

// Reads up to three dot-separated numbers, then takes the first digit run after the third as
// version[3]; unfilled entries become 0. Returns true when at least the first number parsed. For
// example, "5.15.0-91-generic" gives {5,15,0,91}, "6.1" gives {6,1,0,0}, and "abc" gives zeros and
// false.
bool ParseKernelRelease(const char* release, int version[4]) {
  const char* cursor = release;
  int found = 0;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    const long value = strtol(cursor, &end, 10);
    // The isdigit check rejects the leading sign or white space that strtol would accept.
    if (end == cursor || !isdigit(static_cast<unsigned char>(*cursor))) {
      break;
    }
    version[i] = static_cast<int>(value);
    found = i + 1;
    cursor = end;
    if (i < 2) {
      if (*cursor != '.') {
        break;
      }
      ++cursor;
    }
  }
  for (int i = found; i < 4; ++i) {
    version[i] = 0;
  }
  if (found == 3) {
    const char* digit = cursor + strcspn(cursor, "0123456789");
    if (*digit != '\0') {
      version[3] = static_cast<int>(strtol(digit, nullptr, 10));
    }
  }
  return found > 0;
}

// A uname failure returns before any field is set. Only x86_64 and aarch64 machine names count as
// 64-bit. The detail text is built even when naming fails.
bool ComputeOSData(const OSSource& source, OSData* data) {
  utsname names{};
  if (source.uname(&names) != 0) {
    Warning("%s: uname failed %d\n", "HostinfoOSData", errno);
    return false;
  }
  const bool is64 = strstr(names.machine, "x86_64") != nullptr ||
                    strstr(names.machine, "aarch64") != nullptr;
  data->fields[kFamilyName] = Cut(names.sysname);
  // The sysname is only a default; a chosen distro record overwrites it.
  data->fields[kDistroName] = Cut(names.sysname);
  data->fields[kKernelVersion] = Cut(names.release);
  data->fields[kBitness] = is64 ? "64" : "32";
  const bool named = strstr(names.sysname, "Linux") != nullptr
                         ? LinuxNames(source, names, is64, data)
                         : OtherUnixNames(names, is64, data);
  data->detailText = DetailText(data->fields);
  return named;
}

}  // namespace HostinfoInternal

extern "C" {

// The detail fields and detail text are always copied, but names are published only on success. A
// true return means the name cache is valid.
bool HostinfoOSData(void) {
  HostinfoInternal::OSData data;
  const bool named = HostinfoInternal::ComputeOSData(HostinfoInternal::RealOSSource(), &data);
  // Written without a lock: computed before concurrent use.
  for (int field = 0; field < kFieldCount; ++field) {
    // Copies the eight fields, truncating each to its value buffer's size.
    Str_Strcpy(detailedDataFields[field].value, data.fields[field].c_str(),
               sizeof detailedDataFields[field].value);
  }
  Str_Strcpy(hostinfoCachedDetailedData, data.detailText.c_str(),
             sizeof hostinfoCachedDetailedData);
  if (named) {
    PublishNames(data);
  }
  return named;
}

// The caller frees the result. It is nullptr when the names cannot be computed.
char* Hostinfo_GetOSName(void) { return CachedCopy(hostinfoCachedOSFullName); }

char* Hostinfo_GetOSGuestString(void) { return CachedCopy(hostinfoCachedOSName); }

char* Hostinfo_GetOSDetailedData(void) { return CachedCopy(hostinfoCachedDetailedData); }

// Indexes 0 to 3 select the numbers ParseKernelRelease produced; any larger index gives 0.
int Hostinfo_OSVersion(unsigned int index) {
  return index > 3 ? 0 : CurrentKernelVersion().numbers[index];
}

// The string stays valid for the life of the process.
const char* Hostinfo_OSVersionString(void) { return CurrentKernelVersion().release; }

}  // extern "C"
