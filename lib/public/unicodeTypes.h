// The library's string type (heap-allocated, zero-terminated UTF-8) and the
// ids of the encodings it converts from and to.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Encoding ids: rows of the built-in encoding table, or one of the two
// special values below.
typedef int32_t StringEncoding;

#define STRING_ENCODING_DEFAULT (-1)  // the current code set
#define STRING_ENCODING_UNKNOWN (-2)

#define STRING_ENCODING_UTF8 (0)
#define STRING_ENCODING_UTF16_LE (1)
#define STRING_ENCODING_UTF16_BE (2)
#define STRING_ENCODING_UTF16 (3)  // native byte order
#define STRING_ENCODING_UTF32_LE (4)
#define STRING_ENCODING_UTF32_BE (5)
#define STRING_ENCODING_UTF32 (6)
#define STRING_ENCODING_US_ASCII (7)
#define STRING_ENCODING_ISO_8859_1 (8)
#define STRING_ENCODING_WINDOWS_1252 (35)
#define STRING_ENCODING_MAX_SPECIFIED (323)

// Positions and lengths in code points; a negative length means "to the end".
typedef ptrdiff_t UnicodeIndex;
typedef uint16_t utf16_t;

// The id for a name (exact, Windows code page, or letters-and-digits match),
// or STRING_ENCODING_UNKNOWN for an unknown or unsupported one.
StringEncoding Unicode_EncodingNameToEnum(const char* encodingName);
// The preferred name; an id in no row ends the process.
const char* Unicode_EncodingEnumToName(StringEncoding encoding);
StringEncoding Unicode_ResolveEncoding(StringEncoding encoding);
StringEncoding Unicode_GetCurrentEncoding(void);
StringEncoding UnicodeGetCurrentEncodingInternal(void);
bool Unicode_IsEncodingValid(StringEncoding encoding);

// Frees the name cache; a later lookup starts a new one.
void UnicodeEncodingNameCacheFree(void);

#ifdef __cplusplus
}
#endif
