// Text helpers: tokens and delimited lists, strict number parsing, capacity
// and size texts, prefix tests and formatted appends. Strings returned are
// the caller's to free.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "dynbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STRUTIL_PRINTF(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))

// Skips delimiters from *index, returns the token up to the next delimiter
// and leaves *index on it. Null when only delimiters remain.
char* StrUtil_GetNextToken(unsigned int* index, const char* str, const char* delimiters);
bool StrUtil_GetNextIntToken(int32_t* out, unsigned int* index, const char* str,
                             const char* delimiters);
bool StrUtil_GetNextUintToken(uint32_t* out, unsigned int* index, const char* str,
                              const char* delimiters);
bool StrUtil_GetNextInt64Token(int64_t* out, unsigned int* index, const char* str,
                               const char* delimiters);

// Cuts the item at *cursor off at the next delimiter (written as NUL) and
// moves *cursor past it; null after the last item.
char* StrUtil_GetNextItem(char** cursor, char delimiter);
// Cuts the text at its last delimiter and returns what follows; without one,
// the whole text with *cursor set to null.
char* StrUtil_GetLastItem(char** cursor, char delimiter);
bool StrUtil_HasListItem(const char* list, char delimiter, const char* item);
bool StrUtil_HasListItemCase(const char* list, char delimiter, const char* item);
// list (or null) + delimiter + item; null when memory runs out.
char* StrUtil_AppendListItem(const char* list, char delimiter, const char* item);
// Removes the first equal item and one adjacent delimiter, in place.
void StrUtil_RemoveListItem(char* list, char delimiter, const char* item);
void StrUtil_RemoveListItemCase(char* list, char delimiter, const char* item);

// Base 10, trailing text allowed; advances *str past the digits.
bool StrUtil_DecimalStrToUint(unsigned int* out, const char** str);
// strtol's base prefixes; the whole text must be a number that fits 32 bits
// signed or unsigned (so "4294967295" gives -1 and "-1" gives 4294967295).
// *out is written even on failure.
bool StrUtil_StrToInt(int32_t* out, const char* str);
bool StrUtil_StrToUint(uint32_t* out, const char* str);
bool StrUtil_StrToInt64(int64_t* out, const char* str);
bool StrUtil_StrToUint64(uint64_t* out, const char* str);
bool StrUtil_StrToSizet(size_t* out, const char* str);
bool StrUtil_StrToDouble(double* out, const char* str);

// "1.5g", "10 MB", "2s", "3" (times defaultUnit). Units b, s (512), k, m, g,
// t, the last four optionally followed by b. Negative, non-finite and
// unrepresentable amounts fail.
bool StrUtil_CapacityToBytes(uint64_t* out, const char* str, uint64_t defaultUnit);
// Sectors of 512 bytes, rounded to nearest.
bool StrUtil_CapacityToSectorType(uint64_t* out, const char* str, uint64_t defaultUnit);
// "0 bytes", "1 byte", "1.5 KB", "2 GB".
char* StrUtil_FormatSizeInBytesUnlocalized(uint64_t size);

bool StrUtil_StartsWith(const char* str, const char* prefix);
bool StrUtil_CaselessStartsWith(const char* str, const char* prefix);
bool StrUtil_EndsWith(const char* str, const char* suffix);
bool StrUtil_CaselessEndsWith(const char* str, const char* suffix);
bool StrUtil_IsASCII(const char* str);
// Counting its line feed; lines end at LF only.
size_t StrUtil_GetLongestLineLength(const char* buffer, size_t length);

// Appends formatted text to the buffer, no NUL counted in its size. False
// when the buffer cannot grow or the text cannot be formatted.
bool StrUtil_VDynBufPrintf(DynBuf* buffer, const char* format, va_list arguments)
    STRUTIL_PRINTF(2, 0);
bool StrUtil_DynBufPrintf(DynBuf* buffer, const char* format, ...) STRUTIL_PRINTF(2, 3);
// Failure ends the process.
void StrUtil_SafeDynBufPrintf(DynBuf* buffer, const char* format, ...) STRUTIL_PRINTF(2, 3);
// Reallocates *prefix (null counts as empty) with the text appended.
void StrUtil_SafeStrcat(char** prefix, const char* text);
void StrUtil_SafeStrcatF(char** prefix, const char* format, ...) STRUTIL_PRINTF(2, 3);
void StrUtil_SafeStrcatFV(char** prefix, const char* format, va_list arguments)
    STRUTIL_PRINTF(2, 0);
char* StrUtil_TrimWhitespace(const char* str);
// Every non-overlapping occurrence, left to right; an empty pattern gives a
// copy.
char* StrUtil_ReplaceAll(const char* str, const char* pattern, const char* replacement);

typedef enum StdIO_Status {
  StdIO_Error = 0,
  StdIO_EOF = 1,  // nothing read
  StdIO_Success = 2,
} StdIO_Status;

// One line ending in LF, CRLF, CR or end of file, without its ending. With
// maxLength, a line of maxLength or more characters fails with E2BIG. On
// StdIO_Error errno says why.
StdIO_Status StdIO_ReadNextLine(FILE* stream, char** line, size_t maxLength, size_t* length);

#ifdef __cplusplus
}
#endif
