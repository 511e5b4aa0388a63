// Fixtures shared by the tests: temporary folders, log capture and counts
// that tests wait on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrix/logging.h"

namespace QuillTest {

// Whether this build runs under AddressSanitizer, whose instrumentation makes
// the few tests that move hundreds of megabytes too slow for their waits.
#if defined(__SANITIZE_ADDRESS__)
#define QUILL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_TEST_UNDER_ASAN 1
#endif
#endif
#ifdef QUILL_TEST_UNDER_ASAN
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// Long enough never to fail a correct run; only stops a broken one hanging.
constexpr auto kPatience = std::chrono::seconds(30);

// Polls condition until it holds; false after kPatience.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A temporary folder removed with its content.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return mPath; }
  std::string File(const std::string& name) const { return mPath + "/" + name; }
  // Writes name below the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

private:
  std::string mPath;
};

std::string ReadFile(const std::string& path);

struct CapturedRecord {
  int level;
  std::string loggerName;
  std::string message;
  int64_t utcMicroseconds;
};

// Keeps every record; tests wait on it for records written by pool threads.
class CaptureSink final : public Ombrix::Logging::LogSink {
public:
  void Write(const Ombrix::Logging::LogRecord& record) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRecords.push_back({record.level, std::string(record.loggerName), std::string(record.message),
                          record.utcMicroseconds});
      mChanged.notify_all();  // under the lock, as in Counter::Add
    }
  }

  std::vector<CapturedRecord> Records() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
  }

  // Whether a record's message is exactly line.
  bool Logged(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::any_of(mRecords.begin(), mRecords.end(),
                       [&](const CapturedRecord& record) { return record.message == line; });
  }

  // How many records hold text.
  int CountContaining(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(std::count_if(mRecords.begin(), mRecords.end(), [&](const CapturedRecord& record) {
      return record.message.find(text) != std::string::npos;
    }));
  }

  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPatience, [&] { return mRecords.size() >= count; });
  }

  // Waits until a record holds text; false after kPatience.
  bool WaitForMessage(const std::string& text) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPatience, [&] {
      return std::any_of(mRecords.begin(), mRecords.end(),
                         [&](const CapturedRecord& record) { return record.message.find(text) != std::string::npos; });
    });
  }

private:
  mutable std::mutex mMutex;  // guards mRecords
  std::condition_variable mChanged;
  std::vector<CapturedRecord> mRecords;
};

// Installs a capture sink for the scope of a test and puts the old one back.
class ScopedCapture {
public:
  ScopedCapture() : mPrevious(Ombrix::Logging::GetLogSink()) { Ombrix::Logging::SetLogSink(mSink); }
  ~ScopedCapture() { Ombrix::Logging::SetLogSink(mPrevious); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& operator*() const { return *mSink; }
  CaptureSink* operator->() const { return mSink.get(); }

private:
  std::shared_ptr<Ombrix::Logging::LogSink> mPrevious;
  std::shared_ptr<CaptureSink> mSink = std::make_shared<CaptureSink>();
};

// A count that tests wait on, set from pool threads.
class Counter {
public:
  void Add(int amount = 1) {
    // Notified under the lock: a waiter that sees the value may destroy the
    // counter, which must not happen while this call still uses it.
    std::lock_guard<std::mutex> lock(mMutex);
    mValue += amount;
    mChanged.notify_all();
  }
  int Get() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValue;
  }
  bool WaitFor(int value) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPatience, [&] { return mValue >= value; });
  }

private:
  mutable std::mutex mMutex;  // guards mValue
  std::condition_variable mChanged;
  int mValue = 0;
};

}  // namespace QuillTest
