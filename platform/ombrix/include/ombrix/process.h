// Process-wide exit and error handling.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

namespace Ombrix {
namespace System {

// Runs the exit handler, flushes the log and ends the process with status,
// without running static destructors while other threads still work.
[[noreturn]] void QuickExit(int status);

// The action run once when the process ends, through QuickExit or exit().
void SetExitHandler(std::function<void()> handler);

// Name and directory for fatal-error reports and the log file. The getters
// return copies: another thread may set a new location meanwhile.
void SetErrorLocation(const std::string& name, const std::string& directory);
std::string GetErrorLocationName();
std::string GetErrorLocationDirectory();

// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) write the signal
// and a backtrace to standard error (the only output that is safe from a
// signal handler), then end the process with the signal's default action.
// The handler runs on the thread's alternate signal stack when it has one;
// the calling thread gets one here, pool threads get their own.
void InstallErrorHandlers();
void ResetErrorHandlers();

// An alternate signal stack for the calling thread while the object lives, so
// a fatal-signal report still works after the thread overflowed its stack.
// Does nothing when the thread already has one.
class AlternateSignalStack {
public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
  std::unique_ptr<char[]> mMemory;  // null when the thread had a stack already
};

// Keeps errno across a scope.
class SystemErrorProtector {
public:
  SystemErrorProtector() noexcept : mSaved(errno) {}
  ~SystemErrorProtector() { errno = mSaved; }
  SystemErrorProtector(const SystemErrorProtector&) = delete;
  SystemErrorProtector& operator=(const SystemErrorProtector&) = delete;

private:
  int mSaved;
};

}  // namespace System
}  // namespace Ombrix

// printf-style; writes the message to standard error and the log, then aborts.
extern "C" [[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace Ombrix {
namespace System {
// __FILE__ without its extension, e.g. "apps/quillproxy/daemon".
std::string SourceName(const char* file);
}  // namespace System
}  // namespace Ombrix

#define VERIFY(condition)                                                       \
  do {                                                                          \
    if (!(condition)) {                                                         \
      Panic("VERIFY %s:%d\n", ::Ombrix::System::SourceName(__FILE__).c_str(), __LINE__); \
    }                                                                           \
  } while (false)
