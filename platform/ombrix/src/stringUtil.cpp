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

}  // namespace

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
