// The ADS server over a real unix socket, with a real gRPC client in Envoy's
// place.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/envoyAds.h"
#include "ombrix/exception.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "tests/ads/servedAdsTest.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/envoyValidation.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

using envoy::config::cluster::v3::Cluster;
using envoy::config::listener::v3::Listener;
using QuillTest::AdsTestPeer;
using QuillTest::ResourceNames;
using namespace std::chrono_literals;

// Clusters and bare listeners, named by the test.
class NamedResources final : public TestResources<std::vector<std::string>> {
public:
  NamedResources() : TestResources({"c1"}, {"l1"}) {}

private:
  void Complete(const std::string& name, Listener& listener) const override { listener.set_name(name); }
};

class EnvoyAdsTest : public ServedAdsTest<NamedResources> {
protected:
  // A peer whose every response is checked against Envoy's own rules.
  std::unique_ptr<AdsTestPeer> Peer(AdsTestPeer::Mode mode = AdsTestPeer::Mode::kAcknowledge) {
    return std::make_unique<AdsTestPeer>(mAddress, mode, [this](const auto& response) {
      auto violations = QuillTest::FindEnvoyViolations(response);
      std::lock_guard<std::mutex> lock(mViolationsMutex);
      mViolations.insert(mViolations.end(), violations.begin(), violations.end());
      return violations;
    });
  }

  // A peer that opened its stream and got the first state of both types.
  std::unique_ptr<AdsTestPeer> ConnectedPeer(AdsTestPeer::Mode mode = AdsTestPeer::Mode::kAcknowledge) {
    auto peer = Peer(mode);
    const size_t before = peer->ResponseCount();
    peer->Open();
    EXPECT_TRUE(peer->WaitForResponses(before + 2));
    return peer;
  }

  // A new service with that update timeout; the states it reports held
  // land in the returned value.
  std::shared_ptr<std::atomic<uint64_t>> RestartReportingHeld(std::chrono::milliseconds updateTimeout) {
    ServiceSettings settings;
    settings.updateTimeout = updateTimeout;
    Restart(settings);
    auto held = std::make_shared<std::atomic<uint64_t>>(0);
    mService->OnStateAccepted([held](uint64_t state) { *held = state; });
    return held;
  }

  ~EnvoyAdsTest() override {
    mServer.reset();
    mService.reset();
    std::lock_guard<std::mutex> lock(mViolationsMutex);
    EXPECT_EQ(mViolations, std::vector<std::string>{}) << "Envoy would refuse what was sent";
  }

  std::mutex mViolationsMutex;  // guards mViolations, filled from peer threads
  std::vector<std::string> mViolations;
};

using QuillTest::Eventually;

int CountLog(const QuillTest::ScopedCapture& log, const std::string& text) {
  int count = 0;
  for (const auto& record : log->Records()) {
    count += record.message.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST_F(EnvoyAdsTest, UpdateBeforeAnyRequestSaysNotConnected) {
  auto peer = Peer();  // stream open, no request yet
  EXPECT_EQ(mService->Update(), (ADS::UpdateResult{-1, "Envoy is not connected to ADS yet."}));
  EXPECT_EQ(CountLog(mLog, "Update started"), 1);
  EXPECT_EQ(CountLog(mLog, "Update done"), 0);
}

TEST_F(EnvoyAdsTest, FirstRequestsGetTheFullStateClustersFirst) {
  auto peer = ConnectedPeer();
  const auto responses = peer->Responses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].type_url(), kClusterTypeUrl);
  // The placeholder took the first; each is this service's own prefix and
  // a count.
  const std::string& nonce = responses[0].nonce();
  ASSERT_EQ(nonce.size(), 10u) << nonce;
  EXPECT_EQ(nonce.substr(8), "-2");
  EXPECT_EQ(responses[1].nonce(), nonce) << "the listener count starts as the cluster count does";
  EXPECT_EQ(ResourceNames(responses[0]), std::vector<std::string>{"c1"});
  EXPECT_EQ(responses[1].type_url(), kListenerTypeUrl);
  EXPECT_EQ(ResourceNames(responses[1]), std::vector<std::string>{"l1"});
  EXPECT_FALSE(responses[0].version_info().empty());
}

