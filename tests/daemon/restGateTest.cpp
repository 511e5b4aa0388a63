// The built daemon refuses, at the REST door, changes whose translation Envoy
// would refuse: a stand-in Envoy that applies the xDS API's validation rules
// and Envoy's own checks, and refuses what they find, rejects nothing, and
// each refusal leaves the next unrelated change free to be pushed, saved and
// answered 204. What GET shows, put back as it is, is taken.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/quillproxy/ads/envoyOwnRules.h"
#include "apps/quillproxy/ads/regexCost.h"
#include "tests/daemon/daemonTestSupport.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/envoyRules.h"
#include "tests/support/envoyValidation.h"
#include "tests/support/httpTestClient.h"
#include "tests/support/jsonDataSources.h"
#include "tests/support/sandbox.h"
#include "tests/support/testPem.h"

namespace {

using QuillTest::FileSource;
using QuillTest::InlineSource;
using QuillTest::AdsTestPeer;
using QuillTest::HttpAnswer;
using QuillTest::KeyType;
using QuillTest::ReadFile;
using QuillTest::TestPem;

constexpr int kRestPort = 5493;

class RestGateTest : public QuillTest::DaemonWithPeerTest {
protected:
  RestGateTest() : DaemonWithPeerTest(kRestPort) {}

  void SetUp() override {
    QUILL_REQUIRE_NAMESPACES();
    QuillTest::ServeTestCertificate(mSandbox.Files().Path() + "/tessard");
    const std::string mapFile = mSandbox.Files().Write("endpoints.conf", "/portal local 8080 allow allow\n");
    mSandbox.Start({QUILLPROXY_BINARY, "-r", QuillTest::WriteCoreConfig(mSandbox, kRestPort, mapFile)});
    ASSERT_TRUE(WaitForRest()) << mSandbox.Stderr();
    // Refuses what Envoy refuses: each resource's own rules, and those across
    // the resources of a response.
    mPeer = std::make_unique<AdsTestPeer>(
        QuillTest::AdsAddress(mSandbox), AdsTestPeer::Mode::kEnforce,
        [acrossResources = QuillTest::MakeEnvoyRulesChecker()](const AdsTestPeer::DiscoveryResponse& response) {
          std::vector<std::string> found = QuillTest::FindEnvoyRefusals(response);
          for (std::string& more : acrossResources(response)) found.push_back(std::move(more));
          return found;
        });
    mPeer->Open();
    ASSERT_TRUE(mPeer->WaitForResponses(2));
  }

  void TearDown() override { StopDaemon(); }

  HttpAnswer Put(const std::string& target, const std::optional<std::string>& body) {
    return Change("PUT", target, body);
  }
};

std::string Route(const std::string& settings, const std::string& match = R"({"prefix":"/p"})",
                  const std::string& more = "") {
  return R"({"route":{"cluster":"c1")" + settings + R"(},"match":)" + match + more + "}";
}

std::string Headers(const std::string& member, int count, const std::string& key = "x-h",
                    const std::string& value = "v") {
  std::string list = ",\"" + member + "\":[";
  for (int i = 0; i < count; ++i) {
    list += std::string(i == 0 ? "" : ",") + R"({"header":{"key":")" + key + R"(","value":")" + value + R"("}})";
  }
  return list + "]";
}

std::string Cluster(const std::string& more) {
  return R"({"name":"c9","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1","port_value":9009}}])" +
         more + "}";
}

// A TLS context whose chain and key are the given JSON data sources; more
// members of the context may follow.
std::string Tls(const std::string& chain, const std::string& key, const std::string& trustedCa = "",
                const std::string& more = "") {
  return R"(,"tls_context":{"common_tls_context":{"tls_certificates":[{"certificate_chain":)" + chain +
         R"(,"private_key":)" + key + "}]" +
         (trustedCa.empty() ? "" : R"(,"validation_context":{"trusted_ca":)" + trustedCa + "}") + "}" + more + "}";
}

// A TLS context that only pins the peer's certificate.
std::string PinnedTls(const std::string& hash) {
  return R"(,"tls_context":{"common_tls_context":{"validation_context":{"verify_certificate_hash":[")" + hash +
         R"("]}}})";
}

