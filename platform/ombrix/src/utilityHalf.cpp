/*
 * Provides C-linkage helpers for logging, printf-style formatting, errno text lookup and lazily
 * created named locks. Log and Warning pass their arguments to WriteToDefaultLogger, which formats
 * them with Str_Vasprintf and writes to the default logger. The Str_ formatting and copy functions
 * either report failure as -1 or nullptr, or hand it to Panic in their Sprintf, Safe and Strcpy
 * forms. Error texts are kept in one ErrorTexts object that is never freed, so the pointers it
 * returns stay valid and can be mapped back to their numbers. Singleton locks are published into
 * caller-owned storage with an atomic compare-exchange.
 */
#include "ombrix/utilityHalf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ombrix/logging.h"

namespace {

void WriteToDefaultLogger(int level, const char* format, va_list arguments) OMBRIX_PRINTF(2, 0);

void WriteToDefaultLogger(int level, const char* format, va_list arguments) {
  const Ombrix::Logging::Logger& logger = Ombrix::Logging::sDefaultLogger;
  // Checking the level first means a disabled level costs no formatting or allocation.
  if (!logger.IsEnabled(level)) {
    return;
  }
  size_t length = 0;
  char* text = Str_Vasprintf(&length, format, arguments);
  if (text == nullptr) {
    return;
  }
  std::string_view message(text, length);
  // Only one trailing newline is dropped, so "x\n\n" is written as "x\n".
  if (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
  }
  logger.Write(level, message);
  // The message only views text, so the free must come after Write.
  std::free(text);
}

// Error texts handed out so far, both ways. Never destroyed: callers keep the
// pointers for the life of the process.
class ErrorTexts {
public:
  const char* Get(int errorNumber) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mByNumber.find(errorNumber);
    if (found != mByNumber.end()) {
      return found->second;
    }
    char buffer[256];
    // GNU strerror_r: the text may be a static one rather than buffer.
    const char* text = ::strerror_r(errorNumber, buffer, sizeof buffer);
    // The copy is needed because text may point into buffer, which dies on return. That one
    // pointer is the value in mByNumber and the key in mByText.
    const char* kept = ::strdup(text);
    if (kept == nullptr) {
      // Nothing is cached on failure, so the next call tries again. This literal is not in
      // mByText, so Err_String2Errno gives -1 for it.
      return "Unknown error (out of memory)";
    }
    mByNumber.emplace(errorNumber, kept);
    mByText.emplace(kept, errorNumber);
    return kept;
  }

  int Find(const char* text) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The lookup matches pointers, not contents. Only a pointer that Get returned maps back, and
    // an equal string at another address gives -1.
    auto found = mByText.find(text);
    return found != mByText.end() ? found->second : -1;
  }

private:
  std::mutex mMutex;  // guards both maps
  std::unordered_map<int, const char*> mByNumber;
  std::unordered_map<const char*, int> mByText;
};

ErrorTexts& GetErrorTexts() {
  // Allocated on first use and never deleted, so returned texts outlive static destruction.
  static auto* texts = new ErrorTexts;
  return *texts;
}

}  // namespace

struct MXUserExclLock {
  explicit MXUserExclLock(const char* lockName) : name(lockName != nullptr ? lockName : "") {}
  std::string name;
  std::mutex mutex;
};

extern "C" {

void Log(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteToDefaultLogger(Ombrix::Logging::kInfo, format, arguments);
  va_end(arguments);
}

void Warning(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteToDefaultLogger(Ombrix::Logging::kWarning, format, arguments);
  va_end(arguments);
}

int Str_Vsnprintf(char* buffer, size_t size, const char* format, va_list arguments) {
  const int length = std::vsnprintf(buffer, size, format, arguments);
  // Truncation counts as failure. With size 8, "abcdefgh" needs 9 bytes and vsnprintf returns 8,
  // which is >= 8, so the result is -1 even though the buffer holds "abcdefg". A size of 0 always
  // gives -1.
  if (length < 0 || static_cast<size_t>(length) >= size) {
    return -1;
  }
  return length;
}

int Str_Snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = Str_Vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

int Str_Sprintf(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = Str_Vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  if (length < 0) {
    // Any failure, truncation included, is sent to Panic.
    Panic("Str_Sprintf: text does not fit in %zu bytes\n", size);
  }
  return length;
}

char* Str_Vasprintf(size_t* length, const char* format, va_list arguments) {
  char* text = nullptr;
  const int written = ::vasprintf(&text, format, arguments);
  // vasprintf reports failure with a negative count; text is not used then.
  if (written < 0) {
    return nullptr;
  }
  if (length != nullptr) {
    *length = static_cast<size_t>(written);
  }
  return text;
}

char* Str_Asprintf(size_t* length, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char* text = Str_Vasprintf(length, format, arguments);
  va_end(arguments);
  return text;
}

char* Str_SafeVasprintf(size_t* length, const char* format, va_list arguments) {
  char* text = Str_Vasprintf(length, format, arguments);
  if (text == nullptr) {
    // errno is whatever the failed vasprintf left.
    Panic("Str_SafeVasprintf: cannot format \"%s\": %s\n", format, std::strerror(errno));
  }
  return text;
}

char* Str_SafeAsprintf(size_t* length, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char* text = Str_SafeVasprintf(length, format, arguments);
  va_end(arguments);
  return text;
}

char* Str_Strcpy(char* destination, const char* source, size_t size) {
  const size_t length = std::strlen(source);
  // The terminator must fit too: size 5 takes "abcd" but not "abcde".
  if (length >= size) {
    Panic("Str_Strcpy: %zu bytes do not fit in %zu\n", length + 1, size);
  }
  std::memcpy(destination, source, length + 1);
  return destination;
}

const char* Err_Errno2String(int errorNumber) { return GetErrorTexts().Get(errorNumber); }

int Err_String2Errno(const char* text) { return text != nullptr ? GetErrorTexts().Find(text) : -1; }

// rank is ignored; a lock carries only its name and a mutex.
MXUserExclLock* MXUser_CreateSingletonExclLockInt(MXUserExclLock** storage, const char* name,
                                                  uint32_t /*rank*/) {
  // The acquire load pairs with the compare-exchange's release, so a thread taking this fast path
  // sees a fully built lock.
  MXUserExclLock* lock = __atomic_load_n(storage, __ATOMIC_ACQUIRE);
  if (lock != nullptr) {
    return lock;
  }
  auto* created = new MXUserExclLock(name);
  MXUserExclLock* expected = nullptr;
  // The lock is installed only if storage is still null; otherwise expected receives the lock
  // already stored there.
  if (__atomic_compare_exchange_n(storage, &expected, created, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return created;
  }
  delete created;  // another thread published first
  return expected;
}

void MXUser_AcquireExclLock(MXUserExclLock* lock) { lock->mutex.lock(); }

void MXUser_ReleaseExclLock(MXUserExclLock* lock) { lock->mutex.unlock(); }

}  // extern "C"
