// The built daemon refusing the REST changes whose result Envoy would never
// get: map changes that take away a cluster a route still names, and
// changes to the built-in clusters, virtual hosts and routes. A peer that
// checks each response as Envoy does stands in for Envoy, so what it holds
// is what Envoy would run.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "tests/daemon/daemonTestSupport.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/sandbox.h"

namespace {

using QuillTest::BodyCode;
using QuillTest::Has;
using QuillTest::Route;
using QuillTest::HttpAnswer;
using QuillTest::LogFile;
using QuillTest::ReadFile;
using QuillTest::WriteCoreConfig;

constexpr int kRestPort = 5493;
constexpr char kPortalLine[] = "/portal local 8080 allow allow\n";
constexpr char kAppLine[] = "/app-default local 8081 allow allow\n";

// A map file image for the endpoint-file PUT.
std::string Image(const std::vector<std::string>& urls) {
  std::string lines;
  int port = 8080;
  for (const std::string& url : urls) {
    lines += std::string(lines.empty() ? "" : ",") + R"({"endpoint":{"proxy_uri":")" + url +
             R"(","mapping_type":"local","server_uri":")" + std::to_string(port++) +
             R"(","http_connect_action":"allow","https_connect_action":"allow"}})";
  }
  return R"({"file_content":[)" + lines + "]}";
}

class ChangeRefusalsTest : public QuillTest::DaemonWithPeerTest {
protected:
  ChangeRefusalsTest() : DaemonWithPeerTest(kRestPort) {}

  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
    QuillTest::ServeTestCertificate(mSandbox.Files().Path() + "/tessard");
    mMapFile = mSandbox.Files().Write("endpoints.conf", std::string(kPortalLine) + kAppLine);
    mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile);
    mSavedFile = mSandbox.Files().File("ProxyConfiguration.json");
  }

  void StartDaemon() { StartWithEnforcingPeer({QUILLPROXY_BINARY, "-r", mCoreConfig}); }

  // Whether a line of the daemon's log at level 3 holds text.
  bool LoggedError(const std::string& text) const {
    std::istringstream lines(ReadFile(LogFile(mSandbox)));
    for (std::string line; std::getline(lines, line);) {
      if (Has(line, text) && Has(line, " E [")) {
        return true;
      }
    }
    return false;
  }

  // A refused change: 400 with code 14 naming every text of names, and
  // nothing written, pushed or shown differently.
  void ExpectRefused(const std::string& method, const std::string& target, const std::optional<std::string>& body,
                     const std::vector<std::string>& names) {
    const std::string map = ReadFile(mMapFile);
    const std::string saved = ReadFile(mSavedFile);
    const std::string shown = ShownConfiguration();
    const size_t pushes = mPeer->ResponseCount();
    const HttpAnswer answer = Change(method, target, body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(BodyCode(answer.body), 14) << answer.body;
    for (const std::string& name : names) {
      EXPECT_TRUE(Has(answer.body, name)) << name << " in " << answer.body;
    }
    EXPECT_EQ(ReadFile(mMapFile), map);
    EXPECT_EQ(ReadFile(mSavedFile), saved);
    EXPECT_EQ(ShownConfiguration(), shown);
    EXPECT_EQ(mPeer->ResponseCount(), pushes);
  }

  std::string ShownConfiguration() {
    return Call({"GET", "/quillproxy/config/listeners/all", {}, std::nullopt}).body +
           Call({"GET", "/quillproxy/config/clusters/all", {}, std::nullopt}).body;
  }

  // Waits for a push that the peer takes, after the change.
  bool PushedAndHeld(const std::function<bool()>& held) { return QuillTest::Eventually(held); }

  std::string mMapFile;
  std::string mCoreConfig;
  std::string mSavedFile;
};

