// UTF-8 decoding and validity, shared by both back ends.
#include <stdlib.h>
#include <string.h>

#include "codeset.h"
#include "codesetInternal.h"
#include "util.h"

namespace {

// Byte classes of the validity automaton.
const uint8_t kByteClass[256] = {
  // 0x00-0x7F
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  // 0x80-0x8F, 0x90-0x9F
  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
  // 0xA0-0xBF
  7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
  // 0xC0-0xDF
  8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
  // 0xE0-0xEF, 0xF0-0xFF
  10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

// Next state by state * 16 + class. 0 accepts, 1 rejects for good; 2 and 3
// await one and two more continuation bytes, 7 three; 4 (after E0), 5 (after
// ED), 6 (after F0) and 8 (after F4) restrict the next byte's range.
const uint8_t kNextState[9 * 16] = {
  // class: 0  1  2  3  4  5  6  7  8  9 10 11
  0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6, 1, 1, 1, 1,  // 0
  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1
  1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1,  // 2
  1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1,  // 3
  1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1,  // 4
  1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1,  // 5
  1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // 6
  1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // 7
  1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 8
};

// Maps each byte to its class, steps the transition table one byte at a time, and stops at the
// first move into state 1. A sequence cut off at the end leaves a waiting state, so only a final
// state 0 accepts; empty input accepts. With zeroIsInvalid, a NUL byte fails before the table is
// consulted.
bool RunAutomaton(const char* bufIn, size_t sizeIn, bool zeroIsInvalid) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bufIn);
  uint8_t state = 0;
  for (size_t i = 0; i < sizeIn; i++) {
    if (zeroIsInvalid && p[i] == 0) {
      return false;
    }
    state = kNextState[state * 16 + kByteClass[p[i]]];
    if (state == 1) {
      return false;
    }
  }
  return state == 0;
}

}  // namespace

extern "C" {

// Decodes one sequence at string without reading at or past end and returns its byte count (1 to
// 4), storing the code point in *uchar when that is non-null. It returns 0 for an empty range, a
// bad lead, a truncated sequence, a non-continuation byte or an overlong form. Example: C3 A9
// gives length 2 and value (3 << 6) | 0x29 = 0xE9.
int CodeSet_GetUtf8(const char* string, const char* end, uint32_t* uchar) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(string);
  const uint8_t* limit = reinterpret_cast<const uint8_t*>(end);
  if (p >= limit) {
    return 0;
  }
  uint8_t lead = p[0];
  uint32_t value;
  int length;
  if (lead < 0x80) {
    value = lead;
    length = 1;
  } else {
    // 0x80-0xBF are continuation bytes and 0xC0/0xC1 could only start overlong two-byte forms, so
    // all of them fail here, as does any lead above 0xF4.
    if (lead < 0xC2 || lead > 0xF4) {
      return 0;
    }
    if (lead <= 0xDF) {
      length = 2;
      // Subtracting the lead's prefix leaves only its payload bits, which the loop then shifts up
      // six bits per continuation byte.
      value = lead - 0xC0u;
    } else if (lead <= 0xEF) {
      length = 3;
      value = lead - 0xE0u;
    } else {
      length = 4;
      value = lead - 0xF0u;
    }
    // The remaining range is checked before any continuation byte is read.
    if (limit - p < length) {
      return 0;
    }
    for (int i = 1; i < length; i++) {
      if ((p[i] & 0xC0) != 0x80) {
        return 0;
      }
      value = (value << 6) | (p[i] & 0x3Fu);
    }
    // The threshold is the smallest value that needs length bytes: 0x800 for three and 0x10000 for
    // four, so E0 80 80 (value 0) is rejected. For two bytes the threshold is 0x40, which every
    // lead from 0xC2 already exceeds.
    if (value < (1u << (5 * length - 4))) {
      return 0;  // overlong
    }
  }
  if (uchar != nullptr) {
    *uchar = value;
  }
  return length;
}

// Counts decoded sequences up to the terminating NUL, or returns -1 at the first undecodable one.
// Example: "h", C3 A9, "llo" is six bytes and five code points.
int CodeSet_LengthInCodePoints(const char* utf8) {
  const char* end = utf8 + strlen(utf8);
  int count = 0;
  for (const char* p = utf8; p < end; count++) {
    int length = CodeSet_GetUtf8(p, end, nullptr);
    if (length == 0) {
      return -1;
    }
    p += length;
  }
  return count;
}

