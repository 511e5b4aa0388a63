#include "apps/quillproxy/ads/envoyOwnRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace QuillProxy {
namespace ADS {

namespace {

bool IsCommandChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the command that starts at value[at] ("%NAME(args):N%"), or
// 0 when none starts there.
size_t CommandLength(std::string_view value, size_t at) {
  size_t i = at + 1;
  while (i < value.size() && IsCommandChar(value[i])) ++i;
  if (i == at + 1) return 0;
  if (i < value.size() && value[i] == '(') {
    const size_t close = value.find(')', i + 1);
    if (close == std::string_view::npos) return 0;
    i = close + 1;
  }
  if (i < value.size() && value[i] == ':') {
    const size_t digits = ++i;
    while (i < value.size() && IsDigit(value[i])) ++i;
    if (i == digits) return 0;
  }
  return i < value.size() && value[i] == '%' ? i + 1 - at : 0;
}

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
    const size_t length = CommandLength(value, at);
    if (length == 0) {
      return "has a \"%\" at byte " + std::to_string(at) +
             " that is neither \"%%\" nor the start of a command such as %NAME%, %NAME(args)% or %NAME(args):N%";
    }
    at += length;
  }
  return std::nullopt;
}

std::optional<std::string> UnreadableFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::string("cannot be read (") + std::strerror(errno) + ")";
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  ::close(fd);
  if (!regular) return std::string("is not a regular file");
  return std::nullopt;
}

std::optional<std::string> NotPemCertificates(std::string_view text) {
  const Bio bio = ReadOnly(text);
  int certificates = 0;
  while (bio) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (certificate == nullptr) break;
    X509_free(certificate);
    ++certificates;
  }
  // Reading stops at the end of the text, or at a block that is not a
  // certificate; only the first is fine.
  const unsigned long last = ERR_peek_last_error();
  const bool atEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (certificates == 0 || !atEnd) return std::string("does not hold PEM certificates OpenSSL can read");
  return std::nullopt;
}

std::optional<std::string> NotPemPrivateKey(std::string_view text) {
  const Bio bio = ReadOnly(text);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  ERR_clear_error();
  if (key == nullptr) return std::string("does not hold a PEM private key OpenSSL can read without a pass phrase");
  EVP_PKEY_free(key);
  return std::nullopt;
}

}  // namespace ADS
}  // namespace QuillProxy
