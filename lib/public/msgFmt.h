// Message formats: parsing printf-style and Windows-style formats, capturing
// a variable argument list into typed records that outlive the call, and
// formatting such records again later.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Type codes of an argument record.
enum {
  MSGFMT_ARG_INVALID = 0,  // a position no conversion named
  MSGFMT_ARG_INT32 = 1,
  MSGFMT_ARG_INT64 = 2,
  MSGFMT_ARG_PTR32 = 3,
  MSGFMT_ARG_PTR64 = 4,
  MSGFMT_ARG_FLOAT64 = 5,
  MSGFMT_ARG_STRING8 = 6,
  MSGFMT_ARG_STRING16 = 7,  // read like MSGFMT_ARG_STRING32
  MSGFMT_ARG_STRING32 = 8,
  MSGFMT_ARG_ERRNO = 9,  // a narrow string that is an error-number text
};

// Flags reported by MsgFmt_ParseSpec.
enum {
  MSGFMT_FLAG_ALT = 1,    // '#'
  MSGFMT_FLAG_ZERO = 2,   // '0'
  MSGFMT_FLAG_MINUS = 4,  // '-'
  MSGFMT_FLAG_SPACE = 8,  // ' '
  MSGFMT_FLAG_PLUS = 16,  // '+'
  MSGFMT_FLAG_QUOTE = 32, // '\''
};

// Highest position a captured format may name.
#define MSGFMT_MAX_POSITION 4096

// One argument, 32 bytes. An array of these, followed by the string bodies,
// is also the swizzled block format, so the layout is fixed.
typedef struct MsgFmt_Arg {
  int32_t type;
  int32_t padding;
  union {
    int32_t signed32;
    uint32_t unsigned32;
    int64_t signed64;
    uint64_t unsigned64;
    double float64;
    char* string8;
    wchar_t* string32;
    const void* ptr;
    int32_t offset;  // swizzled string: bytes from the array start, 0 for null
  } v;
  struct {
    int32_t type;    // 1 for a captured error-number text, else 0
    int32_t number;  // its error number
  } e;
  union {
    int32_t precision;  // during capture only
    char* localString;  // printed in place of the string value when set
    uint64_t padding;
  } p;
} MsgFmt_Arg;

// Parser callbacks; a negative result stops the parse and is returned.
typedef int MsgFmt_LitFunc(void* clientData, const char* text, int length);
typedef int MsgFmt_SpecFunc(void* clientData, const char* pos, unsigned int posLength,
                            const char* spec, unsigned int specLength);

// printf form with optional "N$" positions. 0, -2 when malformed, or a
// negative callback result. litFunc may be null.
int MsgFmt_Parse(MsgFmt_LitFunc* litFunc, MsgFmt_SpecFunc* specFunc, void* clientData,
                 const char* format);
// Windows form: "%N" inserts with an optional "!spec!".
int MsgFmt_ParseWin32(MsgFmt_LitFunc* litFunc, MsgFmt_SpecFunc* specFunc, void* clientData,
                      const char* format);
// Decodes one specifier as reported by MsgFmt_Parse; 0 or -2. width and
// precision are -1 when absent, lengthMod 0 when none.
int MsgFmt_ParseSpec(const char* pos, unsigned int posLength, const char* spec,
                     unsigned int specLength, int* position, int* flags, int* width,
                     int* precision, char* lengthMod, char* conversion);

// Captures the arguments named by format. On failure *error receives a text
// (free it with free(); with a caller buffer it lies in the buffer).
bool MsgFmt_GetArgs(const char* format, va_list va, MsgFmt_Arg** args, int* numArgs,
                    char** error);
// With buf, everything goes into the buffer and nothing is allocated;
// *bufSize is its size on entry and the bytes used on success.
bool MsgFmt_GetArgsWithBuf(const char* format, va_list va, MsgFmt_Arg** args, int* numArgs,
                           char** error, void* buf, size_t* bufSize);
void MsgFmt_FreeArgs(MsgFmt_Arg* args, int numArgs);
MsgFmt_Arg* MsgFmt_CopyArgs(const MsgFmt_Arg* args, int numArgs);

// Position-independent form of a captured array: string pointers become
// offsets from the array start.
void MsgFmt_SwizzleArgs(MsgFmt_Arg* args, int numArgs);
int MsgFmt_GetSwizzledString(const MsgFmt_Arg* args, int numArgs, int index,
                             const void* bufEnd, const void** str);
int MsgFmt_UnswizzleArgs(MsgFmt_Arg* args, int numArgs, void* bufEnd);

// Formats records; the number of characters the whole text has, or -1. A
// buffer that is too small gets the text cut, still terminated.
int MsgFmt_Snprintf(char* buf, size_t size, const char* format, const MsgFmt_Arg* args,
                    int numArgs);
// The same into a new string (free with free()); null on any failure.
char* MsgFmt_Asprintf(size_t* length, const char* format, const MsgFmt_Arg* args, int numArgs);

#ifdef __cplusplus
}
#endif
