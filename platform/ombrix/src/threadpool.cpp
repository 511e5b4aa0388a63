#include "ombrix/threadpool.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "ombrix/exception.h"
#include "ombrix/logging.h"

// Asio's scheduler trips -Wnull-dereference once inlined here; the pointer it
// follows is never null on the paths it takes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#pragma GCC diagnostic pop

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBRIX_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OMBRIX_ADDRESS_SANITIZER 1
#endif

namespace Ombrix {
namespace System {
namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

size_t StackBytes(int32_t kib) {
  size_t bytes = static_cast<size_t>(std::max(kib, 0)) * 1024;
#ifdef OMBRIX_ADDRESS_SANITIZER
  bytes *= 4;  // instrumented frames are several times larger
#endif
  bytes = std::max(bytes, static_cast<size_t>(PTHREAD_STACK_MIN));
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Runs the task, logging what escapes it: one failed task must not take its
// thread or queue with it.
void RunGuarded(const Task& task, const std::string& what) {
  try {
    task();
  } catch (const std::exception& e) {
    OMBRIX_LOG(Logging::sDefaultLogger, Logging::kError, "%1: task failed: %2", what, e.what());
  } catch (...) {
    OMBRIX_LOG(Logging::sDefaultLogger, Logging::kError, "%1: task failed: unknown exception", what);
  }
}

// One pthread with a chosen stack size; joined when destroyed.
class NativeThread {
public:
  NativeThread(std::function<void()> body, size_t stackBytes) {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    int error = ::pthread_attr_setstacksize(&attributes, stackBytes);
    auto heapBody = std::make_unique<std::function<void()>>(std::move(body));
    if (error == 0) {
      error = ::pthread_create(&mHandle, &attributes, &NativeThread::Start, heapBody.get());
    }
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
      throw SystemException("pthread_create with a stack of " + std::to_string(stackBytes) + " bytes",
                            SystemErrorCode(error));
    }
    heapBody.release();  // the thread owns it now
  }
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;

  ~NativeThread() {
    // A thread cannot join itself; it is then left to end on its own.
    if (::pthread_equal(mHandle, ::pthread_self()) != 0) {
      ::pthread_detach(mHandle);
    } else {
      ::pthread_join(mHandle, nullptr);
    }
  }

private:
  static void* Start(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    RunGuarded(*body, "Thread pool thread");
    return nullptr;
  }

  pthread_t mHandle{};
};

using ThreadList = std::vector<std::unique_ptr<NativeThread>>;

// Waits on its own threads for descriptors to become readable and hands each
// task to dispatch, once per arming.
class ReadWatcher {
public:
  using Dispatch = std::function<bool(Task)>;

  explicit ReadWatcher(Dispatch dispatch) : mDispatch(std::move(dispatch)) {}
  ~ReadWatcher() { Stop(); }

  void StartThreads(int count, size_t stackBytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (int i = 0; i < count; ++i) {
      mThreads.push_back(std::make_unique<NativeThread>([this] { mContext.run(); }, stackBytes));
    }
  }

  void Watch(int fd, Task task) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) {
      return;
    }
    const uint64_t id = mNextId++;
    Pending pending;
    pending.originalFlags = ::fcntl(fd, F_GETFL);
    try {
      pending.descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(mContext, fd);
    } catch (const boost::system::system_error& e) {
      throw SystemException("watch descriptor " + std::to_string(fd) + " for reading",
                            SystemErrorCode(e.code().value()));
    }
    pending.descriptor->async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [this, id, task = std::move(task)](const boost::system::error_code& error) mutable {
          OnReady(id, error, std::move(task));
        });
    mPending.emplace(id, std::move(pending));
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStopped = true;
    }
    mWorkGuard.reset();
    mContext.stop();
    ThreadList threads;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      threads.swap(mThreads);
    }
    threads.clear();  // joins
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& entry : mPending) {
      Disown(entry.second);
    }
    mPending.clear();
  }

private:
  struct Pending {
    std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
    int originalFlags = -1;
  };

  // Gives the descriptor back without closing it, in the blocking mode the
  // caller had (the reactor switched it to non-blocking).
  static void Disown(Pending& pending) {
    const int fd = pending.descriptor->release();
    if (pending.originalFlags >= 0 && (pending.originalFlags & O_NONBLOCK) == 0) {
      ::fcntl(fd, F_SETFL, pending.originalFlags);
    }
  }

  void OnReady(uint64_t id, const boost::system::error_code& error, Task task) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      auto found = mPending.find(id);
      if (found == mPending.end()) {
        return;
      }
      Disown(found->second);
      mPending.erase(found);
    }
    if (error) {
      if (error != boost::asio::error::operation_aborted) {
        OMBRIX_LOG(Logging::sDefaultLogger, Logging::kError, "Read watch failed: %1", error.message());
      }
      return;
    }
    mDispatch(std::move(task));
  }

  const Dispatch mDispatch;
  boost::asio::io_context mContext;
  WorkGuard mWorkGuard{mContext.get_executor()};
  std::mutex mMutex;  // guards mPending, mNextId, mStopped and mThreads
  std::map<uint64_t, Pending> mPending;
  uint64_t mNextId = 0;
  bool mStopped = false;
  ThreadList mThreads;
};

