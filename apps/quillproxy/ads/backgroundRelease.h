// Frees large objects on a thread of its own. Tearing down a listener map
// of a hundred thousand routes takes a good part of a push; the thread that
// built the next one should not wait for it.
#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace QuillProxy {
namespace ADS {

class BackgroundRelease {
public:
  BackgroundRelease();
  // Frees whatever is still queued before returning.
  ~BackgroundRelease();
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  // Takes the value over; it is destroyed later on the release thread.
  template <class Value>
  void Release(Value&& value) {
    static_assert(!std::is_lvalue_reference_v<Value>, "Release takes the value over: move it in");
    Queue(std::make_shared<std::decay_t<Value>>(std::move(value)));
  }

private:
  void Queue(std::shared_ptr<void> held);
  void Run();

  std::mutex mLock;  // guards mPending and mStopping
  std::condition_variable mWake;
  std::deque<std::shared_ptr<void>> mPending;
  bool mStopping = false;
  std::thread mThread;
};

}  // namespace ADS
}  // namespace QuillProxy
