// The built daemon's REST configuration resources end to end: requests from
// a real HTTP client on both loopbacks, a stand-in Envoy acknowledging (or
// rejecting) the pushes, "ProxyConfiguration.json" beside the map file, and
// restarts that must serve what was saved.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "tests/daemon/daemonTestSupport.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/sandbox.h"
#include "tests/support/testPem.h"

namespace {

using QuillTest::AdsAddress;
using QuillTest::BodyCode;
using QuillTest::kClusterOne;
using QuillTest::Route;
using QuillTest::TicketRoute;
using QuillTest::VirtualHost;
using QuillTest::AdsTestPeer;
using QuillTest::HttpAnswer;
using QuillTest::InNetworkOf;
using QuillTest::kClusterType;
using QuillTest::kListenerType;
using QuillTest::LogFile;
using QuillTest::HttpCall;
using QuillTest::ReadFile;
using QuillTest::WriteCoreConfig;

constexpr int kRestPort = 5491;
constexpr char kJson[] = "application/json";

// Everything the peer last received of a type, as bytes: names and domains
// appear in it as they are.
std::string LastOfType(const AdsTestPeer& peer, const std::string& typeUrl) {
  std::string last;
  for (const auto& response : peer.Responses()) {
    if (response.type_url() == typeUrl) {
      last = response.SerializeAsString();
    }
  }
  return last;
}

std::string Served(const AdsTestPeer& peer) { return LastOfType(peer, kListenerType) + LastOfType(peer, kClusterType); }

bool IsJsonObject(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  return !document.HasParseError() && document.IsObject();
}

// The "code" of a JSON error body, or nullopt without one.
class RestConfigurationTest : public QuillTest::DaemonWithPeerTest {
protected:
  RestConfigurationTest() : DaemonWithPeerTest(kRestPort) {}

  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
    QuillTest::ServeTestCertificate(mSandbox.Files().Path() + "/tessard");
    mMapFile = mSandbox.Files().Write("endpoints.conf", "/portal local 8080 allow allow\n");
    mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile);
    mSavedFile = mSandbox.Files().File("ProxyConfiguration.json");
  }

  // Starts the daemon and a peer that acknowledges; waits until both serve.
  void StartDaemon() {
    mSandbox.Start({QUILLPROXY_BINARY, "-r", mCoreConfig});
    // The log carries earlier runs' lines: wait for this run's REST port,
    // which opens after the ADS pipe.
    ASSERT_TRUE(WaitForRest()) << mSandbox.Stderr() << ReadFile(LogFile(mSandbox));
    ConnectPeer();
  }

  // Opens a fresh peer on the daemon's ADS address and waits for two responses. This helper runs
  // at each start and again after the peer was dropped; Served reads whatever the new peer has
  // collected since then.
  void ConnectPeer() {
    mPeer = std::make_unique<AdsTestPeer>(AdsAddress(mSandbox));
    mPeer->Open();
    ASSERT_TRUE(mPeer->WaitForResponses(2));
  }

  // From either loopback; hides the fixture's calls, which use only one.
  HttpAnswer Call(HttpCall call, const std::string& host = "127.0.0.1") {
    HttpAnswer answer;
    InNetworkOf(mSandbox.Pid(), [&] {
      try {
        answer = QuillTest::HttpRoundTrip(host + ":" + std::to_string(kRestPort), call);
      } catch (const std::exception& e) {
        ADD_FAILURE() << call.method << " " << call.target << ": " << e.what();
      }
    });
    return answer;
  }

  // The current tag, from a lookup that answers without an error body.
  std::string Tag(const std::string& host = "127.0.0.1") {
    // A ticket lookup for a prefix nobody registers; the "no ticket" row expects 404 with an ETag
    // and no code, so the tag comes from an answer without an error body. The header name is
    // matched in lower case.
    return Call({"GET", "/quillproxy/config/ticket?prefix=/none&uri=/none", {}, std::nullopt}, host).Header("etag");
  }

  // Fetches a fresh tag in its own request just before the change, so the If-Match is current
  // unless another writer gets in between. Content-Type is set only when a body is sent.
  HttpAnswer Change(const std::string& method, const std::string& target, std::optional<std::string> body = {},
                    const std::string& host = "127.0.0.1") {
    HttpCall call{method, target, {{"If-Match", Tag(host)}}, std::move(body)};
    if (call.body) {
      call.headers["Content-Type"] = kJson;
    }
    return Call(call, host);
  }

  std::string mMapFile;
  std::string mCoreConfig;
  std::string mSavedFile;
};

