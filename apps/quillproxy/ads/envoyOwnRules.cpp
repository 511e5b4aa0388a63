#include "apps/quillproxy/ads/envoyOwnRules.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "apps/quillproxy/ads/certificateShape.h"
#include "apps/quillproxy/ads/pemBlocks.h"

namespace QuillProxy {
namespace ADS {

namespace {

bool IsCommandChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A command that starts at value[at] ("%NAME(args):N%"); length 0 when
// none starts there.
struct Command {
  size_t length = 0;
  std::string_view name;
  std::string_view args;
};

Command CommandAt(std::string_view value, size_t at) {
  size_t i = at + 1;
  while (i < value.size() && IsCommandChar(value[i])) ++i;
  if (i == at + 1) return {};
  Command command;
  command.name = value.substr(at + 1, i - at - 1);
  if (i < value.size() && value[i] == '(') {
    const size_t close = value.find(')', i + 1);
    if (close == std::string_view::npos) return {};
    command.args = value.substr(i + 1, close - i - 1);
    i = close + 1;
  }
  if (i < value.size() && value[i] == ':') {
    const size_t digits = ++i;
    while (i < value.size() && IsDigit(value[i])) ++i;
    if (i == digits) return {};
  }
  if (i >= value.size() || value[i] != '%') return {};
  command.length = i + 1 - at;
  return command;
}

// The commands that read a header: the data plane refuses one without the
// header's name.
bool ReadsHeader(std::string_view name) { return name == "REQ" || name == "RESP" || name == "TRAILER"; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

}  // namespace

bool IsModifiableHeader(std::string_view name) {
  if (!name.empty() && name.front() == ':') return false;
  static constexpr std::string_view kHost = "host";
  if (name.size() != kHost.size()) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    const char lower = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (lower != kHost[i]) return true;
  }
  return false;
}

std::optional<std::string> SubstitutionFormatError(std::string_view value) {
  for (size_t at = value.find('%'); at != std::string_view::npos; at = value.find('%', at)) {
    if (at + 1 < value.size() && value[at + 1] == '%') {
      at += 2;
      continue;
    }
    const Command command = CommandAt(value, at);
    if (command.length == 0) {
      return "has a \"%\" at byte " + std::to_string(at) +
             " that is neither \"%%\" nor the start of a command such as %NAME%, %NAME(args)% or %NAME(args):N%";
    }
    if (ReadsHeader(command.name) && command.args.empty()) {
      const std::string name(command.name);
      return "has a " + name + " command at byte " + std::to_string(at) +
             " without a header name; it needs one in parentheses, as %" + name + "(x-name)%";
    }
    at += command.length;
  }
  return std::nullopt;
}

namespace {

// A descriptor for the regular file at path, or -1 and why not.
int OpenRegular(const std::string& path, std::string& error, struct stat& status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = std::string("cannot be read (") + std::strerror(errno) + ")";
    return -1;
  }
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    error = "is not a regular file";
    return -1;
  }
  return fd;
}

// The names a block may carry to be read as a certificate: the leaf is read
// with its trust data (TRUSTED CERTIFICATE, as `openssl x509 -trustout`
// writes it, holds the certificate and then that data), the rest of the
// chain without, and the data plane passes over a TRUSTED block there.
bool IsCertificateBlock(const std::string& name) { return name == "CERTIFICATE" || name == "X509 CERTIFICATE"; }
bool IsTrustedCertificateBlock(const std::string& name) { return name == "TRUSTED CERTIFICATE"; }

// The key type a block of a traditional private key names, or none.
int TraditionalKeyType(const std::string& name) {
  if (name == "RSA PRIVATE KEY") return EVP_PKEY_RSA;
  if (name == "EC PRIVATE KEY") return EVP_PKEY_EC;
  if (name == "DSA PRIVATE KEY") return EVP_PKEY_DSA;
  return EVP_PKEY_NONE;
}

// A block's DER as OpenSSL's decoders take it: where it starts, and its
// length, which they take as a long.
const unsigned char* DerOf(const PemBlock& block) { return reinterpret_cast<const unsigned char*>(block.der.data()); }
long DerLength(const PemBlock& block) {
  return static_cast<long>(std::min<size_t>(block.der.size(), std::numeric_limits<long>::max()));
}

// The leaf is read whole, its key decoded; what follows the certificate in
// its block must be trust data, as for a TRUSTED CERTIFICATE.
Certificate ParseLeaf(const PemBlock& block) {
  const unsigned char* der = DerOf(block);
  return Certificate(d2i_X509_AUX(nullptr, &der, DerLength(block)));
}

// The leaf of a certificate chain as the TLS context reads it: the first
// certificate block, then every later CERTIFICATE block must read too (as
// a certificate; its key is decoded only when used).
// Other blocks are passed over, and so is text outside the blocks. Null
// when there is no leaf, or a block does not read.
Certificate ReadPemChain(std::string_view text) {
  PemReader reader(text);
  PemBlock block;
  Certificate leaf;
  for (;;) {
    const PemReader::Next next = reader.Read(block);
    if (next == PemReader::Next::kEnd) break;
    if (next == PemReader::Next::kMalformed) return nullptr;
    const bool wanted = IsCertificateBlock(block.name) || (!leaf && IsTrustedCertificateBlock(block.name));
    if (!wanted) continue;
    if (block.HasHeaders()) return nullptr;
    if (leaf) {
      if (!ReadsAsCertificate(block.der, false)) return nullptr;
      continue;
    }
    leaf = ParseLeaf(block);
    if (!leaf) return nullptr;
  }
  return leaf;
}

// Trusted CAs are read as a list of everything a PEM text may carry that
// has to do with certificates: certificate blocks of either kind and CRLs
// must read, and so must traditional private keys (as DER) unless a header
// says they are encrypted; other blocks are passed over. At least one
// certificate.
bool ReadsAsTrustedCas(std::string_view text) {
  PemReader reader(text);
  PemBlock block;
  bool certificates = false;
  for (;;) {
    const PemReader::Next next = reader.Read(block);
    if (next == PemReader::Next::kEnd) return certificates;
    if (next == PemReader::Next::kMalformed) return false;
    const bool certificate = IsCertificateBlock(block.name) || IsTrustedCertificateBlock(block.name);
    const int keyType = TraditionalKeyType(block.name);
    if (keyType != EVP_PKEY_NONE && block.headers.size() > 10 && block.headers.rfind("Proc-Type: ", 0) == 0) continue;
    const bool crl = block.name == "X509 CRL";
    if (!certificate && !crl && keyType == EVP_PKEY_NONE) continue;
    if (block.HasHeaders()) return false;
    const unsigned char* der = DerOf(block);
    const long size = DerLength(block);
    if (certificate) {
      if (!ReadsAsCertificate(block.der, IsTrustedCertificateBlock(block.name))) return false;
      certificates = true;
    } else if (crl) {
      X509_CRL* list = d2i_X509_CRL(nullptr, &der, size);
      if (list == nullptr) return false;
      X509_CRL_free(list);
    } else {
      // Decoding a key costs OpenSSL as much as kilobytes of certificates,
      // and nothing here uses it: its DER must read.
      ASN1_SEQUENCE_ANY* key = d2i_ASN1_SEQUENCE_ANY(nullptr, &der, size);
      if (key == nullptr) return false;
      sk_ASN1_TYPE_pop_free(key, ASN1_TYPE_free);
    }
  }
}

// The first private key of text as the TLS context reads it: PKCS#8, or
// the traditional form of its type; one behind a pass phrase does not read,
// nor does a block with headers. Other blocks are passed over. Null when
// there is none, or it does not read.
Key ReadPemPrivateKey(std::string_view text) {
  PemReader reader(text);
  PemBlock block;
  for (;;) {
    if (reader.Read(block) != PemReader::Next::kBlock) return nullptr;
    const int type = TraditionalKeyType(block.name);
    const bool pkcs8 = block.name == "PRIVATE KEY";
    if (type == EVP_PKEY_NONE && !pkcs8 && block.name != "ENCRYPTED PRIVATE KEY") continue;
    if (block.HasHeaders() || (type == EVP_PKEY_NONE && !pkcs8)) return nullptr;
    const unsigned char* der = DerOf(block);
    const long size = DerLength(block);
    if (!pkcs8) return Key(d2i_PrivateKey(type, nullptr, &der, size));
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, size);
    Key key(info != nullptr ? EVP_PKCS82PKEY(info) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
  }
}

bool StartsWithByteOrderMark(std::string_view text) { return text.rfind("\xEF\xBB\xBF", 0) == 0; }

// Why a text the data plane does not read may look fine: files on disk are
// often DER, which it does not read, and a byte-order mark before a BEGIN
// line hides that block from it.
std::string Hint(std::string_view text) {
  if (StartsWithByteOrderMark(text)) {
    return " (it starts with a UTF-8 byte-order mark, which hides the block behind it from the data plane)";
  }
  const bool der = !text.empty() && static_cast<unsigned char>(text[0]) == 0x30 &&
                   text.find("-----BEGIN") == std::string_view::npos;
  return der ? " (it looks like DER; the data plane reads PEM only)" : "";
}

std::string NotPemCertificatesText(std::string_view text) {
  return "does not hold PEM certificates OpenSSL can read" + Hint(text);
}

std::string NotPemPrivateKeyText(std::string_view text) {
  return "does not hold a PEM private key OpenSSL can read without a pass phrase" + Hint(text);
}

std::string KeyTypeName(int type) {
  const char* name = OBJ_nid2sn(type);
  return name != nullptr ? name : "unknown";
}

// The data plane's TLS stack signs with RSA, ECDSA and Ed25519 keys only.
bool IsTlsKeyType(int type) { return type == EVP_PKEY_RSA || type == EVP_PKEY_EC || type == EVP_PKEY_ED25519; }

std::optional<std::string> UnsupportedPrivateKey(const EVP_PKEY& key) {
  const int type = EVP_PKEY_get_base_id(&key);
  if (IsTlsKeyType(type)) return std::nullopt;
  return "holds a private key of type " + KeyTypeName(type) + "; only RSA, ECDSA and Ed25519 keys are supported";
}

// The data plane's TLS library reads an EC public key on a named curve
// only; OpenSSL also reads one that spells out its curve's parameters.
bool HasExplicitCurve(const X509& leaf) {
  ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* parameters = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &parameters, X509_get_X509_PUBKEY(&leaf)) != 1 ||
      OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey || parameters == nullptr) {
    return false;
  }
  int type = V_ASN1_UNDEF;
  X509_ALGOR_get0(nullptr, &type, nullptr, parameters);
  return type != V_ASN1_OBJECT;
}

