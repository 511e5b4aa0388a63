// The built daemon with saved routes whose cluster nothing provides at
// start, and with routes that other routes shadow in the merge: every REST
// change acts on the first as on any route, and only the routes Envoy gets
// keep a cluster from being taken away. A peer that checks each response as
// Envoy does stands in for Envoy; what GET shows, what the peer holds and
// what is saved must agree with the answers, across restarts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/daemon/daemonTestSupport.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/sandbox.h"

namespace {

using QuillTest::BodyCode;
using QuillTest::Has;
using QuillTest::HttpAnswer;
using QuillTest::kClusterOne;
using QuillTest::LogFile;
using QuillTest::ReadFile;
using QuillTest::Route;
using QuillTest::VirtualHost;
using QuillTest::WriteCoreConfig;

constexpr int kRestPort = 5493;
constexpr char kAppLine[] = "/app-default local 8081 allow allow\n";
constexpr char kHttps[] = "listener=edge_https_v4";
constexpr char kBuiltinCluster[] = "/quillproxy/rest/";

// Where a text appears: in what GET shows of the listeners, in the
// listeners the peer took, in the saved file.
struct Presence {
  bool shown;
  bool served;
  bool saved;
  bool operator==(const Presence& other) const {
    return shown == other.shown && served == other.served && saved == other.saved;
  }
};

std::ostream& operator<<(std::ostream& out, const Presence& presence) {
  return out << "{shown " << presence.shown << ", served " << presence.served << ", saved " << presence.saved << "}";
}

constexpr Presence kNowhere{false, false, false};
constexpr Presence kEverywhere{true, true, true};
constexpr Presence kOnlySaved{false, false, true};

class HeldBackRoutesTest : public QuillTest::DaemonWithPeerTest {
protected:
  HeldBackRoutesTest() : DaemonWithPeerTest(kRestPort) {}

  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
    QuillTest::ServeTestCertificate(mSandbox.Files().Path() + "/tessard");
    mMapFile = mSandbox.Files().Write("endpoints.conf", "/portal local 8080 allow allow\n");
    mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile);
    mMaps = mSandbox.Files().Path() + "/maps";
    ASSERT_EQ(::mkdir(mMaps.c_str(), 0755), 0);
    mExtraMap = mMaps + "/extra.conf";
    // With a map folder the configuration is saved there.
    mSavedFile = mMaps + "/ProxyConfiguration.json";
  }

  void StartDaemon() { StartWithEnforcingPeer({QUILLPROXY_BINARY, "-r", mCoreConfig, "-d", mMaps}); }

  void StopDaemon() {
    EXPECT_EQ(mPeer->Violations(), std::vector<std::string>{});
    DaemonWithPeerTest::StopDaemon();
  }

  void RestartDaemon() {
    StopDaemon();
    StartDaemon();
  }

  std::string Shown() { return Call({"GET", "/quillproxy/config/listeners/all", {}, std::nullopt}).body; }

  Presence Where(const std::string& text) {
    return {Has(Shown(), text), Has(HeldListeners(), text), Has(ReadFile(mSavedFile), text)};
  }

  // Waits until the peer took a push in which the text is served or not.
  bool ServedBecomes(const std::string& text, bool served) {
    return QuillTest::Eventually([&] { return Has(HeldListeners(), text) == served; });
  }

  std::string mMapFile;
  std::string mCoreConfig;
  std::string mMaps;
  std::string mExtraMap;
  std::string mSavedFile;
};

