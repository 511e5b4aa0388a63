// The built daemon serving: its ADS stream to a stand-in Envoy, its REST API
// on both loopbacks of its own network namespace, reload on SIGHUP and stop
// on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "tests/daemon/daemonTestSupport.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/sandbox.h"

namespace {

using envoy::config::cluster::v3::Cluster;
using envoy::config::listener::v3::Listener;
using QuillTest::AdsTestPeer;
using QuillTest::ResourceNames;
using QuillTest::HttpAnswer;
using QuillTest::InNetworkOf;
using QuillTest::kClusterType;
using QuillTest::kListenerType;
using QuillTest::LogFile;
using QuillTest::HttpCall;
using QuillTest::ReadFile;
using QuillTest::Sandbox;
using QuillTest::WriteCoreConfig;

constexpr int kRestPort = 5490;

// Threads of the process, by id, whose blocked-signal mask does not hold all
// of SIGINT, SIGTERM and SIGHUP; the main thread (id pid) is reported when it
// blocks any of them.
std::vector<std::string> ThreadsWithTheWrongSignalMask(pid_t pid, size_t& threads) {
  const uint64_t handled = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1)) |
                           (uint64_t{1} << (SIGHUP - 1));
  std::vector<std::string> wrong;
  threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string tid = entry.path().filename();
    const std::string status = ReadFile(entry.path().string() + "/status");
    const size_t at = status.find("SigBlk:");
    if (at == std::string::npos) {
      continue;  // the thread ended meanwhile
    }
    ++threads;
    const uint64_t blocked = std::stoull(status.substr(at + 7), nullptr, 16);
    const bool isMain = tid == std::to_string(pid);
    if (isMain ? (blocked & handled) != 0 : (blocked & handled) != handled) {
      wrong.push_back(tid + (isMain ? " (main)" : ""));
    }
  }
  return wrong;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The last response of a type that the peer received.
AdsTestPeer::DiscoveryResponse LastOfType(const AdsTestPeer& peer, const std::string& typeUrl) {
  AdsTestPeer::DiscoveryResponse last;
  for (const auto& response : peer.Responses()) {
    if (response.type_url() == typeUrl) {
      last = response;
    }
  }
  return last;
}

// A TCP connection to the REST port on 127.0.0.1; -1 when it failed.
int ConnectToRest() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kRestPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class DaemonServingTest : public ::testing::Test {
protected:
  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
    QuillTest::ServeTestCertificate(mSandbox.Files().Path() + "/tessard");
    // The example map, so the README's set-up is known to load.
    mMapFile = mSandbox.Files().Write("endpoints.conf",
                                      ReadFile(std::string(QUILL_SOURCE_DIR) + "/examples/endpoints.conf"));
    mCoreConfig = WriteCoreConfig(mSandbox, kRestPort, mMapFile);
  }

  void StartDaemon(const std::vector<std::string>& extraArguments = {}) {
    std::vector<std::string> argv{QUILLPROXY_BINARY, "-r", mCoreConfig};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    mSandbox.Start(argv);
  }

  std::string AdsAddress() const { return QuillTest::AdsAddress(mSandbox); }

  Sandbox mSandbox;
  std::string mMapFile;
  std::string mCoreConfig;
};

