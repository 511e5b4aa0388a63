// Changes whose translation Envoy would refuse, through the real request
// handler and the real configuration resources: each is refused with a
// message naming the field and the rule, before anything changes.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/changeGate.h"
#include "apps/quillproxy/ads/envoyOwnRules.h"
#include "apps/quillproxy/ads/envoyValidation.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "apps/quillproxy/rest/configurationOwner.h"
#include "apps/quillproxy/rest/configurationResources.h"
#include "apps/quillproxy/ads/regexCost.h"
#include "apps/quillproxy/rest/json/clustersJson.h"
#include "apps/quillproxy/rest/json/routeJson.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/jsonDataSources.h"
#include "tests/support/realisticRegexes.h"
#include "tests/support/sandbox.h"
#include "tests/support/servedHandler.h"
#include "tests/support/testPem.h"
#include "tests/support/testSupport.h"

namespace {

using QuillTest::FileSource;
using QuillTest::InlineSource;
using Ombrix::MakeRef;
using Ombrix::Ref;
using QuillTest::HttpAnswer;
using QuillTest::KeyType;
using QuillTest::TestPem;
namespace ADS = QuillProxy::ADS;
namespace Http = Ombrix::Http;
namespace Rest = QuillProxy::Rest;

// The listener every test changes; both the active and the auto-expire configuration get one by
// this name.
constexpr char kListener[] = "edge_https_v4";

// Answers NotFound to every query, so nothing is routed externally during the tests.
class NoRouter final : public QuillProxy::RouteResolver {
public:
  QuillProxy::RouteResolveResult Resolve(const QuillProxy::RouteResolveQuery&) override {
    return Http::ResponseCode::NotFound;
  }
};

// The controller as the resources see it: its configurations and ticket
// table are real; a commit is only counted.
class CountingController final : public ADS::Ads, public Rest::ConfigurationOwner {
public:
  // The active and auto-expire configurations each get the edge HTTPS listener on port 443 with
  // its local_service host; only the active one gets cluster c1, which the test routes forward to.
  CountingController() {
    for (const Ref<Http::ProxyConfiguration>& configuration : {active, autoExpire}) {
      configuration->AddListener(ADS::MakeEdgeHttpsListener(kListener, "127.0.0.1", 443, {}, std::nullopt));
      ADS::AddLocalServiceVirtualHost(configuration, kListener, Http::ConnectionSourceType::ANY);
    }
    // Cluster c1 starts from ClusterDefaults with only its name set.
    Http::Cluster cluster = QuillProxy::Json::ClusterDefaults();
    cluster.name = "c1";
    active->AddCluster(cluster);
  }

  void Start() override {}
  void ReloadConfig() override {}
  void SetSslContext(Http::TlsContextProvider) override {}
  ADS::UpdateResult ReloadEndpoints() override { return {}; }
  // Counts each commit and reports an empty result; a refused change must leave this count
  // unchanged.
  ADS::UpdateResult CommitConfiguration() override {
    commits.Add();
    return {};
  }
  Ref<Http::ProxyConfiguration> GetActiveConfiguration() const override { return active; }
  // The default and endpoints configurations share other, which stays empty.
  Ref<Http::ProxyConfiguration> GetDefaultConfiguration() const override { return other; }
  Ref<Http::ProxyConfiguration> GetEndpointsConfiguration() const override { return other; }
  Ref<Http::ProxyConfiguration> GetAutoExpireConfiguration() const override { return autoExpire; }
  QuillProxy::ExpirableRoute::ExpirableRouteResolver& GetExpirableRouteResolver() override { return tickets; }
  QuillProxy::RouteResolver& GetExternalRouter() override { return router; }

  const Ref<Http::ProxyConfiguration> active = Http::ProxyConfiguration::Create();
  const Ref<Http::ProxyConfiguration> autoExpire = Http::ProxyConfiguration::Create();
  const Ref<Http::ProxyConfiguration> other = Http::ProxyConfiguration::Create();
  // The ticket table is real, with a logger of its own.
  QuillProxy::ExpirableRoute::ExpirableRouteResolver tickets{MakeRef<Ombrix::Logging::Logger>("QuillProxy", 3)};
  NoRouter router;
  QuillTest::Counter commits;
};

// What a refusal must leave as it was.
struct Snapshot {
  // The listener of both configurations, serialized one after the other.
  std::string listeners;  // both configurations' listener as sent
  // Every active cluster serialized as xDS, in the order GetClusters gives them.
  std::string clusters;
  // The number of routes in the ticket table.
  size_t ticketRoutes;
  // The commits counted so far.
  int commits;

  // All four parts must match; listeners and clusters are compared as serialized bytes, so any
  // change to them shows.
  bool operator==(const Snapshot& other) const {
    return listeners == other.listeners && clusters == other.clusters && ticketRoutes == other.ticketRoutes &&
           commits == other.commits;
  }
};

class ChangeGateTest : public ::testing::Test {
protected:
  // Registers the configuration resources and serves them for the controller; the handler is built
  // here, after the fixture's members exist.
  void SetUp() override {
    Rest::RestResources resources;
    Rest::AddConfigurationResources(resources);
    mServed.emplace(mController, std::move(resources));
  }
  // The handler goes first, since it was built from mController.
  void TearDown() override { mServed.reset(); }

  // Each PUT carries If-Match with an etag fetched just before from the ticket resource, so the
  // tag is always current.
  HttpAnswer Put(const std::string& target, const std::optional<std::string>& body) {
    const std::string tag =
        mServed->Get("/quillproxy/config/ticket?prefix=/none&uri=/none").Header("etag");
    QuillTest::HttpCall call{"PUT", target, {{"If-Match", tag}}, body};
    // Content-Type is set only when there is a body; a domain PUT has none.
    if (body) {
      call.headers["Content-Type"] = "application/json";
    }
    return mServed->Call(call);
  }

  // Serializes the listener of both configurations and every active cluster as xDS, and records
  // the ticket route count and the commit count, so two snapshots can be compared exactly.
  Snapshot Take() {
    Snapshot snapshot;
    for (const auto& configuration : {mController->active, mController->autoExpire}) {
      snapshot.listeners += ADS::ListenerToXds(configuration->GetListener(kListener)).SerializeAsString();
    }
    for (const auto& [name, cluster] : mController->active->GetClusters()) {
      snapshot.clusters += ADS::ClusterToXds(cluster).SerializeAsString();
    }
    snapshot.ticketRoutes = mController->tickets.GetRoutes().size();
    snapshot.commits = mController->commits.Get();
    return snapshot;
  }

