// Runs the unescapers over arbitrary text; escaping then unescaping must
// give the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "escape.h"

// The first byte is needed as the escape character, so empty input is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the escape character.
  const char escape = static_cast<char>(data[0]);
  // The text may contain NULs, so the calls that take C strings see it only up to the first one.
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t length = 0;
  std::free(Escape_Undo(escape, text.data(), text.size(), &length));
  char fixed[16];
  (void)Escape_UndoFixed(escape, text.data(), text.size(), fixed, sizeof fixed);

  std::string cString = text;
  Escape_UnescapeCString(cString.data());
  // Both sides are measured with strlen, since only the part before the first NUL is unescaped.
  if (std::strlen(cString.c_str()) > std::strlen(text.c_str())) {
    std::abort();  // unescaping never lengthens
  }
  std::free(Escape_Unescape(escape, text.c_str()));
  (void)Escape_Strchr(escape, text.c_str(), ',');

  int32_t escapeSet[256] = {};
  escapeSet[static_cast<unsigned char>(escape)] = 1;
  // The escape character and NUL are both escaped, so the round trip cannot confuse a literal
  // escape with a sequence.
  escapeSet[0] = 1;
  size_t escapedLength = 0;
  char* escaped = Escape_Do(escape, escapeSet, text.data(), text.size(), &escapedLength);
  char* undone = Escape_Undo(escape, escaped, escapedLength, &length);
  // Undoing the escaping must give back exactly the same length and bytes.
  if (length != text.size() || std::memcmp(undone, text.data(), length) != 0) {
    std::abort();
  }
  std::free(undone);
  std::free(escaped);

  char* comma = Escape_Comma(text.c_str());
  char* back = Escape_Unescape('\\', comma);
  // Escape_Comma then Escape_Unescape must reproduce the C-string part of the text.
  if (std::strcmp(back, text.c_str()) != 0) {
    std::abort();
  }
  std::free(back);
  std::free(comma);
  return 0;
}
