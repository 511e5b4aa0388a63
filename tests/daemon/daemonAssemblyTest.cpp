/*
 * Tests for AssembleDaemon, which builds the daemon's parts from an AssemblyContext that the
 * fixture fills with a fake ADS controller, a serial work queue, a reload pipe and a reload
 * signal. The fixture's hooks record whether the controller was created and the controller's start
 * count when the capture reset ran. TearDown stops the returned DaemonParts before it closes the
 * pipe and stops the pool they were built on. The cases cover serving the REST API on both
 * loopbacks, falling back to IPv4 when "::1" cannot be bound, start-up failures that end before
 * the controller or before serving, and how reload signals are merged on the queue.
 */
#include "apps/quillproxy/daemonAssembly.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <memory>
#include <sys/socket.h>
#include <string>
#include <utility>
#include <vector>

#include "ombrix/exception.h"
#include "tests/support/fakeAds.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/testSupport.h"

namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;
using QuillTest::FakeAds;

// A port free on both loopbacks at the time of asking.
int FreePort() {
  Ref<Ombrix::System::ServerSocket> probe;
  Ombrix::System::GetSystemFactory().CreateServerSocket(probe);
  probe->Bind("::1", 0);
  const std::string endpoint = probe->GetLocalEndpoint();
  // The port is the text after the last ':', so this also works for an IPv6 endpoint whose address
  // itself holds colons.
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// The host's sockets, except that "::1" cannot be bound, as on a host
// without IPv6 on loopback.
class NoIpv6Factory final : public Ombrix::System::SystemFactory {
public:
  // Wraps a real host socket: only a bind to "::1" is refused, with EADDRNOTAVAIL, and every other
  // call is passed through.
  class Socket final : public Ombrix::System::ServerSocket {
  public:
    Socket() { Ombrix::System::GetSystemFactory().CreateServerSocket(mHost); }
    void Bind(const std::string& host, int port) override {
      // Only the exact text "::1" is refused, so an IPv4 bind on the same port still reaches the
      // host socket.
      if (host == "::1") {
        throw Ombrix::SystemException("bind ::1", Ombrix::SystemErrorCode(EADDRNOTAVAIL));
      }
      mHost->Bind(host, port);
    }
    std::string GetLocalEndpoint() const override { return mHost->GetLocalEndpoint(); }
    int GetDescriptor() const override { return mHost->GetDescriptor(); }

  private:
    Ref<Ombrix::System::ServerSocket> mHost;
  };

  // Only socket creation is replaced; each file operation below is forwarded unchanged to the host
  // factory.
  void CreateServerSocket(Ref<Ombrix::System::ServerSocket>& out) override { out = MakeRef<Socket>(); }
  void OpenFileForWriting(const std::string& path, Ref<Ombrix::System::Writer>& out) override {
    Host().OpenFileForWriting(path, out);
  }
  void CreateFile(const std::string& path, const std::string& permissions, Ref<Ombrix::System::Writer>& out) override {
    Host().CreateFile(path, permissions, out);
  }
  void CreateNewFile(const std::string& path, Ref<Ombrix::System::Writer>& out) override {
    Host().CreateNewFile(path, out);
  }
  void OpenFileForReading(const std::string& path, Ref<Ombrix::System::Reader>& out) override {
    Host().OpenFileForReading(path, out);
  }
  void OpenFileForReadingNoFollow(const std::string& path, Ref<Ombrix::System::Reader>& out) override {
    Host().OpenFileForReadingNoFollow(path, out);
  }
  void OpenRegularFileForReading(const std::string& path, uint64_t maxBytes,
                                 Ref<Ombrix::System::Reader>& out) override {
    Host().OpenRegularFileForReading(path, maxBytes, out);
  }
  void GetFile(const std::string& path, Ref<Ombrix::System::File>& out) override { Host().GetFile(path, out); }
  std::vector<std::string> ListDirectory(const std::string& path) override { return Host().ListDirectory(path); }

private:
  static Ombrix::System::SystemFactory& Host() { return Ombrix::System::GetSystemFactory(); }
};

class DaemonAssemblyTest : public ::testing::Test {
protected:
  void SetUp() override {
    mValues.restPort = FreePort();
    mValues.mapFile = "/etc/maps/default.conf";
  }

  // The parts are stopped first because they were built on the pipe and pool that are closed after
  // them.
  void TearDown() override {
    QuillProxy::StopDaemonParts(mParts);
    mReloadPipe->Close();
    mPool->Stop();
  }

  // The controller factory records that it ran and hands out the shared fake, so a test can tell
  // whether start-up reached the controller; the reset hook copies the start count, so 1 means it
  // ran after the controller started.
  QuillProxy::AssemblyContext Context(Ombrix::System::SystemFactory& factory = Ombrix::System::GetSystemFactory()) {
    return {mValues,
            mLogger,
            mQueue,
            *mPool,
            factory,
            *mReloadPipe,
            [this] {
              mControllerCreated = true;
              return Ref<QuillProxy::ADS::Ads>(mAds);
            },
            {},
            [this] { mSniffersReset = mAds->starts.Get(); },
            SIGUSR2};
  }

  QuillTest::ScopedCapture mCapture;
  QuillProxy::StartupValues mValues;
  std::unique_ptr<Ombrix::System::ThreadPool> mPool = Ombrix::System::CreateThreadPool({1, 4, 1, 256});
  Ref<Ombrix::System::WorkQueue> mQueue = mPool->CreateWorkQueue({"quillproxy.serial.queue", 16, "", 1, nullptr});
  Ref<Ombrix::Logging::Logger> mLogger = MakeRef<Ombrix::Logging::Logger>("QuillProxy", 7);
  Ref<QuillProxy::QuillSignalPipe> mReloadPipe = MakeRef<QuillProxy::QuillSignalPipe>(*mPool, *mLogger);
  Ref<FakeAds> mAds = MakeRef<FakeAds>();
  bool mControllerCreated = false;
  // Stays -1 when the reset hook never ran.
  int mSniffersReset = -1;  // the controller's start count when the capture was reset
  QuillProxy::DaemonParts mParts;
};

// Only a record whose whole message equals the given text counts.
bool Logged(const QuillTest::CaptureSink& sink, const std::string& message) {
  for (const auto& record : sink.Records()) {
    if (record.message == message) {
      return true;
    }
  }
  return false;
}

TEST_F(DaemonAssemblyTest, ServesTheApiOnBothLoopbacksAndReloadsOnTheSignal) {
  mParts = QuillProxy::AssembleDaemon(Context());
  EXPECT_EQ(mAds->starts.Get(), 1);
  EXPECT_EQ(mSniffersReset, 1);  // after the controller started

  const std::string port = std::to_string(mValues.restPort);
  for (const std::string& endpoint : {"127.0.0.1:" + port, "[::1]:" + port}) {
    SCOPED_TRACE(endpoint);
    const auto answer = QuillTest::HttpRoundTrip(endpoint, {"GET", "/unknown", {}, std::nullopt});
    // An unknown prefix is answered with 400 and code 1 on each loopback, which shows the service
    // is reachable there.
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"code":1,"message":"Invalid prefix"})");
    EXPECT_TRUE(Logged(*mCapture, "Proxy REST endpoints config API service started on " + endpoint));
  }
  EXPECT_TRUE(Logged(*mCapture, "ReloadConfig handler installed."));

  // SIGUSR2 is the reload signal given in Context, so raising it should lead to one configuration
  // reload.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_TRUE(mAds->configReloads.WaitFor(1));
}

