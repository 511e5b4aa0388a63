// Header values and targets come from any local client: what a log line
// carries of them must be short, free of control bytes and valid UTF-8.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

#include "ombrix/stringUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t limit = size == 0 ? 0 : data[0] % 160;
  const std::string safe = Ombrix::StringUtil::LogSafe(text, limit);
  // Each kept byte may become four; the marker names at most 20 digits.
  if (safe.size() > 4 * limit + 30) {
    std::abort();
  }
  for (const char c : safe) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      std::abort();
    }
  }
  if (utf8) {
    std::mbstate_t state{};
    const char* next = safe.c_str();
    if (std::mbsrtowcs(nullptr, &next, 0, &state) == static_cast<size_t>(-1)) {
      std::abort();
    }
  }
  return 0;
}
