// Facts about the host and its clocks; starting daemons and child
// programs.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Nanoseconds of the monotonic clock.
int64_t Hostinfo_SystemTimerNS(void);

// The operating system's names, filled once by HostinfoOSData; read them
// only when hostinfoCacheValid is set.
extern bool hostinfoCacheValid;
extern char hostinfoCachedOSName[128];      // short, e.g. "ubuntu-64"
extern char hostinfoCachedOSFullName[512];  // system, release and description

typedef struct DetailedDataField {
  const char* name;  // null ends the table
  char value[1024];
} DetailedDataField;
// architecture, bitness, buildNumber, distroName, distroVersion,
// familyName, kernelVersion, prettyName, then the end.
extern DetailedDataField detailedDataFields[9];
// The non-empty fields as name='value' separated by spaces.
extern char hostinfoCachedDetailedData[10240];

// Identifies the system and fills the caches above; true on success.
bool HostinfoOSData(void);
// Copies of the cached texts, computed first if needed; null on failure.
char* Hostinfo_GetOSName(void);
char* Hostinfo_GetOSGuestString(void);
char* Hostinfo_GetOSDetailedData(void);

// Component 0 to 3 of the kernel release (major, minor, patch, then the
// first number after them); 0 above 3.
int Hostinfo_OSVersion(unsigned int index);
const char* Hostinfo_OSVersionString(void);
// 64 or 32; -1 when uname fails.
int Hostinfo_GetSystemBitness(void);

// Processors in /proc/cpuinfo, counted once; -1 when unknown.
int32_t Hostinfo_NumCPUs(void);
// The "model name" of the processor; null when not found.
char* Hostinfo_GetCpuDescription(uint32_t processor);
// The "cpu MHz" of the processor, rounded; false when not found.
bool Hostinfo_GetRatedCpuMhz(int32_t processor, uint32_t* mhz);

// Microseconds since the epoch.
void Hostinfo_GetTimeOfDay(int64_t* microseconds);
// Microseconds since boot; 0 on failure.
uint64_t Hostinfo_SystemUpTime(void);
// The one-minute load average times 100.
bool Hostinfo_GetLoadAverage(uint32_t* load);
void Hostinfo_LogLoadAverage(void);
void Hostinfo_LogMemUsage(void);
// In 4 KiB pages; current (may be null) is free plus cached memory.
bool Hostinfo_GetMemoryInfoInPages(unsigned int* minimum, unsigned int* maximum,
                                   unsigned int* current);
bool HostinfoGetLinuxMemoryInfoInPages(unsigned int* minimum, unsigned int* maximum,
                                       unsigned int* current);
// Either output may be null.
bool Hostinfo_GetSwapInfoInPages(unsigned int* total, unsigned int* free);

// The host name, computed once and kept for the process's life.
const char* Hostinfo_NameGet(void);
// A new string: the official name of the node, or the node name itself.
char* Hostinfo_HostName(void);
// A new string: the real user's name, else $USER, else null.
char* Hostinfo_GetUser(void);
// The running executable's path; privilege 0 reads it as root, 1 as is.
char* Hostinfo_GetModulePath(uint32_t privilege);
// The file of the loaded object containing address; null when unknown.
char* Hostinfo_GetLibraryPath(void* address);
// 1 when the process exists, 0 when not, 2 when that cannot be told.
int Hostinfo_QueryProcessExistence(int pid);

enum {
  HOSTINFO_DAEMONIZE_NOCHDIR = 1,  // keep the working directory
  HOSTINFO_DAEMONIZE_NOCLOSE = 2,  // no new session, standard streams kept
  HOSTINFO_DAEMONIZE_EXIT = 4,     // the caller ends with status 0 on success
  HOSTINFO_DAEMONIZE_LOCKPID = 8,  // the daemon holds an exclusive lock on the PID file
};

// Starts the program (no PATH search) detached, with the clean state of
// Hostinfo_ResetProcessState, keeping the listed descriptors. With a PID
// file, the daemon writes its pid there. Returns after the exec succeeded;
// on failure errno says why and the PID file is removed.
bool Hostinfo_Daemonize(const char* path, char* const* args, int flags, const char* pidPath,
                        const int* keepFds, size_t numKeepFds);
// For a freshly forked child: stops interval timers, resets every signal
// action, closes descriptors above 2 but the kept ones, raises the
// address-space limit and drops a raised I/O privilege level.
void Hostinfo_ResetProcessState(const int* keepFds, size_t numKeepFds);
// Runs the program (PATH searched) in a child with a clean state; a child
// that cannot exec ends with status 127. Without wait returns 0; with wait
// the raw wait status, or -1 with errno when the child cannot be waited
// for or started. A null path returns 1.
int Hostinfo_Execute(const char* path, char* const* args, bool wait, const int* keepFds,
                     size_t numKeepFds);

#ifdef __cplusplus
}
#endif
