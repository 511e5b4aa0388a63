/*
 * These tests drive the endpoints-file REST handler through a real loopback server and check each
 * answer's status, body and ETag header, the files left on disk, and the reload count kept by
 * FakeAds. The fixture builds a temporary map directory and creates one lazily built
 * ServedEndpoints over it; rows with missing set-up bring their own instance. LockedFolder makes
 * writes fail on purpose. A forked child writer is killed mid-write to check that the target file
 * stays whole. The last tests call the name check and the token quoting directly, reading quoted
 * tokens back through the map tokenizer.
 */
#include "apps/quillproxy/rest/endpointFileResource.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/quillproxy/endpoints/mappingParser.h"
#include "apps/quillproxy/rest/endpointFileLines.h"
#include "tests/support/fakeAds.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/sandbox.h"
#include "tests/support/servedHandler.h"
#include "tests/support/testSupport.h"

namespace {

using Ombrix::MakeRef;
using Ombrix::Ref;
using QuillTest::FakeAds;
using QuillTest::HttpAnswer;
using QuillTest::HttpCall;
using QuillTest::ReadFile;
using QuillTest::TempDir;
namespace Rest = QuillProxy::Rest;

// Every request path is this prefix followed by a file name; "all" lists the directory and
// "default" names the default file, as the tests below show.
constexpr char kPrefix[] = "/quillproxy/config/endpoints/";
// Only PUTs carry this header; the row that sends a PUT without it and without a body expects 400.
const std::map<std::string, std::string> kJsonType{{"Content-Type", "application/json"}};

// Builds the JSON error body the handler answers with; the message is pasted in unescaped, so it
// holds only plain text. For example, Error(9, "Invalid endpoints file") gives
// {"code":9,"message":"Invalid endpoints file"}.
std::string Error(int code, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("})";
}
// Expected body for every refusal of a name, a body or a directory in these tests.
const std::string kInvalidFile = Error(9, "Invalid endpoints file");

// stat succeeds for files and folders alike, so this only tells whether something is at the path.
bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The real handler with the daemon's resources, served on a loopback port;
// calls name a file below the endpoints prefix.
class ServedEndpoints {
public:
  // The braced triple is default file, directory and log level; an empty string leaves that part
  // unset, as the noDefault and noDirectory rows use. The crash test lowers the log level to quiet
  // the child.
  ServedEndpoints(const Ref<FakeAds>& ads, const std::string& defaultFile, const std::string& directory,
                  int logLevel = 7)
      : mServed(ads, Rest::StandardResources(Ombrix::System::GetSystemFactory()),
                {defaultFile, directory, logLevel}) {}

  HttpAnswer Call(const HttpCall& call) const { return mServed.Call(call); }
  // GET and DELETE send neither headers nor a body; the optional body stays empty.
  HttpAnswer Get(const std::string& name) const { return Call({"GET", kPrefix + name, {}, std::nullopt}); }
  HttpAnswer Put(const std::string& name, const std::string& body) const {
    return Call({"PUT", kPrefix + name, kJsonType, body});
  }
  HttpAnswer Delete(const std::string& name) const { return Call({"DELETE", kPrefix + name, {}, std::nullopt}); }

private:
  QuillTest::ServedHandler mServed;
};

// A folder whose entries cannot be created or removed, also by root: the
// immutable flag for root, plain permissions otherwise.
class LockedFolder {
public:
  // A non-root process is stopped by clearing write permission, but root ignores permissions, so
  // it needs the immutable flag instead. mLocked records success, so the destructor undoes only a
  // lock that was really set.
  explicit LockedFolder(std::string path) : mPath(std::move(path)) {
    if (::geteuid() != 0) {
      mLocked = ::chmod(mPath.c_str(), 0555) == 0;
      return;
    }
    mLocked = SetImmutable(true);
  }
  // Restores mode 0755 rather than the mode seen before; the results of both undo paths are
  // ignored.
  ~LockedFolder() {
    if (mLocked) {
      ::geteuid() == 0 ? SetImmutable(false) : ::chmod(mPath.c_str(), 0755) == 0;
    }
  }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  bool IsLocked() const { return mLocked; }

private:
  // Reads the current flags first so that only the immutable bit changes and the others are kept.
  // The ioctl fails on file systems without these flags; this then returns false and the test
  // skips. The descriptor is closed on every path after a successful open.
  bool SetImmutable(bool on) {
    const int fd = ::open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // If reading the flags failed, the set is not attempted and the result stays false.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  const std::string mPath;
  bool mLocked = false;
};

// Default file and map directory in a temporary folder: the default file
// lies in the directory, beside one more map file, a sub-folder named like a
// map file and a file that is no map file.
class EndpointFileResourceTest : public ::testing::Test {
protected:
  // main.conf is the default file. notes.txt has the wrong suffix, and sub.conf is a folder.
  // ProxyConfiguration.json lies outside the map directory; the refusal test checks at the end
  // that it still reads "{}".
  void SetUp() override {
    mDefaultFile = mTemp.Write("maps/main.conf", "/main local 8080 allow allow\n");
    mOther = mTemp.Write("maps/a.conf", "# a\n/a remote a.test:443 reject allow\n");
    mTemp.Write("maps/notes.txt", "not a map\n");
    mTemp.Write("maps/sub.conf/inside", "keep\n");
    mTemp.Write("ProxyConfiguration.json", "{}");
  }

  std::string Directory() const { return mTemp.File("maps"); }

  // Collects log records for the test's lifetime; tests scan them through mCapture->Records().
  QuillTest::ScopedCapture mCapture;
  TempDir mTemp;
  std::string mDefaultFile;
  std::string mOther;
  // Each test gets a fresh FakeAds, so its endpointReloads count starts at zero.
  Ref<FakeAds> mAds = MakeRef<FakeAds>();
  // Built after SetUp has made the folders; the directory without its "/".
  std::optional<ServedEndpoints> mServed;
  // Later calls reuse the same instance, so reload counts and on-disk changes add up across calls
  // in one test.
  const ServedEndpoints& Served() {
    if (!mServed) {
      mServed.emplace(mAds, mDefaultFile, Directory());
    }
    return *mServed;
  }
};

// Each row names a request, a server with missing set-up or null for the fixture's, and the
// expected status and body. After all rows, nothing was reloaded and no file changed.
TEST_F(EndpointFileResourceTest, RefusalsAnswerAsTheirRowSays) {
  // An empty default path and an empty directory stand for a daemon set up without them.
  ServedEndpoints noDefault(mAds, "", Directory());
  ServedEndpoints noDirectory(mAds, mDefaultFile, "");
  const std::string image = R"({"file_content":[{"comment":"x"}]})";
  // %00 decodes to a NUL inside the name; the whole name must be refused, not read up to the NUL.
  const std::string badName = "ProxyConfiguration.json%00.conf";
  struct Case {
    const char* what;
    const ServedEndpoints* served;  // null: the daemon's set-up
    HttpCall call;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      // Names.
      {"GET empty name", nullptr, {"GET", kPrefix, {}, std::nullopt}, 400, kInvalidFile},
      {"PUT empty name", nullptr, {"PUT", kPrefix, kJsonType, image}, 400, kInvalidFile},
      {"DELETE empty name", nullptr, {"DELETE", kPrefix, {}, std::nullopt}, 400, kInvalidFile},
      {"PUT all", nullptr, {"PUT", std::string(kPrefix) + "all", kJsonType, image}, 405, ""},
      {"DELETE all", nullptr, {"DELETE", std::string(kPrefix) + "all", {}, std::nullopt}, 405, ""},
      {"GET four characters", nullptr, {"GET", std::string(kPrefix) + "ab.c", {}, std::nullopt}, 400, kInvalidFile},
      {"GET encoded slash", nullptr, {"GET", std::string(kPrefix) + "..%2Fa.conf", {}, std::nullopt}, 400,
       kInvalidFile},
      {"GET dots", nullptr, {"GET", std::string(kPrefix) + "..", {}, std::nullopt}, 400, kInvalidFile},
      {"GET broken escape", nullptr, {"GET", std::string(kPrefix) + "a%4.conf", {}, std::nullopt}, 400,
       kInvalidFile},
      {"GET NUL", nullptr, {"GET", kPrefix + badName, {}, std::nullopt}, 400, kInvalidFile},
      {"PUT NUL", nullptr, {"PUT", kPrefix + badName, kJsonType, image}, 400, kInvalidFile},
      {"DELETE NUL", nullptr, {"DELETE", kPrefix + badName, {}, std::nullopt}, 400, kInvalidFile},
      {"PUT line feed", nullptr, {"PUT", std::string(kPrefix) + "x%0A.conf", kJsonType, image}, 400, kInvalidFile},
      {"DELETE tab", nullptr, {"DELETE", std::string(kPrefix) + "a%09.conf", {}, std::nullopt}, 400, kInvalidFile},
      // Missing set-up.
      {"GET default unset", &noDefault, {"GET", std::string(kPrefix) + "default", {}, std::nullopt}, 404, ""},
      {"PUT default unset", &noDefault, {"PUT", std::string(kPrefix) + "default", kJsonType, image}, 404, ""},
      {"DELETE default unset", &noDefault, {"DELETE", std::string(kPrefix) + "default", {}, std::nullopt}, 404, ""},
      {"GET all without directory", &noDirectory, {"GET", std::string(kPrefix) + "all", {}, std::nullopt}, 204, ""},
      {"GET without directory", &noDirectory, {"GET", std::string(kPrefix) + "a.conf", {}, std::nullopt}, 404, ""},
      {"PUT without directory", &noDirectory, {"PUT", std::string(kPrefix) + "a.conf", kJsonType, image}, 400,
       kInvalidFile},
      {"DELETE without directory", &noDirectory, {"DELETE", std::string(kPrefix) + "a.conf", {}, std::nullopt},
       404, ""},
      // Files.
      {"GET missing", nullptr, {"GET", std::string(kPrefix) + "gone.conf", {}, std::nullopt}, 404, ""},
      {"DELETE missing", nullptr, {"DELETE", std::string(kPrefix) + "gone.conf", {}, std::nullopt}, 404, ""},
      {"GET directory", nullptr, {"GET", std::string(kPrefix) + "sub.conf", {}, std::nullopt}, 400, kInvalidFile},
      {"PUT directory", nullptr, {"PUT", std::string(kPrefix) + "sub.conf", kJsonType, image}, 400, kInvalidFile},
      {"DELETE directory", nullptr, {"DELETE", std::string(kPrefix) + "sub.conf", {}, std::nullopt}, 400,
       kInvalidFile},
      // Bodies.
      {"PUT without body or type", nullptr, {"PUT", std::string(kPrefix) + "new.conf", {}, std::nullopt}, 400,
       kInvalidFile},
      {"PUT not JSON", nullptr, {"PUT", std::string(kPrefix) + "new.conf", kJsonType, "{\"file_content\":["}, 400,
       kInvalidFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows with a null server use the fixture's lazily built one.
    const ServedEndpoints& served = c.served != nullptr ? *c.served : Served();
    const HttpAnswer answer = served.Call(c.call);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // An ETag is expected only on a GET answered with an empty body, such as the 404 and 204 rows.
    // No PUT or DELETE carries one, and neither does any answer with an error body.
    if (c.call.method != "GET" || !c.body.empty()) {
      EXPECT_FALSE(answer.HasHeader("etag"));
    } else {
      EXPECT_TRUE(answer.HasHeader("etag"));
    }
  }
  // None of the refused rows reached a reload.
  EXPECT_EQ(mAds->endpointReloads.Get(), 0);
  // Nothing was written, removed or created.
  EXPECT_EQ(ReadFile(mTemp.File("ProxyConfiguration.json")), "{}");
  EXPECT_EQ(ReadFile(mTemp.File("maps/sub.conf/inside")), "keep\n");
  EXPECT_EQ(ReadFile(mDefaultFile), "/main local 8080 allow allow\n");
  EXPECT_FALSE(Exists(mTemp.File("maps/new.conf")));
  // The line-feed row must not have created a file whose name holds the decoded line feed.
  EXPECT_FALSE(Exists(mTemp.File("maps/x\n.conf")));
}

// Each body is refused with 400 and leaves a.conf and the reload count unchanged. Two more bodies
// carry a distinctive server value: one has an unknown member after it, the other is cut-off JSON.
// No log record may contain that value, yet one record must explain the first refusal by line and
// member.
TEST_F(EndpointFileResourceTest, ImagesThatAreNotMapFilesAreRefusedWithoutLoggingThem) {
  const std::vector<std::string> bodies{
      R"([])",
      R"({"file_content":{}})",
      R"({"content":[]})",
      R"({"file_content":[1]})",
      R"({"file_content":[{"comment":"a","x":"b"}]})",
      R"({"file_content":[{"comment":5}]})",
      R"({"file_content":[{"remark":"a"}]})",
      R"({"file_content":[{"endpoint":"a local 80"}]})",
      R"({"file_content":[{"endpoint":{"port":"80"}}]})",
      R"({"file_content":[{"endpoint":{"mapping_type":"Local"}}]})",
      R"({"file_content":[{"endpoint":{"mapping_type":"http2:remote"}}]})",
      R"({"file_content":[{"endpoint":{"mapping_type":""}}]})",
      R"({"file_content":[{"endpoint":{"http_connect_action":"deny"}}]})",
      R"({"file_content":[{"endpoint":{"https_connect_action":"ALLOW"}}]})",
      // Not strings.
      R"({"file_content":[{"endpoint":{"server_uri":8080}}]})",
      R"({"file_content":[{"endpoint":{"proxy_uri":null}}]})",
      // Line breaks and other control characters would add lines nobody checked.
      R"({"file_content":[{"comment":"x\n/evil local 1 allow allow"}]})",
      R"({"file_content":[{"endpoint":{"proxy_uri":"/a\r\n/evil"}}]})",
      R"({"file_content":[{"endpoint":{"thumbprint":"ab\u0000cd"}}]})",
      R"({"file_content":[{"endpoint":{"server_uri":"80\t90"}}]})",
      R"({"file_content":[{},{"comment\u0000":"x"}]})",
      // Lone UTF-16 surrogates: no text of the file could hold them.
      R"({"file_content":[{"comment":"a\udc00"}]})",
      R"({"file_content":[{"endpoint":{"proxy_uri":"/a\ud800"}}]})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // Every body targets the existing a.conf, so a wrongly accepted body would show in its
    // content.
    const HttpAnswer answer = Served().Put("a.conf", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, kInvalidFile);
  }
  EXPECT_EQ(ReadFile(mOther), "# a\n/a remote a.test:443 reject allow\n");
  EXPECT_EQ(mAds->endpointReloads.Get(), 0);

  const std::string secret = "s3cr3t-upstream.example";
  // The first body fails on the unknown member "x" after the server value; the second is
  // unterminated JSON holding the value as a bare string.
  for (const std::string& body : {"{\"file_content\":[{\"endpoint\":{\"server_uri\":\"" + secret + "\",\"x\":\"\"}}]}",
                                  "{\"file_content\":[\"" + secret + "\""}) {
    EXPECT_EQ(Served().Put("a.conf", body).status, 400);
  }
  bool explained = false;
  for (const auto& record : mCapture->Records()) {
    EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    // find(...) == 0 means the record starts with this text; more may follow it.
    explained = explained || record.message.find("[Quillproxy endpoints REST PUT Handler] Invalid endpoints file "
                                                 "content: line 1: unknown endpoint member \"x\"") == 0;
  }
  EXPECT_TRUE(explained);
}

// The listing holds only regular files named like map files, in byte order: ".conf" comes before
// "a.conf" because '.' sorts below 'a'. b.CONF, c.conf.bak, notes.txt and the sub.conf folder are
// left out. A directory holding only folders, or a missing one, answers 404; an unset directory
// answers 204 instead.
TEST_F(EndpointFileResourceTest, ListsValidRegularFilesInNameOrder) {
  mTemp.Write("maps/.conf", "");
  mTemp.Write("maps/b.CONF", "");
  mTemp.Write("maps/c.conf.bak", "");
  const HttpAnswer answer = Served().Get("all");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("content-type"), "application/json");
  EXPECT_TRUE(answer.HasHeader("etag"));
  EXPECT_EQ(answer.body, R"({"endpoints":["/quillproxy/config/endpoints/.conf","/quillproxy/config/endpoints/)"
                         R"(a.conf","/quillproxy/config/endpoints/main.conf"]})");

