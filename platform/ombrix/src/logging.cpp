#include "ombrix/logging.h"

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "ombrix/process.h"
#include "posixIo.h"

namespace Ombrix {
namespace Logging {
namespace {

constexpr int kDefaultLevel = kInfo;

char LevelLetter(int level) {
  switch (level) {
    case kError: return 'E';
    case kWarning: return 'W';
    case kInfo: return 'I';
    case kVerbose: return 'V';
    default: return level < kError ? 'E' : 'T';
  }
}

int SyslogPriority(int level) {
  switch (level) {
    case kError: return LOG_ERR;
    case kWarning: return LOG_WARNING;
    case kInfo: return LOG_INFO;
    default: return level < kError ? LOG_ERR : LOG_DEBUG;
  }
}

int64_t UtcMicrosecondsNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Writes value as exactly width decimal digits, zero-padded, at out.
char* PutDigits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "2026-12-12T13:48:12.123456Z E [name] message\n"
std::string FormatLine(const LogRecord& record) {
  const time_t seconds = static_cast<time_t>(record.utcMicroseconds / 1000000);
  const long micros = static_cast<long>(record.utcMicroseconds % 1000000);
  tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  const int year = utc.tm_year + 1900;
  size_t length = 0;
  if (year >= 0 && year <= 9999 && micros >= 0) {
    // Every line carries one: printf would cost more than the rest of it.
    char* out = PutDigits(stamp, year, 4);
    *out++ = '-';
    out = PutDigits(out, utc.tm_mon + 1, 2);
    *out++ = '-';
    out = PutDigits(out, utc.tm_mday, 2);
    *out++ = 'T';
    out = PutDigits(out, utc.tm_hour, 2);
    *out++ = ':';
    out = PutDigits(out, utc.tm_min, 2);
    *out++ = ':';
    out = PutDigits(out, utc.tm_sec, 2);
    *out++ = '.';
    out = PutDigits(out, micros, 6);
    *out++ = 'Z';
    *out++ = ' ';
    *out++ = LevelLetter(record.level);
    *out++ = ' ';
    *out++ = '[';
    length = static_cast<size_t>(out - stamp);
  } else {
    const int written = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ %c [", year,
                                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros,
                                      LevelLetter(record.level));
    length = std::min(static_cast<size_t>(std::max(written, 0)), sizeof stamp - 1);
  }
  std::string line;
  line.reserve(length + record.loggerName.size() + record.message.size() + 3);
  line.append(stamp, length);
  line.append(record.loggerName);
  line += "] ";
  line.append(record.message);
  line += '\n';
  return line;
}

// mkdir -p; false with errno set when a component could not be made.
bool MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::atomic<bool> gSyslogOpen{false};

uint64_t MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

constexpr uint64_t kFirstRetryDelay = 1000000;
constexpr uint64_t kLongestRetryDelay = 60000000;
constexpr uint64_t kSyslogRecheckDelay = 1000000;
constexpr uint64_t kLogPathRecheckDelay = 1000000;

// Whether a syslog daemon listens on the log socket, tried the way syslog()
// connects to it.
bool LogSocketReachable() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const Internal::UniqueFd socket(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) {
      return false;
    }
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    if (errno != EPROTOTYPE) {
      return false;
    }
  }
  return false;
}

// syslog() tries to connect again on every call while no daemon listens,
// making and closing a socket per line. The socket is tried here at most once
// per pause instead, and lines go to syslog only while it was reachable.
class SyslogGate {
public:
  explicit SyslogGate(std::function<bool()> reachable) : mReachable(std::move(reachable)) {}

  bool Allows(uint64_t now) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mAsked || now - mAskedAt >= kSyslogRecheckDelay) {
      mAsked = true;
      mAskedAt = now;
      mOpen = mReachable();
    }
    return mOpen;
  }

private:
  const std::function<bool()> mReachable;
  std::mutex mMutex;  // guards the members below
  bool mAsked = false;
  uint64_t mAskedAt = 0;
  bool mOpen = false;
};