// How a row's If-Match is chosen: kNone sends none, kCurrent fetches a tag over the row's
// loopback, and kStale sends "1", which the rows expect to fail with 412. Inside the fixture's
// tests Tag(...) still calls the member function while Tag:: names this enum, because lookup
// before :: considers only types and namespaces.
enum class Tag { kNone, kCurrent, kStale };

// One request and what it must yield. Rows run in order against shared daemon state, so many
// depend on earlier ones: "domain again" expects 404 only because "domain added" ran first, and
// "cluster still routed" expects 400 only while "/plain" still routes to cluster-one.
struct Row {
  const char* what;
  std::string method;
  std::string target;
  Tag tag;
  std::optional<std::string> body;
  int status;
  std::optional<int> code;  // the JSON error body's code, when one is expected
  bool etag;                // "ETag" in the answer
  // Accepted changes: texts the peer and the file must then hold (or no
  // longer hold).
  std::vector<std::string> present;
  std::vector<std::string> absent;
  // Ticket routes: served, but they live in the auto-expire configuration,
  // which is never saved.
  std::vector<std::string> servedOnly = {};
  // Left empty, this always matches, because find("") returns 0.
  std::string bodyHas = {};  // a text the answer's body holds
};

// Selects the HTTPS listener's local_service virtual host for the domain and route rows.
const char kHttps[] = "listener=edge_https_v4&virtual_host=local_service";