TEST_F(DaemonServingTest, ServesAdsAndRestReloadsOnSighupAndStopsOnSigterm) {
  StartDaemon();
  ASSERT_TRUE(mSandbox.WaitForText(LogFile(mSandbox), "Proxy REST endpoints config API service started on"))
      << mSandbox.Stderr() << ReadFile(LogFile(mSandbox));

  AdsTestPeer peer(AdsAddress());
  peer.Open();
  ASSERT_TRUE(peer.WaitForResponses(2));
  {
    const auto responses = peer.Responses();
    EXPECT_EQ(responses[0].type_url(), kClusterType);
    EXPECT_EQ(responses[1].type_url(), kListenerType);
  }
  // The first map load may land after the opening responses.
  const auto mapArrived = [&] {
    for (size_t seen = peer.ResponseCount();; seen = peer.ResponseCount()) {
      const auto clusters = ResourceNames(LastOfType(peer, kClusterType));
      if (Contains(clusters, "/api") && Contains(clusters, "/portal")) {
        return true;
      }
      if (!peer.WaitForResponses(seen + 1)) {
        return false;
      }
    }
  };
  ASSERT_TRUE(mapArrived()) << ReadFile(LogFile(mSandbox));
  EXPECT_EQ(ReadFile(LogFile(mSandbox)).find("Invalid endpoint spec"), std::string::npos);
  EXPECT_TRUE(Contains(ResourceNames(LastOfType(peer, kClusterType)), "/quillproxy/rest/"));
  const auto listeners = ResourceNames(LastOfType(peer, kListenerType));
  for (const char* name : {"edge_http_v4", "edge_https_v4", "sidecar_v4", "edge_http_v6", "sidecar_v6"}) {
    EXPECT_TRUE(Contains(listeners, name)) << name;
  }

  InNetworkOf(mSandbox.Pid(), [&] {
    const std::string json = R"({"name":"x"})";
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
      SCOPED_TRACE(host);
      const std::string endpoint = host + ":" + std::to_string(kRestPort);
      const HttpAnswer unknown = QuillTest::HttpRoundTrip(endpoint, {"GET", "/unknown", {}, std::nullopt});
      EXPECT_EQ(unknown.status, 400);
      EXPECT_EQ(unknown.body, R"({"code":1,"message":"Invalid prefix"})");
      EXPECT_FALSE(unknown.HasHeader("etag"));

      struct Case {
        const char* what;
        HttpCall call;
        int status;
        std::string body;
      };
      const std::vector<Case> cases{
          {"no content type", {"PUT", "/quillproxy/config/nothing/a", {}, json}, 400,
           R"({"code":3,"message":"Missing MIME type"})"},
          {"text/json", {"PUT", "/quillproxy/config/nothing/a", {{"Content-Type", "text/json"}}, json}, 400,
           R"({"code":4,"message":"Invalid MIME type"})"},
          {"charset passes, no If-Match",
           {"PUT", "/quillproxy/config/nothing/a", {{"Content-Type", "application/json; charset=utf-8"}}, json}, 412,
           ""},
          {"too large", {"PUT", "/quillproxy/config/nothing/a", {{"Content-Type", "application/json"}},
                         std::string(2 * 1024 * 1024, ' ')}, 413, ""},
      };
      // Each call answered with its status and body.
      const auto expectAnswers = [&](const std::vector<Case>& calls) {
        for (const Case& c : calls) {
          SCOPED_TRACE(c.what);
          HttpAnswer answer;
          try {
            answer = QuillTest::HttpRoundTrip(endpoint, c.call);
          } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
          }
          EXPECT_EQ(answer.status, c.status);
          EXPECT_EQ(answer.body, c.body);
        }
      };
      expectAnswers(cases);
      // Still serving after the refusals.
      EXPECT_EQ(QuillTest::HttpRoundTrip(endpoint, {"GET", "/unknown", {}, std::nullopt}).status, 400);

      // The clusters of the active configuration (what they are depends on
      // how far start-up has come).
      const HttpAnswer all = QuillTest::HttpRoundTrip(endpoint, {"GET", "/quillproxy/config/clusters/all", {}, std::nullopt});
      EXPECT_EQ(all.status, 200);
      EXPECT_EQ(all.body.rfind(R"({"clusters":[)", 0), 0u) << all.body;
      EXPECT_TRUE(all.HasHeader("etag"));
      const std::vector<Case> clusterReads{
          {"an unknown cluster", {"GET", "/quillproxy/config/clusters/nothere", {}, std::nullopt}, 404, ""},
          {"no cluster name", {"GET", "/quillproxy/config/clusters/", {}, std::nullopt}, 400,
           R"({"code":2,"message":"Invalid URI"})"},
      };
      expectAnswers(clusterReads);

      // A body nested far deeper than any pool stack could parse recursively,
      // and one that is not UTF-8, are refused as content, the map file stays
      // as it was and the daemon goes on serving.
      const std::string mapBefore = ReadFile(mMapFile);
      for (const std::string& body : {std::string(100000, '['), std::string("{\"file_content\":[{\"comment\":\"\xff\"}]}")}) {
        const HttpAnswer refused = QuillTest::HttpRoundTrip(
            endpoint, {"PUT", "/quillproxy/config/endpoints/default", {{"Content-Type", "application/json"}}, body});
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, R"({"code":9,"message":"Invalid endpoints file"})");
      }
      EXPECT_EQ(ReadFile(mMapFile), mapBefore);
      // The listeners of the active configuration: the built-in ones at least,
      // and never an inline private key.
      const HttpAnswer allListeners =
          QuillTest::HttpRoundTrip(endpoint, {"GET", "/quillproxy/config/listeners/all", {}, std::nullopt});
      EXPECT_EQ(allListeners.status, 200);
      EXPECT_EQ(allListeners.body.rfind(R"({"listeners":[)", 0), 0u) << allListeners.body;
      EXPECT_NE(allListeners.body.find(R"({"name":"edge_qex_9084_http_v4",)"), std::string::npos)
          << allListeners.body;
      EXPECT_EQ(allListeners.body.find("PRIVATE KEY"), std::string::npos);
      const std::vector<Case> listenerReads{
          {"an unknown listener", {"GET", "/quillproxy/config/listeners/nothere", {}, std::nullopt}, 404, ""},
          {"no listener name", {"GET", "/quillproxy/config/listeners/", {}, std::nullopt}, 400,
           R"({"code":2,"message":"Invalid URI"})"},
      };
      expectAnswers(listenerReads);
      const HttpAnswer one =
          QuillTest::HttpRoundTrip(endpoint, {"GET", "/quillproxy/config/listeners/edge_qex_9084_http_v4", {}, std::nullopt});
      EXPECT_EQ(one.status, 200);
      EXPECT_EQ(one.body.rfind(R"({"name":"edge_qex_9084_http_v4",)", 0), 0u) << one.body;

      // A body nested far deeper than any pool stack could parse recursively
      // is refused, and the daemon goes on serving.
      const HttpAnswer deep = QuillTest::HttpRoundTrip(
          endpoint, {"PUT", "/quillproxy/config/clusters/all?replace=true",
                     {{"Content-Type", "application/json"}, {"If-Match", all.Header("etag")}},
                     std::string(100000, '[')});
      EXPECT_EQ(deep.status, 400);
      EXPECT_EQ(deep.body.rfind(R"({"code":12,)", 0), 0u) << deep.body;
      EXPECT_EQ(QuillTest::HttpRoundTrip(endpoint, {"GET", "/quillproxy/config/clusters/all", {}, std::nullopt}).status,
                200);
    }
  });

  // A new map line and SIGHUP push the new routes.
  std::FILE* map = std::fopen(mMapFile.c_str(), "a");
  ASSERT_NE(map, nullptr);
  std::fputs("/added remote added.test:9443 allow allow\n", map);
  std::fclose(map);
  const size_t before = peer.ResponseCount();
  mSandbox.Signal(SIGHUP);
  bool added = false;
  for (size_t seen = before; !added && peer.WaitForResponses(seen + 1); seen = peer.ResponseCount()) {
    added = Contains(ResourceNames(LastOfType(peer, kClusterType)), "/added");
  }
  EXPECT_TRUE(added) << ReadFile(LogFile(mSandbox));

  // With the pool, the ADS server, its stream and the REST services all
  // running, only the main thread takes the signals.
  size_t threads = 0;
  EXPECT_EQ(ThreadsWithTheWrongSignalMask(mSandbox.Pid(), threads), std::vector<std::string>{});
  EXPECT_GT(threads, 5u);

  mSandbox.Signal(SIGTERM);
  EXPECT_EQ(mSandbox.WaitForExit(), 0) << mSandbox.Stderr();
}

