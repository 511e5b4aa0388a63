#include "ombrix/bsdfmt.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
// Runs of sixteen pad characters, given C linkage so their names stay unmangled.
const char blanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const char zeroes[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                         '0', '0', '0', '0', '0', '0', '0', '0'};
// Digit sets indexed by a nibble, in the form BSDFmt_UJToA expects for its base-16 digits
// argument.
const char xdigs_lower[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                              '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
const char xdigs_upper[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                              '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
}

namespace {

// A double has at most 767 significant decimal digits and its exact
// expansion ends within 1074 places after the point: asking for more only
// adds zeros, which the digit string drops anyway.
constexpr int kMaxSignificantDigits = 800;
constexpr int kMaxFractionDigits = 1100;
// dtoa stores this in *decpt for infinity and NaN, whose names are returned in place of digits.
constexpr int kSpecialDecimalPoint = 9999;

// Returns false only when a growing buffer cannot grow. A fixed buffer (alloc false) truncates and
// never fails. No NUL is written here; only room for one is kept.
bool Append(BSDFmt_StrBuf* sbuf, const char* text, uint64_t length) {
  if (length == 0) {
    return true;
  }
  if (!sbuf->alloc) {
    if (sbuf->size == 0) {
      return true;
    }
    // Keep room for the NUL; what does not fit is cut.
    uint64_t room = sbuf->size - 1 - sbuf->index;
    // With size 10 and index 7, room is 2, so a 5-byte append copies 2 and leaves index at 9,
    // keeping the last byte for the NUL.
    uint64_t copied = length < room ? length : room;
    std::memcpy(sbuf->buf + sbuf->index, text, copied);
    sbuf->index += copied;
    return true;
  }
  // Refuses a length whose sum with index and the NUL would wrap past 64 bits.
  if (length > UINT64_MAX - sbuf->index - 1) {
    sbuf->error = true;
    return false;
  }
  uint64_t needed = sbuf->index + length + 1;
  if (needed > sbuf->size) {
    // Doubles the size, or jumps straight to what is needed. With size 16 and index 10, a 10-byte
    // append needs 21 and the size becomes 32. A 40-byte append needs 51, which is more than the
    // doubled 32, so 51 is used.
    uint64_t newSize = sbuf->size > UINT64_MAX / 2 ? needed : sbuf->size * 2;
    if (newSize < needed) {
      newSize = needed;
    }
    // Where size_t is narrower than 64 bits, the new size must still fit realloc's argument.
    if (newSize > SIZE_MAX) {
      sbuf->error = true;
      return false;
    }
    // When realloc fails, the old block stays valid in sbuf->buf.
    void* grown = std::realloc(sbuf->buf, static_cast<size_t>(newSize));
    if (grown == nullptr) {
      sbuf->error = true;
      return false;
    }
    sbuf->buf = static_cast<char*>(grown);
    sbuf->size = newSize;
  }
  std::memcpy(sbuf->buf + sbuf->index, text, static_cast<size_t>(length));
  sbuf->index += length;
  return true;
}

// Returns a malloc copy including its NUL, for the caller to free. When end is given, it points at
// that NUL.
char* CopyText(const std::string& digits, char** end) {
  char* result = static_cast<char*>(std::malloc(digits.size() + 1));
  if (result == nullptr) {
    return nullptr;
  }
  std::memcpy(result, digits.c_str(), digits.size() + 1);
  if (end != nullptr) {
    *end = result + digits.size();
  }
  return result;
}

// Significant digits through the C library's correctly rounded "%.*e".
bool SignificantDigits(double value, int count, std::string& digits, int& decimalPoint) {
  // Room for count digits plus the sign, the point, the exponent and the NUL.
  char text[kMaxSignificantDigits + 16];
  int length = std::snprintf(text, sizeof text, "%.*e", count - 1, value);
  if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
    return false;
  }
  const char* exponent = std::strchr(text, 'e');
  if (exponent == nullptr) {
    return false;
  }
  for (const char* p = text; p < exponent; ++p) {
    if (*p >= '0' && *p <= '9') {
      digits.push_back(*p);
    }
  }
  // %.*e puts one digit before the point, so the point sits one place after the exponent. For
  // example, 1234.5 with count 3 prints 1.23e+03, giving digits 123 and decimalPoint 4.
  decimalPoint = std::atoi(exponent + 1) + 1;
  return true;
}

// Digits up to count places after the point through "%.*f".
bool FixedDigits(double value, int count, std::string& digits, int& decimalPoint) {
  // DBL_MAX_10_EXP covers the integer digits of any finite double, count covers the fraction, and
  // 16 covers the point, the sign and the NUL.
  std::string text(static_cast<size_t>(DBL_MAX_10_EXP + count + 16), '\0');
  int length = std::snprintf(text.data(), text.size(), "%.*f", count, value);
  if (length < 0 || static_cast<size_t>(length) >= text.size()) {
    return false;
  }
  text.resize(static_cast<size_t>(length));
  size_t point = text.find('.');
  std::string integerPart = text.substr(0, point);
  decimalPoint = static_cast<int>(integerPart.size());
  digits = integerPart;
  if (point != std::string::npos) {
    digits += text.substr(point + 1);
  }
  // Leading zeros move the point left. For example, 0.05 at count 2 prints 0.05; the digits 005
  // with point 1 become 5 with point -1, meaning 0.5 times ten to the -1.
  size_t leadingZeros = 0;
  while (leadingZeros < digits.size() && digits[leadingZeros] == '0') {
    ++leadingZeros;
  }
  digits.erase(0, leadingZeros);
  decimalPoint -= static_cast<int>(leadingZeros);
  return true;
}

}  // namespace

