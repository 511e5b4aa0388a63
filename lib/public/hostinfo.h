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
