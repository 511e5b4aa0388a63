#include "ombrix/threadpool.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrix/exception.h"
#include "ombrix/logging.h"
#include "ombrix/process.h"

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
    // A small stack overflows sooner: the fatal-signal report needs its own.
    const AlternateSignalStack signalStack;
    RunGuarded(*body, "Thread pool thread");
    return nullptr;
  }

  pthread_t mHandle{};
};

using ThreadList = std::vector<std::unique_ptr<NativeThread>>;

// Threads that run one io_context until stopped.
class ContextThreads {
public:
  ContextThreads() = default;
  ContextThreads(const ContextThreads&) = delete;
  ContextThreads& operator=(const ContextThreads&) = delete;
  ~ContextThreads() { Stop(); }

  boost::asio::io_context& Context() { return mContext; }

  void Add(size_t stackBytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mThreads.push_back(std::make_unique<NativeThread>([this] { mContext.run(); }, stackBytes));
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mThreads.size();
  }

  // Running handlers finish; queued ones are dropped with the context.
  void Stop() {
    mWorkGuard.reset();
    mContext.stop();
    ThreadList threads;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      threads.swap(mThreads);
    }
    threads.clear();  // joins
  }

private:
  boost::asio::io_context mContext;
  WorkGuard mWorkGuard{mContext.get_executor()};
  mutable std::mutex mMutex;  // guards mThreads
  ThreadList mThreads;
};

// One registration of a descriptor with the I/O context, armed once per
// callback. Shared by the handle, the pending wait and the pool's list, so a
// wait that completes after Cancel finds it detached rather than freed.
class WatchState : public std::enable_shared_from_this<WatchState> {
public:
  WatchState(boost::asio::io_context& context, int fd, Task task)
      : mFd(fd), mLabel("Read watch on descriptor " + std::to_string(fd)), mTask(std::move(task)) {
    mOriginalFlags = ::fcntl(fd, F_GETFL);
    try {
      mDescriptor = std::make_unique<boost::asio::posix::stream_descriptor>(context, fd);
    } catch (const boost::system::system_error& e) {
      throw SystemException("watch descriptor " + std::to_string(fd) + " for reading",
                            SystemErrorCode(e.code().value()));
    }
  }
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;

  bool Arm() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mDescriptor) {
      return false;
    }
    if (mRunning) {
      // Armed when the task returns: with several I/O threads the task could
      // otherwise run twice at once.
      mArmAfterRun = true;
    } else {
      StartWaitLocked();
    }
    return true;
  }

  void Cancel() {
    Task released;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      Detach();
      if (mRunning && mRunningThread == std::this_thread::get_id()) {
        return;  // called from the task: OnReady releases it when the task returns
      }
      mIdle.wait(lock, [this] { return !mRunning; });
      released = std::move(mTask);
      mTask = nullptr;
    }
    // Destroyed unlocked: the task may hold the last reference to the handle's owner.
  }

private:
  void StartWaitLocked() {
    if (!mArmed) {
      mDescriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                self->OnReady(error);
                              });
      mArmed = true;
    }
  }

  // Gives the descriptor back without closing it, in the blocking mode the
  // caller had (the reactor may have switched it to non-blocking).
  void Detach() {
    if (!mDescriptor) {
      return;
    }
    mDescriptor->release();  // cancels a pending wait
    mDescriptor.reset();
    mArmed = false;
    mArmAfterRun = false;
    if (mOriginalFlags >= 0 && (mOriginalFlags & O_NONBLOCK) == 0) {
      ::fcntl(mFd, F_SETFL, mOriginalFlags);
    }
  }

  void OnReady(const boost::system::error_code& error) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mArmed = false;
      if (!mDescriptor) {
        return;  // cancelled while the completion was queued
      }
      if (error) {
        if (error != boost::asio::error::operation_aborted) {
          OMBRIX_LOG(Logging::sDefaultLogger, Logging::kError, "%1 failed: %2", mLabel, error.message());
        }
        return;
      }
      mRunning = true;
      mRunningThread = std::this_thread::get_id();
    }
    RunGuarded(mTask, mLabel);
    Task released;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRunning = false;
      if (!mDescriptor) {
        released = std::move(mTask);
        mTask = nullptr;
      } else if (std::exchange(mArmAfterRun, false)) {
        StartWaitLocked();
      }
    }
    mIdle.notify_all();
  }

  const int mFd;
  const std::string mLabel;
  std::mutex mMutex;  // guards every member below, and the descriptor's operations
  std::condition_variable mIdle;
  std::unique_ptr<boost::asio::posix::stream_descriptor> mDescriptor;  // null once detached
  int mOriginalFlags = -1;
  bool mArmed = false;
  bool mArmAfterRun = false;
  bool mRunning = false;
  std::thread::id mRunningThread;
  Task mTask;  // read without the lock only while mRunning, when nothing replaces it
};

