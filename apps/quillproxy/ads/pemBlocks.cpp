#include "apps/quillproxy/ads/pemBlocks.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/crypto.h>

namespace QuillProxy {
namespace ADS {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
// The reader takes lines in pieces of this many bytes at most.
constexpr size_t kLinePiece = 253;
// Past the headers, each line of base64 but the last has 64 characters.
constexpr size_t kBodyLine = 64;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// "-----BEGIN <name>-----", compared as C strings are: a NUL in it spoils it.
bool IsBeginLine(std::string_view line, std::string& name) {
  if (!StartsWith(line, kBegin) || line.size() < kBegin.size() + kDashes.size() ||
      line.find('\0') != std::string_view::npos ||
      line.compare(line.size() - kDashes.size(), kDashes.size(), kDashes) != 0) {
    return false;
  }
  name.assign(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
  return true;
}

// The part of a line a C string holds: up to its first NUL.
std::string_view AsCString(std::string_view line) { return line.substr(0, line.find('\0')); }

constexpr uint8_t kNotBase64 = 0xFF;

std::array<uint8_t, 256> Base64Values() {
  std::array<uint8_t, 256> values{};
  values.fill(kNotBase64);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) values[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  values['='] = 0;
  return values;
}

// Base64 as the reader decodes a body: blanks and line ends are passed
// over, every group of four must be whole, and nothing may follow padding.
bool DecodeBase64(std::string_view text, std::string& out) {
  static const std::array<uint8_t, 256> kValues = Base64Values();
  out.clear();
  out.reserve(text.size() / 4 * 3);
  char quad[4];
  size_t used = 0;
  bool padded = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (padded) return false;
    quad[used++] = c;
    if (used < 4) continue;
    used = 0;
    uint32_t bits = 0;
    for (const char q : quad) {
      const uint8_t value = kValues[static_cast<uint8_t>(q)];
      if (value == kNotBase64) return false;
      bits = bits << 6 | value;
    }
    unsigned padding = 0;  // which of the four are "=", the first as the highest bit
    for (const char q : quad) padding = padding << 1 | (q == '=' ? 1u : 0u);
    size_t bytes = 3;
    if (padding == 1) {
      bytes = 2;
    } else if (padding == 3) {
      bytes = 1;
    } else if (padding != 0) {
      return false;
    }
    const char decoded[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
    out.append(decoded, bytes);
    padded = bytes < 3;
  }
  return used == 0;
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  text.clear();
}

}  // namespace

PemBlock::~PemBlock() { Wipe(der); }

bool PemReader::NextLine(std::string_view& line) {
  if (mAt >= mText.size()) return false;
  line = mText.substr(mAt, kLinePiece);
  const size_t newline = line.find('\n');
  if (newline != std::string_view::npos) line = line.substr(0, newline + 1);
  mAt += line.size();
  while (!line.empty() && static_cast<signed char>(line.back()) <= ' ') line.remove_suffix(1);
  return true;
}

PemReader::Next PemReader::Read(PemBlock& block) {
  if (mBroken) return Next::kMalformed;
  std::string_view line;
  std::string name;
  do {
    if (!NextLine(line)) return Next::kEnd;
  } while (!IsBeginLine(line, name));

  // Lines up to a blank one are headers; when the END line comes first
  // there were none, and those lines were the body.
  std::string headers;
  std::string body;
  std::string_view endLine;
  bool headed = true;
  while (NextLine(line) && !line.empty()) {
    if (StartsWith(AsCString(line), kEnd)) {
      headed = false;
      endLine = line;
      break;
    }
    headers.append(line).push_back('\n');
  }
  if (headed) {
    // Lines of 64 characters, then one shorter, then the END line.
    while (NextLine(line)) {
      endLine = line;
      if (StartsWith(AsCString(line), kEnd) || line.size() > kBodyLine) break;
      body.append(line).push_back('\n');
      if (line.size() != kBodyLine) {
        endLine = NextLine(line) ? line : std::string_view();
        break;
      }
      endLine = std::string_view();
    }
  } else {
    body.swap(headers);
  }

  std::string der;
  const bool ended = endLine.size() == kEnd.size() + name.size() + kDashes.size() && StartsWith(endLine, kEnd) &&
                     endLine.compare(kEnd.size(), name.size(), name) == 0 &&
                     endLine.compare(kEnd.size() + name.size(), kDashes.size(), kDashes) == 0;
  const bool decoded = ended && DecodeBase64(body, der) && !der.empty();
  Wipe(body);
  if (!decoded) {
    Wipe(der);
    mBroken = true;
    return Next::kMalformed;
  }
  block.name = std::move(name);
  block.headers = std::move(headers);
  Wipe(block.der);
  block.der = std::move(der);
  return Next::kBlock;
}

}  // namespace ADS
}  // namespace QuillProxy
