// The core library's formatting helpers, shared with the utility library's
// positional formatter: gathered output, digit conversion and the digit
// generator for doubles.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Where formatted text goes. With alloc set the buffer is owned (malloc) and
// grown; otherwise it is the caller's and text that does not fit is cut.
// index stays below size so the terminating NUL always fits.
typedef struct BSDFmt_StrBuf {
  bool alloc;
  bool error;
  char* buf;
  uint64_t size;
  uint64_t index;
} BSDFmt_StrBuf;

typedef struct BSDFmt_IOV {
  const void* base;
  uint64_t length;
} BSDFmt_IOV;

#define BSDFMT_NIOV 8

// Gathered output pieces, handed to BSDFmt_SPrint when full.
typedef struct BSDFmt_UIO {
  BSDFmt_IOV* iov;
  int32_t count;
  int32_t total;
} BSDFmt_UIO;

// Appends the pieces and empties the list. 0 to go on; nonzero (with the
// error flag set) when an owned buffer could not grow.
int BSDFmt_SPrint(BSDFmt_StrBuf* sbuf, BSDFmt_UIO* uio);

// Writes the digits of value backwards so they end just before end and
// returns the first. base is 8, 10 or 16; octalZero puts a leading 0 on
// octal; grouping inserts separator per the locale's grouping string.
char* BSDFmt_UJToA(uint64_t value, char* end, int base, int octalZero, const char* digits,
                   int grouping, char separator, const char* groups);

// Writes exponentChar, the sign and at least two digits; returns the length.
int BSDFmt_Exponent(char* out, int exponent, int exponentChar);

// UTF-8 of a wide string, at most precision bytes (-1: no limit) and only
// whole characters; malloc'ed, null for an invalid character or no memory.
char* BSDFmt_WCharToUTF8(const wchar_t* text, int precision);

extern const char blanks[16];
extern const char zeroes[16];
extern const char xdigs_lower[16];
extern const char xdigs_upper[16];

// Decimal digits of value without trailing zeros. mode 2: at most ndigits
// significant digits (at least 1); mode 3: ndigits digits after the point.
// *decpt is the point's position (9999 for infinity, whose digits start with
// "I", and NaN, "N"); *sign is the sign bit; *end the digits' end. Free the
// result with freedtoa.
char* dtoa(double value, int mode, int ndigits, int* decpt, int* sign, char** end);
void freedtoa(char* digits);

#ifdef __cplusplus
}
#endif
