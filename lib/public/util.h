// Safe allocation and general helpers: memory, typed pointer steps,
// constant-time comparison, path and address checks, sleeping.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The safe allocators return the memory or end the process; callers never
// test for null. Null comes back only where the call itself allows it: size
// 0 (malloc, realloc), count or size 0 (calloc), a null string (strdup,
// strndup). The "1" forms name the caller's file and line in the message.
void* UtilSafeMalloc0(size_t size);
void* UtilSafeMalloc1(size_t size, int32_t bugNumber, const char* file, int32_t line);
void* UtilSafeRealloc0(void* pointer, size_t size);
void* UtilSafeRealloc1(void* pointer, size_t size, int32_t bugNumber, const char* file,
                       int32_t line);
void* UtilSafeCalloc0(size_t count, size_t size);
void* UtilSafeCalloc1(size_t count, size_t size, int32_t bugNumber, const char* file,
                      int32_t line);
char* UtilSafeStrdup0(const char* text);
char* UtilSafeStrdup1(const char* text, int32_t bugNumber, const char* file, int32_t line);
// A copy of at most length bytes, stopping at a NUL, plus a NUL.
char* UtilSafeStrndup0(const char* text, size_t length);
char* UtilSafeStrndup1(const char* text, size_t length, int32_t bugNumber, const char* file,
                       int32_t line);

#define Util_SafeMalloc(size) UtilSafeMalloc1((size), -1, __FILE__, __LINE__)
#define Util_SafeRealloc(pointer, size) UtilSafeRealloc1((pointer), (size), -1, __FILE__, __LINE__)
#define Util_SafeCalloc(count, size) UtilSafeCalloc1((count), (size), -1, __FILE__, __LINE__)
#define Util_SafeStrdup(text) UtilSafeStrdup1((text), -1, __FILE__, __LINE__)
#define Util_SafeStrndup(text, length) UtilSafeStrndup1((text), (length), -1, __FILE__, __LINE__)

// Copies length bytes, in 64- or 32-bit words when everything is aligned to
// them. Returns destination.
void* Util_Memcpy(void* destination, const void* source, size_t length);
// A new copy; null for size 0 or when memory runs out (the process goes on).
void* Util_Memdup(const void* source, size_t size);
void Util_Memfree(void* pointer);

// Pointer arithmetic in elements of elementSize bytes.
void* PtrUtil_PtrPlusOffset(void* pointer, size_t count, size_t elementSize);
const void* PtrUtil_PtrPlusOffsetConst(const void* pointer, size_t count, size_t elementSize);
void* PtrUtil_PtrPlusPlus(void** pointer, size_t elementSize);
const void* PtrUtil_PtrPlusPlusConst(const void** pointer, size_t elementSize);
void* PtrUtil_PtrMinusMinus(void** pointer, size_t elementSize);
const void* PtrUtil_PtrMinusMinusConst(const void** pointer, size_t elementSize);
ptrdiff_t PtrUtil_PtrMinusPtr(const void* a, const void* b, size_t elementSize);
void* PtrUtil_CreateCopy(const void* source, size_t size);
void PtrUtil_Swap(void* a, void* b, size_t size);
// Copies size bytes; the areas may overlap.
void PtrUtil_CopyOnto(void* destination, const void* source, size_t size);

// Comparisons whose time does not depend on where the inputs differ.
// count (may be null) receives the number of differing positions.
bool UtilConstTimeMemDiff(const void* a, const void* b, size_t length, size_t* count);
bool Util_ConstTimeMemDiff(const void* a, const void* b, size_t length);
// Walks all of s1 with its NUL; s2 stops at its NUL, which is then compared
// against the rest of s1. The time depends only on the length of s1.
bool UtilConstTimeStrDiff(const char* s1, const char* s2, size_t* count);
bool Util_ConstTimeStrDiff(const char* s1, const char* s2);

// When set, replaces every home directory in file-name expansion.
extern char* gHomeDirOverride;
// Sets gHomeDirOverride to a copy; an earlier copy stays allocated, since
// another thread may still read it.
void Util_OverrideHomeDir(const char* directory);

bool Util_IsAbsolutePath(const char* path);
bool Util_IPv4AddrValid(const char* text);
// A zone suffix ("%eth0") is ignored.
bool Util_IPv6AddrValid(const char* text);
bool Util_IPAddrValid(const char* text);

// Sleep at least that long by the monotonic clock, signals or not.
void Util_Usleep(long microseconds);
void Util_Sleep(unsigned int seconds);

#ifdef __cplusplus
}
#endif