// A line from within a PEM key: what a leak of it would show.
std::string KeyLine(const std::string& key) { return key.substr(key.find('\n') + 1, 40); }

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The message of an error body, its escapes read.
std::string MessageOf(const std::string& body) {
  rapidjson::Document document;
  document.Parse(body.c_str(), body.size());
  if (document.HasParseError() || !document.IsObject() || !document.HasMember("message") ||
      !document["message"].IsString()) {
    return body;
  }
  return std::string(document["message"].GetString(), document["message"].GetStringLength());
}

std::string JsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

struct Refused {
  std::string what;
  std::string target;
  std::optional<std::string> body;
  int code;
  std::string field;  // what the answer names: the field path, its rule
};

// What each edge HTTPS listener hands its sidecar: the mirror rewrites each
// route's prefix into prefix_rewrite and adds a request header.
std::vector<Refused> MirroredCases() {
  std::vector<Refused> cases;
  for (const auto& [https, sidecar] : {std::pair<std::string, std::string>{"edge_https_v4", "sidecar_v4"},
                                       std::pair<std::string, std::string>{"edge_https_v6", "sidecar_v6"}}) {
    const std::string route = "/quillproxy/config/routes/route?listener=" + https + "&virtual_host=local_service";
    const std::string copy = "](" + sidecar + " copy).";
    cases.push_back({https + ": LF in a prefix", route, Route("", R"({"prefix":"/a\n"})"), 12,
                     copy + "route.prefix_rewrite: is not a valid header value"});
    cases.push_back({https + ": CR in a prefix", route, Route("", R"({"prefix":"/a\r"})"), 12,
                     copy + "route.prefix_rewrite: is not a valid header value"});
    cases.push_back({https + ": CR in a route prefix of a virtual host",
                     "/quillproxy/config/virtual_hosts/w?listener=" + https,
                     R"({"name":"w","domains":["w.test"],"routes":[)" + Route("", R"({"prefix":"/b\r"})") + "]}", 12,
                     copy + "route.prefix_rewrite: is not a valid header value"});
    cases.push_back({https + ": 1,000 request headers added", route,
                     Route("", R"({"prefix":"/p"})", Headers("request_headers_to_add", 1000)), 12,
                     copy + "request_headers_to_add: allows at most 1000 items, has 1001"});
  }
  return cases;
}

