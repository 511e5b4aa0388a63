// Pieces of the host-information code that tests reach directly.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Closing every descriptor from 3 up except the kept ones, async-signal-safe.
// The fast way, close_range, can be refused by older kernels and sandboxes;
// the walk reads /proc/self/fd (false when it cannot be read); the last
// resort closes up to the open-file limit.
bool HostinfoCloseByRange(const int* keepFds, size_t numKeepFds);
bool HostinfoCloseByWalk(const int* keepFds, size_t numKeepFds);
void HostinfoCloseUpToLimit(const int* keepFds, size_t numKeepFds);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <sys/utsname.h>

#include <functional>
#include <string>

namespace HostinfoInternal {

// Where the system identification reads from; the defaults are the real
// files, the real uname and a shell for commands.
struct OSSource {
  std::string fileRoot;  // put before every file path
  // The command's output joined without line ends, or null for none.
  std::function<char*(const char* command)> runCommand;
  std::function<int(struct utsname*)> uname;
};
OSSource RealOSSource();

struct OSData {
  std::string shortName;   // valid when the result is true
  std::string fullName;
  std::string fields[8];   // in the order of detailedDataFields
  std::string detailText;  // filled whatever the result
};
bool ComputeOSData(const OSSource& source, OSData* data);

// major, minor, patch and the first number after them; false when the
// release has no number at all.
bool ParseKernelRelease(const char* release, int version[4]);

// waitpid, retried while interrupted.
pid_t WaitForChild(pid_t child, int* status);
// Reads a child's 32-bit error number from a status pipe. *got receives
// the read's result: 0 bytes (an exec closed the pipe) gives 0, 4 bytes the
// number, a failed read its errno, anything else (or a number 0) EBADMSG.
int ReadStatusPipe(int fd, ssize_t* got);

}  // namespace HostinfoInternal
#endif