class HostReadWatch final : public ReadWatch {
public:
  explicit HostReadWatch(std::shared_ptr<WatchState> state) : mState(std::move(state)) {}
  ~HostReadWatch() override { mState->Cancel(); }

  bool Rearm() override { return mState->Arm(); }
  void Cancel() override { mState->Cancel(); }

private:
  const std::shared_ptr<WatchState> mState;
};

// The workers and the I/O threads; shared with the work queues, which may
// outlive the pool object and then find it stopped.
class PoolCore {
public:
  explicit PoolCore(const ThreadPoolSettings& settings)
      : mMinThreads(std::max(settings.minThreads, 1)),
        mMaxThreads(std::max(settings.maxThreads, mMinThreads)),
        mStackBytes(StackBytes(settings.threadStackSizeKb)) {
    try {
      std::lock_guard<std::mutex> lock(mMutex);
      for (int i = 0; i < mMinThreads; ++i) {
        mWorkers.Add(mStackBytes);
      }
      for (int i = 0; i < std::max(settings.ioThreads, 1); ++i) {
        mIo.Add(mStackBytes);
      }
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
      const int workers = static_cast<int>(mWorkers.Count());
      if (++mOutstanding > workers && workers < mMaxThreads) {
        try {
          mWorkers.Add(mStackBytes);
        } catch (const Exception& e) {
          OMBRIX_LOG(Logging::sDefaultLogger, Logging::kWarning, "Thread pool cannot grow: %1", e.GetText());
        }
      }
    }
    boost::asio::post(mWorkers.Context(), [this, task = std::move(task)] {
      RunGuarded(task, "Thread pool");
      --mOutstanding;
    });
    return true;
  }

  std::unique_ptr<ReadWatch> Watch(int fd, Task task) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (IsStopped()) {
      throw InvalidArgumentException("Cannot watch descriptor " + std::to_string(fd) +
                                     ": the thread pool has stopped");
    }
    auto state = std::make_shared<WatchState>(mIo.Context(), fd, std::move(task));
    state->Arm();
    mWatches.erase(std::remove_if(mWatches.begin(), mWatches.end(),
                                  [](const std::weak_ptr<WatchState>& watch) { return watch.expired(); }),
                   mWatches.end());
    mWatches.push_back(state);
    return std::make_unique<HostReadWatch>(std::move(state));
  }

  boost::asio::io_context& IoContext() { return mIo.Context(); }

  void Stop() {
    std::vector<std::weak_ptr<WatchState>> watches;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStopped.store(true, std::memory_order_release);
      watches.swap(mWatches);
    }
    // Detached before the I/O context they are registered with goes.
    for (const auto& watch : watches) {
      if (const std::shared_ptr<WatchState> state = watch.lock()) {
        state->Cancel();
      }
    }
    mIo.Stop();
    mWorkers.Stop();
  }

private:
  const int mMinThreads;
  const int mMaxThreads;
  const size_t mStackBytes;
  std::atomic<bool> mStopped{false};
  std::atomic<int> mOutstanding{0};  // tasks posted and not yet finished
  std::mutex mMutex;  // guards mWatches and growth, and orders Post and Watch against Stop
  std::vector<std::weak_ptr<WatchState>> mWatches;
  ContextThreads mWorkers;
  ContextThreads mIo;
};

// The queue whose task the calling thread runs, if any.
thread_local const WorkQueue* tCurrentQueue = nullptr;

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

  bool IsCurrent() const override { return tCurrentQueue == this; }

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
      const WorkQueue* const outer = std::exchange(tCurrentQueue, this);
      RunGuarded(task, mLabel);
      tCurrentQueue = outer;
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

  bool Post(Task task) override { return mCore->Post(std::move(task)); }
  std::unique_ptr<ReadWatch> AddReadWatch(int fd, Task task) override {
    return mCore->Watch(fd, std::move(task));
  }
  boost::asio::io_context& GetIoContext() override { return mCore->IoContext(); }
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
