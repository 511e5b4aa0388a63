// Request targets come from any local client: decoding them must never crash,
// and decoded text is never longer than what it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ombrix/exception.h"
#include "ombrix/http/httpService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    if (Ombrix::Http::URLDecode(text).size() > size) {
      std::abort();
    }
  } catch (const Ombrix::InvalidArgumentException&) {
  }
  try {
    for (const auto& [key, value] : Ombrix::Http::ParseQueryString(text)) {
      if (key.size() + value.size() > size) {
        std::abort();
      }
    }
  } catch (const Ombrix::InvalidArgumentException&) {
  }
  return 0;
}
