// Creating UTF-8 strings from encoded buffers, converting them back, and
// measuring and checking buffers. Strings returned are the caller's to free.
#pragma once

#include <stdarg.h>

#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// From a buffer in an encoding (lengthInBytes -1: measured up to its
// terminator). Invalid sequences are substituted; a buffer that cannot be
// converted at all ends the process. Null gives null.
char* Unicode_AllocWithLength(const void* buffer, ptrdiff_t lengthInBytes,
                              StringEncoding encoding);
// Null when a strict conversion meets an invalid sequence.
char* UnicodeAllocInternal(const void* buffer, ptrdiff_t lengthInBytes,
                           StringEncoding encoding, bool strict);
// count -1: up to and including the first null entry.
char** Unicode_AllocList(char** srcArray, ptrdiff_t length, StringEncoding encoding);
char* Unicode_Duplicate(const char* str);
char* Unicode_Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Concatenates every argument up to the terminating null.
char* Unicode_Join(const char* first, ...);
// An interned string for a literal that lives as long as the process; with
// unescape, \uXXXX and \UXXXXXXXX stand for code points.
const char* Unicode_GetStatic(const char* asciiBytes, bool unescape);
char* UnicodeAllocStatic(const char* asciiBytes, bool unescape);

// Into an encoding, terminated by a zero unit; null when not representable.
void* Unicode_GetAllocBytes(const char* str, StringEncoding encoding);
void* Unicode_GetAllocBytesWithLength(const char* str, StringEncoding encoding,
                                      ptrdiff_t lengthInBytes);
void* UnicodeGetAllocBytesInternal(const char* str, StringEncoding encoding,
                                   ptrdiff_t lengthInBytes, size_t* retLength);
char** Unicode_GetAllocList(char* const srcArray[], ptrdiff_t length, StringEncoding encoding);
bool Unicode_CanGetBytesWithEncoding(const char* str, StringEncoding encoding);
// Copies into a fixed buffer, always terminated when there is room for the
// terminator; true when everything fitted. retLength (may be null) gets the
// bytes copied without the terminator.
bool Unicode_CopyBytes(void* destBuffer, const char* srcBuffer, size_t maxLengthInBytes,
                       size_t* retLength, StringEncoding encoding);
// An upper estimate of the bytes Unicode_GetAllocBytes needs.
size_t Unicode_BytesRequired(const char* str, StringEncoding encoding);

ptrdiff_t Unicode_LengthInBytes(const void* buffer, StringEncoding encoding);
UnicodeIndex Unicode_LengthInCodeUnits(const char* str);
UnicodeIndex Unicode_LengthInCodePoints(const char* str);
size_t Unicode_UTF16Strlen(const utf16_t* utf16);
utf16_t* Unicode_UTF16Strdup(const utf16_t* utf16);
bool Unicode_IsBufferValid(const void* buffer, ptrdiff_t lengthInBytes, StringEncoding encoding);
bool Unicode_IsStringValidUTF8(const char* str);
bool UnicodeSanityCheck(const void* buffer, ptrdiff_t lengthInBytes, StringEncoding encoding);
char* Unicode_EscapeBuffer(const void* buffer, ptrdiff_t lengthInBytes, StringEncoding encoding);

#ifdef __cplusplus
}
#endif
