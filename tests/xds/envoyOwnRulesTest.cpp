// The data plane's own rules beyond the validation annotations: each bad
// value below is one it refuses when it loads the resource, and the check
// must name its field; each good one it takes.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/quillproxy/ads/envoyOwnRules.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/route/v3/route.pb.h"
#include "envoy/config/route/v3/route_components.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "tests/support/envoyValidation.h"
#include "tests/support/testPem.h"
#include "tests/support/testSupport.h"

namespace {

using envoy::config::cluster::v3::Cluster;
using envoy::config::core::v3::DataSource;
using envoy::config::listener::v3::Listener;
using envoy::config::route::v3::Route;
using envoy::config::route::v3::RouteConfiguration;
using envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext;
using envoy::extensions::transport_sockets::tls::v3::TlsCertificate;
using envoy::extensions::transport_sockets::tls::v3::UpstreamTlsContext;
using QuillProxy::ADS::SubstitutionFormatError;
using QuillTest::KeyType;
using QuillTest::TestPem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(EnvoyOwnRules, HeaderValuesAreSubstitutionFormats) {
  for (const char* good : {"", "plain", "100%%", "%%%%", "%PROTOCOL%", "%REQ(:AUTHORITY)%", "%REQ(x-a):10%",
                           "a %START_TIME(%s)% b", "%UPSTREAM_METADATA([\"a\", \"b\"])%", "%A%%B%", "%%A"}) {
    EXPECT_EQ(SubstitutionFormatError(good), std::nullopt) << good;
  }
  for (const char* bad : {"50%", "%", "%%%", "%protocol%", "%PROTOCOL", "%REQ(x%", "%REQ(x)", "%REQ(x):%",
                          "%REQ(x):1a%", "%REQ(a)b)%", "% A%", "%A%%"}) {
    EXPECT_NE(SubstitutionFormatError(bad), std::nullopt) << bad;
  }
}

// REQ, RESP and TRAILER read a header: the data plane refuses them without
// its name; commands whose names only start the same are others.
TEST(EnvoyOwnRules, HeaderCommandsNeedTheirHeaderName) {
  for (const char* good : {"%REQ(x-a)%", "%RESP(x-a):4%", "%TRAILER(grpc-status)%", "%REQUEST_DURATION%",
                           "%RESPONSE_CODE%", "%REQ_WITHOUT_QUERY(:path)%", "%%REQ%%"}) {
    EXPECT_EQ(SubstitutionFormatError(good), std::nullopt) << good;
  }
  const struct {
    const char* value;
    const char* message;
  } bad[] = {
      {"%REQ%", "has a REQ command at byte 0 without a header name; it needs one in parentheses, as %REQ(x-name)%"},
      {"a %RESP% b", "has a RESP command at byte 2 without a header name"},
      {"%TRAILER%", "has a TRAILER command at byte 0 without a header name"},
      {"%REQ()%", "has a REQ command at byte 0 without a header name"},
      {"%PROTOCOL% %RESP():8%", "has a RESP command at byte 11 without a header name"},
      {"%TRAILER:3%", "has a TRAILER command at byte 0 without a header name"},
  };
  for (const auto& c : bad) {
    const std::optional<std::string> error = SubstitutionFormatError(c.value);
    ASSERT_NE(error, std::nullopt) << c.value;
    EXPECT_THAT(*error, HasSubstr(c.message)) << c.value;
  }
}

// A chain and its key as a TLS context loads them; each fault is named on
// the text that has it, and never quotes it.
TEST(EnvoyOwnRules, CertificatesAndKeysAreJudgedAsTheTlsContextLoadsThem) {
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  const std::string kMismatch = "does not match the leaf certificate of the certificate chain";
  const std::string kNotPemChain = "does not hold PEM certificates OpenSSL can read";
  const std::string kNotPemKey = "does not hold a PEM private key OpenSSL can read without a pass phrase";
  const std::string kDer = " (it looks like DER; the data plane reads PEM only)";
  const std::string kBom = "\xEF\xBB\xBF";
  // A well-formed block whose body is no certificate.
  const std::string kNotCertificate = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
  const std::string kBomHint = " (it starts with a UTF-8 byte-order mark, which hides the block behind it from the data plane)";
  const auto crlf = [](std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
    return text;
  };
  // As a PKCS#12 export writes them without encryption.
  const std::string bagAttributes = "Bag Attributes\n    localKeyID: 01 00 00 00 \n";
  const std::string exportedChain = bagAttributes +
                                    "subject=CN = leaf.quillproxy.test\n\nissuer=CN = Quill Test Intermediate\n" +
                                    chain.leaf + bagAttributes + "subject=CN = Quill Test Intermediate\n" +
                                    chain.intermediate;
  const std::string exportedKey = bagAttributes + "Key Attributes: <No Attributes>\n" + chain.leafKey;
  struct Case {
    const char* what;
    std::optional<std::string> chain;
    std::optional<std::string> key;
    std::string chainFault;  // empty: none
    std::string keyFault;
  };
  const std::vector<Case> cases = {
      {"RSA 2048, PKCS#8", TestPem(KeyType::kRsa2048).certificate, TestPem(KeyType::kRsa2048).privateKey, "", ""},
      {"RSA 2048, PKCS#1", TestPem(KeyType::kRsa2048).certificate,
       QuillTest::TraditionalKey(TestPem(KeyType::kRsa2048).privateKey), "", ""},
      {"RSA 3072", TestPem(KeyType::kRsa3072).certificate, TestPem(KeyType::kRsa3072).privateKey, "", ""},
      {"P-256, PKCS#8", TestPem(KeyType::kEcP256).certificate, TestPem(KeyType::kEcP256).privateKey, "", ""},
      {"P-256, SEC1", TestPem(KeyType::kEcP256).certificate,
       QuillTest::TraditionalKey(TestPem(KeyType::kEcP256).privateKey), "", ""},
      {"P-384, SEC1 after its parameters", TestPem(KeyType::kEcP384).certificate,
       QuillTest::KeyAfterEcParameters(TestPem(KeyType::kEcP384).privateKey), "", ""},
      {"P-521", TestPem(KeyType::kEcP521).certificate, TestPem(KeyType::kEcP521).privateKey, "", ""},
      {"leaf, intermediate and root", chain.leaf + chain.intermediate + chain.root, chain.leafKey, "", ""},
      {"PKCS#12 export", exportedChain, exportedKey, "", ""},
      {"PKCS#12 export in one text", exportedKey + exportedChain, exportedKey + exportedChain, "", ""},
      {"CRLF line ends", crlf(chain.leaf + chain.intermediate), crlf(QuillTest::TraditionalKey(chain.leafKey)), "",
       ""},
      {"chain alone", chain.leaf, std::nullopt, "", ""},
      {"key alone", std::nullopt, chain.leafKey, "", ""},
      {"RSA pairs crossed", TestPem(KeyType::kRsa2048).certificate, chain.leafKey, "", kMismatch},
      {"RSA key with an EC leaf", TestPem(KeyType::kEcP256).certificate, chain.leafKey, "", kMismatch},
      {"leaf not first", chain.intermediate + chain.leaf, chain.leafKey, "", kMismatch},
      {"RSA 1024", TestPem(KeyType::kRsa1024).certificate, TestPem(KeyType::kRsa1024).privateKey,
       "has a leaf certificate with a 1024-bit RSA key; only RSA certificates with 2048-bit or larger keys are "
       "supported",
       ""},
      {"secp256k1", TestPem(KeyType::kEcSecp256k1).certificate, TestPem(KeyType::kEcSecp256k1).privateKey,
       "has a leaf certificate with an ECDSA key on secp256k1; only P-256, P-384 or P-521 ECDSA certificates are "
       "supported",
       ""},
      {"Ed25519", TestPem(KeyType::kEd25519).certificate, TestPem(KeyType::kEd25519).privateKey, "", ""},
      {"Ed25519 key with an RSA leaf", chain.leaf, TestPem(KeyType::kEd25519).privateKey, "", kMismatch},
      {"Ed448", TestPem(KeyType::kEd448).certificate, TestPem(KeyType::kEd448).privateKey,
       "has a leaf certificate with a key of type ED448; only RSA, ECDSA and Ed25519 certificates are supported",
       "holds a private key of type ED448; only RSA, ECDSA and Ed25519 keys are supported"},
      {"RSA-PSS", TestPem(KeyType::kRsaPss).certificate, TestPem(KeyType::kRsaPss).privateKey,
       "has a leaf certificate with a key of type RSASSA-PSS; only RSA, ECDSA and Ed25519 certificates are supported",
       "holds a private key of type RSASSA-PSS; only RSA, ECDSA and Ed25519 keys are supported"},
      {"DSA", TestPem(KeyType::kDsa).certificate, TestPem(KeyType::kDsa).privateKey,
       "has a leaf certificate with a key of type DSA; only RSA, ECDSA and Ed25519 certificates are supported",
       "holds a private key of type DSA; only RSA, ECDSA and Ed25519 keys are supported"},
      {"DSA key, traditional", std::nullopt, QuillTest::TraditionalKey(TestPem(KeyType::kDsa).privateKey), "",
       "holds a private key of type DSA; only RSA, ECDSA and Ed25519 keys are supported"},
      {"P-256 with its curve spelled out", TestPem(KeyType::kEcExplicitP256).certificate,
       TestPem(KeyType::kEcExplicitP256).privateKey,
       "has a leaf certificate whose ECDSA key spells out its curve's parameters rather than naming the curve; only "
       "named P-256, P-384 or P-521 ECDSA certificates are supported",
       ""},
      {"TRUSTED CERTIFICATE leaf and intermediate",
       QuillTest::TrustedCertificate(chain.leaf) + QuillTest::TrustedCertificate(chain.intermediate), chain.leafKey,
       "", ""},
      {"TRUSTED CERTIFICATE leaf after a plain intermediate", chain.intermediate + QuillTest::TrustedCertificate(chain.leaf),
       chain.leafKey, "", kMismatch},
      {"encrypted PKCS#8 key", chain.leaf, QuillTest::EncryptedKey(chain.leafKey), "", kNotPemKey},
      {"encrypted traditional key", chain.leaf, QuillTest::EncryptedTraditionalKey(chain.leafKey), "", kNotPemKey},
      {"byte-order mark before the only certificate", kBom + chain.leaf, chain.leafKey, kNotPemChain + kBomHint, ""},
      {"byte-order mark before the leaf", kBom + chain.leaf + chain.intermediate, chain.leafKey, "",
       kMismatch + " (the chain starts with a UTF-8 byte-order mark, which hides its first block from the data plane)"},
      {"byte-order mark before the key", chain.leaf, kBom + chain.leafKey, "", kNotPemKey + kBomHint},
      {"byte-order mark at the start of a later line", "subject=CN = leaf\n" + kBom + chain.leaf, chain.leafKey,
       kNotPemChain, ""},
      {"DER certificate", QuillTest::CertificateDer(chain.leaf), chain.leafKey, kNotPemChain + kDer, ""},
      {"DER key", chain.leaf, QuillTest::KeyDer(chain.leafKey), "", kNotPemKey + kDer},
      {"key given as the chain", chain.leafKey, chain.leaf, kNotPemChain, kNotPemKey},
      {"empty texts", std::string(), std::string(), kNotPemChain, kNotPemKey},
      {"a chain cut short", chain.leaf.substr(0, chain.leaf.size() / 2), chain.leafKey, kNotPemChain, ""},
      {"a later certificate that does not read", chain.leaf + kNotCertificate, chain.leafKey, kNotPemChain, ""},
      {"a later block of another kind that does not decode",
       chain.leaf + "-----BEGIN X509 CRL-----\nQUJ\n-----END X509 CRL-----\n", chain.leafKey, kNotPemChain, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QuillProxy::ADS::CertificateFaults faults = QuillProxy::ADS::FindCertificateFaults(
        c.chain ? std::optional<std::string_view>(*c.chain) : std::nullopt,
        c.key ? std::optional<std::string_view>(*c.key) : std::nullopt);
    EXPECT_EQ(faults.chain.value_or(""), c.chainFault);
    EXPECT_EQ(faults.key.value_or(""), c.keyFault);
  }
}

// Verdicts are kept by the texts' digests: each must still be the verdict
// on its own text.
TEST(EnvoyOwnRules, LargeCertificateTextsAreJudgedOnTheirOwn) {
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  std::string bundle;
  while (bundle.size() < 64 * 1024) bundle += chain.root + chain.intermediate;
  std::string cut = bundle;
  cut.replace(cut.rfind("-----END CERTIFICATE-----"), 25, "-----END CERTIFICATE----");
  const std::string der = QuillTest::CertificateDer(chain.root);
  std::string derBundle;
  while (derBundle.size() < 64 * 1024) derBundle += der;
  const std::string withBroken = bundle + "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
  const std::string trusted = QuillTest::TrustedCertificate(chain.root) + bundle;
  const struct {
    const std::string* text;
    std::string verdict;  // empty: taken
  } cases[] = {
      {&bundle, ""},
      {&withBroken, "does not hold PEM certificates OpenSSL can read"},
      {&trusted, ""},
      {&cut, "does not hold PEM certificates OpenSSL can read"},
      {&bundle, ""},
      {&derBundle, "does not hold PEM certificates OpenSSL can read (it looks like DER; the data plane reads PEM only)"},
      {&cut, "does not hold PEM certificates OpenSSL can read"},
  };
  QuillProxy::ADS::CertificateVerdicts& verdicts = QuillProxy::ADS::CertificateVerdicts::Process();
  const uint64_t readsBefore = verdicts.Reads();
  for (const auto& c : cases) {
    EXPECT_EQ(QuillProxy::ADS::NotPemCertificates(*c.text).value_or(""), c.verdict);
    EXPECT_EQ(verdicts.JudgeTrustedCas(*c.text, QuillProxy::ADS::TextDigest(*c.text)).value_or(""), c.verdict);
  }
  // Each distinct text was read once; its second coming found the verdict kept.
  EXPECT_EQ(verdicts.Reads() - readsBefore, 5u);
  // As a chain and key, a kept verdict is by both texts. (The line before
  // each keeps other tests' verdicts on these texts out of the count.)
  const std::string leaf = "this test's\n" + chain.leaf;
  const std::string root = "this test's\n" + chain.root;
  const std::string key = "this test's\n" + chain.leafKey;
  const std::string leafDigest = QuillProxy::ADS::TextDigest(leaf);
  const std::string keyDigest = QuillProxy::ADS::TextDigest(key);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(verdicts.JudgeCertificate(leaf, leafDigest, key, keyDigest).key, std::nullopt);
    EXPECT_NE(verdicts.JudgeCertificate(root, QuillProxy::ADS::TextDigest(root), key, keyDigest).key, std::nullopt);
    EXPECT_EQ(verdicts.JudgeCertificate(leaf, leafDigest, std::nullopt, "").key, std::nullopt);
  }
  EXPECT_EQ(verdicts.Reads() - readsBefore, 8u);
}

TEST(EnvoyOwnRules, CertificatePinsAreSha256Digests) {
  using QuillProxy::ADS::NotCertificateHash;
  using QuillProxy::ADS::NotSpkiHash;
  const std::string hex = "5e3b0c4d2f7a1b9c8d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c";
  std::string colons;
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i == 0 ? "" : ":") + hex.substr(i, 2);
  std::string upper = colons;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& good : {hex, colons, upper, std::string(64, 'F')}) {
    EXPECT_EQ(NotCertificateHash(good), std::nullopt) << good;
  }
  std::string misplaced = colons;
  std::swap(misplaced[2], misplaced[3]);  // "5e3:b..."
  std::string dashes = colons;
  for (char& c : dashes) c = c == ':' ? '-' : c;
  for (const std::string& bad : {std::string(), hex.substr(1), hex + "0", std::string(64, 'g'), misplaced, dashes,
                                 colons + ":", colons.substr(0, 94) + "g", hex.substr(0, 62) + "::"}) {
    EXPECT_EQ(NotCertificateHash(bad),
              "is not a SHA-256 fingerprint: 64 hex digits, or 32 pairs of them joined by colons")
        << bad;
  }

  // The digest of nothing, and 32 zero bytes.
  for (const char* good :
       {"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}) {
    EXPECT_EQ(NotSpkiHash(good), std::nullopt) << good;
  }
  for (const char* bad : {"", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",
                          "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFUA",
                          "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=",  // the URL alphabet
                          "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF==",  // 31 bytes
                          "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV=",  // bits past the digest
                          "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=="}) {
    EXPECT_EQ(NotSpkiHash(bad),
              "is not the base64 of a SHA-256 digest: 43 characters of the standard alphabet and one \"=\"")
        << bad;
  }
}