  // Captures the log records of the whole test; the refusal test reads them.
  QuillTest::ScopedCapture mCapture;
  Ref<CountingController> mController = MakeRef<CountingController>();
  std::optional<QuillTest::ServedHandler> mServed;
};

// A route as JSON: an action member, then the match, then any further members; the match defaults
// to prefix /p, the key refusals name as routes[/p].
std::string Route(const std::string& action, const std::string& match = R"({"prefix":"/p"})",
                  const std::string& more = "") {
  return R"({)" + action + R"(,"match":)" + match + more + "}";
}

// Forwards to c1, with settings appended as given, each starting with a comma.
std::string Forward(const std::string& settings) { return R"("route":{"cluster":"c1")" + settings + "}"; }

// A route whose cluster comes from a request header and which carries a STATIC ticket expiring
// after 600, with limits of 5 and 1; its prefix /t names it in refusals.
std::string TicketRoute(const std::string& ticketName) {
  return R"({"route":{"cluster_header":"x-envoy-ext-cluster"},"match":{"prefix":"/t"},"ticket":{"name":")" +
         ticketName + R"(","type":"STATIC","expire_after":600},"tickets_limit":5,"expirable_connections_limit":1})";
}

// A virtual host w with one domain and the given routes, as the virtual_hosts resources take it.
std::string Host(const std::string& domain, const std::string& route) {
  return R"({"name":"w","domains":[")" + domain + R"("],"routes":[)" + route + "]}";
}

// A cluster c2 with an upstream TLS context: one certificate when chain is
// given, and validation when it is given.
std::string TlsCluster(const std::string& chain, const std::string& key, const std::string& validation = "",
                       const std::string& name = "c2");

// A cluster c2 with the test pair of a key type, inline.
std::string PairCluster(QuillTest::KeyType type) {
  // Certificate and key come from the same test pair, so only the key type differs between cases.
  return TlsCluster(InlineSource(QuillTest::TestPem(type).certificate), InlineSource(QuillTest::TestPem(type).privateKey));
}
std::string TlsCluster(const std::string& chain, const std::string& key, const std::string& validation,
                       const std::string& name) {
  std::string common;
  // An empty chain leaves tls_certificates out and an empty validation leaves validation_context
  // out; with both empty, common_tls_context is an empty object.
  if (!chain.empty()) {
    common = R"("tls_certificates":[{"certificate_chain":)" + chain + R"(,"private_key":)" + key + "}]";
  }
  // The comma is added only when both members are present.
  if (!validation.empty()) common += (common.empty() ? "" : ",") + std::string(R"("validation_context":)") + validation;
  // Always a STATIC cluster, named c2 unless another name is given.
  return R"({"name":")" + name + R"(","type":"STATIC","tls_context":{"common_tls_context":{)" + common + "}}}";
}

// A file held open for as long as this lives.
class OpenFile {
public:
  // Opened read-only with O_CLOEXEC; fd is -1 on failure, which the test asserts against, and
  // otherwise /dev/fd/fd names this open file.
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const int fd;
};

// A fresh folder inside root, a folder at the file system's root that is
// made when missing; it goes, and root too when it was made here.
class FolderInRoot {
public:
  // create_directory returns true only when it made root and false when root already existed; an
  // error, such as no permission to create at /, leaves mPath empty and keeps the message.
  explicit FolderInRoot(const std::string& root) : mRoot(root) {
    std::error_code error;
    mMadeRoot = std::filesystem::create_directory(root, error);
    if (error) {
      mError = error.message();
      return;
    }
    std::string name = root + "/quill-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer itself, which is why name is passed through
    // data().
    if (::mkdtemp(name.data()) == nullptr) {
      mError = std::strerror(errno);
      return;
    }
    mPath = name;
  }
  // Removes the fresh folder with its contents, then root only if it was made here; errors are
  // ignored so the destructor never throws.
  ~FolderInRoot() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    if (mMadeRoot) std::filesystem::remove(mRoot, ignored);
  }
  FolderInRoot(const FolderInRoot&) = delete;
  FolderInRoot& operator=(const FolderInRoot&) = delete;

  const std::string& Path() const { return mPath; }  // empty when it could not be made
  const std::string& Error() const { return mError; }
  // The temporary stream closes at the end of the statement, so the file is complete when its path
  // is returned; write errors are not reported.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(mPath + "/" + name) << content;
    return mPath + "/" + name;
  }

private:
  std::string mRoot;
  bool mMadeRoot = false;
  std::string mPath;
  std::string mError;
};

