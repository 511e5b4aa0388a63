/*
 * Stands in for a thread pool so that a test controls exactly when work runs. Post only queues
 * tasks, and nothing runs until the test calls RunPosted on its own thread. Work queues post
 * through the pool and set a thread-local marker while their task runs, which is what IsCurrent
 * reads. A read watch is a WatchSlot shared between the pool's map and the returned watch object,
 * and its task runs only when the test calls FireReadWatch. Stop discards pending tasks and
 * refuses new ones.
 */
#include "tests/support/fakeThreadPool.h"

#include <deque>
#include <string>
#include <utility>

#include "ombrix/exception.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#pragma GCC diagnostic pop

namespace QuillTest {

using Ombrix::Ref;
using Ombrix::System::Task;

// armed is cleared by each fire and set again by Rearm. Once cancelled is set, nothing clears it.
struct FakeThreadPool::WatchSlot {
  Task task;
  bool armed = true;
  bool cancelled = false;
};

namespace {

class FakeReadWatch final : public Ombrix::System::ReadWatch {
public:
  // Holds a reference to the pool's mRefuseRearm, so a test can change the flag after the watch
  // exists. The watch must not outlive the pool.
  FakeReadWatch(std::shared_ptr<FakeThreadPool::WatchSlot> slot, const bool& refuseRearm)
      : mSlot(std::move(slot)), mRefuseRearm(refuseRearm) {}
  ~FakeReadWatch() override { Cancel(); }

  bool Rearm() override {
    if (mSlot->cancelled || mRefuseRearm) {
      return false;
    }
    mSlot->armed = true;
    return true;
  }
  void Cancel() override {
    mSlot->cancelled = true;
    mSlot->armed = false;
    Task released = std::move(mSlot->task);  // may hold the watch's owner
    // Leaves the slot's task empty whatever state the move left behind.
    mSlot->task = nullptr;
  }

private:
  const std::shared_ptr<FakeThreadPool::WatchSlot> mSlot;
  const bool& mRefuseRearm;
};

// Thread-local, so IsCurrent answers for the thread actually running the task.
thread_local const Ombrix::System::WorkQueue* tCurrentQueue = nullptr;

class FakeWorkQueue final : public Ombrix::System::WorkQueue {
public:
  FakeWorkQueue(std::string name, FakeThreadPool& pool) : mName(std::move(name)), mPool(pool) {}

  const std::string& GetName() const override { return mName; }
  bool Enqueue(Task task) override {
    // The Ref keeps the queue alive until its queued task has run.
    return mPool.Post([queue = Ref<FakeWorkQueue>(this), task = std::move(task)] {
      // Restoring the outer value keeps the marker right when one queue's task runs another's
      // inline.
      const Ombrix::System::WorkQueue* const outer = std::exchange(tCurrentQueue, queue.Get());
      task();
      tCurrentQueue = outer;
    });
  }
  bool IsCurrent() const override { return tCurrentQueue == this; }

private:
  const std::string mName;
  FakeThreadPool& mPool;
};

}  // namespace

FakeThreadPool::FakeThreadPool() : mIoContext(std::make_unique<boost::asio::io_context>()) {}

FakeThreadPool::~FakeThreadPool() = default;

Ref<Ombrix::System::WorkQueue> FakeThreadPool::CreateWorkQueue(const Ombrix::System::WorkQueueSpec& spec) {
  // Only named serial queues are supported. Any other spec gets nullptr.
  if (spec.name.empty() || spec.concurrency != 1) {
    return nullptr;
  }
  return Ombrix::MakeRef<FakeWorkQueue>(spec.name, *this);
}

bool FakeThreadPool::Post(Task task) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mStopped) {
    return false;
  }
  mPosted.push_back(std::move(task));
  return true;
}

std::unique_ptr<Ombrix::System::ReadWatch> FakeThreadPool::AddReadWatch(int fd, Task task) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mWatches.find(fd);
  // A descriptor may be watched again once its earlier watch was cancelled. The new slot replaces
  // the old one in the map.
  if (fd < 0 || (found != mWatches.end() && !found->second->cancelled)) {
    throw Ombrix::SystemException("watch descriptor " + std::to_string(fd) + " for reading",
                                  Ombrix::SystemErrorCode(fd < 0 ? EBADF : EEXIST));
  }
  auto slot = std::make_shared<WatchSlot>();
  slot->task = std::move(task);
  mWatches[fd] = slot;
  return std::make_unique<FakeReadWatch>(slot, mRefuseRearm);
}

boost::asio::io_context& FakeThreadPool::GetIoContext() { return *mIoContext; }

void FakeThreadPool::Stop() {
  std::lock_guard<std::mutex> lock(mMutex);
  mStopped = true;
  mPosted.clear();
}

// Repeats in batches until the queue is empty, so tasks posted by running tasks run in the same
// call and are counted. For example, one task that posts one more gives 2.
size_t FakeThreadPool::RunPosted() {
  size_t count = 0;
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Tasks run with the lock released, so they may call Post without deadlocking.
      batch.swap(mPosted);
    }
    if (batch.empty()) {
      return count;
    }
    for (Task& task : batch) {
      task();
      ++count;
    }
  }
}

bool FakeThreadPool::FireReadWatch(int fd) {
  std::shared_ptr<WatchSlot> slot;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mWatches.find(fd);
    if (found == mWatches.end() || !found->second->armed || found->second->cancelled) {
      return false;
    }
    slot = found->second;
  }
  // The watch is disarmed before its task runs, so it fires again only after something calls
  // Rearm.
  slot->armed = false;
  Task task = slot->task;  // a copy: the task may cancel its own watch
  task();
  return true;
}

bool FakeThreadPool::IsWatched(int fd) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mWatches.find(fd);
  // A watch counts as active only while armed and not cancelled, the same test FireReadWatch
  // applies.
  return found != mWatches.end() && found->second->armed && !found->second->cancelled;
}

std::vector<int> FakeThreadPool::ArmedDescriptors() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<int> armed;
  for (const auto& [fd, slot] : mWatches) {
    if (slot->armed && !slot->cancelled) {
      armed.push_back(fd);
    }
  }
  return armed;
}

}  // namespace QuillTest