TEST_F(EnvoyAdsTest, UpdateWithoutChangeReturnsAtOnce) {
  auto peer = ConnectedPeer();
  ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(kListenerTypeUrl) != ""; }));
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  EXPECT_EQ(CountLog(mLog, "Empty diff for type_url"), 2);
  EXPECT_EQ(peer->ResponseCount(), 2u);
}

TEST_F(EnvoyAdsTest, ChangedListenersAreSentAloneAndAcknowledged) {
  auto peer = ConnectedPeer();
  mSource->Set({"c1"}, {"l1", "l2"});
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  const auto responses = peer->Responses();
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[2].type_url(), kListenerTypeUrl);
  EXPECT_EQ(ResourceNames(responses[2]), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_NE(responses[2].nonce(), responses[1].nonce());
}

TEST_F(EnvoyAdsTest, ChangeWhileAwaitingAcknowledgementIsSentWhenItArrives) {
  auto peer = ConnectedPeer(AdsTestPeer::Mode::kSilent);
  const auto first = peer->Responses();
  mSource->Set({"c1", "c2"}, {"l1"});
  auto update = std::async(std::launch::async, [&] { return mService->Update(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer->ResponseCount(), 2u) << "nothing may be sent while an acknowledgement is due";
  // The late acknowledgement names the old version, so the new state follows.
  peer->SetMode(AdsTestPeer::Mode::kAcknowledge);
  peer->Request(kClusterTypeUrl, first[0].version_info(), first[0].nonce());
  peer->Request(kListenerTypeUrl, first[1].version_info(), first[1].nonce());
  EXPECT_EQ(update.get(), ADS::UpdateResult{});
  const auto responses = peer->Responses();
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(ResourceNames(responses[2]), (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(EnvoyAdsTest, ListenerRejectionIsReturnedAndTheListenersAreSentAgain) {
  auto peer = ConnectedPeer();
  peer->SetRejection(3, "listener l2: bad address");
  mSource->Set({"c1"}, {"l1", "l2"});
  peer->SetMode(AdsTestPeer::Mode::kReject);
  EXPECT_EQ(mService->Update(), (ADS::UpdateResult{3, "listener l2: bad address"}));
  ASSERT_TRUE(peer->WaitForResponses(4));
  const auto responses = peer->Responses();
  EXPECT_EQ(responses[3].type_url(), kListenerTypeUrl);
  EXPECT_EQ(ResourceNames(responses[3]), ResourceNames(responses[2]));
  EXPECT_NE(responses[3].version_info(), responses[2].version_info());
  EXPECT_NE(responses[3].nonce(), responses[2].nonce());
  EXPECT_EQ(CountLog(mLog, "Envoy rejected update. Error code: 3, message: listener l2: bad address"), 1);
}

TEST_F(EnvoyAdsTest, RepeatedRejectionsOfTheSameContentBackOff) {
  auto peer = ConnectedPeer();
  mSource->Set({"c1"}, {"bad"});
  peer->SetMode(AdsTestPeer::Mode::kReject);
  EXPECT_EQ(mService->Update().code, 13);
  std::this_thread::sleep_for(3500ms);
  // Without a pause this would be thousands of turns; with 1 s doubling it
  // is the first send, one immediate resend and a few spaced ones.
  const size_t sent = peer->ResponseCount() - 2;
  EXPECT_GE(sent, 3u);
  EXPECT_LE(sent, 6u);
  EXPECT_EQ(CountLog(mLog, "Envoy rejected update."), 1);
  // New content is sent at once, whatever the wait.
  peer->SetMode(AdsTestPeer::Mode::kAcknowledge);
  const size_t before = peer->ResponseCount();
  mSource->Set({"c1"}, {"good"});
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  EXPECT_GT(peer->ResponseCount(), before);
  EXPECT_EQ(ResourceNames(peer->Responses().back()), std::vector<std::string>{"good"});
}

// Clusters may go ahead of the update that brings the listeners naming them:
// they are sent alone and at once, and the update then sends the listeners
// and reports Envoy's answer to both, an early rejection included.
TEST_F(EnvoyAdsTest, ClustersPushedAheadGoAloneAndTheUpdateAnswersForBoth) {
  struct Case {
    const char* what;
    std::vector<std::string> clusters;
    bool reject;
    size_t sentAhead;  // responses PushClusters sends
    ADS::UpdateResult expected;
  };
  const Case cases[] = {
      {"new clusters, accepted", {"c1", "c2"}, false, 1, {}},
      {"new clusters, rejected", {"c1", "c2"}, true, 1, {9, "cluster c2 refused"}},
      {"same clusters", {"c1"}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mSource->Set({"c1"}, {"l1"});
    auto peer = ConnectedPeer();
    ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(kListenerTypeUrl) != ""; }));
    peer->SetRejection(9, "cluster c2 refused");
    if (c.reject) {
      peer->SetMode(AdsTestPeer::Mode::kReject);
    }
    mSource->Set(c.clusters, {"l1", "l2"});
    mService->PushClusters();
    ASSERT_TRUE(peer->WaitForResponses(2 + c.sentAhead));
    std::this_thread::sleep_for(100ms);
    // A rejection is answered with the clusters once more; listeners wait.
    const auto ahead = peer->Responses();
    for (size_t i = 2; i < ahead.size(); ++i) {
      EXPECT_EQ(ahead[i].type_url(), kClusterTypeUrl) << "listeners went ahead of the update";
      EXPECT_EQ(ResourceNames(ahead[i]), c.clusters);
    }
    if (!c.reject) {
      EXPECT_EQ(ahead.size(), 2 + c.sentAhead);
    }

    EXPECT_EQ(mService->Update(), c.expected);
    const auto responses = peer->Responses();
    ASSERT_GT(responses.size(), ahead.size());
    EXPECT_EQ(responses[ahead.size()].type_url(), kListenerTypeUrl);
    EXPECT_EQ(ResourceNames(responses[ahead.size()]), (std::vector<std::string>{"l1", "l2"}));
    if (!c.reject) {
      EXPECT_EQ(responses.size(), ahead.size() + 1) << "clusters sent twice";
    }
    peer.reset();
    Restart({});
  }
}

// Only an answer to the last response of a type counts: one naming an older
// response is stale and asks for nothing, whatever its version and error.
TEST_F(EnvoyAdsTest, RequestsNamingAnOlderResponseAreIgnored) {
  auto peer = ConnectedPeer();
  mSource->Set({"c1", "c2"}, {"l1"});
  ASSERT_EQ(mService->Update(), ADS::UpdateResult{});
  const auto sent = peer->Responses();
  ASSERT_EQ(sent.size(), 3u);
  const DiscoveryResponse& older = sent[0];
  const DiscoveryResponse& latest = sent[2];
  struct Case {
    const char* what;
    std::string nonce;
    int32_t errorCode;
    bool answered;
  };
  const Case cases[] = {
      {"older nonce, older version", older.nonce(), 0, false},
      {"older nonce, rejected", older.nonce(), 5, false},
      {"latest nonce, rejected", latest.nonce(), 5, true},
      {"no nonce, older version", "", 0, true},
      {"nonce never sent", "no-such-nonce", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = peer->ResponseCount();
    peer->Request(kClusterTypeUrl, older.version_info(), c.nonce, c.errorCode, "refused");
    if (c.answered) {
      ASSERT_TRUE(peer->WaitForResponses(before + 1));
      const DiscoveryResponse answer = peer->ResponseAt(before);
      EXPECT_EQ(answer.type_url(), kClusterTypeUrl);
      EXPECT_EQ(ResourceNames(answer), (std::vector<std::string>{"c1", "c2"}));
      // The peer acknowledges it: nothing more follows.
      ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(kClusterTypeUrl) == answer.version_info(); }));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer->ResponseCount(), before + (c.answered ? 1 : 0));
  }
}

TEST_F(EnvoyAdsTest, UnknownTypeIsAnsweredWithListeners) {
  auto peer = ConnectedPeer();
  const std::string other = "type.googleapis.com/envoy.config.route.v3.RouteConfiguration";
  peer->Request(other, "", "");
  ASSERT_TRUE(peer->WaitForResponses(3));
  const auto response = peer->Responses()[2];
  EXPECT_EQ(response.type_url(), other);
  EXPECT_EQ(ResourceNames(response), std::vector<std::string>{"l1"});
}

// Another type's answer belongs to that type alone: every later push of the
// listeners goes out under the listener type URL, whether Envoy has answered
// the other type yet or not, and Update reports Envoy's answer to that push.
TEST_F(EnvoyAdsTest, AnotherTypeNeverTakesOverTheListenerPushes) {
  const std::string other = "type.googleapis.com/envoy.config.route.v3.RouteConfiguration";
  struct Case {
    const char* what;
    bool otherAcknowledged;  // Envoy answered the other type before the push
    bool rejectPush;
    ADS::UpdateResult expected;
  };
  const Case cases[] = {
      {"other acknowledged, push accepted", true, false, {}},
      {"other acknowledged, push rejected", true, true, {7, "listener l2 refused"}},
      {"other unanswered, push accepted", false, false, {}},
      {"other unanswered, push rejected", false, true, {7, "listener l2 refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceSettings settings;
    settings.updateTimeout = 3s;
    Restart(settings);
    mSource->Set({"c1"}, {"l1"});
    auto peer = ConnectedPeer();
    ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(kListenerTypeUrl) != ""; }));
    if (!c.otherAcknowledged) {
      peer->SetMode(AdsTestPeer::Mode::kSilent);
    }
    peer->Request(other, "", "");
    ASSERT_TRUE(peer->WaitForResponses(3));
    EXPECT_EQ(peer->Responses()[2].type_url(), other);
    if (c.otherAcknowledged) {
      ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(other) != ""; }));
    }
    peer->SetRejection(7, "listener l2 refused");
    peer->SetMode(c.rejectPush ? AdsTestPeer::Mode::kReject : AdsTestPeer::Mode::kAcknowledge);
    mSource->Set({"c1"}, {"l1", "l2"});

    EXPECT_EQ(mService->Update(), c.expected);
    const auto responses = peer->Responses();
    ASSERT_GE(responses.size(), 4u);
    EXPECT_EQ(ResourceNames(responses[3]), (std::vector<std::string>{"l1", "l2"}));
    for (size_t i = 3; i < responses.size(); ++i) {
      EXPECT_EQ(responses[i].type_url(), kListenerTypeUrl) << "response " << i;
    }
    if (!c.rejectPush) {
      // Settled: acknowledgements of either type ask for nothing more.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(peer->ResponseCount(), responses.size());
    }
  }
}

