/*
 * Locale-independent text helpers: log escaping, hex digit values, ASCII case-insensitive
 * comparison, strict integer parsing and ASCII trimming. LogSafe uses Utf8SequenceLength to pass
 * well-formed UTF-8 through unchanged and escape every other byte. The parse errors are
 * InvalidArgumentException.
 */
#include "ombrix/stringUtil.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "ombrix/exception.h"

namespace Ombrix {
namespace StringUtil {

namespace {

// Not isspace(): that depends on the process locale.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the well-formed UTF-8 sequence at the start of text, or 0
// (overlong forms, surrogates and values past U+10FFFF are not well formed).
size_t Utf8SequenceLength(std::string_view text) {
  // Lead bytes C0, C1 and F5 to FF return 0. After E0 the second byte must be A0 to BF, so the
  // overlong E0 80 80 gives 0. ED caps it at 9F to refuse surrogates, and F4 caps it at 8F to
  // refuse values above U+10FFFF.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // The size check comes before byte(1), so a lead byte such as C3 at the very end gives 0 instead
  // of reading past text.
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

}  // namespace

// Malformed bytes, control characters, DEL and backslash become "\xHH"; escaping the backslash
// keeps real escapes apart from text that looks like one. maxBytes counts input bytes, not output.
// For "a\nb" with maxBytes 2: "a" is kept, "\n" becomes "\x0a", and "b" would pass 2, giving
// "a\x0a...(3 bytes)".
std::string LogSafe(std::string_view text, size_t maxBytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(std::min(text.size(), maxBytes) + 16);
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t length = Utf8SequenceLength(text.substr(at));
    if (at + std::max<size_t>(length, 1) > maxBytes) {
      break;
    }
    if (length == 0 || c < 0x20 || c == 0x7F || c == '\\') {
      safe += "\\x";
      safe += kHex[c >> 4];
      safe += kHex[c & 0xF];
      ++at;
    } else {
      safe.append(text.substr(at, length));
      at += length;
    }
  }
  if (at < text.size()) {
    safe += "...(" + std::to_string(text.size()) + " bytes)";
  }
  return safe;
}

// -1 for any character that is not an ASCII hex digit.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool CompareIgnoringCase(std::string_view a, std::string_view b) {
  // Not tolower(): that depends on the process locale.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Takes an optional sign and decimal digits, and the whole text must be used. Empty text, "+",
// "+-1", surrounding spaces, trailing text and values outside int32_t all throw. "+7" gives 7;
// "2147483648" throws because from_chars reports it out of range.
int32_t ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // from_chars takes '-' itself but not "+-1".
    if (!digits.empty() && digits.front() == '-') {
      digits = {};
    }
  }
  int32_t value = 0;
  if (!digits.empty()) {
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, 10);
    if (error == std::errc() && stop == end) {
      return value;
    }
  }
  throw InvalidArgumentException("Invalid integer \"" + std::string(text) + "\"");
}

// Only the six ASCII space characters are removed; all-space text gives "".
std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsAsciiSpace(text[begin])) {
    ++begin;
  }
  while (end > begin && IsAsciiSpace(text[end - 1])) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace StringUtil
}  // namespace Ombrix
