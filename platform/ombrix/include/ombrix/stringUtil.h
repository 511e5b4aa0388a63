// Text helpers of the core library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Ombrix {
namespace StringUtil {

// Decimal text with an optional '+' or '-' and nothing else (no spaces) that
// fits 32 bits; anything else throws InvalidArgumentException naming the text.
int32_t ParseInt(std::string_view text);

// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int HexDigitValue(char c);

// True when a and b are equal ignoring ASCII case.
bool CompareIgnoringCase(std::string_view a, std::string_view b);

// The text without whitespace (isspace in the POSIX locale) at both ends.
std::string Trim(std::string_view text);

// Client-supplied text made fit for a log line: at most maxBytes of it (never
// splitting a character), control bytes, backslashes and bytes that are not
// UTF-8 as \xNN, and "...(N bytes)" after a cut, N being the whole length.
inline constexpr size_t kLogTextBytes = 128;
std::string LogSafe(std::string_view text, size_t maxBytes = kLogTextBytes);

}  // namespace StringUtil
}  // namespace Ombrix
