/*
 * Turns signals into work on the thread pool through a pipe. RegisterHandler records the pipe's
 * write end in a process-wide per-signal table and installs a handler that only writes a byte
 * there. The pool's read watch then calls OnReadable, which drains the pipe, runs the action once
 * and re-arms the watch. Create must come before RegisterHandler, because registration copies the
 * write descriptor as it is at that moment, and before Create it is -1. Close cancels the watch
 * and closes both ends, also clearing every table slot that still names the closed write end. The
 * two process pipes live in a holder that is never destroyed, and the mask helpers keep these
 * signals on the main thread's handlers.
 */
#include "apps/quillproxy/signalPipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>

#include "ombrix/exception.h"
#include "ombrix/process.h"

namespace QuillProxy {
namespace {

using Ombrix::Ref;

// The write end each signal goes to; -1 for none. The handler reads only this,
// never an object that could be gone.
struct SignalTargets {
  // Every slot is set to -1 explicitly, so a signal that arrives before any registration finds no
  // target and is ignored.
  SignalTargets() {
    for (auto& fd : writeFds) {
      fd.store(-1);
    }
  }
  std::array<std::atomic<int>, NSIG> writeFds;
};
SignalTargets gTargets;
auto& gWriteFdBySignal = gTargets.writeFds;

std::string ErrnoText(int error) { return Ombrix::SystemErrorCode(error).GetText(); }

// Logs, then leaves errno at error for the caller's exception.
template <class... Args>
bool Fail(const Ombrix::Logging::Logger& logger, int error, const char* format, const Args&... args) {
  OMBRIX_LOG(logger, Ombrix::Logging::kError, format, args...);
  // Set after the log call, so whatever logging does to errno, the caller sees error.
  errno = error;
  return false;
}

void CloseDescriptor(std::atomic<int>& fd) {
  // Exchanging to -1 first means two callers racing on the same descriptor close it once.
  // OnReadable then sees -1 rather than a number that close could hand to a new file.
  const int old = fd.exchange(-1);
  if (old >= 0) {
    // Clears only the slots holding this exact descriptor, leaving the other pipe's signals
    // intact. This way the handler stops writing to a number the kernel may reuse once it is
    // closed.
    for (auto& entry : gWriteFdBySignal) {
      int expected = old;
      entry.compare_exchange_strong(expected, -1);
    }
    ::close(old);
  }
}

}  // namespace

QuillSignalPipe::QuillSignalPipe(Ombrix::System::ThreadPool& pool, const Ombrix::Logging::Logger& logger)
    : mPool(pool), mLogger(logger) {}

QuillSignalPipe::~QuillSignalPipe() { Close(); }

bool QuillSignalPipe::Create(Action action) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any program this process executes.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int error = errno;
    return Fail(mLogger, error, "Signal handler failed to create pipe: %1.", ErrnoText(error));
  }
  mReadFd = fds[0];
  mWriteFd = fds[1];
  // The write end is non-blocking so the handler never stalls on a full pipe. The read end is
  // non-blocking so Drain's loop ends with EAGAIN instead of waiting.
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
      const int error = errno;
      // Both members are already set, so Close releases both ends.
      Close();
      return Fail(mLogger, error, "Signal handler failed to get pipe fd flags: %1.", ErrnoText(error));
    }
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      const int error = errno;
      Close();
      return Fail(mLogger, error, "Signal handler failed to set pipe fd flags: %1.", ErrnoText(error));
    }
  }
  // Checked after the pipe exists, so a null action still costs a pipe, which is closed again with
  // errno EINVAL.
  if (!action) {
    Close();
    return Fail(mLogger, EINVAL, "Signal handler requires a callable function.");
  }
  mAction = std::move(action);
  // Held while the watch is added, so a callback that fires at once waits in Rearm until mWatch is
  // stored.
  std::lock_guard<std::mutex> lock(mWatchMutex);
  try {
    // The task holds the pipe, so the pipe outlives every callback; Close
    // cancels the watch and so lets go of it.
    mWatch = mPool.AddReadWatch(fds[0], [self = Ref<QuillSignalPipe>(this)] { self->OnReadable(); });
  } catch (const Ombrix::SystemException& e) {
    const int error = e.GetErrorCode().GetValue();
    OMBRIX_LOG(mLogger, Ombrix::Logging::kError, "Signal handler failed to watch pipe: %1.", e.GetText());
    errno = error;
  } catch (const std::exception& e) {
    OMBRIX_LOG(mLogger, Ombrix::Logging::kError, "Signal handler failed to watch pipe: %1.", e.what());
    errno = EINVAL;
  }
  // Both catch paths leave mWatch empty. The descriptors are closed directly rather than through
  // Close, which would lock mWatchMutex again while this lock holds it.
  if (!mWatch) {
    const int error = errno;
    CloseDescriptor(mWriteFd);
    CloseDescriptor(mReadFd);
    // close may overwrite errno, so the watch failure's code is put back.
    errno = error;
    return false;
  }
  return true;
}