// Built anew for each loopback. By its last row the first pass has removed everything it added:
// alias.test, cluster-one, app-vh and every route. So the second pass, from "::1", expects the
// same answers from the same starting state.
std::vector<Row> Rows() {
  const std::string domains = "/quillproxy/config/domains/host?";
  const std::string routes = "/quillproxy/config/routes/route?";
  const std::string https = kHttps;
  return {
      // Domains.
      {"domain added", "PUT", domains + https + "&domain=alias.test", Tag::kCurrent, {}, 204, {}, true,
       {"alias.test"}, {}},
      {"domain again", "PUT", domains + https + "&domain=alias.test", Tag::kCurrent, {}, 404, {}, true, {}, {}},
      {"domain in another case", "PUT", domains + https + "&domain=ALIAS.test", Tag::kCurrent, {}, 404, {}, true, {},
       {}},
      {"second wildcard", "PUT", domains + https + "&domain=*", Tag::kCurrent, {}, 404, {}, true, {}, {}},
      {"unknown listener", "PUT", domains + "listener=nope&virtual_host=local_service&domain=b.test", Tag::kCurrent,
       {}, 404, {}, true, {}, {}},
      {"domains, not host", "PUT", "/quillproxy/config/domains/hosts?" + https + "&domain=b.test", Tag::kCurrent, {},
       400, 2, false, {}, {}},
      {"domains without query", "PUT", "/quillproxy/config/domains/host", Tag::kCurrent, {}, 400, 2, false, {}, {}},
      {"lower-case source type", "PUT", domains + https + "&domain=b.test&source_type=local", Tag::kCurrent, {}, 400,
       2, false, {}, {}},
      {"stale tag", "PUT", domains + https + "&domain=c.test", Tag::kStale, {}, 412, {}, false, {}, {}},
      {"no tag", "PUT", domains + https + "&domain=c.test", Tag::kNone, {}, 412, {}, false, {}, {}},
      {"domain removed", "DELETE", domains + https + "&domain=alias.test", Tag::kCurrent, {}, 204, {}, true, {},
       {"alias.test"}},
      {"domain removed twice", "DELETE", domains + https + "&domain=alias.test", Tag::kCurrent, {}, 404, {}, true,
       {}, {}},
      {"lower-case source type wipes nothing", "DELETE",
       "/quillproxy/config/virtual_hosts/all?listener=edge_http_v4&source_type=local", Tag::kCurrent, {}, 400, 2,
       false, {}, {}},
      // Clusters.
      {"cluster added", "PUT", "/quillproxy/config/clusters/cluster-one?replace=false", Tag::kCurrent, kClusterOne,
       204, {}, true, {"cluster-one"}, {}},
      {"cluster without query", "PUT", "/quillproxy/config/clusters/cluster-one", Tag::kCurrent, kClusterOne, 400, 2,
       false, {}, {}},
      {"clusters as an array", "PUT", "/quillproxy/config/clusters/all?replace=true", Tag::kCurrent, "[]", 400, 12,
       false, {}, {}},
      {"broken cluster body", "PUT", "/quillproxy/config/clusters/x?replace=false", Tag::kCurrent,
       std::string(R"({"name":)"), 400, 12, false, {}, {}},
      // Virtual hosts.
      {"virtual host added", "PUT", "/quillproxy/config/virtual_hosts/app-vh?listener=edge_https_v4", Tag::kCurrent,
       VirtualHost("app-vh", "app.test", Route("/app", "cluster-one")), 204, {}, true, {"app.test"}, {}},
      {"its domain on another virtual host", "PUT", domains + https + "&domain=APP.TEST", Tag::kCurrent, {}, 404,
       {}, true, {}, {}},
      {"second wildcard host", "PUT", "/quillproxy/config/virtual_hosts/w?listener=edge_https_v4", Tag::kCurrent,
       VirtualHost("w", "*", Route("/w", "cluster-one")), 400, 12, false, {}, {}},
      {"domain twice, other case", "PUT", "/quillproxy/config/virtual_hosts/w?listener=edge_https_v4",
       Tag::kCurrent, VirtualHost("w", "APP.test", Route("/w", "cluster-one")), 400, 12, false, {}, {}},
      {"route to an unknown cluster", "PUT", "/quillproxy/config/virtual_hosts/w?listener=edge_https_v4",
       Tag::kCurrent, VirtualHost("w", "w.test", Route("/w", "no-such-cluster")), 400, 12, false, {}, {}},
      {"ticket in a virtual host", "PUT", "/quillproxy/config/virtual_hosts/w?listener=edge_https_v4",
       Tag::kCurrent, VirtualHost("w", "w.test", TicketRoute("/w", "tk", 5)), 400, 12, false, {}, {}},
      {"virtual host on an unknown listener", "PUT", "/quillproxy/config/virtual_hosts/w?listener=nope",
       Tag::kCurrent, VirtualHost("w", "w.test", Route("/w", "cluster-one")), 404, {}, true, {}, {}},
      // Routes.
      {"route added", "PUT", routes + "listener=edge_https_v4&virtual_host=app-vh", Tag::kCurrent,
       Route("/more", "cluster-one"), 204, {}, true, {"/more"}, {}},
      {"route to an unknown cluster", "PUT", routes + "listener=edge_https_v4&virtual_host=app-vh", Tag::kCurrent,
       Route("/none", "no-such-cluster"), 400, 12, false, {}, {}},
      {"route with an empty prefix", "PUT", routes + "listener=edge_https_v4&virtual_host=app-vh", Tag::kCurrent,
       Route("", "cluster-one"), 400, 12, false, {}, {}},
      {"routes, not route", "PUT", "/quillproxy/config/routes/r?listener=edge_https_v4&virtual_host=app-vh",
       Tag::kCurrent, Route("/x", "cluster-one"), 400, 2, false, {}, {}},
      {"ticket route added", "PUT", routes + https, Tag::kCurrent, TicketRoute("/ticketed", "tk", 5), 204, {}, true,
       {}, {}, {"/ticketed"}},
      {"ticket admitted", "GET", "/quillproxy/config/ticket?prefix=/ticketed&uri=/tk/x", Tag::kNone, {}, 200, {},
       true, {}, {}, {}, R"("name":"/ticketed/tk/x")"},
      {"connection released", "PUT", "/quillproxy/internal/expirable/connections/close?route=/ticketed", Tag::kNone,
       {}, 204, {}, false, {}, {}},
      {"ticket used up", "GET", "/quillproxy/config/ticket?prefix=/ticketed&uri=/tk/x", Tag::kNone, {}, 404, {}, true,
       {}, {}},
      {"no connection left to release", "PUT", "/quillproxy/internal/expirable/connections/close?route=/ticketed",
       Tag::kNone, {}, 400, 14, false, {}, {}},
      {"mixed routes", "PUT", "/quillproxy/config/routes/all?" + https, Tag::kCurrent,
       "{\"routes\":[" + Route("/plain", "cluster-one") + "," + TicketRoute("/mixed", "tm", 5) + "]}", 204, {}, true,
       {"/plain"}, {}, {"/mixed"}},
      {"ticket refused by its limits", "PUT", "/quillproxy/config/routes/all?" + https, Tag::kCurrent,
       "{\"routes\":[" + TicketRoute("/limitless", "tl", 0) + "]}", 304, {}, true, {}, {}},
      {"cluster still routed", "DELETE", "/quillproxy/config/clusters/cluster-one", Tag::kCurrent, {}, 400, 14, false,
       {}, {}},
      {"listed routes removed", "DELETE", "/quillproxy/config/routes/list?" + https, Tag::kCurrent,
       "{\"routes\":[" + Route("/plain", "cluster-one") + "," + TicketRoute("/mixed", "tm", 5) + "," +
           TicketRoute("/limitless", "tl", 1) + "]}",
       204, {}, true, {}, {"/plain", "/mixed", "/limitless"}},
      {"ticket route removed", "DELETE", "/quillproxy/config/routes/route?" + https + "&uri=/ticketed", Tag::kCurrent,
       {}, 204, {}, true, {}, {"/ticketed"}},
      {"its ticket entry went with it", "PUT", "/quillproxy/internal/expirable/connections/close?route=/ticketed",
       Tag::kNone, {}, 400, 15, false, {}, {}},
      {"ticket route on another listener", "PUT",
       routes + "listener=edge_http_v4&source_type=EXTERNAL&virtual_host=local_service", Tag::kCurrent,
       TicketRoute("/other", "ko", 5), 204, {}, true, {}, {}, {"/other"}},
      {"ticket route of this virtual host", "PUT", routes + https, Tag::kCurrent, TicketRoute("/mine", "km", 5), 204,
       {}, true, {}, {}, {"/mine"}},
      {"all routes of one virtual host removed", "DELETE", "/quillproxy/config/routes/all?" + https, Tag::kCurrent,
       {}, 204, {}, true, {}, {"/mine"}},
      {"its tickets went with them", "PUT", "/quillproxy/internal/expirable/connections/close?route=/mine",
       Tag::kNone, {}, 400, 15, false, {}, {}},
      {"the other listener's ticket still admits", "GET", "/quillproxy/config/ticket?prefix=/other&uri=/ko",
       Tag::kNone, {}, 200, {}, true, {}, {}},
      {"other ticket route removed", "DELETE",
       routes + "listener=edge_http_v4&source_type=EXTERNAL&virtual_host=local_service&uri=/other", Tag::kCurrent,
       {}, 204, {}, true, {}, {"/other"}},
      {"route removed", "DELETE", "/quillproxy/config/routes/route?listener=edge_https_v4&virtual_host=app-vh&uri=/more",
       Tag::kCurrent, {}, 204, {}, true, {}, {"/more"}},
      {"virtual host removed", "DELETE", "/quillproxy/config/virtual_hosts/app-vh?listener=edge_https_v4",
       Tag::kCurrent, {}, 204, {}, true, {}, {"app.test"}},
      {"cluster removed", "DELETE", "/quillproxy/config/clusters/cluster-one", Tag::kCurrent, {}, 204, {}, true, {},
       {"cluster-one"}},
      {"external router cluster", "GET", "/clusters?uri=/external-os/http1/h.test/443/x", Tag::kNone, {}, 200, {},
       true, {}, {}, {}, R"("name":"tmp")"},
      // Removals of what is not there.
      {"unknown cluster", "DELETE", "/quillproxy/config/clusters/nope", Tag::kCurrent, {}, 404, {}, true, {}, {}},
      {"unknown virtual host", "DELETE", "/quillproxy/config/virtual_hosts/nope?listener=edge_https_v4",
       Tag::kCurrent, {}, 404, {}, true, {}, {}},
      {"unknown route", "DELETE", "/quillproxy/config/routes/route?" + https + "&uri=/nope", Tag::kCurrent, {}, 404,
       {}, true, {}, {}},
      {"route without uri", "DELETE", "/quillproxy/config/routes/route?" + https, Tag::kCurrent, {}, 400, 2, false,
       {}, {}},
      // The system's own filters.
      {"release of an unknown route", "PUT", "/quillproxy/internal/expirable/connections/close?route=/nope",
       Tag::kNone, {}, 400, 15, false, {}, {}},
      {"release, not close", "PUT", "/quillproxy/internal/expirable/connections/open?route=/nope", Tag::kNone, {},
       400, 2, false, {}, {}},
      {"ticket without uri", "GET", "/quillproxy/config/ticket?prefix=/nope", Tag::kNone, {}, 400, 2, false, {}, {}},
      {"no ticket", "GET", "/quillproxy/config/ticket?prefix=/nope&uri=/x", Tag::kNone, {}, 404, {}, true, {}, {}},
      {"external router, unknown prefix", "GET", "/clusters?uri=/external-foo/x", Tag::kNone, {}, 400, {}, true, {},
       {}},
      {"external router without query", "GET", "/clusters", Tag::kNone, {}, 400, 2, false, {}, {}},
      {"not a method of the API", "POST", "/quillproxy/config/domains/host", Tag::kNone, {}, 405, {}, false, {}, {}},
  };
}

