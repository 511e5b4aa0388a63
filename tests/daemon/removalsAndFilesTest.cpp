// The built daemon as clients and operators use it, with a stand-in Envoy:
// what a change answers is what Envoy then serves (domain and cluster
// changes, virtual hosts holding ticket routes, query text that is not
// UTF-8), files planted where the daemon reads (a FIFO, a link to an endless
// device) stop neither its start nor its REST API, and a saved file past the
// cap on planted files loads again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "tests/daemon/daemonTestSupport.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/sandbox.h"

namespace {

using QuillTest::AdsAddress;
using QuillTest::BodyCode;
using QuillTest::kClusterOne;
using QuillTest::Route;
using QuillTest::TicketRoute;
using QuillTest::VirtualHost;
using QuillTest::AdsTestPeer;
using QuillTest::HttpAnswer;
using QuillTest::kClusterType;
using QuillTest::kListenerType;
using QuillTest::LogFile;
using QuillTest::ReadFile;
using QuillTest::WriteCoreConfig;

// The REST port written into core.xml in SetUp and handed to the fixture; the two must agree, or
// WaitForRest polls a port nobody listens on until it gives up.
constexpr int kRestPort = 5493;
constexpr char kJson[] = "application/json";
constexpr char kHttps[] = "listener=edge_https_v4";

// Walks the peer's responses from newest to oldest and returns the newest of the type as bytes, or
// an empty string when none came; with responses [listeners, clusters, listeners2], asking for
// clusters gives the second.
std::string LastOfType(const AdsTestPeer& peer, const std::string& typeUrl) {
  for (size_t index = peer.ResponseCount(); index > 0; --index) {
    if (peer.ResponseTypeUrl(index - 1) == typeUrl) {
      return peer.ResponseAt(index - 1).SerializeAsString();
    }
  }
  return std::string();
}

// What the peer holds now, as bytes: names and domains appear in it as they are.
std::string Served(const AdsTestPeer& peer) { return LastOfType(peer, kListenerType) + LastOfType(peer, kClusterType); }

// Unlike StartWithEnforcingPeer, this fixture builds its peer from the address alone and judges by
// the responses last sent, not by what the peer accepted.
class RemovalsAndFilesTest : public QuillTest::DaemonWithPeerTest {
protected:
  RemovalsAndFilesTest() : DaemonWithPeerTest(kRestPort) {}

  // The tests read and plant the saved configuration at mSavedFile; no -d folder is given here
  // except by the planted-maps test, which never looks at the saved file.
  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
    QuillTest::ServeTestCertificate(mSandbox.Files().Path() + "/tessard");
    mMapFile = mSandbox.Files().Write("endpoints.conf", "/portal local 8080 allow allow\n");
    mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile);
    mSavedFile = mSandbox.Files().File("ProxyConfiguration.json");
  }

  // Starts the daemon and a peer that acknowledges; waits until both serve
  // and the map has been pushed.
  void StartDaemon(const std::vector<std::string>& extraArguments = {}) {
    // Extra arguments go after the core configuration, e.g. {"-d", maps} for the test that plants
    // map files.
    std::vector<std::string> argv{QUILLPROXY_BINARY, "-r", mCoreConfig};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    mSandbox.Start(argv);
    // The ADS socket first: the REST port is bound before the start that
    // could hang, and would take a request it never answers.
    ASSERT_TRUE(QuillTest::Eventually([&] { return ::access(AdsPath().c_str(), F_OK) == 0; }))
        << mSandbox.Stderr() << ReadFile(LogFile(mSandbox));
    // WaitForRest counts any HTTP status as up, so a refusing answer still means the REST port is
    // serving.
    ASSERT_TRUE(WaitForRest()) << mSandbox.Stderr() << ReadFile(LogFile(mSandbox));
    mPeer = std::make_unique<AdsTestPeer>(AdsAddress(mSandbox));
    mPeer->Open();
    // The two opening responses only; the first map load may come later, hence the wait for
    // /portal below.
    ASSERT_TRUE(mPeer->WaitForResponses(2));
    ASSERT_TRUE(WaitUntilServed("/portal")) << ReadFile(LogFile(mSandbox));
  }

  // The same socket AdsAddress names for the peer, without the "unix:" scheme, so access() can
  // check that the file exists.
  std::string AdsPath() const { return mSandbox.RunDir() + "/envoy-ads-pipe"; }

  // The first map load may land after the opening responses.
  bool WaitUntilServed(const std::string& text) {
    // Reads the count before looking, so a response that lands between the look and the wait is
    // not missed: with 2 responses and the text absent, it waits for a 3rd, then looks again; a
    // timed-out wait ends it with false.
    for (size_t seen = mPeer->ResponseCount();; seen = mPeer->ResponseCount()) {
      if (Served(*mPeer).find(text) != std::string::npos) {
        return true;
      }
      if (!mPeer->WaitForResponses(seen + 1)) {
        return false;
      }
    }
  }

  // Not quiet: a request that gets no answer fails the test.
  HttpAnswer Get(const std::string& target) { return Call({"GET", target, {}, std::nullopt}); }

  std::string mMapFile;
  std::string mCoreConfig;
  std::string mSavedFile;
};