// The data plane's TLS context takes a leaf certificate with an RSA key of
// 2048 bits or more, an ECDSA key on one of three named curves, or an
// Ed25519 key.
std::optional<std::string> UnsupportedLeafKey(const X509& leaf) {
  if (HasExplicitCurve(leaf)) {
    return std::string(
        "has a leaf certificate whose ECDSA key spells out its curve's parameters rather than naming the curve; only "
        "named P-256, P-384 or P-521 ECDSA certificates are supported");
  }
  const EVP_PKEY* key = X509_get0_pubkey(&leaf);
  if (key == nullptr) {
    ERR_clear_error();
    return std::string("has a leaf certificate whose public key OpenSSL cannot read");
  }
  const int type = EVP_PKEY_get_base_id(key);
  if (type == EVP_PKEY_RSA) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits >= 2048) return std::nullopt;
    return "has a leaf certificate with a " + std::to_string(bits) +
           "-bit RSA key; only RSA certificates with 2048-bit or larger keys are supported";
  }
  if (type == EVP_PKEY_EC) {
    char name[64] = {};
    size_t length = 0;
    const bool named = EVP_PKEY_get_group_name(key, name, sizeof name, &length) == 1;
    ERR_clear_error();
    int curve = named ? OBJ_txt2nid(name) : NID_undef;
    if (curve == NID_undef && named) curve = EC_curve_nist2nid(name);
    if (curve == NID_X9_62_prime256v1 || curve == NID_secp384r1 || curve == NID_secp521r1) return std::nullopt;
    return "has a leaf certificate with an ECDSA key on " + (named ? std::string(name) : "a curve without a name") +
           "; only P-256, P-384 or P-521 ECDSA certificates are supported";
  }
  if (type == EVP_PKEY_ED25519) return std::nullopt;
  return "has a leaf certificate with a key of type " + KeyTypeName(type) +
         "; only RSA, ECDSA and Ed25519 certificates are supported";
}