// Runs every row once per loopback. It then checks a push the peer rejects, a change made with no
// peer, the return of the peer, and a restart that must serve and answer exactly what was saved.
TEST_F(RestConfigurationTest, TableOfRequestsThenRestart) {
  StartDaemon();
  // Each literal becomes a std::string, so the comparison on the next line is a string comparison.
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // Brackets the IPv6 address so that Call can append ":port" to it.
    const std::string hostText = host == "::1" ? "[::1]" : host;
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.what);
      // Snapshots taken before the request, for the "nothing changed" checks after it.
      const std::string fileBefore = ReadFile(mSavedFile);
      const size_t pushesBefore = mPeer->ResponseCount();
      HttpCall call{row.method, row.target, {}, row.body};
      if (row.tag == Tag::kCurrent) {
        // The tag is fetched over the same loopback as the row, immediately before the request.
        call.headers["If-Match"] = Tag(hostText);
      } else if (row.tag == Tag::kStale) {
        call.headers["If-Match"] = "1";
      }
      if (row.body) {
        call.headers["Content-Type"] = kJson;
      }
      const HttpAnswer answer = Call(call, hostText);
      EXPECT_EQ(answer.status, row.status) << answer.body;
      // Rows whose code is nullopt require that the body carries no JSON error code at all.
      EXPECT_EQ(BodyCode(answer.body), row.code) << answer.body;
      EXPECT_EQ(answer.HasHeader("etag"), row.etag);
      if (row.status == 200) {
        EXPECT_TRUE(IsJsonObject(answer.body)) << answer.body;
      }
      EXPECT_NE(answer.body.find(row.bodyHas), std::string::npos) << answer.body;
      // After every accepted change the saved file must still parse as a whole JSON object. Texts
      // in present must be in both the last pushes and the file, texts in servedOnly only in the
      // pushes, and texts in absent in neither.
      if (row.status == 204) {
        EXPECT_TRUE(IsJsonObject(ReadFile(mSavedFile)));
        for (const std::string& text : row.present) {
          EXPECT_NE(Served(*mPeer).find(text), std::string::npos) << text;
          EXPECT_NE(ReadFile(mSavedFile).find(text), std::string::npos) << text;
        }
        for (const std::string& text : row.servedOnly) {
          EXPECT_NE(Served(*mPeer).find(text), std::string::npos) << text;
          EXPECT_EQ(ReadFile(mSavedFile).find(text), std::string::npos) << text;
        }
        for (const std::string& text : row.absent) {
          EXPECT_EQ(Served(*mPeer).find(text), std::string::npos) << text;
          EXPECT_EQ(ReadFile(mSavedFile).find(text), std::string::npos) << text;
        }
      } else if (row.method != "GET") {
        EXPECT_EQ(ReadFile(mSavedFile), fileBefore);
        EXPECT_EQ(mPeer->ResponseCount(), pushesBefore);
      }
    }
  }

  // A push Envoy rejects answers 409 with its code and message; the file
  // keeps the last accepted state.
  mPeer->SetRejection(13, "bad listener");
  // From here the peer answers each push with code 13 and "bad listener".
  mPeer->SetMode(AdsTestPeer::Mode::kReject);
  const std::string fileBefore = ReadFile(mSavedFile);
  // The daemon must pass the peer's code and message through in a 409, and leave the file as it
  // was.
  HttpAnswer rejected = Change("PUT", std::string("/quillproxy/config/domains/host?") + kHttps + "&domain=r.test");
  EXPECT_EQ(rejected.status, 409);
  EXPECT_EQ(rejected.body, R"({"code":13,"message":"bad listener"})");
  EXPECT_EQ(ReadFile(mSavedFile), fileBefore);
  // Acknowledging again, though the peer is dropped on the next line before it sees another push.
  mPeer->SetMode(AdsTestPeer::Mode::kAcknowledge);

  // Without Envoy.
  mPeer.reset();
  HttpAnswer alone = Change("PUT", std::string("/quillproxy/config/domains/host?") + kHttps + "&domain=s.test");
  EXPECT_EQ(alone.status, 409);
  EXPECT_EQ(alone.body, R"({"code":-1,"message":"Envoy is not connected to ADS yet."})");
  EXPECT_EQ(ReadFile(mSavedFile), fileBefore);

  // Back with Envoy: the two held changes go out and are saved.
  ConnectPeer();
  EXPECT_EQ(Change("PUT", std::string("/quillproxy/config/domains/host?") + kHttps + "&domain=t.test").status, 204);
  const std::string saved = ReadFile(mSavedFile);
  for (const char* domain : {"r.test", "s.test", "t.test"}) {
    EXPECT_NE(saved.find(domain), std::string::npos) << domain;
  }
  // Reads the listeners and the clusters, joined by a newline. Only the listener part before the
  // newline is checked to be a JSON object; the restart must reproduce the whole text byte for
  // byte.
  const auto readAll = [&] {
    return Call({"GET", "/quillproxy/config/listeners/all", {}, std::nullopt}).body + "\n" +
           Call({"GET", "/quillproxy/config/clusters/all", {}, std::nullopt}).body;
  };
  const std::string readBefore = readAll();
  EXPECT_TRUE(IsJsonObject(readBefore.substr(0, readBefore.find('\n')))) << readBefore;
  StopDaemon();

  // A fresh start must read the file without rewriting it, and push the saved domains to the new
  // peer.
  StartDaemon();
  EXPECT_EQ(readAll(), readBefore);
  EXPECT_EQ(ReadFile(mSavedFile), saved);
  for (const char* domain : {"r.test", "s.test", "t.test"}) {
    EXPECT_NE(Served(*mPeer).find(domain), std::string::npos) << domain;
  }
  // A domain that came from the file goes away for good.
  EXPECT_EQ(Change("DELETE", std::string("/quillproxy/config/domains/host?") + kHttps + "&domain=t.test").status, 204);
  EXPECT_EQ(Served(*mPeer).find("t.test"), std::string::npos);
  EXPECT_EQ(ReadFile(mSavedFile).find("t.test"), std::string::npos);
  StopDaemon();
}

