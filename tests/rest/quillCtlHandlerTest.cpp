#include "apps/quillproxy/rest/quillCtlHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrix/exception.h"
#include "ombrix/system.h"
#include "tests/support/fakeAds.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/servedHandler.h"
#include "tests/support/testSupport.h"

namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;
using QuillProxy::QuillCtlHandler;
using QuillTest::FakeAds;
using QuillTest::HttpAnswer;
using QuillTest::HttpCall;
using QuillTest::ServedHandler;
using QuillTest::ServedHandlerSettings;
namespace Rest = QuillProxy::Rest;

// Records which resource ran, then answers as the real resources do.
struct ResourceLog {
  std::mutex mutex;  // guards calls
  std::vector<std::string> calls;
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.empty() ? std::string() : calls.back();
  }
};

class QuillCtlHandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Rest::RestResources resources;
    const auto answerBody = [this](const char* name) {
      return [this, name](const Rest::RestCall& call) {
        mLog.Add(std::string(name) + " " + Rest::GetResourceName(call.request, call.prefix).value_or("?"));
        Rest::SendJsonBody(call.response, "[]");
      };
    };
    resources.externalRouterLookup = answerBody("router");
    resources.ticketLookup = answerBody("ticket");
    resources.readClusters = answerBody("clusters");
    resources.putClusters = [this](const Rest::RestCall& call) {
      mLog.Add("put clusters " + Rest::GetResourceName(call.request, call.prefix).value_or("?"));
      call.handler.CommitAndReply(call, "[Quillproxy clusters REST PUT Handler] ");
    };
    resources.writeEndpoints = [this](const Rest::RestCall& call) {
      mLog.Add("write endpoints");
      call.handler.SendReloadResult(call);
    };
    resources.deleteRoutes = [](const Rest::RestCall&) { throw Ombrix::IOException("disk gone"); };

    mServed.emplace(mAds, std::move(resources), ServedHandlerSettings{"/etc/maps/default.conf", "/etc/maps"});
  }

  void TearDown() override { mServed.reset(); }

  HttpAnswer Call(const HttpCall& call) { return mServed->Call(call); }
  std::string CurrentTag() {
    const HttpAnswer answer = Call({"GET", "/quillproxy/config/clusters/all", {}, std::nullopt});
    EXPECT_TRUE(answer.HasHeader("etag"));
    return answer.Header("etag");
  }

  QuillTest::ScopedCapture mCapture;
  Ref<FakeAds> mAds = MakeRef<FakeAds>();
  ResourceLog mLog;
  std::optional<ServedHandler> mServed;
};

TEST_F(QuillCtlHandlerTest, RefusesBeforeAnyResourceRuns) {
  const std::string json = "{}";
  struct Case {
    const char* name;
    HttpCall call;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"GET of an unknown prefix", {"GET", "/nowhere", {}, std::nullopt}, 400,
       R"({"code":1,"message":"Invalid prefix"})"},
      {"GET of a prefix nobody serves", {"GET", "/quillproxy/config/listeners/all", {}, std::nullopt}, 400,
       R"({"code":1,"message":"Invalid prefix"})"},
      {"PUT body without a type", {"PUT", "/quillproxy/config/clusters/a", {}, json}, 400,
       R"({"code":3,"message":"Missing MIME type"})"},
      {"PUT body as text/json", {"PUT", "/quillproxy/config/clusters/a", {{"Content-Type", "text/json"}}, json}, 400,
       R"({"code":4,"message":"Invalid MIME type"})"},
      {"PUT with a character set, no If-Match",
       {"PUT", "/nowhere", {{"Content-Type", "application/json; charset=utf-8"}}, json}, 412, ""},
      {"PUT without body or type, no If-Match", {"PUT", "/nowhere", {}, std::nullopt}, 412, ""},
      {"PUT with a stale tag", {"PUT", "/quillproxy/config/clusters/a", {{"If-Match", "1"}}, std::nullopt}, 412, ""},
      {"DELETE without If-Match", {"DELETE", "/quillproxy/config/clusters/a", {}, std::nullopt}, 412, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = Call(c.call);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_FALSE(answer.HasHeader("etag"));
    if (!c.body.empty()) {
      EXPECT_EQ(answer.Header("content-type"), "application/json");
    }
  }
  EXPECT_EQ(mLog.Last(), "");
  EXPECT_EQ(mAds->commits.Get(), 0);
}