  // Writing below empty/sub.conf creates sub.conf as a folder, so the directory holds no file at
  // all.
  mTemp.Write("empty/sub.conf/x", "");
  ServedEndpoints onlyFolders(mAds, mDefaultFile, mTemp.File("empty"));
  EXPECT_EQ(onlyFolders.Get("all").status, 404);
  ServedEndpoints missing(mAds, mDefaultFile, mTemp.File("missing"));
  EXPECT_EQ(missing.Get("all").status, 404);
}

// The expected body shows what reading keeps. Blank and whitespace-only lines become {}, and
// comments keep their text after '#'. Quoted pieces join, so "80"81 becomes 8081. A trailing
// comment and a final \r are dropped. The lines left out are short or long ones, an unclosed
// quote, an unknown action or an unknown mapping type.
TEST_F(EndpointFileResourceTest, ReadShowsOnlyTheLinesOfTheImage) {
  mTemp.Write("maps/read.conf",
              "\n"
              "   \t\r\n"
              "  # indented comment  \n"
              "#\n"
              "/three local 8080\n"
              "/h2 http2:remote h.test:443 allow allow\n"
              "/trail local 8081 reject allow   # why\n"
              "'/my app' local \"80\"81 allow request 'ab cd'\n"
              "/open local 80 allow 'allow\n"
              "/seven local 80 allow allow t extra\n"
              "/bad local 80 allow maybe\n"
              "/crlf found www.test:443 allow redirect\r\n"
              "/last permanent x.test:443 allow allow");
  const HttpAnswer answer = Served().Get("read.conf");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.HasHeader("etag"));
  EXPECT_EQ(answer.body,
            R"({"file_content":[{},{},{"comment":" indented comment  "},{"comment":""},)"
            R"({"endpoint":{"proxy_uri":"/trail","mapping_type":"local","server_uri":"8081",)"
            R"("http_connect_action":"reject","https_connect_action":"allow"}},)"
            R"({"endpoint":{"proxy_uri":"/my app","mapping_type":"local","server_uri":"8081",)"
            R"("http_connect_action":"allow","https_connect_action":"request","thumbprint":"ab cd"}},)"
            R"({"endpoint":{"proxy_uri":"/crlf","mapping_type":"found","server_uri":"www.test:443",)"
            R"("http_connect_action":"allow","https_connect_action":"redirect"}},)"
            R"({"endpoint":{"proxy_uri":"/last","mapping_type":"permanent","server_uri":"x.test:443",)"
            R"("http_connect_action":"allow","https_connect_action":"allow"}}]})");

  // The name "default" reads the configured default file.
  EXPECT_EQ(Served().Get("default").body,
            R"({"file_content":[{"endpoint":{"proxy_uri":"/main","mapping_type":"local","server_uri":"8080",)"
            R"("http_connect_action":"allow","https_connect_action":"allow"}}]})");
  // Reads never trigger a reload.
  EXPECT_EQ(mAds->endpointReloads.Get(), 0);
}

