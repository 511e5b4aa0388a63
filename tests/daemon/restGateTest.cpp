// The built daemon refuses, at the REST door, changes whose translation Envoy
// would refuse: a stand-in Envoy that applies the xDS API's validation rules
// rejects nothing, and each refusal leaves the next unrelated change free to
// be pushed, saved and answered 204.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/daemonTestSupport.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/envoyValidation.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/sandbox.h"

namespace {

using QuillTest::AdsTestPeer;
using QuillTest::HttpAnswer;
using QuillTest::HttpCall;
using QuillTest::ReadFile;

constexpr int kRestPort = 5493;
constexpr char kRestEndpoint[] = "127.0.0.1:5493";

class RestGateTest : public ::testing::Test {
protected:
  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
    QuillTest::ServeTestCertificate(mSandbox.Files().Path() + "/tessard");
    const std::string mapFile = mSandbox.Files().Write("endpoints.conf", "/portal local 8080 allow allow\n");
    mSandbox.Start({QUILLPROXY_BINARY, "-r", QuillTest::WriteCoreConfig(mSandbox, kRestPort, mapFile)});
    ASSERT_TRUE(WaitForRest()) << mSandbox.Stderr();
    mPeer = std::make_unique<AdsTestPeer>(QuillTest::AdsAddress(mSandbox), AdsTestPeer::Mode::kAcknowledge,
                                          [](const auto& response) { return QuillTest::FindEnvoyViolations(response); });
    mPeer->Open();
    ASSERT_TRUE(mPeer->WaitForResponses(2));
  }

  void TearDown() override {
    mPeer.reset();
    mSandbox.Signal(SIGTERM);
    EXPECT_EQ(mSandbox.WaitForExit(), 0) << mSandbox.Stderr();
  }

  bool WaitForRest() { return QuillTest::WaitForRest(mSandbox, kRestPort); }

  HttpAnswer Call(const HttpCall& call, bool mustAnswer = true) {
    HttpAnswer answer;
    QuillTest::InNetworkOf(mSandbox.Pid(), [&] {
      try {
        answer = QuillTest::HttpRoundTrip(kRestEndpoint, call);
      } catch (const std::exception& e) {
        if (mustAnswer) {
          ADD_FAILURE() << call.method << " " << call.target << ": " << e.what();
        }
      }
    });
    return answer;
  }

  HttpAnswer Put(const std::string& target, const std::optional<std::string>& body) {
    const std::string tag = Call({"GET", "/quillproxy/config/ticket?prefix=/n&uri=/n", {}, std::nullopt}).Header("etag");
    HttpCall call{"PUT", target, {{"If-Match", tag}}, body};
    if (body) {
      call.headers["Content-Type"] = "application/json";
    }
    return Call(call);
  }

  QuillTest::Sandbox mSandbox;
  std::unique_ptr<AdsTestPeer> mPeer;
};

std::string Route(const std::string& settings, const std::string& match = R"({"prefix":"/p"})",
                  const std::string& more = "") {
  return R"({"route":{"cluster":"c1")" + settings + R"(},"match":)" + match + more + "}";
}

TEST_F(RestGateTest, RefusedChangesLeaveTheNextChangeFree) {
  const std::string https = "listener=edge_https_v4&virtual_host=local_service";
  const std::string domains = "/quillproxy/config/domains/host?" + https;
  const std::string route = "/quillproxy/config/routes/route?" + https;
  ASSERT_EQ(Put("/quillproxy/config/clusters/c1?replace=false",
                R"({"name":"c1","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1","port_value":9000}}]})")
                .status,
            204);
  struct Refused {
    const char* what;
    std::string target;
    std::optional<std::string> body;
    int code;
  };
  const std::vector<Refused> cases = {
      {"CR in a domain in the query", domains + "&domain=a%0D.test", std::nullopt, 2},
      {"LF in a domain in the body", "/quillproxy/config/virtual_hosts/w?listener=edge_https_v4",
       R"({"name":"w","domains":["w\n.test"],"routes":[)" + Route("") + "]}", 12},
      {"CR in prefix_rewrite", route, Route(R"(,"prefix_rewrite":"/a\r")"), 12},
      {"LF in host_rewrite_literal", route, Route(R"(,"host_rewrite_literal":"h\n")"), 12},
      {"CR in host_redirect", route, R"({"redirect":{"host_redirect":"h\r"},"match":{"prefix":"/p"}})", 12},
      {"LF in a regex_rewrite substitution", route,
       Route(R"(,"regex_rewrite":{"pattern":"^/p","substitution":"/q\n"})"), 12},
      {"safe_regex_match [a-", route,
       Route("", R"({"prefix":"/p","headers":[{"name":"x-a","safe_regex_match":{"regex":"[a-"}}]})"), 12},
      {"regex_rewrite pattern (", route, Route(R"(,"regex_rewrite":{"pattern":"(","substitution":"/q"})"), 12},
      {"header value of 20,000 bytes", route,
       Route("", R"({"prefix":"/p"})",
             R"(,"request_headers_to_add":[{"header":{"key":"x-big","value":")" + std::string(20000, 'v') + R"("}}])"),
       12},
      {"CR and LF in a ticket name", route,
       R"({"route":{"cluster_header":"x-envoy-ext-cluster"},"match":{"prefix":"/t"},"ticket":{"name":"/tk\r\n",)"
       R"("type":"STATIC","expire_after":600},"tickets_limit":5,"expirable_connections_limit":1})",
       12},
  };
  const std::string savedFile = mSandbox.Files().File("ProxyConfiguration.json");
  int n = 0;
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string saved = ReadFile(savedFile);
    const size_t pushes = mPeer->ResponseCount();
    const HttpAnswer refused = Put(c.target, c.body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("{\"code\":" + std::to_string(c.code) + ","), std::string::npos) << refused.body;
    EXPECT_EQ(mPeer->ResponseCount(), pushes);
    EXPECT_EQ(ReadFile(savedFile), saved);
    // An unrelated change goes through: nothing of the refused one is held.
    const std::string domain = "next" + std::to_string(n++) + ".test";
    EXPECT_EQ(Put(domains + "&domain=" + domain, std::nullopt).status, 204);
    EXPECT_NE(ReadFile(savedFile).find(domain), std::string::npos);
  }
  EXPECT_EQ(mPeer->Violations(), std::vector<std::string>());
  const std::vector<AdsTestPeer::DiscoveryResponse> responses = mPeer->Responses();
  for (const char* type : {QuillTest::kClusterType, QuillTest::kListenerType}) {
    std::string last;
    for (const auto& response : responses) {
      if (response.type_url() == type) {
        last = response.version_info();
      }
    }
    EXPECT_EQ(mPeer->AcceptedVersion(type), last) << type;
  }
}

}  // namespace