TEST_F(ChangeRefusalsTest, MapChangesKeepEveryRoutedCluster) {
  const std::string https = "listener=edge_https_v4&virtual_host=local_service";
  StartDaemon();
  ASSERT_EQ(Change("PUT", "/quillproxy/config/routes/route?" + https, Route("/r2/", "/app-default")).status, 204);
  EXPECT_TRUE(Has(HeldListeners(), "/r2/"));

  // Taking the map's cluster away under the route is refused before any
  // file is touched.
  struct Refused {
    const char* what;
    std::string method;
    std::optional<std::string> body;
  };
  for (const Refused& change : std::vector<Refused>{
           {"file replaced without the line", "PUT", Image({"/portal"})},
           {"file emptied", "PUT", Image({})},
           {"default file deleted", "DELETE", std::nullopt},
       }) {
    SCOPED_TRACE(change.what);
    ExpectRefused(change.method, "/quillproxy/config/endpoints/default", change.body, {"/r2/", "/app-default"});
    EXPECT_TRUE(Has(HeldClusters(), "/app-default"));
  }
  // A change that keeps it goes through.
  ASSERT_EQ(Change("PUT", "/quillproxy/config/endpoints/default", Image({"/portal", "/app-default", "/more"})).status,
            204);
  EXPECT_TRUE(PushedAndHeld([&] { return Has(HeldClusters(), "/more"); }));

  // SIGHUP with the line gone from the file keeps the endpoints it has and
  // says why; later changes still reach Envoy.
  mSandbox.Files().Write("endpoints.conf", kPortalLine);
  mSandbox.Signal(SIGHUP);
  EXPECT_TRUE(QuillTest::Eventually([&] {
    return LoggedError("keeping the previous endpoints: route /r2/ of virtual host local_service on listener "
                       "edge_https_v4 names cluster /app-default");
  })) << ReadFile(LogFile(mSandbox));
  EXPECT_TRUE(Has(HeldClusters(), "/app-default"));
  EXPECT_TRUE(Has(HeldClusters(), "/more"));
  ASSERT_EQ(Change("PUT", "/quillproxy/config/domains/host?" + https + "&domain=after-reload.test").status, 204);
  EXPECT_TRUE(Has(HeldListeners(), "after-reload.test"));
  EXPECT_TRUE(Has(HeldListeners(), "/r2/"));
  StopDaemon();

  // Restarted on the map without the cluster: Envoy gets everything but the
  // stranded route, which the file keeps.
  StartDaemon();
  EXPECT_TRUE(PushedAndHeld([&] { return Has(HeldListeners(), "after-reload.test"); }));
  EXPECT_FALSE(Has(HeldListeners(), "/r2/"));
  EXPECT_FALSE(Has(HeldClusters(), "/app-default"));
  EXPECT_TRUE(QuillTest::Eventually([&] {
    return LoggedError("Route /r2/ of virtual host local_service on listener edge_https_v4 names cluster /app-default");
  })) << ReadFile(LogFile(mSandbox));
  EXPECT_TRUE(Has(ReadFile(mSavedFile), "/r2/"));
  ASSERT_EQ(Change("PUT", "/quillproxy/config/domains/host?" + https + "&domain=after-restart.test").status, 204);
  EXPECT_TRUE(Has(HeldListeners(), "after-restart.test"));
  EXPECT_TRUE(Has(ReadFile(mSavedFile), "/r2/"));

  // Once the map provides the cluster again, the route is served again.
  mSandbox.Files().Write("endpoints.conf", std::string(kPortalLine) + kAppLine);
  mSandbox.Signal(SIGHUP);
  EXPECT_TRUE(PushedAndHeld([&] { return Has(HeldListeners(), "/r2/"); }));
  EXPECT_TRUE(Has(HeldClusters(), "/app-default"));
  EXPECT_EQ(mPeer->Violations(), std::vector<std::string>{});
  StopDaemon();
}