bool QuillSignalPipe::RegisterHandler(int signalNumber) {
  // Keeps the number a valid index into the NSIG-sized table.
  if (signalNumber <= 0 || signalNumber >= NSIG) {
    return Fail(mLogger, EINVAL, "Failed to register handler for signal %1.", signalNumber);
  }
  // Stored before the handler is installed, so the first delivered signal already finds its
  // target.
  gWriteFdBySignal[static_cast<size_t>(signalNumber)] = mWriteFd.load();
  struct sigaction handler {};
  handler.sa_handler = &QuillSignalPipe::HandleSignal;
  sigemptyset(&handler.sa_mask);
  // The empty mask lets other signals interrupt the handler, which is harmless since it only
  // writes. SA_RESTART makes interrupted system calls elsewhere resume instead of failing with
  // EINTR.
  handler.sa_flags = SA_RESTART;
  if (::sigaction(signalNumber, &handler, nullptr) != 0) {
    return Fail(mLogger, errno, "Failed to register handler for signal %1.", signalNumber);
  }
  OMBRIX_LOG(mLogger, Ombrix::Logging::kInfo, "Successfully registered handler for signal %1.", signalNumber);

  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  // pthread_sigmask returns its error instead of setting errno.
  const int error = ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  if (error != 0) {
    return Fail(mLogger, error, "Failed to unblock signal %1: %2.", signalNumber, ErrnoText(error));
  }
  return true;
}

void QuillSignalPipe::Close() {
  std::unique_ptr<Ombrix::System::ReadWatch> watch;
  {
    std::lock_guard<std::mutex> lock(mWatchMutex);
    watch.swap(mWatch);
  }
  if (watch) {
    watch->Cancel();  // outside the lock: a running callback may want it to re-arm
  }
  // Closed after Cancel, which waits for a running action. The write end goes first so the handler
  // stops writing before the read end disappears.
  CloseDescriptor(mWriteFd);
  CloseDescriptor(mReadFd);
}

// Async-signal-safe: only write(2) and errno.
void QuillSignalPipe::HandleSignal(int signalNumber) {
  // Restores errno on return, since the handler can interrupt code between a failing call and its
  // read of errno.
  Ombrix::System::SystemErrorProtector keepErrno;
  const int fd = gWriteFdBySignal[static_cast<size_t>(signalNumber)].load();
  if (fd < 0) {
    return;
  }
  // A full pipe drops the byte: those already waiting guarantee a callback.
  while (::write(fd, "-", 1) < 0 && errno == EINTR) {
  }
}

// Reads one byte at a time until read fails. Example: three signals leave three bytes, so three
// reads return 1 and the fourth fails with EAGAIN, giving true and one action.
bool QuillSignalPipe::Drain(int fd) {
  char byte;
  ssize_t result;
  int error = 0;
  for (;;) {
    result = ::read(fd, &byte, 1);
    if (result == 1) {
      continue;
    }
    error = errno;
    if (result < 0 && error == EINTR) {
      continue;
    }
    break;
  }
  // End of file or a closed descriptor: the pipe is being torn down, and
  // running the action again (or re-arming) would only spin.
  if (result == 0 || error == EBADF) {
    return false;
  }
  // Any other error still returns true, so the action runs and the watch is re-armed.
  if (error != EAGAIN) {
    OMBRIX_LOG(mLogger, Ombrix::Logging::kVerbose, "Signal handler failed to read from pipe: %1",
               ErrnoText(error));
  }
  return true;
}