// An Envoy with static listeners asks for clusters alone, and a client may
// ask for listeners alone. The type it asked for is served and answered as
// always; the other counts as taken only while it is what an Envoy last
// accepted of it (here, what the service started with), so a change of it
// waits for the stream to ask for it, and is held only once it took it.
TEST_F(EnvoyAdsTest, StreamOfOneTypeHoldsTheOtherOnlyAsLastAccepted) {
  using Names = std::vector<std::string>;
  const std::string cases[] = {kClusterTypeUrl, kListenerTypeUrl};
  for (const std::string& typeUrl : cases) {
    SCOPED_TRACE(typeUrl);
    const bool clusters = typeUrl == kClusterTypeUrl;
    const std::string otherType = clusters ? kListenerTypeUrl : kClusterTypeUrl;
    mSource->Set({"c1"}, {"l1"});
    auto held = RestartReportingHeld(1s);
    auto peer = Peer();
    peer->Open({{typeUrl}});
    ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(typeUrl) != ""; }));

    // The asked-for type changes, then the same state again: answered at once.
    mSource->Set(clusters ? Names{"c1", "c2"} : Names{"c1"}, clusters ? Names{"l1"} : Names{"l1", "l2"});
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(mService->Update(), ADS::UpdateResult{}) << "round " << round;
      EXPECT_TRUE(Eventually([&] { return *held == mService->LastUpdateState(); }))
          << "the state Envoy took was not reported held";
    }
    const uint64_t heldBefore = *held;

    // The other type changes: no Envoy has taken that.
    mSource->Set(clusters ? Names{"c1", "c2"} : Names{"c1", "c3"}, clusters ? Names{"l1", "l3"} : Names{"l1", "l2"});
    const ADS::UpdateResult waited = mService->Update();
    EXPECT_EQ(waited.code, -1);
    EXPECT_NE(waited.message.find("has not asked for them"), std::string::npos) << waited.message;
    EXPECT_EQ(*held, heldBefore);
    ASSERT_EQ(peer->ResponseCount(), 2u);
    for (size_t i = 0; i < peer->ResponseCount(); ++i) {
      EXPECT_EQ(peer->ResponseTypeUrl(i), typeUrl) << "response " << i;
    }

    // Asked for at last: it goes, and once taken the state is held.
    peer->Request(otherType, "", "");
    ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(otherType) != ""; }));
    EXPECT_EQ(ResourceNames(peer->ResponseAt(peer->ResponseCount() - 1)),
              clusters ? (Names{"l1", "l3"}) : (Names{"c1", "c3"}));
    EXPECT_TRUE(Eventually([&] { return *held == mService->LastUpdateState(); }));
    EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  }
}

