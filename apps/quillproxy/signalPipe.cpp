#include "apps/quillproxy/signalPipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>

#include "ombrix/exception.h"
#include "ombrix/logging.h"
#include "ombrix/process.h"
#include "ombrix/threadpool.h"

namespace QuillProxy {
namespace {

using Ombrix::Logging::sDefaultLogger;

// Which pipe a signal belongs to; written before the handler is installed.
std::array<std::atomic<QuillSignalPipe*>, NSIG> gPipeBySignal{};

std::string ErrnoText(int error) { return Ombrix::SystemErrorCode(error).GetText(); }

// Adds O_NONBLOCK; logs and returns false on failure.
bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    int error = errno;
    OMBRIX_LOG(sDefaultLogger, 3, "Signal handler failed to get pipe fd flags: %1.", ErrnoText(error));
    return false;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int error = errno;
    OMBRIX_LOG(sDefaultLogger, 3, "Signal handler failed to set pipe fd flags: %1.", ErrnoText(error));
    return false;
  }
  return true;
}

void CloseDescriptor(std::atomic<int>& fd) {
  int old = fd.exchange(-1);
  if (old >= 0) {
    close(old);
  }
}

}  // namespace

QuillSignalPipe::~QuillSignalPipe() { Close(); }

bool QuillSignalPipe::Create(Action action) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int error = errno;
    OMBRIX_LOG(sDefaultLogger, 3, "Signal handler failed to create pipe: %1.", ErrnoText(error));
    return false;
  }
  mReadFd = fds[0];
  mWriteFd = fds[1];
  if (!SetNonBlocking(fds[0]) || !SetNonBlocking(fds[1])) {
    return false;
  }
  if (!action) {
    OMBRIX_LOG(sDefaultLogger, 3, "Signal handler requires a callable function.");
    return false;
  }
  mAction = std::move(action);
  ArmWatch();
  return true;
}

bool QuillSignalPipe::RegisterHandler(int signalNumber) {
  gPipeBySignal.at(static_cast<size_t>(signalNumber)) = this;
  struct sigaction handler {};
  handler.sa_handler = &QuillSignalPipe::HandleSignal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  if (sigaction(signalNumber, &handler, nullptr) != 0) {
    OMBRIX_LOG(sDefaultLogger, 3, "Failed to register handler for signal %1.", signalNumber);
    return false;
  }
  OMBRIX_LOG(sDefaultLogger, 5, "Successfully registered handler for signal %1.", signalNumber);

  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  int error = pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  if (error != 0) {
    OMBRIX_LOG(sDefaultLogger, 3, "Failed to unblock signal %1: %2.", signalNumber, ErrnoText(error));
    return false;
  }
  return true;
}

void QuillSignalPipe::Close() {
  CloseDescriptor(mWriteFd);
  CloseDescriptor(mReadFd);
}

// Async-signal-safe: only write(2) and errno.
void QuillSignalPipe::HandleSignal(int signalNumber) {
  Ombrix::System::SystemErrorProtector keepErrno;
  QuillSignalPipe* self = gPipeBySignal[static_cast<size_t>(signalNumber)].load();
  if (self == nullptr) {
    return;
  }
  int fd = self->mWriteFd.load();
  if (fd < 0) {
    return;
  }
  // A full pipe drops the byte: those already waiting guarantee a callback.
  while (write(fd, "-", 1) < 0 && errno == EINTR) {
  }
}

void QuillSignalPipe::ArmWatch() {
  int fd = mReadFd.load();
  if (fd >= 0) {
    Ombrix::System::GetThreadPool().AddReadWatch(fd, [this] { OnReadable(); });
  }
}

void QuillSignalPipe::OnReadable() {
  int fd = mReadFd.load();
  if (fd < 0) {
    return;  // closed while the callback was on its way
  }
  char byte;
  ssize_t result;
  int error = 0;
  for (;;) {
    result = read(fd, &byte, 1);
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
    return;
  }
  if (error != EAGAIN) {
    OMBRIX_LOG(sDefaultLogger, 6, "Signal handler failed to read from pipe: %1", ErrnoText(error));
  }
  // However many signals arrived, one action.
  try {
    mAction();
  } catch (const std::exception& e) {
    OMBRIX_LOG(sDefaultLogger, 3, "Signal action failed: %1", e.what());
  }
  ArmWatch();
}

// Never destroyed: pool threads and signal handlers may use them until the
// process is gone.
QuillSignalPipe& GetShutdownPipe() {
  static auto* pipe = new QuillSignalPipe;
  return *pipe;
}

QuillSignalPipe& GetReloadPipe() {
  static auto* pipe = new QuillSignalPipe;
  return *pipe;
}

}  // namespace QuillProxy