// Appending stops at the first failure. count and total are zeroed either way, so any segments
// left are dropped and -1 is returned.
extern "C" int BSDFmt_SPrint(BSDFmt_StrBuf* sbuf, BSDFmt_UIO* uio) {
  bool ok = true;
  for (int32_t i = 0; i < uio->count && ok; ++i) {
    ok = Append(sbuf, static_cast<const char*>(uio->iov[i].base), uio->iov[i].length);
  }
  uio->count = 0;
  uio->total = 0;
  return ok ? 0 : -1;
}

// Writes digits backwards, ending just before end, and returns a pointer to the first one. A base
// other than 10, 8 or 16 returns null, and the caller sizes the buffer. A value of zero still
// yields one digit.
extern "C" char* BSDFmt_UJToA(uint64_t value, char* end, int base, int octalZero,
                              const char* digits, int grouping, char separator,
                              const char* groups) {
  char* p = end;
  switch (base) {
    case 10: {
      int inGroup = 0;
      do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
        ++inGroup;
        // groups lists group sizes from the right, and a size of zero or CHAR_MAX stops grouping.
        // With groups {3}, 1234567 becomes 1,234,567; with {3,2} it becomes 12,34,567.
        if (grouping && value != 0 && groups != nullptr && *groups > 0 &&
            *groups != CHAR_MAX && inGroup == *groups) {
          *--p = separator;
          inGroup = 0;
          // The last group size repeats.
          if (groups[1] != '\0') {
            ++groups;
          }
        }
      } while (value != 0);
      break;
    }
    case 8:
      do {
        *--p = static_cast<char>('0' + (value & 7));
        value >>= 3;
      } while (value != 0);
      // The alternate form's zero is added only when the first digit is not already 0. So zero
      // stays 0, and 8 becomes 010.
      if (octalZero && *p != '0') {
        *--p = '0';
      }
      break;
    case 16:
      do {
        *--p = digits[value & 15];
        value >>= 4;
      } while (value != 0);
      break;
    default:
      return nullptr;
  }
  return p;
}