// Tells whether the open log file may have left its path, without looking the
// path up for every line: inotify reports the file's own moves, removal and
// link-count changes at once. Moves it cannot see (a renamed folder) are
// caught by looking at the path at least once per pause, and without inotify
// the path is looked at for every line.
class LogFileWatch {
public:
  // Watches the file at path, just opened. The path is looked at once more
  // at the next line, in case another file took its place meanwhile.
  void Watch(const std::string& path) {
    mNotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (mNotify.IsOpen() && ::inotify_add_watch(mNotify.Get(), path.c_str(),
                                                IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB) < 0) {
      mNotify.Reset();
    }
    mLookNext = true;
  }

  // False only while the file is surely still at its path.
  bool MayHaveMoved(uint64_t now) {
    if (!mNotify.IsOpen() || mLookNext || now - mLookedAt >= kLogPathRecheckDelay) {
      mLookNext = false;
      mLookedAt = now;
      Drain();
      return true;
    }
    return Drain();
  }

private:
  // Whether any event was waiting; reads them all.
  bool Drain() {
    if (!mNotify.IsOpen()) {
      return false;
    }
    bool any = false;
    // Watches of files carry no names: events are small.
    alignas(inotify_event) char events[512];
    while (::read(mNotify.Get(), events, sizeof events) > 0) {
      any = true;
    }
    return any;
  }

  Internal::UniqueFd mNotify;
  bool mLookNext = true;
  uint64_t mLookedAt = 0;
};

class FileAndSyslogSink final : public LogSink {
public:
  FileAndSyslogSink(std::function<uint64_t()> monotonicClock, std::function<bool()> logSocketReachable)
      : mClock(std::move(monotonicClock)), mSyslog(std::move(logSocketReachable)) {}

  void Write(const LogRecord& record) override {
    const std::string line = FormatLine(record);
    if (gSyslogOpen.load(std::memory_order_acquire) && mSyslog.Allows(mClock())) {
      ::syslog(SyslogPriority(record.level), "[%.*s] %.*s", static_cast<int>(record.loggerName.size()),
               record.loggerName.data(), static_cast<int>(record.message.size()), record.message.data());
    }

    std::lock_guard<std::mutex> lock(mMutex);
    const int fd = FileFor(CurrentPath());
    if (fd < 0 || !Internal::WriteAll(fd, line)) {
      Internal::WriteAll(STDERR_FILENO, line);
    }
  }

private:
  // Empty while no error location is set: the records go to standard error.
  static std::string CurrentPath() {
    const std::string directory = System::GetErrorLocationDirectory();
    const std::string name = BaseName(System::GetErrorLocationName());
    if (directory.empty() || name.empty()) {
      return {};
    }
    return directory + "/" + name + ".log";
  }

  // Whether the open file is still the one at path: rotation renames or
  // removes it, and lines must then go to a new file at the path. The open
  // file's identity was taken when it was opened.
  bool StillAtPath(const std::string& path) const {
    struct stat named {};
    return ::stat(path.c_str(), &named) == 0 && named.st_dev == mOpenDevice && named.st_ino == mOpenInode;
  }

  // The descriptor for path, reopened when the location or the file changed;
  // -1 for standard error or while the file cannot be opened.
  int FileFor(const std::string& path) {
    if (path != mOpenPath) {
      mFile.Reset();
      mOpenPath = path;
      mRetryDelay = 0;
    } else if (mFile.IsOpen() && mWatch.MayHaveMoved(mClock()) && !StillAtPath(path)) {
      mFile.Reset();
      mRetryDelay = 0;
    }
    if (mFile.IsOpen() || path.empty()) {
      return mFile.Get();
    }
    const uint64_t now = mClock();
    if (mRetryDelay != 0 && now - mLastAttempt < mRetryDelay) {
      return -1;
    }
    mLastAttempt = now;
    if (MakeDirectories(path.substr(0, path.find_last_of('/')))) {
      mFile.Reset(Internal::OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      struct stat open {};
      if (mFile.IsOpen() && ::fstat(mFile.Get(), &open) != 0) {
        mFile.Reset();
      }
      mOpenDevice = open.st_dev;
      mOpenInode = open.st_ino;
      if (mFile.IsOpen()) {
        mWatch.Watch(path);
      }
    }
    mRetryDelay = mFile.IsOpen() ? 0 : std::min(std::max(mRetryDelay * 2, kFirstRetryDelay), kLongestRetryDelay);
    return mFile.Get();
  }

  const std::function<uint64_t()> mClock;
  SyslogGate mSyslog;
  std::mutex mMutex;  // guards the members below, and keeps lines whole
  Internal::UniqueFd mFile;
  dev_t mOpenDevice = 0;  // identity of mFile's file
  ino_t mOpenInode = 0;
  LogFileWatch mWatch;  // of mFile
  std::string mOpenPath;
  uint64_t mLastAttempt = 0;
  uint64_t mRetryDelay = 0;  // 0: open at the next line
};

struct SinkSlot {
  std::mutex mutex;  // guards sink
  std::shared_ptr<LogSink> sink = CreateFileAndSyslogSink();
};

// Never destroyed: threads may log while static destructors run.
SinkSlot& GetSinkSlot() {
  static auto* slot = new SinkSlot;
  return *slot;
}

}  // namespace