TEST(EnvoyOwnRules, DataFilesAreReadWithinTheirBound) {
  using QuillProxy::ADS::DataFile;
  const QuillTest::TempDir folder;
  const std::string ten = folder.Write("ten", "0123456789");
  const std::string empty = folder.Write("empty", "");
  const std::string sparse = folder.File("sparse");
  std::ofstream(sparse).close();
  std::filesystem::resize_file(sparse, QuillProxy::ADS::kMaxDataFileBytes + 1);
  struct Case {
    std::string path;
    size_t bound;
    DataFile::Outcome outcome;
    std::string text;
    uint64_t size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {ten, 10, DataFile::Outcome::kRead, "0123456789", 0, ""},
      {ten, 9, DataFile::Outcome::kTooLarge, "", 10, ""},
      {empty, 9, DataFile::Outcome::kRead, "", 0, ""},
      {sparse, QuillProxy::ADS::kMaxDataFileBytes, DataFile::Outcome::kTooLarge, "",
       QuillProxy::ADS::kMaxDataFileBytes + 1, ""},
      {"/proc/self/status", 1 << 20, DataFile::Outcome::kRead, "", 0, ""},  // its size shows 0
      {folder.File("missing"), 10, DataFile::Outcome::kUnreadable, "", 0,
       "cannot be read (No such file or directory)"},
      {folder.Path(), 10, DataFile::Outcome::kUnreadable, "", 0, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " within " + std::to_string(c.bound));
    const DataFile file = QuillProxy::ADS::ReadDataFile(c.path, c.bound);
    EXPECT_EQ(file.outcome, c.outcome);
    if (c.path.rfind("/proc/", 0) == 0) {
      EXPECT_THAT(file.text, HasSubstr("Name:"));
    } else {
      EXPECT_EQ(file.text, c.text);
    }
    EXPECT_EQ(file.size, c.size);
    EXPECT_EQ(file.error, c.error);
  }
}

