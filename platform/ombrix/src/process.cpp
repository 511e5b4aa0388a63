/*
 * Sets up crash reporting, the once-only exit handler and the error location that the log sink
 * builds its file path from, and provides Panic. The exit-handler state and the error location are
 * heap objects that are never freed, so atexit hooks and late threads can still reach them.
 * InstallErrorHandlers warms up backtrace() before installing OnFatalSignal. OnFatalSignal then
 * reads the name only through the fixed copy that SetErrorLocation keeps. The exit handler runs at
 * most once, whether QuickExit or the atexit hook reaches it first.
 */
#include "ombrix/process.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

#include "ombrix/exception.h"
#include "ombrix/logging.h"
#include "posixIo.h"

namespace Ombrix {
namespace System {
namespace {

// The signals that InstallErrorHandlers routes to OnFatalSignal and that ResetErrorHandlers
// returns to their default actions.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Shared by SetExitHandler, QuickExit and the atexit hook. ran is atomic so a late caller can
// return without the mutex, and atexitHook registers the hook once however often a handler is set.
struct ExitHandlerState {
  std::mutex mutex;  // guards handler
  std::function<void()> handler;
  std::atomic<bool> ran{false};
  std::once_flag atexitHook;
};

// Never destroyed: the atexit hook may run after static destructors.
ExitHandlerState& GetExitHandlerState() {
  static auto* state = new ExitHandlerState;
  return *state;
}

// Only the first caller gets past exchange(true). The handler is moved out under the lock and
// called outside it, so a handler that calls SetExitHandler does not block on the mutex. Its
// exceptions are logged and swallowed so the exit goes on.
void RunExitHandlerOnce() {
  ExitHandlerState& state = GetExitHandlerState();
  if (state.ran.exchange(true)) {
    return;
  }
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    handler = std::move(state.handler);
  }
  if (!handler) {
    return;
  }
  try {
    handler();
  } catch (const std::exception& e) {
    OMBRIX_LOG(Logging::sDefaultLogger, 3, "Exit handler failed: %1", e.what());
  } catch (...) {
    OMBRIX_LOG(Logging::sDefaultLogger, 3, "Exit handler failed: unknown exception");
  }
}

void RunExitHandlerAtExit() { RunExitHandlerOnce(); }

// Read by the log sink on each line to build "<directory>/<name>.log"; set by SetErrorLocation.
struct ErrorLocation {
  std::mutex mutex;  // guards name and directory
  std::string name;
  std::string directory;
};

ErrorLocation& GetErrorLocation() {
  static auto* location = new ErrorLocation;
  return *location;
}

// The name as the signal handler reads it: it may neither lock nor allocate.
// A crash during SetErrorLocation may print a garbled name; nothing worse.
char gSignalReportName[256];

// Appends text to a fixed buffer without the C library's formatting, which is
// not safe in a signal handler.
class SignalSafeLine {
public:
  void Append(const char* text) {
    while (*text != '\0' && mLength < sizeof mBuffer) {
      mBuffer[mLength++] = *text++;
    }
  }
  // Works in unsigned, so negating INT_MIN does not overflow. Digits come out lowest first and are
  // copied back in reverse; for -42 the digits are "24", then "-" is appended, then "42".
  void AppendNumber(int value) {
    char digits[16];
    size_t count = 0;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0 && count < sizeof digits);
    if (value < 0) {
      Append("-");
    }
    while (count > 0 && mLength < sizeof mBuffer) {
      mBuffer[mLength++] = digits[--count];
    }
  }
  // Gives up quietly on an error or a zero-byte write: a signal handler has nowhere to report it.
  void WriteTo(int fd) const {
    size_t done = 0;
    while (done < mLength) {
      const ssize_t written = ::write(fd, mBuffer + done, mLength - done);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        return;
      }
      done += static_cast<size_t>(written);
    }
  }

private:
  char mBuffer[512];
  size_t mLength = 0;
};

// Builds the report with SignalSafeLine and lets backtrace_symbols_fd write the frames straight to
// the descriptor, so nothing here locks or allocates.
void OnFatalSignal(int signalNumber) {
  SystemErrorProtector keepErrno;
  SignalSafeLine line;
  line.Append("Fatal signal ");
  line.AppendNumber(signalNumber);
  line.Append(" in ");
  // Falls back to the program's short name while no error location is set.
  line.Append(gSignalReportName[0] != '\0' ? gSignalReportName : program_invocation_short_name);
  line.Append("\n");
  line.WriteTo(STDERR_FILENO);
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  // SA_RESETHAND restored the default action; it takes effect on return.
  ::raise(signalNumber);
}

