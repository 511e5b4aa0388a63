// PEM text read block by block the way the data plane's TLS library
// (BoringSSL) reads it, which is stricter than OpenSSL's reader in what
// starts a block: a BEGIN line must start its line, so a block behind a
// UTF-8 byte-order mark is not seen (OpenSSL strips the mark). A block that
// is seen must end with its own END line and hold base64 that decodes to
// something; otherwise the reading stops with an error rather than passing
// over it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QuillProxy {
namespace ADS {

struct PemBlock {
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock();  // wipes der: it may be key material

  std::string name;     // "CERTIFICATE", "PRIVATE KEY", ...
  std::string headers;  // the lines between the BEGIN line and a blank line, each ended by "\n"
  std::string der;      // the body decoded

  // Whether a reader that asks for this block takes its headers: it does
  // only without them (Proc-Type and DEK-Info mean encryption, which needs
  // a pass phrase the data plane is not given; any other header is an error).
  bool HasHeaders() const { return !headers.empty() && headers[0] != '\0'; }
};

class PemReader {
public:
  explicit PemReader(std::string_view text) : mText(text) {}

  enum class Next {
    kBlock,      // block holds the next block
    kEnd,        // no line starts another block
    kMalformed,  // a block was started and does not read; so is every later call
  };
  Next Read(PemBlock& block);

private:
  // The next line as the reader sees it: at most 253 bytes, up to and with
  // its "\n", then without the trailing bytes a signed char holds at or
  // below ' '. False at the end of the text.
  bool NextLine(std::string_view& line);

  std::string_view mText;
  size_t mAt = 0;
  bool mBroken = false;
};

}  // namespace ADS
}  // namespace QuillProxy
