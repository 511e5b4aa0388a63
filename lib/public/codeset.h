// Conversion of byte buffers between named character encodings, and
// questions about UTF-8. The CodeSet_ functions use the converter library
// once CodeSet_Init has found its data file, and the CodeSetOld_ fallback
// (iconv and the library's own UTF-16 and ASCII converters) otherwise.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "dynbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Conversion flags: what to do with an invalid or unconvertible sequence.
#define CSGTG_NORMAL 0      // fail the conversion
#define CSGTG_TRANSLIT 1    // replace it by a substitute character
#define CSGTG_IGNORE 2      // drop it

// Non-Db converters end their result with four zero bytes (a terminator for
// any code-unit width); *bufOut is the caller's to free, *sizeOut (may be
// null) the length without those zeros. Db converters append to db.
bool CodeSet_GenericToGenericDb(const char* codeIn, const char* bufIn, size_t sizeIn,
                                const char* codeOut, unsigned int flags, DynBuf* db);
bool CodeSet_GenericToGeneric(const char* codeIn, const char* bufIn, size_t sizeIn,
                              const char* codeOut, unsigned int flags, char** bufOut,
                              size_t* sizeOut);
bool CodeSet_Utf8ToCurrent(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
bool CodeSet_CurrentToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
bool CodeSet_Utf16leToUtf8Db(const char* bufIn, size_t sizeIn, DynBuf* db);
bool CodeSet_Utf16leToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
bool CodeSet_Utf8ToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut);
bool CodeSet_CurrentToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut);
bool CodeSet_Utf16leToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut);
bool CodeSet_Utf16beToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut);
// Normalisation is not provided: both end the process.
bool CodeSet_Utf8FormDToUtf8FormC(const char* bufIn, size_t sizeIn, char** bufOut,
                                  size_t* sizeOut);
bool CodeSet_Utf8FormCToUtf8FormD(const char* bufIn, size_t sizeIn, char** bufOut,
                                  size_t* sizeOut);
bool CodeSet_IsEncodingSupported(const char* name);
// False for an encoding no converter knows, as for invalid input.
bool CodeSet_Validate(const char* buf, size_t size, const char* code);
const char* CodeSet_GetCurrentCodeSet(void);
const char* CodeSet_GetAltPathName(const uint16_t* pathW);

// Chooses the back end: the converter library when <dataDir or
// /etc/korvan/icu>/icudt44l.dat is a file, the fallback otherwise.
bool CodeSet_Init(const char* icuDataDir);
void CodeSet_DontUseIcu(void);

// The fallback back end.
bool CodeSetOld_GenericToGenericDb(const char* codeIn, const char* bufIn, size_t sizeIn,
                                   const char* codeOut, unsigned int flags, DynBuf* db);
bool CodeSetOld_GenericToGeneric(const char* codeIn, const char* bufIn, size_t sizeIn,
                                 const char* codeOut, unsigned int flags, char** bufOut,
                                 size_t* sizeOut);
bool CodeSetOld_Utf8ToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut);
bool CodeSetOld_CurrentToUtf8(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut);
bool CodeSetOld_Utf16leToUtf8Db(const char* bufIn, size_t sizeIn, DynBuf* db);
bool CodeSetOld_Utf16leToUtf8(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut);
bool CodeSetOld_Utf16beToUtf8Db(const char* bufIn, size_t sizeIn, DynBuf* db);
bool CodeSetOld_Utf16beToUtf8(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut);
bool CodeSetOld_Utf8ToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut);
bool CodeSetOld_CurrentToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut,
                                 size_t* sizeOut);
bool CodeSetOld_Utf16leToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                                 size_t* sizeOut);
bool CodeSetOld_Utf16beToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                                 size_t* sizeOut);
bool CodeSetOld_AsciiToUtf8Db(const char* bufIn, size_t sizeIn, unsigned int flags,
                              DynBuf* db);
bool CodeSetOld_AsciiToUtf8(const char* bufIn, size_t sizeIn, unsigned int flags,
                            char** bufOut, size_t* sizeOut);
bool CodeSetOld_Utf8ToAsciiDb(const char* bufIn, size_t sizeIn, unsigned int flags,
                              DynBuf* db);
bool CodeSetOld_Utf8ToAscii(const char* bufIn, size_t sizeIn, unsigned int flags,
                            char** bufOut, size_t* sizeOut);
bool CodeSetOld_Utf8FormDToUtf8FormC(const char* bufIn, size_t sizeIn, char** bufOut,
                                     size_t* sizeOut);
bool CodeSetOld_Utf8FormCToUtf8FormD(const char* bufIn, size_t sizeIn, char** bufOut,
                                     size_t* sizeOut);
bool CodeSetOld_IsEncodingSupported(const char* name);
bool CodeSetOld_Validate(const char* buf, size_t size, const char* code);
const char* CodeSetOld_GetCurrentCodeSet(void);
bool CodeSetOld_Init(const char* icuDataDir);

// UTF-8 on its own, no back end involved.
// Length (1 to 4) of the sequence at p, or 0 when it is invalid or runs past
// end; *uchar (may be null) receives the code point.
int CodeSet_GetUtf8(const char* p, const char* end, uint32_t* uchar);
int CodeSet_LengthInCodePoints(const char* utf8);
int CodeSet_CodePointOffsetToByteOffset(const char* utf8, int codePointOffset);
// Null input gives a null result and true.
bool CodeSet_UTF8ToUTF32(const char* utf8, uint32_t** utf32);
bool CodeSet_UTF32ToUTF8(const uint32_t* utf32, char** utf8);
bool CodeSet_IsValidUTF8(const char* bufIn, size_t sizeIn);
bool CodeSet_IsStringValidUTF8(const char* string);
bool CodeSet_IsValidUTF8String(const char* bufIn, size_t sizeIn);

#ifdef __cplusplus
}
#endif
