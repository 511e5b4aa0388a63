// Daemonising and running child programs.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "hostinfo.h"
#include "hostinfoInt.h"
#include "id.h"
#include "ombrix/utilityHalf.h"
#include "posix.h"
#include "unicodeBase.h"

namespace {

// Names this source in the Panic messages.
constexpr const char* kSourceName = "lib/misc/hostinfoPosix";
constexpr const char* kDaemonize = "Hostinfo_Daemonize";

// A linear search of the keep list.
bool IsKept(int fd, const int* keepFds, size_t numKeepFds) {
  for (size_t i = 0; i < numKeepFds; ++i) {
    if (keepFds[i] == fd) {
      return true;
    }
  }
  return false;
}

// The smallest kept descriptor at or above floor, or -1.
int NextKept(int floor, const int* keepFds, size_t numKeepFds) {
  // For example, with keep {7,4,9} and floor 5, the result is 7.
  int next = -1;
  for (size_t i = 0; i < numKeepFds; ++i) {
    if (keepFds[i] >= floor && (next < 0 || keepFds[i] < next)) {
      next = keepFds[i];
    }
  }
  return next;
}

// Calls close_range with no flags. Without the call number in the system headers, it fails with
// ENOSYS.
int RawCloseRange(unsigned int first, unsigned int last) {
#if defined(SYS_close_range)
  return static_cast<int>(syscall(SYS_close_range, first, last, 0));
#else
  (void)first;
  (void)last;
  errno = ENOSYS;
  return -1;
#endif
}

// Tries three strategies in order: close_range around the kept descriptors, a walk of
// /proc/self/fd, and then closing every number below the soft limit. The last one has no failure
// path.
void CloseDescriptors(const int* keepFds, size_t numKeepFds) {
  if (!HostinfoCloseByRange(keepFds, numKeepFds) && !HostinfoCloseByWalk(keepFds, numKeepFds)) {
    HostinfoCloseUpToLimit(keepFds, numKeepFds);
  }
}

// Only lowers the level: a raised one is dropped, and a kernel or filter
// that refuses the call has none to drop.
void DropIoPrivilege() {
#if defined(SYS_iopl)
  // iopl needs rights, so root is taken and then restored before the result is checked. Any error
  // other than EPERM or ENOSYS panics.
  const uid_t previous = Id_BeginSuperUser();
  const int result = static_cast<int>(syscall(SYS_iopl, 0));
  const int error = errno;
  Id_EndSuperUser(previous);
  if (result != 0 && error != EPERM && error != ENOSYS) {
    Panic("VERIFY %s:%d\n", kSourceName, __LINE__);
  }
#endif
}

// Owns the strings converted to the current encoding.
class ConvertedCommand {
public:
  // Either pointer may be nullptr when conversion fails, so callers check PathOk and ArgsOk before
  // use.
  ConvertedCommand(const char* path, char* const* args)
      : mPath(static_cast<char*>(Unicode_GetAllocBytes(path, STRING_ENCODING_DEFAULT))),
        mArgs(Unicode_GetAllocList(args, -1, STRING_ENCODING_DEFAULT)) {}
  ~ConvertedCommand() {
    free(mPath);
    if (mArgs != nullptr) {
      // The list ends at a nullptr entry.
      for (char** arg = mArgs; *arg != nullptr; ++arg) {
        free(*arg);
      }
      free(mArgs);
    }
  }
  // A copy would free the same strings twice.
  ConvertedCommand(const ConvertedCommand&) = delete;
  ConvertedCommand& operator=(const ConvertedCommand&) = delete;