// A PUT writes one line per entry. Tokens that would split, vanish or read as a comment are
// quoted. The new file gets mode 0644 with no ".new" sibling left behind, and reading it back
// yields the identical image.
TEST_F(EndpointFileResourceTest, WrittenImagesReadBackTheSame) {
  // Every member; tokens the tokenizer would split, drop or take for a
  // comment; empty tokens.
  const std::string image =
      R"({"file_content":[{},{"comment":" keep # this "},{"comment":""},)"
      R"({"endpoint":{"proxy_uri":"/a","mapping_type":"remotessl","server_uri":"h.test:443",)"
      R"("http_connect_action":"reject","https_connect_action":"allow","thumbprint":"AB:cd"}},)"
      R"({"endpoint":{"proxy_uri":"/my app","mapping_type":"local","server_uri":"",)"
      R"("http_connect_action":"allow","https_connect_action":"request","thumbprint":"it's \"x\""}},)"
      R"({"endpoint":{"proxy_uri":"#not-a-comment","mapping_type":"tcpforward","server_uri":"80#81",)"
      R"("http_connect_action":"redirect","https_connect_action":"allow"}}]})";
  const HttpAnswer put = Served().Put("new.conf", image);
  EXPECT_EQ(put.status, 204);
  // As in the refusal table, only GETs carry an ETag.
  EXPECT_FALSE(put.HasHeader("etag"));
  // One successful write makes exactly one reload.
  EXPECT_EQ(mAds->endpointReloads.Get(), 1);
  // A comment is written as '#' plus its text. The value it's "x" becomes "it's " in double
  // quotes, then '"', then "x" in double quotes, then '"', and the tokenizer joins these pieces.
  EXPECT_EQ(ReadFile(mTemp.File("maps/new.conf")),
            "\n"
            "# keep # this \n"
            "#\n"
            "/a remotessl h.test:443 reject allow AB:cd\n"
            "\"/my app\" local \"\" allow request \"it's \"'\"'\"x\"'\"'\n"
            "\"#not-a-comment\" tcpforward 80#81 redirect allow\n");
  struct stat status {};
  ASSERT_EQ(::stat(mTemp.File("maps/new.conf").c_str(), &status), 0);
  // The mask drops the file-type bits and keeps permission and special bits.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_FALSE(Exists(mTemp.File("maps/new.conf.new")));

  const HttpAnswer read = Served().Get("new.conf");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, image);
  // A "comment" of null is an empty comment.
  EXPECT_EQ(Served().Put("new.conf", R"({"file_content":[{"comment":null},{}],"other":1})").status, 204);
  // The null comment became "#", the empty object an empty line, and the unknown top-level member
  // "other" was ignored.
  EXPECT_EQ(ReadFile(mTemp.File("maps/new.conf")), "#\n\n");
}