TEST_F(ChangeRefusalsTest, BuiltinItemsStayAsBuilt) {
  StartDaemon();
  const std::string sidecar = "listener=sidecar_v4&source_type=LOCAL&virtual_host=local_service";

  // What GET shows of the clusters, sent back whole, is taken.
  const std::string clusters = Call({"GET", "/quillproxy/config/clusters/all", {}, std::nullopt}).body;
  const std::string shown = ShownConfiguration();
  const HttpAnswer roundTrip = Change("PUT", "/quillproxy/config/clusters/all?replace=true", clusters);
  EXPECT_EQ(roundTrip.status, 204) << roundTrip.body;
  EXPECT_EQ(ShownConfiguration(), shown);

  // A built-in cluster at another address.
  std::string moved = Call({"GET", "/quillproxy/config/clusters/legacy-qex-cluster-8086", {}, std::nullopt}).body;
  const size_t address = moved.find(R"("address":")");
  ASSERT_NE(address, std::string::npos) << moved;
  const size_t start = address + 11;
  moved.replace(start, moved.find('"', start) - start, "192.0.2.7");

  struct Refused {
    const char* what;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    std::vector<std::string> names;
  };
  for (const Refused& change : std::vector<Refused>{
           {"built-in route removed", "DELETE", "/quillproxy/config/routes/route?" + sidecar + "&uri=/quillproxy/rest/",
            std::nullopt, {"/quillproxy/rest/", "sidecar_v4"}},
           {"built-in routes removed", "DELETE", "/quillproxy/config/routes/all?" + sidecar, std::nullopt,
            {"sidecar_v4"}},
           {"built-in cluster moved", "PUT", "/quillproxy/config/clusters/all?replace=true",
            R"({"clusters":[)" + moved + "]}", {"legacy-qex-cluster-8086"}},
           {"built-in cluster removed", "DELETE", "/quillproxy/config/clusters/legacy-qex-cluster-8086", std::nullopt,
            {"legacy-qex-cluster-8086"}},
           {"built-in virtual host removed", "DELETE",
            "/quillproxy/config/virtual_hosts/local_service?listener=edge_https_v4", std::nullopt,
            {"local_service", "edge_https_v4"}},
           {"built-in domain removed", "DELETE",
            "/quillproxy/config/domains/host?listener=edge_https_v4&virtual_host=local_service&domain=*",
            std::nullopt, {"local_service"}},
       }) {
    SCOPED_TRACE(change.what);
    ExpectRefused(change.method, change.target, change.body, change.names);
  }
  EXPECT_TRUE(Has(HeldClusters(), "legacy-qex-cluster-8086"));
  EXPECT_FALSE(Has(HeldClusters(), "192.0.2.7"));

  // A second "*" on a chain whose built-in virtual host serves it.
  const size_t pushes = mPeer->ResponseCount();
  const HttpAnswer wildcard =
      Change("PUT", "/quillproxy/config/virtual_hosts/wildcard-host?listener=edge_https_v4",
             R"({"name":"wildcard-host","domains":["*"],"routes":[)" + Route("/w", "/portal") + "]}");
  EXPECT_EQ(wildcard.status, 400) << wildcard.body;
  EXPECT_EQ(mPeer->ResponseCount(), pushes);
  EXPECT_FALSE(Has(ShownConfiguration(), "wildcard-host"));

  // Routes added to a built-in virtual host reach Envoy.
  EXPECT_EQ(Change("PUT", "/quillproxy/config/routes/route?" + sidecar, Route("/added-here/", "/portal")).status, 204);
  EXPECT_TRUE(Has(HeldListeners(), "/added-here/"));
  EXPECT_TRUE(Has(HeldListeners(), "/quillproxy/rest/"));
  EXPECT_EQ(mPeer->Violations(), std::vector<std::string>{});
  StopDaemon();

  // A restart serves the same.
  StartDaemon();
  EXPECT_TRUE(PushedAndHeld([&] { return Has(HeldListeners(), "/added-here/"); }));
  EXPECT_TRUE(Has(ShownConfiguration(), "/quillproxy/rest/"));
  EXPECT_FALSE(Has(HeldClusters(), "192.0.2.7"));
  StopDaemon();
}

}  // namespace
