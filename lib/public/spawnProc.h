// Starting a program with an exact set of inherited descriptors.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// args[0] is also the program path (no PATH search); env null keeps the
// caller's environment. fdMap[k] is the caller's descriptor that becomes
// descriptor k in the child; nothing else is inherited. workingDirFd -1,
// uid -1 and gid -1 leave those as they are; a uid or gid changes the real,
// effective and saved ids (and a gid the supplementary groups to it alone).
// With pid the caller gets the running child to reap; without it the
// program runs detached. Returns 0, or -1 with errno (EILSEQ for text the
// current encoding cannot hold, the child's own errno for a failed set-up
// or exec, EBADMSG for a garbled report).
int SpawnProc_Spawn(char* const* args, char* const* env, int workingDirFd, const int32_t* fdMap,
                    uint32_t mapLength, int32_t uid, int32_t gid, bool newSession, pid_t* pid);
// pipe2 with close-on-exec on both ends.
int SpawnProc_CreatePipe(int fds[2]);
// Clears (inherit) or sets close-on-exec; 0 or the failing fcntl result.
int SpawnProcInheritFileHandle(int fd, bool inherit);

#ifdef __cplusplus
}
#endif