TEST_F(DaemonAssemblyTest, WithoutIpv6LoopbackServesOnIpv4AloneAndSaysNothing) {
  NoIpv6Factory factory;
  mParts = QuillProxy::AssembleDaemon(Context(factory));
  // With "::1" refused there is no IPv6 socket and one REST service.
  EXPECT_FALSE(mParts.restSocketV6);
  ASSERT_EQ(mParts.restServices.size(), 1u);
  const std::string endpoint = "127.0.0.1:" + std::to_string(mValues.restPort);
  EXPECT_EQ(QuillTest::HttpRoundTrip(endpoint, {"GET", "/unknown", {}, std::nullopt}).status, 400);
  // No log record mentions "::1", so the missing IPv6 loopback is not reported.
  for (const auto& record : mCapture->Records()) {
    EXPECT_EQ(record.message.find("::1"), std::string::npos) << record.message;
  }
}

TEST_F(DaemonAssemblyTest, TakenPortEndsStartUpBeforeTheController) {
  Ref<Ombrix::System::ServerSocket> holder;
  Ombrix::System::GetSystemFactory().CreateServerSocket(holder);
  // The holder keeps the IPv4 port bound for the whole call, so the REST bind there throws.
  holder->Bind("127.0.0.1", mValues.restPort);
  EXPECT_THROW(QuillProxy::AssembleDaemon(Context()), Ombrix::SystemException);
  EXPECT_FALSE(mControllerCreated);
}

