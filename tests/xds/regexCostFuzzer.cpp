// A change's regular expressions are client text: no text may make the cost
// scan read past its end, or charge less than every expression's base and
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "apps/quillproxy/ads/regexCost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copied to a block of exactly its size, so that any over-read is seen.
  std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
  if (size > 0) {
    std::memcpy(text.get(), data, size);
  }
  namespace ADS = QuillProxy::ADS;
  const uint64_t cost = ADS::RegexTextCost(std::string_view(text.get(), size));
  if (cost < ADS::kRegexExpressionCost + ADS::kRegexByteCost * size) {
    std::abort();
  }
  return 0;
}
