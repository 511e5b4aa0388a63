/*
 * Checks the tessard client's C API against a folder named by TESSARD_DIR. Without the variable,
 * or with a folder that does not exist, the calls report unavailable; with one, the certificate,
 * key, PNID and a TRUSTED_ROOTS certificate store are read from files in it. Returned strings are
 * released with TessardFreeString, and a store is walked by count, begin, enumerate and end before
 * it is closed.
 */
#include "tessard/tessardClient.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testSupport.h"

namespace {

// Points the client at a folder for one test.
class DaemonFolder {
public:
  // The third argument 1 overwrites any value already set; the destructor unsets it, leaving no
  // folder for later code.
  explicit DaemonFolder(const std::string& path) { setenv("TESSARD_DIR", path.c_str(), 1); }
  ~DaemonFolder() { unsetenv("TESSARD_DIR"); }
};

TEST(TessardClientTest, UnavailableWithoutFolder) {
  unsetenv("TESSARD_DIR");
  char* certificate = nullptr;
  char* key = nullptr;
  char* pnid = nullptr;
  CorribStoreHandle store = nullptr;
  EXPECT_EQ(TessardGetSSLCertificate("localhost", &certificate, &key), TESSARD_E_UNAVAILABLE);
  EXPECT_EQ(TessardGetPNIDA("localhost", &pnid), TESSARD_E_UNAVAILABLE);
  EXPECT_EQ(CorribOpenCertStoreA("localhost", "TRUSTED_ROOTS", "", &store),
            TESSARD_E_UNAVAILABLE);
  EXPECT_EQ(certificate, nullptr);
  EXPECT_EQ(pnid, nullptr);

  QuillTest::TempDir dir;
  // A variable that names a folder that does not exist counts as unavailable, not merely not
  // found.
  const DaemonFolder folder(dir.File("missing"));
  EXPECT_EQ(TessardGetPNIDA("localhost", &pnid), TESSARD_E_UNAVAILABLE);
}

TEST(TessardClientTest, HandsOutCertificateKeyAndPnid) {
  QuillTest::TempDir dir;
  const DaemonFolder folder(dir.Path());
  char* certificate = nullptr;
  char* key = nullptr;
  char* pnid = nullptr;
  EXPECT_EQ(TessardGetSSLCertificate("localhost", &certificate, &key), TESSARD_E_NOT_FOUND);
  EXPECT_EQ(TessardGetPNIDA("localhost", &pnid), TESSARD_E_NOT_FOUND);

  dir.Write("machine.crt", "CERT PEM\n");
  dir.Write("machine.key", "KEY PEM\n");
  // Only the first line, without its CRLF, is expected back as the PNID.
  dir.Write("pnid", "host.example.test\r\nignored\n");
  ASSERT_EQ(TessardGetSSLCertificate("localhost", &certificate, &key), TESSARD_OK);
  EXPECT_STREQ(certificate, "CERT PEM\n");
  EXPECT_STREQ(key, "KEY PEM\n");
  ASSERT_EQ(TessardGetPNIDA("localhost", &pnid), TESSARD_OK);
  EXPECT_STREQ(pnid, "host.example.test");
  TessardFreeString(certificate);
  TessardFreeString(key);
  TessardFreeString(pnid);
  // Freeing a null pointer must be accepted.
  TessardFreeString(nullptr);

  EXPECT_EQ(TessardGetPNIDA("", &pnid), TESSARD_E_INVALID_ARG);
  EXPECT_EQ(TessardGetSSLCertificate(nullptr, &certificate, &key), TESSARD_E_INVALID_ARG);
}

std::vector<std::string> EnumerateStore(CorribStoreHandle store) {
  uint32_t count = 0;
  EXPECT_EQ(CorribGetEntryCount(store, &count), TESSARD_OK);
  CorribEnumHandle enumeration = nullptr;
  // Asks for all count entries in one batch, so a single CorribEnumEntriesA call is expected to
  // hand out every entry.
  EXPECT_EQ(CorribBeginEnumEntries(store, count, 2, &enumeration), TESSARD_OK);
  std::vector<std::string> texts;
  CorribCertEntryA* entries = nullptr;
  uint32_t returned = 0;
  EXPECT_EQ(CorribEnumEntriesA(enumeration, &entries, &returned), TESSARD_OK);
  for (uint32_t i = 0; i < returned; ++i) {
    texts.push_back(std::string(entries[i].alias) + "=" + entries[i].pem);
  }
  CorribFreeCertEntryArrayA(entries, returned);
  EXPECT_EQ(CorribEnumEntriesA(enumeration, &entries, &returned), TESSARD_OK);
  EXPECT_EQ(returned, 0u);  // everything was handed out
  EXPECT_EQ(CorribEndEnumEntries(enumeration), TESSARD_OK);
  return texts;
}

TEST(TessardClientTest, TrustedRootsStoreEmptyOrFilled) {
  QuillTest::TempDir dir;
  const DaemonFolder folder(dir.Path());
  CorribStoreHandle store = nullptr;
  // Only the TRUSTED_ROOTS store is expected to exist, and a non-empty password is rejected as an
  // invalid argument.
  EXPECT_EQ(CorribOpenCertStoreA("localhost", "MY", "", &store), TESSARD_E_NOT_FOUND);
  EXPECT_EQ(CorribOpenCertStoreA("localhost", "TRUSTED_ROOTS", "secret", &store),
            TESSARD_E_INVALID_ARG);

  ASSERT_EQ(CorribOpenCertStoreA("localhost", "TRUSTED_ROOTS", "", &store), TESSARD_OK);
  // Starting at 99 shows that the call really writes zero for an empty store.
  uint32_t count = 99;
  EXPECT_EQ(CorribGetEntryCount(store, &count), TESSARD_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(CorribCloseCertStore(store), TESSARD_OK);

  dir.Write("TRUSTED_ROOTS/b-root.pem", "B");
  dir.Write("TRUSTED_ROOTS/a-root.pem", "A");
  // The expected result shows that only .pem files become entries, sorted by file name, with the
  // name minus its extension as the alias and the file content as the text.
  dir.Write("TRUSTED_ROOTS/notes.txt", "not an entry");
  // A null password is accepted like the empty one.
  ASSERT_EQ(CorribOpenCertStoreA("localhost", "TRUSTED_ROOTS", nullptr, &store), TESSARD_OK);
  EXPECT_EQ(EnumerateStore(store), (std::vector<std::string>{"a-root=A", "b-root=B"}));
  EXPECT_EQ(CorribCloseCertStore(store), TESSARD_OK);
}

}  // namespace