// One rule per case, named by its path; the route and cluster are otherwise
// well formed.
struct Broken {
  const char* what;
  std::function<void(Route&, Cluster&)> breakIt;
  std::string path;
  std::string rule;
};

Route GoodRoute() {
  Route route;
  route.mutable_match()->set_prefix("/p");
  route.mutable_route()->set_cluster("c");
  return route;
}

Cluster GoodCluster() {
  Cluster cluster;
  cluster.set_name("c");
  cluster.set_type(Cluster::STATIC);
  cluster.mutable_connect_timeout()->set_seconds(120);
  return cluster;
}

void SetTls(Cluster& cluster, const UpstreamTlsContext& tls) {
  cluster.mutable_transport_socket()->set_name("envoy.transport_sockets.tls");
  cluster.mutable_transport_socket()->mutable_typed_config()->PackFrom(tls);
}

// A cluster whose TLS context holds one certificate, filled by fill.
void WithCertificate(Cluster& cluster, const std::function<void(TlsCertificate&)>& fill) {
  UpstreamTlsContext tls;
  fill(*tls.mutable_common_tls_context()->add_tls_certificates());
  SetTls(cluster, tls);
}

// A cluster whose TLS context trusts the CAs of one data source, filled by fill.
void WithTrustedCa(Cluster& cluster, const std::function<void(DataSource&)>& fill) {
  UpstreamTlsContext tls;
  fill(*tls.mutable_common_tls_context()->mutable_validation_context()->mutable_trusted_ca());
  SetTls(cluster, tls);
}