TEST_F(QuillCtlHandlerTest, TagMovesWithEveryChangeThatPassesTheCheck) {
  const std::string first = CurrentTag();
  EXPECT_EQ(CurrentTag(), first);

  const HttpAnswer committed = Call({"PUT",
                                     "/quillproxy/config/clusters/c%201",
                                     {{"If-Match", first}, {"Content-Type", "application/json"}},
                                     std::string("{}")});
  EXPECT_EQ(committed.status, 204);
  EXPECT_EQ(mLog.Last(), "put clusters c 1");
  const std::string second = committed.Header("etag");
  EXPECT_NE(second, first);
  EXPECT_EQ(CurrentTag(), second);

  // Another client that read the first tag is refused.
  EXPECT_EQ(Call({"PUT", "/quillproxy/config/clusters/c", {{"If-Match", first}}, std::nullopt}).status, 412);

  // Even a path that matches nothing moves the tag once the check passed;
  // the error body hides the new one.
  const HttpAnswer unknown = Call({"DELETE", "/quillproxy/config/nothing", {{"If-Match", second}}, std::nullopt});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"code":1,"message":"Invalid prefix"})");
  EXPECT_FALSE(unknown.HasHeader("etag"));
  EXPECT_NE(CurrentTag(), second);
}

TEST_F(QuillCtlHandlerTest, FailedCommitAnswersConflictWithTheControllersResult) {
  mAds->SetCommitResult({-1, "Envoy is not connected to ADS yet."});
  const HttpAnswer answer = Call({"PUT", "/quillproxy/config/clusters/c", {{"If-Match", CurrentTag()}}, std::nullopt});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"code":-1,"message":"Envoy is not connected to ADS yet."})");
  EXPECT_FALSE(answer.HasHeader("etag"));
  EXPECT_EQ(mAds->commits.Get(), 1);
  bool logged = false;
  for (const auto& record : mCapture->Records()) {
    logged |= record.level == 4 &&
              record.message ==
                  "[Quillproxy clusters REST PUT Handler] Saving proxy configuration failed! Error code = -1, "
                  "Message = Envoy is not connected to ADS yet.";
  }
  EXPECT_TRUE(logged);
}

TEST_F(QuillCtlHandlerTest, EndpointFilesSkipTheTagAndAnswerTheReload) {
  const std::string tag = CurrentTag();
  const HttpAnswer reloaded = Call({"PUT", "/quillproxy/config/endpoints/a.conf", {}, std::nullopt});
  EXPECT_EQ(reloaded.status, 204);
  EXPECT_EQ(mLog.Last(), "write endpoints");
  mAds->SetReloadResult({7, "map broken"});
  const HttpAnswer failed = Call({"PUT", "/quillproxy/config/endpoints/a.conf", {}, std::nullopt});
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.body, R"({"code":7,"message":"map broken"})");
  EXPECT_EQ(mAds->endpointReloads.Get(), 2);
  EXPECT_EQ(CurrentTag(), tag);
}

TEST_F(QuillCtlHandlerTest, PrefixesMatchTheRawTargetInTableOrder) {
  struct Case {
    const char* target;
    const char* resource;
  };
  const Case cases[] = {
      {"/clusters/https://host:443/x", "router /https://host:443/x"},
      {"/clustersmore", "router more"},
      {"/quillproxy/config/ticketsx?route=a", "ticket sx"},
      {"/quillproxy/config/clusters/list?Listener=a", "clusters list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer answer = Call({"GET", c.target, {}, std::nullopt});
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.HasHeader("etag"));
    EXPECT_EQ(mLog.Last(), c.resource);
  }
}

TEST_F(QuillCtlHandlerTest, EscapingExceptionAnswers500AndTheQueueGoesOn) {
  const HttpAnswer answer = Call({"DELETE", "/quillproxy/config/routes/r", {{"If-Match", CurrentTag()}}, std::nullopt});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"code":-1,"message":"Internal error"})");
  bool logged = false;
  for (const auto& record : mCapture->Records()) {
    logged |= record.level == 4 && record.message ==
                                       "Unhandled exception while handling a DELETE DELETE /quillproxy/config/routes/r "
                                       "request: disk gone";
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(Call({"GET", "/quillproxy/config/clusters/all", {}, std::nullopt}).status, 200);
}