// Each step's answer is followed at once by a look at GET and at the peer with no waiting, so the
// test holds the daemon to having pushed before it answers.
TEST_F(RemovalsAndFilesTest, DomainChangesReachEnvoyAsGetShowsThem) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_EQ(Change("PUT", "/quillproxy/config/clusters/cluster-one?replace=false", kClusterOne).status, 204);
  ASSERT_EQ(Change("PUT", std::string("/quillproxy/config/virtual_hosts/app-vh?") + kHttps,
                   VirtualHost("app-vh", "first-domain.test", Route("/app", "cluster-one")))
                .status,
            204);
  const std::string domains = std::string("/quillproxy/config/domains/host?") + kHttps + "&virtual_host=app-vh&domain=";
  const std::vector<std::string> all = {"first-domain.test", "second-domain.test", "third-domain.test"};
  struct Step {
    const char* what;
    std::string method;
    std::string domain;
    int status;
    std::vector<std::string> held;  // the rest of all must be gone from GET and from Envoy
  };
  // The last step is refused with 404: the virtual host's only remaining domain cannot be removed,
  // and it stays both in GET and in Envoy.
  const Step steps[] = {
      {"second domain added", "PUT", "second-domain.test", 204, {"first-domain.test", "second-domain.test"}},
      {"the virtual host's first domain removed", "DELETE", "first-domain.test", 204, {"second-domain.test"}},
      {"third domain added", "PUT", "third-domain.test", 204, {"second-domain.test", "third-domain.test"}},
      {"an added domain removed", "DELETE", "third-domain.test", 204, {"second-domain.test"}},
      {"the last domain stays", "DELETE", "second-domain.test", 404, {"second-domain.test"}},
  };
  // Checks every domain in all, not just held ones: a domain that should be gone and still shows
  // up in GET or Envoy fails too.
  const auto expectHeld = [&](const std::vector<std::string>& held) {
    const std::string shown = Get("/quillproxy/config/listeners/edge_https_v4").body;
    const std::string served = Served(*mPeer);
    for (const std::string& domain : all) {
      const bool wanted = std::find(held.begin(), held.end(), domain) != held.end();
      EXPECT_EQ(shown.find(domain) != std::string::npos, wanted) << "GET, " << domain;
      EXPECT_EQ(served.find(domain) != std::string::npos, wanted) << "Envoy, " << domain;
    }
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(Change(step.method, domains + step.domain).status, step.status);
    expectHeld(step.held);
  }
  StopDaemon();

  // After a restart the saved file alone must bring back the one domain left.
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  expectHeld({"second-domain.test"});
  StopDaemon();
}

