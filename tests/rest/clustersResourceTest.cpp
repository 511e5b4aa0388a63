// The clusters GET through the real request handler and HTTP service.
#include "apps/quillproxy/rest/clustersResource.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/quillproxy/rest/json/clustersJson.h"
#include "tests/support/fakeAds.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/servedHandler.h"
#include "tests/support/testSupport.h"

namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;
using QuillTest::HttpAnswer;
namespace Rest = QuillProxy::Rest;
namespace Http = Ombrix::Http;

class ClustersResourceTest : public ::testing::Test {
protected:
  void SetUp() override {
    Rest::RestResources resources;
    resources.readClusters = &Rest::ClustersGetHandler;
    // A body reader as every PUT resource has one.
    resources.putClusters = [](const Rest::RestCall& call) {
      rapidjson::Document document;
      if (!Rest::ParseRequestJson(call.handler.GetLogger(), "[test PUT]", Rest::ReadRequestBody(call.request),
                                  document)) {
        Rest::SendRestError(call.response, Rest::kInvalidJson);
        return;
      }
      call.response.SetStatus(Http::ResponseCode::NoContent);
    };
    // The daemon's pool threads have 96 KB stacks; bodies are parsed on them.
    QuillTest::ServedHandlerSettings settings;
    settings.stackKb = 96;
    mServed.emplace(mAds, std::move(resources), settings);
  }

  void TearDown() override { mServed.reset(); }

  HttpAnswer Get(const std::string& target) { return mServed->Get(target); }

  bool Logged(const std::string& line) { return mCapture->Logged(line); }

  QuillTest::ScopedCapture mCapture;
  Ref<QuillTest::FakeAds> mAds = MakeRef<QuillTest::FakeAds>();
  std::optional<QuillTest::ServedHandler> mServed;
};

TEST_F(ClustersResourceTest, AnswersAllOneOrNone) {
  HttpAnswer answer = Get("/quillproxy/config/clusters/all");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"clusters":[]})");
  EXPECT_EQ(answer.Header("content-type"), "application/json");
  EXPECT_TRUE(answer.HasHeader("etag"));
  EXPECT_TRUE(Logged("[Quillproxy clusters REST GET Handler] No clusters found."));

  answer = Get("/quillproxy/config/clusters/");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"code":2,"message":"Invalid URI"})");
  EXPECT_TRUE(Logged("[Quillproxy clusters REST GET Handler] Cluster name is empty."));

  Http::Cluster cluster = QuillProxy::Json::ClusterDefaults();
  cluster.name = "/a b";
  ASSERT_TRUE(mAds->active->AddCluster(cluster));
  answer = Get("/quillproxy/config/clusters/nothere");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "");
  EXPECT_TRUE(Logged("[Quillproxy clusters REST GET Handler] Cluster nothere not found."));

  answer = Get("/quillproxy/config/clusters/%2Fa%20b?x=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"name":"/a b","type":"STATIC","connect_timeout":120,"lb_policy":"KORVAN_FIFO"})");
  answer = Get("/quillproxy/config/clusters/all");
  EXPECT_EQ(answer.body,
            R"({"clusters":[{"name":"/a b","type":"STATIC","connect_timeout":120,"lb_policy":"KORVAN_FIFO"}]})");
}

TEST_F(ClustersResourceTest, DeepOrBadlyEncodedBodiesAreInvalidJson) {
  const std::string tag = Get("/quillproxy/config/clusters/all").Header("etag");
  const std::vector<std::string> bodies{std::string(100000, '['), "{\"clusters\":[{\"name\":\"\xff\"}]}"};
  std::string current = tag;
  for (const std::string& body : bodies) {
    const HttpAnswer answer = mServed->Call(
        {"PUT", "/quillproxy/config/clusters/all", {{"Content-Type", "application/json"}, {"If-Match", current}}, body});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"code":12,"message":"Invalid json"})");
    current = Get("/quillproxy/config/clusters/all").Header("etag");
  }
  EXPECT_TRUE(Logged("[test PUT] Invalid json received: Document nested deeper than 64 levels at offset 64 (100000 bytes)"));
  EXPECT_EQ(Get("/quillproxy/config/clusters/all").status, 200);
}

TEST_F(ClustersResourceTest, NeverShowsAnInlinePrivateKey) {
  Http::Cluster cluster = QuillProxy::Json::ClusterDefaults();
  cluster.name = "tls";
  Http::CommonTlsContext common;
  common.tls_certificates = std::vector<Http::TlsCertificate>{
      {Http::DataSource(Http::Filename{"/c.pem"}), Http::DataSource(Http::InlineString{"-----BEGIN PRIVATE KEY-----"})},
      {Http::DataSource(Http::Filename{"/d.pem"}), Http::DataSource(Http::Filename{"/d.key"})}};
  Http::UpstreamTlsContext upstream;
  upstream.common_tls_context = common;
  cluster.tls_context = Http::TransportSocketConfig(upstream);
  ASSERT_TRUE(mAds->active->AddCluster(cluster));
  for (const char* target : {"/quillproxy/config/clusters/all", "/quillproxy/config/clusters/tls"}) {
    SCOPED_TRACE(target);
    const HttpAnswer answer = Get(target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.find("PRIVATE"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(R"("private_key":{"filename":"/d.key"})"), std::string::npos) << answer.body;
  }
}

}  // namespace