std::vector<std::string> Refusals(const Route& route, const Cluster& cluster) {
  std::vector<std::string> found = QuillTest::FindEnvoyRefusals(route);
  for (std::string& line : QuillTest::FindEnvoyRefusals(cluster)) found.push_back("cluster." + line);
  return found;
}

TEST(EnvoyOwnRules, EachBrokenRuleIsNamedByItsField) {
  const std::string directory = ::testing::TempDir();
  const std::string missing = directory + "/no-such-file.pem";
  const QuillTest::PemPair& pem = QuillTest::TestPem();
  const QuillTest::PemPair& rsa = TestPem(KeyType::kRsa2048);
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  const QuillTest::TempDir files;
  const std::string rsaChainFile = files.Write("rsa.crt", rsa.certificate);
  const std::string leafKeyFile = files.Write("leaf.key", chain.leafKey);
  const std::string ed448ChainFile = files.Write("ed448.crt", TestPem(KeyType::kEd448).certificate);
  const std::string bomChainFile = files.Write("bom.crt", "\xEF\xBB\xBF" + chain.leaf);
  const std::string procLink = files.File("status.crt");
  std::filesystem::create_symlink("/proc/self/status", procLink);
  const std::string derChainFile = files.Write("leaf.der.crt", QuillTest::CertificateDer(chain.leaf));
  const std::string derKeyFile = files.Write("leaf.der.key", QuillTest::KeyDer(chain.leafKey));
  const std::string bodyFile = files.Write("body.txt", std::string(4097, 'b'));
  const std::string hugeFile = files.File("huge.crt");
  std::ofstream(hugeFile).close();
  std::filesystem::resize_file(hugeFile, QuillProxy::ADS::kMaxDataFileBytes + 1);
  const std::string kTls = "cluster.transport_socket.typed_config<envoy.extensions.transport_sockets.tls.v3."
                           "UpstreamTlsContext>.common_tls_context.";
  const std::vector<Broken> cases = {
      {"host added", [](Route& r, Cluster&) { r.add_request_headers_to_add()->mutable_header()->set_key("Host"); },
       "request_headers_to_add[0].header.key", "may not be added"},
      {"pseudo-header added to responses",
       [](Route& r, Cluster&) { r.add_response_headers_to_add()->mutable_header()->set_key(":status"); },
       "response_headers_to_add[0].header.key", "may not be added"},
      {"pseudo-header removed", [](Route& r, Cluster&) { r.add_request_headers_to_remove(":path"); },
       "request_headers_to_remove[0]", "may not be removed"},
      {"host removed from responses", [](Route& r, Cluster&) { r.add_response_headers_to_remove("host"); },
       "response_headers_to_remove[0]", "may not be removed"},
      {"value with a lone %",
       [](Route& r, Cluster&) {
         auto* header = r.add_request_headers_to_add()->mutable_header();
         header->set_key("x-a");
         header->set_value("50%");
       },
       "request_headers_to_add[0].header.value", "at byte 2"},
      {"route timeout too long", [](Route& r, Cluster&) { r.mutable_route()->mutable_timeout()->set_seconds(9223372037); },
       "route.timeout", "longer than the data plane takes"},
      {"connect_timeout too long", [](Route&, Cluster& c) { c.mutable_connect_timeout()->set_seconds(9223372037); },
       "cluster.connect_timeout", "longer than the data plane takes"},
      {"CLUSTER_PROVIDED on STRICT_DNS",
       [](Route&, Cluster& c) {
         c.set_type(Cluster::STRICT_DNS);
         c.set_lb_policy(Cluster::CLUSTER_PROVIDED);
       },
       "cluster.lb_policy", "STRICT_DNS provides none"},
      {"direct response body from a missing file",
       [&](Route& r, Cluster&) {
         r.mutable_direct_response()->set_status(200);
         r.mutable_direct_response()->mutable_body()->set_filename(missing);
       },
       "direct_response.body.filename", "cannot be read"},
      {"trusted CAs from a folder",
       [&](Route&, Cluster& c) { WithTrustedCa(c, [&](DataSource& d) { d.set_filename(directory); }); },
       kTls + "validation_context.trusted_ca.filename", "is not a regular file"},
      {"inline chain that is not PEM",
       [&](Route&, Cluster& c) {
         UpstreamTlsContext tls;
         auto* certificate = tls.mutable_common_tls_context()->add_tls_certificates();
         certificate->mutable_certificate_chain()->set_inline_string("-----BEGIN CERTIFICATE-----chain");
         certificate->mutable_private_key()->set_inline_string(pem.privateKey);
         SetTls(c, tls);
       },
       kTls + "tls_certificates[0].certificate_chain.inline_string", "PEM certificates"},
      {"inline key that is not PEM",
       [&](Route&, Cluster& c) {
         UpstreamTlsContext tls;
         auto* certificate = tls.mutable_common_tls_context()->add_tls_certificates();
         certificate->mutable_certificate_chain()->set_inline_string(pem.certificate);
         certificate->mutable_private_key()->set_inline_string("-----BEGIN PRIVATE KEY-----secret");
         SetTls(c, tls);
       },
       kTls + "tls_certificates[0].private_key.inline_string", "PEM private key"},
      {"inline trusted CAs that hold a key only",
       [&](Route&, Cluster& c) { WithTrustedCa(c, [&](DataSource& d) { d.set_inline_string(pem.privateKey); }); },
       kTls + "validation_context.trusted_ca.inline_string", "PEM certificates"},
      {"RSA pairs crossed",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_inline_string(rsa.certificate);
           t.mutable_private_key()->set_inline_string(chain.leafKey);
         });
       },
       kTls + "tls_certificates[0].private_key.inline_string",
       "does not match the leaf certificate of the certificate chain"},
      {"RSA pairs crossed, from files",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_filename(rsaChainFile);
           t.mutable_private_key()->set_filename(leafKeyFile);
         });
       },
       kTls + "tls_certificates[0].private_key.filename",
       "\"" + leafKeyFile + "\" does not match the leaf certificate of the certificate chain"},
      {"RSA 1024 leaf",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_inline_bytes(TestPem(KeyType::kRsa1024).certificate);
           t.mutable_private_key()->set_inline_bytes(TestPem(KeyType::kRsa1024).privateKey);
         });
       },
       kTls + "tls_certificates[0].certificate_chain.inline_bytes",
       "only RSA certificates with 2048-bit or larger keys"},
      {"secp256k1 leaf",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_inline_string(TestPem(KeyType::kEcSecp256k1).certificate);
           t.mutable_private_key()->set_inline_string(TestPem(KeyType::kEcSecp256k1).privateKey);
         });
       },
       kTls + "tls_certificates[0].certificate_chain.inline_string",
       "only P-256, P-384 or P-521 ECDSA certificates are supported"},
      {"Ed448 leaf, from a file",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_filename(ed448ChainFile);
           t.mutable_private_key()->set_inline_string(chain.leafKey);
         });
       },
       kTls + "tls_certificates[0].certificate_chain.filename",
       "\"" + ed448ChainFile + "\" has a leaf certificate with a key of type ED448; only RSA, ECDSA and Ed25519"},
      {"leaf with its curve spelled out",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_inline_string(TestPem(KeyType::kEcExplicitP256).certificate);
           t.mutable_private_key()->set_inline_string(TestPem(KeyType::kEcExplicitP256).privateKey);
         });
       },
       kTls + "tls_certificates[0].certificate_chain.inline_string", "spells out its curve's parameters"},
      {"chain file behind a byte-order mark",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_filename(bomChainFile);
           t.mutable_private_key()->set_filename(leafKeyFile);
         });
       },
       kTls + "tls_certificates[0].certificate_chain.filename", "starts with a UTF-8 byte-order mark"},
      {"trusted CAs behind a byte-order mark",
       [&](Route&, Cluster& c) {
         WithTrustedCa(c, [&](DataSource& d) { d.set_inline_string("\xEF\xBB\xBF" + chain.root); });
       },
       kTls + "validation_context.trusted_ca.inline_string", "does not hold PEM certificates"},
      {"certificate without its chain",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) { t.mutable_private_key()->set_filename(leafKeyFile); });
       },
       kTls + "tls_certificates[0].certificate_chain", "is missing: a certificate is not loaded without its chain"},
      {"certificate without its key",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) { t.mutable_certificate_chain()->set_inline_string(chain.leaf); });
       },
       kTls + "tls_certificates[0].private_key", "is missing: a certificate is not loaded without its private key"},
      {"key from /proc/self/mem",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_inline_string(chain.leaf);
           t.mutable_private_key()->set_filename("/proc/self/mem");
         });
       },
       kTls + "tls_certificates[0].private_key.filename",
       "\"/proc/self/mem\" starts with /proc once its links are resolved; the data plane reads no file whose path "
       "starts with /dev, /sys or /proc"},
      {"trusted CAs from /proc/self/pagemap",
       [&](Route&, Cluster& c) { WithTrustedCa(c, [&](DataSource& d) { d.set_filename("/proc/self/pagemap"); }); },
       kTls + "validation_context.trusted_ca.filename", "starts with /proc once its links are resolved"},
      {"chain through a link to /proc",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_filename(procLink);
           t.mutable_private_key()->set_filename(leafKeyFile);
         });
       },
       kTls + "tls_certificates[0].certificate_chain.filename", "starts with /proc once its links are resolved"},
      {"direct response body from /dev/zero",
       [&](Route& r, Cluster&) {
         r.mutable_direct_response()->set_status(200);
         r.mutable_direct_response()->mutable_body()->set_filename("/dev/zero");
       },
       "direct_response.body.filename", "starts with /dev once its links are resolved"},
      {"DER chain file",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_filename(derChainFile);
           t.mutable_private_key()->set_filename(leafKeyFile);
         });
       },
       kTls + "tls_certificates[0].certificate_chain.filename", "looks like DER"},
      {"DER key file",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_inline_string(chain.leaf);
           t.mutable_private_key()->set_filename(derKeyFile);
         });
       },
       kTls + "tls_certificates[0].private_key.filename", "does not hold a PEM private key"},
      {"DER trusted CA file",
       [&](Route&, Cluster& c) { WithTrustedCa(c, [&](DataSource& d) { d.set_filename(derChainFile); }); },
       kTls + "validation_context.trusted_ca.filename", "does not hold PEM certificates OpenSSL can read"},
      {"chain file over 16 MiB",
       [&](Route&, Cluster& c) {
         WithCertificate(c, [&](TlsCertificate& t) {
           t.mutable_certificate_chain()->set_filename(hugeFile);
           t.mutable_private_key()->set_filename(leafKeyFile);
         });
       },
       kTls + "tls_certificates[0].certificate_chain.filename",
       "is 16777217 bytes, over the 16777216 bytes (16 MiB) a certificate, key or CA file is read up to"},
      {"trusted CA file over 16 MiB",
       [&](Route&, Cluster& c) { WithTrustedCa(c, [&](DataSource& d) { d.set_filename(hugeFile); }); },
       kTls + "validation_context.trusted_ca.filename", "over the 16777216 bytes (16 MiB)"},
      {"hash pin that is not hex",
       [&](Route&, Cluster& c) {
         UpstreamTlsContext tls;
         auto* validation = tls.mutable_common_tls_context()->mutable_validation_context();
         validation->add_verify_certificate_hash(std::string(64, 'z'));
         SetTls(c, tls);
       },
       kTls + "validation_context.verify_certificate_hash[0]", "is not a SHA-256 fingerprint"},
      {"SPKI pin in the URL alphabet",
       [&](Route&, Cluster& c) {
         UpstreamTlsContext tls;
         tls.mutable_common_tls_context()->mutable_validation_context()->add_verify_certificate_spki(
             "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=");
         SetTls(c, tls);
       },
       kTls + "validation_context.verify_certificate_spki[0]", "is not the base64 of a SHA-256 digest"},
      {"%REQ% without its header",
       [](Route& r, Cluster&) {
         auto* header = r.add_request_headers_to_add()->mutable_header();
         header->set_key("x-a");
         header->set_value("%REQ%");
       },
       "request_headers_to_add[0].header.value", "has a REQ command at byte 0 without a header name"},
      {"%TRAILER()% in a response header",
       [](Route& r, Cluster&) {
         auto* header = r.add_response_headers_to_add()->mutable_header();
         header->set_key("x-a");
         header->set_value("status %TRAILER()%");
       },
       "response_headers_to_add[0].header.value", "has a TRAILER command at byte 7 without a header name"},
      {"inline direct response body over 4096 bytes",
       [](Route& r, Cluster&) {
         r.mutable_direct_response()->set_status(200);
         r.mutable_direct_response()->mutable_body()->set_inline_string(std::string(4097, 'b'));
       },
       "direct_response.body.inline_string",
       "is 4097 bytes, over the 4096 bytes a direct response body may have (max_direct_response_body_size_bytes)"},
      {"direct response body file over 4096 bytes",
       [&](Route& r, Cluster&) {
         r.mutable_direct_response()->set_status(200);
         r.mutable_direct_response()->mutable_body()->set_filename(bodyFile);
       },
       "direct_response.body.filename", "\"" + bodyFile + "\" is 4097 bytes, over the 4096 bytes"},
  };
  // No line of a key reaches a refusal.
  std::vector<std::string> keyLines;
  for (const std::string* key : {&chain.leafKey, &TestPem(KeyType::kRsa1024).privateKey,
                                 &TestPem(KeyType::kEcSecp256k1).privateKey, &TestPem(KeyType::kEd448).privateKey,
                                 &TestPem(KeyType::kEcExplicitP256).privateKey}) {
    keyLines.push_back(key->substr(key->find('\n') + 1, 40));
  }
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    Route route = GoodRoute();
    Cluster cluster = GoodCluster();
    c.breakIt(route, cluster);
    const std::vector<std::string> found = Refusals(route, cluster);
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
    EXPECT_THAT(found[0], HasSubstr(c.path + ": "));
    EXPECT_THAT(found[0], HasSubstr(c.rule));
    // Key material never reaches a refusal.
    EXPECT_THAT(found[0], ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(found[0], ::testing::Not(HasSubstr("BEGIN")));
    for (const std::string& line : keyLines) EXPECT_THAT(found[0], ::testing::Not(HasSubstr(line)));
  }
}