// Envoy, starting, asks for listeners only once it took the clusters. A
// listener change made in that gap, or waiting as the stream starts, is
// answered by Envoy's answer to the listeners when it asks for them, and
// only an acceptance makes the state held.
TEST_F(EnvoyAdsTest, ChangeBeforeListenersAreAskedForWaitsForTheirAnswer) {
  struct Case {
    const char* what;
    bool refuse;
    ADS::UpdateResult expected;
  };
  const Case cases[] = {
      {"accepted", false, {}},
      {"refused", true, {13, "rejected by the test peer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mSource->Set({"c1"}, {"l1"});
    auto held = RestartReportingHeld(60s);
    auto peer = Peer();
    if (c.refuse) {
      peer->RejectNext(kListenerTypeUrl, 1000);
    }
    peer->Open({{kClusterTypeUrl}});
    ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(kClusterTypeUrl) != ""; }));

    mSource->Set({"c1"}, {"l1", "l2"});
    auto update = UpdateAsync();
    EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout) << "answered before Envoy took the listeners";
    EXPECT_LT(*held, mService->LastUpdateState());

    peer->Request(kListenerTypeUrl, "", "");
    EXPECT_EQ(update.get(), c.expected);
    if (c.refuse) {
      std::this_thread::sleep_for(200ms);
      EXPECT_LT(*held, mService->LastUpdateState()) << "a refused state was reported held";
    } else {
      EXPECT_TRUE(Eventually([&] { return *held == mService->LastUpdateState(); }));
    }
  }
}

