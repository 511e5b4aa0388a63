// Statistics buffers come from guests: any bytes must be judged without a
// fault, with every message well formed.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "guestStats.h"

namespace {

__attribute__((format(printf, 2, 0))) void Format(int, const char* format, va_list arguments) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, arguments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GuestStats_InitTransport(Format);
  (void)GuestStats_ValidateData(data, size);
  return 0;
}
