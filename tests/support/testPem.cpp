/*
 * Makes keys and certificates with OpenSSL in memory and writes them as PEM or DER text for tests
 * of TLS material parsing. NewKey and Sign produce the objects, and MakePair and MakeChain turn
 * them into text. TestPem and TestChain keep those results for the life of the process, so each
 * key type is generated only once. The remaining functions read such text back and write it in
 * another encoding, and RealisticTlsMaterials assembles them into named cases.
 */
#include "tests/support/testPem.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace QuillTest {

namespace {

// Lets a C free function serve as a unique_ptr deleter, so each OpenSSL object here is released on
// every path, including when Require throws.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
// BIO_free returns int, so this wrapper gives Freer the void-returning form it needs.
void FreeBio(BIO* bio) { BIO_free(bio); }
using Bio = std::unique_ptr<BIO, Freer<BIO, FreeBio>>;

void Require(bool done, const char* what) {
  if (!done) throw std::runtime_error(std::string("test material: cannot ") + what);
}

// BIO_get_mem_data gives a pointer into the BIO and its length. The bytes are copied by length, so
// binary DER containing zero bytes comes through whole.
std::string Text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// A read-only memory BIO over text's own bytes, so text must outlive the returned Bio.
Bio ReadOnly(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// A P-256 key whose encoding spells out the curve's parameters.
Key ExplicitCurveKey() {
  const std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  char group[] = "P-256";
  char encoding[] = "explicit";
  // The arrays are non-const because the constructor takes char*; a size of 0 makes it measure the
  // string itself.
  const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                                   OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
                                   OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  Require(context && EVP_PKEY_keygen_init(context.get()) == 1 && EVP_PKEY_CTX_set_params(context.get(), parameters) == 1 &&
              EVP_PKEY_generate(context.get(), &key) == 1,
          "make an explicit-curve key");
  return Key(key);
}

Key RsaPssKey() {
  const std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
  EVP_PKEY* key = nullptr;
  Require(context && EVP_PKEY_keygen_init(context.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) == 1 && EVP_PKEY_generate(context.get(), &key) == 1,
          "make an RSA-PSS key");
  return Key(key);
}

Key DsaKey() {
  using Context = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
  const Context parameterContext(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY* parameters = nullptr;
  // DSA takes two steps: 1024-bit domain parameters first, then a key generated from them. held
  // frees the parameters when the function returns.
  Require(parameterContext && EVP_PKEY_paramgen_init(parameterContext.get()) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_bits(parameterContext.get(), 1024) == 1 &&
              EVP_PKEY_paramgen(parameterContext.get(), &parameters) == 1,
          "make DSA parameters");
  const Key held(parameters);
  const Context keyContext(EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr));
  EVP_PKEY* key = nullptr;
  Require(keyContext && EVP_PKEY_keygen_init(keyContext.get()) == 1 && EVP_PKEY_keygen(keyContext.get(), &key) == 1,
          "make a DSA key");
  return Key(key);
}

Key NewKey(KeyType type) {
  switch (type) {
  // Each generator returns null on failure, as NewKey does for a value outside the enumeration;
  // MakePair turns either case into an exception.
  case KeyType::kRsa1024: return Key(EVP_RSA_gen(1024));
  case KeyType::kRsa2048: return Key(EVP_RSA_gen(2048));
  case KeyType::kRsa3072: return Key(EVP_RSA_gen(3072));
  case KeyType::kEcP256: return Key(EVP_EC_gen("P-256"));
  case KeyType::kEcP384: return Key(EVP_EC_gen("P-384"));
  case KeyType::kEcP521: return Key(EVP_EC_gen("P-521"));
  case KeyType::kEcSecp256k1: return Key(EVP_EC_gen("secp256k1"));
  case KeyType::kEcExplicitP256: return ExplicitCurveKey();
  case KeyType::kEd25519: return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  case KeyType::kEd448: return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
  case KeyType::kRsaPss: return RsaPssKey();
  case KeyType::kDsa: return DsaKey();
  }
  return nullptr;
}

// A certificate for key named name, signed by issuer's key (self-signed
// without one).
Certificate Sign(EVP_PKEY* key, const char* name, bool authority, X509* issuer, EVP_PKEY* issuerKey) {
  // Shared by every certificate made in the process, so serial numbers run 1, 2, 3 and so on.
  static long serial = 1;
  Certificate certificate(X509_new());
  Require(certificate != nullptr, "make a certificate");
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  // Valid from now for 3600 × 24 × 365 = 31,536,000 seconds, which is one year.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Without an issuer, the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  if (authority) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate.get(), certificate.get(), nullptr, nullptr, 0);
    // A critical basic-constraints extension with CA:TRUE lets the certificate sign others, as the
    // chain's root and intermediate do.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
    Require(extension != nullptr && X509_add_ext(certificate.get(), extension, -1) == 1, "mark an authority");
    X509_EXTENSION_free(extension);
  }
  EVP_PKEY* signer = issuerKey != nullptr ? issuerKey : key;
  // Ed25519 and Ed448 sign without a separate digest.
  const int signerType = EVP_PKEY_get_base_id(signer);
  const EVP_MD* digest = signerType == EVP_PKEY_ED25519 || signerType == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  Require(X509_sign(certificate.get(), signer, digest) != 0, "sign");
  return certificate;
}

std::string Pem(X509* certificate) {
  const Bio text(BIO_new(BIO_s_mem()));
  Require(PEM_write_bio_X509(text.get(), certificate) == 1, "write a certificate");
  return Text(text.get());
}

std::string Pem(EVP_PKEY* key) {
  const Bio text(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase, the key is written unencrypted in the PKCS#8 PRIVATE KEY
  // form.
  Require(PEM_write_bio_PrivateKey(text.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write a key");
  return Text(text.get());
}

Key ReadKey(const std::string& privateKey) {
  const Bio bio = ReadOnly(privateKey);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Require(key != nullptr, "read a test key");
  return key;
}

PemPair MakePair(KeyType type) {
  const Key key = NewKey(type);
  Require(key != nullptr, "make a key");
  // Every pair is a self-signed leaf named quillproxy.test, whatever the key type.
  const Certificate certificate = Sign(key.get(), "quillproxy.test", false, nullptr, nullptr);
  return {Pem(certificate.get()), Pem(key.get())};
}

PemChain MakeChain() {
  // A mixed chain: an RSA root signs a P-384 intermediate, which signs an RSA leaf. The leaf's
  // signature is therefore ECDSA while the intermediate's is RSA.
  const Key rootKey(EVP_RSA_gen(2048));
  const Key intermediateKey(EVP_EC_gen("P-384"));
  const Key leafKey(EVP_RSA_gen(2048));
  Require(rootKey && intermediateKey && leafKey, "make chain keys");
  const Certificate root = Sign(rootKey.get(), "Quill Test Root", true, nullptr, nullptr);
  const Certificate intermediate =
      Sign(intermediateKey.get(), "Quill Test Intermediate", true, root.get(), rootKey.get());
  const Certificate leaf =
      Sign(leafKey.get(), "leaf.quillproxy.test", false, intermediate.get(), intermediateKey.get());
  return {Pem(leaf.get()), Pem(intermediate.get()), Pem(root.get()), Pem(leafKey.get())};
}

}  // namespace

const PemPair& TestPem() { return TestPem(KeyType::kEcP256); }

const PemPair& TestPem(KeyType type) {
  static std::mutex mutex;  // guards made
  static std::map<KeyType, PemPair> made;
  // The lock is held while a key is made, so concurrent first calls for one type wait and only one
  // pair is generated. Returned references stay valid because std::map does not move its elements
  // on insert.
  const std::lock_guard<std::mutex> lock(mutex);
  auto found = made.find(type);
  if (found == made.end()) found = made.emplace(type, MakePair(type)).first;
  return found->second;
}

const PemChain& TestChain() {
  // Made once; a function-local static is initialized only once, even when the first calls come
  // concurrently.
  static const PemChain chain = MakeChain();
  return chain;
}

std::string TraditionalKey(const std::string& privateKey) {
  const Key key = ReadKey(privateKey);
  const Bio text(BIO_new(BIO_s_mem()));
  // The traditional form is the algorithm's own encoding, such as PKCS#1 for RSA and SEC1 for EC,
  // rather than PKCS#8.
  Require(PEM_write_bio_PrivateKey_traditional(text.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write a traditional key");
  return Text(text.get());
}

std::string KeyAfterEcParameters(const std::string& privateKey) {
  const Key key = ReadKey(privateKey);
  const Bio text(BIO_new(BIO_s_mem()));
  // An EC PARAMETERS block comes first and the SEC1 key follows it, so the key is not the first
  // PEM block in the text.
  Require(PEM_write_bio_Parameters(text.get(), key.get()) == 1, "write EC parameters");
  return Text(text.get()) + TraditionalKey(privateKey);
}

std::string KeyDer(const std::string& privateKey) {
  const Key key = ReadKey(privateKey);
  const Bio der(BIO_new(BIO_s_mem()));
  Require(i2d_PrivateKey_bio(der.get(), key.get()) == 1, "write a DER key");
  return Text(der.get());
}

std::string CertificateDer(const std::string& certificate) {
  const Bio bio = ReadOnly(certificate);
  const Certificate read(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Require(read != nullptr, "read a test certificate");
  const Bio der(BIO_new(BIO_s_mem()));
  Require(i2d_X509_bio(der.get(), read.get()) == 1, "write a DER certificate");
  return Text(der.get());
}

std::string TrustedCertificate(const std::string& certificate) {
  const Bio bio = ReadOnly(certificate);
  const Certificate read(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // Adding a server-auth trust setting and writing with the AUX form gives a TRUSTED CERTIFICATE
  // block instead of CERTIFICATE.
  Require(read != nullptr && X509_add1_trust_object(read.get(), OBJ_nid2obj(NID_server_auth)) == 1,
          "mark a test certificate trusted");
  const Bio text(BIO_new(BIO_s_mem()));
  Require(PEM_write_bio_X509_AUX(text.get(), read.get()) == 1, "write a trusted certificate");
  return Text(text.get());
}

std::string EncryptedKey(const std::string& privateKey) {
  const Key key = ReadKey(privateKey);
  const Bio text(BIO_new(BIO_s_mem()));
  char passphrase[] = "quill";
  // PKCS#8 encrypted with AES-256-CBC under passphrase, whose 5 bytes are passed by length without
  // the terminating zero.
  Require(PEM_write_bio_PKCS8PrivateKey(text.get(), key.get(), EVP_aes_256_cbc(), passphrase, 5, nullptr, nullptr) == 1,
          "write an encrypted key");
  return Text(text.get());
}

std::string EncryptedTraditionalKey(const std::string& privateKey) {
  const Key key = ReadKey(privateKey);
  const Bio text(BIO_new(BIO_s_mem()));
  // unsigned char here because the traditional writer takes unsigned char*; in this form the
  // encryption is described in PEM header lines.
  unsigned char passphrase[] = "quill";
  Require(PEM_write_bio_PrivateKey_traditional(text.get(), key.get(), EVP_aes_256_cbc(), passphrase, 5, nullptr,
                                               nullptr) == 1,
          "write an encrypted traditional key");
  return Text(text.get());
}

std::vector<TlsMaterial> RealisticTlsMaterials() {
  const PemChain& chain = TestChain();
  // Inserts a carriage return before each newline, then searches again from two past the
  // insertion, beyond the moved newline. For example, "a\nb\n" finds 1 and becomes "a\r\nb\n"; the
  // search resumes at 3, finds 4, and the text ends as "a\r\nb\r\n".
  const auto crlf = [](std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
    return text;
  };
  // Attribute lines of the kind a PKCS#12 export prints, so parsers face text before and between
  // the PEM blocks.
  const std::string bag = "Bag Attributes\n    localKeyID: 01 00 00 00 \n    friendlyName: leaf\n";
  // Each entry holds a name, certificate text and key text, then a fourth text with further
  // certificates, which is empty in several entries.
  std::vector<TlsMaterial> materials = {
      {"RSA 2048, PKCS#8", TestPem(KeyType::kRsa2048).certificate, TestPem(KeyType::kRsa2048).privateKey, ""},
      {"RSA 2048, PKCS#1", TestPem(KeyType::kRsa2048).certificate,
       TraditionalKey(TestPem(KeyType::kRsa2048).privateKey), TestPem(KeyType::kRsa2048).certificate},
      {"RSA 3072", TestPem(KeyType::kRsa3072).certificate, TestPem(KeyType::kRsa3072).privateKey, ""},
      {"P-256, SEC1 after its parameters", TestPem(KeyType::kEcP256).certificate,
       KeyAfterEcParameters(TestPem(KeyType::kEcP256).privateKey), ""},
      {"P-384, PKCS#8", TestPem(KeyType::kEcP384).certificate, TestPem(KeyType::kEcP384).privateKey, ""},
      {"P-521, SEC1", TestPem(KeyType::kEcP521).certificate, TraditionalKey(TestPem(KeyType::kEcP521).privateKey),
       ""},
      {"chain with its intermediate", chain.leaf + chain.intermediate, chain.leafKey, chain.root},
      {"PKCS#12 export",
       bag + "subject=CN = leaf.quillproxy.test\nissuer=CN = Quill Test Intermediate\n" + chain.leaf + bag +
           chain.intermediate,
       bag + "Key Attributes: <No Attributes>\n" + chain.leafKey, chain.intermediate + chain.root},
      {"CRLF line ends", crlf(chain.leaf + chain.intermediate), crlf(TraditionalKey(chain.leafKey)),
       crlf(chain.root)},
      {"Ed25519, PKCS#8", TestPem(KeyType::kEd25519).certificate, TestPem(KeyType::kEd25519).privateKey, ""},
      {"TRUSTED CERTIFICATE blocks, as openssl x509 -trustout writes them",
       TrustedCertificate(chain.leaf) + TrustedCertificate(chain.intermediate), chain.leafKey,
       TrustedCertificate(chain.root) + chain.intermediate},
  };
  // When kSystemCaBundle cannot be opened, the entry is left out, so the length of the list
  // depends on the host. Otherwise the whole file is read in 16384-byte chunks.
  const Bio bundle(BIO_new_file(kSystemCaBundle, "rb"));
  if (bundle) {
    std::string text;
    char buffer[16384];
    for (int got = 0; (got = BIO_read(bundle.get(), buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(got));
    }
    materials.push_back({"the system CA bundle", chain.leaf, chain.leafKey, text});
  }
  return materials;
}

}  // namespace QuillTest