// An older stream that asked for clusters alone does not hold listeners
// the newest Envoy refused: they are not what an Envoy last accepted.
TEST_F(EnvoyAdsTest, OlderStreamOfOneTypeDoesNotHoldWhatTheNewestRefused) {
  auto held = RestartReportingHeld(60s);
  auto older = Peer();
  older->Open({{kClusterTypeUrl}});
  ASSERT_TRUE(Eventually([&] { return older->AcceptedVersion(kClusterTypeUrl) != ""; }));
  auto newer = ConnectedPeer();
  ASSERT_TRUE(Eventually([&] { return newer->AcceptedVersion(kListenerTypeUrl) != ""; }));
  newer->RejectNext(kListenerTypeUrl, 1000);

  mSource->Set({"c1"}, {"l1", "l2"});
  EXPECT_EQ(mService->Update().code, 13);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(*held, mService->LastUpdateState()) << "the older stream's clusters made a refused state held";
}

// A map load is never saved: on a stream that has not asked for a type,
// what a load changes in it makes no update wait where the type was held
// just before the load, as the stream showed it or, with none connected,
// as its content did. A change of its own still waits, and a load made
// while one stands moves nothing.
TEST_F(EnvoyAdsTest, MapLoadMovesWhatAStreamOfOneTypeHoldsOfTheOther) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    bool clusters;      // the type the stream asks for
    bool connected;     // during the load
    bool changeStands;  // a change of the other type's own before the load
  };
  const Case cases[] = {
      {"clusters asked for", true, true, false},
      {"listeners asked for", false, true, false},
      {"none connected during the load", true, false, false},
      {"a change of its own stands", true, true, true},
      {"none connected, a change of its own stands", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string typeUrl = c.clusters ? kClusterTypeUrl : kListenerTypeUrl;
    mSource->Set({"c1"}, {"l1"});
    auto held = RestartReportingHeld(1s);
    std::unique_ptr<AdsTestPeer> peer;
    const auto connect = [&] {
      peer = Peer();
      peer->Open({{typeUrl}});
      ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(typeUrl) != ""; }));
    };
    // The other type, named after what changed it.
    const auto setOther = [&](Names changes) {
      changes.insert(changes.begin(), c.clusters ? "l1" : "c1");
      mSource->Set(c.clusters ? Names{"c1"} : changes, c.clusters ? changes : Names{"l1"});
    };
    connect();
    if (!c.connected) {
      peer.reset();
    }
    if (c.changeStands) {
      setOther({"changed"});
      EXPECT_EQ(mService->Update().code, -1);
    }
    mService->BeginMapLoad();
    setOther(c.changeStands ? Names{"changed", "loaded"} : Names{"loaded"});
    mService->EndMapLoad();
    if (!c.connected) {
      connect();
    }
    const ADS::UpdateResult loaded = mService->Update();
    if (c.changeStands) {
      EXPECT_EQ(loaded.code, -1);
      EXPECT_NE(loaded.message.find("has not asked for them"), std::string::npos) << loaded.message;
      EXPECT_LT(*held, mService->LastUpdateState());
      continue;
    }
    EXPECT_EQ(loaded, ADS::UpdateResult{}) << "the load waited";
    EXPECT_TRUE(Eventually([&] { return *held == mService->LastUpdateState(); }));

    setOther({"loaded", "changed"});
    const ADS::UpdateResult changed = mService->Update();
    EXPECT_NE(changed.message.find("has not asked for them"), std::string::npos) << changed.message;
    setOther({"loaded"});
    EXPECT_EQ(mService->Update(), ADS::UpdateResult{}) << "undoing the change did not go";
    EXPECT_TRUE(Eventually([&] { return *held == mService->LastUpdateState(); }));
    EXPECT_EQ(peer->ResponseCount(), 1u) << "the other type was sent unasked";
  }
}

