/*
 * A single worker thread takes type-erased shared pointers off a mutex-guarded queue and drops
 * each one outside the lock. The destructor sets the stop flag, wakes the worker and joins it, and
 * the worker returns only once the queue is empty.
 */
#include "apps/quillproxy/ads/backgroundRelease.h"

namespace QuillProxy {
namespace ADS {

// mThread is declared last, so the lock, queue and flag already exist when Run starts on the new
// thread.
BackgroundRelease::BackgroundRelease() : mThread([this] { Run(); }) {}

BackgroundRelease::~BackgroundRelease() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    mStopping = true;
  }
  mWake.notify_one();
  mThread.join();
}

void BackgroundRelease::Queue(std::shared_ptr<void> held) {
  {
    std::lock_guard<std::mutex> lock(mLock);
    mPending.push_back(std::move(held));
  }
  mWake.notify_one();
}

void BackgroundRelease::Run() {
  std::unique_lock<std::mutex> lock(mLock);
  while (true) {
    mWake.wait(lock, [this] { return mStopping || !mPending.empty(); });
    if (mPending.empty()) {
      return;  // stopping, and nothing left to free
    }
    std::shared_ptr<void> held = std::move(mPending.front());
    mPending.pop_front();
    lock.unlock();
    held.reset();  // the slow part, outside the lock
    lock.lock();
  }
}

}  // namespace ADS
}  // namespace QuillProxy