TEST_F(EndpointFileResourceTest, AbsentTokensStayInTheirPlace) {
  // Unquoted, the empty HTTP action would vanish and the HTTPS one take its
  // place; quoted, the map reader refuses the line instead.
  EXPECT_EQ(Served().Put("a.conf", R"({"file_content":[{"endpoint":{"proxy_uri":"/a","mapping_type":"local",)"
                                   R"("server_uri":"8080","https_connect_action":"reject"}}]})")
                .status,
            204);
  // The written line keeps the empty HTTP action as "" in position four, yet ParseMappingLine
  // throws on it, so the daemon refuses the line rather than misreading it.
  const std::string text = ReadFile(mOther);
  EXPECT_EQ(text, "/a local 8080 \"\" reject\n");
  std::vector<std::string> tokens;
  EXPECT_EQ(QuillProxy::TokenizeLine(text, 1, tokens), 5u);
  EXPECT_EQ(tokens[3], "");
  EXPECT_EQ(tokens[4], "reject");
  QuillProxy::Mapping mapping;
  const Ombrix::Logging::Logger logger("test", 7);
  EXPECT_THROW(QuillProxy::ParseMappingLine(text, 1, mapping, logger), QuillProxy::InvalidConnectAllowException);

  EXPECT_EQ(Served().Put("a.conf", R"({"file_content":[{"endpoint":{}}]})").status, 204);
  // An endpoint with no members writes five empty quoted tokens; reading the file back leaves that
  // line out of the image.
  EXPECT_EQ(ReadFile(mOther), "\"\" \"\" \"\" \"\" \"\"\n");
  EXPECT_EQ(Served().Get("a.conf").body, R"({"file_content":[]})");

  // An empty image truncates the file to nothing rather than removing it.
  EXPECT_EQ(Served().Put("a.conf", R"({"file_content":[]})").status, 204);
  EXPECT_EQ(ReadFile(mOther), "");
  // Three successful PUTs, three reloads.
  EXPECT_EQ(mAds->endpointReloads.Get(), 3);
}