// The kernel's own folders, when path is one of them or lies under it;
// empty otherwise. /sysroot or /proc-certs is not under /sys or /proc.
std::string_view KernelFolder(std::string_view path) {
  for (const std::string_view folder : {"/dev", "/sys", "/proc"}) {
    if (path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/')) {
      return folder;
    }
  }
  return {};
}

// Where a path leads, its links followed one component at a time as
// realpath follows them, and the first link in a kernel folder the walk
// followed on its way.
struct PathWalk {
  std::string resolved;  // when error is 0
  std::string through;   // empty: none passed
  int error = 0;
};

PathWalk WalkPath(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows
  PathWalk walk;
  if (path.empty()) {
    walk.error = ENOENT;
    return walk;
  }
  std::string at;  // where the walk is; empty for the root
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      walk.error = errno;
      return walk;
    }
    at = std::strcmp(cwd, "/") == 0 ? "" : cwd;
  }
  std::string rest = path;  // what is left to walk
  int links = 0;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string part = rest.substr(0, slash);
    rest.erase(0, slash == std::string::npos ? slash : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!at.empty()) at.erase(at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + part;
    struct stat status {};
    if (::lstat(next.c_str(), &status) != 0) {
      walk.error = errno;
      return walk;
    }
    if (!S_ISLNK(status.st_mode)) {
      at = next;
      continue;
    }
    if (walk.through.empty() && !KernelFolder(next).empty()) walk.through = next;
    if (++links > kMaxLinks) {
      walk.error = ELOOP;
      return walk;
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlink(next.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) == sizeof target) {
      walk.error = length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG;
      return walk;
    }
    rest = std::string(target, static_cast<size_t>(length)) + (rest.empty() ? "" : "/" + rest);
    if (target[0] == '/') at.clear();
  }
  walk.resolved = at.empty() ? "/" : at;
  return walk;
}

}  // namespace

