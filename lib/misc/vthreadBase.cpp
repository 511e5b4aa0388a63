/*
 * Keeps a per-thread record of the calling thread's kernel id, name and signal nesting depth. The
 * kernel id is cached and refetched when the process id changes, so a forked child gets its own;
 * the name defaults lazily to "host-" plus that id.
 */
#include "vthreadBase.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct ThreadRecord {
  pid_t processId;
  uint32_t kernelId;
  char name[32];
  int32_t signalLevel;
};

thread_local ThreadRecord tThread{};

}  // namespace

extern "C" {

uintptr_t VThreadBase_CurID(void) { return static_cast<uintptr_t>(pthread_self()); }

uint32_t VThreadBase_GetKernelID(void) {
  const pid_t processId = getpid();
  if (tThread.processId != processId) {  // first use, or a forked child
    tThread.processId = processId;
    tThread.kernelId = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return tThread.kernelId;
}

const char* VThreadBase_CurName(void) {
  if (tThread.name[0] == '\0') {
    // Capped at 30 characters, one short of the buffer.
    snprintf(tThread.name, 31, "host-%lu", static_cast<unsigned long>(VThreadBase_GetKernelID()));
  }
  return tThread.name;
}

void VThreadBase_SetName(const char* name) {
  snprintf(tThread.name, sizeof tThread.name, "%s", name);
}

void VThreadBase_SetNamePrefix(const char* prefix) {
  snprintf(tThread.name, sizeof tThread.name, "%s-%lu", prefix,
           static_cast<unsigned long>(VThreadBase_GetKernelID()));
}

// The next VThreadBase_CurName call rebuilds the default name.
void VThreadBase_ForgetSelf(void) { tThread.name[0] = '\0'; }

// Calls nest: two entries and one exit leave the level at 1, still in a signal.
void VThreadBase_SetIsInSignal(bool entering) { tThread.signalLevel += entering ? 1 : -1; }

bool VThreadBase_IsInSignal(void) { return tThread.signalLevel > 0; }

}  // extern "C"