TEST(EnvoyOwnRules, WhatTheDataPlaneTakesPasses) {
  const std::string file = ::testing::TempDir() + "/body.txt";
  std::ofstream(file) << "body";
  const QuillTest::PemPair& pem = QuillTest::TestPem();
  Route route = GoodRoute();
  auto* header = route.add_request_headers_to_add()->mutable_header();
  header->set_key("x-client");
  header->set_value("%REQ(:AUTHORITY)% at 100%%");
  route.add_request_headers_to_remove("x-hostile");
  route.mutable_route()->mutable_timeout()->set_seconds(9223372036);
  EXPECT_THAT(QuillTest::FindEnvoyRefusals(route), IsEmpty());

  Route direct = GoodRoute();
  direct.mutable_direct_response()->set_status(200);
  direct.mutable_direct_response()->mutable_body()->set_filename(file);
  EXPECT_THAT(QuillTest::FindEnvoyRefusals(direct), IsEmpty());

  Cluster cluster = GoodCluster();
  cluster.set_type(Cluster::ORIGINAL_DST);
  cluster.set_lb_policy(Cluster::CLUSTER_PROVIDED);
  UpstreamTlsContext tls;
  auto* certificate = tls.mutable_common_tls_context()->add_tls_certificates();
  certificate->mutable_certificate_chain()->set_inline_string(pem.certificate + pem.certificate);
  certificate->mutable_private_key()->set_inline_string(pem.privateKey);
  tls.mutable_common_tls_context()->mutable_validation_context()->mutable_trusted_ca()->set_inline_string(
      pem.certificate);
  SetTls(cluster, tls);
  EXPECT_THAT(QuillTest::FindEnvoyRefusals(cluster), IsEmpty());
  // Without the data-source reading, as the translation tests run it.
  EXPECT_THAT(QuillTest::FindEnvoyViolations(cluster), IsEmpty());
}

