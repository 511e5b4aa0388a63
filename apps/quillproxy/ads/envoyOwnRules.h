// Rules the data plane keeps in its own code rather than in the xDS API's
// validation annotations: it refuses a resource that breaks one when it loads
// it, just as for an annotation. Each check gives the rule broken, or nothing.
// None of them quotes the text it is given: some of it is key material.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace QuillProxy {
namespace ADS {

// The longest duration the data plane takes: it keeps them as signed 64-bit
// nanosecond counts.
inline constexpr int64_t kMaxDurationSeconds = 9223372036;

// Whether a header may be added or removed: not "host", nor one of the
// pseudo-headers (":path" and the like).
bool IsModifiableHeader(std::string_view name);

// A header value is read as a substitution format: a "%" is either "%%" or
// starts a command "%NAME%", "%NAME(args)%" or "%NAME(args):N%", NAME made of
// A-Z, 0-9 and "_", args without ")". Only the syntax is checked, not the
// names; but REQ, RESP and TRAILER read a header, and need its name as args.
std::optional<std::string> SubstitutionFormatError(std::string_view value);

// What the data plane reads from a data source it loads: a file by name
// must be a readable regular file, and not one whose path, its links
// resolved, is /dev, /sys or /proc or lies under one (it refuses those
// outright; /sysroot is taken). Nor is one taken whose resolution follows
// a link under those folders: such links, /dev/fd or /proc/self, resolve
// here to the daemon's own files, not to what the data plane would read. Text given as a
// certificate chain or trusted CAs must hold PEM certificates, one given
// as a private key a PEM private key without a pass phrase, of a type its
// TLS stack signs with (RSA, ECDSA, Ed25519).
// PEM is read as the data plane's TLS library reads it (pemBlocks.h).
std::optional<std::string> RefusedDataFilePath(const std::string& path);
std::optional<std::string> NotPemCertificates(std::string_view text);
std::optional<std::string> NotPemPrivateKey(std::string_view text);

// The most of a file the checks read for its text. Far more than any
// certificate, key or CA bundle; a larger file is refused unread rather
// than held in memory for a check.
inline constexpr size_t kMaxDataFileBytes = size_t{16} << 20;

// A file read whole, up to a bound. The path is not judged: see
// RefusedDataFilePath.
struct DataFile {
  enum class Outcome { kRead, kUnreadable, kTooLarge };
  Outcome outcome = Outcome::kRead;
  std::string text;   // kRead
  std::string error;  // kUnreadable: why, as "cannot be read (...)"
  uint64_t size = 0;  // kTooLarge: at least this many bytes
};
DataFile ReadDataFile(const std::string& path, size_t maxBytes = kMaxDataFileBytes);

// What the data plane finds wrong with a certificate chain and the private
// key it loads with it into a TLS context, each named by its own source:
// the chain must be PEM certificates whose first, the leaf, has an RSA key
// of 2048 bits or more, an ECDSA key on a named P-256, P-384 or P-521
// curve, or an Ed25519 key; the key a PEM private key as NotPemPrivateKey
// has it, the leaf's own. Either may be missing, and is then not judged;
// nor is a match without both.
struct CertificateFaults {
  std::optional<std::string> chain;
  std::optional<std::string> key;
};
CertificateFaults FindCertificateFaults(std::optional<std::string_view> chain, std::optional<std::string_view> key);

// The SHA-256 digest of a text, its raw bytes; empty if it cannot be made.
std::string TextDigest(std::string_view text);

// The verdicts above, kept by the digests of the texts judged and never by
// the texts: the same chain or CA bundle comes back cluster after cluster
// and change after change, and reading one takes far longer than hashing
// it. A bounded number are kept; a text without a digest is judged anew.
class CertificateVerdicts {
public:
  static CertificateVerdicts& Process();

  std::optional<std::string> JudgeTrustedCas(std::string_view text, const std::string& digest);
  CertificateFaults JudgeCertificate(std::optional<std::string_view> chain, const std::string& chainDigest,
                                     std::optional<std::string_view> key, const std::string& keyDigest);
  // How many verdicts were worked out rather than found kept.
  uint64_t Reads() const { return mReads.load(std::memory_order_relaxed); }

private:
  static constexpr size_t kKept = 256;
  CertificateFaults Judge(const std::string& id, bool unknown, const std::function<CertificateFaults()>& read);

  std::atomic<uint64_t> mReads{0};
  std::mutex mMutex;  // guards mVerdicts
  std::unordered_map<std::string, CertificateFaults> mVerdicts;
};

// Pins of a peer's certificate: verify_certificate_hash entries are
// SHA-256 digests in hex, the pairs joined by colons or not; verify_-
// certificate_spki entries the base64 of a SHA-256 digest.
std::optional<std::string> NotCertificateHash(std::string_view pin);
std::optional<std::string> NotSpkiHash(std::string_view pin);

// The data plane's default limit on a direct response body, inline or read
// from a file (a route table's max_direct_response_body_size_bytes raises
// it; the translation never sets that).
inline constexpr uint64_t kDefaultMaxDirectResponseBodyBytes = 4096;

}  // namespace ADS
}  // namespace QuillProxy
