// Facts about the machine and the process from uname, /proc and libc.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "hostinfo.h"
#include "id.h"
#include "ombrix/utilityHalf.h"
#include "posix.h"
#include "strutil.h"
#include "unicodeBase.h"
#include "util.h"

namespace {

// Sizes from sysinfo and /proc/meminfo are turned into pages of this fixed size; it is not read
// from the system.
constexpr uint64_t kPageSize = 4096;

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return std::string();
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The value of match number processor + 1 of lines holding the key, or the
// last match when there are fewer.
char* CpuInfoValue(uint32_t processor, const char* key) {
  FILE* file = fopen("/proc/cpuinfo", "re");
  if (file == nullptr) {
    Warning("HOSTINFO: %s: Unable to open /proc/cpuinfo\n", "HostinfoGetCpuInfo");
    return nullptr;
  }
  std::string value;
  bool found = false;
  uint32_t matches = 0;
  char* line = nullptr;
  // Reading stops as soon as processor + 1 lines have matched; the key may appear anywhere in a
  // line that also has a colon.
  while (matches <= processor && StdIO_ReadNextLine(file, &line, 0, nullptr) == StdIO_Success) {
    const char* colon = strchr(line, ':');
    if (strstr(line, key) != nullptr && colon != nullptr) {
      value = Trim(colon + 1);
      found = true;
      ++matches;
    }
    free(line);
  }
  fclose(file);
  return found ? Util_SafeStrdup(value.c_str()) : nullptr;
}

uint64_t CachedMemoryKiB() {
  const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Warning("HOSTINFO: %s: Unable to open /proc/meminfo\n", "HostinfoGetMemInfo");
    return 0;
  }
  // One read of at most 4095 bytes leaves room for the terminator; a failed read gives empty text
  // and so 0.
  char text[4096];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  text[length > 0 ? length : 0] = '\0';
  const char* cached = strstr(text, "Cached:");
  if (cached == nullptr) {
    return 0;
  }
  cached += strlen("Cached:");
  cached += strspn(cached, " \t");
  // /proc/meminfo gives this value in kB; the caller divides it by 4 to get 4 KiB pages.
  return strtoull(cached, nullptr, 10);
}

// The /proc/uptime descriptor, -1 until the first call opens it; it then stays open for the life
// of the process.
std::atomic<int> gUptimeFd{-1};

// Seconds of the text as microseconds, or 0.
uint64_t ParseUptime(const char* text) {
  double seconds = 0;
  if (sscanf(text, "%lf", &seconds) != 1) {
    Warning("HOSTINFO: Failed to parse /proc/uptime\n");
    return 0;
  }
  // "12.34 56.78" gives 12340000; only the first number, seconds since boot, is read.
  return static_cast<uint64_t>(seconds * 1000000);
}

std::atomic<char*> gHostName{nullptr};

}  // namespace

