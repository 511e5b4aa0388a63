// The ADS server reads its source with its lock let go: a slow fill (a large
// listener being packed) must neither hold up Envoy's answers nor let an
// update count as settled before what it pushes is out.

#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/envoyAds.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

using QuillTest::AdsTestPeer;
using namespace std::chrono_literals;

using QuillTest::Eventually;

// Named clusters and one listener; once held, the next cluster fill waits
// until let go.
class GatedResources final : public DiscoveryResourceSource {
public:
  void SetClusters(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mMutex);
    mClusters = std::move(names);
  }
  void HoldNextClusterFill() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHold = true;
    mHeld = false;
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, QuillTest::kPatience, [this] { return mHeld; });
  }
  void LetGo() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mHold = false;
    }
    mChanged.notify_all();
  }

  void FillClusters(DiscoveryResponse& response) override {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mHold) {
      mHeld = true;
      mChanged.notify_all();
      mChanged.wait(lock, [this] { return !mHold; });
    }
    for (const auto& name : mClusters) {
      envoy::config::cluster::v3::Cluster cluster;
      cluster.set_name(name);
      cluster.mutable_connect_timeout()->set_seconds(5);
      response.add_resources()->PackFrom(cluster);
    }
  }
  void FillListeners(DiscoveryResponse& response) override {
    envoy::config::listener::v3::Listener listener;
    listener.set_name("l1");
    auto* address = listener.mutable_address()->mutable_socket_address();
    address->set_address("127.0.0.1");
    address->set_port_value(8000);
    response.add_resources()->PackFrom(listener);
  }

private:
  std::mutex mMutex;  // guards everything below
  std::condition_variable mChanged;
  std::vector<std::string> mClusters{"c1"};
  bool mHold = false;
  bool mHeld = false;
};

class SlowFillTest : public ::testing::Test {
protected:
  SlowFillTest() {
    Ombrix::Ref<Ombrix::Logging::Logger> logger;
    Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "EnvoyAds", logger);
    mService = std::make_unique<AggregatedDiscoveryServiceImpl>(mSource, logger);
    mServer = std::make_unique<AdsServer>(mAddress, *mService);
  }
  ~SlowFillTest() override {
    mSource->LetGo();
    mServer.reset();
  }

  int CountLog(const std::string& text) const {
    int count = 0;
    for (const auto& record : mLog->Records()) {
      count += record.message.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  QuillTest::ScopedCapture mLog;
  QuillTest::TempDir mDir;
  std::string mAddress = "unix:" + mDir.File("ads.sock");
  std::shared_ptr<GatedResources> mSource = std::make_shared<GatedResources>();
  std::unique_ptr<AggregatedDiscoveryServiceImpl> mService;
  std::unique_ptr<AdsServer> mServer;
};

TEST_F(SlowFillTest, RequestsAreHandledWhileAFillRuns) {
  AdsTestPeer peer(mAddress);
  peer.Open();
  ASSERT_TRUE(peer.WaitForResponses(2));
  mSource->SetClusters({"c1", "c2"});
  mSource->HoldNextClusterFill();
  auto update = std::async(std::launch::async, [this] { return mService->Update(); });
  ASSERT_TRUE(mSource->WaitUntilHeld());

  const int before = CountLog("Got request");
  peer.Request(kListenerTypeUrl, peer.AcceptedVersion(kListenerTypeUrl), "2");
  EXPECT_TRUE(Eventually([&] { return CountLog("Got request") > before; })) << "a request waited for the fill";

  mSource->LetGo();
  EXPECT_EQ(update.get(), ADS::UpdateResult{});
  ASSERT_EQ(peer.ResponseCount(), 3u);
  EXPECT_EQ(QuillTest::ResourceNames(peer.ResponseAt(2)), (std::vector<std::string>{"c1", "c2"}));
}

// The clusters' late acknowledgement asks for the new state; while that
// answer is still being filled, the listeners' acknowledgement must not
// settle the update.
TEST_F(SlowFillTest, AnAnswerStillBeingFilledKeepsTheUpdateWaiting) {
  AdsTestPeer peer(mAddress, AdsTestPeer::Mode::kSilent);
  peer.Open();
  ASSERT_TRUE(peer.WaitForResponses(2));
  const auto first = peer.Responses();
  mSource->SetClusters({"c1", "c2"});
  auto update = std::async(std::launch::async, [this] { return mService->Update(); });
  // Nothing goes out while the first responses wait for their answers.
  ASSERT_TRUE(Eventually([this] { return CountLog("Empty diff for type_url") == 1; }));

  mSource->HoldNextClusterFill();
  peer.SetMode(AdsTestPeer::Mode::kAcknowledge);
  peer.Request(kClusterTypeUrl, first[0].version_info(), first[0].nonce());
  ASSERT_TRUE(mSource->WaitUntilHeld());
  peer.Request(kListenerTypeUrl, first[1].version_info(), first[1].nonce());
  EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout) << "settled before the clusters went out";

  mSource->LetGo();
  EXPECT_EQ(update.get(), ADS::UpdateResult{});
  ASSERT_EQ(peer.ResponseCount(), 3u);
  EXPECT_EQ(QuillTest::ResourceNames(peer.ResponseAt(2)), (std::vector<std::string>{"c1", "c2"}));
}

}  // namespace
}  // namespace EnvoyAds
}  // namespace QuillProxy