// Walks codePointOffset sequences and returns the number of bytes they span. It returns -1 when
// the string ends first or a sequence fails. With "h", C3 A9, "llo", offset 2 gives 3; offset 0 or
// a negative offset gives 0.
int CodeSet_CodePointOffsetToByteOffset(const char* utf8, int codePointOffset) {
  const char* end = utf8 + strlen(utf8);
  const char* p = utf8;
  for (int i = 0; i < codePointOffset; i++) {
    if (p >= end) {
      return -1;
    }
    int length = CodeSet_GetUtf8(p, end, nullptr);
    if (length == 0) {
      return -1;
    }
    p += length;
  }
  return static_cast<int>(p - utf8);
}

// Decodes a NUL-terminated string into a zero-terminated array of code points owned by the caller.
// A null input yields a null array and true. Any bad sequence frees the partial array, stores null
// and returns false.
bool CodeSet_UTF8ToUTF32(const char* utf8, uint32_t** utf32) {
  if (utf8 == nullptr) {
    *utf32 = nullptr;
    return true;
  }
  size_t byteLength = strlen(utf8);
  // Never more code points than bytes.
  uint32_t* result = static_cast<uint32_t*>(Util_SafeMalloc((byteLength + 1) * sizeof *result));
  const char* end = utf8 + byteLength;
  size_t count = 0;
  for (const char* p = utf8; p < end; count++) {
    int length = CodeSet_GetUtf8(p, end, &result[count]);
    if (length == 0) {
      free(result);
      *utf32 = nullptr;
      return false;
    }
    p += length;
  }
  // The spare slot reserved by the + 1 holds the terminator.
  result[count] = 0;
  *utf32 = result;
  return true;
}

// Encodes a zero-terminated code point array as a NUL-terminated UTF-8 string. Four bytes is the
// longest form, so count * 4 + 1 is enough. A value above 0x10FFFF frees the buffer, stores null
// and returns false. Example: 0xE9 takes the two-byte branch, giving 0xC0 | 3 = C3 and 0x80 | 0x29
// = A9.
bool CodeSet_UTF32ToUTF8(const uint32_t* utf32, char** utf8) {
  if (utf32 == nullptr) {
    *utf8 = nullptr;
    return true;
  }
  size_t count = 0;
  while (utf32[count] != 0) {
    count++;
  }
  uint8_t* result = static_cast<uint8_t*>(Util_SafeMalloc(count * 4 + 1));
  uint8_t* out = result;
  for (size_t i = 0; i < count; i++) {
    uint32_t cp = utf32[i];
    if (cp < 0x80) {
      *out++ = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
      *out++ = static_cast<uint8_t>(0xC0 | (cp >> 6));
      *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out++ = static_cast<uint8_t>(0xE0 | (cp >> 12));
      *out++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
      *out++ = static_cast<uint8_t>(0xF0 | (cp >> 18));
      *out++ = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      *out++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
      free(result);
      *utf8 = nullptr;
      return false;
    }
  }
  *out = 0;
  *utf8 = reinterpret_cast<char*>(result);
  return true;
}

// Checks exactly sizeIn bytes, embedded NULs included; CodeSet_IsValidUTF8String instead rejects
// any zero byte.
bool CodeSet_IsValidUTF8(const char* bufIn, size_t sizeIn) {
  return RunAutomaton(bufIn, sizeIn, false);
}

// strlen stops at the first NUL, so no zero byte reaches the automaton here.
bool CodeSet_IsStringValidUTF8(const char* string) {
  return RunAutomaton(string, strlen(string), false);
}

bool CodeSet_IsValidUTF8String(const char* bufIn, size_t sizeIn) {
  return RunAutomaton(bufIn, sizeIn, true);
}

}  // extern "C"

// Ends a conversion. On success it appends four zero bytes, trims, and hands the data to *bufOut,
// reporting the size taken before the zeros so they are not counted. The zeros terminate the
// result whether its units are one, two or four bytes wide. When ok is false or a step fails, db
// is destroyed and false is returned, so db is given up on either path.
bool CodeSetFinishBuffer(DynBuf* db, bool ok, char** bufOut, size_t* sizeOut) {
  size_t size = DynBuf_GetSize(db);
  if (!ok || !DynBuf_Append(db, "\0\0\0\0", 4) || !DynBuf_Trim(db)) {
    DynBuf_Destroy(db);
    return false;
  }
  *bufOut = static_cast<char*>(DynBuf_Detach(db));
  if (sizeOut != nullptr) {
    *sizeOut = size;
  }
  return true;
}

bool CodeSetReserve(DynBuf* db, size_t extra) {
  size_t size = DynBuf_GetSize(db);
  // Unsigned wrap: the sum is smaller than size only when it overflows.
  if (size + extra < size) {
    return false;
  }
  // Enlarges only when the allocation is short, and the size itself is never changed here.
  return DynBuf_GetAllocatedSize(db) >= size + extra || DynBuf_Enlarge(db, size + extra);
}
