// Both format parsers and the specifier decoder over arbitrary formats.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "msgFmt.h"

namespace {

int Literal(void*, const char* text, int length) {
  // Touch every byte so a bad range shows.
  volatile char sink = 0;
  for (int i = 0; i < length; ++i) {
    sink = static_cast<char>(sink ^ text[i]);
  }
  return 0;
}

int Specifier(void*, const char* pos, unsigned int posLength, const char* spec,
              unsigned int specLength) {
  int position, flags, width, precision;
  char lengthMod, conversion;
  int status = MsgFmt_ParseSpec(pos, posLength, spec, specLength, &position, &flags, &width,
                                &precision, &lengthMod, &conversion);
  if (status == 0 && (position < 1 || width < -1 || precision < -1)) {
    std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string format(reinterpret_cast<const char*>(data), size);
  int status = MsgFmt_Parse(Literal, Specifier, nullptr, format.c_str());
  if (status != 0 && status != -2) {
    std::abort();
  }
  status = MsgFmt_ParseWin32(Literal, Specifier, nullptr, format.c_str());
  if (status != 0 && status != -2) {
    std::abort();
  }
  // The decoder alone: the first byte splits position and specifier.
  if (size > 0) {
    size_t split = data[0] % size;
    const char* text = format.data() + 1;
    Specifier(nullptr, text, unsigned(split > 0 ? split - 1 : 0), text + (split > 0 ? split - 1 : 0),
              unsigned(size - 1 - (split > 0 ? split - 1 : 0)));
  }
  return 0;
}
