// The ADS server's push loop against Envoy's timing: listeners whose routes
// name clusters, answered late, refused, or asked for before the clusters.
// Each stream's responses are replayed in order, as Envoy applies them.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/envoyAds.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "tests/ads/servedAdsTest.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

using envoy::config::cluster::v3::Cluster;
using envoy::config::listener::v3::Listener;
using Manager = envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using QuillTest::AdsTestPeer;
using QuillTest::Eventually;
using namespace std::chrono_literals;
using Names = std::set<std::string>;
// Listener name -> the clusters its routes name.
using RoutedListeners = std::map<std::string, std::vector<std::string>>;

// Clusters by name, greatest first as the configurations keep them, and
// listeners whose one route table sends a prefix to each cluster it names.
class RoutedResources final : public TestResources<RoutedListeners> {
public:
  RoutedResources() : TestResources({}, {}) {}

  void Set(std::vector<std::string> clusters, RoutedListeners listeners) {
    std::sort(clusters.begin(), clusters.end(), std::greater<>());
    TestResources::Set(std::move(clusters), std::move(listeners));
  }

private:
  void Complete(const RoutedListeners::value_type& entry, Listener& listener) const override {
    const auto& [name, clusters] = entry;
    listener.set_name(name);
    Manager manager;
    manager.set_stat_prefix(name);
    auto* host = manager.mutable_route_config()->add_virtual_hosts();
    host->set_name("host");
    host->add_domains("*");
    for (const std::string& cluster : clusters) {
      auto* route = host->add_routes();
      route->mutable_match()->set_prefix("/" + cluster + "/");
      route->mutable_route()->set_cluster(cluster);
    }
    auto* filter = listener.add_filter_chains()->add_filters();
    filter->set_name("envoy.filters.network.http_connection_manager");
    filter->mutable_typed_config()->PackFrom(manager);
  }
};

Names ClustersOf(const DiscoveryResponse& response) {
  Names names;
  for (const auto& any : response.resources()) {
    Cluster cluster;
    if (any.UnpackTo(&cluster)) names.insert(cluster.name());
  }
  return names;
}

Names RouteClustersOf(const DiscoveryResponse& response) {
  Names names;
  for (const auto& any : response.resources()) {
    Listener listener;
    Manager manager;
    if (!any.UnpackTo(&listener) || listener.filter_chains().empty() ||
        !listener.filter_chains(0).filters(0).typed_config().UnpackTo(&manager)) {
      continue;
    }
    for (const auto& host : manager.route_config().virtual_hosts()) {
      for (const auto& route : host.routes()) names.insert(route.route().cluster());
    }
  }
  return names;
}

// Listener responses, from index from on, naming a cluster that the cluster
// response applied just before them lacks: what Envoy, applying a stream in
// order, refuses.
std::vector<std::string> OrderViolations(const std::vector<DiscoveryResponse>& responses, size_t from = 0) {
  std::vector<std::string> violations;
  Names clusters;
  for (size_t i = 0; i < responses.size(); ++i) {
    const DiscoveryResponse& response = responses[i];
    if (response.type_url() == kClusterTypeUrl) {
      clusters = ClustersOf(response);
      continue;
    }
    if (i < from) {
      continue;
    }
    for (const std::string& name : RouteClustersOf(response)) {
      if (clusters.count(name) == 0) {
        violations.push_back("listener response " + response.nonce() + " names " + name +
                             ", not in the cluster response before it");
      }
    }
  }
  return violations;
}

class PushLoopTest : public ServedAdsTest<RoutedResources> {
protected:
  // A peer that opened as Envoy does and accepted the first state of both
  // types.
  std::unique_ptr<AdsTestPeer> SettledPeer() {
    auto peer = std::make_unique<AdsTestPeer>(mAddress);
    peer->Open();
    EXPECT_TRUE(Eventually([&] { return peer->AcceptedVersion(kListenerTypeUrl) != ""; }));
    return peer;
  }

  int CountLog(const std::string& text) const { return mLog->CountContaining(text); }
};

// Waits for the next response of the type from index from on; its index,
// or the count of responses when none came.
size_t WaitForType(AdsTestPeer& peer, size_t from, const std::string& typeUrl) {
  for (size_t at = from;; ++at) {
    if (!peer.WaitForResponses(at + 1)) {
      return peer.ResponseCount();
    }
    if (peer.ResponseTypeUrl(at) == typeUrl) {
      return at;
    }
  }
}

