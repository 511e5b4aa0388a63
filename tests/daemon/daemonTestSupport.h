// What the tests of the built daemon share: where it logs and listens, the
// core configuration it starts with, and a fixture that runs it beside a
// stand-in Envoy.
#pragma once

#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/adsTestPeer.h"
#include "tests/support/envoyRules.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/sandbox.h"
#include "tests/support/testSupport.h"

namespace QuillTest {

constexpr char kClusterType[] = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
constexpr char kListenerType[] = "type.googleapis.com/envoy.config.listener.v3.Listener";

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string LogFile(const Sandbox& sandbox) { return sandbox.LogDir() + "/quillproxy/quillproxy.log"; }

// The ADS pipe the daemon serves, as a client names it.
inline std::string AdsAddress(const Sandbox& sandbox) { return "unix:" + sandbox.RunDir() + "/envoy-ads-pipe"; }

// Writes "core.xml" into the sandbox's files: the REST port, the edge ports,
// the map file, any further proxy settings (XML elements) and the test
// certificate; returns its path.
inline std::string WriteCoreConfig(const Sandbox& sandbox, int restPort, const std::string& mapFile,
                                   const std::string& proxySettings = "") {
  return sandbox.Files().Write(
      "core.xml", "<config><proxy><restPort>" + std::to_string(restPort) +
                      "</restPort><httpPort>8080</httpPort><httpsPort>8443</httpsPort><endpoints>" + mapFile +
                      "</endpoints>" + proxySettings + "</proxy><ssl><certificate>" + sandbox.Files().File("quillproxy.crt") +
                      "</certificate><privateKey>" + sandbox.Files().File("quillproxy.key") +
                      "</privateKey></ssl></config>");
}

// The "code" of a JSON error body; nullopt when the body has none.
inline std::optional<int> BodyCode(const std::string& body) {
  rapidjson::Document document;
  document.Parse(body.c_str(), body.size());
  if (document.HasParseError() || !document.IsObject() || !document.HasMember("code") ||
      !document["code"].IsInt()) {
    return std::nullopt;
  }
  return document["code"].GetInt();
}

// Whether the daemon in the sandbox answers REST on restPort within the
// tests' patience.
inline bool WaitForRest(const Sandbox& sandbox, int restPort) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    bool up = false;
    InNetworkOf(sandbox.Pid(), [&] {
      try {
        up = HttpRoundTrip("127.0.0.1:" + std::to_string(restPort),
                           {"GET", "/quillproxy/config/ticket?prefix=/n&uri=/n", {}, std::nullopt})
                 .status != 0;
      } catch (const std::exception&) {
      }
    });
    if (up) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A request to the daemon's REST port, made from inside its network. One
// that gets no answer fails the test, unless quiet (while the daemon may
// still be starting): it then answers status 0.
inline HttpAnswer RestCall(const Sandbox& sandbox, int restPort, const HttpCall& call, bool quiet = false) {
  HttpAnswer answer;
  InNetworkOf(sandbox.Pid(), [&] {
    try {
      answer = HttpRoundTrip("127.0.0.1:" + std::to_string(restPort), call);
    } catch (const std::exception& e) {
      if (!quiet) {
        ADD_FAILURE() << call.method << " " << call.target << ": " << e.what();
      }
    }
  });
  return answer;
}

// A change as a client sends it: tagged with the configuration it read,
// its body as JSON.
inline HttpAnswer RestChange(const Sandbox& sandbox, int restPort, const std::string& method,
                             const std::string& target, std::optional<std::string> body = {}) {
  const std::string tag =
      RestCall(sandbox, restPort, {"GET", "/quillproxy/config/ticket?prefix=/n&uri=/n", {}, std::nullopt})
          .Header("etag");
  HttpCall call{method, target, {{"If-Match", tag}}, std::move(body)};
  if (call.body) {
    call.headers["Content-Type"] = "application/json";
  }
  return RestCall(sandbox, restPort, call);
}

// The last response of the type that the peer acknowledged, as bytes: names
// and match texts appear in it as they are.
inline std::string Held(const AdsTestPeer& peer, const std::string& typeUrl) {
  const std::string version = peer.AcceptedVersion(typeUrl);
  std::string held;
  for (const auto& response : peer.Responses()) {
    if (response.type_url() == typeUrl && response.version_info() == version) {
      held = response.SerializeAsString();
    }
  }
  return held;
}

// A fixture for the built daemon in a sandbox, with a test peer standing in
// for Envoy; each test sets up its own files and starts the daemon.
class DaemonWithPeerTest : public ::testing::Test {
protected:
  explicit DaemonWithPeerTest(int restPort) : mRestPort(restPort) {}

  // Starts the daemon with argv and a peer that checks each response as
  // Envoy does; waits for the first map load (it follows the first answers),
  // which must serve the cluster /portal.
  void StartWithEnforcingPeer(const std::vector<std::string>& argv) {
    mSandbox.Start(argv);
    ASSERT_TRUE(WaitForRest()) << mSandbox.Stderr() << ReadFile(LogFile(mSandbox));
    mPeer = std::make_unique<AdsTestPeer>(AdsAddress(mSandbox), AdsTestPeer::Mode::kEnforce, MakeEnvoyRulesChecker());
    mPeer->Open();
    ASSERT_TRUE(mPeer->WaitForResponses(2));
    ASSERT_TRUE(Eventually([&] { return Has(HeldClusters(), "/portal"); }))
        << ::testing::PrintToString(mPeer->Violations());
  }

  // Drops the peer, then stops the daemon, which must exit cleanly.
  void StopDaemon() {
    mPeer.reset();
    mSandbox.Signal(SIGTERM);
    EXPECT_EQ(mSandbox.WaitForExit(), 0) << mSandbox.Stderr();
  }

  bool WaitForRest() { return QuillTest::WaitForRest(mSandbox, mRestPort); }

  HttpAnswer Call(const HttpCall& call, bool quiet = false) { return RestCall(mSandbox, mRestPort, call, quiet); }

  HttpAnswer Change(const std::string& method, const std::string& target, std::optional<std::string> body = {}) {
    return RestChange(mSandbox, mRestPort, method, target, std::move(body));
  }

  std::string HeldListeners() const { return Held(*mPeer, kListenerType); }
  std::string HeldClusters() const { return Held(*mPeer, kClusterType); }

  Sandbox mSandbox;
  std::unique_ptr<AdsTestPeer> mPeer;

private:
  int mRestPort;
};

// REST bodies the daemon tests send.
constexpr char kClusterOne[] =
    R"({"name":"cluster-one","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1","port_value":9000}}]})";

inline std::string Route(const std::string& prefix, const std::string& cluster) {
  return R"({"route":{"cluster":")" + cluster + R"("},"match":{"prefix":")" + prefix + R"("}})";
}

inline std::string TicketRoute(const std::string& prefix, const std::string& ticket, int ticketsLimit) {
  return R"({"route":{"cluster_header":"x-envoy-ext-cluster"},"match":{"prefix":")" + prefix +
         R"("},"ticket":{"name":")" + ticket +
         R"(","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1","port_value":9001}}],)"
         R"("expire_after":600},"tickets_limit":)" +
         std::to_string(ticketsLimit) + R"(,"expirable_connections_limit":1})";
}

inline std::string VirtualHost(const std::string& name, const std::string& domain, const std::string& route) {
  return R"({"name":")" + name + R"(","domains":[")" + domain + R"("],"routes":[)" + route + "]}";
}

}  // namespace QuillTest