std::optional<std::string> RefusedDataFilePath(const std::string& path) {
  const PathWalk walk = WalkPath(path);
  if (walk.error == 0) {
    const std::string_view folder = KernelFolder(walk.resolved);
    if (!folder.empty()) {
      return "starts with " + std::string(folder) +
             " once its links are resolved; the data plane reads no file whose path starts with /dev, /sys or /proc "
             "and a slash, nor those folders themselves";
    }
  }
  // A link under those folders (/dev/fd, /proc/self) leads to the files of
  // the process that follows it, here the daemon's: what the data plane
  // would read through it cannot be told.
  if (!walk.through.empty()) {
    return "leads through " + walk.through +
           " once its links are followed; a link under /dev/, /sys/ or /proc/ may lead elsewhere for the data plane "
           "than here, so no file is taken whose path leads through one";
  }
  if (walk.error != 0) return std::string("cannot be read (") + std::strerror(walk.error) + ")";
  return std::nullopt;
}

DataFile ReadDataFile(const std::string& path, size_t maxBytes) {
  DataFile file;
  struct stat status {};
  const int fd = OpenRegular(path, file.error, status);
  if (fd < 0) {
    file.outcome = DataFile::Outcome::kUnreadable;
    return file;
  }
  if (static_cast<uint64_t>(status.st_size) > maxBytes) {
    ::close(fd);
    file.outcome = DataFile::Outcome::kTooLarge;
    file.size = static_cast<uint64_t>(status.st_size);
    return file;
  }
  // What fstat counts, then whatever follows up to one byte past the bound:
  // a file that grew since, or one whose size shows 0, is told too.
  file.text.resize(static_cast<size_t>(status.st_size));
  size_t filled = 0;
  char more[4096];
  for (;;) {
    const bool counted = filled < file.text.size();
    const size_t room = counted ? file.text.size() - filled : std::min(sizeof more, maxBytes + 1 - filled);
    const ssize_t got = ::read(fd, counted ? &file.text[filled] : more, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      file.outcome = DataFile::Outcome::kUnreadable;
      file.error = std::string("cannot be read (") + std::strerror(errno) + ")";
      break;
    }
    if (got == 0) break;
    if (!counted) file.text.append(more, static_cast<size_t>(got));
    filled += static_cast<size_t>(got);
    if (filled > maxBytes) {
      file.outcome = DataFile::Outcome::kTooLarge;
      file.size = filled;
      break;
    }
  }
  ::close(fd);
  if (file.outcome == DataFile::Outcome::kRead) {
    file.text.resize(filled);
  } else {
    file.text = std::string();
  }
  return file;
}

std::string TextDigest(std::string_view text) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(&digest[0]), &length, EVP_sha256(),
                 nullptr) != 1) {
    ERR_clear_error();
    return std::string();
  }
  digest.resize(length);
  return digest;
}