// Waits until the peer's last cluster response satisfies wanted.
bool WaitForClusters(AdsTestPeer& peer, const std::function<bool(const std::vector<std::string>&)>& wanted) {
  for (size_t seen = peer.ResponseCount();; seen = peer.ResponseCount()) {
    if (wanted(ResourceNames(LastOfType(peer, kClusterType)))) {
      return true;
    }
    if (!peer.WaitForResponses(seen + 1)) {
      return false;
    }
  }
}

TEST_F(DaemonServingTest, EndpointFilesChangedOverRestReachEnvoy) {
  const std::string mapDirectory = mSandbox.Files().Path() + "/maps";
  mSandbox.Files().Write("maps/old.conf", "/old local 8081 allow allow\n");
  StartDaemon({"-d", mapDirectory});
  ASSERT_TRUE(mSandbox.WaitForText(LogFile(mSandbox), "Proxy REST endpoints config API service started on"))
      << mSandbox.Stderr() << ReadFile(LogFile(mSandbox));
  AdsTestPeer peer(AdsAddress());
  peer.Open();
  ASSERT_TRUE(WaitForClusters(peer, [](const std::vector<std::string>& clusters) {
    return Contains(clusters, "/api") && Contains(clusters, "/portal") && Contains(clusters, "/old");
  })) << ReadFile(LogFile(mSandbox));

  const std::string endpoint = "127.0.0.1:" + std::to_string(kRestPort);
  const std::string prefix = "/quillproxy/config/endpoints/";
  const std::map<std::string, std::string> json{{"Content-Type", "application/json"}};
  const auto call = [&](const HttpCall& request) {
    HttpAnswer answer;
    InNetworkOf(mSandbox.Pid(), [&] { answer = QuillTest::HttpRoundTrip(endpoint, request); });
    return answer;
  };
  // Each change has been acknowledged by the time it is answered.
  const auto clusters = [&] { return ResourceNames(LastOfType(peer, kClusterType)); };

  const HttpAnswer put = call({"PUT", prefix + "new.conf", json,
                               std::string(R"({"file_content":[{"comment":"added over REST"},)"
                                           R"({"endpoint":{"proxy_uri":"/new","mapping_type":"remote",)"
                                           R"("server_uri":"new.test:9443","http_connect_action":"allow",)"
                                           R"("https_connect_action":"allow"}}]})")});
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(ReadFile(mapDirectory + "/new.conf"), "#added over REST\n/new remote new.test:9443 allow allow\n");
  EXPECT_TRUE(Contains(clusters(), "/new"));
  const HttpAnswer listing = call({"GET", prefix + "all", {}, std::nullopt});
  EXPECT_EQ(listing.body, R"({"endpoints":["/quillproxy/config/endpoints/new.conf",)"
                          R"("/quillproxy/config/endpoints/old.conf"]})");

  EXPECT_EQ(call({"DELETE", prefix + "new.conf", {}, std::nullopt}).status, 204);
  EXPECT_FALSE(Contains(clusters(), "/new"));
  EXPECT_EQ(call({"GET", prefix + "new.conf", {}, std::nullopt}).status, 404);

  EXPECT_EQ(call({"DELETE", prefix + "default", {}, std::nullopt}).status, 204);
  EXPECT_EQ(ReadFile(mMapFile), "");
  EXPECT_EQ(call({"GET", prefix + "default", {}, std::nullopt}).body, R"({"file_content":[]})");
  const auto left = clusters();
  EXPECT_FALSE(Contains(left, "/api"));
  EXPECT_FALSE(Contains(left, "/portal"));
  EXPECT_TRUE(Contains(left, "/old"));
  EXPECT_TRUE(Contains(left, "/quillproxy/rest/"));

  mSandbox.Signal(SIGTERM);
  EXPECT_EQ(mSandbox.WaitForExit(), 0) << mSandbox.Stderr();
}