// In a hot restart two Envoys are connected: the old one, about to drain,
// and the new one, which asks for listeners once its clusters are warm.
// Only the newest one's answers answer an update, make a state held and
// set what a type not asked for is taken to hold; once it ends, the older
// one decides again.
TEST_F(EnvoyAdsTest, NewestStreamAloneDecides) {
  using Names = std::vector<std::string>;
  auto held = RestartReportingHeld(60s);
  auto old = ConnectedPeer();
  ASSERT_TRUE(Eventually([&] { return old->AcceptedVersion(kListenerTypeUrl) != ""; }));
  auto fresh = Peer();
  fresh->RejectNext(kListenerTypeUrl, 1000);
  fresh->Open({{kClusterTypeUrl}});
  ASSERT_TRUE(Eventually([&] { return fresh->AcceptedVersion(kClusterTypeUrl) != ""; }));

  // Clusters alone change in the new Envoy's gap: answered at once.
  mSource->Set({"c1", "c2"}, {"l1"});
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  EXPECT_TRUE(Eventually([&] { return *held == mService->LastUpdateState(); }));

  // The old Envoy takes the listeners; the new one has not asked for them.
  mSource->Set({"c1", "c2"}, {"l1", "l2"});
  auto update = UpdateAsync();
  const auto oldHolds = [&old](const Names& names) {
    const std::string version = old->AcceptedVersion(kListenerTypeUrl);
    for (const DiscoveryResponse& response : old->Responses()) {
      if (response.type_url() == kListenerTypeUrl && response.version_info() == version) {
        return ResourceNames(response) == names;
      }
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] { return oldHolds({"l1", "l2"}); }));
  EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout) << "the old Envoy's acceptance answered";
  EXPECT_LT(*held, mService->LastUpdateState());

  fresh->Request(kListenerTypeUrl, "", "");
  EXPECT_EQ(update.get().code, 13);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(*held, mService->LastUpdateState()) << "what the old Envoy holds was reported held";

  // The new Envoy goes: the old one holds the state, and decides again.
  fresh.reset();
  EXPECT_TRUE(Eventually([&] { return *held == mService->LastUpdateState(); }));
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
}