// As a TLS context on a listener's filter chain carries it.
Listener ListenerWithTls(const DownstreamTlsContext& tls) {
  Listener listener;
  listener.set_name("edge_https_v4");
  listener.mutable_address()->mutable_socket_address()->set_address("127.0.0.1");
  listener.mutable_address()->mutable_socket_address()->set_port_value(8443);
  auto* socket = listener.add_filter_chains()->mutable_transport_socket();
  socket->set_name("envoy.transport_sockets.tls");
  socket->mutable_typed_config()->PackFrom(tls);
  return listener;
}

// Material as it is found in the field, inline and from files, in both
// directions: the data plane loads each of them.
TEST(EnvoyOwnRules, RealisticTlsMaterialPasses) {
  const std::vector<QuillTest::TlsMaterial> materials = QuillTest::RealisticTlsMaterials();
  const bool haveBundle = materials.back().what == "the system CA bundle";
  const std::string bundle = QuillTest::kSystemCaBundle;
  const QuillTest::TempDir files;
  int n = 0;
  const auto fill = [&](envoy::config::core::v3::DataSource* source, const std::string& text, bool fromFile) {
    if (!fromFile) {
      source->set_inline_string(text);
    } else if (haveBundle && text == materials.back().trustedCa) {
      source->set_filename(bundle);  // by its own name
    } else {
      source->set_filename(files.Write("material" + std::to_string(n++), text));
    }
  };
  for (const QuillTest::TlsMaterial& m : materials) {
    for (const bool fromFile : {false, true}) {
      SCOPED_TRACE(m.what + (fromFile ? ", from files" : ", inline"));
      envoy::extensions::transport_sockets::tls::v3::CommonTlsContext common;
      auto* certificate = common.add_tls_certificates();
      fill(certificate->mutable_certificate_chain(), m.chain, fromFile);
      fill(certificate->mutable_private_key(), m.key, fromFile);
      if (!m.trustedCa.empty()) fill(common.mutable_validation_context()->mutable_trusted_ca(), m.trustedCa, fromFile);
      Cluster cluster = GoodCluster();
      UpstreamTlsContext upstream;
      *upstream.mutable_common_tls_context() = common;
      SetTls(cluster, upstream);
      EXPECT_THAT(QuillTest::FindEnvoyRefusals(cluster), IsEmpty());
      DownstreamTlsContext downstream;
      *downstream.mutable_common_tls_context() = common;
      EXPECT_THAT(QuillTest::FindEnvoyRefusals(ListenerWithTls(downstream)), IsEmpty());
    }
  }
}