TEST_F(DaemonServingTest, IdleConnectionsCannotLockOutClientsOrTheReload) {
  // Started with a common service default of 1,024 descriptors.
  mSandbox.Start({"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" -r \"$1\"", QUILLPROXY_BINARY, mCoreConfig});
  ASSERT_TRUE(mSandbox.WaitForText(LogFile(mSandbox), "Proxy REST endpoints config API service started on"))
      << mSandbox.Stderr() << ReadFile(LogFile(mSandbox));
  AdsTestPeer peer(AdsAddress());
  peer.Open();
  ASSERT_TRUE(WaitForClusters(peer, [](const std::vector<std::string>& clusters) {
    return Contains(clusters, "/api");
  })) << ReadFile(LogFile(mSandbox));

  // The test holds twice the daemon's descriptors.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<int> idle;
  InNetworkOf(mSandbox.Pid(), [&] {
    for (int i = 0; i < 2000; ++i) {
      const int fd = ConnectToRest();
      ASSERT_GE(fd, 0) << "connection " << i;
      idle.push_back(fd);
    }
    // A new client is still answered, long before the request deadline
    // (30 s) would free a place: in milliseconds in the plain build, while
    // the sanitizer build takes about a second to work through the flood.
    const auto start = std::chrono::steady_clock::now();
    const int client = ConnectToRest();
    ASSERT_GE(client, 0);
    const std::string request = "GET /unknown HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pollfd entry{client, POLLIN, 0};
    const bool answered = ::poll(&entry, 1, 5000) == 1;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("new_client_answer_ms", static_cast<int>(waited.count()));
    char answer[16] = {};
    EXPECT_TRUE(answered && ::recv(client, answer, sizeof answer - 1, 0) > 0);
    EXPECT_EQ(std::string(answer).substr(0, 12), "HTTP/1.1 400") << "after " << waited.count() << " ms";
    ::close(client);
  });

  // The reload still opens the map files while the connections stay open.
  std::FILE* map = std::fopen(mMapFile.c_str(), "a");
  ASSERT_NE(map, nullptr);
  std::fputs("/added remote added.test:9443 allow allow\n", map);
  std::fclose(map);
  mSandbox.Signal(SIGHUP);
  EXPECT_TRUE(WaitForClusters(peer, [](const std::vector<std::string>& clusters) {
    return Contains(clusters, "/added");
  })) << ReadFile(LogFile(mSandbox));
  const std::string log = ReadFile(LogFile(mSandbox));
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP connections at their bound of 256"), std::string::npos);
  for (const int fd : idle) {
    ::close(fd);
  }

  mSandbox.Signal(SIGTERM);
  EXPECT_EQ(mSandbox.WaitForExit(), 0) << mSandbox.Stderr();
}

