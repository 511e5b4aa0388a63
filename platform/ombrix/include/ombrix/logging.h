// Named loggers with positional "%1".."%N" messages.
//
// Levels: 3 error, 4 warning, 5 information, 6 verbose, 7 trivia. Callers test
// the level before building a message; OMBRIX_LOG does both in one step.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ombrix/object.h"

namespace Ombrix {
namespace Logging {

enum Level : int {
  kError = 3,
  kWarning = 4,
  kInfo = 5,
  kVerbose = 6,
  kTrivia = 7,
};

struct LogRecord {
  int64_t utcMicroseconds;
  int level;
  std::string_view loggerName;
  std::string_view message;
};

// Where log records go. The process has one sink; tests install their own.
class LogSink {
public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
};

// Writes "<directory>/<application>.log" (the directory is created on first
// use) and, once OpenSyslog was called, syslog. Without a directory it writes
// to standard error. A log file renamed or removed (log rotation) is reopened
// at its path; after a failed open the sink writes to standard error and tries
// again only after a pause that doubles from 1 s up to 1 min.
std::shared_ptr<LogSink> CreateFileAndSyslogSink();
// The same with the clock (monotonic microseconds) that times the pauses.
std::shared_ptr<LogSink> CreateFileAndSyslogSink(std::function<uint64_t()> monotonicClock);
// And with the test of whether a syslog daemon listens: it is asked at most
// once a second, and lines go to syslog only while the last answer was yes.
std::shared_ptr<LogSink> CreateFileAndSyslogSink(std::function<uint64_t()> monotonicClock,
                                                 std::function<bool()> logSocketReachable);

// openlog with these arguments; from now on records also go to syslog. The
// identity must stay valid for the life of the process.
void OpenSyslog(const char* identity, int option, int facility);

void SetLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> GetLogSink();

class Logger : public ObjectImpl {
public:
  Logger(std::string name, int level);

  const std::string& GetName() const noexcept { return mName; }
  int GetLevel() const noexcept { return mLevel.load(std::memory_order_relaxed); }
  void SetLevel(int level) noexcept { mLevel.store(level, std::memory_order_relaxed); }
  bool IsEnabled(int level) const noexcept { return level <= GetLevel(); }

  void Write(int level, std::string_view message) const;

private:
  std::string mName;
  std::atomic<int> mLevel;
};

// The process's root logger; safe to use at any time, also before main.
struct DefaultLoggerHandle {
  Logger& Get() const;
  Logger* operator->() const { return &Get(); }
  operator Logger&() const { return Get(); }
};
inline constexpr DefaultLoggerHandle sDefaultLogger{};

// A named child of parent; it starts at the parent's level.
void CreateLogger(Logger& parent, const std::string& name, Ref<Logger>& out);

// Text of one argument as the logger prints it.
std::string ToLogText(std::string_view value);
std::string ToLogText(bool value);
std::string ToLogText(const void* pointer);
std::string ToLogText(double value);
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
std::string ToLogText(T value) {
  return std::to_string(value);
}
inline std::string ToLogText(const std::string& value) { return value; }
inline std::string ToLogText(const char* value) { return value != nullptr ? value : "(null)"; }
inline std::string ToLogText(char* value) { return ToLogText(static_cast<const char*>(value)); }

// Replaces "%1".."%N" with the arguments (1-based) and "%%" with "%"; a
// placeholder without an argument stays as written.
std::string FormatPositional(std::string_view format, const std::vector<std::string>& arguments);

template <class... Args>
std::string ASPrintInternal(std::string_view format, const Args&... args) {
  return FormatPositional(format, std::vector<std::string>{ToLogText(args)...});
}

template <class... Args>
void LogInternal(const Logger& logger, int level, std::string_view format, const Args&... args) {
  logger.Write(level, ASPrintInternal(format, args...));
}

}  // namespace Logging
}  // namespace Ombrix

// Tests the level first, so the arguments are not formatted for nothing.
#define OMBRIX_LOG(logger, level, ...)                                   \
  do {                                                                  \
    const ::Ombrix::Logging::Logger& ombrixLogger_ = (logger);          \
    if (ombrixLogger_.IsEnabled(level)) {                               \
      ::Ombrix::Logging::LogInternal(ombrixLogger_, (level), __VA_ARGS__); \
    }                                                                   \
  } while (false)