TEST_F(RestGateTest, RefusedChangesLeaveTheNextChangeFree) {
  const std::string https = "listener=edge_https_v4&virtual_host=local_service";
  const std::string domains = "/quillproxy/config/domains/host?" + https;
  const std::string route = "/quillproxy/config/routes/route?" + https;
  const std::string cluster = "/quillproxy/config/clusters/c9?replace=false";
  ASSERT_EQ(Put("/quillproxy/config/clusters/c1?replace=false",
                R"({"name":"c1","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1","port_value":9000}}]})")
                .status,
            204);
  const QuillTest::PemPair& pem = QuillTest::TestPem();
  const QuillTest::PemPair& rsa = TestPem(KeyType::kRsa2048);
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  const std::string missingFile = mSandbox.Files().Path() + "/no-such-file.pem";
  const std::string rsaChainFile = mSandbox.Files().Write("rsa.crt", rsa.certificate);
  const std::string leafKeyFile = mSandbox.Files().Write("leaf.key", chain.leafKey);
  const std::string derChainFile = mSandbox.Files().Write("leaf.der.crt", QuillTest::CertificateDer(chain.leaf));
  const std::string derKeyFile = mSandbox.Files().Write("leaf.der.key", QuillTest::KeyDer(chain.leafKey));
  const std::string bodyFile = mSandbox.Files().Write("body.txt", std::string(4097, 'b'));
  const std::string bomChainFile = mSandbox.Files().Write("bom.crt", "\xEF\xBB\xBF" + chain.leaf);
  const std::string hugeFile = mSandbox.Files().File("huge.crt");
  std::ofstream(hugeFile).close();
  std::filesystem::resize_file(hugeFile, QuillProxy::ADS::kMaxDataFileBytes + 1);
  std::string misplacedColon;  // 95 characters, one colon a place late
  for (int i = 0; i < 32; ++i) misplacedColon += std::string(i == 0 ? "" : ":") + "ab";
  std::swap(misplacedColon[2], misplacedColon[3]);
  std::string letters;  // 400 expressions of 22 KB, each far over the program-size limit
  for (int i = 0; i < 400; ++i) {
    letters += std::string(i == 0 ? "" : ",") + R"({"name":"x-a)" + std::to_string(i) +
               R"(","safe_regex_match":{"regex":"\\pL{1000}"}})";
  }
  std::string costly;  // 60 expressions RE2 reads fast, each charged about 200,000,000
  for (int i = 0; i < 60; ++i) {
    std::string regex;
    for (int k = 0; k < 80; ++k) regex += "\\\\p{Greek}{0}";
    costly += std::string(i == 0 ? "" : ",") + R"({"name":"x-g)" + std::to_string(i) +
              R"(","safe_regex_match":{"regex":")" + regex + std::to_string(i) + R"("}})";
  }
  std::vector<Refused> cases = {
      {"CR in a domain in the query", domains + "&domain=a%0D.test", std::nullopt, 2, "domain: "},
      {"LF in a domain in the body", "/quillproxy/config/virtual_hosts/w?listener=edge_https_v4",
       R"({"name":"w","domains":["w\n.test"],"routes":[)" + Route("") + "]}", 12, "domains[0]: "},
      {"CR in prefix_rewrite", route, Route(R"(,"prefix_rewrite":"/a\r")"), 12, "route.prefix_rewrite: "},
      {"LF in host_rewrite_literal", route, Route(R"(,"host_rewrite_literal":"h\n")"), 12, "host_rewrite_literal: "},
      {"CR in host_redirect", route, R"({"redirect":{"host_redirect":"h\r"},"match":{"prefix":"/p"}})", 12,
       "host_redirect: "},
      {"LF in a regex_rewrite substitution", route,
       Route(R"(,"regex_rewrite":{"pattern":"^/p","substitution":"/q\n"})"), 12, "substitution: "},
      {"safe_regex_match [a-", route,
       Route("", R"({"prefix":"/p","headers":[{"name":"x-a","safe_regex_match":{"regex":"[a-"}}]})"), 12,
       "safe_regex_match.regex: "},
      {"regex_rewrite pattern (", route, Route(R"(,"regex_rewrite":{"pattern":"(","substitution":"/q"})"), 12,
       "regex_rewrite.pattern.regex: "},
      {"400 regexes each over the program size", route, Route("", R"({"prefix":"/p","headers":[)" + letters + "]}"),
       12, "headers[0].safe_regex_match.regex: \"\\pL{1000}\" compiles to an RE2 program over the limit of 100"},
      {"regexes that cost more than a change may", route,
       Route("", R"({"prefix":"/p","headers":[)" + costly + "]}"), 12,
       "safe_regex_match.regex: not checked: with it, the change's distinct regular expressions would cost RE2 more "
       "than the " + std::to_string(QuillProxy::ADS::kMaxChangeRegexCost) + " a change may"},
      {"regex cut within a character", route,
       Route("", R"({"prefix":"/p","headers":[{"name":"x-a","safe_regex_match":{"regex":"()" + std::string(62, 'a') +
                     "\xC3\xBC" + R"("}}]})"),
       12, "is not a valid RE2 expression"},
      {"header value of 20,000 bytes", route,
       Route("", R"({"prefix":"/p"})", Headers("request_headers_to_add", 1, "x-big", std::string(20000, 'v'))), 12,
       "request_headers_to_add[0].header.value: "},
      {"CR and LF in a ticket name", route,
       R"({"route":{"cluster_header":"x-envoy-ext-cluster"},"match":{"prefix":"/t"},"ticket":{"name":"/tk\r\n",)"
       R"("type":"STATIC","expire_after":600},"tickets_limit":5,"expirable_connections_limit":1})",
       12, "ticket.name: "},
      {"host added", route, Route("", R"({"prefix":"/p"})", Headers("request_headers_to_add", 1, "Host")), 12,
       "request_headers_to_add[0].header.key: \"Host\" is a header that may not be added"},
      {"pseudo-header added to responses", route,
       Route("", R"({"prefix":"/p"})", Headers("response_headers_to_add", 1, ":status")), 12,
       "response_headers_to_add[0].header.key: "},
      {"pseudo-header removed", route, Route("", R"({"prefix":"/p"})", R"(,"request_headers_to_remove":[":path"])"),
       12, "request_headers_to_remove[0]: \":path\" is a header that may not be removed"},
      {"host removed in a virtual host's route", "/quillproxy/config/virtual_hosts/w?listener=edge_https_v4",
       R"({"name":"w","domains":["w.test"],"routes":[)" +
           Route("", R"({"prefix":"/p"})", R"(,"response_headers_to_remove":["host"])") + "]}",
       12, "routes[/p].response_headers_to_remove[0]: "},
      {"a lone % in a header value", route,
       Route("", R"({"prefix":"/p"})", Headers("request_headers_to_add", 1, "x-share", "50%")), 12,
       "request_headers_to_add[0].header.value: has a \"%\" at byte 2"},
      {"route timeout too long", route, Route(R"(,"timeout":9223372037)"), 12,
       "route.timeout: 9223372037s is longer than the data plane takes"},
      {"route idle_timeout too long", route, Route(R"(,"idle_timeout":9223372037)"), 12, "route.idle_timeout: "},
      {"connect_timeout too long", cluster, Cluster(R"(,"connect_timeout":9223372037)"), 12, "connect_timeout: "},
      {"CLUSTER_PROVIDED on STATIC", cluster, Cluster(R"(,"lb_policy":"CLUSTER_PROVIDED")"), 12,
       "lb_policy: CLUSTER_PROVIDED needs a cluster type that provides a load balancer; STATIC provides none"},
      {"CLUSTER_PROVIDED on STRICT_DNS", cluster,
       R"({"name":"c9","type":"STRICT_DNS","lb_policy":"CLUSTER_PROVIDED","endpoints":[{"socket_address":{"address":"localhost","port_value":9009}}]})",
       12, "STRICT_DNS provides none"},
      {"direct response body from a missing file", route,
       R"({"direct_response":{"status":200,"body":{"filename":")" + missingFile + R"("}},"match":{"prefix":"/d"}})",
       12, "direct_response.body.filename: "},
      {"direct response body from a folder", route,
       R"({"direct_response":{"status":200,"body":{"filename":")" + mSandbox.Files().Path() +
           R"("}},"match":{"prefix":"/d"}})",
       12, "is not a regular file"},
      {"trusted CAs from a missing file", cluster,
       Cluster(Tls(InlineSource(pem.certificate), InlineSource(pem.privateKey), R"({"filename":")" + missingFile + R"("})")), 12,
       "validation_context.trusted_ca.filename: "},
      {"certificate chain that is not PEM", cluster,
       Cluster(Tls(InlineSource("-----BEGIN CERTIFICATE-----chain"), InlineSource(pem.privateKey))), 12,
       "certificate_chain.inline_string: does not hold PEM certificates"},
      {"private key that is not PEM", cluster,
       Cluster(Tls(InlineSource(pem.certificate), InlineSource("-----BEGIN PRIVATE KEY-----secret"))), 12,
       "private_key.inline_string: does not hold a PEM private key"},
      {"RSA pairs crossed", cluster, Cluster(Tls(InlineSource(rsa.certificate), InlineSource(chain.leafKey))), 12,
       "tls_certificates[0].private_key.inline_string: does not match the leaf certificate of the certificate chain"},
      {"RSA pairs crossed, from files", cluster, Cluster(Tls(FileSource(rsaChainFile), FileSource(leafKeyFile))), 12,
       "tls_certificates[0].private_key.filename: \"" + leafKeyFile +
           "\" does not match the leaf certificate of the certificate chain"},
      {"RSA 1024 leaf", cluster,
       Cluster(Tls(InlineSource(TestPem(KeyType::kRsa1024).certificate), InlineSource(TestPem(KeyType::kRsa1024).privateKey))), 12,
       "tls_certificates[0].certificate_chain.inline_string: has a leaf certificate with a 1024-bit RSA key; only RSA "
       "certificates with 2048-bit or larger keys are supported"},
      {"secp256k1 leaf", cluster,
       Cluster(Tls(InlineSource(TestPem(KeyType::kEcSecp256k1).certificate),
                   InlineSource(TestPem(KeyType::kEcSecp256k1).privateKey))),
       12,
       "certificate_chain.inline_string: has a leaf certificate with an ECDSA key on secp256k1; only P-256, P-384 or "
       "P-521 ECDSA certificates are supported"},
      {"Ed448 leaf", cluster,
       Cluster(Tls(InlineSource(TestPem(KeyType::kEd448).certificate), InlineSource(chain.leafKey))), 12,
       "certificate_chain.inline_string: has a leaf certificate with a key of type ED448; only RSA, ECDSA and "
       "Ed25519 certificates are supported"},
      {"leaf with its curve spelled out", cluster,
       Cluster(Tls(InlineSource(TestPem(KeyType::kEcExplicitP256).certificate),
                   InlineSource(TestPem(KeyType::kEcExplicitP256).privateKey))),
       12, "certificate_chain.inline_string: has a leaf certificate whose ECDSA key spells out its curve's parameters"},
      {"chain file behind a byte-order mark", cluster, Cluster(Tls(FileSource(bomChainFile), FileSource(leafKeyFile))),
       12, "certificate_chain.filename: \"" + bomChainFile +
               "\" does not hold PEM certificates OpenSSL can read (it starts with a UTF-8 byte-order mark"},
      {"chain named by an empty file name", cluster, Cluster(Tls(R"({"filename":""})", FileSource(leafKeyFile))), 12,
       "tls_certificates[0].certificate_chain: is missing: a certificate is not loaded without its chain"},
      {"key named by an empty file name", cluster, Cluster(Tls(InlineSource(chain.leaf), R"({"filename":""})")), 12,
       "tls_certificates[0].private_key: is missing: a certificate is not loaded without its private key"},
      {"key from /proc/self/mem", cluster, Cluster(Tls(InlineSource(chain.leaf), FileSource("/proc/self/mem"))), 12,
       "private_key.filename: \"/proc/self/mem\" starts with /proc once its links are resolved"},
      {"trusted CAs from /proc/self/pagemap", cluster,
       Cluster(Tls(InlineSource(chain.leaf), InlineSource(chain.leafKey), FileSource("/proc/self/pagemap"))), 12,
       "validation_context.trusted_ca.filename: \"/proc/self/pagemap\" starts with /proc"},
      {"DER chain file", cluster, Cluster(Tls(FileSource(derChainFile), FileSource(leafKeyFile))), 12,
       "certificate_chain.filename: \"" + derChainFile +
           "\" does not hold PEM certificates OpenSSL can read (it looks like DER; the data plane reads PEM only)"},
      {"DER key file", cluster, Cluster(Tls(InlineSource(chain.leaf), FileSource(derKeyFile))), 12,
       "private_key.filename: \"" + derKeyFile + "\" does not hold a PEM private key"},
      {"DER trusted CA file", cluster,
       Cluster(Tls(InlineSource(chain.leaf), InlineSource(chain.leafKey), FileSource(derChainFile))), 12,
       "validation_context.trusted_ca.filename: \"" + derChainFile + "\" does not hold PEM certificates"},
      {"chain file over 16 MiB", cluster, Cluster(Tls(FileSource(hugeFile), FileSource(leafKeyFile))), 12,
       "certificate_chain.filename: \"" + hugeFile +
           "\" is 16777217 bytes, over the 16777216 bytes (16 MiB) a certificate, key or CA file is read up to"},
      {"hash pin that is not hex", cluster, Cluster(PinnedTls(std::string(64, 'z'))), 12,
       "validation_context.verify_certificate_hash[0]: \"" + std::string(64, 'z') +
           "\" is not a SHA-256 fingerprint: 64 hex digits, or 32 pairs of them joined by colons"},
      {"hash pin with a misplaced colon", cluster, Cluster(PinnedTls(misplacedColon)), 12,
       "verify_certificate_hash[0]: \"" + misplacedColon.substr(0, 64) +
           "\"... (95 bytes) is not a SHA-256 fingerprint"},
      {"%REQ% without its header", route,
       Route("", R"({"prefix":"/p"})", Headers("request_headers_to_add", 1, "x-a", "%REQ%")), 12,
       "request_headers_to_add[0].header.value: has a REQ command at byte 0 without a header name; it needs one in "
       "parentheses, as %REQ(x-name)%"},
      {"%RESP()% in a response header", route,
       Route("", R"({"prefix":"/p"})", Headers("response_headers_to_add", 1, "x-a", "%RESP()%")), 12,
       "response_headers_to_add[0].header.value: has a RESP command at byte 0 without a header name"},
      {"%TRAILER% after text", route,
       Route("", R"({"prefix":"/p"})", Headers("request_headers_to_add", 1, "x-a", "grpc %TRAILER%")), 12,
       "request_headers_to_add[0].header.value: has a TRAILER command at byte 5 without a header name"},
      {"direct response body file over 4096 bytes", route,
       R"({"direct_response":{"status":200,"body":)" + FileSource(bodyFile) + R"(},"match":{"prefix":"/d"}})", 12,
       "direct_response.body.filename: \"" + bodyFile +
           "\" is 4097 bytes, over the 4096 bytes a direct response body may have "
           "(max_direct_response_body_size_bytes)"},
  };
  for (Refused& mirrored : MirroredCases()) cases.push_back(std::move(mirrored));
  const std::string savedFile = mSandbox.Files().File("ProxyConfiguration.json");
  int n = 0;
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string saved = ReadFile(savedFile);
    const size_t pushes = mPeer->ResponseCount();
    const HttpAnswer refused = Put(c.target, c.body);
    EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 1000);
    EXPECT_EQ(QuillTest::BodyCode(refused.body), c.code) << refused.body.substr(0, 1000);
    EXPECT_NE(MessageOf(refused.body).find(c.field), std::string::npos) << refused.body.substr(0, 1000);
    EXPECT_TRUE(IsUtf8(refused.body)) << refused.body;
    EXPECT_EQ(refused.body.find("secret"), std::string::npos);
    EXPECT_EQ(refused.body.find("-----BEGIN"), std::string::npos);
    EXPECT_EQ(refused.body.find(KeyLine(chain.leafKey)), std::string::npos);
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

