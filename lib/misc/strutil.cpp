/*
 * String helpers: tokenizing with index cursors, delimiter-separated lists (search, in-place
 * split, append, remove), whole-text number and capacity parsing, size formatting, prefix and
 * suffix tests, appending formatted text to a DynBuf or a growing heap string, and reading lines
 * from a FILE. Functions that return char* give a new allocation the caller frees, except
 * GetNextItem and GetLastItem, which cut the caller's buffer in place. The number parsers report
 * failure but may still write a value to *out.
 */
#include "strutil.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ombrix/utilityHalf.h"
#include "util.h"

namespace {

constexpr const char* kSourceName = "lib/misc/strutil";

using CompareFunction = int (*)(const char*, const char*);

// Accepts text that parses whole, with no range error.
template <typename Value, typename Parse>
bool ParseWhole(const char* str, Value* value, Parse parse) {
  char* end = nullptr;
  // errno is cleared first so a stale ERANGE from an earlier call cannot reject this one; the
  // value is stored even when the text is refused.
  errno = 0;
  *value = parse(str, &end);
  return end != str && *end == '\0' && errno != ERANGE;
}

template <typename Out, typename Parse>
bool GetNextNumberToken(Out* out, unsigned int* index, const char* str, const char* delimiters,
                        Parse parse) {
  char* token = StrUtil_GetNextToken(index, str, delimiters);
  if (token == nullptr) {
    return false;
  }
  const bool parsed = parse(out, token);
  // The token is freed either way, and *index has moved past it even when the number is refused.
  free(token);
  return parsed;
}

// A NUL delimiter is never found: the terminator ends the text, so the
// whole text is then one item.
template <typename Char>
Char* FindDelimiter(Char* text, char delimiter) {
  return delimiter == '\0' ? nullptr : strchr(text, delimiter);
}

template <typename Char>
Char* FindLastDelimiter(Char* text, char delimiter) {
  return delimiter == '\0' ? nullptr : strrchr(text, delimiter);
}

// The item's extent in the list, or null.
const char* FindListItem(const char* list, char delimiter, const char* item, bool caseless) {
  if (list == nullptr) {
    return nullptr;
  }
  // Lengths are compared before the text, so item "b" matches only a whole entry: in "ab,b" it
  // finds the second. An empty item matches an empty entry, as in "a,,b".
  const size_t itemLength = strlen(item);
  const char* start = list;
  for (;;) {
    const char* end = FindDelimiter(start, delimiter);
    const size_t length = end == nullptr ? strlen(start) : static_cast<size_t>(end - start);
    if (length == itemLength && (caseless ? strncasecmp(start, item, length) == 0
                                          : strncmp(start, item, length) == 0)) {
      return start;
    }
    if (end == nullptr) {
      return nullptr;
    }
    start = end + 1;
  }
}

void RemoveListItem(char* list, char delimiter, const char* item, bool caseless) {
  char* start = const_cast<char*>(FindListItem(list, delimiter, item, caseless));
  if (start == nullptr) {
    return;
  }
  // Only the first match is removed: "a,b,c" less "b" is "a,c", less "c" is "a,b", and removing a
  // lone item leaves "".
  char* next = FindDelimiter(start, delimiter);
  if (next != nullptr) {
    memmove(start, next + 1, strlen(next + 1) + 1);
  } else if (start != list) {
    start[-1] = '\0';  // the last item goes with the delimiter before it
  } else {
    start[0] = '\0';
  }
}

bool StartsWith(const char* str, const char* prefix, bool caseless) {
  // An empty prefix matches every string.
  const size_t length = strlen(prefix);
  return caseless ? strncasecmp(str, prefix, length) == 0 : strncmp(str, prefix, length) == 0;
}

bool EndsWith(const char* str, const char* suffix, bool caseless) {
  const size_t length = strlen(str);
  const size_t suffixLength = strlen(suffix);
  if (suffixLength > length) {
    return false;
  }
  const char* tail = str + length - suffixLength;
  return caseless ? strcasecmp(tail, suffix) == 0 : strcmp(tail, suffix) == 0;
}

}  // namespace

