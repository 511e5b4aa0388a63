// Byte escaping and its inverse, shell and regular-expression quoting.
// Results are NUL-terminated heap strings the caller frees; sizeOut (may be
// null) receives the length without the NUL. Null when memory runs out.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// escapeSet has 256 entries; a non-zero entry escapes that byte as escape
// followed by two upper-case hex digits.
char* Escape_DoString(const char* escape, const int32_t* escapeSet, const void* buffer,
                      size_t size, size_t* sizeOut);
char* Escape_Do(char escape, const int32_t* escapeSet, const void* buffer, size_t size,
                size_t* sizeOut);
// Decodes escape + two hex digits; malformed sequences stay as they are.
char* Escape_Undo(char escape, const void* buffer, size_t size, size_t* sizeOut);
// Escape_Undo into destination; true only when it fits with its NUL.
bool Escape_UndoFixed(char escape, const void* buffer, size_t size, void* destination,
                      size_t capacity);
// Drops every carriage return right before a line feed.
char* Escape_AnsiToUnix(const void* buffer, size_t size, size_t* sizeOut);
// Single-quoted for the POSIX shell.
char* Escape_Sh(const void* buffer, size_t size, size_t* sizeOut);
// A backslash before each of $ * . [ \ ] ^.
char* Escape_BRE(const void* buffer, size_t size, size_t* sizeOut);
// The first c in string that the escape character does not escape, or null.
char* Escape_Strchr(char escape, const char* string, char c);
// A copy with each unescaped escape character removed.
char* Escape_Unescape(char escape, const char* string);
// In place: "\n", "\\" and "\ooo" (up to \377); any other backslash stays.
void Escape_UnescapeCString(char* string);
// A backslash before every comma and backslash; null for null.
char* Escape_Comma(const char* string);

#ifdef __cplusplus
}
#endif
