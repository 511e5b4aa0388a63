// The built daemon saving what Envoy accepts, whenever it accepts it, and
// nothing else: a change made while no Envoy was connected, and a fix sent
// right after Envoy refused a change, while it still refuses the daemon's
// own resend of that change. The saved file must then serve the same across
// a restart. Changes are answered as soon as Envoy takes each type they
// change: an Envoy with static listeners asks for clusters alone, one
// reconnecting to a restarted daemon names what the earlier one sent it, and
// one starting asks for listeners only once it took the clusters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/daemon/daemonTestSupport.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/sandbox.h"

namespace {

using QuillTest::AdsAddress;
using QuillTest::AdsTestPeer;
using QuillTest::Has;
using QuillTest::HttpAnswer;
using QuillTest::kClusterOne;
using QuillTest::kClusterType;
using QuillTest::kListenerType;
using QuillTest::LogFile;
using QuillTest::ReadFile;
using QuillTest::Route;
using QuillTest::VirtualHost;
using QuillTest::WriteCoreConfig;

constexpr int kRestPort = 5496;
constexpr char kDomain[] = "/quillproxy/config/domains/host?listener=edge_https_v4&virtual_host=local_service&domain=";
constexpr char kHost[] = "/quillproxy/config/virtual_hosts/v?listener=edge_https_v4";
constexpr char kRefusedDomain[] = "refused.test";

// How many listener responses serving the domain the peer got.
int Offered(const AdsTestPeer& peer, const std::string& domain) {
  int count = 0;
  for (size_t i = 0; i < peer.ResponseCount(); ++i) {
    if (peer.ResponseTypeUrl(i) == kListenerType && Has(peer.ResponseAt(i).SerializeAsString(), domain)) {
      ++count;
    }
  }
  return count;
}

// An Envoy that refuses every listener response serving one domain.
AdsTestPeer::Checker RefusingDomain(const std::string& domain) {
  return [domain](const AdsTestPeer::DiscoveryResponse& response) {
    std::vector<std::string> found;
    if (response.type_url() == kListenerType && Has(response.SerializeAsString(), domain)) {
      found.push_back("domain " + domain + " is not served here");
    }
    return found;
  };
}

class AcceptedChangesTest : public QuillTest::DaemonWithPeerTest {
protected:
  AcceptedChangesTest() : DaemonWithPeerTest(kRestPort) {}

  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
    QuillTest::ServeTestCertificate(mSandbox.Files().Path() + "/tessard");
    mMapFile = mSandbox.Files().Write("endpoints.conf", "/portal local 8080 allow allow\n");
    mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile);
    mSavedFile = mSandbox.Files().File("ProxyConfiguration.json");
  }

  // Starts the daemon; no Envoy yet.
  void StartDaemon() {
    mSandbox.Start({QUILLPROXY_BINARY, "-r", mCoreConfig});
    ASSERT_TRUE(WaitForRest()) << mSandbox.Stderr() << ReadFile(LogFile(mSandbox));
  }

  void ConnectPeer(AdsTestPeer::Mode mode = AdsTestPeer::Mode::kAcknowledge, AdsTestPeer::Checker checker = {}) {
    mPeer = std::make_unique<AdsTestPeer>(AdsAddress(mSandbox), mode, std::move(checker));
    mPeer->Open();
    ASSERT_TRUE(QuillTest::Eventually([&] { return mPeer->AcceptedVersion(kListenerType) != ""; }));
  }

  void Restart() {
    mPeer.reset();
    mSandbox.Signal(SIGTERM);
    ASSERT_EQ(mSandbox.WaitForExit(), 0) << mSandbox.Stderr();
    StartDaemon();
    ConnectPeer();
  }

  // An Envoy starting as Envoy does: it asks for clusters, and for
  // listeners only once it took them (LetListenersGo asks).
  void StartEnvoy(AdsTestPeer::Mode mode = AdsTestPeer::Mode::kAcknowledge, AdsTestPeer::Checker checker = {}) {
    mPeer = std::make_unique<AdsTestPeer>(AdsAddress(mSandbox), mode, std::move(checker));
    mPeer->Open({{kClusterType}});
    ASSERT_TRUE(QuillTest::Eventually([&] { return mPeer->AcceptedVersion(kClusterType) != ""; }));
  }
  void LetListenersGo() { mPeer->Request(kListenerType, "", ""); }

  std::future<HttpAnswer> ChangeAsync(const std::string& method, const std::string& target,
                                      std::optional<std::string> body = {}) {
    return std::async(std::launch::async,
                      [this, method, target, body] { return Change(method, target, body); });
  }

  std::string ActiveListeners() { return Call({"GET", "/quillproxy/config/listeners/all", {}, std::nullopt}).body; }
  std::string ActiveClusters() { return Call({"GET", "/quillproxy/config/clusters/all", {}, std::nullopt}).body; }
  std::string Saved() const { return ReadFile(mSavedFile); }

  std::string mMapFile;
  std::string mCoreConfig;
  std::string mSavedFile;
};

