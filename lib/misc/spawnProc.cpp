/*
 * Starts a program in a forked child with a chosen descriptor layout, working directory, ids and
 * session. SpawnProc_Spawn converts the lists, opens a close-on-exec status pipe and forks.
 * RunChild performs each step in turn; on the first failure it writes errno as an int32 into the
 * pipe and exits. A successful execve closes the pipe's write end, so the parent reads end of pipe
 * with no error written. When no pid is requested, the child forks again and exits, and only the
 * grandchild goes on.
 */
#include "spawnProc.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "hostinfo.h"
#include "hostinfoInt.h"
#include "id.h"
#include "unicodeBase.h"

extern char** environ;

namespace {

void FreeList(char** list) {
  if (list == nullptr) {
    return;
  }
  for (char** entry = list; *entry != nullptr; ++entry) {
    free(*entry);
  }
  free(list);
}

// Owns the argument and environment lists in the current encoding.
class ConvertedLists {
public:
  ConvertedLists(char* const* args, char* const* env)
      : mArgs(Unicode_GetAllocList(args, -1, STRING_ENCODING_DEFAULT)),
        mEnv(env == nullptr ? nullptr : Unicode_GetAllocList(env, -1, STRING_ENCODING_DEFAULT)),
        mOk(mArgs != nullptr && mArgs[0] != nullptr && (env == nullptr || mEnv != nullptr)) {}
  ~ConvertedLists() {
    FreeList(mArgs);
    FreeList(mEnv);
  }
  ConvertedLists(const ConvertedLists&) = delete;
  ConvertedLists& operator=(const ConvertedLists&) = delete;

  bool Ok() const { return mOk; }
  char* const* Args() const { return mArgs; }
  char* const* Env() const { return mEnv != nullptr ? mEnv : environ; }

private:
  char** mArgs;
  char** mEnv;
  bool mOk;
};

struct SpawnRequest {
  const ConvertedLists* lists;
  int workingDirFd;
  std::vector<int>* map;  // with the status pipe as the last entry
  const std::vector<int>* keep;
  int32_t uid;
  int32_t gid;
  bool newSession;
  bool detached;
};

// Moves map[k] onto descriptor k for every k. Sources below their target
// are first copied out of the way, so no dup2 overwrites a source still
// needed.
int ArrangeDescriptors(std::vector<int>& map) {
  const int count = static_cast<int>(map.size());
  for (int k = 0; k < count; ++k) {
    if (map[k] < k) {
      // F_DUPFD_CLOEXEC gives the lowest free number at or above k, marked close-on-exec so the
      // spare copy ends at exec. Example: map {1, 0} becomes {1, 3} with 3 standing for any free
      // number, then dup2(1, 0) and dup2(3, 1) run; without this pass, the first dup2 would close
      // 0 before it was copied.
      const int moved = fcntl(map[k], F_DUPFD_CLOEXEC, k);
      if (moved < 0) {
        return errno;
      }
      map[k] = moved;
    }
  }
  for (int k = 0; k < count; ++k) {
    if (map[k] != k) {
      if (dup2(map[k], k) < 0) {
        return errno;
      }
    } else if (SpawnProcInheritFileHandle(k, true) != 0) {
      return errno;
    }
  }
  // The status pipe must close on exec, or the caller never sees success.
  return SpawnProcInheritFileHandle(count - 1, false) != 0 ? errno : 0;
}

int DropToIds(int32_t uid, int32_t gid) {
  // Groups change first, while the process may still hold the privilege that a uid change gives
  // up; -1 leaves either id as it is.
  if (gid != -1) {
    const gid_t group = static_cast<gid_t>(gid);
    if (Id_SetRESGid(group, group, group) != 0 ||
        syscall(SYS_setgroups, 1, &group) != 0) {
      return errno;
    }
  }
  if (uid != -1) {
    const uid_t user = static_cast<uid_t>(uid);
    if (Id_SetRESUid(user, user, user) != 0) {
      return errno;
    }
  }
  return 0;
}

// The child's side: never returns.
[[noreturn]] void RunChild(const SpawnRequest& request, int readFd) {
  std::vector<int>& map = *request.map;
  int statusFd = map.back();
  close(readFd);
  int error = 0;
  if (request.workingDirFd >= 0 && fchdir(request.workingDirFd) != 0) {
    error = errno;
  }
  if (error == 0 && request.detached) {
    // The intermediate child exits at once with its copy of the status pipe closed, so only the
    // grandchild can report or exec.
    const pid_t grandchild = fork();
    if (grandchild < 0) {
      error = errno;
    } else if (grandchild > 0) {
      close(statusFd);
      _exit(0);
    }
  }
  if (error == 0) {
    error = ArrangeDescriptors(map);
    // Placed at its entry's number, or, after a failure, wherever pass one
    // left it; no dup2 ever lands there.
    statusFd = error == 0 ? static_cast<int>(map.size()) - 1 : map.back();
  }
  if (error == 0) {
    // keep lists 0 through mapLength, which covers the status pipe placed at the last map number.
    Hostinfo_ResetProcessState(request.keep->data(), request.keep->size());
    error = DropToIds(request.uid, request.gid);
  }
  if (error == 0 && request.newSession && setsid() < 0) {
    error = errno;
  }
  if (error == 0) {
    execve(request.lists->Args()[0], request.lists->Args(), request.lists->Env());
    error = errno;
  }
  const int32_t code = error;
  ssize_t written;
  do {
    written = write(statusFd, &code, sizeof code);
  } while (written < 0 && errno == EINTR);
  close(statusFd);
  // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent.
  _exit(1);
}

}  // namespace

