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
namespace HostinfoInternal {

// waitpid, retried while interrupted.
pid_t WaitForChild(pid_t child, int* status);
// Reads a child's 32-bit error number from a status pipe. *got receives
// the read's result: 0 bytes (an exec closed the pipe) gives 0, 4 bytes the
// number, a failed read its errno, anything else (or a number 0) EBADMSG.
int ReadStatusPipe(int fd, ssize_t* got);

}  // namespace HostinfoInternal
#endif