// A stream that asked only for another type holds nothing of what an update
// changes, so it counts as not connected: the update answers so at once,
// and the state goes, and is reported held, once the stream asks for it.
TEST_F(EnvoyAdsTest, StreamThatAskedForNeitherTypeIsNotConnectedUntilItDoes) {
  auto held = std::make_shared<std::atomic<uint64_t>>(0);
  mService->OnStateAccepted([held](uint64_t state) { *held = state; });
  const std::string other = "type.googleapis.com/envoy.config.route.v3.RouteConfiguration";
  auto peer = Peer();
  peer->Open({{other}});
  ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(other) != ""; }));
  mSource->Set({"c1"}, {"l1", "l2"});
  EXPECT_EQ(mService->Update(), (ADS::UpdateResult{-1, kNotConnectedMessage}));
  EXPECT_EQ(peer->ResponseCount(), 1u);

  peer->Request(kListenerTypeUrl, "", "");
  ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(kListenerTypeUrl) != ""; }));
  EXPECT_EQ(ResourceNames(peer->ResponseAt(peer->ResponseCount() - 1)), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_TRUE(Eventually([&] { return *held == mService->LastUpdateState(); }));
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
}

// The first request of a type on a stream asks for all of it, whatever it
// names: an Envoy resuming after a restart names the version and nonce the
// earlier process sent it, and a nonce the stream never sent may be one its
// placeholders took. It answers nothing the stream sent: neither an
// acceptance nor a refusal.
TEST_F(EnvoyAdsTest, FirstRequestOfATypeGetsItAllWhateverItNames) {
  using Names = std::vector<std::string>;
  // The earlier process, past its first responses.
  auto earlier = ConnectedPeer();
  mSource->Set({"c1", "c2"}, {"l1", "l2"});
  ASSERT_EQ(mService->Update(), ADS::UpdateResult{});
  const std::vector<AdsTestPeer::Opening> resumed = earlier->Resumption();
  ASSERT_EQ(resumed.size(), 2u);
  earlier.reset();

  struct Case {
    const char* what;
    std::vector<AdsTestPeer::Opening> openings;
  };
  const Case cases[] = {
      {"resuming with what an earlier process sent", resumed},
      {"a nonce never sent, no version", {{kClusterTypeUrl, "", "no-such-nonce"}, {kListenerTypeUrl, "", "x"}}},
      {"a refusal naming a nonce never sent", {{kClusterTypeUrl, "", "1", 13}, {kListenerTypeUrl, "", "1", 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceSettings settings;
    settings.updateTimeout = 60s;
    Restart(settings);
    mSource->Set({"c1", "c2"}, {"l1", "l2"});
    auto peer = Peer();
    peer->Open(c.openings);
    ASSERT_TRUE(peer->WaitForResponses(2));
    EXPECT_EQ(peer->ResponseTypeUrl(0), kClusterTypeUrl);
    EXPECT_EQ(ResourceNames(peer->ResponseAt(0)), (Names{"c1", "c2"}));
    EXPECT_EQ(peer->ResponseTypeUrl(1), kListenerTypeUrl);
    EXPECT_EQ(ResourceNames(peer->ResponseAt(1)), (Names{"l1", "l2"}));

    mSource->Set({"c1", "c3"}, {"l1", "l3"});
    ASSERT_EQ(mService->Update(), ADS::UpdateResult{});
    EXPECT_EQ(ResourceNames(peer->ResponseAt(peer->ResponseCount() - 1)), (Names{"l1", "l3"}));
    EXPECT_EQ(CountLog(mLog, "Envoy rejected"), 0);
  }
}

// Each run has nonces of its own: an Envoy resuming after a restart names
// those of the earlier run, and beyond its first requests they answer
// nothing sent now, accepting or refusing.
TEST_F(EnvoyAdsTest, EarlierRunsNoncesAnswerNothing) {
  auto earlier = ConnectedPeer();
  ASSERT_TRUE(Eventually([&] { return earlier->AcceptedVersion(kListenerTypeUrl) != ""; }));
  const std::vector<AdsTestPeer::Opening> resumed = earlier->Resumption();
  ASSERT_EQ(resumed.size(), 2u);
  earlier.reset();

  ServiceSettings settings;
  settings.updateTimeout = 60s;
  Restart(settings);
  auto peer = Peer();
  peer->Open(resumed);
  ASSERT_TRUE(Eventually([&] { return peer->AcceptedVersion(kListenerTypeUrl) != ""; }));
  ASSERT_EQ(peer->ResponseCount(), 2u);
  for (const int32_t errorCode : {0, 13}) {
    for (const AdsTestPeer::Opening& opening : resumed) {
      peer->Request(opening.typeUrl, opening.version, opening.nonce, errorCode, "refused in the earlier run");
    }
  }
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer->ResponseCount(), 2u) << "an earlier run's nonce was taken for one sent now";
  EXPECT_EQ(CountLog(mLog, "Envoy rejected"), 0);
}

TEST_F(EnvoyAdsTest, SilentEnvoyMakesUpdateGiveUpAfterTheBound) {
  ServiceSettings settings;
  settings.updateTimeout = 300ms;
  Restart(settings);
  auto peer = ConnectedPeer(AdsTestPeer::Mode::kSilent);
  mSource->Set({"c2"}, {"l1"});
  const auto result = mService->Update();
  EXPECT_EQ(result.code, -1);
  EXPECT_NE(result.message.find("did not answer"), std::string::npos) << result.message;
}

// Envoy hanging up in the middle of a push: the Envoy that connects again
// within the bound gets the state, and its acceptance answers the update.
TEST_F(EnvoyAdsTest, StreamEndingWhileUpdateWaitsIsAnsweredByTheNextStream) {
  struct Case {
    const char* what;
    bool reconnect;
    ADS::UpdateResult expected;
  };
  const Case cases[] = {
      {"connects again and accepts", true, {}},
      {"does not connect again", false, {-1, "Envoy disconnected before answering."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceSettings settings;
    settings.updateTimeout = 3s;
    Restart(settings);
    mSource->Set({"c1"}, {"l1"});
    auto peer = ConnectedPeer(AdsTestPeer::Mode::kSilent);
    mSource->Set({"c1"}, {"l1", "l9"});
    auto update = UpdateAsync();
    std::this_thread::sleep_for(200ms);
    peer.reset();
    if (c.reconnect) {
      peer = ConnectedPeer();
      EXPECT_EQ(ResourceNames(peer->Responses().back()), (std::vector<std::string>{"l1", "l9"}));
    }
    EXPECT_EQ(update.get(), c.expected);
    if (!c.reconnect) {
      EXPECT_EQ(mService->Update(), (ADS::UpdateResult{-1, "Envoy is not connected to ADS yet."}));
    }
  }
}

TEST_F(EnvoyAdsTest, OlderStreamEndingLeavesTheNewerOneServed) {
  auto older = ConnectedPeer();
  auto newer = ConnectedPeer();
  older.reset();
  mSource->Set({"c1"}, {"l1", "l3"});
  EXPECT_EQ(mService->Update(), ADS::UpdateResult{});
  EXPECT_EQ(ResourceNames(newer->Responses().back()), (std::vector<std::string>{"l1", "l3"}));
}

TEST(AdsServerTest, MissingSocketFolderIsAnError) {
  QuillTest::TempDir dir;
  auto service = std::make_unique<AggregatedDiscoveryServiceImpl>(
      std::make_shared<NamedResources>(), Ombrix::Ref<Ombrix::Logging::Logger>(
                                               new Ombrix::Logging::Logger("EnvoyAds", 5)));
  const std::string address = "unix:" + dir.File("missing/ads.sock");
  try {
    AdsServer server(address, *service);
    FAIL() << "served on " << address;
  } catch (const Ombrix::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(address), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace EnvoyAds
}  // namespace QuillProxy