// The workers and the watcher; shared with the work queues, which may outlive
// the pool object and then find it stopped.
class PoolCore {
public:
  explicit PoolCore(const ThreadPoolSettings& settings)
      : mMinThreads(std::max(settings.minThreads, 1)),
        mMaxThreads(std::max(settings.maxThreads, mMinThreads)),
        mStackBytes(StackBytes(settings.threadStackSizeKb)),
        mWatcher([this](Task task) { return Post(std::move(task)); }) {
    try {
      std::lock_guard<std::mutex> lock(mMutex);
      for (int i = 0; i < mMinThreads; ++i) {
        AddWorkerLocked();
      }
      mWatcher.StartThreads(std::max(settings.ioThreads, 1), mStackBytes);
    } catch (...) {
      Stop();
      throw;
    }
  }
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;
  ~PoolCore() { Stop(); }

  bool IsStopped() const { return mStopped.load(std::memory_order_acquire); }

  // False when the pool has stopped and the task was dropped.
  bool Post(Task task) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (IsStopped()) {
        return false;
      }
      // Every thread may be busy: grow so the new task does not wait behind them.
      if (++mOutstanding > static_cast<int>(mWorkers.size()) &&
          static_cast<int>(mWorkers.size()) < mMaxThreads) {
        try {
          AddWorkerLocked();
        } catch (const Exception& e) {
          OMBRIX_LOG(Logging::sDefaultLogger, Logging::kWarning, "Thread pool cannot grow: %1", e.GetText());
        }
      }
    }
    boost::asio::post(mContext, [this, task = std::move(task)] {
      RunGuarded(task, "Thread pool");
      --mOutstanding;
    });
    return true;
  }

  void Watch(int fd, Task task) { mWatcher.Watch(fd, std::move(task)); }

  void Stop() {
    mWatcher.Stop();
    ThreadList workers;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStopped.store(true, std::memory_order_release);
      workers.swap(mWorkers);
    }
    mWorkGuard.reset();
    mContext.stop();  // running tasks finish; queued ones are dropped with the context
    workers.clear();  // joins
  }

private:
  void AddWorkerLocked() {
    mWorkers.push_back(std::make_unique<NativeThread>([this] { mContext.run(); }, mStackBytes));
  }

  const int mMinThreads;
  const int mMaxThreads;
  const size_t mStackBytes;
  boost::asio::io_context mContext;
  WorkGuard mWorkGuard{mContext.get_executor()};
  std::atomic<bool> mStopped{false};
  std::atomic<int> mOutstanding{0};  // tasks posted and not yet finished
  std::mutex mMutex;  // guards mWorkers and orders Post against Stop
  ThreadList mWorkers;
  ReadWatcher mWatcher;
};

// Serial queue: a turn runs up to maxTasksPerTurn tasks on one pool thread,
// then posts the next turn so other work gets a thread too.
class SerialWorkQueue final : public WorkQueue {
public:
  SerialWorkQueue(const WorkQueueSpec& request, std::weak_ptr<PoolCore> pool)
      : mName(request.name),
        mLabel("Work queue " + request.name),
        mMaxTasksPerTurn(std::max(request.maxTasksPerTurn, 1)),
        mOwner(request.owner),
        mPool(std::move(pool)) {}

  const std::string& GetName() const override { return mName; }

  bool Enqueue(Task task) override {
    const std::shared_ptr<PoolCore> pool = mPool.lock();
    if (!pool || pool->IsStopped()) {
      return false;
    }
    bool startTurn = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mTasks.push_back(std::move(task));
      startTurn = !std::exchange(mTurnScheduled, true);
    }
    return !startTurn || PostTurn(*pool);
  }

private:
  bool PostTurn(PoolCore& pool) {
    return pool.Post([queue = Ref<SerialWorkQueue>(this)] { queue->RunTurn(); });
  }

  void RunTurn() {
    for (int done = 0; done < mMaxTasksPerTurn; ++done) {
      Task task;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mTasks.empty()) {
          mTurnScheduled = false;
          return;
        }
        task = std::move(mTasks.front());
        mTasks.pop_front();
      }
      RunGuarded(task, mLabel);
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mTasks.empty()) {
        mTurnScheduled = false;
        return;
      }
    }
    // More is waiting: the turn stays scheduled. A stopped pool drops it.
    if (const std::shared_ptr<PoolCore> pool = mPool.lock()) {
      PostTurn(*pool);
    }
  }

  const std::string mName;
  const std::string mLabel;
  const int32_t mMaxTasksPerTurn;
  const Ref<ObjectImpl> mOwner;
  const std::weak_ptr<PoolCore> mPool;
  std::mutex mMutex;  // guards mTasks and mTurnScheduled
  std::deque<Task> mTasks;
  bool mTurnScheduled = false;
};

class HostThreadPool final : public ThreadPool {
public:
  explicit HostThreadPool(const ThreadPoolSettings& settings)
      : mCore(std::make_shared<PoolCore>(settings)) {}
  ~HostThreadPool() override { mCore->Stop(); }

  Ref<WorkQueue> CreateWorkQueue(const WorkQueueSpec& request) override {
    // A pool has no name of its own: poolName picks this pool either way.
    if (request.concurrency != 1 || request.name.empty()) {
      return nullptr;
    }
    return MakeRef<SerialWorkQueue>(request, mCore);
  }

  void Post(Task task) override { mCore->Post(std::move(task)); }
  void AddReadWatch(int fd, Task task) override { mCore->Watch(fd, std::move(task)); }
  void Stop() override { mCore->Stop(); }

private:
  const std::shared_ptr<PoolCore> mCore;
};

}  // namespace

std::unique_ptr<ThreadPool> CreateThreadPool(const ThreadPoolSettings& settings) {
  return std::make_unique<HostThreadPool>(settings);
}

}  // namespace System
}  // namespace Ombrix