// Socket A takes the first IPv4 loopback address "localhost" names, and when
// there is none start-up ends before the controller: no other address will do.
TEST_F(DaemonAssemblyTest, RestSocketATakesTheFirstIpv4LoopbackOfLocalhostOrNothing) {
  struct Case {
    const char* what;
    bool resolved;
    std::vector<std::string> texts;
    const char* served;  // null: start-up ends
  };
  const Case cases[] = {
      {"no IPv4 address", false, {}, nullptr},
      {"none on loopback", true, {"10.0.0.1"}, nullptr},
      {"loopback after another address", true, {"10.0.0.1", "127.0.0.1"}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuillProxy::AssemblyContext context = Context();
    // Only AF_INET can resolve, and only when the case says so; the error text is set either way.
    context.resolveLocalhost = [&c](int family) {
      QuillProxy::ADS::LocalhostAddresses addresses;
      addresses.resolved = c.resolved && family == AF_INET;
      addresses.error = "not found";
      addresses.texts = c.texts;
      return addresses;
    };
    // A null address means start-up must throw and never create the controller.
    if (c.served == nullptr) {
      EXPECT_THROW(QuillProxy::AssembleDaemon(std::move(context)), Ombrix::Exception);
      EXPECT_FALSE(mControllerCreated);
      continue;
    }
    mParts = QuillProxy::AssembleDaemon(std::move(context));
    EXPECT_EQ(mParts.restSocketV4->GetLocalEndpoint(), c.served + (":" + std::to_string(mValues.restPort)));
  }
}

TEST_F(DaemonAssemblyTest, ControllerFailureEndsStartUpWithoutServing) {
  // The fake throws from its start, so the reset hook never runs and mSniffersReset stays at -1.
  mAds->failStart = true;
  EXPECT_THROW(QuillProxy::AssembleDaemon(Context()), std::runtime_error);
  EXPECT_EQ(mSniffersReset, -1);
  EXPECT_FALSE(Logged(*mCapture, "ReloadConfig handler installed."));
}

// Signals while a reload waits on the queue are merged into it; one that
// comes once the waiting reload has started gets a reload of its own.
TEST(ReloadActionTest, OneReloadRunsAndAtMostOneWaits) {
  auto pool = Ombrix::System::CreateThreadPool({1, 2, 1, 256});
  auto queue = pool->CreateWorkQueue({"q", 16, "", 1, nullptr});
  auto ads = MakeRef<FakeAds>();
  auto daemon = MakeRef<QuillProxy::QuillProxy>(MakeRef<Ombrix::Logging::Logger>("QuillProxy", 5), ads, [] {});
  // Each call of the action stands in for one arrival of the reload signal.
  const auto action = QuillProxy::MakeReloadAction(daemon, queue);
  // Enqueues a marker and reports whether it runs within kPatience, that is, after the work queued
  // before it.
  const auto drain = [&] {
    std::promise<void> drained;
    queue->Enqueue([&drained] { drained.set_value(); });
    return drained.get_future().wait_for(QuillTest::kPatience) == std::future_status::ready;
  };

  // The queue busy with other work: a storm leaves one reload waiting.
  std::promise<void> releaseQueue;
  // The queue is held by a blocked task, so all fifty signals arrive while no reload has started;
  // they must leave one reload.
  queue->Enqueue([held = releaseQueue.get_future().share()] { held.wait(); });
  for (int signal = 0; signal < 50; ++signal) {
    action();
  }
  releaseQueue.set_value();
  ASSERT_TRUE(drain());
  EXPECT_EQ(ads->configReloads.Get(), 1);

  // A storm while a reload runs: it read the files before them, so one more
  // follows, and only one.
  std::promise<void> started;
  std::promise<void> finish;
  // std::exchange makes only the first reload block, so later reloads run straight through.
  ads->duringConfigReload = [&, finishing = finish.get_future().share(), first = true]() mutable {
    if (std::exchange(first, false)) {
      started.set_value();
      finishing.wait();
    }
  };
  action();
  ASSERT_EQ(started.get_future().wait_for(QuillTest::kPatience), std::future_status::ready);
  for (int signal = 0; signal < 50; ++signal) {
    action();
  }
  finish.set_value();
  // Three in all: the one from the first storm, the one that was running, and a single follow-up
  // for the fifty signals that came during it.
  ASSERT_TRUE(ads->configReloads.WaitFor(3));
  ASSERT_TRUE(drain());
  EXPECT_EQ(ads->configReloads.Get(), 3);

  // Idle again: a signal reloads.
  action();
  ASSERT_TRUE(drain());
  // With nothing waiting or running, one signal adds exactly one reload.
  EXPECT_EQ(ads->configReloads.Get(), 4);
  pool->Stop();
}

}  // namespace
