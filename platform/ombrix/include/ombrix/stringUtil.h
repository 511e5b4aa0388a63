// Text helpers of the core library.
#pragma once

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

}  // namespace StringUtil
}  // namespace Ombrix