TEST_F(QuillCtlHandlerTest, ClientHeadersInLogLinesAreCutShortAndEscaped) {
  // Near the header limit, with bytes a log must not carry raw.
  std::string junk;
  while (junk.size() < 16000) {
    junk += "ab\tc\xff\\ caf\xc3\xa9 ";
  }
  junk.resize(16000);
  struct Case {
    const char* name;
    HttpCall call;
    int status;
    std::string line;  // the start of the line
  };
  const std::vector<Case> cases{
      {"If-Match", {"PUT", "/quillproxy/config/clusters/a", {{"If-Match", junk}}, std::nullopt}, 412,
       "[Quillproxy REST PUT Handler] Precondition failed: requested: ab\\x09c\\xff\\x5c caf\xc3\xa9 ab"},
      {"Content-Type", {"PUT", "/quillproxy/config/clusters/a", {{"Content-Type", junk}}, std::string("{}")}, 400,
       "[Quillproxy REST PUT Handler] Invalid MIME: ab\\x09c\\xff\\x5c caf\xc3\xa9 ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.call).status, c.status);
    std::string line;
    for (const auto& record : mCapture->Records()) {
      if (record.message.rfind(c.line, 0) == 0) {
        line = record.message;
      }
    }
    ASSERT_FALSE(line.empty());
    EXPECT_LT(line.size(), 700u);
    EXPECT_NE(line.find("...(16000 bytes)"), std::string::npos) << line;
    EXPECT_EQ(line.find_first_of("\t\xff"), std::string::npos) << line;
  }
}

TEST_F(QuillCtlHandlerTest, MethodsOtherThanGetPutDeleteGet405WithAllow) {
  for (const char* method : {"POST", "HEAD", "PATCH"}) {
    SCOPED_TRACE(method);
    const HttpAnswer answer = Call({method, "/quillproxy/config/clusters/a", {}, std::nullopt});
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(answer.Header("allow"), "GET, PUT, DELETE");
  }
}

// A request the tests build by hand, for the readers of the shared helpers.
class FakeRequest final : public Ombrix::Http::Request {
public:
  FakeRequest(std::string target, int64_t announcedLength, std::string body)
      : mTarget(std::move(target)), mLength(announcedLength), mBody(std::move(body)) {}
  const std::string& GetMethod() const override { return mMethod; }
  const std::string& GetTarget() const override { return mTarget; }
  bool GetContentType(std::string&) const override { return false; }
  int64_t GetContentLength() const override { return mLength; }
  bool GetHeader(const std::string&, std::string&) const override { return false; }
  std::map<std::string, std::string> GetQueryParams() const override {
    if (mTarget.find('%') != std::string::npos) {
      throw Ombrix::InvalidArgumentException("broken query");
    }
    return {{"Listener", "l1"}, {"replace", mTarget.find("TRUE") != std::string::npos ? "TRUE" : "true"}};
  }
  std::string ToString() const override { return mMethod + " " + mTarget; }
  int64_t Read(char* buffer, size_t size) override {
    if (mOffset == mBody.size()) {
      return -1;
    }
    const size_t count = std::min(size, mBody.size() - mOffset);
    std::copy_n(mBody.data() + mOffset, count, buffer);
    mOffset += count;
    return static_cast<int64_t>(count);
  }

private:
  std::string mMethod = "PUT";
  std::string mTarget;
  int64_t mLength;
  std::string mBody;
  size_t mOffset = 0;
};

TEST(RestSupportTest, BodyReaderTrustsNoAnnouncedLength) {
  const std::string body(3000, 'x');
  for (int64_t announced : {int64_t{-1}, int64_t{0}, int64_t{3000}, int64_t{1} << 62}) {
    SCOPED_TRACE(announced);
    FakeRequest request("/x", announced, body);
    EXPECT_EQ(Rest::ReadRequestBody(request), body);
  }
}

TEST(RestSupportTest, QueryKeysMatchAnyCaseAndReplaceOnlyExactTrue) {
  const Ref<FakeRequest> plain = MakeRef<FakeRequest>("/x?listener=l1&replace=true", 0, "");
  const auto params = Rest::GetQueryParams(*plain);
  std::string value;
  EXPECT_TRUE(Rest::GetQueryParam(params, "LISTENER", value));
  EXPECT_EQ(value, "l1");
  EXPECT_FALSE(Rest::GetQueryParam(params, "route", value));
  EXPECT_TRUE(Rest::IsReplaceSet(params));
  EXPECT_FALSE(Rest::IsReplaceSet(Rest::GetQueryParams(*MakeRef<FakeRequest>("/x?replace=TRUE", 0, ""))));
  // No query, or one the request cannot read: treated alike.
  EXPECT_FALSE(Rest::GetQueryParams(*MakeRef<FakeRequest>("/x", 0, "")));
  EXPECT_FALSE(Rest::GetQueryParams(*MakeRef<FakeRequest>("/x?a=%zz", 0, "")));
}

// Query text reaches the model and Envoy's parser, which takes only valid
// UTF-8: anything else makes the query unreadable, as a broken escape does.
TEST(RestSupportTest, QueryTextThatIsNotUtf8IsUnreadable) {
  Rest::RestResources resources;
  resources.ticketLookup = [](const Rest::RestCall& call) {
    std::string domain;
    if (!Rest::GetQueryParam(Rest::GetQueryParams(call.request), "domain", domain)) {
      return Rest::SendRestError(call.response, Rest::kInvalidUri);
    }
    Rest::SendJsonBody(call.response, domain);
  };
  const ServedHandler served(MakeRef<FakeAds>(), std::move(resources));
  struct Case {
    const char* what;
    std::string query;
    std::optional<std::string> read;  // nullopt: refused with code 2
  };
  const Case cases[] = {
      {"plain text", "domain=r3.test", "r3.test"},
      {"two-byte character", "domain=caf%C3%A9.test", "caf\xc3\xa9.test"},
      {"four-byte character", "domain=%F0%9F%98%80.test", "\xf0\x9f\x98\x80.test"},
      {"lone byte FF", "domain=r3%FF.test", std::nullopt},
      {"encoded lone surrogate", "domain=%ED%A0%80", std::nullopt},
      {"overlong slash", "domain=%C0%AF", std::nullopt},
      {"overlong three-byte slash", "domain=%E0%80%AF", std::nullopt},
      {"above U+10FFFF", "domain=%F4%90%80%80", std::nullopt},
      {"cut-off character", "domain=%E2%82", std::nullopt},
      {"raw byte, not escaped", "domain=r3\xff.test", std::nullopt},
      {"another key not UTF-8", "x%FF=1&domain=r3.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer answer = served.Get("/quillproxy/config/ticket?" + c.query);
    if (c.read) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, *c.read);
    } else {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, R"({"code":2,"message":"Invalid URI"})");
    }
  }
}