// Certificates, keys and trusted CAs as they are found on disk, inline and
// by file name, on a cluster: each is taken, pushed and saved, and the
// stand-in Envoy loads it. Listeners are not changed over REST; their
// downstream contexts are judged by the same rules (envoyOwnRulesTest).
TEST_F(RestGateTest, RealisticTlsMaterialIsTaken) {
  const std::string savedFile = mSandbox.Files().File("ProxyConfiguration.json");
  const std::string bundle = QuillTest::kSystemCaBundle;
  const std::vector<QuillTest::TlsMaterial> materials = QuillTest::RealisticTlsMaterials();
  int n = 0;
  const auto source = [&](const std::string& text, bool fromFile) {
    if (!fromFile) return InlineSource(text);
    if (materials.back().what == "the system CA bundle" && text == materials.back().trustedCa) {
      return FileSource(bundle);  // by its own name
    }
    return FileSource(mSandbox.Files().Write("material" + std::to_string(n++), text));
  };
  for (const QuillTest::TlsMaterial& m : materials) {
    for (const bool fromFile : {false, true}) {
      SCOPED_TRACE(m.what + (fromFile ? ", from files" : ", inline"));
      const std::string sni = "case" + std::to_string(n++) + ".test";
      const size_t pushes = mPeer->ResponseCount();
      const HttpAnswer answer =
          Put("/quillproxy/config/clusters/c9?replace=true",
              Cluster(Tls(source(m.chain, fromFile), source(m.key, fromFile),
                          m.trustedCa.empty() ? "" : source(m.trustedCa, fromFile), R"(,"sni":")" + sni + R"(")")));
      EXPECT_EQ(answer.status, 204) << answer.body.substr(0, 1000);
      EXPECT_GT(mPeer->ResponseCount(), pushes);
      EXPECT_NE(ReadFile(savedFile).find(sni), std::string::npos);
    }
  }
  // Pins in either form.
  std::string colons;
  for (int i = 0; i < 32; ++i) colons += std::string(i == 0 ? "" : ":") + "5A";
  for (const std::string& hash : {std::string(64, 'a'), std::string(64, 'F'), colons}) {
    SCOPED_TRACE(hash);
    const HttpAnswer answer = Put("/quillproxy/config/clusters/c9?replace=true", Cluster(PinnedTls(hash)));
    EXPECT_EQ(answer.status, 204) << answer.body;
  }
  EXPECT_EQ(mPeer->Violations(), std::vector<std::string>());
  EXPECT_EQ(Put("/quillproxy/config/domains/host?listener=edge_https_v4&virtual_host=local_service&domain=after.test",
                std::nullopt)
                .status,
            204);
}