void Acknowledge(AdsTestPeer& peer, size_t index) {
  const DiscoveryResponse response = peer.ResponseAt(index);
  peer.Request(response.type_url(), response.version_info(), response.nonce());
}

// A cluster is removed; the cluster response without it is on its way to a
// lagging Envoy when the cluster comes back with a route to it. That Envoy
// applies the removal first, so the listeners must wait for the clusters
// that bring it back: on a second stream beside a prompt one, and on a
// single stream whose update gave up waiting.
TEST_F(PushLoopTest, ListenersWaitForAClusterAnUnansweredResponseRemoves) {
  struct Case {
    const char* what;
    bool promptStream;  // a newer stream answers at once and answers the updates
  };
  const Case cases[] = {{"two streams, the older one late", true}, {"one stream, past the update timeout", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceSettings settings;
    settings.updateTimeout = 2s;
    Restart(settings);
    mSource->Set({"c1", "x"}, {{"l1", {"c1", "x"}}});
    auto lagging = SettledPeer();
    std::unique_ptr<AdsTestPeer> prompt = c.promptStream ? SettledPeer() : nullptr;
    lagging->SetMode(AdsTestPeer::Mode::kSilent);

    // x goes: the listeners without it first, then the clusters without it.
    mSource->Set({"c1"}, {{"l1", {"c1"}}});
    const size_t before = lagging->ResponseCount();
    const ADS::UpdateResult removed = mService->Update();
    EXPECT_EQ(removed.code, c.promptStream ? 0 : -1) << removed.message;
    const size_t listenersWithoutX = WaitForType(*lagging, before, kListenerTypeUrl);
    ASSERT_LT(listenersWithoutX, lagging->ResponseCount());
    Acknowledge(*lagging, listenersWithoutX);
    const size_t clustersWithoutX = WaitForType(*lagging, listenersWithoutX + 1, kClusterTypeUrl);
    ASSERT_LT(clustersWithoutX, lagging->ResponseCount());
    ASSERT_EQ(ClustersOf(lagging->ResponseAt(clustersWithoutX)), Names{"c1"});

    // x is back, with a route, before the lagging Envoy has answered.
    mSource->Set({"c1", "x"}, {{"l1", {"c1", "x"}}});
    auto restored = UpdateAsync();
    if (c.promptStream) {
      EXPECT_EQ(restored.get(), ADS::UpdateResult{});
    }
    std::this_thread::sleep_for(300ms);  // the lagging stream's push thread has its turn
    lagging->SetMode(AdsTestPeer::Mode::kAcknowledge);
    Acknowledge(*lagging, clustersWithoutX);
    ASSERT_TRUE(Eventually([&] {
      const size_t count = lagging->ResponseCount();
      return lagging->ResponseTypeUrl(count - 1) == kListenerTypeUrl &&
             RouteClustersOf(lagging->ResponseAt(count - 1)).count("x") != 0;
    })) << "the listeners naming x never came";
    if (!c.promptStream) {
      EXPECT_EQ(restored.get(), ADS::UpdateResult{});
    }
    EXPECT_EQ(OrderViolations(lagging->Responses()), std::vector<std::string>{});
    if (prompt) {
      EXPECT_EQ(OrderViolations(prompt->Responses()), std::vector<std::string>{});
    }
  }
}

// Envoy refuses a change, and then the resend of it that follows at once;
// a fix announced before that second refusal arrives is answered by
// Envoy's answer to the fix.
TEST_F(PushLoopTest, AFixIsAnsweredByEnvoysAnswerToItNotToAnOlderResponse) {
  mSource->Set({"c1"}, {{"l1", {"c1"}}});
  // An Envoy that refuses a listener named "bad", and takes a moment over
  // each answer.
  AdsTestPeer peer(mAddress, AdsTestPeer::Mode::kEnforce, [](const DiscoveryResponse& response) {
    const std::vector<std::string> names = QuillTest::ResourceNames(response);
    return std::find(names.begin(), names.end(), "bad") != names.end() ? std::vector<std::string>{"bad listener"}
                                                                        : std::vector<std::string>{};
  });
  peer.Open();
  ASSERT_TRUE(Eventually([&] { return peer.AcceptedVersion(kListenerTypeUrl) != ""; }));
  peer.SetAnswerDelay(300ms);
  const size_t before = peer.ResponseCount();
  mSource->Set({"c1"}, {{"bad", {"c1"}}, {"l1", {"c1"}}});
  EXPECT_EQ(mService->Update(), (ADS::UpdateResult{13, "bad listener"}));
  // The resend of the refused listeners is on its way; the fix is announced
  // before Envoy refuses it again.
  ASSERT_TRUE(peer.WaitForResponses(before + 2));
  mSource->Set({"c1"}, {{"good", {"c1"}}, {"l1", {"c1"}}});
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  EXPECT_EQ(CountLog("Envoy rejected the same " + std::string(kListenerTypeUrl)), 1)
      << "the resend of the refused listeners was not refused before the fix went";
  const auto responses = peer.Responses();
  EXPECT_EQ(QuillTest::ResourceNames(responses.back()), (std::vector<std::string>{"good", "l1"}));
  EXPECT_EQ(peer.AcceptedVersion(kListenerTypeUrl), responses.back().version_info());
}

// A client that asks for listeners before clusters, as gRPC's own xDS
// clients do, gets them at once, and the clusters once it asks for them.
TEST_F(PushLoopTest, ListenersFirstClientGetsListenersThenClusters) {
  mSource->Set({"c1"}, {{"l1", {"c1"}}});
  AdsTestPeer peer(mAddress);
  peer.Request(kListenerTypeUrl, "", "");
  ASSERT_TRUE(peer.WaitForResponses(1));
  EXPECT_EQ(peer.ResponseTypeUrl(0), kListenerTypeUrl);
  EXPECT_EQ(RouteClustersOf(peer.ResponseAt(0)), Names{"c1"});
  ASSERT_TRUE(Eventually([&] { return peer.AcceptedVersion(kListenerTypeUrl) != ""; }));

  peer.Request(kClusterTypeUrl, "", "");
  ASSERT_TRUE(peer.WaitForResponses(2));
  EXPECT_EQ(peer.ResponseTypeUrl(1), kClusterTypeUrl);
  EXPECT_EQ(ClustersOf(peer.ResponseAt(1)), Names{"c1"});

  // From here on the stream is served as Envoy is: clusters first.
  mSource->Set({"c1", "c2"}, {{"l1", {"c1", "c2"}}});
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  EXPECT_EQ(OrderViolations(peer.Responses(), 2), std::vector<std::string>{});
  EXPECT_EQ(RouteClustersOf(peer.Responses().back()), (Names{"c1", "c2"}));
}

// An Envoy that asked for clusters alone gets no listeners, and an update
// that changes them waits for it to ask. Once it asks for them it gets the
// current ones, after the clusters they name, and from then on an update
// waits for both.
TEST_F(PushLoopTest, ListenersAskedForLateComeAfterTheirClusters) {
  ServiceSettings settings;
  settings.updateTimeout = 60s;
  mSource->Set({"c1"}, {{"l1", {"c1"}}});
  Restart(settings);
  AdsTestPeer peer(mAddress);
  peer.Open({{kClusterTypeUrl}});
  ASSERT_TRUE(Eventually([&] { return peer.AcceptedVersion(kClusterTypeUrl) != ""; }));
  mSource->Set({"c1", "c2"}, {{"l1", {"c1", "c2"}}});
  auto update = UpdateAsync();
  ASSERT_TRUE(Eventually([&] { return peer.ResponseCount() == 2 && peer.AcceptedVersion(kClusterTypeUrl) ==
                                                                      peer.ResponseAt(1).version_info(); }));
  EXPECT_EQ(update.wait_for(100ms), std::future_status::timeout) << "answered without the listeners";

  // Asked for while the configurations hold a cluster no update has sent.
  mSource->Set({"c1", "c2", "c3"}, {{"l1", {"c1", "c2", "c3"}}});
  const size_t before = peer.ResponseCount();
  for (size_t i = 0; i < before; ++i) {
    EXPECT_EQ(peer.ResponseTypeUrl(i), kClusterTypeUrl) << "response " << i;
  }
  peer.Request(kListenerTypeUrl, "", "");
  const size_t listeners = WaitForType(peer, before, kListenerTypeUrl);
  ASSERT_LT(listeners, peer.ResponseCount());
  EXPECT_EQ(RouteClustersOf(peer.ResponseAt(listeners)), (Names{"c1", "c2", "c3"}));
  EXPECT_EQ(update.get(), ADS::UpdateResult{});
  EXPECT_EQ(OrderViolations(peer.Responses()), std::vector<std::string>{});

  mSource->Set({"c1", "c2", "c3", "c4"}, {{"l1", {"c1", "c2", "c3", "c4"}}, {"l2", {"c4"}}});
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  const DiscoveryResponse last = peer.ResponseAt(peer.ResponseCount() - 1);
  EXPECT_EQ(last.type_url(), kListenerTypeUrl);
  EXPECT_EQ(QuillTest::ResourceNames(last), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(peer.AcceptedVersion(kListenerTypeUrl), last.version_info());
  EXPECT_EQ(OrderViolations(peer.Responses()), std::vector<std::string>{});
}

// Listeners that wait for their paced resend, then held back behind a
// refused cluster: the push thread wakes only for work it then does.
TEST_F(PushLoopTest, HeldBackListenersDoNotWakeThePushThread) {
  ServiceSettings settings;
  settings.firstRejectionBackoff = 100ms;
  Restart(settings);
  mSource->Set({"c1"}, {{"l1", {"c1"}}});
  auto peer = SettledPeer();

  // Listeners refused twice: their resend is paced.
  peer->RejectNext(kListenerTypeUrl, 1000);
  mSource->Set({"c1"}, {{"l1", {"c1"}}, {"l2", {"c1"}}});
  EXPECT_EQ(mService->Update().code, 13);
  ASSERT_TRUE(Eventually([&] { return CountLog("Envoy rejected the same " + std::string(kListenerTypeUrl)) > 0; }));

  // Then they name a cluster Envoy refuses: held back, with a resend time
  // that passes while they are.
  peer->RejectNext(kClusterTypeUrl, 1000);
  mSource->Set({"c1", "bad"}, {{"l1", {"c1", "bad"}}, {"l2", {"c1"}}});
  EXPECT_EQ(mService->Update().code, 13);
  ASSERT_TRUE(Eventually([&] { return CountLog("Holding back the listeners") > 0; }));

  const uint64_t before = mService->PushThreadWakeUps();
  std::this_thread::sleep_for(1s);
  // The clusters' paced resends (at 0.1, 0.2 and 0.4 s) and their answers
  // wake it a few times each; a loop that spins wakes it without end.
  EXPECT_LT(mService->PushThreadWakeUps() - before, 50u);
}

// A listener change that names no refused cluster goes out with its push,
// not with the next paced resend of the refused clusters.
TEST_F(PushLoopTest, ListenerChangeBehindARefusedClusterGoesWithItsPush) {
  ServiceSettings settings;
  settings.firstRejectionBackoff = 10min;
  Restart(settings);
  mSource->Set({"c1"}, {{"l1", {"c1"}}});
  auto peer = SettledPeer();

  peer->RejectNext(kClusterTypeUrl, 1000);
  mSource->Set({"c1", "bad"}, {{"l1", {"c1", "bad"}}});
  EXPECT_EQ(mService->Update().code, 13);
  ASSERT_TRUE(Eventually([&] { return CountLog("Holding back the listeners") > 0; }));

  const size_t before = peer->ResponseCount();
  mSource->Set({"c1", "bad"}, {{"l1", {"c1"}}, {"l2", {"c1"}}});
  // The configuration still holds the cluster Envoy refuses: that is the
  // answer, and the change is not Envoy's whole state.
  EXPECT_EQ(mService->Update().code, 13);
  const size_t listeners = WaitForType(*peer, before, kListenerTypeUrl);
  ASSERT_LT(listeners, peer->ResponseCount());
  EXPECT_EQ(QuillTest::ResourceNames(peer->ResponseAt(listeners)), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_TRUE(Eventually([&] {
    return peer->AcceptedVersion(kListenerTypeUrl) == peer->ResponseAt(listeners).version_info();
  }));
  EXPECT_EQ(OrderViolations(peer->Responses()), std::vector<std::string>{});
}

}  // namespace
}  // namespace EnvoyAds
}  // namespace QuillProxy