extern "C" {

char* StrUtil_GetNextToken(unsigned int* index, const char* str, const char* delimiters) {
  const size_t length = strlen(str);
  size_t start = *index;
  // Leading delimiters are skipped, and on return *index sits on the delimiter after the token.
  // Example: " a b" with " " from index 0 gives "a" and index 2; a call past all the text returns
  // null and sets the index to the length.
  while (start < length && strchr(delimiters, str[start]) != nullptr) {
    ++start;
  }
  if (start >= length) {
    *index = static_cast<unsigned int>(length);
    return nullptr;
  }
  const size_t end = start + strcspn(str + start, delimiters);
  *index = static_cast<unsigned int>(end);
  return Util_SafeStrndup(str + start, end - start);
}

bool StrUtil_GetNextIntToken(int32_t* out, unsigned int* index, const char* str,
                             const char* delimiters) {
  return GetNextNumberToken(out, index, str, delimiters, StrUtil_StrToInt);
}

bool StrUtil_GetNextUintToken(uint32_t* out, unsigned int* index, const char* str,
                              const char* delimiters) {
  return GetNextNumberToken(out, index, str, delimiters, StrUtil_StrToUint);
}

bool StrUtil_GetNextInt64Token(int64_t* out, unsigned int* index, const char* str,
                               const char* delimiters) {
  return GetNextNumberToken(out, index, str, delimiters, StrUtil_StrToInt64);
}

char* StrUtil_GetNextItem(char** cursor, char delimiter) {
  char* item = *cursor;
  if (item == nullptr) {
    return nullptr;
  }
  char* end = FindDelimiter(item, delimiter);
  // Adjacent delimiters yield empty items; the last item sets *cursor to null, so the next call
  // returns null.
  if (end == nullptr) {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return item;
}

char* StrUtil_GetLastItem(char** cursor, char delimiter) {
  char* text = *cursor;
  if (text == nullptr) {
    return nullptr;
  }
  char* last = FindLastDelimiter(text, delimiter);
  // Items come off from the end: "a,b,c" yields "c", then "b", then "a" with the cursor set to
  // null.
  if (last == nullptr) {
    *cursor = nullptr;
    return text;
  }
  *last = '\0';
  return last + 1;
}

bool StrUtil_HasListItem(const char* list, char delimiter, const char* item) {
  return FindListItem(list, delimiter, item, false) != nullptr;
}

bool StrUtil_HasListItemCase(const char* list, char delimiter, const char* item) {
  return FindListItem(list, delimiter, item, true) != nullptr;
}

char* StrUtil_AppendListItem(const char* list, char delimiter, const char* item) {
  if (list == nullptr) {
    // A null list gives the item alone, but an empty list still gets the delimiter, as in ",x".
    return Str_Asprintf(nullptr, "%s", item);
  }
  return Str_Asprintf(nullptr, "%s%c%s", list, delimiter, item);
}

void StrUtil_RemoveListItem(char* list, char delimiter, const char* item) {
  RemoveListItem(list, delimiter, item, false);
}

void StrUtil_RemoveListItemCase(char* list, char delimiter, const char* item) {
  RemoveListItem(list, delimiter, item, true);
}

bool StrUtil_DecimalStrToUint(unsigned int* out, const char** str) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = strtoul(*str, &end, 10);
  // Trailing text is allowed; *str moves past the digits only on success.
  if (end == *str || errno == ERANGE || value > UINT_MAX) {
    return false;
  }
  *out = static_cast<unsigned int>(value);
  *str = end;
  return true;
}

bool StrUtil_StrToInt(int32_t* out, const char* str) {
  long long value = 0;
  const bool parsed = ParseWhole(str, &value, [](const char* s, char** e) {
    return strtoll(s, e, 0);
  });
  *out = static_cast<int32_t>(value);
  // Base 0 allows 0x hex and leading-0 octal. The accepted range runs to UINT32_MAX, so
  // "4294967295" passes and is stored as -1.
  return parsed && value >= INT32_MIN && value <= static_cast<long long>(UINT32_MAX);
}

bool StrUtil_StrToUint(uint32_t* out, const char* str) {
  int32_t value = 0;
  // Because parsing goes through the int32 path, "-1" passes and becomes 4294967295.
  const bool parsed = StrUtil_StrToInt(&value, str);
  *out = static_cast<uint32_t>(value);
  return parsed;
}

bool StrUtil_StrToInt64(int64_t* out, const char* str) {
  long long value = 0;
  const bool parsed = ParseWhole(str, &value, [](const char* s, char** e) {
    return strtoll(s, e, 0);
  });
  *out = value;
  return parsed;
}

bool StrUtil_StrToUint64(uint64_t* out, const char* str) {
  unsigned long long value = 0;
  const bool parsed = ParseWhole(str, &value, [](const char* s, char** e) {
    return strtoull(s, e, 0);
  });
  // strtoull negates a leading minus, so "-1" passes as UINT64_MAX; an EINVAL report is refused.
  const bool invalid = errno == EINVAL;
  *out = value;
  return parsed && !invalid;
}

bool StrUtil_StrToSizet(size_t* out, const char* str) {
  uint64_t value = 0;
  const bool parsed = StrUtil_StrToUint64(&value, str);
  *out = static_cast<size_t>(value);
  // Where size_t is narrower than 64 bits, larger values are refused.
  return parsed && value <= SIZE_MAX;
}

bool StrUtil_StrToDouble(double* out, const char* str) {
  return ParseWhole(str, out, [](const char* s, char** e) { return strtod(s, e); });
}

bool StrUtil_CapacityToBytes(uint64_t* out, const char* str, uint64_t defaultUnit) {
  char* rest = nullptr;
  errno = 0;
  // The text is a number that may be fractional, optional blanks, then at most one unit letter in
  // either case; k, m, g or t may be followed by b or B, and text with no unit uses defaultUnit.
  // Example: "1.5 GB" is 1.5 * 2^30 = 1610612736 bytes, and "2s" is 1024.
  double amount = strtod(str, &rest);
  if (errno == ERANGE) {
    return false;
  }
  if (rest == str) {
    amount = 0;  // a bare unit or an empty text
  }
  while (*rest == ' ' || *rest == '\t') {
    ++rest;
  }
  double unit = static_cast<double>(defaultUnit);
  if (*rest != '\0') {
    const char letter = static_cast<char>(tolower(static_cast<unsigned char>(*rest)));
    bool mayTakeB = true;
    switch (letter) {
      case 'b': unit = 1; mayTakeB = false; break;
      case 's': unit = 512; mayTakeB = false; break;
      case 'k': unit = 1024.0; break;
      case 'm': unit = 1048576.0; break;
      case 'g': unit = 1073741824.0; break;
      case 't': unit = 1099511627776.0; break;
      default: return false;
    }
    ++rest;
    if (mayTakeB && (*rest == 'b' || *rest == 'B')) {
      ++rest;
    }
    if (*rest != '\0') {
      return false;
    }
  }
  const double bytes = amount * unit;
  // Also refuses NaN: the comparison is false.
  if (!(bytes >= 0 && bytes < 18446744073709551616.0)) {
    return false;
  }
  *out = static_cast<uint64_t>(bytes);
  return true;
}

bool StrUtil_CapacityToSectorType(uint64_t* out, const char* str, uint64_t defaultUnit) {
  uint64_t bytes = 0;
  if (!StrUtil_CapacityToBytes(&bytes, str, defaultUnit) || bytes > UINT64_MAX - 256) {
    return false;
  }
  *out = (bytes + 256) / 512;
  return true;
}

char* StrUtil_FormatSizeInBytesUnlocalized(uint64_t size) {
  struct Unit {
    uint64_t bytes;
    const char* name;
  };
  static const Unit kUnits[] = {{1ULL << 40, "TB"}, {1ULL << 30, "GB"}, {1ULL << 20, "MB"},
                                {1ULL << 10, "KB"}};
  uint64_t unitBytes = 1;
  const char* unitName = size == 1 ? "byte" : "bytes";
  // Units run largest first, so the first one that fits is picked; below 1024 the size prints in
  // whole bytes.
  for (const Unit& unit : kUnits) {
    if (size >= unit.bytes) {
      unitBytes = unit.bytes;
      unitName = unit.name;
      break;
    }
  }
  const double value = static_cast<double>(size) / static_cast<double>(unitBytes);
  const double rounded = floor(value + 0.5);
  // Values within 0.01 of a whole number drop the decimal: 1048576 prints as "1 MB", 1034 as "1
  // KB" and 1536 as "1.5 KB".
  const bool whole = unitBytes == 1 || fabs(rounded - value) <= 0.01;
  char* number = whole ? Str_SafeAsprintf(nullptr, "%.0f", rounded)
                       : Str_SafeAsprintf(nullptr, "%.1f", value);
  char* text = Str_SafeAsprintf(nullptr, "%s %s", number, unitName);
  free(number);
  return text;
}

bool StrUtil_StartsWith(const char* str, const char* prefix) {
  return StartsWith(str, prefix, false);
}

bool StrUtil_CaselessStartsWith(const char* str, const char* prefix) {
  return StartsWith(str, prefix, true);
}

bool StrUtil_EndsWith(const char* str, const char* suffix) { return EndsWith(str, suffix, false); }

bool StrUtil_CaselessEndsWith(const char* str, const char* suffix) {
  return EndsWith(str, suffix, true);
}

bool StrUtil_IsASCII(const char* str) {
  for (; *str != '\0'; ++str) {
    if (static_cast<unsigned char>(*str) >= 0x80) {
      return false;
    }
  }
  return true;
}

size_t StrUtil_GetLongestLineLength(const char* buffer, size_t length) {
  size_t longest = 0;
  while (length > 0) {
    const void* newline = memchr(buffer, '\n', length);
    // Each line's length includes its newline, and a final line without one counts as it stands:
    // "ab\ncde" gives 3. memchr lets the buffer hold NUL bytes.
    const size_t lineLength =
        newline == nullptr ? length
                           : static_cast<size_t>(static_cast<const char*>(newline) - buffer) + 1;
    if (lineLength > longest) {
      longest = lineLength;
    }
    buffer += lineLength;
    length -= lineLength;
  }
  return longest;
}

bool StrUtil_VDynBufPrintf(DynBuf* buffer, const char* format, va_list arguments) {
  // Output is appended after the current contents, starting from at least 128 allocated bytes.
  if (DynBuf_GetAllocatedSize(buffer) < 128 && !DynBuf_Enlarge(buffer, 128)) {
    return false;
  }
  for (;;) {
    const size_t used = DynBuf_GetSize(buffer);
    const size_t room = DynBuf_GetAllocatedSize(buffer) - used;
    va_list copy;
    // Each attempt needs a fresh copy, since vsnprintf consumes the list it is given.
    va_copy(copy, arguments);
    const int length = vsnprintf(static_cast<char*>(DynBuf_Get(buffer)) + used, room, format, copy);
    va_end(copy);
    if (length < 0) {
      return false;  // not a matter of room: more memory would not help
    }
    const size_t needed = static_cast<size_t>(length);
    // needed < room means the terminator fit as well; the size excludes it, so the next append
    // writes over it. Example: with 100 of 128 bytes used and 40 bytes of output, the buffer is
    // asked for 141 bytes and the format runs again.
    if (needed < room) {
      DynBuf_SetSize(buffer, used + needed);
      return true;
    }
    if (!DynBuf_Enlarge(buffer, used + needed + 1)) {
      return false;
    }
  }
}

bool StrUtil_DynBufPrintf(DynBuf* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const bool appended = StrUtil_VDynBufPrintf(buffer, format, arguments);
  va_end(arguments);
  return appended;
}

void StrUtil_SafeDynBufPrintf(DynBuf* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const bool appended = StrUtil_VDynBufPrintf(buffer, format, arguments);
  va_end(arguments);
  if (!appended) {
    Panic("VERIFY %s:%d\n", kSourceName, __LINE__);
  }
}

void StrUtil_SafeStrcat(char** prefix, const char* text) {
  // A null *prefix counts as empty and gets a new allocation.
  const size_t oldLength = *prefix == nullptr ? 0 : strlen(*prefix);
  const size_t textLength = strlen(text);
  // Text from the string itself moves with it.
  const auto source = reinterpret_cast<uintptr_t>(text);
  const auto begin = reinterpret_cast<uintptr_t>(*prefix);
  // Text that points into *prefix, up to its terminator, is located by offset before the realloc
  // can move the string; memmove copes with the overlap when the copy ends on the old terminator.
  const bool inside = *prefix != nullptr && source >= begin && source - begin <= oldLength;
  const size_t offset = source - begin;
  char* joined = static_cast<char*>(Util_SafeRealloc(*prefix, oldLength + textLength + 1));
  memmove(joined + oldLength, inside ? joined + offset : text, textLength + 1);
  *prefix = joined;
}

void StrUtil_SafeStrcatFV(char** prefix, const char* format, va_list arguments) {
  // The text is formatted into a temporary string first, so the arguments may point into *prefix.
  char* text = Str_SafeVasprintf(nullptr, format, arguments);
  StrUtil_SafeStrcat(prefix, text);
  free(text);
}

void StrUtil_SafeStrcatF(char** prefix, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  StrUtil_SafeStrcatFV(prefix, format, arguments);
  va_end(arguments);
}

char* StrUtil_TrimWhitespace(const char* str) {
  while (isspace(static_cast<unsigned char>(*str))) {
    ++str;
  }
  size_t length = strlen(str);
  // Text that is all whitespace trims to an empty string.
  while (length > 0 && isspace(static_cast<unsigned char>(str[length - 1]))) {
    --length;
  }
  return Util_SafeStrndup(str, length);
}

char* StrUtil_ReplaceAll(const char* str, const char* pattern, const char* replacement) {
  const size_t patternLength = strlen(pattern);
  if (patternLength == 0) {
    return Util_SafeStrdup(str);  // nothing to find, nothing to replace
  }
  DynBuf result;
  DynBuf_Init(&result);
  const char* rest = str;
  // Matches do not overlap, and replaced text is never searched again: "aaa" with "aa" replaced by
  // "b" gives "ba".
  for (const char* found = strstr(rest, pattern); found != nullptr; found = strstr(rest, pattern)) {
    DynBuf_SafeAppend(&result, rest, static_cast<size_t>(found - rest));
    DynBuf_SafeAppend(&result, replacement, strlen(replacement));
    rest = found + patternLength;
  }
  DynBuf_SafeAppend(&result, rest, strlen(rest));
  return DynBuf_DetachString(&result);
}

StdIO_Status StdIO_ReadNextLine(FILE* stream, char** line, size_t maxLength, size_t* length) {
  DynBuf buffer;
  DynBuf_Init(&buffer);
  const auto fail = [&buffer](int error) {
    DynBuf_Destroy(&buffer);
    errno = error;
    return StdIO_Error;
  };
  bool readAny = false;
  // A line ends at "\n", "\r" or "\r\n", and the ending is not kept. When maxLength is set, a line
  // that reaches maxLength bytes fails with E2BIG, so at most maxLength - 1 bytes fit.
  for (;;) {
    int c = getc(stream);
    if (c == EOF) {
      // The stream's indicator, not errno: errno may be left from earlier.
      if (ferror(stream)) {
        return fail(errno != 0 ? errno : EIO);
      }
      break;
    }
    readAny = true;
    if (c == '\n') {
      break;
    }
    if (c == '\r') {
      const int next = getc(stream);
      if (next == EOF && ferror(stream)) {
        return fail(errno != 0 ? errno : EIO);
      }
      if (next != '\n' && next != EOF) {
        ungetc(next, stream);
      }
      // Clears any end-of-file indicator set by peeking past a final "\r".
      clearerr(stream);
      break;
    }
    const char byte = static_cast<char>(c);
    if (!DynBuf_Append(&buffer, &byte, 1)) {
      return fail(ENOMEM);
    }
    if (maxLength != 0 && DynBuf_GetSize(&buffer) >= maxLength) {
      return fail(E2BIG);
    }
  }
  // StdIO_EOF is returned only when end of file comes before any byte; an empty "\n" line or an
  // unterminated last line returns success.
  if (!readAny && feof(stream)) {
    DynBuf_Destroy(&buffer);
    return StdIO_EOF;
  }
  const size_t size = DynBuf_GetSize(&buffer);
  const char terminator = '\0';
  if (!DynBuf_Append(&buffer, &terminator, 1)) {
    return fail(ENOMEM);
  }
  *line = static_cast<char*>(DynBuf_Detach(&buffer));
  // *length counts the bytes before the added terminator.
  if (length != nullptr) {
    *length = size;
  }
  DynBuf_Destroy(&buffer);
  return StdIO_Success;
}

}  // extern "C"