// A saved route whose cluster the maps no longer provide is held back at
// start. Each change that names it acts on it as on a served route; when
// the cluster comes back, only what the changes left is served again.
TEST_F(HeldBackRoutesTest, ChangesReachHeldBackRoutesAndTheirClusterBringsBackOnlyWhatIsLeft) {
  const std::string host = std::string(kHttps) + "&virtual_host=held-vh";
  const std::string routes = "/quillproxy/config/routes/";
  const std::string hosts = "/quillproxy/config/virtual_hosts/held-vh?";
  enum class Back { kMapPut, kSighup, kRestart, kClusterPut };
  struct Step {
    std::string method;
    std::string target;
    std::optional<std::string> body;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;  // each answered 204
    Back back;
  };
  const Row rows[] = {
      {"route deleted", {{"DELETE", routes + "route?" + host + "&uri=/held/", std::nullopt}}, Back::kMapPut},
      {"routes of its host deleted", {{"DELETE", routes + "all?" + host, std::nullopt}}, Back::kSighup},
      {"host deleted, then put back without routes",
       {{"DELETE", hosts + kHttps, std::nullopt}, {"PUT", hosts + kHttps, R"({"name":"held-vh","domains":["held.test"]})"}},
       Back::kRestart},
      {"host replaced",
       {{"PUT", hosts + "replace=true&" + kHttps, VirtualHost("held-vh", "held.test", Route("/new/", "/portal"))}},
       Back::kClusterPut},
      {"route put under its match, then deleted",
       {{"PUT", routes + "route?" + host, Route("/held/", "/portal")},
        {"DELETE", routes + "route?" + host + "&uri=/held/", std::nullopt}},
       Back::kSighup},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Saved while the map provided the cluster: /held/ in a host of its own,
    // /control/ in one on the HTTP listener, which no change below names
    // (nor the certificate that the HTTPS listeners take with every change).
    ::unlink(mSavedFile.c_str());
    mSandbox.Files().Write("maps/extra.conf", kAppLine);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_EQ(Change("PUT", hosts + kHttps,
                     VirtualHost("held-vh", "held.test", Route("/held/", "/app-default") + "," + Route("/kept/", "/portal")))
                  .status,
              204);
    ASSERT_EQ(Change("PUT", "/quillproxy/config/virtual_hosts/control-vh?listener=edge_http_v4&source_type=LOCAL",
                     VirtualHost("control-vh", "control.test", Route("/control/", "/app-default")))
                  .status,
              204);
    ASSERT_EQ(Where("/held/"), kEverywhere);
    StopDaemon();

    ASSERT_EQ(::unlink(mExtraMap.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    EXPECT_EQ(Where("/held/"), kOnlySaved);
    EXPECT_EQ(Where("/control/"), kOnlySaved);
    EXPECT_EQ(Where("/kept/"), kEverywhere);
    const std::string listener = Call({"GET", "/quillproxy/config/listeners/edge_https_v4", {}, std::nullopt}).body;
    EXPECT_TRUE(Has(listener, "/kept/"));
    EXPECT_FALSE(Has(listener, "/held/"));

    for (const Step& step : row.steps) {
      const HttpAnswer answer = Change(step.method, step.target, step.body);
      EXPECT_EQ(answer.status, 204) << step.method << " " << step.target << ": " << answer.body;
    }
    EXPECT_EQ(Where("/held/"), kNowhere);
    EXPECT_EQ(Where("/control/"), kOnlySaved);

    // The cluster comes back.
    const std::string image = R"({"file_content":[{"endpoint":{"proxy_uri":"/app-default","mapping_type":"local",)"
                              R"("server_uri":"8081","http_connect_action":"allow","https_connect_action":"allow"}}]})";
    switch (row.back) {
      case Back::kMapPut:
        EXPECT_EQ(Change("PUT", "/quillproxy/config/endpoints/extra.conf", image).status, 204);
        break;
      case Back::kSighup:
        mSandbox.Files().Write("maps/extra.conf", kAppLine);
        mSandbox.Signal(SIGHUP);
        break;
      case Back::kRestart:
        mSandbox.Files().Write("maps/extra.conf", kAppLine);
        ASSERT_NO_FATAL_FAILURE(RestartDaemon());
        break;
      case Back::kClusterPut: {
        // Of the same name, from the REST API: nothing else changes.
        std::string cluster = kClusterOne;
        cluster.replace(cluster.find("cluster-one"), 11, "/app-default");
        EXPECT_EQ(Change("PUT", "/quillproxy/config/clusters/app-default?replace=false", cluster).status, 204);
        break;
      }
    }
    ASSERT_TRUE(ServedBecomes("/control/", true)) << ReadFile(LogFile(mSandbox));
    EXPECT_EQ(Where("/control/"), kEverywhere);
    EXPECT_EQ(Where("/held/"), kNowhere);
    EXPECT_TRUE(Has(HeldClusters(), "/app-default"));

    ASSERT_NO_FATAL_FAILURE(RestartDaemon());
    ASSERT_TRUE(ServedBecomes("/control/", true));
    EXPECT_EQ(Where("/control/"), kEverywhere);
    EXPECT_EQ(Where("/held/"), kNowhere);
    StopDaemon();
  }
}

// A virtual-host PUT leaves a copy of its routes that the merge shadows
// once routes/all replaces them in the active configuration. The cluster
// only the shadowed copy names may go; one that a served route names may
// not.
TEST_F(HeldBackRoutesTest, OnlyRoutesEnvoyGetsKeepTheirClusters) {
  mSandbox.Files().Write("maps/extra.conf", kAppLine);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  std::string clusterTwo = kClusterOne;
  clusterTwo.replace(clusterTwo.find("cluster-one"), 11, "cluster-two");
  ASSERT_EQ(Change("PUT", "/quillproxy/config/clusters/cluster-one?replace=false", kClusterOne).status, 204);
  ASSERT_EQ(Change("PUT", "/quillproxy/config/clusters/cluster-two?replace=false", clusterTwo).status, 204);
  const std::string hostQuery = std::string(kHttps) + "&virtual_host=moved-vh";
  ASSERT_EQ(Change("PUT", std::string("/quillproxy/config/virtual_hosts/moved-vh?") + kHttps,
                   VirtualHost("moved-vh", "moved.test",
                               Route("/x/", "cluster-one") + "," + Route("/y/", "/app-default") + "," +
                                   Route("/z/", "cluster-two")))
                .status,
            204);
  ASSERT_EQ(Change("PUT", "/quillproxy/config/routes/all?replace=true&" + hostQuery,
                   R"({"routes":[)" + Route("/x/", kBuiltinCluster) + "," + Route("/y/", kBuiltinCluster) + "]}")
                .status,
            204);
  // Envoy, GET and the file send /x/ and /y/ to the built-in cluster (the
  // map's own routes name its cluster in what Envoy gets).
  ASSERT_TRUE(ServedBecomes("cluster-one", false));
  EXPECT_FALSE(Has(Shown(), "cluster-one"));
  EXPECT_FALSE(Has(Shown(), "/app-default"));
  EXPECT_EQ(Where("/x/"), kEverywhere);

  struct Removal {
    const char* what;
    std::string method;
    std::string target;
    int status;
    std::optional<int> code;
  };
  const Removal removals[] = {
      {"cluster of a route the merge shadows", "DELETE", "/quillproxy/config/clusters/cluster-one", 204, std::nullopt},
      {"map file of a route the merge shadows", "DELETE", "/quillproxy/config/endpoints/extra.conf", 204, std::nullopt},
      {"cluster of a served route", "DELETE", "/quillproxy/config/clusters/cluster-two", 400, 14},
  };
  for (const Removal& removal : removals) {
    SCOPED_TRACE(removal.what);
    const HttpAnswer answer = Change(removal.method, removal.target);
    EXPECT_EQ(answer.status, removal.status) << answer.body;
    EXPECT_EQ(BodyCode(answer.body), removal.code) << answer.body;
  }
  EXPECT_TRUE(QuillTest::Eventually([&] { return !Has(HeldClusters(), "/app-default"); }));
  const auto expectServed = [&] {
    const std::string clusters = HeldClusters();
    EXPECT_FALSE(Has(clusters, "cluster-one"));
    EXPECT_FALSE(Has(clusters, "/app-default"));
    EXPECT_TRUE(Has(clusters, "cluster-two"));
    EXPECT_FALSE(Has(ReadFile(mSavedFile), "cluster-one"));
    EXPECT_TRUE(Has(ReadFile(mSavedFile), "cluster-two"));
    for (const char* route : {"/x/", "/y/", "/z/"}) {
      EXPECT_EQ(Where(route), kEverywhere) << route;
    }
  };
  expectServed();

  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(ServedBecomes("/x/", true));
  expectServed();
  EXPECT_FALSE(Has(Call({"GET", "/quillproxy/config/clusters/all", {}, std::nullopt}).body, "cluster-one"));
  StopDaemon();
}

}  // namespace