// Deleting an ordinary map file removes it. Deleting the default file, by "default" or by its own
// name, empties it but keeps it in place. Each delete reloads once, and no ".new" or ".old"
// sibling remains.
TEST_F(EndpointFileResourceTest, DeleteRemovesAFileAndEmptiesTheDefaultOne) {
  const HttpAnswer removed = Served().Delete("a.conf");
  EXPECT_EQ(removed.status, 204);
  EXPECT_FALSE(removed.HasHeader("etag"));
  EXPECT_FALSE(Exists(mOther));
  EXPECT_EQ(mAds->endpointReloads.Get(), 1);

  // The default is refilled before each delete, so emptying is seen under both names.
  for (const std::string name : {"default", "main.conf"}) {
    SCOPED_TRACE(name);
    mTemp.Write("maps/main.conf", "/main local 8080\n");
    EXPECT_EQ(Served().Delete(name).status, 204);
    EXPECT_TRUE(Exists(mDefaultFile));
    EXPECT_EQ(ReadFile(mDefaultFile), "");
  }
  EXPECT_EQ(mAds->endpointReloads.Get(), 3);
  EXPECT_EQ(QuillTest::ReadFile(mTemp.File("maps/sub.conf/inside")), "keep\n");
  EXPECT_FALSE(Exists(mDefaultFile + ".new"));
  EXPECT_FALSE(Exists(mDefaultFile + ".old"));
}