constexpr char kClusterTwo[] =
    R"({"name":"cluster-two","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1","port_value":9002}}]})";
constexpr char kPutClusterOne[] = "/quillproxy/config/clusters/cluster-one?replace=false";
constexpr char kPutClusterTwo[] = "/quillproxy/config/clusters/cluster-two?replace=false";

TEST_F(AcceptedChangesTest, ChangeMadeWithoutEnvoyIsSavedOnceEnvoyAcceptsIt) {
  StartDaemon();
  const HttpAnswer alone = Change("PUT", std::string(kDomain) + "alone.test");
  EXPECT_EQ(alone.status, 409);
  EXPECT_EQ(alone.body, R"({"code":-1,"message":"Envoy is not connected to ADS yet."})");
  EXPECT_TRUE(Has(ActiveListeners(), "alone.test")) << "the change left the configuration";
  EXPECT_FALSE(Has(ReadFile(mSavedFile), "alone.test"));

  ConnectPeer();
  EXPECT_TRUE(Has(HeldListeners(), "alone.test"));
  EXPECT_TRUE(QuillTest::Eventually([&] { return Has(ReadFile(mSavedFile), "alone.test"); }))
      << "what Envoy accepted was not saved";

  Restart();
  EXPECT_TRUE(Has(ActiveListeners(), "alone.test"));
  EXPECT_TRUE(Has(HeldListeners(), "alone.test"));
}

TEST_F(AcceptedChangesTest, FixRightAfterARefusalIsAnsweredByEnvoysAnswerToIt) {
  StartDaemon();
  ConnectPeer(AdsTestPeer::Mode::kEnforce, RefusingDomain(kRefusedDomain));
  // An Envoy that takes a moment over each answer: the resend of a refused
  // state is then still being refused when the fix is pushed.
  mPeer->SetAnswerDelay(std::chrono::milliseconds(200));
  ASSERT_EQ(Change("PUT", "/quillproxy/config/clusters/cluster-one?replace=false", kClusterOne).status, 204);

  const HttpAnswer refused = Change("PUT", kHost, VirtualHost("v", kRefusedDomain, Route("/v/", "cluster-one")));
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(Has(refused.body, "is not served here")) << refused.body;
  // The daemon sends the refused state once more at once; the fix goes while
  // Envoy is still refusing that.
  ASSERT_TRUE(QuillTest::Eventually([&] { return Offered(*mPeer, kRefusedDomain) >= 2; }));
  const HttpAnswer fixed =
      Change("PUT", std::string(kHost) + "&replace=true", VirtualHost("v", "fixed.test", Route("/v/", "cluster-one")));
  EXPECT_EQ(fixed.status, 204) << fixed.body;
  EXPECT_TRUE(Has(HeldListeners(), "fixed.test"));
  const std::string saved = ReadFile(mSavedFile);
  EXPECT_TRUE(Has(saved, "fixed.test"));
  EXPECT_FALSE(Has(saved, kRefusedDomain));

  Restart();
  const std::string listeners = ActiveListeners();
  EXPECT_TRUE(Has(listeners, "fixed.test"));
  EXPECT_FALSE(Has(listeners, kRefusedDomain));
  EXPECT_TRUE(Has(HeldListeners(), "fixed.test"));
}