TEST(RestSupportTest, SourceTypeNames) {
  using Type = Ombrix::Http::ConnectionSourceType;
  const std::pair<const char*, Type> cases[] = {
      {"ANY", Type::ANY}, {"LOCAL", Type::LOCAL}, {"SAME", Type::LOCAL}, {"local", Type::EXTERNAL}, {"", Type::EXTERNAL}};
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(Rest::SourceTypeFromName(name), type) << name;
  }
  EXPECT_STREQ(Rest::SourceTypeName(Type::EXTERNAL), "EXTERNAL");
}

TEST(RestSupportTest, ResourceNamesAreDecodedAndBrokenOnesRefused) {
  EXPECT_EQ(Rest::GetResourceName(*MakeRef<FakeRequest>("/p/a%2Fb?x=%zz", 0, ""), "/p/"), "a/b");
  EXPECT_EQ(Rest::GetResourceName(*MakeRef<FakeRequest>("/p/", 0, ""), "/p/"), "");
  EXPECT_FALSE(Rest::GetResourceName(*MakeRef<FakeRequest>("/p/%4", 0, ""), "/p/"));
}

TEST(RestSupportTest, InvalidJsonIsLoggedWithoutTheBody) {
  QuillTest::ScopedCapture capture;
  const Ombrix::Logging::Logger logger("QuillProxy", 7);
  rapidjson::Document document;
  const std::string secret = R"({"key":"-----BEGIN PRIVATE KEY-----MIIE")";
  EXPECT_FALSE(Rest::ParseRequestJson(logger, "[Quillproxy clusters REST PUT Handler]", secret, document));
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 3);
  EXPECT_EQ(records[0].message.find("PRIVATE"), std::string::npos);
  EXPECT_NE(records[0].message.find("(" + std::to_string(secret.size()) + " bytes)"), std::string::npos);

  EXPECT_TRUE(Rest::ParseRequestJson(logger, "[t]", R"({"a":[1]})", document));
  EXPECT_TRUE(document.IsObject());
  EXPECT_EQ(Rest::MakeCodeMessageBody(2, "say \"no\""), R"({"code":2,"message":"say \"no\""})");
}

}  // namespace