extern "C" {

int Hostinfo_GetSystemBitness(void) {
  utsname names{};
  if (uname(&names) != 0) {
    return -1;
  }
  return strstr(names.machine, "x86_64") != nullptr || strstr(names.machine, "aarch64") != nullptr
             ? 64
             : 32;
}

int32_t Hostinfo_NumCPUs(void) {
  // Counted once; a race only counts twice.
  static std::atomic<int32_t> count{0};
  // A relaxed load is enough: the count is a plain value, and nothing else is published with it.
  int32_t known = count.load(std::memory_order_relaxed);
  if (known != 0) {
    return known;
  }
  FILE* file = fopen("/proc/cpuinfo", "re");
  if (file == nullptr) {
    return -1;
  }
  int32_t processors = 0;
  char* line = nullptr;
  while (StdIO_ReadNextLine(file, &line, 0, nullptr) == StdIO_Success) {
    processors += strncmp(line, "processor", 9) == 0;
    free(line);
  }
  fclose(file);
  // A zero count is not cached, so a later call counts again.
  if (processors == 0) {
    return -1;
  }
  count.store(processors, std::memory_order_relaxed);
  return processors;
}

char* Hostinfo_GetCpuDescription(uint32_t processor) {
  return CpuInfoValue(processor, "model name");
}

bool Hostinfo_GetRatedCpuMhz(int32_t processor, uint32_t* mhz) {
  char* value = CpuInfoValue(static_cast<uint32_t>(processor), "cpu MHz");
  if (value == nullptr) {
    return false;
  }
  double rate = 0;
  // 2399.998 rounds to 2400; text that does not parse leaves *mhz as it was.
  if (StrUtil_StrToDouble(&rate, value)) {
    *mhz = static_cast<uint32_t>(lround(rate));
  }
  free(value);
  return true;
}

void Hostinfo_GetTimeOfDay(int64_t* microseconds) {
  timeval now{};
  gettimeofday(&now, nullptr);
  *microseconds = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

uint64_t Hostinfo_SystemUpTime(void) {
  static std::atomic<bool> warnedPread{false};
  int fd = gUptimeFd.load(std::memory_order_acquire);
  if (fd < 0) {
    const int opened = open("/proc/uptime", O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
      Warning("HOSTINFO: Failed to open /proc/uptime: %s\n", Err_Errno2String(errno));
      return 0;
    }
    // Only one descriptor is published: the loser of the exchange closes its own and uses the
    // winner's, which the failed exchange loaded into fd.
    if (gUptimeFd.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) {
      fd = opened;
    } else {
      close(opened);  // another thread published its descriptor
    }
  }
  char text[256];
  // pread at offset 0 rereads the shared descriptor from the start without moving a file position,
  // so concurrent callers do not disturb each other.
  ssize_t length = pread(fd, text, sizeof text - 1, 0);
  if (length < 0) {
    // The pread failure is warned about once per process, but every failure still falls back to a
    // fresh open and read.
    if (!warnedPread.exchange(true)) {
      Warning("HOSTINFO: Failed to pread /proc/uptime: %s\n", Err_Errno2String(errno));
    }
    const int retry = open("/proc/uptime", O_RDONLY | O_CLOEXEC);
    if (retry < 0) {
      Warning("HOSTINFO: Failed to retry open /proc/uptime: %s\n", Err_Errno2String(errno));
      return 0;
    }
    length = read(retry, text, sizeof text - 1);
    close(retry);
    if (length < 0) {
      Warning("HOSTINFO: Failed to read /proc/uptime: %s\n", Err_Errno2String(errno));
      return 0;
    }
  }
  text[length] = '\0';
  return ParseUptime(text);
}

bool Hostinfo_GetLoadAverage(uint32_t* load) {
  double averages[3];
  if (getloadavg(averages, 3) != 3) {
    return false;
  }
  *load = static_cast<uint32_t>(averages[0] * 100);
  return true;
}

void Hostinfo_LogLoadAverage(void) {
  double averages[3] = {};
  if (getloadavg(averages, 3) == 3) {
    Log("LOADAVG: %.2f %.2f %.2f\n", averages[0], averages[1], averages[2]);
  }
}

void Hostinfo_LogMemUsage(void) {
  FILE* file = fopen("/proc/self/statm", "re");
  if (file == nullptr) {
    return;
  }
  char* line = nullptr;
  const StdIO_Status status = StdIO_ReadNextLine(file, &line, 0, nullptr);
  fclose(file);
  if (status != StdIO_Success) {
    return;
  }
  // Page counts beyond 2^31 happen (sanitizers reserve that much), so
  // they are read unsigned long, and only a complete line is logged.
  unsigned long values[7];
  const int read = sscanf(line, "%lu %lu %lu %lu %lu %lu %lu", &values[0], &values[1],
                          &values[2], &values[3], &values[4], &values[5], &values[6]);
  free(line);
  if (read == 7) {
    Log("RUSAGE size=%lu resident=%lu share=%lu trs=%lu lrs=%lu drs=%lu dt=%lu\n", values[0],
        values[1], values[2], values[3], values[4], values[5], values[6]);
  }
}

bool HostinfoGetLinuxMemoryInfoInPages(unsigned int* minimum, unsigned int* maximum,
                                       unsigned int* current) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) {
    return false;
  }
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const uint64_t total = static_cast<uint64_t>(info.totalram) * unit;
  // Total memory is rounded up to 32 MiB steps above 0x7FFFFFF bytes and to 8 MiB steps otherwise:
  // 1000 MiB becomes 1024 MiB, which is 262144 pages of 4096 bytes.
  const uint64_t step = total > 0x7FFFFFF ? 32ULL << 20 : 8ULL << 20;
  const uint64_t rounded = (total + step - 1) / step * step;
  *minimum = 128;
  *maximum = static_cast<unsigned int>(rounded / kPageSize);
  if (current != nullptr) {
    const uint64_t freeBytes = static_cast<uint64_t>(info.freeram) * unit;
    *current = static_cast<unsigned int>(freeBytes / kPageSize + CachedMemoryKiB() / 4);
  }
  return true;
}