// The reload result's code and message come back in a 409 body. The write or removal already done
// on disk is kept, not rolled back.
TEST_F(EndpointFileResourceTest, ReloadFailureIsAnsweredAndTheChangeStays) {
  mAds->SetReloadResult({-1, "Envoy is not connected to ADS yet."});
  const HttpAnswer put = Served().Put("a.conf", R"({"file_content":[{"comment":"changed"}]})");
  EXPECT_EQ(put.status, 409);
  EXPECT_EQ(put.body, Error(-1, "Envoy is not connected to ADS yet."));
  EXPECT_EQ(ReadFile(mOther), "#changed\n");
  const HttpAnswer removed = Served().Delete("a.conf");
  EXPECT_EQ(removed.status, 409);
  EXPECT_FALSE(Exists(mOther));
}

// With the folder locked, removing and emptying answer code 8 and writing answers code 7. Every
// file keeps its content and no reload happens.
TEST_F(EndpointFileResourceTest, FailedWriteOrDeleteKeepsTheFileAndDoesNotReload) {
  const LockedFolder locked(Directory());
  // If the lock could not be set, for example on a file system without the flag, strict runs fail
  // and others skip.
  if (!locked.IsLocked()) {
    if (QuillTest::StrictTests()) {
      FAIL() << "cannot lock " << Directory();
    }
    GTEST_SKIP() << "cannot lock " << Directory();
  }
  const HttpAnswer removed = Served().Delete("a.conf");
  EXPECT_EQ(removed.status, 400);
  EXPECT_EQ(removed.body, Error(8, "Delete file failed"));
  EXPECT_EQ(ReadFile(mOther), "# a\n/a remote a.test:443 reject allow\n");

  const HttpAnswer emptied = Served().Delete("default");
  EXPECT_EQ(emptied.body, Error(8, "Delete file failed"));
  const HttpAnswer written = Served().Put("a.conf", R"({"file_content":[]})");
  EXPECT_EQ(written.status, 400);
  EXPECT_EQ(written.body, Error(7, "Create file failed"));
  EXPECT_EQ(ReadFile(mOther), "# a\n/a remote a.test:443 reject allow\n");
  EXPECT_EQ(ReadFile(mDefaultFile), "/main local 8080 allow allow\n");
  EXPECT_EQ(mAds->endpointReloads.Get(), 0);
}

