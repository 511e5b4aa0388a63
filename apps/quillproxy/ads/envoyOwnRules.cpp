#include "apps/quillproxy/ads/envoyOwnRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// A memory BIO over text; null when it is too long for one.
Bio ReadOnly(std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Declines to ask for a pass phrase: the data plane is given none.
int NoPassphrase(char*, int, int, void*) { return -1; }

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

// The first certificate of text, or null when it holds none or a block that
// does not read. Reading stops at the end of the text, or at a block that is
// not a certificate; only the first is fine. Blocks of other kinds between
// them are passed over, and so is text outside the blocks.
Certificate ReadPemCertificates(std::string_view text) {
  const Bio bio = ReadOnly(text);
  Certificate leaf;
  while (bio) {
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!certificate) break;
    if (!leaf) leaf = std::move(certificate);
  }
  const unsigned long last = ERR_peek_last_error();
  const bool atEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!atEnd) leaf.reset();
  return leaf;
}

Key ReadPemPrivateKey(std::string_view text) {
  const Bio bio = ReadOnly(text);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

// Files on disk are often DER, which the data plane does not read: say so.
std::string DerHint(std::string_view text) {
  const bool der = !text.empty() && static_cast<unsigned char>(text[0]) == 0x30 &&
                   text.find("-----BEGIN") == std::string_view::npos;
  return der ? " (it looks like DER; the data plane reads PEM only)" : "";
}

std::string NotPemCertificatesText(std::string_view text) {
  return "does not hold PEM certificates OpenSSL can read" + DerHint(text);
}

std::string NotPemPrivateKeyText(std::string_view text) {
  return "does not hold a PEM private key OpenSSL can read without a pass phrase" + DerHint(text);
}

// The data plane's TLS context takes a leaf certificate with an RSA key of
// 2048 bits or more, or an ECDSA key on one of three curves.
std::optional<std::string> UnsupportedLeafKey(const X509& leaf) {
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
  const char* typeName = OBJ_nid2sn(type);
  return "has a leaf certificate with a key of type " + std::string(typeName != nullptr ? typeName : "unknown") +
         "; only RSA and ECDSA certificates are supported";
}

}  // namespace

std::optional<std::string> UnreadableFile(const std::string& path) {
  std::string error;
  struct stat status {};
  const int fd = OpenRegular(path, error, status);
  if (fd < 0) return error;
  ::close(fd);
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

namespace {

// Verdicts on large certificate texts, by their digest: a CA bundle comes
// back cluster after cluster, and takes a hundred times longer to read than
// to hash.
class CertificateVerdicts {
public:
  static constexpr size_t kFromBytes = 16384;

  std::optional<std::string> Judge(std::string_view text) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(&digest[0]), &length, EVP_sha256(),
                   nullptr) != 1) {
      ERR_clear_error();
      return Read(text);
    }
    digest.resize(length);
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      const auto found = mVerdicts.find(digest);
      if (found != mVerdicts.end()) return found->second;
    }
    std::optional<std::string> verdict = Read(text);
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mVerdicts.size() >= kKept) mVerdicts.clear();
    mVerdicts.emplace(std::move(digest), verdict);
    return verdict;
  }

  static std::optional<std::string> Read(std::string_view text) {
    if (!ReadPemCertificates(text)) return NotPemCertificatesText(text);
    return std::nullopt;
  }

private:
  static constexpr size_t kKept = 64;
  std::mutex mMutex;  // guards mVerdicts
  std::unordered_map<std::string, std::optional<std::string>> mVerdicts;
};

}  // namespace

std::optional<std::string> NotPemCertificates(std::string_view text) {
  if (text.size() < CertificateVerdicts::kFromBytes) return CertificateVerdicts::Read(text);
  static CertificateVerdicts verdicts;
  return verdicts.Judge(text);
}

std::optional<std::string> NotPemPrivateKey(std::string_view text) {
  if (!ReadPemPrivateKey(text)) return NotPemPrivateKeyText(text);
  return std::nullopt;
}

CertificateFaults FindCertificateFaults(std::optional<std::string_view> chain, std::optional<std::string_view> key) {
  CertificateFaults faults;
  Certificate leaf;
  if (chain) {
    leaf = ReadPemCertificates(*chain);
    faults.chain = leaf ? UnsupportedLeafKey(*leaf) : NotPemCertificatesText(*chain);
  }
  Key privateKey;
  if (key) {
    privateKey = ReadPemPrivateKey(*key);
    if (!privateKey) faults.key = NotPemPrivateKeyText(*key);
  }
  if (leaf && privateKey && X509_check_private_key(leaf.get(), privateKey.get()) != 1) {
    faults.key = "does not match the leaf certificate of the certificate chain";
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