// One change naming a 16 MiB chain file cluster after cluster, each TLS
// context its own by its server name: the certificates are read once, so
// the change and a GET sent meanwhile are answered well within the update
// timeout. Reading them for each cluster, the daemon and the peer took so
// long that the change timed out. (How long it takes is the benchmark's.)
TEST_F(RestGateTest, OneLargeChainFileNamedByManyClustersIsReadOnce) {
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  std::string authorities = ReadFile(QuillTest::kSystemCaBundle);
  if (authorities.empty()) authorities = chain.intermediate + chain.root;
  std::string text = chain.leaf;
  while (text.size() + authorities.size() <= QuillProxy::ADS::kMaxDataFileBytes) text += authorities;
  const std::string chainFile = mSandbox.Files().Write("large.crt", text);
  const std::string keyFile = mSandbox.Files().Write("leaf.key", chain.leafKey);
  std::string clusters;
  for (int i = 0; i < 20; ++i) {
    clusters += std::string(i == 0 ? "" : ",") + R"({"name":"big)" + std::to_string(i) +
                R"(","type":"STATIC","endpoints":[{"socket_address":{"address":"127.0.0.1","port_value":9009}}])" +
                Tls(FileSource(chainFile), FileSource(keyFile), "", R"(,"sni":"big)" + std::to_string(i) + R"(.test")") +
                "}";
  }
  HttpAnswer put;
  std::thread change([&] { put = Put("/quillproxy/config/clusters/all?replace=true", R"({"clusters":[)" + clusters + "]}"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const HttpAnswer shown = Call({"GET", "/quillproxy/config/clusters/all", {}, std::nullopt});
  change.join();
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(put.status, 204) << put.body.substr(0, 1000);
  EXPECT_EQ(mPeer->Violations(), std::vector<std::string>());
}

// Every virtual host and route as GET shows it, the built-in ones included,
// put back unchanged through each resource that takes it.
TEST_F(RestGateTest, WhatGetShowsIsTakenBack) {
  const HttpAnswer shown = Call({"GET", "/quillproxy/config/listeners/all", {}, std::nullopt});
  ASSERT_EQ(shown.status, 200);
  rapidjson::Document document;
  document.Parse(shown.body.c_str(), shown.body.size());
  ASSERT_TRUE(document.IsObject() && document.HasMember("listeners")) << shown.body.substr(0, 500);
  int hosts = 0;
  std::set<std::string> listeners;
  for (const auto& listener : document["listeners"].GetArray()) {
    const std::string name = listener["name"].GetString();
    std::set<std::string> sourceTypes;
    for (const auto& chain : listener["filter_chains"].GetArray()) {
      const std::string type = chain.HasMember("filter_chain_match") &&
                                       chain["filter_chain_match"].HasMember("source_type")
                                   ? chain["filter_chain_match"]["source_type"].GetString()
                                   : "ANY";
      // The REST resources change the first chain of each source type.
      if (!sourceTypes.insert(type).second || !chain.HasMember("filters")) continue;
      for (const auto& filter : chain["filters"].GetArray()) {
        if (!filter.HasMember("config") || !filter["config"].HasMember("route_config") ||
            !filter["config"]["route_config"].HasMember("virtual_hosts")) {
          continue;
        }
        const rapidjson::Value& virtualHosts = filter["config"]["route_config"]["virtual_hosts"];
        const std::string place = "listener=" + name + "&source_type=" + type;
        SCOPED_TRACE(place);
        const HttpAnswer all = Put("/quillproxy/config/virtual_hosts/all?replace=true&" + place,
                                   "{\"virtual_hosts\":" + JsonText(virtualHosts) + "}");
        EXPECT_EQ(all.status, 204) << all.body;
        for (const auto& host : virtualHosts.GetArray()) {
          const std::string hostName = host["name"].GetString();
          ++hosts;
          listeners.insert(name);
          const HttpAnswer one =
              Put("/quillproxy/config/virtual_hosts/" + hostName + "?replace=true&" + place, JsonText(host));
          EXPECT_EQ(one.status, 204) << hostName << ": " << one.body;
          if (!host.HasMember("routes")) continue;
          const std::string routes = place + "&virtual_host=" + hostName;
          const HttpAnswer allRoutes = Put("/quillproxy/config/routes/all?replace=true&" + routes,
                                           "{\"routes\":" + JsonText(host["routes"]) + "}");
          EXPECT_TRUE(allRoutes.status == 204 || allRoutes.status == 304) << hostName << ": " << allRoutes.body;
          for (const auto& route : host["routes"].GetArray()) {
            const HttpAnswer oneRoute = Put("/quillproxy/config/routes/route?" + routes, JsonText(route));
            EXPECT_TRUE(oneRoute.status == 204 || oneRoute.status == 304)
                << hostName << " " << JsonText(route["match"]) << ": " << oneRoute.body;
          }
        }
      }
    }
  }
  EXPECT_GT(hosts, 0);
  for (const char* listener : {"edge_https_v4", "sidecar_v4"}) {
    EXPECT_EQ(listeners.count(listener), 1u) << listener;
  }
  // Nothing of it held up the next change.
  EXPECT_EQ(Put("/quillproxy/config/domains/host?listener=edge_https_v4&virtual_host=local_service&domain=after.test",
                std::nullopt)
                .status,
            204);
  EXPECT_EQ(mPeer->Violations(), std::vector<std::string>());
}

}  // namespace