// A child serves PUTs of the default file to itself, alternating two images,
// and is killed at random moments: the path always holds one whole file.
TEST(EndpointFileCrashTest, KilledWriterLeavesTheOldOrTheNewFile) {
  TempDir temp;
  const std::string path = temp.Write("endpoints.conf", "");
  std::string images[2];
  std::string texts[2];
  // Builds two images of 3000 endpoint lines that differ only in their /v0 or /v1 prefix. A torn
  // or mixed file therefore matches neither text, while texts[] hold the exact bytes a successful
  // PUT writes.
  for (int version = 0; version < 2; ++version) {
    images[version] = R"({"file_content":[)";
    for (int line = 0; line < 3000; ++line) {
      const std::string url = "/v" + std::to_string(version) + "/" + std::to_string(line);
      images[version] += std::string(line == 0 ? "" : ",") + R"({"endpoint":{"proxy_uri":")" + url +
                         R"(","mapping_type":"local","server_uri":"8080","http_connect_action":"allow",)"
                         R"("https_connect_action":"allow"}})";
      texts[version] += url + " local 8080 allow allow\n";
    }
    images[version] += "]}";
  }
  // The file starts as the first version, so a kill before any rename still leaves a valid text.
  temp.Write("endpoints.conf", texts[0]);

  // The seed is drawn at random but printed through SCOPED_TRACE, so a failing run can be
  // replayed.
  std::mt19937 random(std::random_device{}());
  const unsigned seed = random();
  SCOPED_TRACE("seed " + std::to_string(seed));
  random.seed(seed);
  int interrupted = 0;  // kills that left a half-made sibling behind
  for (int round = 0; round < 30; ++round) {
    int ready[2];
    // The child writes one byte per PUT answered 204, and the parent paces the kill by these
    // bytes.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child starts at put = round, so the image it writes first alternates between rounds. It
    // exits 2 on a failed PUT or pipe write and 3 on an exception; otherwise it runs until killed,
    // so any exit that is not a signal fails the round.
    if (child == 0) {
      ::close(ready[0]);
      try {
        const ServedEndpoints served(MakeRef<FakeAds>(), path, "", Ombrix::Logging::kError);
        for (size_t put = round;; ++put) {
          if (served.Put("default", images[put % 2]).status != 204 || ::write(ready[1], "x", 1) != 1) {
            ::_exit(2);
          }
        }
      } catch (...) {
        ::_exit(3);
      }
    }
    ::close(ready[1]);
    // Two PUTs done time one; the kill then falls anywhere in a later one,
    // or, every other round, while the new file is being written.
    char done = 0;
    // The time between the first and second byte measures one PUT.
    const bool first = ::read(ready[0], &done, 1) == 1;
    const auto start = std::chrono::steady_clock::now();
    const bool second = first && ::read(ready[0], &done, 1) == 1;
    const auto onePut = std::chrono::steady_clock::now() - start;
    // Even rounds sleep a random 0 to onePut microseconds, so the kill lands somewhere in a later
    // PUT. Odd rounds busy-wait until the ".new" sibling appears or kPatience passes, then add up
    // to 199 microseconds to aim at the write itself.
    if (round % 2 == 0) {
      const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(onePut).count();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (microseconds + 1)));
    } else {
      const auto giveUp = std::chrono::steady_clock::now() + QuillTest::kPatience;
      while (second && !Exists(path + ".new") && std::chrono::steady_clock::now() < giveUp) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    // second is false when the child stopped before finishing two PUTs.
    ASSERT_TRUE(second) << "the child ended with status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with status " << status;
    const std::string content = ReadFile(path);
    // Only the size is printed, since the content runs to thousands of lines.
    ASSERT_TRUE(content == texts[0] || content == texts[1]) << "round " << round << ": " << content.size();
    // Counts the rounds where the sibling exists after the kill.
    interrupted += Exists(path + ".new") ? 1 : 0;
  }
  // Some kills met a write in progress.
  EXPECT_GT(interrupted, 0);
}

