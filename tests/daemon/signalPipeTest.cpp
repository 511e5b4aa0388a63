/*
 * Tests a pipe that turns a raised signal into a callback run from a read watch on a thread pool,
 * plus the process-wide signal masks set at start-up. Most tests use FakeThreadPool: Create takes
 * the action, RegisterHandler installs a handler for one signal, the pool's single armed
 * descriptor is the pipe's read end, FireReadWatch runs that watch by hand, and Close removes it.
 * One test uses a real pool whose only worker is held. The last runs in a death-test child because
 * it changes the process's signal masks and handlers.
 */
#include "apps/quillproxy/signalPipe.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/threadpool.h"
#include "tests/support/fakeThreadPool.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;
using Ombrix::Logging::sDefaultLogger;
using QuillTest::Counter;
using QuillTest::FakeThreadPool;

// Puts the signal's default action back when the test ends.
class ScopedDefaultAction {
public:
  explicit ScopedDefaultAction(int signalNumber) : mSignal(signalNumber) {}
  // Resetting to SIG_DFL keeps a handler installed by RegisterHandler from outliving the test that
  // registered it.
  ~ScopedDefaultAction() { ::signal(mSignal, SIG_DFL); }
  ScopedDefaultAction(const ScopedDefaultAction&) = delete;
  ScopedDefaultAction& operator=(const ScopedDefaultAction&) = delete;

private:
  const int mSignal;
};

// The descriptor the pipe watches: the fake pool's only watch.
int WatchedFd(const FakeThreadPool& pool) {
  // Yields -1 when zero or several descriptors are armed, so the ASSERT_GE in a caller catches an
  // unexpected watch count.
  const std::vector<int> armed = pool.ArmedDescriptors();
  return armed.size() == 1 ? armed.front() : -1;
}

TEST(QuillSignalPipe, SignalsBeforeTheCallbackRunMergeIntoOneAction) {
  ScopedDefaultAction restore(SIGUSR1);
  FakeThreadPool pool;
  int actions = 0;
  Ref<QuillSignalPipe> pipe = MakeRef<QuillSignalPipe>(pool, sDefaultLogger);
  ASSERT_TRUE(pipe->Create([&actions] { ++actions; }));
  ASSERT_TRUE(pipe->RegisterHandler(SIGUSR1));
  const int fd = WatchedFd(pool);
  ASSERT_GE(fd, 0);

  ::raise(SIGUSR1);
  ::raise(SIGUSR1);
  ::raise(SIGUSR1);
  // FireReadWatch reports whether a watch on fd existed to fire; after Close it returns false.
  ASSERT_TRUE(pool.FireReadWatch(fd));
  EXPECT_EQ(actions, 1);
  // Without re-arming, the fire below would fail and the second signal would be lost.
  EXPECT_TRUE(pool.IsWatched(fd)) << "not armed again";

  ::raise(SIGUSR1);
  ASSERT_TRUE(pool.FireReadWatch(fd));
  EXPECT_EQ(actions, 2);
  pipe->Close();
  EXPECT_FALSE(pool.IsWatched(fd));
}

TEST(QuillSignalPipe, RefusesAnEmptyActionAndKeepsErrnoWithNoDescriptorLeft) {
  FakeThreadPool pool;
  Ref<QuillSignalPipe> pipe = MakeRef<QuillSignalPipe>(pool, sDefaultLogger);
  QuillTest::ScopedCapture capture;
  // Opening and closing a pipe finds the two lowest free descriptors; a later pipe gets the same
  // numbers only if the failed Create released everything it opened.
  int probe[2];
  ASSERT_EQ(::pipe(probe), 0);
  ::close(probe[0]);
  ::close(probe[1]);

  // Clearing errno first means a stale EINVAL cannot make the check pass.
  errno = 0;
  EXPECT_FALSE(pipe->Create(nullptr));
  EXPECT_EQ(errno, EINVAL);
  // The two descriptors the failed Create made are free again.
  int after[2];
  ASSERT_EQ(::pipe(after), 0);
  EXPECT_EQ(after[0], probe[0]);
  EXPECT_EQ(after[1], probe[1]);
  ::close(after[0]);
  ::close(after[1]);
  // Exactly one log record is allowed for the refused action.
  ASSERT_EQ(capture->Records().size(), 1u);
  EXPECT_EQ(capture->Records()[0].message, "Signal handler requires a callable function.");
}