TEST(EnvoyOwnRules, DownstreamContextsAreJudgedAsUpstreamOnes) {
  const QuillTest::PemChain& chain = QuillTest::TestChain();
  const QuillTest::TempDir files;
  const std::string derKey = files.Write("leaf.der.key", QuillTest::KeyDer(chain.leafKey));
  const std::string kTls = "filter_chains[0].transport_socket.typed_config<envoy.extensions.transport_sockets.tls.v3."
                           "DownstreamTlsContext>.common_tls_context.";
  struct Case {
    const char* what;
    std::function<void(TlsCertificate&)> fill;
    std::string path;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"pairs crossed",
       [&](TlsCertificate& t) {
         t.mutable_certificate_chain()->set_inline_string(TestPem(KeyType::kRsa2048).certificate);
         t.mutable_private_key()->set_inline_string(chain.leafKey);
       },
       kTls + "tls_certificates[0].private_key.inline_string", "does not match the leaf certificate"},
      {"P-256 leaf after a 1024-bit RSA one",
       [&](TlsCertificate& t) {
         t.mutable_certificate_chain()->set_inline_string(TestPem(KeyType::kRsa1024).certificate +
                                                          TestPem(KeyType::kEcP256).certificate);
         t.mutable_private_key()->set_inline_string(TestPem(KeyType::kRsa1024).privateKey);
       },
       kTls + "tls_certificates[0].certificate_chain.inline_string", "1024-bit RSA key"},
      {"DER key file",
       [&](TlsCertificate& t) {
         t.mutable_certificate_chain()->set_inline_string(chain.leaf);
         t.mutable_private_key()->set_filename(derKey);
       },
       kTls + "tls_certificates[0].private_key.filename", "looks like DER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownstreamTlsContext tls;
    c.fill(*tls.mutable_common_tls_context()->add_tls_certificates());
    const std::vector<std::string> found = QuillTest::FindEnvoyRefusals(ListenerWithTls(tls));
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
    EXPECT_THAT(found[0], HasSubstr(c.path + ": "));
    EXPECT_THAT(found[0], HasSubstr(c.rule));
  }
}