// The process works in path for as long as this lives.
class WorkingIn {
public:
  // Saves the current folder before changing it; if the change throws, the object is never
  // constructed and nothing is restored.
  explicit WorkingIn(const std::string& path) : mBefore(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  // The error_code overload keeps the destructor from throwing.
  ~WorkingIn() {
    std::error_code ignored;
    std::filesystem::current_path(mBefore, ignored);
  }
  WorkingIn(const WorkingIn&) = delete;
  WorkingIn& operator=(const WorkingIn&) = delete;

private:
  std::filesystem::path mBefore;
};

// Bodies hold CR and LF as JSON escapes.
struct Refused {
  const char* what;
  std::string target;
  std::string body;  // empty: no body
  // The value the answer body must show as its code member.
  int code;
  std::string field;  // the field path the message names
  // Text that must appear somewhere in the answer body.
  std::string rule;
};

// Every case is a PUT the gate must refuse with status 400, its code, field path and rule; after
// each, the state must equal the snapshot taken before, and the log must hold one refusal line per
// case with no CR, LF or key material.
TEST_F(ChangeGateTest, ValuesEnvoyRefusesAreRefusedBeforeAnythingChanges) {
  // Ends with virtual_host=, so each case appends the host name and the domain.
  const std::string domains = std::string("/quillproxy/config/domains/host?listener=") + kListener + "&virtual_host=";
  const std::string route = std::string("/quillproxy/config/routes/route?listener=") + kListener +
                            "&virtual_host=local_service";
  const std::string routes = std::string("/quillproxy/config/routes/all?listener=") + kListener +
                             "&virtual_host=local_service";
  const std::string host = std::string("/quillproxy/config/virtual_hosts/w?listener=") + kListener;
  const std::string hosts = std::string("/quillproxy/config/virtual_hosts/all?listener=") + kListener;
  const std::string cluster = "/quillproxy/config/clusters/c2?replace=false";
  // The rule shared by every case with CR or LF in a value that becomes a header.
  const std::string kHeaderValue = "is not a valid header value";
  // The prefix of the field path refusals give for upstream TLS settings, which sit in the
  // cluster's transport socket.
  const std::string kTls =
      "transport_socket.typed_config<envoy.extensions.transport_sockets.tls.v3.UpstreamTlsContext>.common_tls_context.";
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  const QuillTest::TempDir files;
  const std::string rsaChainFile = files.Write("rsa.crt", TestPem(KeyType::kRsa2048).certificate);
  const std::string leafKeyFile = files.Write("leaf.key", chain.leafKey);
  const std::string derChainFile = files.Write("leaf.der.crt", QuillTest::CertificateDer(chain.leaf));
  const std::string derKeyFile = files.Write("leaf.der.key", QuillTest::KeyDer(chain.leafKey));
  // 4097 bytes, one over the 4096 a direct response body may have.
  const std::string bodyFile = files.Write("body.txt", std::string(4097, 'b'));
  const std::string bomChainFile = files.Write("bom.crt", "\xEF\xBB\xBF" + chain.leaf);
  // File only gives a path; the file is created empty next and then extended.
  const std::string hugeFile = files.File("huge.crt");
  std::ofstream(hugeFile).close();
  // Extends the file to one byte past kMaxDataFileBytes without writing data; the case expects
  // 16777217 against 16777216.
  std::filesystem::resize_file(hugeFile, ADS::kMaxDataFileBytes + 1);
  std::string dashed;  // 32 hex pairs joined by dashes
  // 32 pairs and 31 dashes, 95 characters in all.
  for (int i = 0; i < 32; ++i) dashed += std::string(i == 0 ? "" : "-") + "ab";
  // Files under the kernel's folders, reached by name or through links; the
  // key from leafKeyFile would be taken by its own name.
  const std::string keyField = kTls + "tls_certificates[0].private_key.filename";
  // Each key case takes the leaf certificate inline and only the key from a path, so the refusal
  // concerns the path alone.
  const auto keyFrom = [&chain](const std::string& path) { return TlsCluster(InlineSource(chain.leaf), FileSource(path)); };
  const std::string kStartsWithDev = "starts with /dev once its links are resolved";
  const std::string kLeadsThroughDevFd =
      "leads through /dev/fd once its links are followed; a link under /dev/, /sys/ or /proc/ may lead elsewhere for "
      "the data plane than here, so no file is taken whose path leads through one";
  // Keeps leafKeyFile open so /dev/fd/N and /proc/self/fd/N name a file that is really open in
  // this process.
  const OpenFile openKey(leafKeyFile);
  ASSERT_GE(openKey.fd, 0) << std::strerror(errno);
  const std::string fdKey = "/dev/fd/" + std::to_string(openKey.fd);
  // Links from the temp folder into /proc, /dev and /sys, one to /dev/fd/N, and two that point at
  // each other to form a loop.
  std::filesystem::create_symlink("/proc/self/mem", files.File("mem.key"));
  std::filesystem::create_symlink("/dev/null", files.File("null.key"));
  std::filesystem::create_symlink("/sys/kernel", files.File("sys.key"));
  std::filesystem::create_symlink(fdKey, files.File("fd.key"));
  std::filesystem::create_symlink(files.File("loop.b"), files.File("loop.a"));
  std::filesystem::create_symlink(files.File("loop.a"), files.File("loop.b"));
  std::string upToRoot;  // from the current folder, however deep
  // 64 "../" steps reach / from any folder up to 64 deep, since .. at the root stays at the root.
  for (int i = 0; i < 64; ++i) upToRoot += "../";
  const std::vector<Refused> cases = {
      {"CR in a domain given in the query", domains + "local_service&domain=a%0D.test", "", 2, "domain", kHeaderValue},
      {"LF in a domain given in the query", domains + "local_service&domain=a%0A.test", "", 2, "domain", kHeaderValue},
      {"CR in a domain of a virtual host", host, Host("w\\r.test", Route(Forward(""))), 12, "domains[0]", kHeaderValue},
      {"LF in a domain of one of several virtual hosts", hosts, "{\"virtual_hosts\":[" + Host("w\\n.test", Route(Forward(""))) + "]}",
       12, "virtual_hosts[w].domains[0]", kHeaderValue},
      {"CR in prefix_rewrite", route, Route(Forward(R"(,"prefix_rewrite":"/a\r")")), 12,
       "routes[/p].route.prefix_rewrite", kHeaderValue},
      {"LF in host_rewrite_literal", route, Route(Forward(R"(,"host_rewrite_literal":"h\n.test")")), 12,
       "routes[/p].route.host_rewrite_literal", kHeaderValue},
      {"CR in host_redirect", route, Route(R"("redirect":{"host_redirect":"h\r.test"})"), 12,
       "routes[/p].redirect.host_redirect", kHeaderValue},
      {"LF in a regex_rewrite substitution", route,
       Route(Forward(R"(,"regex_rewrite":{"pattern":"^/p","substitution":"/q\n"})")), 12,
       "routes[/p].route.regex_rewrite.substitution", kHeaderValue},
      {"safe_regex_match that does not compile", route,
       Route(Forward(""), R"({"prefix":"/p","headers":[{"name":"x-a","safe_regex_match":{"google_re2":{},"regex":"[a-"}}]})"),
       12, "routes[/p].match.headers[0].safe_regex_match.regex", "is not a valid RE2 expression"},
      {"regex_rewrite pattern that does not compile", route,
       Route(Forward(R"(,"regex_rewrite":{"pattern":"(","substitution":"/q"})")), 12,
       "routes[/p].route.regex_rewrite.pattern.regex", "is not a valid RE2 expression"},
      {"regex over the program-size limit", routes,
       "{\"routes\":[" +
           Route(Forward(""), R"({"prefix":"/p","headers":[{"name":"x-a","safe_regex_match":{"regex":"[a-z]{200}"}}]})") +
           "]}",
       12, "routes[/p].match.headers[0].safe_regex_match.regex", "over the limit of 100"},
      {"header value of 20,000 bytes", route,
       Route(Forward(""), R"({"prefix":"/p"})",
             R"(,"request_headers_to_add":[{"header":{"key":"x-big","value":")" + std::string(20000, 'v') + R"("}}])"),
       12, "routes[/p].request_headers_to_add[0].header.value", "allows at most 16384 bytes, has 20000"},
      {"CR in a ticket name", route, TicketRoute("/tk\\r"), 12, "routes[/t].ticket.name", kHeaderValue},
      {"LF in a ticket name among several routes", routes, "{\"routes\":[" + TicketRoute("tk\\nx") + "]}", 12,
       "routes[/t].ticket.name", kHeaderValue},
      {"%REQ% without its header", route,
       Route(Forward(""), R"({"prefix":"/p"})",
             R"(,"request_headers_to_add":[{"header":{"key":"x-a","value":"%REQ%"}}])"),
       12, "routes[/p].request_headers_to_add[0].header.value",
       "has a REQ command at byte 0 without a header name; it needs one in parentheses, as %REQ(x-name)%"},
      {"%RESP()% in a response header", route,
       Route(Forward(""), R"({"prefix":"/p"})",
             R"(,"response_headers_to_add":[{"header":{"key":"x-a","value":"at %RESP()%"}}])"),
       12, "routes[/p].response_headers_to_add[0].header.value", "has a RESP command at byte 3 without a header name"},
      {"%TRAILER% in a virtual host's route", host,
       Host("w.test", Route(Forward(""), R"({"prefix":"/p"})",
                            R"(,"request_headers_to_add":[{"header":{"key":"x-a","value":"%TRAILER:8%"}}])")),
       12, "routes[/p].request_headers_to_add[0].header.value", "has a TRAILER command at byte 0"},
      {"direct response body file over 4096 bytes", route,
       R"({"direct_response":{"status":200,"body":)" + FileSource(bodyFile) + R"(},"match":{"prefix":"/d"}})", 12,
       "routes[/d].direct_response.body.filename",
       "is 4097 bytes, over the 4096 bytes a direct response body may have (max_direct_response_body_size_bytes)"},
      {"RSA pairs crossed", cluster,
       TlsCluster(InlineSource(TestPem(KeyType::kRsa2048).certificate), InlineSource(chain.leafKey)), 12,
       kTls + "tls_certificates[0].private_key.inline_string",
       "does not match the leaf certificate of the certificate chain"},
      {"RSA pairs crossed, from files", cluster, TlsCluster(FileSource(rsaChainFile), FileSource(leafKeyFile)), 12,
       kTls + "tls_certificates[0].private_key.filename",
       leafKeyFile + "\\\" does not match the leaf certificate of the certificate chain"},  // the quote escaped
      {"RSA 1024 leaf", cluster,
       PairCluster(KeyType::kRsa1024),
       12, kTls + "tls_certificates[0].certificate_chain.inline_string",
       "has a leaf certificate with a 1024-bit RSA key; only RSA certificates with 2048-bit or larger keys are "
       "supported"},
      {"secp256k1 leaf", cluster,
       PairCluster(KeyType::kEcSecp256k1),
       12, kTls + "tls_certificates[0].certificate_chain.inline_string",
       "has a leaf certificate with an ECDSA key on secp256k1; only P-256, P-384 or P-521 ECDSA certificates are "
       "supported"},
      {"Ed448 leaf", cluster,
       PairCluster(KeyType::kEd448),
       12, kTls + "tls_certificates[0].certificate_chain.inline_string",
       "has a leaf certificate with a key of type ED448; only RSA, ECDSA and Ed25519 certificates are supported"},
      {"RSA-PSS leaf", cluster, PairCluster(KeyType::kRsaPss), 12,
       kTls + "tls_certificates[0].certificate_chain.inline_string", "with a key of type RSASSA-PSS"},
      {"DSA leaf", cluster, PairCluster(KeyType::kDsa), 12, kTls + "tls_certificates[0].certificate_chain.inline_string",
       "with a key of type DSA"},
      {"leaf with its curve spelled out", cluster, PairCluster(KeyType::kEcExplicitP256), 12,
       kTls + "tls_certificates[0].certificate_chain.inline_string", "spells out its curve's parameters"},
      {"encrypted key", cluster,
       TlsCluster(InlineSource(chain.leaf), InlineSource(QuillTest::EncryptedKey(chain.leafKey))), 12,
       kTls + "tls_certificates[0].private_key.inline_string", "does not hold a PEM private key"},
      {"chain file behind a byte-order mark", cluster, TlsCluster(FileSource(bomChainFile), FileSource(leafKeyFile)),
       12, kTls + "tls_certificates[0].certificate_chain.filename",
       "does not hold PEM certificates OpenSSL can read (it starts with a UTF-8 byte-order mark"},
      {"chain named by an empty file name", cluster, TlsCluster(R"({"filename":""})", FileSource(leafKeyFile)), 12,
       kTls + "tls_certificates[0].certificate_chain", "is missing: a certificate is not loaded without its chain"},
      {"key named by an empty file name", cluster, TlsCluster(InlineSource(chain.leaf), R"({"filename":""})"), 12,
       kTls + "tls_certificates[0].private_key", "is missing: a certificate is not loaded without its private key"},
      {"key from /proc/self/mem", cluster, TlsCluster(InlineSource(chain.leaf), FileSource("/proc/self/mem")), 12,
       kTls + "tls_certificates[0].private_key.filename",
       "starts with /proc once its links are resolved; the data plane reads no file whose path starts with /dev, "
       "/sys or /proc"},
      {"trusted CAs from /proc/self/pagemap", cluster,
       TlsCluster("", "", R"({"trusted_ca":)" + FileSource("/proc/self/pagemap") + "}"), 12,
       kTls + "validation_context.trusted_ca.filename", "starts with /proc once its links are resolved"},
      {"key from /dev/null", cluster, keyFrom("/dev/null"), 12, keyField, kStartsWithDev},
      {"key from /dev itself", cluster, keyFrom("/dev"), 12, keyField,
       kStartsWithDev + "; the data plane reads no file whose path starts with /dev, /sys or /proc and a slash, nor "
                        "those folders themselves"},
      {"key from /sys itself", cluster, keyFrom("/sys"), 12, keyField, "starts with /sys once its links are resolved"},
      {"key from /proc itself", cluster, keyFrom("/proc/"), 12, keyField,
       "starts with /proc once its links are resolved"},
      {"key by a link to /proc/self/mem", cluster, keyFrom(files.File("mem.key")), 12, keyField,
       "starts with /proc once its links are resolved"},
      {"key by a link to /dev/null", cluster, keyFrom(files.File("null.key")), 12, keyField, kStartsWithDev},
      {"key by a link into /sys", cluster, keyFrom(files.File("sys.key")), 12, keyField,
       "starts with /sys once its links are resolved"},
      {"key by a relative path into /proc", cluster, keyFrom(upToRoot + "proc/self/mem"), 12, keyField,
       "starts with /proc once its links are resolved"},
      {"key by /dev/fd of an open key file", cluster, keyFrom(fdKey), 12, keyField, kLeadsThroughDevFd},
      {"key by /proc/self/fd of an open key file", cluster, keyFrom("/proc/self/fd/" + std::to_string(openKey.fd)),
       12, keyField, "leads through /proc/self once its links are followed"},
      {"key by a link to /dev/fd of an open key file", cluster, keyFrom(files.File("fd.key")), 12, keyField,
       kLeadsThroughDevFd},
      {"key by /dev/fd of a descriptor not open here", cluster, keyFrom("/dev/fd/" + std::to_string(INT_MAX)), 12,
       keyField, kLeadsThroughDevFd},
      // Whatever the test's standard input is: a terminal under /dev, or a
      // pipe or file reached only through the link.
      {"key from /dev/stdin", cluster, keyFrom("/dev/stdin"), 12, keyField, " once its links are "},
      {"key by links that loop", cluster, keyFrom(files.File("loop.a")), 12, keyField,
       "cannot be read (Too many levels of symbolic links)"},
      {"DER chain file", cluster, TlsCluster(FileSource(derChainFile), FileSource(leafKeyFile)), 12,
       kTls + "tls_certificates[0].certificate_chain.filename",
       "does not hold PEM certificates OpenSSL can read (it looks like DER; the data plane reads PEM only)"},
      {"DER key file", cluster, TlsCluster(InlineSource(chain.leaf), FileSource(derKeyFile)), 12,
       kTls + "tls_certificates[0].private_key.filename", "does not hold a PEM private key"},
      {"DER trusted CA file", cluster, TlsCluster("", "", R"({"trusted_ca":)" + FileSource(derChainFile) + "}"), 12,
       kTls + "validation_context.trusted_ca.filename", "does not hold PEM certificates OpenSSL can read"},
      {"chain file over 16 MiB", cluster, TlsCluster(FileSource(hugeFile), FileSource(leafKeyFile)), 12,
       kTls + "tls_certificates[0].certificate_chain.filename",
       "is 16777217 bytes, over the 16777216 bytes (16 MiB) a certificate, key or CA file is read up to"},
      {"hash pin that is not hex", cluster,
       TlsCluster("", "", R"({"verify_certificate_hash":[")" + std::string(64, 'z') + R"("]})"), 12,
       kTls + "validation_context.verify_certificate_hash[0]",
       "is not a SHA-256 fingerprint: 64 hex digits, or 32 pairs of them joined by colons"},
      {"hash pin with dashes", cluster, TlsCluster("", "", R"({"verify_certificate_hash":[")" + dashed + R"("]})"), 12,
       kTls + "validation_context.verify_certificate_hash[0]", "is not a SHA-256 fingerprint"},
  };
  // Taken once; every refused case must leave the state exactly as this.
  const Snapshot before = Take();
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty body in a case means the PUT is sent without one.
    const HttpAnswer answer = Put(c.target, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(answer.status, 400);
    // The code is matched with its comma, so an expected 12 does not match 120.
    EXPECT_NE(answer.body.find("{\"code\":" + std::to_string(c.code) + ","), std::string::npos) << answer.body;
    // The field path must be followed by ": ", as the message joins it to the rule.
    EXPECT_NE(answer.body.find(c.field + ": "), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(c.rule), std::string::npos) << answer.body;
    // A refused change gets no new etag.
    EXPECT_FALSE(answer.HasHeader("etag"));
    // The answer never echoes PEM armor or a piece of the leaf key.
    EXPECT_EQ(answer.body.find("-----BEGIN"), std::string::npos);
    // The 40 characters right after the key's first line, inside its encoded body, stand for the
    // key material.
    EXPECT_EQ(answer.body.find(chain.leafKey.substr(chain.leafKey.find('\n') + 1, 40)), std::string::npos);
    // Compared after every case, so a refusal that changed anything is caught at its own case.
    EXPECT_TRUE(Take() == before);
  }
  // Client text reaches the refusals' log lines only made safe.
  size_t refusals = 0;
  // Refusal lines are counted and checked for CR and LF; every record is checked for key material.
  for (const auto& record : mCapture->Records()) {
    if (record.message.find("Refused, Envoy would not take it") != std::string::npos) {
      ++refusals;
      EXPECT_EQ(record.message.find_first_of("\r\n"), std::string::npos) << record.message;
    }
    // Nor does key material, anywhere.
    EXPECT_EQ(record.message.find("-----BEGIN"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(chain.leafKey.substr(chain.leafKey.find('\n') + 1, 40)), std::string::npos);
  }
  // Exactly one refusal line per case.
  EXPECT_EQ(refusals, cases.size());
  // One whole refusal line is checked word for word: the handler's prefix, the field path and the
  // rule.
  EXPECT_TRUE(mCapture->WaitForMessage("[Quillproxy routes REST PUT Handler] Refused, Envoy would not take it: "
                                       "routes[/p].route.prefix_rewrite: is not a valid header value"));
  EXPECT_TRUE(mCapture->WaitForMessage("routes[/t].ticket.name"));
}

// Counterparts of the refused values, each answered with 204 and committed once, in list order, so
// later changes build on earlier ones.
TEST_F(ChangeGateTest, ValuesEnvoyTakesPassAndAreCommitted) {
  // Routes go to host w, which the first change creates.
  const std::string route = std::string("/quillproxy/config/routes/route?listener=") + kListener +
                            "&virtual_host=w";
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  const QuillTest::PemPair& rsa = TestPem(KeyType::kRsa2048);
  const QuillTest::TempDir files;
  // The chain file holds the leaf and then the intermediate; link.crt links to it and is named by
  // a relative path below.
  const std::string chainFile = files.Write("chain.crt", chain.leaf + chain.intermediate);
  const std::string keyFile = files.Write("leaf.key", chain.leafKey);
  std::filesystem::create_symlink(chainFile, files.File("link.crt"));
  std::string colons;  // an upper-case fingerprint, its pairs joined by colons
  // 32 upper-case pairs and 31 colons, 95 characters.
  for (int i = 0; i < 32; ++i) colons += std::string(i == 0 ? "" : ":") + "5A";
  // Host w first, then a domain PUT with no body, then routes and clusters that depend on nothing
  // later in the list.
  std::vector<std::pair<std::string, std::string>> changes = {
      {std::string("/quillproxy/config/virtual_hosts/w?listener=") + kListener, Host("w.test", Route(Forward("")))},
      {std::string("/quillproxy/config/domains/host?listener=") + kListener + "&virtual_host=w&domain=x.test", ""},
      {route, Route(Forward(R"(,"prefix_rewrite":"/a","host_rewrite_literal":"h.test")"), R"({"prefix":"/a"})")},
      {route, Route(Forward(R"(,"regex_rewrite":{"pattern":"^/b(/.*)?$","substitution":"/c\\1"})"),
                    R"({"prefix":"/b","headers":[{"name":"x-a","safe_regex_match":{"regex":"[a-z]+"}}]})",
                    R"(,"request_headers_to_add":[{"header":{"key":"x-big","value":")" + std::string(16384, 'v') +
                        R"("}}])")},
      {route, Route(R"("redirect":{"host_redirect":"h.test"})", R"({"prefix":"/r"})")},
      {route, TicketRoute("tk")},
      {"/quillproxy/config/clusters/c2?replace=false", R"({"name":"c2","type":"STATIC"})"},
      {"/quillproxy/config/clusters/t1?replace=false",
       TlsCluster(FileSource(chainFile), FileSource(keyFile),
                  R"({"trusted_ca":)" + FileSource("/etc/ssl/certs/ca-certificates.crt") + "}", "t1")},
      {"/quillproxy/config/clusters/t2?replace=false",
       TlsCluster(InlineSource(rsa.certificate), InlineSource(QuillTest::TraditionalKey(rsa.privateKey)),
                  R"({"trusted_ca":)" + InlineSource(chain.root) + R"(,"verify_certificate_hash":[")" + colons +
                      R"("]})",
                  "t2")},
      {"/quillproxy/config/clusters/t3?replace=false",
       TlsCluster(InlineSource(TestPem(KeyType::kEcP384).certificate),
                  InlineSource(QuillTest::KeyAfterEcParameters(TestPem(KeyType::kEcP384).privateKey)), "", "t3")},
      {"/quillproxy/config/clusters/t4?replace=false",
       TlsCluster(InlineSource(TestPem(KeyType::kEd25519).certificate), InlineSource(TestPem(KeyType::kEd25519).privateKey),
                  "", "t4")},
      {"/quillproxy/config/clusters/t5?replace=false",
       TlsCluster(InlineSource(QuillTest::TrustedCertificate(chain.leaf) + chain.intermediate), InlineSource(chain.leafKey),
                  R"({"trusted_ca":)" + InlineSource(QuillTest::TrustedCertificate(chain.root)) + "}", "t5")},
      // A relative name, from the folder this works in.
      {"/quillproxy/config/clusters/t6?replace=false",
       TlsCluster(FileSource(files.File("link.crt")), FileSource("./sub/../leaf.key"), "", "t6")},
  };
  // sub must exist so that ./sub/../leaf.key resolves to leaf.key in the temp folder.
  std::filesystem::create_directory(files.File("sub"));
  // The process works in the temp folder until the test ends; t6's relative names depend on it.
  const WorkingIn inFiles(files.Path());
  // t1 reads the system CA bundle, so its change is dropped where that file is missing instead of
  // failing the test.
  if (!std::filesystem::is_regular_file("/etc/ssl/certs/ca-certificates.crt")) {
    changes.erase(std::find_if(changes.begin(), changes.end(),
                               [](const auto& change) { return change.first.find("clusters/t1?") != std::string::npos; }));
  }
  // Each accepted change must add exactly one commit.
  int commits = mController->commits.Get();
  for (const auto& [target, body] : changes) {
    SCOPED_TRACE(target + " " + body.substr(0, 200));
    // An empty body, as for the domain PUT, is sent as no body.
    const HttpAnswer answer = Put(target, body.empty() ? std::nullopt : std::optional(body));
    EXPECT_EQ(answer.status, 204) << answer.body;
    EXPECT_EQ(mController->commits.Get(), ++commits);
  }
}