TEST(EndpointFileLinesTest, FileNames) {
  // The stem may be empty, may begin with dots and may hold a space; only the exact lowercase
  // ".conf" suffix is accepted.
  for (const char* name : {".conf", "..x.conf", "a.conf", "a b.conf", "main.conf"}) {
    EXPECT_TRUE(Rest::IsValidEndpointsFileName(name)) << name;
  }
  // Refused: empty and dot-only names, a wrong, upper-case or extra suffix, any '/', and control
  // bytes such as line feed, DEL and NUL.
  const std::vector<std::string> refused{"",         ".",       "...", "ab.c", "a.CONF", "a.conf.bak", "d/a.conf",
                                        "a.conf/", "x\n.conf", "x\x7f.conf", std::string("x\0.conf", 7)};
  for (const std::string& name : refused) {
    EXPECT_FALSE(Rest::IsValidEndpointsFileName(name)) << Rest::PrintableFileName(name);
  }
  // The length 9 keeps the embedded NUL. Each control byte is shown as \x and two lowercase hex
  // digits.
  EXPECT_EQ(Rest::PrintableFileName(std::string("a\0\n\x7f.conf", 9)), "a\\x00\\x0a\\x7f.conf");
}

// Tokens with no blank, quote or leading '#' stay as they are, so "80#81" is unchanged. Others are
// wrapped in double quotes, and double quotes inside them go out in single-quoted runs. For
// example, say "hi" becomes "say " then '"' then "hi" then '"'. Non-ASCII UTF-8 bytes pass through
// unchanged.
TEST(EndpointFileLinesTest, QuotedTokensReadBackUnchanged) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a", "/a"},
      {"80#81", "80#81"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"#x", "\"#x\""},
      {"it's", "\"it's\""},
      {"say \"hi\"", "\"say \"'\"'\"hi\"'\"'"},
      {"\"\"", "\"\"'\"\"'"},
      {"'\"", "\"'\"'\"'"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [token, written] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(Rest::QuoteMapToken(token), written);
    std::vector<std::string> read;
    // Appending " next" checks that the quoting ends exactly where the token ends: the line must
    // yield two tokens, the first equal to the original.
    ASSERT_EQ(QuillProxy::TokenizeLine(written + " next", 1, read), 2u);
    EXPECT_EQ(read[0], token);
  }
}

}  // namespace