// Eight threads each add four domains at once, each domain under a tag fetched just before its
// PUT. Every domain a thread saw accepted must end up both saved and served.
TEST_F(RestConfigurationTest, ConcurrentWritersKeepEveryAcceptedChange) {
  StartDaemon();
  constexpr int kWriters = 8;
  constexpr int kDomainsEach = 4;
  std::vector<std::vector<std::string>> accepted(kWriters);
  std::vector<std::thread> writers;
  // The writers are started and joined inside the daemon's network, so their sockets reach its
  // loopbacks.
  InNetworkOf(mSandbox.Pid(), [&] {
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // Even-numbered writers use IPv4 and odd-numbered ones IPv6, so both listeners take
        // concurrent writes.
        const std::string endpoint = (w % 2 == 0 ? "127.0.0.1:" : "[::1]:") + std::to_string(kRestPort);
        for (int d = 0; d < kDomainsEach; ++d) {
          const std::string domain = "w" + std::to_string(w) + "-" + std::to_string(d) + ".test";
          // A 412 means another writer's change moved the tag between this writer's GET and its
          // PUT, so the writer fetches a new tag and retries, up to 200 times per domain.
          for (int attempt = 0; attempt < 200; ++attempt) {
            const std::string tag =
                QuillTest::HttpRoundTrip(endpoint, {"GET", "/quillproxy/config/ticket?prefix=/n&uri=/n", {}, {}})
                    .Header("etag");
            const HttpAnswer answer = QuillTest::HttpRoundTrip(
                endpoint, {"PUT", std::string("/quillproxy/config/domains/host?") + kHttps + "&domain=" + domain,
                           {{"If-Match", tag}}, std::nullopt});
            if (answer.status == 204) {
              accepted[w].push_back(domain);
              break;
            }
            // Any status other than 204 or 412 fails the test. The ASSERT returns only from this
            // writer's lambda, so the remaining writers run on.
            ASSERT_EQ(answer.status, 412) << answer.body;
          }
        }
      });
    }
    // Joined here, inside the namespace thread, which the writers inherited.
    for (std::thread& writer : writers) {
      writer.join();
    }
  });
  // Read after every writer has joined, so all the accepted changes have been answered.
  const std::string saved = ReadFile(mSavedFile);
  const std::string served = Served(*mPeer);
  size_t total = 0;
  for (const auto& domains : accepted) {
    for (const std::string& domain : domains) {
      ++total;
      EXPECT_NE(saved.find(domain), std::string::npos) << domain;
      EXPECT_NE(served.find(domain), std::string::npos) << domain;
    }
  }
  // 8 × 4 = 32: every domain must have been accepted within its 200 attempts, not merely the ones
  // that got through.
  EXPECT_EQ(total, static_cast<size_t>(kWriters * kDomainsEach));
  StopDaemon();
}