bool Hostinfo_GetMemoryInfoInPages(unsigned int* minimum, unsigned int* maximum,
                                   unsigned int* current) {
  return HostinfoGetLinuxMemoryInfoInPages(minimum, maximum, current);
}

bool Hostinfo_GetSwapInfoInPages(unsigned int* total, unsigned int* free) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) {
    return false;
  }
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  if (total != nullptr) {
    *total = static_cast<unsigned int>(static_cast<uint64_t>(info.totalswap) * unit / kPageSize);
  }
  if (free != nullptr) {
    *free = static_cast<unsigned int>(static_cast<uint64_t>(info.freeswap) * unit / kPageSize);
  }
  return true;
}

char* Hostinfo_HostName(void) {
  utsname names{};
  if (uname(&names) != 0 || names.nodename[0] == '\0') {
    return nullptr;
  }
  std::string name = names.nodename;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  // The resolver's canonical name replaces the node name when it gives one; a failed lookup keeps
  // the node name.
  if (getaddrinfo(names.nodename, nullptr, &hints, &found) == 0) {
    if (found != nullptr && found->ai_canonname != nullptr) {
      name = found->ai_canonname;
    }
    freeaddrinfo(found);
  }
  // A name that is not valid UTF-8 gives null rather than a copy.
  if (!Unicode_IsStringValidUTF8(name.c_str())) {
    return nullptr;
  }
  return Util_SafeStrdup(name.c_str());
}

// Returns a string cached for the life of the process, which callers must not free. A failed
// lookup is not cached, so the next call tries again.
const char* Hostinfo_NameGet(void) {
  char* known = gHostName.load(std::memory_order_acquire);
  if (known != nullptr) {
    return known;
  }
  char* fresh = Hostinfo_HostName();
  if (fresh == nullptr) {
    return nullptr;
  }
  // When another thread published first, this copy is freed and the winner's, loaded into known by
  // the failed exchange, is returned.
  if (!gHostName.compare_exchange_strong(known, fresh, std::memory_order_acq_rel)) {
    free(fresh);
    return known;
  }
  return fresh;
}

char* Hostinfo_GetUser(void) {
  char buffer[8192];
  struct passwd entry;
  struct passwd* result = nullptr;
  // The password database entry comes first; USER is used only when the lookup fails or finds no
  // entry.
  if (Posix_Getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) == 0 &&
      result != nullptr) {
    return Util_SafeStrdup(result->pw_name);
  }
  const char* user = Posix_Getenv("USER");
  return user == nullptr ? nullptr : Util_SafeStrdup(user);
}

char* Hostinfo_GetModulePath(uint32_t privilege) {
  if (privilege > 1) {
    Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
    return nullptr;
  }
  // Privilege 0 reads the link as superuser and privilege 1 as the current user.
  const uid_t previous = privilege == 0 ? Id_BeginSuperUser() : static_cast<uid_t>(-1);
  char* path = Posix_ReadLink("/proc/self/exe");
  // errno is saved before Id_EndSuperUser so that the warning reports the readlink failure.
  const int error = errno;
  if (privilege == 0) {
    Id_EndSuperUser(previous);
  }
  if (path == nullptr) {
    Warning("HOSTINFO: %s: readlink failed: %s\n", "/proc/self/exe", Err_Errno2String(error));
  }
  return path;
}

char* Hostinfo_GetLibraryPath(void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  // The file name dladdr reports for the object holding address, as a new string; null when no
  // loaded object holds it.
  return Unicode_AllocWithLength(info.dli_fname, -1, STRING_ENCODING_DEFAULT);
}

int Hostinfo_QueryProcessExistence(int pid) {
  // Signal 0 only tests delivery. Success or EPERM (the process exists but belongs to another
  // user) gives 1, ESRCH (no such process) gives 0, and any other error gives 2.
  if (kill(pid, 0) == 0 || errno == EPERM) {
    return 1;
  }
  return errno == ESRCH ? 0 : 2;
}

}  // extern "C"
