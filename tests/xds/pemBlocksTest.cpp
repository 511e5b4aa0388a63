// PEM read as the data plane's TLS library reads it: what starts a block,
// what a block must be to read, and what is passed over.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/pemBlocks.h"

namespace {

using QuillProxy::ADS::PemBlock;
using QuillProxy::ADS::PemReader;

// "QUJD" is "ABC"; a full line of base64 is 64 characters.
const std::string kBody = "QUJD";
const std::string kCertificate = "-----BEGIN CERTIFICATE-----\n" + kBody + "\n-----END CERTIFICATE-----\n";

// What a reader makes of a text: each block as "<name>:<der>[+headers]",
// then "end" or "malformed".
std::vector<std::string> Blocks(const std::string& text) {
  std::vector<std::string> seen;
  PemReader reader(text);
  PemBlock block;
  for (;;) {
    const PemReader::Next next = reader.Read(block);
    if (next == PemReader::Next::kEnd) {
      seen.push_back("end");
      break;
    }
    if (next == PemReader::Next::kMalformed) {
      seen.push_back("malformed");
      // Once broken, it stays so.
      EXPECT_EQ(reader.Read(block), PemReader::Next::kMalformed);
      break;
    }
    seen.push_back(block.name + ":" + block.der + (block.HasHeaders() ? "+headers" : ""));
  }
  return seen;
}

TEST(PemBlocks, BlocksAreReadAsTheDataPlaneReadsThem) {
  const std::string line64(64, 'A');  // 48 zero bytes
  const std::string zeros(48, '\0');
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {"one block", kCertificate, {"CERTIFICATE:ABC", "end"}},
      {"text around and between blocks", "subject=CN = a\n" + kCertificate + "Bag Attributes\n" + kCertificate + "x\n",
       {"CERTIFICATE:ABC", "CERTIFICATE:ABC", "end"}},
      {"CRLF and trailing blanks", "-----BEGIN CERTIFICATE----- \r\nQU\r\nJD \t\r\n-----END CERTIFICATE-----\r\n",
       {"CERTIFICATE:ABC", "end"}},
      {"no final line end", "-----BEGIN X509 CRL-----\nQUJD\n-----END X509 CRL-----", {"X509 CRL:ABC", "end"}},
      {"nothing", "", {"end"}},
      {"a byte-order mark hides the first block", "\xEF\xBB\xBF" + kCertificate, {"end"}},
      {"a byte-order mark hides only its block", "\xEF\xBB\xBF" + kCertificate + kCertificate,
       {"CERTIFICATE:ABC", "end"}},
      {"a BEGIN line not at the start of its line", " " + kCertificate, {"end"}},
      {"a NUL in the BEGIN line", std::string("-----BEGIN CERT\0IFICATE-----\n", 29) + kBody + "\n", {"end"}},
      {"a BEGIN line found in the second piece of a long line",
       std::string(253, 'x') + "-----BEGIN PRIVATE KEY-----\n" + kBody + "\n-----END PRIVATE KEY-----\n",
       {"PRIVATE KEY:ABC", "end"}},
      {"headers, then a blank line and lines of 64",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" + line64 + "\n" +
           kBody + "\n-----END RSA PRIVATE KEY-----\n",
       {"RSA PRIVATE KEY:" + zeros + "ABC+headers", "end"}},
      {"after headers, a line longer than 64",
       "-----BEGIN CERTIFICATE-----\nA: b\n\n" + line64 + "AAAA\n-----END CERTIFICATE-----\n", {"malformed"}},
      {"after headers, a short line not followed by the END line",
       "-----BEGIN CERTIFICATE-----\nA: b\n\nQUJD\nQUJD\n-----END CERTIFICATE-----\n", {"malformed"}},
      {"an END line of another name", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END X509 CRL-----\n", {"malformed"}},
      {"an END line with more after it", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----x\n",
       {"malformed"}},
      {"no END line", "-----BEGIN CERTIFICATE-----\nQUJD\n", {"malformed"}},
      {"an empty body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", {"malformed"}},
      {"base64 after padding", "-----BEGIN CERTIFICATE-----\nQQ==QUJD\n-----END CERTIFICATE-----\n", {"malformed"}},
      {"a group cut short", "-----BEGIN CERTIFICATE-----\nQUJDQQ\n-----END CERTIFICATE-----\n", {"malformed"}},
      {"a character outside base64", "-----BEGIN CERTIFICATE-----\nQU-D\n-----END CERTIFICATE-----\n", {"malformed"}},
      {"padding alone", "-----BEGIN CERTIFICATE-----\n====\n-----END CERTIFICATE-----\n", {"malformed"}},
      {"a good block, then a broken one", kCertificate + "-----BEGIN CERTIFICATE-----\nQUJ\n-----END CERTIFICATE-----\n",
       {"CERTIFICATE:ABC", "malformed"}},
      {"padded groups", "-----BEGIN CERTIFICATE-----\nQUI=\n-----END CERTIFICATE-----\n-----BEGIN A-----\nQQ==\n-----END A-----\n",
       {"CERTIFICATE:AB", "A:A", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Blocks(c.text), c.blocks);
  }
}

}  // namespace