  bool PathOk() const { return mPath != nullptr; }
  bool ArgsOk() const { return mArgs != nullptr; }
  const char* Path() const { return mPath; }
  char* const* Args() const { return mArgs; }

private:
  char* mPath;
  char** mArgs;
};

// The daemon's side, in the grandchild: never returns.
[[noreturn]] void RunDaemon(const ConvertedCommand& command, int flags, const char* pidPath,
                            int pidFd, int statusFd, const sigset_t& originalMask) {
  int error = 0;
  if ((flags & HOSTINFO_DAEMONIZE_NOCHDIR) == 0 && chdir("/") != 0) {
    error = errno;
    Warning("%s: Couldn't chdir to /, error %u.\n", kDaemonize, error);
  }
  if (error == 0 && (flags & HOSTINFO_DAEMONIZE_NOCLOSE) == 0) {
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
      // When the new descriptor is 0 to 2, it stays open as one of the standard streams.
      if (devNull > STDERR_FILENO) {
        close(devNull);
      }
    }
  }
  if (error == 0 && pidFd >= 0) {
    char text[32];
    // For example, pid 4242 gives "4242\n", five bytes written at offset 0 after truncation.
    const int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(pidFd, 0) != 0) {
      error = errno;
      Warning("%s: Couldn't truncate path [%s], error %d.\n", kDaemonize, pidPath, error);
    } else if (pwrite(pidFd, text, static_cast<size_t>(length), 0) != length) {
      // A short write that leaves errno at 0 is reported as EIO.
      error = errno != 0 ? errno : EIO;
      Warning("%s: Couldn't write PID to path [%s], error %d.\n", kDaemonize, pidPath, error);
    } else if (fsync(pidFd) != 0) {
      error = errno;
      Warning("%s: Couldn't flush PID to path [%s], error %d.\n", kDaemonize, pidPath, error);
    } else if ((flags & HOSTINFO_DAEMONIZE_LOCKPID) == 0) {
      close(pidFd);
    }
  }
  if (error == 0) {
    // The first child blocked everything; the program gets the caller's mask.
    pthread_sigmask(SIG_SETMASK, &originalMask, nullptr);
    execv(command.Path(), command.Args());
    error = errno;
    // After a failed exec, all signals are blocked again before the failure is reported.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    Warning("%s: Couldn't exec %s, error %d.\n", kDaemonize, command.Path(), error);
  }
  // The error is nonzero here. The parent would treat a code of 0 as EBADMSG.
  const int32_t code = error;
  ssize_t written;
  do {
    written = write(statusFd, &code, sizeof code);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(sizeof code)) {
    Warning("%s: Couldn't write to parent pipe: %u, original error: %u.\n", kDaemonize, errno,
            error);
  }
  // _exit skips the atexit handlers and stdio buffers copied from the parent.
  _exit(1);
}

// The first child: clean state, new session, second fork. Never returns.
[[noreturn]] void RunFirstChild(const ConvertedCommand& command, int flags, const char* pidPath,
                                int pidFd, int statusFd, const std::vector<int>& keep) {
  // The kept list also holds the status pipe's write end and, when there is one, the PID file.
  Hostinfo_ResetProcessState(keep.data(), keep.size());
  sigset_t all;
  sigset_t originalMask;
  sigfillset(&all);
  // All signals stay blocked across setsid and the second fork. The saved mask goes to RunDaemon
  // for the exec.
  pthread_sigmask(SIG_SETMASK, &all, &originalMask);
  // NOCLOSE also skips starting the new session.
  if ((flags & HOSTINFO_DAEMONIZE_NOCLOSE) == 0 && setsid() < 0) {
    Warning("%s: Couldn't create new session, error %d.\n", kDaemonize, errno);
    _exit(1);
  }
  const pid_t grandchild = fork();
  if (grandchild < 0) {
    Warning("%s: Couldn't fork second child, error %d.\n", kDaemonize, errno);
    _exit(1);
  }
  // The first child exits 0 so the parent's waitpid returns, while the grandchild continues
  // without its parent.
  if (grandchild > 0) {
    _exit(0);
  }
  RunDaemon(command, flags, pidPath, pidFd, statusFd, originalMask);
}

}  // namespace