// A second daemon, even on another REST port, must leave the running one
// alone: its PID file, its ADS socket and so Envoy's way to it.
TEST_F(DaemonServingTest, SecondDaemonLeavesTheRunningOneAlone) {
  const std::string script =
      "\"$0\" -r \"$1\" 2>/dev/null & first=$!; echo $first > /var/run/korvan/first.pid; "
      "for i in $(seq 300); do grep -q 'config API service started' /var/log/korvan/quillproxy/quillproxy.log "
      "2>/dev/null && break; sleep 0.1; done; "
      "\"$0\" -r \"$1\" -e 5491 2>/var/run/korvan/second.err; echo $? > /var/run/korvan/second.status; "
      "wait $first";
  mSandbox.Start({"/bin/sh", "-c", script, QUILLPROXY_BINARY, mCoreConfig});
  ASSERT_TRUE(mSandbox.WaitForText(mSandbox.RunDir() + "/second.status", "\n", std::chrono::seconds(20)))
      << ReadFile(LogFile(mSandbox));
  EXPECT_EQ(ReadFile(mSandbox.RunDir() + "/second.status"), "1\n");
  const std::string message =
      "Another quillproxy is running (PID file locked): /var/run/korvan/korvan-quillproxy.PID";
  EXPECT_NE(ReadFile(LogFile(mSandbox)).find(message), std::string::npos) << ReadFile(LogFile(mSandbox));
  EXPECT_NE(ReadFile(mSandbox.RunDir() + "/second.err").find(message), std::string::npos);

  const std::string first = ReadFile(mSandbox.RunDir() + "/first.pid");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(ReadFile(mSandbox.RunDir() + "/korvan-quillproxy.PID") + "\n", first);
  // Envoy still reaches the running daemon.
  AdsTestPeer peer(AdsAddress());
  peer.Open();
  EXPECT_TRUE(peer.WaitForResponses(2));

  ASSERT_EQ(::kill(std::stoi(first), SIGTERM), 0);
  EXPECT_EQ(mSandbox.WaitForExit(), 0) << mSandbox.Stderr();
}

// Another process holds the REST port on 127.0.0.1: start-up ends, whatever
// else "localhost" names. Falling back to [::1] would leave the IPv4 bind
// unrecorded and every IPv4 listener out of the push.
TEST_F(DaemonServingTest, TakenRestPortEndsStartUp) {
  const std::pair<const char*, const char*> hostsFiles[] = {
      {"IPv4 only", "127.0.0.1 localhost\n"},
      {"both families, IPv6 first", "::1 localhost\n127.0.0.1 localhost\n"},
      {"both families, IPv4 first", "127.0.0.1 localhost\n::1 localhost ip6-localhost\n"},
  };
  for (const auto& [what, hosts] : hostsFiles) {
    SCOPED_TRACE(what);
    Sandbox sandbox;
    sandbox.UseHostsFile(hosts);
    sandbox.HoldTcpPort("127.0.0.1", kRestPort);
    sandbox.Start({QUILLPROXY_BINARY, "-r", mCoreConfig});
    EXPECT_EQ(sandbox.WaitForExit(std::chrono::seconds(15)), 1) << sandbox.Stderr();
    EXPECT_NE(sandbox.Stderr().find("Application error: "), std::string::npos) << sandbox.Stderr();
    EXPECT_NE(sandbox.Stderr().find("127.0.0.1:" + std::to_string(kRestPort)), std::string::npos)
        << sandbox.Stderr();
  }
}

}  // namespace
