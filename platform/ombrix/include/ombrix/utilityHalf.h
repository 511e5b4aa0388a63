// The core library's half of the utility library: logging, formatting,
// error texts and locks, as plain C functions.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRIX_PRINTF(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))
#ifdef __cplusplus
#define OMBRIX_NORETURN [[noreturn]]
#else
#define OMBRIX_NORETURN _Noreturn
#endif

// printf-style lines into the default logger: Log at level 5, Warning at
// level 4. One trailing line feed is dropped, the logger adds its own.
void Log(const char* format, ...) OMBRIX_PRINTF(1, 2);
void Warning(const char* format, ...) OMBRIX_PRINTF(1, 2);

// Writes the message to standard error and the log, then aborts.
OMBRIX_NORETURN void Panic(const char* format, ...) OMBRIX_PRINTF(1, 2);

// Bounded printf: the length written, or negative when the text and its NUL
// do not fit (the buffer then holds as much as fits, terminated).
int Str_Snprintf(char* buffer, size_t size, const char* format, ...) OMBRIX_PRINTF(3, 4);
int Str_Vsnprintf(char* buffer, size_t size, const char* format, va_list arguments)
    OMBRIX_PRINTF(3, 0);
// As Str_Snprintf, but a text that does not fit ends the process.
int Str_Sprintf(char* buffer, size_t size, const char* format, ...) OMBRIX_PRINTF(3, 4);

// Allocating printf; the caller frees with free(). length (may be null)
// receives the length without the NUL. Null when formatting or memory fails.
char* Str_Asprintf(size_t* length, const char* format, ...) OMBRIX_PRINTF(2, 3);
char* Str_Vasprintf(size_t* length, const char* format, va_list arguments) OMBRIX_PRINTF(2, 0);
// The same, ending the process instead of returning null.
char* Str_SafeAsprintf(size_t* length, const char* format, ...) OMBRIX_PRINTF(2, 3);
char* Str_SafeVasprintf(size_t* length, const char* format, va_list arguments)
    OMBRIX_PRINTF(2, 0);

// Copies source with its NUL into destination of size bytes; a source that
// does not fit ends the process. Returns destination.
char* Str_Strcpy(char* destination, const char* source, size_t size);

// One text per error number, the same pointer on every call, never freed.
const char* Err_Errno2String(int errorNumber);
// The error number whose text is that very pointer, else -1.
int Err_String2Errno(const char* text);

typedef struct MXUserExclLock MXUserExclLock;

// The lock in *storage, created on first use; concurrent first callers
// share one lock. The lock is never freed.
MXUserExclLock* MXUser_CreateSingletonExclLockInt(MXUserExclLock** storage, const char* name,
                                                  uint32_t rank);
void MXUser_AcquireExclLock(MXUserExclLock* lock);
void MXUser_ReleaseExclLock(MXUserExclLock* lock);

#ifdef __cplusplus
}
#endif
