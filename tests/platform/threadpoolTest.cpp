/*
 * Exercises the platform thread pool through its public interface: plain tasks given to Post,
 * serial work queues made by CreateWorkQueue, read watches on descriptors made by AddReadWatch,
 * and the io_context handed out by GetIoContext. Several tests block pool threads on a shared
 * future that a promise later releases, so they can see how many tasks run at once, which thread
 * runs them, and what Stop or the pool's destruction does to work still pending. Results are
 * awaited through the support Counter or through futures waited on for kPatience. Where a test
 * must show that something did not happen, it sleeps through kQuietPeriod first. A Pipe gives each
 * read-watch test a descriptor of its own that it closes at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#pragma GCC diagnostic pop

#include "ombrix/exception.h"
#include "ombrix/object.h"
#include "ombrix/threadpool.h"
#include "tests/support/testSupport.h"

namespace {

using namespace Ombrix::System;
using Ombrix::Ref;
using QuillTest::Counter;
using QuillTest::kPatience;

// Enough time for a wrongly scheduled callback to show itself.
constexpr auto kQuietPeriod = std::chrono::milliseconds(100);

// Only the thread bounds are set and every other setting keeps its default; a test that needs
// another field, such as ioThreads, fills ThreadPoolSettings itself.
std::unique_ptr<ThreadPool> MakePool(int minThreads, int maxThreads) {
  ThreadPoolSettings settings;
  settings.minThreads = minThreads;
  settings.maxThreads = maxThreads;
  return CreateThreadPool(settings);
}

// Both ends closed when the test ends.
class Pipe {
public:
  // O_CLOEXEC keeps both ends out of any program this process executes; a failure is recorded
  // without stopping the test.
  Pipe() { EXPECT_EQ(::pipe2(mFds, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(mFds[0]);
    ::close(mFds[1]);
  }
  // Copying is deleted so that exactly one object closes the two descriptors.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int ReadEnd() const { return mFds[0]; }
  // Writes exactly one byte of text, however long text is; an ASSERT failure here returns from
  // Write only, not from the calling test.
  void Write(const char* text) const { ASSERT_EQ(::write(mFds[1], text, 1), 1); }

private:
  // Index 0 is the read end and index 1 the write end, as pipe2 fills them.
  int mFds[2] = {-1, -1};
};

// The queue must run its tasks one at a time and in enqueue order, although the pool has up to
// four threads and a turn ends after three tasks, so consecutive turns may run on different
// threads.
TEST(WorkQueueTest, RunsTasksOneAtATimeInOrder) {
  auto pool = MakePool(2, 4);
  WorkQueueSpec request;
  request.name = "ordered";
  // The blocking first task and the hundred after it make 101 tasks, which at three per turn take
  // at least 34 turns.
  request.maxTasksPerTurn = 3;  // several turns, so order must hold across threads
  Ref<WorkQueue> queue = pool->CreateWorkQueue(request);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->GetName(), "ordered");

  // The tasks pile up behind a blocked first one, so every thread could take one.
  std::promise<void> release;
  // The first task waits on a shared future copied into it, so all hundred tasks behind it are
  // queued before any of them runs.
  ASSERT_TRUE(queue->Enqueue([released = release.get_future().share()] { released.wait(); }));
  constexpr int kTasks = 100;
  // inTask marks that some queue task is between its start and its end; when exchange(true)
  // returns true another task was already inside, and that is counted in overlaps.
  std::atomic<bool> inTask{false};
  std::atomic<int> overlaps{0};
  std::vector<int> order;  // touched only by the queue's tasks
  Counter done;
  for (int i = 0; i < kTasks; ++i) {
    // Each round also posts a plain task that yields, so work outside the queue competes for the
    // same threads while the queue's turns are scheduled.
    pool->Post([] { std::this_thread::yield(); });  // other work competes for the threads
    // i is captured by value so each task records its own index; the rest is captured by
    // reference, which stays valid because the test waits on done before returning.
    ASSERT_TRUE(queue->Enqueue([&, i] {
      if (inTask.exchange(true)) {
        ++overlaps;
      }
      // push_back without a lock is only sound while the queue never runs two tasks at once, which
      // overlaps checks.
      order.push_back(i);
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // room for an overlap to show
      inTask = false;
      done.Add();
    }));
  }
  // Releases the blocking first task, and with it the whole queue.
  release.set_value();
  // The blocking first task never calls done, so the count reaches 100 only when every indexed
  // task has run.
  ASSERT_TRUE(done.WaitFor(kTasks));
  EXPECT_EQ(overlaps.load(), 0);
  // The size is asserted first so the index loop below never reads past the vector.
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(order[static_cast<size_t>(i)], i);
  }
}

// A task that throws must not stop its queue: the failure is logged and the next task still runs.
TEST(WorkQueueTest, FailedTaskIsLoggedAndTheQueueGoesOn) {
  // Collects the log records written while the test runs; they are read back once the pool has
  // stopped.
  QuillTest::ScopedCapture capture;
  auto pool = MakePool(1, 2);
  // The spec is given by position: the name first and, as KeepsItsOwnerAliveAndOutlivesItsPool
  // shows, the owner last, null here.
  Ref<WorkQueue> queue = pool->CreateWorkQueue(WorkQueueSpec{"q", 16, "", 1, nullptr});
  ASSERT_TRUE(queue);
  Counter done;
  // One task throws a std::exception and the next throws an int; the log shows the first one's
  // what() text and "unknown exception" for the second.
  queue->Enqueue([] { throw std::runtime_error("boom"); });
  queue->Enqueue([] { throw 42; });
  queue->Enqueue([&] { done.Add(); });
  // Only the third task counts, so its run proves the queue went on past both failures.
  ASSERT_TRUE(done.WaitFor(1));
  // Stop waits for running tasks, as StopWaitsForRunningTasksAndRefusesNewWork shows, so every log
  // record is in place before the records are read.
  pool->Stop();

  std::vector<std::string> errors;
  for (const auto& record : capture->Records()) {
    // Only records at level 3 are compared; exactly the two failure lines must be there, in task
    // order.
    if (record.level == 3) {
      errors.push_back(record.message);
    }
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"Work queue q: task failed: boom",
                                              "Work queue q: task failed: unknown exception"}));
}

// The pool answers a spec it refuses with a null Ref rather than an exception: an empty name, and
// a fourth field of 2 or of 0, are each refused.
TEST(WorkQueueTest, RejectsQueuesItCannotServe) {
  auto pool = MakePool(1, 1);
  EXPECT_FALSE(pool->CreateWorkQueue(WorkQueueSpec{"", 16, "", 1, nullptr}));
  EXPECT_FALSE(pool->CreateWorkQueue(WorkQueueSpec{"parallel", 16, "", 2, nullptr}));
  EXPECT_FALSE(pool->CreateWorkQueue(WorkQueueSpec{"none", 16, "", 0, nullptr}));
}

// The queue keeps a reference to the owner given in its spec, and remains a valid object after its
// pool is destroyed, though it then takes no work.
TEST(WorkQueueTest, KeepsItsOwnerAliveAndOutlivesItsPool) {
  int destroyed = 0;
  // Owner counts its destruction in the test's local, so the test sees exactly when the last
  // reference to it goes.
  struct Owner : Ombrix::ObjectImpl {
    explicit Owner(int& count) : mCount(count) {}
    ~Owner() override { ++mCount; }
    int& mCount;
  };
  auto pool = MakePool(1, 1);
  Ref<WorkQueue> queue = pool->CreateWorkQueue(WorkQueueSpec{"q", 16, "", 1, Ombrix::MakeRef<Owner>(destroyed)});
  ASSERT_TRUE(queue);
  EXPECT_EQ(destroyed, 0);
  // Destroys the pool while the queue is still referenced.
  pool.reset();
  // With its pool gone, Enqueue returns false instead of keeping or running the task.
  EXPECT_FALSE(queue->Enqueue([] {}));
  queue = nullptr;
  // Only dropping the last reference to the queue releases the owner, taking destroyed from 0 to
  // 1.
  EXPECT_EQ(destroyed, 1);
}

TEST(ThreadPoolTest, PostRunsOnAPoolThread) {
  auto pool = MakePool(1, 2);
  std::promise<std::thread::id> ranOn;
  // The future below is waited on for kPatience, so a task that never ran fails the test instead
  // of hanging it.
  pool->Post([&] { ranOn.set_value(std::this_thread::get_id()); });
  auto future = ranOn.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

// With minThreads 1 and maxThreads 3, four blocking tasks must start exactly three threads: the
// pool adds threads while every one is busy, up to the maximum, and the fourth task waits.
TEST(ThreadPoolTest, GrowsWhileEveryThreadIsBusyUpToTheMaximum) {
  auto pool = MakePool(1, 3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Counter running;
  Counter finished;
  for (int i = 0; i < 4; ++i) {
    // Each task holds its own copy of the shared future, which keeps the shared state alive on its
    // own.
    pool->Post([&, released] {
      running.Add();
      released.wait();
      finished.Add();
    });
  }
  // Three tasks running at once prove the pool grew from one thread to three.
  ASSERT_TRUE(running.WaitFor(3));
  // The quiet period gives a fourth thread time to appear; running staying at 3 shows none did.
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(running.Get(), 3) << "more threads than maxThreads";
  // The three finish, a freed thread then takes the fourth task, and finished reaches 4.
  release.set_value();
  ASSERT_TRUE(finished.WaitFor(4));
}

// Stop blocks until a running task returns; afterwards neither Post nor Enqueue runs anything.
TEST(ThreadPoolTest, StopWaitsForRunningTasksAndRefusesNewWork) {
  auto pool = MakePool(1, 2);
  Ref<WorkQueue> queue = pool->CreateWorkQueue(WorkQueueSpec{"q", 16, "", 1, nullptr});
  std::promise<void> started;
  std::atomic<bool> finished{false};
  pool->Post([&] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  // Waits until the task has started, so Stop is called while it is in the middle of its 50 ms
  // sleep.
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  pool->Stop();
  // finished is already true when Stop returns, so Stop waited for the sleep to end.
  EXPECT_TRUE(finished);

  std::atomic<bool> ranAfterStop{false};
  // The result of Post is ignored here; ranAfterStop staying false below shows the task never ran.
  pool->Post([&] { ranAfterStop = true; });
  // Enqueue on a queue of a stopped pool returns false.
  EXPECT_FALSE(queue->Enqueue([&] { ranAfterStop = true; }));
  pool->Stop();  // a second Stop is harmless
  EXPECT_FALSE(ranAfterStop);
}

// Post returns true while the pool runs and false once it has stopped.
TEST(ThreadPoolTest, PostReportsWhetherTheTaskWasTaken) {
  auto pool = MakePool(1, 1);
  Counter ran;
  EXPECT_TRUE(pool->Post([&] { ran.Add(); }));
  ASSERT_TRUE(ran.WaitFor(1));
  pool->Stop();
  EXPECT_FALSE(pool->Post([&] { ran.Add(); }));
}

// IsCurrent is true only when called from a task of that same queue, not from another queue's
// task, a plain task or a foreign thread.
TEST(WorkQueueTest, IsCurrentOnlyInsideItsOwnTasks) {
  auto pool = MakePool(2, 2);
  Ref<WorkQueue> queue = pool->CreateWorkQueue(WorkQueueSpec{"mine", 16, "", 1, nullptr});
  Ref<WorkQueue> other = pool->CreateWorkQueue(WorkQueueSpec{"other", 16, "", 1, nullptr});
  std::promise<std::pair<bool, bool>> inside;
  // Reads both queues' IsCurrent from inside a task of queue; the pair must come back as true and
  // false.
  ASSERT_TRUE(queue->Enqueue([&] { inside.set_value({queue->IsCurrent(), other->IsCurrent()}); }));
  auto future = inside.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(future.get(), std::make_pair(true, false));

  std::promise<bool> onPlainTask;
  // A plain posted task runs on a pool thread but is no task of queue, so IsCurrent is false there
  // too.
  pool->Post([&] { onPlainTask.set_value(queue->IsCurrent()); });
  EXPECT_FALSE(onPlainTask.get_future().get());
  // And false on the test's own thread.
  EXPECT_FALSE(queue->IsCurrent());
}

// A read watch calls its task once per arming even when data stays unread; destroying the watch
// restores blocking mode and leaves the descriptor open.
TEST(ReadWatchTest, FiresOncePerArmingAndLeavesTheDescriptorAlone) {
  auto pool = MakePool(1, 2);
  Pipe pipe;
  Counter calls;
  // Both bytes are written before the watch exists, so the descriptor is already readable when it
  // is added, and the arming made at creation fires at once.
  pipe.Write("a");
  pipe.Write("b");
  std::unique_ptr<ReadWatch> watch = pool->AddReadWatch(pipe.ReadEnd(), [&] { calls.Add(); });
  ASSERT_TRUE(calls.WaitFor(1));
  // A second call in this period would show that the watch re-armed itself while the data stayed
  // unread.
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(calls.Get(), 1) << "one arming, one callback";

  // Unread data is still there: the next arming fires at once.
  EXPECT_TRUE(watch->Rearm());
  ASSERT_TRUE(calls.WaitFor(2));

  char buffer[8];
  // Drains both bytes so the descriptor is no longer readable; read returns 2 although the buffer
  // holds 8.
  EXPECT_EQ(::read(pipe.ReadEnd(), buffer, sizeof buffer), 2);
  EXPECT_TRUE(watch->Rearm());
  EXPECT_TRUE(watch->Rearm()) << "re-arming an armed watch is harmless";
  std::this_thread::sleep_for(kQuietPeriod);
  // After two Rearm calls on an empty pipe the count is still two.
  EXPECT_EQ(calls.Get(), 2) << "fired without data";
  // New data fires the single pending arming, and only once.
  pipe.Write("c");
  ASSERT_TRUE(calls.WaitFor(3));

  // Destroying the watch is what restores the descriptor's flags, checked next.
  watch.reset();
  // The pipe was made without O_NONBLOCK, and after the watch is gone the flag is clear again.
  EXPECT_EQ(::fcntl(pipe.ReadEnd(), F_GETFL) & O_NONBLOCK, 0) << "blocking mode restored";
  // F_GETFD succeeds only on an open descriptor, so any result other than -1 shows the watch did
  // not close it.
  EXPECT_NE(::fcntl(pipe.ReadEnd(), F_GETFD), -1) << "the caller's descriptor was closed";
}

// A read-watch callback still runs while the only worker thread is blocked, so callbacks do not
// wait in line behind worker tasks.
TEST(ReadWatchTest, RunsOnTheIoThreadWhileEveryWorkerIsBlocked) {
  auto pool = MakePool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Counter workerBusy;
  // With maxThreads 1 this task holds the pool's only worker until release is set at the end of
  // the test.
  pool->Post([&, released] {
    workerBusy.Add();
    released.wait();
  });
  ASSERT_TRUE(workerBusy.WaitFor(1));

  Pipe pipe;
  Counter calls;
  // The watch is made after the worker is blocked, so no worker is free to run its callback.
  auto watch = pool->AddReadWatch(pipe.ReadEnd(), [&] { calls.Add(); });
  pipe.Write("x");
  EXPECT_TRUE(calls.WaitFor(1)) << "the callback waited for a worker";
  // Frees the worker before the pool is destroyed at the end of the scope, since stopping the pool
  // waits for running tasks.
  release.set_value();
}

// Cancel ends the watch at once: it destroys the task and what the task captured, makes Rearm
// fail, and lets the same descriptor be watched again.
TEST(ReadWatchTest, CancelStopsTheWatchAndReleasesTheTask) {
  // Tracked flags its own destruction, so the test sees when the watch lets go of its callback.
  struct Tracked : Ombrix::ObjectImpl {
    explicit Tracked(std::atomic<bool>& gone) : mGone(gone) {}
    ~Tracked() override { mGone = true; }
    std::atomic<bool>& mGone;
  };
  auto pool = MakePool(1, 1);
  Pipe pipe;
  std::atomic<bool> taskGone{false};
  std::atomic<int> calls{0};
  // The callback holds the only reference to the Tracked object, so taskGone turns true exactly
  // when the callback object is destroyed.
  auto watch = pool->AddReadWatch(pipe.ReadEnd(), [&calls, held = Ombrix::MakeRef<Tracked>(taskGone)] { ++calls; });
  // Cancelled before any data arrives, so the callback has not run.
  watch->Cancel();
  EXPECT_TRUE(taskGone) << "the task outlived Cancel";
  // Rearm on a cancelled watch returns false.
  EXPECT_FALSE(watch->Rearm());
  // Data written after Cancel; the quiet period that follows shows no call.
  pipe.Write("x");
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(calls.load(), 0);
  watch->Cancel();  // twice is harmless

  // Cancelled, the descriptor may be watched again.
  Counter again;
  // The byte left unread above makes the new watch on the same descriptor fire at once.
  auto second = pool->AddReadWatch(pipe.ReadEnd(), [&] { again.Add(); });
  EXPECT_TRUE(again.WaitFor(1));
}

// Cancel from another thread blocks until a running callback returns; Cancel called from inside
// the callback itself returns without waiting for itself.
TEST(ReadWatchTest, CancelWaitsForARunningCallbackUnlessCalledFromIt) {
  auto pool = MakePool(1, 1);
  Pipe pipe;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  // The callback signals that it has entered, waits on released, and only then sets finished.
  auto watch = pool->AddReadWatch(pipe.ReadEnd(), [&, released] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  pipe.Write("x");
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  // This thread frees the callback after the quiet period, while the main thread is already
  // blocked in Cancel.
  std::thread releaser([&] {
    std::this_thread::sleep_for(kQuietPeriod);
    release.set_value();
  });
  // Returns only once the callback has finished.
  watch->Cancel();
  EXPECT_TRUE(finished) << "Cancel returned while the callback ran";
  // Joined before the thread object is destroyed, because destroying a joinable std::thread calls
  // std::terminate.
  releaser.join();

  Pipe selfPipe;
  Counter cancelledItself;
  std::unique_ptr<ReadWatch> self;
  std::mutex selfMutex;  // guards self against the callback reading it early
  {
    // The lock is held until self has been assigned, and the callback takes the same lock before
    // using self.
    std::lock_guard<std::mutex> lock(selfMutex);
    self = pool->AddReadWatch(selfPipe.ReadEnd(), [&] {
      std::lock_guard<std::mutex> inner(selfMutex);
      // Cancel from inside the watch's own callback; if it waited for the running callback it
      // would never return and cancelledItself would stay at zero.
      self->Cancel();
      cancelledItself.Add();
    });
  }
  // Written after the lock is released, so the callback can take it.
  selfPipe.Write("x");
  EXPECT_TRUE(cancelledItself.WaitFor(1));
}

// With three I/O threads and a descriptor that stays readable, a callback that re-arms its own
// watch could be fired again while it still runs; the test checks that it never overlaps itself.
TEST(ReadWatchTest, TaskThatRearmsItselfNeverRunsTwiceAtOnce) {
  ThreadPoolSettings settings;
  settings.ioThreads = 3;
  auto pool = CreateThreadPool(settings);
  Pipe pipe;
  pipe.Write("x");  // never read: the descriptor stays readable
  std::atomic<bool> inTask{false};
  std::atomic<int> overlaps{0};
  Counter runs;
  std::unique_ptr<ReadWatch> watch;
  std::mutex watchMutex;  // guards watch against the first run reading it early
  // The lock is taken before AddReadWatch because the pipe is already readable and the first run
  // could start before watch is assigned; each run waits on the same mutex before using watch.
  std::unique_lock<std::mutex> creating(watchMutex);
  watch = pool->AddReadWatch(pipe.ReadEnd(), [&] {
    if (inTask.exchange(true)) {
      ++overlaps;
    }
    {
      std::lock_guard<std::mutex> lock(watchMutex);
      // Re-arms at the start, so a second firing has the whole 2 ms sleep in which to begin on
      // another I/O thread if the watch allowed it.
      watch->Rearm();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // room for a second run to show
    inTask = false;
    runs.Add();
  });
  creating.unlock();
  // Twenty runs give twenty chances for an overlap to show.
  EXPECT_TRUE(runs.WaitFor(20));
  // Cancel waits for a callback that is still running, so no run touches these locals once the
  // test returns.
  watch->Cancel();
  EXPECT_EQ(overlaps.load(), 0);
}

// Destroying the pool drops an armed watch's callback without calling it, makes Rearm fail, and
// leaves the descriptor open.
TEST(ReadWatchTest, StopDropsPendingWatchesWithoutClosingTheDescriptor) {
  Pipe pipe;
  std::atomic<bool> called{false};
  std::unique_ptr<ReadWatch> watch;
  {
    auto pool = MakePool(1, 1);
    // The pool is destroyed at the closing brace while the watch, armed on an empty pipe, outlives
    // it.
    watch = pool->AddReadWatch(pipe.ReadEnd(), [&] { called = true; });
  }
  EXPECT_FALSE(watch->Rearm()) << "armed on a pool that is gone";
  // The watch is destroyed after its pool; called stays false.
  watch.reset();
  EXPECT_FALSE(called);
  EXPECT_NE(::fcntl(pipe.ReadEnd(), F_GETFD), -1) << "the caller's descriptor was closed";
}

// AddReadWatch throws Ombrix::SystemException for a bad descriptor, and the exception's text names
// the number.
TEST(ReadWatchTest, BadDescriptorThrowsNamingIt) {
  auto pool = MakePool(1, 1);
  try {
    pool->AddReadWatch(-1, [] {});
    // Reached only when no exception was thrown; an exception of another type would leave the test
    // as an error.
    ADD_FAILURE() << "watch on -1 accepted";
  } catch (const Ombrix::SystemException& e) {
    EXPECT_NE(e.GetText().find("descriptor -1"), std::string::npos) << e.GetText();
  }
}

// Handlers posted to the pool's io_context run on a pool thread, not on the caller's.
TEST(IoContextTest, HandlersRunOnTheIoThread) {
  auto pool = MakePool(1, 1);
  std::promise<std::thread::id> ranOn;
  // boost::asio::post only queues the handler; it never runs it on the calling thread.
  boost::asio::post(pool->GetIoContext(), [&] { ranOn.set_value(std::this_thread::get_id()); });
  auto future = ranOn.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

}  // namespace