void QuillSignalPipe::OnReadable() {
  const int fd = mReadFd.load();
  // A descriptor of -1 means Close ran; nothing is drained, and without Rearm the watch stops.
  if (fd < 0 || !Drain(fd)) {
    return;
  }
  // However many signals arrived, one action.
  try {
    mAction();
  } catch (const std::exception& e) {
    OMBRIX_LOG(mLogger, Ombrix::Logging::kError, "Signal action failed: %1", e.what());
  } catch (...) {
    OMBRIX_LOG(mLogger, Ombrix::Logging::kError, "Signal action failed: unknown exception");
  }
  // Re-armed only after the action, so signals that arrive during it leave bytes that trigger the
  // next callback.
  Rearm();
}

void QuillSignalPipe::Rearm() {
  // Under the lock, so Close's swap cannot happen between the check and the re-arm.
  std::lock_guard<std::mutex> lock(mWatchMutex);
  if (!mWatch) {
    return;  // closed meanwhile
  }
  std::string reason = "the watch was stopped";
  try {
    if (mWatch->Rearm()) {
      return;
    }
  } catch (const std::exception& e) {
    reason = e.what();
  }
  // After this the pipe stays open, but no further callback runs.
  OMBRIX_LOG(mLogger, Ombrix::Logging::kError, "Signal handler disarmed: cannot watch pipe %1 again: %2",
             mReadFd.load(), reason);
}

namespace {

struct ProcessPipes {
  Ref<QuillSignalPipe> shutdown;
  Ref<QuillSignalPipe> reload;
};

// Never destroyed: signal handlers and the exit action use them until the
// process is gone.
ProcessPipes& GetProcessPipes() {
  static auto* pipes = new ProcessPipes;
  return *pipes;
}

}  // namespace

void CreateProcessSignalPipes(Ombrix::System::ThreadPool& pool, const Ombrix::Logging::Logger& logger) {
  ProcessPipes& pipes = GetProcessPipes();
  // A second call is refused, and this does not call Create on either pipe; the caller does.
  VERIFY(!pipes.shutdown && !pipes.reload);
  pipes.shutdown = Ombrix::MakeRef<QuillSignalPipe>(pool, logger);
  pipes.reload = Ombrix::MakeRef<QuillSignalPipe>(pool, logger);
}

QuillSignalPipe& GetShutdownPipe() {
  ProcessPipes& pipes = GetProcessPipes();
  VERIFY(pipes.shutdown);
  return *pipes.shutdown;
}

QuillSignalPipe& GetReloadPipe() {
  ProcessPipes& pipes = GetProcessPipes();
  VERIFY(pipes.reload);
  return *pipes.reload;
}

void CloseProcessSignalPipes() {
  ProcessPipes& pipes = GetProcessPipes();
  if (pipes.reload) {
    pipes.reload->Close();
  }
  if (pipes.shutdown) {
    pipes.shutdown->Close();
  }
}

void PrepareMainThreadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) {
    throw Ombrix::SystemException("Cannot block SIGHUP", Ombrix::SystemErrorCode(error));
  }
  // Unlike the mask, the disposition applies to every thread in the process.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    throw Ombrix::SystemException("Cannot ignore SIGPIPE", Ombrix::SystemErrorCode());
  }
}

ProcessSignalsBlocked::ProcessSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&set, signalNumber);
  }
  // The earlier mask is saved, so the destructor restores it exactly, including a SIGHUP already
  // blocked by PrepareMainThreadSignals.
  const int error = ::pthread_sigmask(SIG_BLOCK, &set, &mPrevious);
  if (error != 0) {
    throw Ombrix::SystemException("Cannot block the process signals", Ombrix::SystemErrorCode(error));
  }
}

// Only fails for an invalid argument, which these are not.
ProcessSignalsBlocked::~ProcessSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr); }

}  // namespace QuillProxy