TEST_F(RemovalsAndFilesTest, VirtualHostRemovalOrReplacementGivesBackItsRoutesTickets) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_EQ(Change("PUT", "/quillproxy/config/clusters/cluster-one?replace=false", kClusterOne).status, 204);
  // Twenty routes of the largest per-route limit fill the global one: each
  // must be given back when its virtual host goes or is replaced.
  for (int round = 0; round <= 20; ++round) {
    // The round numbers the virtual host, its plain route and its ticket route, so no round's
    // names reuse an earlier one.
    SCOPED_TRACE(round);
    const std::string host = "ticket-vh-" + std::to_string(round);
    const std::string ticketRoute = "/ticket-route-" + std::to_string(round) + "/";
    ASSERT_EQ(Change("PUT", "/quillproxy/config/virtual_hosts/" + host + "?" + kHttps,
                     VirtualHost(host, host + ".test", Route("/plain-" + std::to_string(round), "cluster-one")))
                  .status,
              204);
    const HttpAnswer added = Change("PUT", "/quillproxy/config/routes/route?" + std::string(kHttps) +
                                               "&virtual_host=" + host,
                                    TicketRoute(ticketRoute, "tk", 5000));
    ASSERT_EQ(added.status, 204) << added.body;
    EXPECT_NE(Served(*mPeer).find(ticketRoute), std::string::npos);
    // The ticket lookup for the fresh route answers 200 only while its ticket is held.
    EXPECT_EQ(Get("/quillproxy/config/ticket?prefix=" + ticketRoute + "&uri=/tk/x").status, 200);

    // Even rounds delete the virtual host, odd ones replace it, so both ways of giving back
    // tickets run ten or eleven times each.
    if (round % 2 == 0) {
      EXPECT_EQ(Change("DELETE", "/quillproxy/config/virtual_hosts/" + host + "?" + kHttps).status, 204);
    } else {
      // Replacing the virtual host drops its ticket routes as well.
      EXPECT_EQ(Change("PUT", "/quillproxy/config/virtual_hosts/" + host + "?replace=true&" + kHttps,
                       VirtualHost(host, host + ".test", Route("/plain-" + std::to_string(round), "cluster-one")))
                    .status,
                204);
    }
    // Read right after the answer: the route's removal must already be in what Envoy was sent.
    EXPECT_EQ(Served(*mPeer).find(ticketRoute), std::string::npos);
    // The route's entry went with it.
    const HttpAnswer release =
        Call({"PUT", "/quillproxy/internal/expirable/connections/close?route=" + ticketRoute, {}, std::nullopt});
    EXPECT_EQ(release.status, 400);
    EXPECT_EQ(BodyCode(release.body), 15);
  }
  StopDaemon();
}