// Kills the daemon at a random moment while a writer keeps adding domains, for four rounds. After
// each kill the file must be either a whole JSON object or still empty, and the next start must
// serve every domain the file holds.
TEST_F(RestConfigurationTest, KilledDuringSavesRestartsWithAWholeFile) {
  // A fixed seed, so the sequence of kill delays is the same on every run.
  std::mt19937 random(20261212);
  std::set<std::string> domainsSaved;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    StartDaemon();
    // Whatever the last run saved is served again.
    const std::string before = ReadFile(mSavedFile);
    for (const std::string& domain : domainsSaved) {
      EXPECT_NE(Served(*mPeer).find(domain), std::string::npos) << domain;
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      try {
        // The writer enters the daemon's network once and loops there until told to stop or until
        // a request throws.
        InNetworkOf(mSandbox.Pid(), [&] {
          const std::string endpoint = "127.0.0.1:" + std::to_string(kRestPort);
          for (int d = 0; !stop; ++d) {
            try {
              const std::string tag =
                  QuillTest::HttpRoundTrip(endpoint, {"GET", "/quillproxy/config/ticket?prefix=/n&uri=/n", {}, {}})
                      .Header("etag");
              // The answer is ignored: any status will do, and the only aim is that saves are in
              // flight when the kill lands.
              QuillTest::HttpRoundTrip(endpoint,
                                       {"PUT",
                                        std::string("/quillproxy/config/domains/host?") + kHttps + "&domain=k" +
                                            std::to_string(round) + "-" + std::to_string(d) + ".test",
                                        {{"If-Match", tag}},
                                        std::nullopt});
            } catch (const std::exception&) {
              // A request that throws means the connection failed, which after the kill is the
              // expected end of this loop.
              return;  // the daemon is gone
            }
          }
        });
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
    // Waits between 100 and 499 milliseconds, since random() % 400 lies in 0 to 399.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    // SIGKILL gives the daemon no chance to finish a write, so a half-written save would show up
    // in the file.
    mSandbox.Signal(SIGKILL);
    mSandbox.WaitForExit();
    // Set only after the daemon is gone. The writer has usually left already through a thrown
    // request; the flag ends the loop if it has not.
    stop = true;
    writer.join();
    // Drops this run's peer; the next StartDaemon connects a new one.
    mPeer.reset();

    const std::string after = ReadFile(mSavedFile);
    // An empty file is accepted only if it was empty before this round, so a file that held a save
    // must never be truncated.
    ASSERT_TRUE(after.empty() ? before.empty() : IsJsonObject(after)) << after.size();
    domainsSaved.clear();
    // Gathers each quoted name ending in ".test". For `"k0-3.test"`, at points to the '.', rfind
    // finds the opening quote, and at + 5 - start is the length of k0-3.test.
    for (size_t at = after.find(".test\""); at != std::string::npos; at = after.find(".test\"", at + 1)) {
      const size_t start = after.rfind('"', at) + 1;
      domainsSaved.insert(after.substr(start, at + 5 - start));
    }
  }
  StartDaemon();
  for (const std::string& domain : domainsSaved) {
    EXPECT_NE(Served(*mPeer).find(domain), std::string::npos) << domain;
  }
  // Across every run in the log, the text "moved to" must never appear.
  EXPECT_EQ(ReadFile(LogFile(mSandbox)).find("moved to"), std::string::npos);
  StopDaemon();
}

// A virtual host with one domain and one route on prefix "/". The redirect text is spliced in raw,
// so it must already be valid JSON.
std::string RedirectHost(const std::string& name, const std::string& domain, const std::string& redirect) {
  return R"({"name":")" + name + R"(","domains":[")" + domain + R"("],"routes":[{"redirect":)" + redirect +
         R"(,"match":{"prefix":"/"}}]})";
}

// A STATIC cluster with one endpoint on 127.0.0.1. The port is spliced in unquoted, so
// out-of-range numbers pass through as written; extra must begin with a comma.
std::string SocketCluster(const std::string& name, const std::string& port, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1",)"
         R"("port_value":)" + port + "}}]" + extra + "}";
}

TEST_F(RestConfigurationTest, BodiesTheCodecCannotKeepAreRefusedAndChangeNothing) {
  StartDaemon();
  const std::string host = "/quillproxy/config/virtual_hosts/app?listener=edge_https_v4";
  const std::string route = std::string("/quillproxy/config/routes/route?") + kHttps;
  const std::string cluster = "/quillproxy/config/clusters/c?replace=true";
  struct Case {
    const char* what;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases{
      // Lone UTF-16 surrogates: Envoy would refuse the text, and the saved
      // file would not load again.
      {"lone low surrogate in a domain", host, RedirectHost("app", "app\\udc00.test", "{}")},
      {"lone high surrogate in a domain", host, RedirectHost("app", "app\\ud800.test", "{}")},
      {"lone surrogate in a member name", host, RedirectHost("app", "app.test", R"({"x\udfff":1})")},
      {"lone surrogate in a cluster name", cluster, SocketCluster("c\\udc00", "80")},
      // Integers past their field, once cut into its range.
      {"port_value 2^32 + 80", cluster, SocketCluster("c", "4294967376")},
      {"max_concurrent_streams 2^32 + 1", cluster,
       SocketCluster("c", "80", R"(,"http2_protocol_options":{"max_concurrent_streams":4294967297})")},
      {"port_redirect 2^32 + 80", route, R"({"redirect":{"port_redirect":4294967376},"match":{"prefix":"/r"}})"},
      {"port_redirect in a virtual host", host, RedirectHost("app", "app.test", R"({"port_redirect":4294967376})")},
  };
  // Snapshots for checking that none of the eight refusals saved or pushed anything.
  const std::string fileBefore = ReadFile(mSavedFile);
  const size_t pushesBefore = mPeer->ResponseCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer answer = Change("PUT", c.target, c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(BodyCode(answer.body), 12) << answer.body;
  }
  EXPECT_EQ(ReadFile(mSavedFile), fileBefore);
  EXPECT_EQ(mPeer->ResponseCount(), pushesBefore);

  // The same bodies within range are taken, and load again after a restart.
  EXPECT_EQ(Change("PUT", cluster, SocketCluster("c", "80")).status, 204);
  EXPECT_EQ(Change("PUT", host, RedirectHost("app", "app.test", R"({"port_redirect":8080})")).status, 204);
  const std::string saved = ReadFile(mSavedFile);
  StopDaemon();
  StartDaemon();
  // The daemon must load these bodies on restart without rewriting the file.
  EXPECT_EQ(ReadFile(mSavedFile), saved);
  EXPECT_NE(Served(*mPeer).find("app.test"), std::string::npos);
  StopDaemon();
}

// A TLS cluster is stored with its private key. GET answers leave the key out, and putting such an
// answer back unchanged must keep the stored key, while a chain that no stored cluster has a key
// for is refused.
TEST_F(RestConfigurationTest, AClusterPutBackAsAnsweredKeepsItsPrivateKey) {
  StartDaemon();
  // Envoy loads only a key and chain OpenSSL reads.
  const std::string key = QuillTest::TestPem().privateKey;
  const auto jsonText = [](std::string text) {
    // Turns each newline into the two characters backslash and n, so PEM text fits in a JSON
    // string. The next search starts at at + 2, past the inserted pair; "a\nb" becomes the four
    // characters a\nb.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
    return text;
  };
  // The certificate and key are inlined, with the tls_context appended through SocketCluster's
  // extra.
  const std::string tlsCluster =
      SocketCluster("tls", "8443",
                    R"(,"tls_context":{"common_tls_context":{"tls_certificates":[{"certificate_chain":)"
                    R"({"inline_string":")" + jsonText(QuillTest::TestPem().certificate) +
                        R"("},"private_key":{"inline_string":")" + jsonText(key) + R"("}}]}})");
  ASSERT_EQ(Change("PUT", "/quillproxy/config/clusters/tls?replace=false", tlsCluster).status, 204);
  // The file holds the key as JSON text, with its newlines escaped.
  ASSERT_NE(ReadFile(mSavedFile).find(jsonText(key)), std::string::npos);

  struct Case {
    const char* what;
    std::string get;
    std::string put;
  };
  const std::vector<Case> cases{
      {"one cluster", "/quillproxy/config/clusters/tls", "/quillproxy/config/clusters/tls?replace=true"},
      {"every cluster", "/quillproxy/config/clusters/all", "/quillproxy/config/clusters/all?replace=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer answer = Call({"GET", c.get, {}, std::nullopt});
    ASSERT_EQ(answer.status, 200);
    // A GET answer must not contain the key's PEM header.
    ASSERT_EQ(answer.body.find("PRIVATE KEY"), std::string::npos) << answer.body;
    // The answer is sent back unchanged as the new body, and the stored key must survive both in
    // the file and in the push.
    EXPECT_EQ(Change("PUT", c.put, answer.body).status, 204);
    EXPECT_NE(ReadFile(mSavedFile).find(jsonText(key)), std::string::npos);
    // The pushed bytes carry real newlines, so the raw key is searched for here, not its escaped
    // form.
    EXPECT_NE(Served(*mPeer).find(key), std::string::npos);
  }

  // A chain no stored cluster holds a key for: refused, naming the member.
  const std::string keyless =
      R"({"name":"fresh","tls_context":{"common_tls_context":{"tls_certificates":[)"
      R"({"certificate_chain":{"inline_string":"-----BEGIN CERTIFICATE-----chain"}}]}}})";
  const std::string fileBefore = ReadFile(mSavedFile);
  for (const std::string& target : {std::string("/quillproxy/config/clusters/fresh?replace=true"),
                                    std::string("/quillproxy/config/clusters/all?replace=true")}) {
    SCOPED_TRACE(target);
    // The "/all" target takes a {"clusters":[...]} wrapper; the single-cluster target takes the
    // bare object.
    const std::string body = target.find("/all") != std::string::npos ? R"({"clusters":[)" + keyless + "]}" : keyless;
    const HttpAnswer refused = Change("PUT", target, body);
    EXPECT_EQ(refused.status, 400);
    // The message must name the missing member by its full path, with the array index.
    EXPECT_EQ(refused.body,
              R"({"code":12,"message":"Invalid json: tls_context.common_tls_context.tls_certificates[0].private_key )"
              R"(is missing"})");
  }
  EXPECT_EQ(ReadFile(mSavedFile), fileBefore);
  StopDaemon();
}

}  // namespace