// Folders at the root whose names only begin as the kernel's do are not
// the kernel's: files there are taken, by name or through a link.
TEST_F(ChangeGateTest, FilesBesideTheKernelFoldersAreTaken) {
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  const QuillTest::TempDir links;
  std::vector<std::unique_ptr<FolderInRoot>> folders;
  // Three folders at / whose names only begin like /sys, /dev and /proc; each is made if missing
  // and removed afterwards.
  for (const char* root : {"/sysroot", "/devops", "/proc-certs"}) {
    folders.push_back(std::make_unique<FolderInRoot>(root));
    // A folder that cannot be made fails the test under StrictTests and skips it otherwise; FAIL
    // and GTEST_SKIP both return from the test body.
    if (folders.back()->Path().empty()) {
      const std::string why = std::string("cannot make a folder in ") + root + " (" + folders.back()->Error() + ")";
      if (QuillTest::StrictTests()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  int commits = mController->commits.Get();
  for (size_t i = 0; i < folders.size(); ++i) {
    const FolderInRoot& folder = *folders[i];
    SCOPED_TRACE(folder.Path());
    const std::string chainFile = folder.Write("chain.crt", chain.leaf + chain.intermediate);
    const std::string caFile = folder.Write("ca.crt", chain.root);
    // The key is reached through a link in the temp folder that points into the folder at the
    // root.
    const std::string keyLink = links.File("leaf" + std::to_string(i) + ".key");
    std::filesystem::create_symlink(folder.Write("leaf.key", chain.leafKey), keyLink);
    // Clusters r0, r1 and r2 are new, so replace=false does not get in the way.
    const std::string name = "r" + std::to_string(i);
    const HttpAnswer answer = Put("/quillproxy/config/clusters/" + name + "?replace=false",
                                  TlsCluster(FileSource(chainFile), FileSource(keyLink),
                                             R"({"trusted_ca":)" + FileSource(caFile) + "}", name));
    EXPECT_EQ(answer.status, 204) << answer.body;
    EXPECT_EQ(mController->commits.Get(), ++commits);
  }
}

// A regular expression is compiled once per change however often the change
// holds it, and the first refusal ends the check: a body of many costly
// expressions cannot hold the queue for long.
TEST_F(ChangeGateTest, EachRegexIsCompiledOncePerChangeAndTheFirstRefusalEndsTheCheck) {
  const std::string route = std::string("/quillproxy/config/routes/route?listener=") + kListener +
                            "&virtual_host=local_service";
  // Builds a match with count header matchers named x-a0, x-a1 and so on, each with the expression
  // regex gives for its index.
  const auto headers = [](int count, const std::function<std::string(int)>& regex) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      list += std::string(i == 0 ? "" : ",") + R"({"name":"x-a)" + std::to_string(i) +
              R"(","safe_regex_match":{"regex":")" + regex(i) + R"("}})";
    }
    return R"({"prefix":"/r","headers":[)" + list + "]}";
  };
  struct Case {
    const char* what;
    std::string body;
    int status;
    // How much RegexCompileCount must rise across the PUT.
    uint64_t compiles;
  };
  // 400 copies of one expression compile once; 400 distinct expressions over the size limit stop
  // at the first, after one compile; one good expression and then bad ones compile twice, the good
  // one and the first bad one, and the third is never compiled.
  const std::vector<Case> cases = {
      {"one expression 400 times, on the edge and in the sidecar's copy",
       Route(Forward(""), headers(400, [](int) { return "[a-z]+"; })), 204, 1},
      {"400 expressions over the program size", Route(Forward(""), headers(400, [](int i) {
                                                   // The doubled backslash in the JSON text stands for
                                                   // one, so the expressions are \pL{1000} down to
                                                   // \pL{601}, each distinct.
                                                   return "\\\\pL{" + std::to_string(1000 - i) + "}";
                                                 })),
       400, 1},
      {"a good expression, then bad ones", Route(Forward(""), headers(3, [](int i) {
                                                  // "(" and the index: an unbalanced group that cannot
                                                  // compile, distinct for each index.
                                                  return i == 0 ? std::string("[0-9]+") : "(" + std::to_string(i);
                                                })),
       400, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter is process-wide, so its rise over one PUT is what that change compiled.
    const uint64_t before = ADS::RegexCompileCount();
    const HttpAnswer answer = Put(route, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    EXPECT_EQ(ADS::RegexCompileCount() - before, c.compiles);
  }
}

// A clusters/all body of count clusters, each with one certificate whose
// chain and key are the given data sources, and a server name of its own:
// a TLS context the change has found clean already is not checked again.
std::string ClustersWithCertificate(int count, const std::function<std::string(int)>& chain, const std::string& key) {
  std::string clusters;
  for (int i = 0; i < count; ++i) {
    const std::string name = "tls" + std::to_string(i);
    // Every cluster gets the same key and the chain that chain gives for its index.
    std::string cluster = TlsCluster(chain(i), key, "", name);
    // Inserted before the last two closing braces, so sni becomes a member of tls_context right
    // after common_tls_context.
    cluster.insert(cluster.size() - 2, R"(,"sni":")" + name + R"(.test")");
    clusters += (i == 0 ? "" : ",") + cluster;
  }
  return R"({"clusters":[)" + clusters + "]}";
}

// A chain file as large as a change may read, or larger: text the reader
// passes over, then the chain. Cheap to read, so the test measures nothing.
std::string LargeChain(const QuillTest::PemChain& chain, uint64_t bytes) {
  // A 79-character line plus its newline is 80 bytes; lines are added while the padding, leaf and
  // intermediate still fit, so the result is at most bytes long and more than bytes minus 80.
  const std::string line(79, 'x');
  std::string text;
  text.reserve(bytes + chain.leaf.size() + chain.intermediate.size());
  while (text.size() + chain.leaf.size() + chain.intermediate.size() + 80 <= bytes) text.append(line).push_back('\n');
  return text + chain.leaf + chain.intermediate;
}

// A change that names one large chain file cluster after cluster reads it
// once and judges it once; the next change finds its verdict kept. Distinct
// texts past what a change may have read are refused unread.
TEST_F(ChangeGateTest, CertificateWorkIsDoneOncePerTextAndBoundedPerChange) {
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  const QuillTest::TempDir files;
  const std::string keyFile = files.Write("leaf.key", chain.leafKey);
  // A third of the per-change certificate bound, the size of each distinct file below.
  const uint64_t third = ADS::kMaxChangeCertificateBytes / 3;
  // As large as a data file may be, within 80 bytes under kMaxDataFileBytes.
  const std::string large = files.Write("large.crt", LargeChain(chain, ADS::kMaxDataFileBytes));
  const std::string all = "/quillproxy/config/clusters/all?replace=true";
  // The verdict cache is process-wide; its Reads count rises by one for each text judged.
  ADS::CertificateVerdicts& verdicts = ADS::CertificateVerdicts::Process();
  // The first change judges the large chain once; the second, with 21 clusters, finds the verdict
  // kept and judges nothing; both read the chain and key files once each.
  for (const int clusters : {20, 21}) {
    const uint64_t judged = clusters == 20 ? 1 : 0;
    SCOPED_TRACE(std::to_string(clusters) + " clusters");
    // The read counter is process-wide as well, so its rise over one PUT counts that change's
    // reads.
    const uint64_t reads = ADS::DataFileReadCount();
    const uint64_t judgedBefore = verdicts.Reads();
    const HttpAnswer answer =
        Put(all, ClustersWithCertificate(clusters, [&](int) { return FileSource(large); }, FileSource(keyFile)));
    EXPECT_EQ(answer.status, 204) << answer.body.substr(0, 300);
    EXPECT_EQ(ADS::DataFileReadCount() - reads, 2u);  // the chain and the key, once each
    EXPECT_EQ(verdicts.Reads() - judgedBefore, judged);
  }

  // Four distinct files of a third of the bound each: the fourth checked is
  // refused unread, and names the bound.
  std::vector<std::string> distinct;
  for (int i = 0; i < 4; ++i) {
    // Each is a third of the bound less twice kMinCountedCertificateBytes, so three fit under the
    // bound and a fourth takes the sum past it.
    std::string text = LargeChain(chain, third - ADS::kMinCountedCertificateBytes * 2);
    // A numbered first line makes the four texts differ, so none is found already judged.
    text.insert(0, "file " + std::to_string(i) + "\n");
    distinct.push_back(files.Write("distinct" + std::to_string(i) + ".crt", text));
  }
  const uint64_t judgedBefore = verdicts.Reads();
  const HttpAnswer refused =
      Put(all, ClustersWithCertificate(4, [&](int i) { return FileSource(distinct[i]); }, FileSource(keyFile)));
  EXPECT_EQ(refused.status, 400);
  // Code 12, as for every refusal of the gate.
  EXPECT_NE(refused.body.find("{\"code\":12,"), std::string::npos) << refused.body;
  // Whichever comes fourth, by the order the clusters are checked in.
  EXPECT_NE(refused.body.find(".tls_certificates[0].certificate_chain.filename: \\\"" + files.Path() +
                              "/distinct"),
            std::string::npos)
      << refused.body;
  // The file name ends with an escaped quote and is followed by the words naming the bound in
  // bytes.
  EXPECT_NE(refused.body.find(".crt\\\" not read: with it, the distinct certificate, key and CA texts of the change "
                              "would come to more than the " +
                              std::to_string(ADS::kMaxChangeCertificateBytes) + " bytes"),
            std::string::npos)
      << refused.body;
  // Only three texts were judged; the fourth was refused before being read.
  EXPECT_EQ(verdicts.Reads() - judgedBefore, 3u);
  // Three of them are within the bound.
  EXPECT_EQ(Put(all, ClustersWithCertificate(3, [&](int i) { return FileSource(distinct[i]); }, FileSource(keyFile)))
                .status,
            204);
}

// Routes of ten header matchers each, every matcher with its own regular
// expression, as a routes/all body. Backslashes are JSON-escaped.
std::string RoutesOfRegexes(int count, const std::function<std::string(int)>& regex) {
  std::string routes;
  // One route per ten expressions, with prefixes /r0, /r10 and so on; 4000 expressions make 400
  // routes and 60 make six.
  for (int i = 0; i < count; i += 10) {
    std::string headers;
    for (int k = i; k < i + 10 && k < count; ++k) {
      // Escaped for the JSON body, so backslashes in the expression survive parsing.
      const std::string escaped = QuillTest::JsonEscapedRegex(regex(k));
      headers += std::string(k == i ? "" : ",") + R"({"name":"x-h)" + std::to_string(k) +
                 R"(","safe_regex_match":{"regex":")" + escaped + R"("}})";
    }
    routes += std::string(i == 0 ? "" : ",") +
              Route(Forward(""), R"({"prefix":"/r)" + std::to_string(i) + R"(","headers":[)" + headers + "]}");
  }
  return "{\"routes\":[" + routes + "]}";
}

