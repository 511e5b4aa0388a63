// Decodes arbitrary text; whatever decodes must encode and decode back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> decoded(size + 1);
  size_t length = 0;
  // The chunk form reads exactly size bytes, no terminator needed.
  const bool chunkOk = Base64_ChunkDecode(text.data(), size, decoded.data(), decoded.size(), &length);

  uint8_t* easy = nullptr;
  size_t easyLength = 0;
  if (Base64_EasyDecode(text.c_str(), &easy, &easyLength)) {
    char* encoded = nullptr;
    if (!Base64_EasyEncode(easy, easyLength, &encoded)) {
      std::abort();
    }
    uint8_t* again = nullptr;
    size_t againLength = 0;
    if (!Base64_EasyDecode(encoded, &again, &againLength) || againLength != easyLength ||
        (againLength != 0 && std::memcmp(again, easy, againLength) != 0)) {
      std::abort();
    }
    std::free(again);
    std::free(encoded);
    std::free(easy);
  }
  (void)chunkOk;
  (void)Base64_ValidEncoding(text.data(), size);
  (void)Base64_DecodedLength(text.data(), size);
  return 0;
}
