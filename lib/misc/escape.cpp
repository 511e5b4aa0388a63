/*
 * Builds escaped and unescaped copies of buffers and strings for several schemes: hex escapes with
 * a chosen character, CRLF to LF, shell single quoting, basic-regex quoting, comma escaping and
 * C-style backslash escapes. Most functions go through ResultBuilder, which copies each unchanged
 * run of input in one append and inserts replacements between runs. Its result is a trimmed,
 * NUL-terminated heap string, or null once any append has failed. Escape_Strchr and
 * Escape_UnescapeCString work on the string directly.
 */
#include "escape.h"

#include <cstdlib>
#include <cstring>

#include "dynbuf.h"

namespace {

// Builds a result; every append is checked, and Finish hands out a trimmed,
// terminated string or null.
class ResultBuilder {
public:
  ResultBuilder() { DynBuf_Init(&mBuffer); }
  ~ResultBuilder() { DynBuf_Destroy(&mBuffer); }
  ResultBuilder(const ResultBuilder&) = delete;
  ResultBuilder& operator=(const ResultBuilder&) = delete;

  void Append(const void* bytes, size_t count) {
    // Failure is sticky: after one failed append, short-circuiting skips all later ones, and
    // Finish returns null.
    mOk = mOk && DynBuf_Append(&mBuffer, bytes, count);
  }
  void Append(char c) { Append(&c, 1); }
  void Append(const char* text) { Append(text, std::strlen(text)); }

  char* Finish(size_t* sizeOut) {
    // The NUL is appended before trimming so the trimmed allocation keeps it, and sizeOut excludes
    // it.
    Append('\0');
    if (!mOk || !DynBuf_Trim(&mBuffer)) {
      return nullptr;
    }
    if (sizeOut != nullptr) {
      *sizeOut = mBuffer.size - 1;
    }
    // After detaching, the destructor finds no storage and frees nothing.
    return static_cast<char*>(DynBuf_Detach(&mBuffer));
  }

private:
  DynBuf mBuffer;
  bool mOk = true;
};

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// escapeSet is indexed by byte value, so it needs 256 entries. Each flagged byte becomes the
// escape text followed by two uppercase hex digits. Example with escape "%" and space flagged: "a
// b" becomes "a%20b".
char* EscapeBytes(const char* escape, size_t escapeLength, const int32_t* escapeSet,
                  const void* buffer, size_t size, size_t* sizeOut) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  ResultBuilder result;
  size_t copied = 0;
  for (size_t i = 0; i < size; ++i) {
    if (escapeSet[bytes[i]] != 0) {
      result.Append(bytes + copied, i - copied);
      result.Append(escape, escapeLength);
      result.Append(kHex[bytes[i] >> 4]);
      result.Append(kHex[bytes[i] & 0xF]);
      copied = i + 1;
    }
  }
  result.Append(bytes + copied, size - copied);
  return result.Finish(sizeOut);
}

}  // namespace

extern "C" {

char* Escape_DoString(const char* escape, const int32_t* escapeSet, const void* buffer,
                      size_t size, size_t* sizeOut) {
  return EscapeBytes(escape, std::strlen(escape), escapeSet, buffer, size, sizeOut);
}

char* Escape_Do(char escape, const int32_t* escapeSet, const void* buffer, size_t size,
                size_t* sizeOut) {
  // Passed with its length, so that a NUL escape character is kept too.
  return EscapeBytes(&escape, 1, escapeSet, buffer, size, sizeOut);
}

// State 0 copies bytes, state 1 follows an escape character, and state 2 follows one hex digit. A
// second digit replaces those three bytes with one byte, and anything else leaves the bytes as
// written. Example with '%': "a%41b" becomes "aAb", while "a%4" stays as is.
char* Escape_Undo(char escape, const void* buffer, size_t size, size_t* sizeOut) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  ResultBuilder result;
  size_t copied = 0;
  int state = 0;
  int high = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = bytes[i];
    if (state == 0) {
      state = c == static_cast<unsigned char>(escape) ? 1 : 0;
    } else if (state == 1) {
      high = HexValue(c);
      state = high >= 0 ? 2 : 0;
    } else {
      const int low = HexValue(c);
      if (low >= 0) {
        // i - 2 is the escape character's position, so the run before it is copied and the
        // sequence itself is dropped.
        result.Append(bytes + copied, i - 2 - copied);
        result.Append(static_cast<char>(high * 16 + low));
        copied = i + 1;
      }
      state = 0;
    }
  }
  result.Append(bytes + copied, size - copied);
  return result.Finish(sizeOut);
}