// Each change, a no-op among them, answers 204 long before the update
// timeout and is saved, for a stream that asked for clusters alone and for
// one that resumed with the version and nonce an earlier daemon sent it.
TEST_F(AcceptedChangesTest, ChangesAreAnsweredAtOnceWhateverTheStreamAskedFor) {
  // A change waiting for what the stream never asked for would answer 409
  // only after this.
  mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile, "<adsUpdateTimeoutSec>60</adsUpdateTimeoutSec>");
  struct Case {
    const char* what;
    bool resume;  // the stream resumes from one to the daemon before
    const char* domain;
  };
  const Case cases[] = {
      {"clusters only", false, "clusters-only.test"},
      {"resumed after a restart", true, "resumed.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(mSavedFile.c_str());
    StartDaemon();
    std::vector<AdsTestPeer::Opening> openings = {{kClusterType}};
    if (c.resume) {
      ConnectPeer();
      ASSERT_TRUE(QuillTest::Eventually([&] { return Has(HeldClusters(), "/portal"); }));
      openings = mPeer->Resumption();
      ASSERT_EQ(openings.size(), 2u);
      StopDaemon();
      StartDaemon();
    }
    mPeer = std::make_unique<AdsTestPeer>(AdsAddress(mSandbox));
    mPeer->Open(openings);
    // The map's clusters, once loaded and taken.
    ASSERT_TRUE(QuillTest::Eventually([&] { return Has(HeldClusters(), "/portal"); }));
    if (c.resume) {
      // Answers to the earlier daemon's responses, taking or refusing them,
      // answer nothing this one sent.
      ASSERT_TRUE(QuillTest::Eventually([&] { return Has(HeldListeners(), "/portal"); }));
      const size_t responses = mPeer->ResponseCount();
      for (const int32_t code : {0, 13}) {
        for (const AdsTestPeer::Opening& opening : openings) {
          mPeer->Request(opening.typeUrl, opening.version, opening.nonce, code, "refused by the earlier Envoy");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(mPeer->ResponseCount(), responses) << "an earlier run's nonce was taken for one sent now";
    }

    EXPECT_EQ(Change("PUT", "/quillproxy/config/clusters/cluster-one?replace=false", kClusterOne).status, 204);
    EXPECT_TRUE(Has(HeldClusters(), "cluster-one"));
    EXPECT_TRUE(Has(ReadFile(mSavedFile), "cluster-one"));
    const HttpAnswer same = Change("PUT", "/quillproxy/config/clusters/cluster-one?replace=false", kClusterOne);
    EXPECT_EQ(same.status, 204) << same.body;
    if (c.resume) {
      const HttpAnswer domain = Change("PUT", std::string(kDomain) + c.domain);
      EXPECT_EQ(domain.status, 204) << domain.body;
      EXPECT_TRUE(Has(ReadFile(mSavedFile), c.domain));
      EXPECT_TRUE(Has(HeldListeners(), c.domain));
    } else {
      EXPECT_EQ(mPeer->AcceptedVersion(kListenerType), "") << "listeners sent unasked";
    }
    StopDaemon();
  }
}

// An Envoy with static listeners never takes the daemon's: a listener change
// waits the update timeout and is refused unsaved, and the change that
// undoes it is answered at once and saved.
TEST_F(AcceptedChangesTest, ListenerChangeIsNotTakenByAnEnvoyWithStaticListeners) {
  mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile, "<adsUpdateTimeoutSec>2</adsUpdateTimeoutSec>");
  StartDaemon();
  StartEnvoy();
  ASSERT_TRUE(QuillTest::Eventually([&] { return Has(HeldClusters(), "/portal"); }));

  const HttpAnswer added = Change("PUT", std::string(kDomain) + "static.test");
  EXPECT_EQ(added.status, 409);
  EXPECT_TRUE(Has(added.body, "has not asked for them")) << added.body;
  EXPECT_FALSE(Has(ReadFile(mSavedFile), "static.test"));

  const HttpAnswer removed = Change("DELETE", std::string(kDomain) + "static.test");
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_FALSE(Has(ReadFile(mSavedFile), "static.test"));
  EXPECT_EQ(mPeer->AcceptedVersion(kListenerType), "") << "listeners sent unasked";
}

// Envoy starting takes the clusters first and asks for listeners after a
// pause. A change that Envoy then refuses is never answered 204 nor saved,
// whether it was sent in that pause, was waiting when Envoy restarted, or
// was refused by the Envoy before; the daemon restarted serves what Envoy
// last accepted.
TEST_F(AcceptedChangesTest, ChangeRefusedByAStartingEnvoyIsNeverSaved) {
  mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile, "<adsUpdateTimeoutSec>60</adsUpdateTimeoutSec>");
  const std::string host = VirtualHost("v", kRefusedDomain, Route("/v/", "cluster-one"));
  enum class When { kInThePause, kWaitingAsEnvoyRestarts, kRefusedBeforeEnvoyRestarts };
  struct Case {
    const char* what;
    When when;
  };
  const Case cases[] = {
      {"sent in the pause", When::kInThePause},
      {"waiting as Envoy restarts", When::kWaitingAsEnvoyRestarts},
      {"refused before Envoy restarts", When::kRefusedBeforeEnvoyRestarts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(mSavedFile.c_str());
    StartDaemon();
    ConnectPeer(AdsTestPeer::Mode::kEnforce, RefusingDomain(kRefusedDomain));
    ASSERT_EQ(Change("PUT", "/quillproxy/config/clusters/cluster-one?replace=false", kClusterOne).status, 204);
    ASSERT_TRUE(Has(ReadFile(mSavedFile), "cluster-one"));

    std::future<HttpAnswer> change;
    switch (c.when) {
      case When::kInThePause:
        mPeer.reset();
        StartEnvoy(AdsTestPeer::Mode::kEnforce, RefusingDomain(kRefusedDomain));
        change = ChangeAsync("PUT", kHost, host);
        break;
      case When::kWaitingAsEnvoyRestarts:
        mPeer->SetMode(AdsTestPeer::Mode::kSilent);
        change = ChangeAsync("PUT", kHost, host);
        ASSERT_TRUE(QuillTest::Eventually([&] { return Offered(*mPeer, kRefusedDomain) >= 1; }));
        mPeer.reset();
        StartEnvoy(AdsTestPeer::Mode::kEnforce, RefusingDomain(kRefusedDomain));
        break;
      case When::kRefusedBeforeEnvoyRestarts: {
        const HttpAnswer refused = Change("PUT", kHost, host);
        EXPECT_EQ(refused.status, 409) << refused.body;
        mPeer.reset();
        StartEnvoy(AdsTestPeer::Mode::kEnforce, RefusingDomain(kRefusedDomain));
        break;
      }
    }
    // Envoy has the clusters and not yet the listeners.
    if (change.valid()) {
      EXPECT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << "answered before Envoy took the listeners";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(Has(ReadFile(mSavedFile), kRefusedDomain)) << "saved on the clusters' acknowledgement";
    LetListenersGo();
    if (change.valid()) {
      const HttpAnswer answer = change.get();
      EXPECT_EQ(answer.status, 409) << answer.body;
      EXPECT_TRUE(Has(answer.body, "is not served here")) << answer.body;
    }
    ASSERT_TRUE(QuillTest::Eventually([&] { return Offered(*mPeer, kRefusedDomain) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string saved = ReadFile(mSavedFile);
    EXPECT_TRUE(Has(saved, "cluster-one"));
    EXPECT_FALSE(Has(saved, kRefusedDomain));

    Restart();
    EXPECT_FALSE(Has(ActiveListeners(), kRefusedDomain));
    EXPECT_FALSE(Has(HeldListeners(), kRefusedDomain));
    EXPECT_TRUE(Has(HeldClusters(), "cluster-one"));
    StopDaemon();
  }
}

// A map reload is never saved, so an Envoy that has not asked for listeners
// is taken to hold what a reload changes in them. One with static listeners
// then takes cluster changes at once, and they are saved, while a listener
// change of its own waits the timeout unsaved and holds later changes back
// until it is undone; a daemon restarted serves what was saved. One
// starting gets the reloaded listeners when it asks for them.
TEST_F(AcceptedChangesTest, MapReloadIsTakenByAnEnvoyThatHasNotAskedForListeners) {
  mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile, "<adsUpdateTimeoutSec>2</adsUpdateTimeoutSec>");
  const std::string host = VirtualHost("v", "static.test", Route("/v/", "cluster-one"));
  struct Case {
    const char* what;
    bool asksForListeners;  // after the reload
  };
  const Case cases[] = {{"static listeners", false}, {"starting", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(mSavedFile.c_str());
    mSandbox.Files().Write("endpoints.conf", "/portal local 8080 allow allow\n");
    StartDaemon();
    StartEnvoy();
    ASSERT_TRUE(QuillTest::Eventually([&] { return Has(HeldClusters(), "/portal"); }));
    mSandbox.Files().Write("endpoints.conf", "/portal local 8080 allow allow\n/extra local 8081 allow allow\n");
    mSandbox.Signal(SIGHUP);
    ASSERT_TRUE(QuillTest::Eventually([&] { return Has(HeldClusters(), "/extra"); }));

    if (c.asksForListeners) {
      LetListenersGo();
      EXPECT_TRUE(QuillTest::Eventually([&] { return Has(HeldListeners(), "/extra"); }));
      EXPECT_EQ(Change("PUT", kPutClusterOne, kClusterOne).status, 204);
      const HttpAnswer added = Change("PUT", kHost, host);
      EXPECT_EQ(added.status, 204) << added.body;
      EXPECT_TRUE(Has(Saved(), "static.test"));
      EXPECT_TRUE(Has(HeldListeners(), "static.test"));
      StopDaemon();
      continue;
    }
    const HttpAnswer first = Change("PUT", kPutClusterOne, kClusterOne);
    EXPECT_EQ(first.status, 204) << first.body;
    EXPECT_TRUE(Has(Saved(), "cluster-one"));

    const HttpAnswer added = Change("PUT", kHost, host);
    EXPECT_EQ(added.status, 409);
    EXPECT_TRUE(Has(added.body, "has not asked for them")) << added.body;
    const HttpAnswer behind = Change("PUT", kPutClusterTwo, kClusterTwo);
    EXPECT_EQ(behind.status, 409) << "a cluster change went while the listener change stands";
    EXPECT_FALSE(Has(Saved(), "static.test"));
    EXPECT_FALSE(Has(Saved(), "cluster-two"));

    const HttpAnswer undone = Change("DELETE", kHost);
    EXPECT_EQ(undone.status, 204) << undone.body;
    EXPECT_TRUE(Has(Saved(), "cluster-two"));
    EXPECT_FALSE(Has(Saved(), "static.test"));
    EXPECT_EQ(mPeer->AcceptedVersion(kListenerType), "") << "listeners sent unasked";

    StopDaemon();
    StartDaemon();
    StartEnvoy();
    const std::string clusters = ActiveClusters();
    EXPECT_TRUE(Has(clusters, "cluster-one"));
    EXPECT_TRUE(Has(clusters, "cluster-two"));
    EXPECT_FALSE(Has(ActiveListeners(), "static.test"));
    EXPECT_TRUE(QuillTest::Eventually([&] { return Has(HeldClusters(), "cluster-two"); }));
    StopDaemon();
  }
}

// In an Envoy hot restart two are connected: the old one, about to drain
// and exit, and the new one, which asks for listeners once its clusters are
// warm. The new one alone answers a change and decides what is saved, so a
// daemon restarted serves what it accepted; once it ends, the old one
// decides again. A cluster change in the new one's pause goes at once.
TEST_F(AcceptedChangesTest, NewestEnvoyDecidesInAHotRestart) {
  mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile, "<adsUpdateTimeoutSec>60</adsUpdateTimeoutSec>");
  const std::string host = VirtualHost("v", kRefusedDomain, Route("/v/", "cluster-one"));
  struct Case {
    const char* what;
    bool newRefuses;  // else the old one refuses the domain
    bool newEnds;     // after refusing
  };
  const Case cases[] = {
      {"the new one refuses what the old one takes", true, false},
      {"the old one refuses what the new one takes", false, false},
      {"the new one refuses, then ends", true, true},
  };
  const auto peerMode = [](bool refuses) {
    return refuses ? AdsTestPeer::Mode::kEnforce : AdsTestPeer::Mode::kAcknowledge;
  };
  const auto peerChecker = [](bool refuses) {
    return refuses ? RefusingDomain(kRefusedDomain) : AdsTestPeer::Checker{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(mSavedFile.c_str());
    StartDaemon();
    ConnectPeer(peerMode(!c.newRefuses), peerChecker(!c.newRefuses));
    ASSERT_EQ(Change("PUT", kPutClusterOne, kClusterOne).status, 204);
    auto fresh = std::make_unique<AdsTestPeer>(AdsAddress(mSandbox), peerMode(c.newRefuses), peerChecker(c.newRefuses));
    fresh->Open({{kClusterType}});
    ASSERT_TRUE(QuillTest::Eventually([&] { return fresh->AcceptedVersion(kClusterType) != ""; }));

    const HttpAnswer clusterInPause = Change("PUT", kPutClusterTwo, kClusterTwo);
    EXPECT_EQ(clusterInPause.status, 204) << clusterInPause.body;
    EXPECT_TRUE(Has(Saved(), "cluster-two"));

    if (c.newEnds) {
      fresh->Request(kListenerType, "", "");
    }
    std::future<HttpAnswer> change = ChangeAsync("PUT", kHost, host);
    if (c.newRefuses) {
      EXPECT_TRUE(QuillTest::Eventually([&] { return Has(HeldListeners(), kRefusedDomain); }))
          << "the old Envoy did not take the change";
    }
    if (!c.newEnds) {
      EXPECT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << "answered before the new Envoy took the listeners";
      fresh->Request(kListenerType, "", "");
    }
    const HttpAnswer answer = change.get();
    if (c.newRefuses) {
      EXPECT_EQ(answer.status, 409);
      EXPECT_TRUE(Has(answer.body, "is not served here")) << answer.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(Has(Saved(), kRefusedDomain)) << "saved as the old Envoy holds it";
    } else {
      EXPECT_EQ(answer.status, 204) << answer.body;
      EXPECT_TRUE(Has(Saved(), kRefusedDomain));
    }
    const bool kept = !c.newRefuses || c.newEnds;
    if (c.newEnds) {
      fresh.reset();
      EXPECT_TRUE(QuillTest::Eventually([&] { return Has(Saved(), kRefusedDomain); }))
          << "what the old Envoy holds was not saved once it decided again";
    }

    StopDaemon();
    fresh.reset();
    StartDaemon();
    EXPECT_EQ(Has(ActiveListeners(), kRefusedDomain), kept);
    EXPECT_TRUE(Has(ActiveClusters(), "cluster-two"));
    StopDaemon();
  }
}

}  // namespace
