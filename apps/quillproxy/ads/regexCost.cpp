#include "apps/quillproxy/ads/regexCost.h"

#include <cstddef>
#include <optional>

namespace QuillProxy {
namespace ADS {
namespace {

constexpr char32_t kLastAscii = 0x7F;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }
bool IsAsciiLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint32_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

// Whether a flag group may turn case folding on: "(?i)", "(?si:", and so on.
// "(?-i)" counts too; charging it costs nothing but accuracy.
bool MayFoldCase(std::string_view regex) {
  for (size_t at = regex.find("(?"); at != std::string_view::npos; at = regex.find("(?", at + 2)) {
    for (size_t i = at + 2; i < regex.size(); ++i) {
      const char flag = regex[i];
      if (flag == 'i') return true;
      if (flag != 'm' && flag != 's' && flag != 'U' && flag != '-') break;
    }
  }
  return false;
}

// One character in brackets, as a range end: its code point, or nothing
// when it is not a single character (a class escape such as \d or \pL) or
// its value is not told here; *next is set past it either way.
std::optional<char32_t> ReadClassChar(std::string_view regex, size_t at, size_t* next) {
  const auto lead = static_cast<unsigned char>(regex[at]);
  if (lead != '\\') {
    size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    *next = at + length < regex.size() ? at + length : regex.size();
    // Past ASCII, the exact value does not matter.
    return lead <= kLastAscii ? char32_t{lead} : kLastAscii + 1;
  }
  if (at + 1 >= regex.size()) {
    *next = regex.size();
    return std::nullopt;
  }
  const char escaped = regex[at + 1];
  *next = at + 2;
  if (escaped == 'x') {
    uint32_t value = 0;
    if (*next < regex.size() && regex[*next] == '{') {
      size_t i = *next + 1;
      for (; i < regex.size() && IsHexDigit(regex[i]); ++i) {
        if (value <= kLastAscii) value = value * 16 + HexValue(regex[i]);  // past ASCII is all it tells
      }
      *next = i < regex.size() && regex[i] == '}' ? i + 1 : i;
      return value;
    }
    for (size_t i = *next; i < *next + 2 && i < regex.size() && IsHexDigit(regex[i]); ++i) {
      value = value * 16 + HexValue(regex[i]);
    }
    *next = *next + 2 < regex.size() ? *next + 2 : regex.size();
    return value;
  }
  if (IsOctalDigit(escaped)) {
    uint32_t value = 0;
    size_t i = at + 1;
    for (; i < at + 4 && i < regex.size() && IsOctalDigit(regex[i]); ++i) {
      value = value * 8 + static_cast<uint32_t>(regex[i] - '0');
    }
    *next = i;
    return value;
  }
  static constexpr std::string_view kControls = "afnrtv";  // \a, \f and the like
  if (kControls.find(escaped) != std::string_view::npos) {
    return char32_t{'\a'};  // the value does not matter, only that it is ASCII
  }
  if (!IsAsciiLetterOrDigit(escaped) && static_cast<unsigned char>(escaped) <= kLastAscii) {
    return static_cast<char32_t>(escaped);  // escaped punctuation
  }
  return std::nullopt;
}

class CostCounter {
public:
  explicit CostCounter(std::string_view regex) : mRegex(regex), mFolds(MayFoldCase(regex)) {}

  uint64_t Count() {
    mCost = kRegexExpressionCost + kRegexByteCost * mRegex.size();
    for (size_t at = 0; at < mRegex.size();) {
      if (mRegex[at] == '\\') {
        at = Escape(at);
      } else if (mRegex[at] == '[') {
        at = Brackets(at);
      } else {
        ++at;
      }
    }
    return mCost;
  }

private:
  // An escape outside brackets; returns where the text goes on.
  size_t Escape(size_t at) {
    if (at + 1 >= mRegex.size()) return mRegex.size();
    if (mRegex[at + 1] == 'Q') {  // quoted text up to \E holds no syntax
      const size_t end = mRegex.find("\\E", at + 2);
      return end == std::string_view::npos ? mRegex.size() : end + 2;
    }
    ChargeClassEscape(mRegex[at + 1]);
    return at + 2;
  }

  void ChargeClassEscape(char escaped) {
    if (escaped == 'p' || escaped == 'P') {
      mCost += kRegexUnicodeClassCost;
    } else if (mFolds && (escaped == 'W' || escaped == 'D' || escaped == 'S')) {
      mCost += kRegexFoldedPerlClassCost;
    }
  }

  // A bracket expression from its "["; returns where the text goes on.
  size_t Brackets(size_t at) {
    size_t i = at + 1;
    if (i < mRegex.size() && mRegex[i] == '^') ++i;
    bool first = true;  // a "]" that comes first is a literal
    while (i < mRegex.size() && (first || mRegex[i] != ']')) {
      first = false;
      if (mRegex.compare(i, 2, "[:") == 0) {  // [:alpha:] and the like, ASCII only
        const size_t end = mRegex.find(":]", i + 2);
        i = end == std::string_view::npos ? mRegex.size() : end + 2;
        continue;
      }
      if (mRegex[i] == '\\' && i + 1 < mRegex.size()) ChargeClassEscape(mRegex[i + 1]);
      size_t next = i;
      const std::optional<char32_t> low = ReadClassChar(mRegex, i, &next);
      i = next;
      if (i + 1 < mRegex.size() && mRegex[i] == '-' && mRegex[i + 1] != ']') {
        const std::optional<char32_t> high = ReadClassChar(mRegex, i + 1, &next);
        i = next;
        if (mFolds && (!low || !high || *low > kLastAscii || *high > kLastAscii)) mCost += kRegexFoldedRangeCost;
      }
    }
    return i < mRegex.size() ? i + 1 : i;
  }

  const std::string_view mRegex;
  const bool mFolds;
  uint64_t mCost = 0;
};

}  // namespace

uint64_t RegexTextCost(std::string_view regex) { return CostCounter(regex).Count(); }

uint64_t RegexProgramCost(int programSize) {
  return programSize > 0 ? kRegexInstructionCost * static_cast<uint64_t>(programSize) : 0;
}

}  // namespace ADS
}  // namespace QuillProxy
