// Throwaway certificates and keys, made in memory for the tests that need
// material OpenSSL reads; keys are never kept in git.
#pragma once

#include <string>
#include <vector>

namespace QuillTest {

struct PemPair {
  std::string certificate;
  std::string privateKey;  // PKCS#8 ("PRIVATE KEY")
};

// Made once per process (an EC P-256 key).
const PemPair& TestPem();

// kEcExplicitP256 is a P-256 key written with its curve's parameters
// spelled out rather than named.
enum class KeyType {
  kRsa1024,
  kRsa2048,
  kRsa3072,
  kEcP256,
  kEcP384,
  kEcP521,
  kEcSecp256k1,
  kEcExplicitP256,
  kEd25519,
  kEd448,
  kRsaPss,
  kDsa,
};

// A self-signed certificate with a fresh key of that type; made once per
// process and type.
const PemPair& TestPem(KeyType type);

// A leaf certificate (RSA 2048) signed by an intermediate signed by a root;
// made once per process.
struct PemChain {
  std::string leaf;
  std::string intermediate;
  std::string root;
  std::string leafKey;  // PKCS#8
};
const PemChain& TestChain();

// The same key in other encodings: the traditional PEM of its type ("RSA
// PRIVATE KEY" or "EC PRIVATE KEY"), that after an "EC PARAMETERS" block as
// `openssl ecparam -genkey` writes it, and DER.
std::string TraditionalKey(const std::string& privateKey);
std::string KeyAfterEcParameters(const std::string& privateKey);
std::string KeyDer(const std::string& privateKey);
// The first certificate of PEM text, as DER.
std::string CertificateDer(const std::string& certificate);
// The first certificate of PEM text as `openssl x509 -trustout` writes it:
// a TRUSTED CERTIFICATE block, trusted for server authentication.
std::string TrustedCertificate(const std::string& certificate);
// The key encrypted with the pass phrase "quill": as PKCS#8 ("ENCRYPTED
// PRIVATE KEY"), or in the traditional form with Proc-Type and DEK-Info
// headers.
std::string EncryptedKey(const std::string& privateKey);
std::string EncryptedTraditionalKey(const std::string& privateKey);

// Chains, keys and trusted CAs as they are found on disk, each of which the
// data plane loads: PKCS#8, PKCS#1 and SEC1 keys (one after its "EC
// PARAMETERS"), the three curves, a chain with its intermediate, a PKCS#12
// export with its "Bag Attributes" lines, CRLF line ends, and the system CA
// bundle where there is one; Ed25519, and TRUSTED CERTIFICATE blocks as
// leaf, chain and trusted CAs.
struct TlsMaterial {
  std::string what;
  std::string chain;
  std::string key;
  std::string trustedCa;  // empty: none
};
std::vector<TlsMaterial> RealisticTlsMaterials();
inline constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace QuillTest