// Writes the exponent character, a sign and at least two digits, and returns the length without a
// NUL. For example, -5 gives e-05 (4 characters) and 123 gives e+123 (5).
extern "C" int BSDFmt_Exponent(char* out, int exponent, int exponentChar) {
  char* p = out;
  *p++ = static_cast<char>(exponentChar);
  unsigned int magnitude = static_cast<unsigned int>(exponent);
  if (exponent < 0) {
    *p++ = '-';
    // Negating in unsigned arithmetic gives the right magnitude even for INT_MIN.
    magnitude = 0U - magnitude;
  } else {
    *p++ = '+';
  }
  char reversed[16];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (count < 2) {
    *p++ = '0';
  }
  while (count > 0) {
    *p++ = reversed[--count];
  }
  return static_cast<int>(p - out);
}

// precision limits the output in bytes. A character that would pass the limit is left out whole
// rather than split: with precision 2, the text a followed by U+00E9 yields just a, because the
// second character needs two more bytes. Surrogate code points and values above 0x10FFFF make the
// result null.
extern "C" char* BSDFmt_WCharToUTF8(const wchar_t* text, int precision) {
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    char encoded[4];
    size_t length;
    if (c < 0x80) {
      encoded[0] = static_cast<char>(c);
      length = 1;
    } else if (c < 0x800) {
      encoded[0] = static_cast<char>(0xC0 | (c >> 6));
      encoded[1] = static_cast<char>(0x80 | (c & 0x3F));
      length = 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return nullptr;
    } else if (c < 0x10000) {
      encoded[0] = static_cast<char>(0xE0 | (c >> 12));
      encoded[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      encoded[2] = static_cast<char>(0x80 | (c & 0x3F));
      length = 3;
    } else if (c <= 0x10FFFF) {
      encoded[0] = static_cast<char>(0xF0 | (c >> 18));
      encoded[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      encoded[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      encoded[3] = static_cast<char>(0x80 | (c & 0x3F));
      length = 4;
    } else {
      return nullptr;
    }
    if (precision >= 0 && out.size() + length > static_cast<size_t>(precision)) {
      break;
    }
    out.append(encoded, length);
  }
  return CopyText(out, nullptr);
}

// Only mode 2 and mode 3 produce digits. Mode 2 gives ndigits significant digits, clamped to 1
// through 800. Mode 3 gives up to ndigits places after the point, nonnegative and clamped to 1100.
// Any other request returns null. *sign follows the sign bit, so negative zero reports 1.
extern "C" char* dtoa(double value, int mode, int ndigits, int* decpt, int* sign, char** end) {
  *sign = std::signbit(value) ? 1 : 0;
  if (std::isinf(value) || std::isnan(value)) {
    *decpt = kSpecialDecimalPoint;
    return CopyText(std::isinf(value) ? "Infinity" : "NaN", end);
  }
  value = std::fabs(value);
  if (value == 0) {
    *decpt = 1;
    return CopyText("0", end);
  }
  std::string digits;
  int decimalPoint = 0;
  bool ok;
  if (mode == 2) {
    int count = ndigits < 1 ? 1 : ndigits > kMaxSignificantDigits ? kMaxSignificantDigits : ndigits;
    ok = SignificantDigits(value, count, digits, decimalPoint);
  } else if (mode == 3 && ndigits >= 0) {
    ok = FixedDigits(value, ndigits > kMaxFractionDigits ? kMaxFractionDigits : ndigits, digits,
                     decimalPoint);
  } else {
    ok = false;
  }
  if (!ok) {
    return nullptr;
  }
  // Trailing zeros are dropped. For example, 12.5 at three places prints 12.500 and returns 125
  // with *decpt 2.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
  }
  // For example, 0.00012 at three places prints 0.000; every digit is a leading zero, so the
  // result is empty with *decpt -3.
  if (digits.empty()) {
    // Rounds to zero at this many places.
    decimalPoint = -ndigits;
  }
  *decpt = decimalPoint;
  return CopyText(digits, end);
}

// The digits were made by malloc in CopyText, so free matches.
extern "C" void freedtoa(char* digits) { std::free(digits); }
