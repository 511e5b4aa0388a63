// Code-point operations on UTF-8 strings. Invalid UTF-8 ends the process.
#pragma once

#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

char* Unicode_Substr(const char* str, UnicodeIndex start, UnicodeIndex length);
// Index of the first (last) occurrence of the needle range inside the
// string range, or -1; an empty needle gives the range's start.
UnicodeIndex Unicode_FindSubstrInRange(const char* str, UnicodeIndex strStart,
                                       UnicodeIndex strLength, const char* strToFind,
                                       UnicodeIndex strToFindStart,
                                       UnicodeIndex strToFindLength);
UnicodeIndex Unicode_FindLastSubstrInRange(const char* str, UnicodeIndex strStart,
                                           UnicodeIndex strLength, const char* strToFind,
                                           UnicodeIndex strToFindStart,
                                           UnicodeIndex strToFindLength);
char* Unicode_ReplaceRange(const char* destination, UnicodeIndex destinationStart,
                           UnicodeIndex destinationLength, const char* source,
                           UnicodeIndex sourceStart, UnicodeIndex sourceLength);
// -1, 0 or 1 in code-point order.
int Unicode_CompareRange(const char* str1, UnicodeIndex str1Start, UnicodeIndex str1Length,
                         const char* str2, UnicodeIndex str2Start, UnicodeIndex str2Length,
                         bool ignoreCase);
char* Unicode_FoldCase(const char* str);
char* Unicode_Trim(const char* str);
char* Unicode_TrimLeft(const char* str);
char* Unicode_TrimRight(const char* str);
// The simple case folding of one UTF-16 unit; the high 16 bits are kept.
uint32_t UnicodeSimpleCaseFold(uint32_t codeUnit);

#ifdef __cplusplus
}
#endif