// Throws with the current errno when sigaction fails. The mask is empty, so other signals are not
// blocked while the handler runs.
void SetSignalAction(int signalNumber, void (*action)(int), int flags) {
  struct sigaction handler {};
  handler.sa_handler = action;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = flags;
  if (::sigaction(signalNumber, &handler, nullptr) != 0) {
    throw SystemException("sigaction for signal " + std::to_string(signalNumber), SystemErrorCode());
  }
}

}  // namespace

// _exit skips atexit hooks and static destructors, so the exit handler is run and stdio flushed by
// hand first. The hook would find the handler already marked as run.
void QuickExit(int status) {
  RunExitHandlerOnce();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Each call replaces the handler, and only the last one set runs. Once it has run, a newly set
// handler is never called. Only the first call registers the atexit hook.
void SetExitHandler(std::function<void()> handler) {
  ExitHandlerState& state = GetExitHandlerState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handler = std::move(handler);
  }
  std::call_once(state.atexitHook, [] { std::atexit(&RunExitHandlerAtExit); });
}

// Also copies up to 255 bytes of name, NUL-terminated, into gSignalReportName for the signal
// handler, which cannot take the mutex.
void SetErrorLocation(const std::string& name, const std::string& directory) {
  ErrorLocation& location = GetErrorLocation();
  std::lock_guard<std::mutex> lock(location.mutex);
  location.name = name;
  location.directory = directory;
  const size_t length = std::min(name.size(), sizeof gSignalReportName - 1);
  std::memcpy(gSignalReportName, name.data(), length);
  gSignalReportName[length] = '\0';
}

std::string GetErrorLocationName() {
  ErrorLocation& location = GetErrorLocation();
  std::lock_guard<std::mutex> lock(location.mutex);
  return location.name;
}

std::string GetErrorLocationDirectory() {
  ErrorLocation& location = GetErrorLocation();
  std::lock_guard<std::mutex> lock(location.mutex);
  return location.directory;
}

// An alternate stack that is already enabled is left in place. mMemory stays empty when one exists
// or sigaltstack fails, so the destructor turns off only a stack this object set up.
AlternateSignalStack::AlternateSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    return;
  }
  // Room for the report: the unwinder and backtrace_symbols_fd need some.
  const size_t size = std::max<size_t>(64 * 1024, static_cast<size_t>(SIGSTKSZ));
  auto memory = std::make_unique<char[]>(size);
  stack_t stack{};
  stack.ss_sp = memory.get();
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) == 0) {
    mMemory = std::move(memory);
  }
}

// Turns the stack off before mMemory frees it, so no signal can land on freed memory.
AlternateSignalStack::~AlternateSignalStack() {
  if (mMemory) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
  }
}

// Signal actions apply to the whole process, but the alternate stack belongs to one thread. Only
// threads that call this get one. SA_RESETHAND makes a second fault during the report end the
// process.
void InstallErrorHandlers() {
  // The first backtrace() loads the unwinder, which allocates: do it now
  // rather than inside a signal handler.
  void* frame[1];
  ::backtrace(frame, 1);
  // Kept until the thread ends; a second call finds it in place.
  static thread_local AlternateSignalStack callerStack;
  for (int signalNumber : kFatalSignals) {
    SetSignalAction(signalNumber, &OnFatalSignal, SA_RESETHAND | SA_ONSTACK);
  }
}

// Only the actions are reset: alternate stacks stay until their threads end.
void ResetErrorHandlers() {
  for (int signalNumber : kFatalSignals) {
    SetSignalAction(signalNumber, SIG_DFL, 0);
  }
}

// Drops one trailing ".cpp", ".cc" or ".c", so "src/a.cpp" gives "src/a". A name that is only an
// extension stays whole, because it must be longer than the suffix. Null gives "".
std::string SourceName(const char* file) {
  std::string_view name = file != nullptr ? file : "";
  for (std::string_view extension : {".cpp", ".cc", ".c"}) {
    if (name.size() > extension.size() &&
        name.substr(name.size() - extension.size()) == extension) {
      name.remove_suffix(extension.size());
      break;
    }
  }
  return std::string(name);
}

}  // namespace System
}  // namespace Ombrix

// vsnprintf cuts the message at 2047 bytes. The text goes to standard error first, so it survives
// even if logging fails. The log line drops trailing newlines, and abort follows in every case.
extern "C" void Panic(const char* format, ...) {
  char message[2048];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);

  std::string_view text(message);
  Ombrix::Internal::WriteAll(STDERR_FILENO, text);
  if (text.empty() || text.back() != '\n') {
    Ombrix::Internal::WriteAll(STDERR_FILENO, "\n");
  }
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  try {
    Ombrix::Logging::sDefaultLogger->Write(Ombrix::Logging::kError, text);
  } catch (...) {
    // Aborting matters more than the log line.
  }
  std::abort();
}