namespace HostinfoInternal {

// Retries waitpid on EINTR. Any other failure returns -1 with errno set.
pid_t WaitForChild(pid_t child, int* status) {
  pid_t waited;
  do {
    waited = waitpid(child, status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited;
}

// Returns errno when the read fails, 0 at EOF, and the code read otherwise. A short read or a zero
// code gives EBADMSG. got receives the byte count.
int ReadStatusPipe(int fd, ssize_t* got) {
  int32_t code = 0;
  ssize_t n;
  do {
    n = read(fd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  *got = n;
  if (n < 0) {
    return errno;
  }
  if (n == 0) {
    return 0;
  }
  if (n != static_cast<ssize_t>(sizeof code) || code == 0) {
    return EBADMSG;
  }
  return code;
}

}  // namespace HostinfoInternal

extern "C" {

// Closes the gaps between kept descriptors from 3 upward. For example, keep {5} closes 3 to 4 and
// then 6 to the top. A kept descriptor equal to first leaves no gap, so no call is made, and kept
// descriptors below 3 are ignored.
bool HostinfoCloseByRange(const int* keepFds, size_t numKeepFds) {
  int first = 3;
  for (;;) {
    const int kept = NextKept(first, keepFds, numKeepFds);
    // ~0U as the last descriptor means up to the highest possible one.
    const unsigned int last = kept < 0 ? ~0U : static_cast<unsigned int>(kept - 1);
    if ((kept < 0 || kept > first) && RawCloseRange(static_cast<unsigned int>(first), last) != 0) {
      return false;  // nothing closed by a refused call, so the fallback starts afresh
    }
    if (kept < 0) {
      return true;
    }
    first = kept + 1;
  }
}

// Returns false when /proc/self/fd cannot be opened or getdents64 fails. The walk never closes its
// own directory descriptor.
bool HostinfoCloseByWalk(const int* keepFds, size_t numKeepFds) {
  const int directory = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return false;
  }
  // Closing entries while reading the directory may skip some, so read
  // from the start again until a pass closes nothing.
  bool closedAny = true;
  while (closedAny) {
    closedAny = false;
    // Rewinding restarts the listing for each pass.
    lseek(directory, 0, SEEK_SET);
    alignas(8) char entries[4096];
    long length;
    while ((length = syscall(SYS_getdents64, directory, entries, sizeof entries)) > 0) {
      for (long offset = 0; offset < length;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short recordLength;
        // memcpy reads the record length without an alignment or aliasing assumption.
        memcpy(&recordLength, entries + offset + 16, sizeof recordLength);
        const char* name = entries + offset + 19;
        offset += recordLength;
        // Non-numeric entries such as "." and ".." are skipped.
        if (*name < '0' || *name > '9') {
          continue;
        }
        int fd = 0;
        for (const char* digit = name; *digit >= '0' && *digit <= '9'; ++digit) {
          fd = fd * 10 + (*digit - '0');
        }
        // Descriptors 0 to 2 are never closed.
        if (fd >= 3 && fd != directory && !IsKept(fd, keepFds, numKeepFds)) {
          close(fd);
          closedAny = true;
        }
      }
    }
    if (length < 0) {
      close(directory);
      return false;
    }
  }
  close(directory);
  return true;
}

// The last resort: closes every number from the soft limit minus one down to 3. It uses 1024 when
// the limit is infinite or cannot be read. Errors from closing unused numbers are ignored.
void HostinfoCloseUpToLimit(const int* keepFds, size_t numKeepFds) {
  rlimit limit{};
  long highest = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = highest - 1; fd >= 3; --fd) {
    if (!IsKept(static_cast<int>(fd), keepFds, numKeepFds)) {
      close(static_cast<int>(fd));
    }
  }
}

// Runs in children before exec. In order, it stops the timers, resets signal dispositions, closes
// descriptors, raises the address-space soft limit to the hard limit, and drops I/O privilege.
void Hostinfo_ResetProcessState(const int* keepFds, size_t numKeepFds) {
  const itimerval stopped{};
  // A zeroed itimerval disarms the timer.
  setitimer(ITIMER_REAL, &stopped, nullptr);
  setitimer(ITIMER_VIRTUAL, &stopped, nullptr);
  setitimer(ITIMER_PROF, &stopped, nullptr);

  // Every signal goes back to its default, since an ignored disposition would survive exec.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signalNumber = 1; signalNumber <= 65; ++signalNumber) {
    sigaction(signalNumber, &action, nullptr);  // some numbers are refused; that is fine
  }

  CloseDescriptors(keepFds, numKeepFds);

  rlimit addressSpace{};
  if (getrlimit(RLIMIT_AS, &addressSpace) == 0) {
    // Only the soft limit is raised; the hard limit is unchanged.
    addressSpace.rlim_cur = addressSpace.rlim_max;
    setrlimit(RLIMIT_AS, &addressSpace);
  }

  DropIoPrivilege();
}

// Returns true when the daemon's exec succeeded, or exits the process instead when
// HOSTINFO_DAEMONIZE_EXIT is set. Otherwise it sets errno, removes the PID file, and returns
// false. The status pipe carries the grandchild's failure back across both forks.
bool Hostinfo_Daemonize(const char* path, char* const* args, int flags, const char* pidPath,
                        const int* keepFds, size_t numKeepFds) {
  int pidFd = -1;
  if (pidPath != nullptr) {
    // The file is opened without truncation; the daemon truncates it just before writing its PID.
    pidFd = Posix_Open(pidPath, O_WRONLY | O_CREAT, 0644);
    if (pidFd < 0) {
      const int error = errno;
      Warning("%s: Couldn't open PID path [%s], error %u.\n", kDaemonize, pidPath, error);
      errno = error;
      return false;
    }
    // A lock of the open file description: the daemon inherits it and keeps
    // holding it after this process closes its descriptor.
    if ((flags & HOSTINFO_DAEMONIZE_LOCKPID) != 0 && flock(pidFd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      Warning("%s: Lock held on PID path [%s], error %u, not daemonizing.\n", kDaemonize, pidPath,
              error);
      close(pidFd);
      errno = error;
      return false;
    }
  }

  // EINVAL remains for conversion failures and for a first child that failed or was killed, since
  // those paths do not set result.
  int result = EINVAL;
  int statusPipe[2] = {-1, -1};
  ConvertedCommand command(path, args);
  // Both ends are close-on-exec, so a successful exec in the grandchild closes the write end; that
  // EOF is how success shows.
  if (pipe2(statusPipe, O_CLOEXEC) != 0) {
    result = errno;
    Warning("%s: Couldn't create pipe, error %u.\n", kDaemonize, result);
  } else if (!command.PathOk()) {
    Warning("%s: Couldn't convert path [%s] to default encoding.\n", kDaemonize, path);
  } else if (!command.ArgsOk()) {
    Warning("%s: Couldn't convert arguments to default encoding.\n", kDaemonize);
  } else {
    // The write end and the PID descriptor must survive the descriptor closing in the first child.
    std::vector<int> keep(keepFds, keepFds + numKeepFds);
    keep.push_back(statusPipe[1]);
    if (pidFd >= 0) {
      keep.push_back(pidFd);
    }
    const pid_t child = fork();
    if (child < 0) {
      result = errno;
      Warning("%s: Couldn't fork first child, error %u.\n", kDaemonize, result);
    } else if (child == 0) {
      RunFirstChild(command, flags, pidPath, pidFd, statusPipe[1], keep);
    } else {
      // The parent drops its write end so the read sees EOF once the grandchild's copy closes;
      // otherwise the read would never end.
      close(statusPipe[1]);
      statusPipe[1] = -1;
      int status = 0;
      if (HostinfoInternal::WaitForChild(child, &status) < 0) {
        result = errno;
      } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        Warning("%s: Child %d exited with error %d.\n", kDaemonize, child, WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        Warning("%s: Child %d exited with signal %d.\n", kDaemonize, child, WTERMSIG(status));
      } else {
        // The first child exited 0. The read waits until the grandchild either execs or reports a
        // failure.
        ssize_t got = 0;
        const int code = HostinfoInternal::ReadStatusPipe(statusPipe[0], &got);
        // Any bytes read mean the grandchild reported a failure.
        if (got > 0) {
          result = code;
          Warning("%s: Child could not exec %s, read %d, error %u.\n", kDaemonize, path,
                  static_cast<int>(got), code);
        } else {
          result = 0;  // the exec closed the pipe
        }
      }
    }
  }
  for (int fd : statusPipe) {
    if (fd >= 0) {
      close(fd);
    }
  }
  // On failure, the PID file is removed.
  if (result != 0 && pidPath != nullptr && Posix_Unlink(pidPath) != 0) {
    Warning("%s: Unable to unlink %s: %u\n", kDaemonize, pidPath, errno);
  }
  if (pidFd >= 0) {
    close(pidFd);
  }
  if (result != 0) {
    errno = result;
    return false;
  }
  // exit runs the parent's atexit handlers.
  if ((flags & HOSTINFO_DAEMONIZE_EXIT) != 0) {
    exit(0);
  }
  return true;
}

// Returns 1 for a null path and -1 on a conversion failure (EILSEQ) or fork failure. When not
// waiting it returns 0; otherwise it returns the raw waitpid status. A failed execvp, which
// searches PATH, exits with 127.
int Hostinfo_Execute(const char* path, char* const* args, bool wait, const int* keepFds,
                     size_t numKeepFds) {
  if (path == nullptr) {
    return 1;
  }
  // Converted before the fork: another thread may hold a converter lock.
  ConvertedCommand command(path, args);
  if (!command.PathOk() || !command.ArgsOk()) {
    errno = EILSEQ;
    return -1;
  }
  const pid_t child = fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    // Descriptors 0 to 2 and the kept ones stay open for the program.
    Hostinfo_ResetProcessState(keepFds, numKeepFds);
    execvp(command.Path(), command.Args());
    _exit(127);
  }
  if (!wait) {
    return 0;
  }
  int status = 0;
  if (HostinfoInternal::WaitForChild(child, &status) < 0) {
    return -1;  // errno says why, ECHILD when the child was reaped elsewhere
  }
  return status;
}

}  // extern "C"
