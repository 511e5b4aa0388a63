// The ADS service served on a unix socket, as the daemon runs it, for the
// tests that talk to it over a real stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/envoyAds.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace EnvoyAds {

// The logger the daemon gives the service.
inline Ombrix::Ref<Ombrix::Logging::Logger> ServiceLogger() {
  Ombrix::Ref<Ombrix::Logging::Logger> logger;
  Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "EnvoyAds", logger);
  return logger;
}

// Clusters by name and listeners from a table of the test's own, changed
// between updates. Each entry of the table is a listener on 127.0.0.1, on
// ports from 8000 on in the table's order; Complete adds what it holds.
template <typename ListenerTable>
class TestResources : public DiscoveryResourceSource {
public:
  void Set(std::vector<std::string> clusters, ListenerTable listeners) {
    std::lock_guard<std::mutex> lock(mMutex);
    mClusters = std::move(clusters);
    mListeners = std::move(listeners);
  }
  void FillClusters(DiscoveryResponse& response) override {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mClusterFills;
    for (const std::string& name : mClusters) {
      QuillTest::AddNamedCluster(response, name);
    }
  }
  void FillListeners(DiscoveryResponse& response) override {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mListenerFills;
    uint32_t port = 8000;
    for (const auto& entry : mListeners) {
      envoy::config::listener::v3::Listener listener;
      auto* address = listener.mutable_address()->mutable_socket_address();
      address->set_address("127.0.0.1");
      address->set_port_value(port++);
      Complete(entry, listener);
      response.add_resources()->PackFrom(listener);
    }
  }

  // How often each type was filled.
  size_t ClusterFills() const { return mClusterFills; }
  size_t ListenerFills() const { return mListenerFills; }

protected:
  TestResources(std::vector<std::string> clusters, ListenerTable listeners)
      : mClusters(std::move(clusters)), mListeners(std::move(listeners)) {}

  // Names the listener of the entry and adds the rest of what it holds.
  virtual void Complete(const typename ListenerTable::value_type& entry,
                        envoy::config::listener::v3::Listener& listener) const = 0;

private:
  std::mutex mMutex;  // guards the two tables
  std::vector<std::string> mClusters;
  ListenerTable mListeners;
  std::atomic<size_t> mClusterFills{0};
  std::atomic<size_t> mListenerFills{0};
};

// Where the service listens: a socket in dir.
inline std::string SocketAddress(const QuillTest::TempDir& dir) { return "unix:" + dir.File("ads.sock"); }

// A fixture serving what a Source of the test's own fills; log records are
// captured from the start.
template <typename Source>
class ServedAdsTest : public ::testing::Test {
protected:
  ServedAdsTest() { Restart({}); }
  ~ServedAdsTest() override {
    mServer.reset();
    mService.reset();
  }

  // A new service and server on the same socket, with settings. What the
  // source holds now is the state the service starts with.
  void Restart(ServiceSettings settings) {
    mServer.reset();
    mService = std::make_unique<AggregatedDiscoveryServiceImpl>(mSource, ServiceLogger(), settings);
    // As the daemon's start-up load does.
    mService->BeginMapLoad();
    mService->EndMapLoad();
    mServer = std::make_unique<AdsServer>(mAddress, *mService);
  }

  // Update on another thread, as the serial queue calls it.
  std::future<ADS::UpdateResult> UpdateAsync() {
    return std::async(std::launch::async, [this] { return mService->Update(); });
  }

  QuillTest::ScopedCapture mLog;
  QuillTest::TempDir mDir;
  std::string mAddress = SocketAddress(mDir);
  std::shared_ptr<Source> mSource = std::make_shared<Source>();
  std::unique_ptr<AggregatedDiscoveryServiceImpl> mService;
  std::unique_ptr<AdsServer> mServer;
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