// Expressions RE2 reads fast that are charged much: Unicode classes of a
// small script, dropped by {0}.
std::string GreekClassesRegex(int i) {
  // 80 Unicode classes, each repeated zero times, so the expression matches the empty string
  // cheaply while its classes are still counted.
  std::string regex;
  for (int k = 0; k < 80; ++k) regex += "\\p{Greek}{0}";
  // The index at the end makes each of the 60 expressions distinct.
  return regex + std::to_string(i);
}

// Whether a change passes depends on what it holds: thousands of ordinary
// expressions pass however long RE2 takes over them, and expressions that
// cost more than a change may are refused, naming the bound, whatever the
// clock says.
TEST_F(ChangeGateTest, WhetherRegexesPassDependsOnTheirContentOnly) {
  const std::string routes = std::string("/quillproxy/config/routes/all?listener=") + kListener +
                             "&virtual_host=local_service";
  // 4000 realistic expressions in 400 routes, against 60 costly ones in six.
  const std::string realistic = RoutesOfRegexes(4000, QuillTest::RealisticHeaderRegex);
  const std::string costly = RoutesOfRegexes(60, GreekClassesRegex);
  // Over half a megabyte of body, so a large body alone is not refused.
  ASSERT_GT(realistic.size(), 500000u);

  // The same bodies as the gate reads them, with a clock that stands still
  // and one by which every compile takes an hour.
  std::chrono::steady_clock::time_point now{};
  // still always returns the same time point; racing moves an hour on at each call, so a verdict
  // that depended on time would differ between the two.
  const ADS::RegexClock still = [&now] { return now; };
  const ADS::RegexClock racing = [&now] { return now += std::chrono::hours(1); };
  const ADS::ChangePlace place{kListener, {}};
  // Each body is parsed as the gate parses it and checked under both clocks: the refusals must be
  // equal, still must measure no regex time and racing at least an hour, and only the costly body
  // is refused.
  for (const std::string* body : {&realistic, &costly}) {
    rapidjson::Document document;
    document.Parse(body->c_str(), body->size());
    Http::RouteMap parsed;
    // Parsing must succeed for both bodies, so only the gate's verdict tells them apart.
    ASSERT_TRUE(QuillProxy::Json::RoutesFromJson(nullptr, document, parsed));
    const ADS::GateVerdict stillVerdict = ADS::CheckRoutes(parsed, "local_service", place, still);
    const ADS::GateVerdict racingVerdict = ADS::CheckRoutes(parsed, "local_service", place, racing);
    EXPECT_EQ(stillVerdict.refusal, racingVerdict.refusal);
    EXPECT_EQ(stillVerdict.regexTime, std::chrono::steady_clock::duration::zero());
    EXPECT_GE(racingVerdict.regexTime, std::chrono::hours(1));
    EXPECT_EQ(stillVerdict.refusal.has_value(), body == &costly);
  }

  const Snapshot before = Take();
  // The costly body through the REST handler: refused with code 12, the cost bound named, and
  // nothing changed.
  const HttpAnswer refused = Put(routes, costly);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("{\"code\":12,"), std::string::npos) << refused.body.substr(0, 300);
  // "not checked" shows the expression that would pass the bound is refused without being
  // compiled.
  EXPECT_NE(refused.body.find(".safe_regex_match.regex: not checked: with it, the change's distinct regular "
                              "expressions would cost RE2 more than the " +
                              std::to_string(ADS::kMaxChangeRegexCost) + " a change may"),
            std::string::npos)
      << refused.body.substr(0, 600);
  EXPECT_TRUE(Take() == before);

  // The realistic body is taken and committed exactly once.
  const HttpAnswer taken = Put(routes, realistic);
  EXPECT_EQ(taken.status, 204) << taken.body.substr(0, 600);
  EXPECT_EQ(mController->commits.Get(), before.commits + 1);
}

}  // namespace
