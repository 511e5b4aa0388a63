#include "apps/quillproxy/signalPipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "ombrix/config.h"
#include "ombrix/service.h"
#include "ombrix/threadpool.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

// One pool thread, so a test can hold it and let signals pile up before the
// pipe's callback gets to run.
class SingleThreadApp : public ::testing::Environment {
public:
  void SetUp() override {
    Ombrix::Ref<Ombrix::Service::Config::Config> config;
    Ombrix::Service::Config::CreateXmlTextConfig(
        "<config><ombrix><threadPool><minThreads>1</minThreads><maxThreads>1</maxThreads>"
        "</threadPool></ombrix></config>",
        config);
    Ombrix::Service::InitApp(config);
  }
};
const auto* const kApp = ::testing::AddGlobalTestEnvironment(new SingleThreadApp);

// Runs every task queued on the single pool thread before this one.
void DrainPool() {
  std::promise<void> done;
  Ombrix::System::GetThreadPool().Post([&done] { done.set_value(); });
  done.get_future().wait();
}

using QuillTest::Counter;

TEST(QuillSignalPipe, SignalsBeforeTheCallbackRunMergeIntoOneAction) {
  Counter actions;
  QuillSignalPipe pipe;
  ASSERT_TRUE(pipe.Create([&actions] { actions.Add(); }));
  ASSERT_TRUE(pipe.RegisterHandler(SIGUSR1));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Ombrix::System::GetThreadPool().Post([released] { released.wait(); });
  raise(SIGUSR1);
  raise(SIGUSR1);
  raise(SIGUSR1);
  release.set_value();

  ASSERT_TRUE(actions.WaitFor(1));
  DrainPool();
  EXPECT_EQ(actions.Get(), 1);

  // The watch is armed again: the next signal is one more action.
  raise(SIGUSR1);
  ASSERT_TRUE(actions.WaitFor(2));
  DrainPool();
  EXPECT_EQ(actions.Get(), 2);

  signal(SIGUSR1, SIG_DFL);
}

TEST(QuillSignalPipe, RefusesAnEmptyAction) {
  QuillSignalPipe pipe;
  EXPECT_FALSE(pipe.Create(nullptr));
}

TEST(QuillSignalPipe, ClosedPipeRunsNoMoreActions) {
  Counter actions;
  QuillSignalPipe pipe;
  ASSERT_TRUE(pipe.Create([&actions] { actions.Add(); }));
  ASSERT_TRUE(pipe.RegisterHandler(SIGUSR2));
  pipe.Close();
  raise(SIGUSR2);  // the handler finds no pipe and drops the signal
  pipe.Close();    // twice is harmless
  DrainPool();
  EXPECT_EQ(actions.Get(), 0);
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
}  // namespace QuillProxy