TEST_F(RemovalsAndFilesTest, SavedConfigurationLinkedToAFifoDoesNotStopTheStart) {
  const std::string fifo = mSandbox.Files().File("planted-fifo");
  // A FIFO behind the saved file's name: opening a FIFO for reading blocks until a writer opens
  // it, so the start must not depend on reading through the link.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), mSavedFile.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());  // the ADS socket and the REST API come up, the map is served
  const std::string log = ReadFile(LogFile(mSandbox));
  // The log must name the saved file and say why it was skipped.
  EXPECT_NE(log.find("Unable to open \"" + mSavedFile + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("not a regular file"), std::string::npos) << log;

  // The first accepted change replaces the link with a saved file.
  EXPECT_EQ(Change("PUT", std::string("/quillproxy/config/domains/host?") + kHttps +
                              "&virtual_host=local_service&domain=alias.test")
                .status,
            204);
  EXPECT_NE(Served(*mPeer).find("alias.test"), std::string::npos);
  struct stat saved {};
  // lstat, not stat: the name itself must now be a regular file, not a link that still leads to
  // the FIFO.
  ASSERT_EQ(::lstat(mSavedFile.c_str(), &saved), 0);
  EXPECT_TRUE(S_ISREG(saved.st_mode));
  EXPECT_NE(ReadFile(mSavedFile).find("alias.test"), std::string::npos);
  struct stat planted {};
  // The planted FIFO is left as it was; the saved content went to a new file, not through the
  // link.
  ASSERT_EQ(::lstat(fifo.c_str(), &planted), 0);
  EXPECT_TRUE(S_ISFIFO(planted.st_mode));
  StopDaemon();
}

TEST_F(RemovalsAndFilesTest, PlantedMapFilesAreRefusedAndTheOthersServed) {
  const std::string maps = mSandbox.Files().Path() + "/maps";
  ASSERT_EQ(::mkdir(maps.c_str(), 0755), 0);
  mSandbox.Files().Write("maps/good.conf", "/good local 8081 allow allow\n");
  // Operators link map files kept elsewhere.
  const std::string kept = mSandbox.Files().Write("kept-elsewhere", "/linked local 8082 allow allow\n");
  // A link to a regular file elsewhere is accepted and served, unlike the links below to a device
  // or a FIFO.
  ASSERT_EQ(::symlink(kept.c_str(), (maps + "/linked.conf").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (maps + "/zero.conf").c_str()), 0);
  ASSERT_EQ(::mkfifo((maps + "/fifo.conf").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((maps + "/fifo.conf").c_str(), (maps + "/to-fifo.conf").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"-d", maps}));
  ASSERT_TRUE(WaitUntilServed("/good"));
  ASSERT_TRUE(WaitUntilServed("/linked"));
  const std::string log = ReadFile(LogFile(mSandbox));
  // Each refused file is logged under its own path in the map folder, the two links included, not
  // under their targets.
  for (const char* planted : {"/zero.conf", "/fifo.conf", "/to-fifo.conf"}) {
    EXPECT_NE(log.find(maps + planted + ": not a regular file"), std::string::npos) << planted << "\n" << log;
  }

  struct Read {
    const char* name;
    int status;
    std::optional<int> code;
    std::string bodyHas;
  };
  // "default" reads the map file named in core.xml, hence /portal; the planted files answer 400
  // with code 9 and no served content.
  const Read reads[] = {
      {"good.conf", 200, std::nullopt, "/good"},
      {"linked.conf", 200, std::nullopt, "/linked"},
      {"default", 200, std::nullopt, "/portal"},
      {"zero.conf", 400, 9, ""},
      {"fifo.conf", 400, 9, ""},
      {"to-fifo.conf", 400, 9, ""},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    const HttpAnswer answer = Get(std::string("/quillproxy/config/endpoints/") + read.name);
    EXPECT_EQ(answer.status, read.status) << answer.body;
    EXPECT_EQ(BodyCode(answer.body), read.code) << answer.body;
    // With bodyHas empty, find returns 0 and the check passes; only the served reads check
    // content.
    EXPECT_NE(answer.body.find(read.bodyHas), std::string::npos) << answer.body;
  }

  // A change of the maps reloads them past the planted files.
  const HttpAnswer written =
      Call({"PUT",
            "/quillproxy/config/endpoints/fresh.conf",
            {{"Content-Type", kJson}},
            R"({"file_content":[{"endpoint":{"proxy_uri":"/fresh","mapping_type":"local","server_uri":"8083",)"
            R"("http_connect_action":"allow","https_connect_action":"allow"}}]})"});
  // The write's answer alone is waited for; the look below expects the reloaded maps, old and new,
  // already pushed.
  EXPECT_EQ(written.status, 204) << written.body;
  const std::string served = Served(*mPeer);
  for (const char* text : {"/fresh", "/good", "/linked", "/portal"}) {
    EXPECT_NE(served.find(text), std::string::npos) << text;
  }
  StopDaemon();
}

// Query text and cluster changes: what they answer is what Envoy gets, GET
// shows and the saved file keeps.

std::string JsonText(const rapidjson::Value& value) {
  // Compact JSON of one value, used both to pull a cluster out of the saved file and to write back
  // the grown file.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The named cluster of a {"clusters":[...]} object as JSON text; empty when
// it is not there.
std::string ClusterIn(const rapidjson::Value& holder, const std::string& name) {
  // A holder with no clusters array, or one whose entries lack a string name, gives the empty
  // string rather than failing.
  if (!holder.IsObject() || !holder.HasMember("clusters") || !holder["clusters"].IsArray()) {
    return std::string();
  }
  for (const auto& cluster : holder["clusters"].GetArray()) {
    if (cluster.IsObject() && cluster.HasMember("name") && cluster["name"].IsString() &&
        cluster["name"].GetString() == name) {
      return JsonText(cluster);
    }
  }
  return std::string();
}

std::string SavedCluster(const std::string& savedFile, const std::string& name) {
  rapidjson::Document document;
  const std::string text = ReadFile(savedFile);
  document.Parse(text.c_str(), text.size());
  // An unparsable file or one without proxy_configuration counts as not holding the cluster, so
  // expectHeld reads a missing cluster as empty.
  return document.HasParseError() || !document.HasMember("proxy_configuration")
             ? std::string()
             : ClusterIn(document["proxy_configuration"], name);
}

// The port of the named cluster's first endpoint as the peer last got it.
std::optional<uint32_t> ServedPort(const AdsTestPeer& peer, const std::string& name) {
  // Only the newest cluster response counts: if it lacks the name, older responses are not
  // searched, so a cluster dropped by the last push reads as nullopt.
  for (size_t index = peer.ResponseCount(); index > 0; --index) {
    if (peer.ResponseTypeUrl(index - 1) != kClusterType) {
      continue;
    }
    const AdsTestPeer::DiscoveryResponse response = peer.ResponseAt(index - 1);
    for (const auto& resource : response.resources()) {
      envoy::config::cluster::v3::Cluster cluster;
      if (resource.UnpackTo(&cluster) && cluster.name() == name) {
        // The port of the first endpoint of the first locality in the cluster's load assignment.
        return cluster.load_assignment().endpoints(0).lb_endpoints(0).endpoint().address().socket_address().port_value();
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// more goes inside the object after the endpoints array, e.g. StaticCluster("r8", 9005,
// R"(,"connect_timeout":0)") adds that field beside the endpoints.
std::string StaticCluster(const std::string& name, int port, const std::string& more = "") {
  return R"({"name":")" + name + R"(","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1",)"
         R"("port_value":)" + std::to_string(port) + "}}]" + more + "}";
}

TEST_F(RemovalsAndFilesTest, QueryTextThatIsNotUtf8IsRefusedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string place = std::string(kHttps) + "&virtual_host=local_service";
  const std::string domains = "/quillproxy/config/domains/host?" + place + "&domain=";
  // kept.test is added first, so the removal below of "kept.test%FF" names a domain that does
  // exist save for the bad byte.
  ASSERT_EQ(Change("PUT", domains + "kept.test").status, 204);
  struct Refused {
    const char* what;
    std::string method;
    std::string target;
  };
  const Refused cases[] = {
      {"byte FF in an added domain", "PUT", domains + "refused-r3%FF.test"},
      {"encoded lone surrogate in an added domain", "PUT", domains + "refused-%ED%A0%80.test"},
      {"overlong slash in an added domain", "PUT", domains + "refused-%C0%AF.test"},
      {"byte FF in a removed domain", "DELETE", domains + "kept.test%FF"},
      {"overlong form in the virtual host", "PUT",
       std::string("/quillproxy/config/domains/host?") + kHttps + "&virtual_host=local%C0%AFservice&domain=x.test"},
      {"lone surrogate in a route to remove", "DELETE",
       "/quillproxy/config/routes/route?" + place + "&uri=/x%ED%B0%80"},
  };
  // Each case ends with a fresh domain, next0.test, next1.test and so on, so every follow-up is a
  // real change that must push and save.
  int next = 0;
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    // Snapshots of the saved file and the push count, taken before the refused call, against which
    // it must change neither.
    const std::string saved = ReadFile(mSavedFile);
    const size_t pushes = mPeer->ResponseCount();
    const HttpAnswer refused = Change(c.method, c.target);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(BodyCode(refused.body), 2) << refused.body;
    EXPECT_EQ(mPeer->ResponseCount(), pushes);
    EXPECT_TRUE(ReadFile(mSavedFile) == saved) << "the saved file changed";
    const std::string shown = Get("/quillproxy/config/listeners/edge_https_v4").body;
    // Every refused domain starts with "refused-", so one search covers all of them.
    EXPECT_EQ(shown.find("refused-"), std::string::npos);
    EXPECT_NE(shown.find("kept.test"), std::string::npos);
    // Nothing of it is held: the next change goes through to Envoy.
    const std::string domain = "next" + std::to_string(next++) + ".test";
    EXPECT_EQ(Change("PUT", domains + domain).status, 204);
    EXPECT_NE(Served(*mPeer).find(domain), std::string::npos);
    EXPECT_NE(ReadFile(mSavedFile).find(domain), std::string::npos);
  }
  // No refused domain may turn up in a later push either.
  EXPECT_EQ(Served(*mPeer).find("refused-"), std::string::npos);
  StopDaemon();
}

TEST_F(RemovalsAndFilesTest, ClusterPutReplacesOnlyWhenAskedAndRefusesWhatItWouldNotDo) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string one = "/quillproxy/config/clusters/r8?replace=";
  const std::string all = "/quillproxy/config/clusters/all?replace=";
  // Both r8 and r9 in one body, for the all endpoint.
  const auto both = [](int r8Port, int r9Port) {
    return R"({"clusters":[)" + StaticCluster("r8", r8Port) + "," + StaticCluster("r9", r9Port) + "]}";
  };
  struct Step {
    const char* what;
    std::string target;
    std::string body;
    int status;
    std::optional<int> code;
    int r8Port;  // what GET, Envoy and the file hold after it
    bool r9Held;
  };
  // r8Port traces the held value: 9001, then 9002 on replace, kept at 9002 by both refusals and by
  // the identical PUT, 9004 after the replace of all, and kept at 9004 when the bad replacement is
  // refused; r9 is held from the sixth step on.
  const Step steps[] = {
      {"new cluster", one + "false", StaticCluster("r8", 9001), 204, std::nullopt, 9001, false},
      {"replaced on request", one + "true", StaticCluster("r8", 9002), 204, std::nullopt, 9002, false},
      {"other content without replace", one + "false", StaticCluster("r8", 9003), 400, 14, 9002, false},
      {"other content among several without replace", all + "false", both(9003, 9100), 400, 14, 9002, false},
      {"same content without replace", one + "false", StaticCluster("r8", 9002), 204, std::nullopt, 9002, false},
      {"same content beside a new one", all + "false", both(9002, 9100), 204, std::nullopt, 9002, true},
      {"several replaced on request", all + "true", both(9004, 9100), 204, std::nullopt, 9004, true},
      {"replacement Envoy would refuse", one + "true",
       StaticCluster("r8", 9005, R"(,"connect_timeout":0)"), 400, 12, 9004, true},
  };
  const auto expectHeld = [&](int r8Port, bool r9Held) {
    // The closing brace ends the socket_address object, so 9002 does not match a longer port such
    // as 90021.
    const std::string port = "\"port_value\":" + std::to_string(r8Port) + "}";
    const HttpAnswer shown = Get("/quillproxy/config/clusters/r8");
    EXPECT_NE(shown.body.find(port), std::string::npos) << shown.body;
    EXPECT_EQ(ServedPort(*mPeer, "r8"), static_cast<uint32_t>(r8Port));
    EXPECT_NE(SavedCluster(mSavedFile, "r8").find(port), std::string::npos);
    EXPECT_EQ(Get("/quillproxy/config/clusters/r9").status, r9Held ? 200 : 404);
    EXPECT_EQ(ServedPort(*mPeer, "r9").has_value(), r9Held);
    EXPECT_EQ(SavedCluster(mSavedFile, "r9").empty(), !r9Held);
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t pushes = mPeer->ResponseCount();
    const HttpAnswer answer = Change("PUT", step.target, step.body);
    EXPECT_EQ(answer.status, step.status) << answer.body;
    EXPECT_EQ(BodyCode(answer.body), step.code) << answer.body;
    // Refused changes must not push; accepted ones are judged by expectHeld alone.
    if (step.status != 204) {
      EXPECT_EQ(mPeer->ResponseCount(), pushes);
    }
    // Each code 14 answer, for one cluster or several, must name r8 as the cluster that already
    // exists.
    if (step.code == 14) {
      EXPECT_NE(answer.body.find("cluster r8 exists"), std::string::npos) << answer.body;
    }
    expectHeld(step.r8Port, step.r9Held);
  }
  StopDaemon();

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // The first map load may come after the opening responses, so wait until r9 is in a push before
  // checking.
  ASSERT_TRUE(WaitUntilServed("r9"));
  expectHeld(9004, true);
  StopDaemon();
}

// What the daemon saves it loads again, also past the cap on map files:
// clusters carrying a CA bundle inline grow the file beyond it.
TEST_F(RemovalsAndFilesTest, SavedFileLargerThanAnyMapLoadsAgain) {
  // 64 MiB; the grown file must end up past it, and past it again after the daemon saves it.
  constexpr size_t kMapFileCap = size_t{64} << 20;
  const std::string bundle = ReadFile("/etc/ssl/certs/ca-certificates.crt");
  // Four copies of the bundle per cluster and dozens of clusters take several hundred megabytes of
  // JSON, parsed again at each start.
  if (bundle.empty() || ::sysconf(_SC_PHYS_PAGES) * ::sysconf(_SC_PAGE_SIZE) < (int64_t{4} << 30)) {
    GTEST_SKIP() << "needs the system CA bundle and 4 GiB of memory";
  }
  if (QuillTest::kUnderAddressSanitizer) {
    GTEST_SKIP() << "each start parses 67 MB under instrumentation; the plain build runs it";
  }
  const std::string bundles = bundle + bundle + bundle + bundle;
  rapidjson::StringBuffer pem;
  // Writes the bundles as one JSON string literal, quotes and escapes included, ready to splice
  // into the body as the inline_string value.
  rapidjson::Writer<rapidjson::StringBuffer>(pem).String(bundles.c_str(),
                                                         static_cast<rapidjson::SizeType>(bundles.size()));
  const std::string body =
      StaticCluster("ca-0", 9443,
                    R"(,"tls_context":{"common_tls_context":{"validation_context":{"trusted_ca":{"inline_string":)" +
                        std::string(pem.GetString(), pem.GetSize()) + "}}}}");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const HttpAnswer first = Change("PUT", "/quillproxy/config/clusters/ca-0?replace=false", body);
  ASSERT_EQ(first.status, 204) << first.body;
  StopDaemon();

  // As many more PUTs would leave it: copies of the cluster under other names.
  rapidjson::Document saved;
  // The daemon's own saved file, copied into the grown one, so every copy has the form it writes.
  const std::string text = ReadFile(mSavedFile);
  saved.Parse(text.c_str(), text.size());
  ASSERT_FALSE(saved.HasParseError());
  rapidjson::Value& clusters = saved["proxy_configuration"]["clusters"];
  rapidjson::Value model;
  for (auto& cluster : clusters.GetArray()) {
    if (std::string(cluster["name"].GetString()) == "ca-0") {
      model.CopyFrom(cluster, saved.GetAllocator());
    }
  }
  ASSERT_TRUE(model.IsObject());
  int copies = 1;
  // Counts on about four bundles per copy: with a 200 KB bundle, each copy adds about 800 KB, so
  // from a file of about 0.8 MB it takes roughly 85 copies to pass cap plus 2 MiB.
  for (size_t size = text.size(); size <= kMapFileCap + (size_t{2} << 20); size += bundle.size() * 4) {
    rapidjson::Value copy(model, saved.GetAllocator());
    const std::string name = "ca-" + std::to_string(copies++);
    copy["name"].SetString(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), saved.GetAllocator());
    clusters.PushBack(copy, saved.GetAllocator());
  }
  // copies was bumped after naming the last one, so the last name is one below it.
  const std::string last = "ca-" + std::to_string(copies - 1);
  const std::string grown = JsonText(saved);
  ASSERT_GT(grown.size(), kMapFileCap);
  mSandbox.Files().Write("ProxyConfiguration.json", grown);

  const auto expectLoaded = [&](bool withFirst) {
    EXPECT_EQ(Get("/quillproxy/config/clusters/" + last).status, 200);
    EXPECT_EQ(Get("/quillproxy/config/clusters/ca-0").status, withFirst ? 200 : 404);
    EXPECT_TRUE(ServedPort(*mPeer, last).has_value());
    EXPECT_EQ(ServedPort(*mPeer, "ca-0").has_value(), withFirst);
    const std::string log = ReadFile(LogFile(mSandbox));
    // Only the first 4096 bytes of the log are printed when this fails, since the log may be long.
    EXPECT_EQ(log.find("was moved to"), std::string::npos) << log.substr(0, 4096);
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  expectLoaded(true);
  // The daemon saves it again, still past the map cap, and loads it again.
  const HttpAnswer removed = Change("DELETE", "/quillproxy/config/clusters/ca-0");
  EXPECT_EQ(removed.status, 204) << removed.body;
  // Removing ca-0 drops one copy out of many, so the file saved again is still past the cap.
  EXPECT_GT(ReadFile(mSavedFile).size(), kMapFileCap);
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // The second start loads the file the daemon saved itself: the last copy is back and ca-0 stays
  // gone.
  expectLoaded(false);
  StopDaemon();
}

}  // namespace