TEST(QuillSignalPipe, ClosedPipeRunsNoMoreActionsAndReleasesItself) {
  ScopedDefaultAction restore(SIGUSR2);
  FakeThreadPool pool;
  int actions = 0;
  Ref<QuillSignalPipe> pipe = MakeRef<QuillSignalPipe>(pool, sDefaultLogger);
  ASSERT_TRUE(pipe->Create([&actions] { ++actions; }));
  ASSERT_TRUE(pipe->RegisterHandler(SIGUSR2));
  const int fd = WatchedFd(pool);
  // Two references: the test's Ref and the one the watch holds.
  ASSERT_EQ(pipe->GetRefCount(), 2u) << "the watch holds the pipe";
  pipe->Close();
  // After Close only the test's Ref remains, so the watch no longer keeps the pipe alive.
  EXPECT_EQ(pipe->GetRefCount(), 1u) << "Close kept the watch's hold on the pipe";
  ::raise(SIGUSR2);  // the handler finds no pipe and drops the signal
  pipe->Close();     // twice is harmless
  // No watch remains, so nothing fires and the action count stays 0.
  EXPECT_FALSE(pool.FireReadWatch(fd));
  EXPECT_EQ(actions, 0);
}

TEST(QuillSignalPipe, WatchThatCannotBeArmedAgainIsLoggedAsDisarmed) {
  ScopedDefaultAction restore(SIGUSR1);
  FakeThreadPool pool;
  QuillTest::ScopedCapture capture;
  int actions = 0;
  Ref<QuillSignalPipe> pipe = MakeRef<QuillSignalPipe>(pool, sDefaultLogger);
  ASSERT_TRUE(pipe->Create([&actions] { ++actions; }));
  ASSERT_TRUE(pipe->RegisterHandler(SIGUSR1));
  const int fd = WatchedFd(pool);
  // From here the fake pool refuses to re-arm a watch; the action must still run once, and the
  // refusal must be logged.
  pool.RefuseRearm();
  ::raise(SIGUSR1);
  ASSERT_TRUE(pool.FireReadWatch(fd));
  EXPECT_EQ(actions, 1);
  bool disarmed = false;
  for (const auto& record : capture->Records()) {
    // Accumulates over every record; any one at level 3 whose message contains "disarmed"
    // satisfies the check.
    disarmed = disarmed || (record.level == 3 && record.message.find("disarmed") != std::string::npos);
  }
  EXPECT_TRUE(disarmed);
  pipe->Close();
}

TEST(QuillSignalPipe, RegisteringAnImpossibleSignalFailsWithErrno) {
  FakeThreadPool pool;
  Ref<QuillSignalPipe> pipe = MakeRef<QuillSignalPipe>(pool, sDefaultLogger);
  ASSERT_TRUE(pipe->Create([] {}));
  QuillTest::ScopedCapture capture;
  // SIGKILL cannot be caught, and 0 and NSIG lie outside the valid signal numbers, so each
  // registration must fail and set errno.
  for (int signalNumber : {SIGKILL, 0, NSIG}) {
    errno = 0;
    EXPECT_FALSE(pipe->RegisterHandler(signalNumber)) << signalNumber;
    EXPECT_NE(errno, 0) << signalNumber;
  }
  pipe->Close();
}

