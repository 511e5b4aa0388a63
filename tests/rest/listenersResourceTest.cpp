#include "apps/quillproxy/rest/listenersResource.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/rest/json/listenerJson.h"
#include "tests/support/fakeAds.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/servedHandler.h"
#include "tests/support/testSupport.h"

namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;
using QuillTest::FakeAds;
using QuillTest::HttpAnswer;
using namespace Ombrix::Http;
namespace Rest = QuillProxy::Rest;
namespace Json = QuillProxy::Json;

constexpr char kSecretKey[] = "-----BEGIN PRIVATE KEY-----secret";

// The listeners GET through the real handler and HTTP service.
class ListenersResourceTest : public ::testing::Test {
protected:
  void SetUp() override {
    Rest::RestResources resources;
    resources.readListeners = &Rest::ReadListeners;
    mServed.emplace(mAds, std::move(resources));
  }

  void TearDown() override { mServed.reset(); }

  HttpAnswer Get(const std::string& target) { return mServed->Get(target); }

  // The built-in edge listeners, one of them holding a key inline.
  void AddListeners() {
    QuillProxy::ADS::HostFamilies host;
    host.ipv4Bound = true;
    host.ipv6Bound = false;
    host.resolveLocalhost = [](int) { return QuillProxy::ADS::LocalhostAddresses{}; };
    QuillProxy::ADS::AddBuiltinListeners(80, 443, mAds->active, {}, std::nullopt, 549, host);
    Listener withKey("keyed", SocketAddress{SocketProtocol::TCP, "127.0.0.1", 8443}, {}, {});
    FilterChain chain;
    CommonTlsContext common;
    TlsCertificate certificate;
    certificate.certificate_chain = DataSource(InlineString{"-----BEGIN CERTIFICATE-----"});
    certificate.private_key = DataSource(InlineString{kSecretKey});
    common.tls_certificates = std::vector<TlsCertificate>{certificate};
    chain.tls_context = TransportSocketConfig(DownstreamTlsContext{common});
    chain.filters.push_back({"envoy.filters.network.sni_cluster", SniClusterFilter{}});
    withKey.filter_chains.push_back(std::move(chain));
    ASSERT_TRUE(mAds->active->AddListener(std::move(withKey)));
  }

  bool Logged(const std::string& line) const { return mCapture->Logged(line); }

  QuillTest::ScopedCapture mCapture;
  Ref<FakeAds> mAds = MakeRef<FakeAds>();
  std::optional<QuillTest::ServedHandler> mServed;
};

std::string ExpectedAll(const ListenerMap& listeners) {
  return Json::WriteJson(Json::PrivateKeys::kLeaveOutInline, [&](Json::JsonWriter& writer) {
    writer.StartObject();
    Json::ListenersToJson(writer, listeners);
    writer.EndObject();
  });
}

TEST_F(ListenersResourceTest, AnswersByName) {
  AddListeners();
  const ListenerMap listeners = mAds->active->GetListeners();
  ASSERT_GT(listeners.size(), 2u);
  const Listener edge = mAds->active->GetListener("edge_http_v4");
  ASSERT_FALSE(edge.IsEmpty());

  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases{
      {"all", "/quillproxy/config/listeners/all", 200, ExpectedAll(listeners), ""},
      {"one name", "/quillproxy/config/listeners/edge_http_v4", 200,
       Json::WriteJson(Json::PrivateKeys::kLeaveOutInline,
                       [&](Json::JsonWriter& writer) { Json::ListenerToJson(writer, edge); }),
       ""},
      {"an escaped name", "/quillproxy/config/listeners/edge%5Fhttp%5Fv4", 200,
       Json::WriteJson(Json::PrivateKeys::kLeaveOutInline,
                       [&](Json::JsonWriter& writer) { Json::ListenerToJson(writer, edge); }),
       ""},
      {"an unknown name", "/quillproxy/config/listeners/nowhere", 404, "",
       "[Quillproxy listeners REST GET Handler] Listener nowhere not found."},
      {"an empty name", "/quillproxy/config/listeners/", 400, R"({"code":2,"message":"Invalid URI"})",
       "[Quillproxy listeners REST GET Handler] Listener name is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = Get(c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // Only a JSON error body takes the tag away.
    EXPECT_EQ(answer.HasHeader("etag"), c.status != 400);
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.line)) << c.line;
    }
    EXPECT_EQ(answer.body.find("secret"), std::string::npos);
  }
}

TEST_F(ListenersResourceTest, InlinePrivateKeysAreNeverAnswered) {
  AddListeners();
  for (const char* target : {"/quillproxy/config/listeners/all", "/quillproxy/config/listeners/keyed"}) {
    SCOPED_TRACE(target);
    const HttpAnswer answer = Get(target);
    ASSERT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << answer.body;
  }
}

TEST_F(ListenersResourceTest, AllOfNothingIsAnEmptyList) {
  const HttpAnswer answer = Get("/quillproxy/config/listeners/all");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"listeners":[]})");
  EXPECT_TRUE(Logged("[Quillproxy listeners REST GET Handler] No listeners found."));
}

}  // namespace