// A route table may raise the limit on its bodies; without it the default
// holds, inline or from a file, up to the byte.
TEST(EnvoyOwnRules, DirectResponseBodiesKeepTheirRouteTablesLimit) {
  const QuillTest::TempDir files;
  const std::string atLimit = files.Write("4096", std::string(4096, 'b'));
  const std::string over = files.Write("5000", std::string(5000, 'b'));
  const auto table = [](const std::function<void(envoy::config::core::v3::DataSource*)>& body,
                        std::optional<uint32_t> limit) {
    RouteConfiguration routes;
    routes.set_name("r");
    auto* host = routes.add_virtual_hosts();
    host->set_name("h");
    host->add_domains("*");
    auto* route = host->add_routes();
    route->mutable_match()->set_prefix("/");
    route->mutable_direct_response()->set_status(200);
    body(route->mutable_direct_response()->mutable_body());
    if (limit) routes.mutable_max_direct_response_body_size_bytes()->set_value(*limit);
    return routes;
  };
  const std::string kBody = "virtual_hosts[0].routes[0].direct_response.body.";
  struct Case {
    const char* what;
    std::function<void(envoy::config::core::v3::DataSource*)> body;
    std::optional<uint32_t> limit;
    std::string refusal;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"4096 bytes inline", [](auto* b) { b->set_inline_string(std::string(4096, 'b')); }, std::nullopt, ""},
      {"4096 bytes from a file", [&](auto* b) { b->set_filename(atLimit); }, std::nullopt, ""},
      {"4097 bytes inline", [](auto* b) { b->set_inline_bytes(std::string(4097, 'b')); }, std::nullopt,
       kBody + "inline_bytes: is 4097 bytes, over the 4096 bytes a direct response body may have"},
      {"5000 bytes from a file", [&](auto* b) { b->set_filename(over); }, std::nullopt,
       kBody + "filename: \"" + over + "\" is 5000 bytes, over the 4096 bytes"},
      {"5000 bytes from a file, the limit raised", [&](auto* b) { b->set_filename(over); }, 8192, ""},
      {"5000 bytes inline, the limit lowered", [](auto* b) { b->set_inline_string(std::string(5000, 'b')); }, 4999,
       kBody + "inline_string: is 5000 bytes, over the 4999 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> found = QuillTest::FindEnvoyRefusals(table(c.body, c.limit));
    if (c.refusal.empty()) {
      EXPECT_THAT(found, IsEmpty());
    } else {
      ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
      EXPECT_THAT(found[0], HasSubstr(c.refusal));
    }
  }
  // Without reading files, as the translation tests check: the inline
  // limit still holds.
  EXPECT_THAT(QuillTest::FindEnvoyViolations(table([&](auto* b) { b->set_filename(over); }, std::nullopt)), IsEmpty());
  EXPECT_EQ(QuillTest::FindEnvoyViolations(table([](auto* b) { b->set_inline_string(std::string(4097, 'b')); },
                                                 std::nullopt))
                .size(),
            1u);
}

TEST(EnvoyOwnRules, LongValuesAreCutOnCharacterBoundaries) {
  Route route = GoodRoute();
  // 62 bytes and a two-byte character: a cut at 64 bytes would split it.
  const std::string regex = "(" + std::string(62, 'a') + "\xC3\xBC";
  auto* header = route.mutable_match()->add_headers();
  header->set_name("x-a");
  header->mutable_string_match()->mutable_safe_regex()->set_regex(regex);
  const std::vector<std::string> found = QuillTest::FindEnvoyRefusals(route);
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
  const std::string shown = "(" + std::string(62, 'a');
  EXPECT_THAT(found[0], HasSubstr("\"" + shown + "\"... (65 bytes) is not a valid RE2 expression (missing ): " + shown +
                                  "... (65 bytes))"));
  EXPECT_THAT(found[0], ::testing::Not(HasSubstr("\xC3\"")));
}

}  // namespace