bool Escape_UndoFixed(char escape, const void* buffer, size_t size, void* destination,
                      size_t capacity) {
  size_t length = 0;
  char* undone = Escape_Undo(escape, buffer, size, &length);
  // length < capacity keeps room for the NUL copied by length + 1; on failure the destination is
  // untouched.
  const bool fits = undone != nullptr && length < capacity;
  if (fits) {
    std::memcpy(destination, undone, length + 1);
  }
  std::free(undone);
  return fits;
}

char* Escape_AnsiToUnix(const void* buffer, size_t size, size_t* sizeOut) {
  const auto* bytes = static_cast<const char*>(buffer);
  ResultBuilder result;
  size_t copied = 0;
  for (size_t i = 0; i + 1 < size; ++i) {
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') {
      result.Append(bytes + copied, i - copied);
      // Skipping to i + 1 drops the CR and keeps the LF; a CR not followed by LF stays.
      copied = i + 1;
    }
  }
  result.Append(bytes + copied, size - copied);
  return result.Finish(sizeOut);
}

char* Escape_Sh(const void* buffer, size_t size, size_t* sizeOut) {
  const auto* bytes = static_cast<const char*>(buffer);
  ResultBuilder result;
  result.Append('\'');
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == '\'') {
      // Closes the quote, adds a double-quoted quote, and reopens, so it's becomes 'it'"'"'s'.
      result.Append("'\"'\"'");
    } else {
      result.Append(bytes[i]);
    }
  }
  result.Append('\'');
  return result.Finish(sizeOut);
}

char* Escape_BRE(const void* buffer, size_t size, size_t* sizeOut) {
  const auto* bytes = static_cast<const char*>(buffer);
  ResultBuilder result;
  for (size_t i = 0; i < size; ++i) {
    // strchr would match its own terminator when the byte is NUL, so that byte is tested
    // separately.
    if (bytes[i] != '\0' && std::strchr("$*.[\\]^", bytes[i]) != nullptr) {
      result.Append('\\');
    }
    result.Append(bytes[i]);
  }
  return result.Finish(sizeOut);
}

// Returns the first c that is not escaped. An escape character escapes only the next character, so
// a doubled escape consumes itself. Example with backslash: in a\,b,c the result points at the
// comma before c.
char* Escape_Strchr(char escape, const char* string, char c) {
  bool escaped = false;
  for (const char* at = string; *at != '\0'; ++at) {
    if (escaped) {
      escaped = false;
    } else if (*at == escape) {
      escaped = true;
    } else if (*at == c) {
      return const_cast<char*>(at);
    }
  }
  return nullptr;
}

// Drops each unescaped escape character and keeps the next character literally. A doubled escape
// leaves one, and a trailing escape is dropped.
char* Escape_Unescape(char escape, const char* string) {
  ResultBuilder result;
  bool escaped = false;
  for (const char* at = string; *at != '\0'; ++at) {
    if (!escaped && *at == escape) {
      escaped = true;
      continue;
    }
    escaped = false;
    result.Append(*at);
  }
  return result.Finish(nullptr);
}

// Rewrites the string in place; write never passes read, so no unread byte is overwritten. An
// octal escape's leading 0-3 keeps its value at most 255 (\101 gives 'A'). The && chain stops at
// the first failed test, so no byte past the NUL is read. Other escapes keep the backslash, and
// the next character is handled as usual.
void Escape_UnescapeCString(char* string) {
  size_t read = 0;
  size_t write = 0;
  while (string[read] != '\0') {
    const char c = string[read];
    if (c != '\\') {
      string[write++] = c;
      ++read;
    } else if (string[read + 1] == 'n') {
      string[write++] = '\n';
      read += 2;
    } else if (string[read + 1] == '\\') {
      string[write++] = '\\';
      read += 2;
    } else if (string[read + 1] >= '0' && string[read + 1] <= '3' && IsOctal(string[read + 2]) &&
               IsOctal(string[read + 3])) {
      // Exactly three digits: a shorter run stays as written.
      string[write++] = static_cast<char>((string[read + 1] - '0') * 64 +
                                          (string[read + 2] - '0') * 8 + (string[read + 3] - '0'));
      read += 4;
    } else {
      string[write++] = c;
      ++read;
    }
  }
  string[write] = '\0';
}

// Puts a backslash before each comma and backslash; null input yields null.
char* Escape_Comma(const char* string) {
  if (string == nullptr) {
    return nullptr;
  }
  ResultBuilder result;
  for (const char* at = string; *at != '\0'; ++at) {
    if (*at == ',' || *at == '\\') {
      result.Append('\\');
    }
    result.Append(*at);
  }
  return result.Finish(nullptr);
}

}  // extern "C"
