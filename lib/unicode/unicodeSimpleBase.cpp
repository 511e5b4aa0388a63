// Creating UTF-8 strings from encoded buffers, converting them back, and
// measuring and checking buffers.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "codeset.h"
#include "escape.h"
#include "ombrix/utilityHalf.h"
#include "unicodeBase.h"
#include "util.h"

namespace {

// True for the ids from STRING_ENCODING_UTF16_LE through STRING_ENCODING_UTF16, so it depends on
// the UTF-16 ids being contiguous in the enum. IsUtf32 depends on the UTF-32 ids in the same way.
bool IsUtf16(StringEncoding encoding) {
  return encoding >= STRING_ENCODING_UTF16_LE && encoding <= STRING_ENCODING_UTF16;
}

bool IsUtf32(StringEncoding encoding) {
  return encoding >= STRING_ENCODING_UTF32_LE && encoding <= STRING_ENCODING_UTF32;
}

// Scans exactly length bytes, so an embedded NUL does not end the scan. The cast to uint8_t stops
// a signed char from reading a byte of 0x80 or more as a negative value.
bool HasHighBitByte(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (static_cast<uint8_t>(bytes[i]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// Returns a malloc'ed copy of length bytes followed by a NUL. Callers use it where the input is
// not necessarily terminated at length.
char* CopyWithTerminator(const void* buffer, size_t length) {
  char* copy = static_cast<char*>(Util_SafeMalloc(length + 1));
  memcpy(copy, buffer, length);
  copy[length] = '\0';
  return copy;
}

// Bytes of `str` that fit in `room` without cutting a UTF-8 sequence.
size_t Utf8PrefixThatFits(const char* str, size_t length, size_t room) {
  if (length <= room) {
    return length;
  }
  // Starts at the first byte that would not fit and backs up while that byte is a continuation
  // byte (10xxxxxx), so the cut falls at the start of a sequence. For "aé" (61 C3 A9) with room 2,
  // str[2] is A9, so cut drops to 1 and only "a" is kept. str[cut] is read only when length >
  // room, so the read stays inside the string.
  size_t cut = room;
  while (cut > 0 && (static_cast<uint8_t>(str[cut]) & 0xC0) == 0x80) {
    cut--;
  }
  return cut;
}

// A list's length as given, or up to and including its first null entry.
ptrdiff_t ListLength(const char* const* list, ptrdiff_t length) {
  // A negative length means the list is null-terminated. The count then includes the terminator,
  // so the lists built from it end in null as well: {"a", "b", NULL} gives 3.
  if (length >= 0) {
    return length;
  }
  ptrdiff_t count = 0;
  while (list[count] != nullptr) {
    count++;
  }
  return count + 1;
}

}  // namespace

extern "C" {

// Converts lengthInBytes bytes in encoding to a malloc'ed, NUL-terminated UTF-8 string, or returns
// null when conversion fails. lengthInBytes must already be non-negative, because the size_t cast
// below turns -1 into a huge length.
char* UnicodeAllocInternal(const void* buffer, ptrdiff_t lengthInBytes,
                           StringEncoding encoding, bool strict) {
  encoding = Unicode_ResolveEncoding(encoding);
  const char* bytes = static_cast<const char*>(buffer);
  size_t length = static_cast<size_t>(lengthInBytes);
  char* result = nullptr;
  // In non-strict mode the converter transliterates characters it cannot map instead of failing on
  // them.
  if (!strict) {
    if (!CodeSet_GenericToGeneric(Unicode_EncodingEnumToName(encoding), bytes, length, "UTF-8",
                                  CSGTG_TRANSLIT, &result, nullptr)) {
      return nullptr;
    }
    return result;
  }
  // In strict mode, UTF-8 and US-ASCII input is validated and then copied as it is. UTF-16LE goes
  // through the dedicated converter, and every other encoding goes through the generic converter
  // without transliteration.
  switch (encoding) {
    case STRING_ENCODING_UTF8:
    case STRING_ENCODING_US_ASCII:
      return Unicode_IsBufferValid(bytes, lengthInBytes, encoding)
                 ? CopyWithTerminator(bytes, length)
                 : nullptr;
    case STRING_ENCODING_UTF16_LE:
      return CodeSet_Utf16leToUtf8(bytes, length, &result, nullptr) ? result : nullptr;
    default:
      return CodeSet_GenericToGeneric(Unicode_EncodingEnumToName(encoding), bytes, length,
                                      "UTF-8", CSGTG_NORMAL, &result, nullptr)
                 ? result
                 : nullptr;
  }
}

// A negative length is measured up to the encoding's terminator by Unicode_LengthInBytes. Only
// non-strict conversion is tried, and a failure panics after printing the escaped input, so a
// non-null buffer never yields null.
char* Unicode_AllocWithLength(const void* buffer, ptrdiff_t lengthInBytes,
                              StringEncoding encoding) {
  // A null buffer gives null instead of a panic, so the null terminator of a list passed to
  // Unicode_AllocList stays null in the result.
  if (buffer == nullptr) {
    return nullptr;
  }
  // The encoding is resolved before the length is measured, so a negative length is counted in the
  // actual encoding and not in STRING_ENCODING_DEFAULT.
  encoding = Unicode_ResolveEncoding(encoding);
  if (lengthInBytes < 0) {
    lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
  }
  char* result = UnicodeAllocInternal(buffer, lengthInBytes, encoding, false);
  if (result == nullptr) {
    char* escaped = Unicode_EscapeBuffer(buffer, lengthInBytes, encoding);
    Panic("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
          "Unicode_AllocWithLength", escaped != nullptr ? escaped : "(couldn't escape bytes)",
          Unicode_EncodingEnumToName(encoding));
  }
  return result;
}

// Converts each entry with Unicode_AllocWithLength into a new malloc'ed array of the same length.
// With a negative length the terminating null is counted and converts to null, so the result is
// null-terminated too. An entry that cannot be converted panics.
char** Unicode_AllocList(char** srcArray, ptrdiff_t length, StringEncoding encoding) {
  if (srcArray == nullptr) {
    return nullptr;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  length = ListLength(srcArray, length);
  char** list = static_cast<char**>(Util_SafeMalloc(sizeof *list * static_cast<size_t>(length)));
  for (ptrdiff_t i = 0; i < length; i++) {
    list[i] = Unicode_AllocWithLength(srcArray[i], -1, encoding);
  }
  return list;
}

char* Unicode_Duplicate(const char* str) {
  return Util_SafeStrdup(str);
}

char* Unicode_Format(const char* fmt, ...) {
  va_list arguments;
  va_start(arguments, fmt);
  char* result = Str_Vasprintf(nullptr, fmt, arguments);
  va_end(arguments);
  return result;
}

// Concatenates arguments until the first null argument, which ends the list. A null first argument
// returns null without reading any further arguments. ("a", "bc", NULL) gives "abc".
char* Unicode_Join(const char* first, ...) {
  if (first == nullptr) {
    return nullptr;
  }
  std::string joined = first;
  va_list arguments;
  va_start(arguments, first);
  for (const char* next = va_arg(arguments, const char*); next != nullptr;
       next = va_arg(arguments, const char*)) {
    joined += next;
  }
  va_end(arguments);
  return Util_SafeStrdup(joined.c_str());
}

// Converts UTF-8 str (lengthInBytes bytes, or up to its NUL when negative) to a malloc'ed buffer
// in encoding. retLength receives the byte length of the converted text, written only on success.
// A null result means the text could not be converted. str must not be null.
void* UnicodeGetAllocBytesInternal(const char* str, StringEncoding encoding,
                                   ptrdiff_t lengthInBytes, size_t* retLength) {
  encoding = Unicode_ResolveEncoding(encoding);
  size_t length = lengthInBytes < 0 ? strlen(str) : static_cast<size_t>(lengthInBytes);
  char* result = nullptr;
  size_t resultLength = length;
  switch (encoding) {
    case STRING_ENCODING_US_ASCII:
      // US-ASCII takes the UTF-8 bytes unchanged only when none of them has the high bit set, so a
      // single non-ASCII character fails the whole conversion.
      if (HasHighBitByte(str, length)) {
        return nullptr;
      }
      result = CopyWithTerminator(str, length);
      break;
    case STRING_ENCODING_UTF8:
      result = CopyWithTerminator(str, length);
      break;
    case STRING_ENCODING_UTF16_LE:
      // Input the decoder accepts but UTF-16 cannot hold (an encoded
      // surrogate) fails like any other encoding's.
      if (!CodeSet_Utf8ToUtf16le(str, length, &result, &resultLength)) {
        return nullptr;
      }
      break;
    default:
      if (!CodeSet_GenericToGeneric("UTF-8", str, length, Unicode_EncodingEnumToName(encoding),
                                    CSGTG_NORMAL, &result, &resultLength)) {
        return nullptr;
      }
      break;
  }
  if (retLength != nullptr) {
    *retLength = resultLength;
  }
  return result;
}

void* Unicode_GetAllocBytes(const char* str, StringEncoding encoding) {
  if (str == nullptr) {
    return nullptr;
  }
  return UnicodeGetAllocBytesInternal(str, encoding, -1, nullptr);
}

void* Unicode_GetAllocBytesWithLength(const char* str, StringEncoding encoding,
                                      ptrdiff_t lengthInBytes) {
  if (str == nullptr) {
    return nullptr;
  }
  return UnicodeGetAllocBytesInternal(str, encoding, lengthInBytes, nullptr);
}

char** Unicode_GetAllocList(char* const srcArray[], ptrdiff_t length, StringEncoding encoding) {
  if (srcArray == nullptr) {
    return nullptr;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  length = ListLength(srcArray, length);
  char** list = static_cast<char**>(Util_SafeMalloc(sizeof *list * static_cast<size_t>(length)));
  for (ptrdiff_t i = 0; i < length; i++) {
    list[i] = static_cast<char*>(Unicode_GetAllocBytes(srcArray[i], encoding));
    // A null source entry, such as the terminator of a null-terminated list, converts to null
    // without error. Only a real entry that fails frees every entry already converted, frees the
    // array and returns null.
    if (list[i] == nullptr && srcArray[i] != nullptr) {
      for (ptrdiff_t j = 0; j < i; j++) {
        free(list[j]);
      }
      free(list);
      return nullptr;
    }
  }
  return list;
}

// Answers by doing the full conversion and discarding the result. A null string counts as
// convertible.
bool Unicode_CanGetBytesWithEncoding(const char* str, StringEncoding encoding) {
  if (str == nullptr) {
    return true;
  }
  void* bytes = UnicodeGetAllocBytesInternal(str, encoding, -1, nullptr);
  free(bytes);
  return bytes != nullptr;
}

// Writes srcBuffer in encoding into destBuffer of maxLengthInBytes bytes and returns true only
// when the whole text fit. retLength receives the bytes copied, not counting the terminator. When
// the conversion fails, or there is no room for a terminator, nothing is copied, copied stays 0
// and the result is false.
bool Unicode_CopyBytes(void* destBuffer, const char* srcBuffer, size_t maxLengthInBytes,
                       size_t* retLength, StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  char* dest = static_cast<char*>(destBuffer);
  size_t copied = 0;
  bool complete = false;
  switch (encoding) {
    case STRING_ENCODING_UTF16_LE: {
      size_t utf16Length;
      char* utf16 = static_cast<char*>(
          UnicodeGetAllocBytesInternal(srcBuffer, encoding, -1, &utf16Length));
      if (utf16 != nullptr && maxLengthInBytes >= 2) {
        // Two bytes are kept back for the 16-bit terminator, and the copy is rounded down to whole
        // units. With utf16Length 10 and maxLengthInBytes 9: min(10, 7) is 7, rounded down to 6,
        // so three units are copied and the terminator goes in bytes 6 and 7.
        copied = std::min(utf16Length, maxLengthInBytes - 2) & ~static_cast<size_t>(1);
        if (copied >= 2) {
          uint16_t last = static_cast<uint16_t>(static_cast<uint8_t>(utf16[copied - 2]) |
                                                static_cast<uint8_t>(utf16[copied - 1]) << 8);
          // The last unit is read little-endian. If it is a high surrogate and its partner was cut
          // off, it is dropped so no half pair is left. A complete copy skips this check.
          if (copied < utf16Length && last >= 0xD800 && last <= 0xDBFF) {
            copied -= 2;  // half a surrogate pair
          }
        }
        memcpy(dest, utf16, copied);
        dest[copied] = '\0';
        dest[copied + 1] = '\0';
        complete = copied == utf16Length;
      }
      free(utf16);
      break;
    }
    case STRING_ENCODING_US_ASCII:
    case STRING_ENCODING_UTF8: {
      size_t length = strlen(srcBuffer);
      // With no room even for a NUL, nothing is written and the result is false.
      if (maxLengthInBytes == 0) {
        break;
      }
      // Non-ASCII text in US-ASCII mode yields an empty string and false instead of a partial
      // copy.
      if (encoding == STRING_ENCODING_US_ASCII && HasHighBitByte(srcBuffer, length)) {
        dest[0] = '\0';
        break;
      }
      // One byte is kept for the NUL, and the cut backs up to a character boundary, so fewer than
      // maxLengthInBytes - 1 bytes may be copied even when more text remains.
      copied = Utf8PrefixThatFits(srcBuffer, length, maxLengthInBytes - 1);
      memcpy(dest, srcBuffer, copied);
      dest[copied] = '\0';
      complete = copied == length;
      break;
    }
    default: {
      size_t length;
      char* bytes =
          static_cast<char*>(UnicodeGetAllocBytesInternal(srcBuffer, encoding, -1, &length));
      if (bytes != nullptr && maxLengthInBytes >= 1) {
        copied = std::min(length, maxLengthInBytes - 1);
        memcpy(dest, bytes, copied);
        dest[copied] = '\0';
        complete = copied == length;
      }
      free(bytes);
      break;
    }
  }
  if (retLength != nullptr) {
    *retLength = copied;
  }
  return complete;
}

// Returns a size estimate for str in encoding. For UTF-8 it is exact (strlen plus the NUL). For
// other encodings it is a count of units plus slack. str must not be null.
size_t Unicode_BytesRequired(const char* str, StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  if (encoding == STRING_ENCODING_UTF8) {
    return strlen(str) + 1;
  }
  // Bytes per unit: 2 for UTF-16, 4 for UTF-32, 1 for the three single-byte encodings listed, and
  // 7 for every other encoding.
  size_t unitSize = 7;
  if (IsUtf16(encoding)) {
    unitSize = 2;
  } else if (IsUtf32(encoding)) {
    unitSize = 4;
  } else if (encoding == STRING_ENCODING_US_ASCII || encoding == STRING_ENCODING_ISO_8859_1 ||
             encoding == STRING_ENCODING_WINDOWS_1252) {
    unitSize = 1;
  }
  // A byte below 0x80 is one unit; any longer sequence spends at least two
  // bytes on each unit it needs.
  size_t units = 0;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(str); *p != 0; units++) {
    // The p[1] check stops a lead byte just before the NUL from stepping past the terminator.
    p += (*p < 0x80 || p[1] == 0) ? 1 : 2;
  }
  // For "aé" (61 C3 A9) in UTF-16, 'a' counts as one unit and C3 with its following byte as
  // another, so units is 2 and the result is (2 + 10) * 2 = 24 bytes.
  return (units + 10) * unitSize;
}

// Returns the byte length of a terminated buffer, not counting the terminator. The terminator is a
// zero 16-bit unit for UTF-16, a zero 32-bit unit for UTF-32 and a NUL byte for every other
// encoding.
ptrdiff_t Unicode_LengthInBytes(const void* buffer, StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  if (IsUtf16(encoding)) {
    const uint16_t* units = static_cast<const uint16_t*>(buffer);
    ptrdiff_t count = 0;
    while (units[count] != 0) {
      count++;
    }
    return count * 2;
  }
  if (IsUtf32(encoding)) {
    const uint32_t* units = static_cast<const uint32_t*>(buffer);
    ptrdiff_t count = 0;
    while (units[count] != 0) {
      count++;
    }
    return count * 4;
  }
  return static_cast<ptrdiff_t>(strlen(static_cast<const char*>(buffer)));
}

// A UTF-8 code unit is one byte, so this counts bytes. For example "é" gives 2, while
// Unicode_LengthInCodePoints gives 1.
UnicodeIndex Unicode_LengthInCodeUnits(const char* str) {
  return static_cast<UnicodeIndex>(strlen(str));
}

UnicodeIndex Unicode_LengthInCodePoints(const char* str) {
  return CodeSet_LengthInCodePoints(str);
}

// Counts 16-bit units up to the first zero unit, not counting it, so a surrogate pair counts as
// two.
size_t Unicode_UTF16Strlen(const utf16_t* utf16) {
  size_t length = 0;
  while (utf16[length] != 0) {
    length++;
  }
  return length;
}

utf16_t* Unicode_UTF16Strdup(const utf16_t* utf16) {
  if (utf16 == nullptr) {
    return nullptr;
  }
  // The + 1 copies the zero terminator along with the units.
  size_t bytes = (Unicode_UTF16Strlen(utf16) + 1) * sizeof *utf16;
  utf16_t* copy = static_cast<utf16_t*>(Util_SafeMalloc(bytes));
  memcpy(copy, utf16, bytes);
  return copy;
}

// A null buffer counts as valid. UTF-8 uses the NUL-terminated check when the length is negative.
// US-ASCII rejects only bytes with the high bit set. Other encodings are measured if needed and
// passed by name to the converter's validator.
bool Unicode_IsBufferValid(const void* buffer, ptrdiff_t lengthInBytes, StringEncoding encoding) {
  if (buffer == nullptr) {
    return true;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  const char* bytes = static_cast<const char*>(buffer);
  if (encoding == STRING_ENCODING_UTF8) {
    return lengthInBytes < 0 ? CodeSet_IsStringValidUTF8(bytes)
                             : CodeSet_IsValidUTF8(bytes, static_cast<size_t>(lengthInBytes));
  }
  if (encoding == STRING_ENCODING_US_ASCII) {
    return UnicodeSanityCheck(buffer, lengthInBytes, encoding);
  }
  if (lengthInBytes < 0) {
    lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
  }
  return CodeSet_Validate(bytes, static_cast<size_t>(lengthInBytes),
                          Unicode_EncodingEnumToName(encoding));
}

bool Unicode_IsStringValidUTF8(const char* str) {
  return CodeSet_IsStringValidUTF8(str);
}

// Only US-ASCII is checked here, and every other encoding passes. For US-ASCII a negative length
// means up to the NUL.
bool UnicodeSanityCheck(const void* buffer, ptrdiff_t lengthInBytes, StringEncoding encoding) {
  if (Unicode_ResolveEncoding(encoding) != STRING_ENCODING_US_ASCII) {
    return true;
  }
  const char* bytes = static_cast<const char*>(buffer);
  size_t length = lengthInBytes < 0 ? strlen(bytes) : static_cast<size_t>(lengthInBytes);
  return !HasHighBitByte(bytes, length);
}

// Produces a printable copy of a buffer for diagnostics, such as Unicode_AllocWithLength's panic
// message, which prints a placeholder if the result is null. A negative length is measured up to
// the encoding's terminator.
char* Unicode_EscapeBuffer(const void* buffer, ptrdiff_t lengthInBytes, StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  if (lengthInBytes < 0) {
    lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
  }
  // Control bytes, the backslash and every byte from 0x7F on as \xHH.
  int32_t escapeSet[256];
  for (int byte = 0; byte < 256; byte++) {
    // A nonzero entry marks byte b for escaping. For example 'A' (0x41) is kept as it is, while a
    // newline (0x0A) and 0xC3 are written as \x escapes.
    escapeSet[byte] = byte < 0x20 || byte == '\\' || byte >= 0x7F;
  }
  return Escape_DoString("\\x", escapeSet, buffer, static_cast<size_t>(lengthInBytes),
                         nullptr);
}

}  // extern "C"