CertificateVerdicts& CertificateVerdicts::Process() {
  static CertificateVerdicts verdicts;
  return verdicts;
}

std::optional<std::string> CertificateVerdicts::JudgeTrustedCas(std::string_view text, const std::string& digest) {
  return Judge("t" + digest, digest.empty(), [text] { return CertificateFaults{NotPemCertificates(text), {}}; }).chain;
}

CertificateFaults CertificateVerdicts::JudgeCertificate(std::optional<std::string_view> chain,
                                                        const std::string& chainDigest,
                                                        std::optional<std::string_view> key,
                                                        const std::string& keyDigest) {
  // Each part's digest, or "-" where it is missing: a digest is never that short.
  const std::string id = "c" + (chain ? chainDigest : "-") + "/" + (key ? keyDigest : "-");
  const bool unknown = (chain && chainDigest.empty()) || (key && keyDigest.empty());
  return Judge(id, unknown, [&] { return FindCertificateFaults(chain, key); });
}

CertificateFaults CertificateVerdicts::Judge(const std::string& id, bool unknown,
                                             const std::function<CertificateFaults()>& read) {
  if (!unknown) {
    const std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mVerdicts.find(id);
    if (found != mVerdicts.end()) return found->second;
  }
  mReads.fetch_add(1, std::memory_order_relaxed);
  CertificateFaults verdict = read();
  if (unknown) return verdict;
  const std::lock_guard<std::mutex> lock(mMutex);
  if (mVerdicts.size() >= kKept) mVerdicts.clear();
  mVerdicts.emplace(id, verdict);
  return verdict;
}

std::optional<std::string> NotPemCertificates(std::string_view text) {
  const bool read = ReadsAsTrustedCas(text);
  ERR_clear_error();
  if (!read) return NotPemCertificatesText(text);
  return std::nullopt;
}

std::optional<std::string> NotPemPrivateKey(std::string_view text) {
  const Key key = ReadPemPrivateKey(text);
  ERR_clear_error();
  if (!key) return NotPemPrivateKeyText(text);
  return UnsupportedPrivateKey(*key);
}

CertificateFaults FindCertificateFaults(std::optional<std::string_view> chain, std::optional<std::string_view> key) {
  CertificateFaults faults;
  Certificate leaf;
  if (chain) {
    leaf = ReadPemChain(*chain);
    faults.chain = leaf ? UnsupportedLeafKey(*leaf) : NotPemCertificatesText(*chain);
  }
  Key privateKey;
  if (key) {
    privateKey = ReadPemPrivateKey(*key);
    faults.key = privateKey ? UnsupportedPrivateKey(*privateKey) : NotPemPrivateKeyText(*key);
  }
  if (leaf && !faults.chain && privateKey && !faults.key && X509_check_private_key(leaf.get(), privateKey.get()) != 1) {
    faults.key = "does not match the leaf certificate of the certificate chain" +
                 std::string(StartsWithByteOrderMark(*chain) ? " (the chain starts with a UTF-8 byte-order mark, "
                                                               "which hides its first block from the data plane)"
                                                             : "");
  }
  ERR_clear_error();
  return faults;
}

std::optional<std::string> NotCertificateHash(std::string_view pin) {
  bool hash = false;
  if (pin.size() == 64) {
    hash = std::all_of(pin.begin(), pin.end(), IsHex);
  } else if (pin.size() == 95) {
    hash = true;
    for (size_t i = 0; i < pin.size() && hash; ++i) hash = i % 3 == 2 ? pin[i] == ':' : IsHex(pin[i]);
  }
  if (hash) return std::nullopt;
  return std::string("is not a SHA-256 fingerprint: 64 hex digits, or 32 pairs of them joined by colons");
}

std::optional<std::string> NotSpkiHash(std::string_view pin) {
  // 32 bytes: 43 characters and one "=", the bits past the 256th zero.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  bool digest = pin.size() == 44 && pin[43] == '=';
  for (size_t i = 0; i < 43 && digest; ++i) {
    const size_t value = kAlphabet.find(pin[i]);
    digest = value != std::string_view::npos && (i < 42 || (value & 3) == 0);
  }
  if (digest) return std::nullopt;
  return std::string("is not the base64 of a SHA-256 digest: 43 characters of the standard alphabet and one \"=\"");
}

}  // namespace ADS
}  // namespace QuillProxy