// The real pool: its only worker is held, and the action still runs, because
// the pipe is watched on the I/O thread.
TEST(QuillSignalPipe, ActionRunsWhileEveryWorkerIsBlocked) {
  ScopedDefaultAction restore(SIGUSR1);
  Ombrix::System::ThreadPoolSettings settings;
  settings.minThreads = 1;
  settings.maxThreads = 1;
  auto pool = Ombrix::System::CreateThreadPool(settings);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Counter workerHeld;
  // The task blocks until release is set, occupying the pool's only worker.
  pool->Post([&workerHeld, released] {
    workerHeld.Add();
    released.wait();
  });
  // Waiting for the task to start guarantees the worker is busy before the signal is raised.
  ASSERT_TRUE(workerHeld.WaitFor(1));

  Counter actions;
  Ref<QuillSignalPipe> pipe = MakeRef<QuillSignalPipe>(*pool, sDefaultLogger);
  ASSERT_TRUE(pipe->Create([&actions] { actions.Add(); }));
  ASSERT_TRUE(pipe->RegisterHandler(SIGUSR1));
  ::raise(SIGUSR1);
  // If the action needed a free worker, this wait would time out.
  EXPECT_TRUE(actions.WaitFor(1));
  // Releases the held task so it can return before the pool is destroyed at the end of the scope.
  release.set_value();
  pipe->Close();
}

int BlockedOf(const sigset_t& mask) {
  // Counts how many of SIGINT, SIGTERM and SIGHUP the mask blocks, from 0 to 3.
  return sigismember(&mask, SIGINT) + sigismember(&mask, SIGTERM) + sigismember(&mask, SIGHUP);
}

int BlockedInThisThread() {
  sigset_t mask;
  // A null new set with SIG_SETMASK only reads the calling thread's mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return BlockedOf(mask);
}

// Threads started under the block leave the signals to the main thread for
// good, and so do the threads they start; the main thread gets its own mask
// back, SIGINT and SIGTERM deliverable, SIGHUP held until its handler
// exists; a write to a closed pipe is an error, not an end.
TEST(ProcessSignals, ThreadsStartedUnderTheBlockNeverTakeTheHandledSignals) {
  // The threadsafe style runs the body in a freshly started child, so its mask and handler changes
  // never reach the test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PrepareMainThreadSignals();
        sigset_t mainMask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mainMask);
        if (sigismember(&mainMask, SIGINT) || sigismember(&mainMask, SIGTERM) || !sigismember(&mainMask, SIGHUP)) {
          // Exit codes 10 to 17 name the failed check; ExitedWithCode(0) passes only when every
          // check passes.
          std::_Exit(10);
        }
        std::unique_ptr<Ombrix::System::ThreadPool> pool;
        {
          const ProcessSignalsBlocked blocked;
          pool = Ombrix::System::CreateThreadPool(Ombrix::System::ThreadPoolSettings{});
        }
        if (BlockedInThisThread() != 1) std::_Exit(11);  // SIGHUP alone, as before
        std::promise<int> onWorker;
        std::promise<int> onGrandchild;
        pool->Post([&] {
          // The worker was started inside the block, and the thread it starts inherits its mask,
          // so both must report all three signals blocked.
          onWorker.set_value(BlockedInThisThread());
          std::thread([&] { onGrandchild.set_value(BlockedInThisThread()); }).join();
        });
        if (onWorker.get_future().get() != 3) std::_Exit(12);
        if (onGrandchild.get_future().get() != 3) std::_Exit(13);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(14);
        ::close(fds[0]);
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) std::_Exit(15);
        // Registering a handler makes its signal deliverable here.
        Ref<QuillSignalPipe> reload = MakeRef<QuillSignalPipe>(*pool, sDefaultLogger);
        if (!reload->Create([] {}) || !reload->RegisterHandler(SIGHUP)) std::_Exit(16);
        if (BlockedInThisThread() != 0) std::_Exit(17);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace QuillProxy