std::shared_ptr<LogSink> CreateFileAndSyslogSink() { return CreateFileAndSyslogSink(&MonotonicMicroseconds); }

std::shared_ptr<LogSink> CreateFileAndSyslogSink(std::function<uint64_t()> monotonicClock) {
  return CreateFileAndSyslogSink(std::move(monotonicClock), &LogSocketReachable);
}

std::shared_ptr<LogSink> CreateFileAndSyslogSink(std::function<uint64_t()> monotonicClock,
                                                 std::function<bool()> logSocketReachable) {
  return std::make_shared<FileAndSyslogSink>(std::move(monotonicClock), std::move(logSocketReachable));
}

void OpenSyslog(const char* identity, int option, int facility) {
  ::openlog(identity, option, facility);
  gSyslogOpen.store(true, std::memory_order_release);
}

void SetLogSink(std::shared_ptr<LogSink> sink) {
  SinkSlot& slot = GetSinkSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.sink = std::move(sink);
}

std::shared_ptr<LogSink> GetLogSink() {
  SinkSlot& slot = GetSinkSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.sink;
}

Logger::Logger(std::string name, int level) : mName(std::move(name)), mLevel(level) {}

void Logger::Write(int level, std::string_view message) const {
  if (!IsEnabled(level)) {
    return;
  }
  try {
    const std::shared_ptr<LogSink> sink = GetLogSink();
    if (sink) {
      sink->Write(LogRecord{UtcMicrosecondsNow(), level, mName, message});
    }
  } catch (...) {
    // Logging is never the reason a caller fails.
  }
}

Logger& DefaultLoggerHandle::Get() const {
  // Never destroyed, so it serves static destructors too.
  static auto* logger = new Logger("default", kDefaultLevel);
  return *logger;
}

void CreateLogger(Logger& parent, const std::string& name, Ref<Logger>& out) {
  out = MakeRef<Logger>(name, parent.GetLevel());
}

std::string ToLogText(std::string_view value) { return std::string(value); }

std::string ToLogText(bool value) { return value ? "true" : "false"; }

std::string ToLogText(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
  return text;
}

// The shortest "%g" text that reads back as the same value.
std::string ToLogText(double value) {
  char text[64];
  if (!std::isfinite(value)) {
    std::snprintf(text, sizeof text, "%g", value);
    return text;
  }
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) {
      break;
    }
  }
  return text;
}

std::string FormatPositional(std::string_view format, const std::vector<std::string>& arguments) {
  std::string result;
  result.reserve(format.size());
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      result += c;
      ++i;
      continue;
    }
    if (format[i + 1] == '%') {
      result += '%';
      i += 2;
      continue;
    }
    size_t end = i + 1;
    size_t index = 0;
    while (end < format.size() && format[end] >= '0' && format[end] <= '9') {
      if (index <= arguments.size()) {  // stops growing once out of range
        index = index * 10 + static_cast<size_t>(format[end] - '0');
      }
      ++end;
    }
    if (end > i + 1 && index >= 1 && index <= arguments.size()) {
      result += arguments[index - 1];
    } else {
      result.append(format.substr(i, end - i));
    }
    i = end;
  }
  return result;
}

}  // namespace Logging
}  // namespace Ombrix