extern "C" {

int SpawnProc_CreatePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

int SpawnProcInheritFileHandle(int fd, bool inherit) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) {
    return flags;
  }
  // Returns 0 on success or the failed fcntl's result; no F_SETFD is issued when the flag is
  // already as wanted.
  const int wanted = inherit ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  if (wanted == flags) {
    return 0;
  }
  const int result = fcntl(fd, F_SETFD, wanted);
  return result < 0 ? result : 0;
}

int SpawnProc_Spawn(char* const* args, char* const* env, int workingDirFd, const int32_t* fdMap,
                    uint32_t mapLength, int32_t uid, int32_t gid, bool newSession, pid_t* pid) {
  const ConvertedLists lists(args, env);
  if (!lists.Ok()) {
    errno = EILSEQ;
    return -1;
  }
  int statusPipe[2];
  if (SpawnProc_CreatePipe(statusPipe) != 0) {
    return -1;
  }
  // Built before the fork: the child of a threaded process must not allocate.
  std::vector<int> map(fdMap, fdMap + mapLength);
  map.push_back(statusPipe[1]);
  std::vector<int> keep;
  for (uint32_t fd = 0; fd <= mapLength; ++fd) {
    keep.push_back(static_cast<int>(fd));
  }
  const SpawnRequest request{&lists, workingDirFd, &map, &keep, uid, gid, newSession,
                             pid == nullptr};

  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(statusPipe[0]);
    close(statusPipe[1]);
    errno = error;
    return -1;
  }
  if (child == 0) {
    RunChild(request, statusPipe[0]);
  }
  // The parent's write end must close before the read, or the read would never see the pipe's end
  // once the child execs.
  close(statusPipe[1]);
  ssize_t got = 0;
  const int error = HostinfoInternal::ReadStatusPipe(statusPipe[0], &got);
  close(statusPipe[0]);
  // Reaps the intermediate child in detached mode and the failed child on error; a running child
  // with a pid is left to the caller.
  if (pid == nullptr || error != 0) {
    int status = 0;
    HostinfoInternal::WaitForChild(child, &status);
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (pid != nullptr) {
    *pid = child;
  }
  return 0;
}

}  // extern "C"
