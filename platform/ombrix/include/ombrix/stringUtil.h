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

// The text without whitespace (isspace in the POSIX locale) at both ends.
std::string Trim(std::string_view text);

}  // namespace StringUtil
}  // namespace Ombrix
