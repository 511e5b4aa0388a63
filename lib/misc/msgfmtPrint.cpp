// The positional formatter: printf conversions over captured records.

#include <clocale>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "msgFmt.h"
#include "ombrix/bsdfmt.h"

namespace {

constexpr int kDigitArea = 100;
constexpr int kDefaultPrecision = 6;
constexpr int kSpecialDecimalPoint = 9999;
constexpr char kIdMarker[] = "@&!*@*@(";

enum Flag : unsigned {
  kAlt = 1,
  kLeftAdjust = 2,
  kZeroPad = 4,
  kGroup = 8,
};

enum class Size { kNone, kChar, kShort, kLong, kLongLong, kIntMax, kSizeT, kPtrDiff, kLongDouble };

// Gathers output pieces and hands them on eight at a time.
class Output {
public:
  explicit Output(BSDFmt_StrBuf& sbuf) : mSbuf(sbuf) { mUio.iov = mIov; }

  // Only the pointer is stored, not the text, so the text must stay valid until the next Flush. A
  // length of zero or less queues nothing and succeeds.
  bool Print(const char* text, int64_t length) {
    if (length <= 0) {
      return true;
    }
    // The running total must fit the int that Run returns. Past that limit the output fails
    // instead of wrapping.
    if (length > INT_MAX - mTotal) {
      mFailed = true;
      return false;
    }
    mIov[mUio.count].base = text;
    mIov[mUio.count].length = uint64_t(length);
    ++mUio.count;
    mUio.total += int32_t(length);
    mTotal += length;
    return mUio.count < BSDFMT_NIOV || Flush();
  }

  // count characters from a 16-character table, in runs of at most 16.
  bool Pad(int64_t count, const char* table) {
    while (count > 0) {
      // With nothing queued, a buffer that cannot grow and room left only for the terminator,
      // queuing more would add nothing, so the padding is only counted. A width of 1000 into a
      // full buffer still adds 1000 to the total.
      if (mUio.count == 0 && !mSbuf.alloc && mSbuf.index + 1 >= mSbuf.size) {
        // A full fixed buffer takes nothing more: only the length counts.
        if (count > INT_MAX - mTotal) {
          mFailed = true;
          return false;
        }
        mTotal += count;
        return true;
      }
      // Each table holds 16 characters, so a count of 40 is queued as runs of 16, 16 and 8.
      int64_t run = count < 16 ? count : 16;
      if (!Print(table, run)) {
        return false;
      }
      count -= run;
    }
    return true;
  }

  bool Flush() {
    if (mUio.count > 0 && BSDFmt_SPrint(&mSbuf, &mUio) != 0) {
      mFailed = true;
      return false;
    }
    return true;
  }

  // Whether a field of this many characters still fits the 32-bit total.
  bool Fits(int64_t length) {
    // Field asks this for the whole field before queuing any of it, so an oversized field fails
    // without leaving part of itself in the output.
    if (length > INT_MAX - mTotal) {
      mFailed = true;
      return false;
    }
    return true;
  }

  bool Failed() const { return mFailed || mSbuf.error; }
  int64_t Total() const { return mTotal; }

private:
  BSDFmt_StrBuf& mSbuf;
  BSDFmt_IOV mIov[BSDFMT_NIOV];
  BSDFmt_UIO mUio{};
  int64_t mTotal = 0;
  bool mFailed = false;
};

// A piece of a conversion's body: text, or a run of zeros.
struct Segment {
  // A null text means the segment is a run of length zeros, which Field prints through Pad from
  // the zero table.
  const char* text;
  int64_t length;
};

void AddZeros(std::vector<Segment>& body, int64_t count) {
  // Counts of zero or less are dropped, so callers can pass a difference such as places minus
  // digitCount without checking its sign.
  if (count > 0) {
    body.push_back({nullptr, count});
  }
}

struct Locale {
  char decimalPoint;
  char thousandsSeparator;
  const char* grouping;
};

Locale ReadLocale() {
  const lconv* conventions = std::localeconv();
  // Only the first byte of each convention is kept. An empty thousands separator gives '\0', which
  // turns grouping off, and an empty decimal point keeps '.'.
  Locale locale{'.', '\0', ""};
  if (conventions->decimal_point != nullptr && conventions->decimal_point[0] != '\0') {
    locale.decimalPoint = conventions->decimal_point[0];
  }
  if (conventions->thousands_sep != nullptr) {
    locale.thousandsSeparator = conventions->thousands_sep[0];
  }
  if (conventions->grouping != nullptr) {
    locale.grouping = conventions->grouping;
  }
  return locale;
}

// The integer digits with the locale's separators, for the "f" style.
std::string GroupDigits(const std::string& digits, const Locale& locale) {
  // Digits are walked from the last one, and a separator follows each full group. With grouping 3
  // and ',', "1234567" is built as "765,432,1" and then reversed to "1,234,567". The i > 1 test
  // keeps a separator off the front of "123456".
  if (locale.thousandsSeparator == '\0') {
    return digits;
  }
  std::string reversed;
  const char* groups = locale.grouping;
  int inGroup = 0;
  for (size_t i = digits.size(); i > 0; --i) {
    reversed.push_back(digits[i - 1]);
    ++inGroup;
    if (i > 1 && *groups > 0 && *groups != CHAR_MAX && inGroup == *groups) {
      reversed.push_back(locale.thousandsSeparator);
      inGroup = 0;
      // The pointer advances only while a next entry exists, so the last group size repeats. An
      // entry of 0 or CHAR_MAX stops grouping.
      if (groups[1] != '\0') {
        ++groups;
      }
    }
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

// Reads decimal digits; false when the value exceeds INT_MAX.
bool ReadNumber(const char*& p, int& value) {
  // p is left just after the digits it read. No digits gives 0, so "%.f" means precision 0. On
  // overflow value is not written.
  int64_t result = 0;
  while (*p >= '0' && *p <= '9') {
    result = result * 10 + (*p++ - '0');
    if (result > INT_MAX) {
      return false;
    }
  }
  value = int(result);
  return true;
}

// Skips a text's message id marker, as messages are printed without it.
const char* SkipIdMarker(const char* text) {
  if (std::strncmp(text, kIdMarker, sizeof kIdMarker - 1) == 0) {
    const char* close = std::strchr(text + sizeof kIdMarker - 1, ')');
    if (close != nullptr) {
      return close + 1;
    }
  }
  return text;
}

class Formatter {
public:
  // The Formatter is built for one Run. mNextArg counts unnumbered arguments across all of its
  // conversions.
  Formatter(BSDFmt_StrBuf& sbuf, const MsgFmt_Arg* args, int numArgs)
      : mOut(sbuf), mArgs(args), mNumArgs(numArgs), mLocale(ReadLocale()) {}

  int Run(const char* format);

private:
  const MsgFmt_Arg* ArgAt(int position) const {
    return position >= 1 && position <= mNumArgs ? &mArgs[position - 1] : nullptr;
  }
  // The argument of a conversion: the one named by "N$", else the next.
  const MsgFmt_Arg* TakeArg(int position) {
    // A numbered conversion also moves the next position, so in "%2$d %d" the second conversion
    // takes argument 3.
    int used = position > 0 ? position : mNextArg;
    // The last position an int can name has no next one; ArgAt refuses it anyway.
    mNextArg = used < INT_MAX ? used + 1 : used;
    return ArgAt(used);
  }
  bool StarValue(const char*& p, int& value);
  bool Conversion(const char*& p);
  bool Integer(char conversion, Size size, const MsgFmt_Arg* arg);
  bool Float(char conversion, Size size, const MsgFmt_Arg* arg);
  bool String(bool wide, const MsgFmt_Arg* arg);
  bool Character(bool wide, const MsgFmt_Arg* arg);
  bool Field(const std::vector<Segment>& body, int64_t precisionZeros);

  Output mOut;
  const MsgFmt_Arg* mArgs;
  int mNumArgs;
  Locale mLocale;
  int mNextArg = 1;

  // The conversion being formatted.
  unsigned mFlags = 0;
  char mSign = '\0';
  int mWidth = 0;
  int mPrecision = -1;
  const char* mPrefix = nullptr;  // "0x" or "0X"
  char mDigits[kDigitArea];
  // Holds text built during a conversion, such as an exponent, grouped digits or an encoded
  // character, because the queued pieces point into it until Run flushes.
  std::string mScratch;
  char* mDtoaDigits = nullptr;  // freed once the conversion is written
  char* mOwned = nullptr;       // likewise
};

// "*" or "*N$": the width or precision argument, which must be an int.
bool Formatter::StarValue(const char*& p, int& value) {
  int position = 0;
  const char* q = p;
  // Digits not followed by '$' leave p unmoved, so Conversion reads them again. "*5d" takes its
  // width from the next argument and then overrides it with 5.
  if (*q >= '1' && *q <= '9') {
    int number;
    if (!ReadNumber(q, number)) {
      return false;
    }
    if (*q == '$') {
      position = number;
      p = q + 1;
    }
  }
  // An unnumbered star takes the next argument, so in "%*d" the width is argument 1 and the value
  // is argument 2.
  const MsgFmt_Arg* arg = position > 0 ? ArgAt(position) : ArgAt(mNextArg++);
  if (arg == nullptr || arg->type != MSGFMT_ARG_INT32) {
    return false;
  }
  value = arg->v.signed32;
  return true;
}

bool Formatter::Field(const std::vector<Segment>& body, int64_t precisionZeros) {
  // Layout is blanks for right adjustment, sign, prefix, zeros for '0' padding, precision zeros,
  // the body, then blanks for left adjustment. For "%06d" of -42, real is 3 and padding is 3,
  // giving "-00042".
  int64_t size = 0;
  for (const Segment& segment : body) {
    size += segment.length;
  }
  int64_t real = size + (precisionZeros > 0 ? precisionZeros : 0);
  if (mSign != '\0') {
    ++real;
  }
  if (mPrefix != nullptr) {
    real += 2;
  }
  int64_t padding = mWidth > real ? mWidth - real : 0;
  if (!mOut.Fits(real + padding)) {
    return false;
  }
  bool ok = true;
  // '-' wins over '0'. Blanks go on the left only when neither flag is set, and zeros only when
  // '0' is set without '-'.
  if ((mFlags & (kLeftAdjust | kZeroPad)) == 0) {
    ok = mOut.Pad(padding, blanks);
  }
  if (ok && mSign != '\0') {
    ok = mOut.Print(&mSign, 1);
  }
  if (ok && mPrefix != nullptr) {
    ok = mOut.Print(mPrefix, 2);
  }
  if (ok && (mFlags & (kLeftAdjust | kZeroPad)) == kZeroPad) {
    ok = mOut.Pad(padding, zeroes);
  }
  if (ok) {
    ok = mOut.Pad(precisionZeros, zeroes);
  }
  for (size_t i = 0; ok && i < body.size(); ++i) {
    ok = body[i].text != nullptr ? mOut.Print(body[i].text, body[i].length)
                                 : mOut.Pad(body[i].length, zeroes);
  }
  if (ok && (mFlags & kLeftAdjust) != 0) {
    ok = mOut.Pad(padding, blanks);
  }
  return ok;
}

bool Formatter::Integer(char conversion, Size size, const MsgFmt_Arg* arg) {
  if (arg == nullptr) {
    return false;
  }
  bool isSigned = conversion == 'd' || conversion == 'i';
  uint64_t magnitude = 0;
  if (conversion == 'p') {
    if (arg->type == MSGFMT_ARG_PTR32) {
      magnitude = arg->v.unsigned32;
    } else if (arg->type == MSGFMT_ARG_PTR64) {
      magnitude = arg->v.unsigned64;
    } else {
      return false;
    }
  } else {
    int64_t value;
    // "ll", "j" and "L" need a 64-bit argument, while "l", "z" and "t" take either width. Every
    // other size needs a 32-bit argument, and the signedness of the conversion picks how it is
    // widened.
    switch (size) {
      case Size::kLongLong:
      case Size::kIntMax:
      case Size::kLongDouble:
        if (arg->type != MSGFMT_ARG_INT64) {
          return false;
        }
        value = arg->v.signed64;
        break;
      case Size::kLong:
      case Size::kSizeT:
      case Size::kPtrDiff:
        if (arg->type == MSGFMT_ARG_INT64) {
          value = arg->v.signed64;
        } else if (arg->type == MSGFMT_ARG_INT32) {
          value = isSigned ? int64_t(arg->v.signed32) : int64_t(arg->v.unsigned32);
        } else {
          return false;
        }
        break;
      default:
        if (arg->type != MSGFMT_ARG_INT32) {
          return false;
        }
        if (size == Size::kShort) {
          // "h" and "hh" narrow the value first: "%hd" of 40000 prints -25536, and "%hhu" of 300
          // prints 44.
          value = isSigned ? int64_t(int16_t(arg->v.signed32)) : int64_t(uint16_t(arg->v.signed32));
        } else if (size == Size::kChar) {
          value = isSigned ? int64_t(int8_t(arg->v.signed32)) : int64_t(uint8_t(arg->v.signed32));
        } else {
          value = isSigned ? int64_t(arg->v.signed32) : int64_t(arg->v.unsigned32);
        }
        break;
    }
    magnitude = uint64_t(value);
    if (isSigned && value < 0) {
      mSign = '-';
      // Negating in unsigned arithmetic keeps the most negative 64-bit value correct, as magnitude
      // 9223372036854775808.
      magnitude = 0 - magnitude;
    }
  }
  // '+' and ' ' are dropped for unsigned, octal, hex and pointer conversions. Pointers use
  // upper-case digits and get no prefix.
  if (!isSigned) {
    mSign = '\0';
  }
  int base = 10;
  const char* digits = xdigs_lower;
  switch (conversion) {
    case 'o':
      base = 8;
      break;
    case 'x':
    case 'X':
      base = 16;
      digits = conversion == 'X' ? xdigs_upper : xdigs_lower;
      // The prefix is added only for a nonzero value, so "%#x" of 0 prints just "0".
      if ((mFlags & kAlt) != 0 && magnitude != 0) {
        mPrefix = conversion == 'X' ? "0X" : "0x";
      }
      break;
    case 'p':
      base = 16;
      digits = xdigs_upper;
      break;
    default:
      break;
  }
  // A precision cancels '0' padding, so "%08.3d" pads with blanks.
  if (mPrecision >= 0) {
    mFlags &= ~kZeroPad;
  }
  char* end = mDigits + kDigitArea;
  char* first = end;
  // A zero with precision 0 prints no digits, so "%.0d" of 0 gives an empty body. "%#.0o" still
  // calls BSDFmt_UJToA with the alternate flag.
  if (magnitude != 0 || mPrecision != 0 || ((mFlags & kAlt) != 0 && base == 8)) {
    bool group = (mFlags & kGroup) != 0 && mLocale.thousandsSeparator != '\0';
    first = BSDFmt_UJToA(magnitude, end, base, (mFlags & kAlt) != 0, digits, group,
                         mLocale.thousandsSeparator, mLocale.grouping);
  }
  int64_t length = end - first;
  // The difference becomes leading zeros: "%.5d" of 42 has length 2 and gets 3 zeros, giving
  // "00042". The length includes any separators that BSDFmt_UJToA wrote.
  return Field({{first, length}}, mPrecision > length ? mPrecision - length : 0);
}

bool Formatter::Float(char conversion, Size size, const MsgFmt_Arg* arg) {
  if (arg == nullptr || arg->type != MSGFMT_ARG_FLOAT64 || size == Size::kLongDouble) {
    return false;
  }
  bool upper = conversion == 'E' || conversion == 'F' || conversion == 'G';
  char exponentChar = '\0';
  int precision = mPrecision;
  switch (conversion) {
    case 'e':
    case 'E':
      exponentChar = conversion;
      if (precision == INT_MAX) {
        // One more digit than that could never be counted in an int.
        return false;
      }
      // The "e" style counts significant digits, one of them before the point, so "%e" asks dtoa
      // for 7 digits and "%.2e" asks for 3.
      precision = precision < 0 ? kDefaultPrecision + 1 : precision + 1;
      break;
    case 'g':
    case 'G':
      exponentChar = conversion == 'G' ? 'E' : 'e';
      if (precision == 0) {
        precision = 1;
      }
      break;
    default:
      break;
  }
  if (precision < 0) {
    precision = kDefaultPrecision;
  }
  int decimalPoint = 0;
  int negative = 0;
  char* digitsEnd = nullptr;
  // Mode 2 counts significant digits, for the "e" and "g" styles, and mode 3 counts digits after
  // the decimal point, for "f". Run frees the result only after flushing.
  mDtoaDigits = dtoa(arg->v.float64, exponentChar != '\0' ? 2 : 3, precision, &decimalPoint,
                     &negative, &digitsEnd);
  if (mDtoaDigits == nullptr) {
    return false;
  }
  const char* digits = mDtoaDigits;
  if (negative) {
    mSign = '-';
  }
  if (decimalPoint == kSpecialDecimalPoint) {
    // Infinity and NaN are padded with blanks; NaN has no sign.
    mFlags &= ~kZeroPad;
    if (*digits == 'N') {
      mSign = '\0';
      return Field({{upper ? "NAN" : "nan", 3}}, 0);
    }
    return Field({{upper ? "INF" : "inf", 3}}, 0);
  }
  int64_t digitCount = digitsEnd - digits;
  bool alt = (mFlags & kAlt) != 0;
  int64_t places = precision;
  if (conversion == 'g' || conversion == 'G') {
    // "g" uses the fixed style when the exponent, decimalPoint - 1, lies from -4 up to precision -
    // 1. For 0.5, dtoa gives "5" with decimalPoint 0, so places is 1 and the output is "0.5"; with
    // '#' places is 6, giving "0.500000".
    if (decimalPoint > -4 && decimalPoint <= precision) {
      exponentChar = '\0';
      places = alt ? int64_t(precision) - decimalPoint : digitCount - decimalPoint;
      if (places < 0) {
        places = 0;
      }
    } else if (!alt) {
      // In the exponent style without '#', only the digits dtoa returned are shown, so 1e10 prints
      // "1" and its exponent with no point.
      places = digitCount;
    }
  }

  std::vector<Segment> body;
  if (exponentChar != '\0') {
    char exponent[16];
    // The exponent is copied into mScratch because the local array is gone by the time Run flushes
    // the queued pieces. For "%e" of 12345, the digits "12345" with decimalPoint 5 give "1.234500"
    // before exponent 4.
    int exponentLength = BSDFmt_Exponent(exponent, decimalPoint - 1, exponentChar);
    mScratch.assign(exponent, size_t(exponentLength));
    body.push_back({digits, 1});
    if (places > 1 || alt) {
      body.push_back({&mLocale.decimalPoint, 1});
      body.push_back({digits + 1, digitCount - 1});
      AddZeros(body, places - digitCount);
    }
    body.push_back({mScratch.data(), int64_t(mScratch.size())});
    return Field(body, 0);
  }

  bool point = places > 0 || alt;
  if (decimalPoint <= 0) {
    // A value below 1 prints "0", the point and up to places zeros before its digits. "%.3f" of
    // 0.0012 gives digits "1" with decimalPoint -2, so two zeros then "1", making "0.001".
    int64_t leadingZeros = -int64_t(decimalPoint) < places ? -int64_t(decimalPoint) : places;
    body.push_back({"0", 1});
    if (point) {
      body.push_back({&mLocale.decimalPoint, 1});
    }
    AddZeros(body, leadingZeros);
    places -= leadingZeros;
    int64_t shown = digitCount < places ? digitCount : places;
    body.push_back({digits, shown});
    AddZeros(body, places - shown);
    return Field(body, 0);
  }
  // dtoa may return fewer digits than the integer part has, so the rest is filled with zeros.
  // "%.1f" of 1500 gives "15" with decimalPoint 4 and prints "1500.0". Grouping applies to this
  // part only.
  int64_t integerDigits = digitCount < decimalPoint ? digitCount : decimalPoint;
  mScratch.assign(digits, size_t(integerDigits));
  mScratch.append(size_t(decimalPoint - integerDigits), '0');
  if ((mFlags & kGroup) != 0) {
    mScratch = GroupDigits(mScratch, mLocale);
  }
  body.push_back({mScratch.data(), int64_t(mScratch.size())});
  if (point) {
    body.push_back({&mLocale.decimalPoint, 1});
  }
  const char* fraction = digits + integerDigits;
  int64_t shown = digitCount - integerDigits < places ? digitCount - integerDigits : places;
  body.push_back({fraction, shown});
  AddZeros(body, places - shown);
  return Field(body, 0);
}

bool Formatter::String(bool wide, const MsgFmt_Arg* arg) {
  if (arg == nullptr) {
    return false;
  }
  mSign = '\0';
  const char* text;
  if (wide) {
    if (arg->type != MSGFMT_ARG_STRING32 && arg->type != MSGFMT_ARG_STRING16) {
      return false;
    }
    if (arg->v.string32 == nullptr) {
      text = "(null)";
    } else {
      // The precision is passed to the conversion. Run frees the owned result after the flush.
      mOwned = BSDFmt_WCharToUTF8(arg->v.string32, mPrecision);
      if (mOwned == nullptr) {
        return false;
      }
      text = mOwned;
    }
  } else {
    if (arg->type != MSGFMT_ARG_STRING8 && arg->type != MSGFMT_ARG_ERRNO) {
      return false;
    }
    // A non-null localString is printed in place of string8. The id marker is skipped only on
    // narrow text.
    text = arg->p.localString != nullptr ? arg->p.localString : arg->v.string8;
    text = text == nullptr ? "(null)" : SkipIdMarker(text);
  }
  // The precision caps the length in bytes, so "%.2s" of a null string prints "(n".
  int64_t length = mPrecision >= 0 ? int64_t(strnlen(text, size_t(mPrecision)))
                                   : int64_t(std::strlen(text));
  return Field({{text, length}}, 0);
}

bool Formatter::Character(bool wide, const MsgFmt_Arg* arg) {
  if (arg == nullptr || arg->type != MSGFMT_ARG_INT32) {
    return false;
  }
  mSign = '\0';
  if (!wide) {
    mDigits[0] = char(arg->v.signed32);
    return Field({{mDigits, 1}}, 0);
  }
  std::mbstate_t state{};
  char encoded[MB_LEN_MAX];
  // The character is encoded with the current locale and a fresh shift state. A character that
  // cannot be encoded stops formatting.
  size_t length = std::wcrtomb(encoded, wchar_t(arg->v.signed32), &state);
  if (length == size_t(-1)) {
    return false;
  }
  mScratch.assign(encoded, length);
  return Field({{mScratch.data(), int64_t(mScratch.size())}}, 0);
}

// One conversion; p is just after its "%". False stops formatting.
bool Formatter::Conversion(const char*& p) {
  // Every per-conversion member is reset, since the Formatter reuses them for each "%".
  mFlags = 0;
  mSign = '\0';
  mWidth = 0;
  mPrecision = -1;
  mPrefix = nullptr;
  int position = 0;
  Size size = Size::kNone;
  for (;;) {
    char c = *p++;
    switch (c) {
      case ' ':
        // ' ' never replaces '+', while '+' replaces ' ', so "% +d" and "%+ d" both print '+'.
        if (mSign == '\0') {
          mSign = ' ';
        }
        continue;
      case '#':
        mFlags |= kAlt;
        continue;
      case '-':
        mFlags |= kLeftAdjust;
        continue;
      case '+':
        mSign = '+';
        continue;
      case '\'':
        mFlags |= kGroup;
        continue;
      case '0':
        mFlags |= kZeroPad;
        continue;
      case '*': {
        int value;
        // INT_MIN is refused because it cannot be negated. A width argument of -5 acts as "%-5".
        if (!StarValue(p, value) || value == INT_MIN) {
          return false;
        }
        if (value < 0) {
          mFlags |= kLeftAdjust;
          value = -value;
        }
        mWidth = value;
        continue;
      }
      case '.':
        if (*p == '*') {
          ++p;
          int value;
          if (!StarValue(p, value)) {
            return false;
          }
          mPrecision = value < 0 ? -1 : value;
        } else if (!ReadNumber(p, mPrecision)) {
          return false;
        }
        continue;
      // A number is an argument position when '$' follows, otherwise it is the width. '0' never
      // reaches this case, since the zero-padding case catches it first.
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        --p;
        int number;
        if (!ReadNumber(p, number)) {
          return false;
        }
        if (*p == '$') {
          ++p;
          position = number;
        } else {
          mWidth = number;
        }
        continue;
      }
      case 'h':
        size = *p == 'h' ? (++p, Size::kChar) : Size::kShort;
        continue;
      case 'l':
        size = *p == 'l' ? (++p, Size::kLongLong) : Size::kLong;
        continue;
      case 'q':
        size = Size::kLongLong;
        continue;
      case 'L':
        size = Size::kLongDouble;
        continue;
      case 'j':
        size = Size::kIntMax;
        continue;
      case 'z':
      case 'Z':
        size = Size::kSizeT;
        continue;
      case 't':
        size = Size::kPtrDiff;
        continue;
      case 'I':
        if (p[0] == '6' && p[1] == '4') {
          p += 2;
          size = Size::kLongLong;
        } else if (p[0] == '3' && p[1] == '2') {
          p += 2;
          size = Size::kNone;
        } else {
          size = Size::kSizeT;
        }
        continue;
      case 'D':
        return Integer('d', Size::kLong, TakeArg(position));
      case 'U':
        return Integer('u', Size::kLong, TakeArg(position));
      case 'O':
        return Integer('o', Size::kLong, TakeArg(position));
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
        return Integer(c, size, TakeArg(position));
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        return Float(c, size, TakeArg(position));
      case 'c':
        // "%lc" and "%C" are wide characters. "%ls", "%lls", "%js" and "%S" are wide strings.
        return Character(size == Size::kLong, TakeArg(position));
      case 'C':
        return Character(true, TakeArg(position));
      case 's':
        return String(size == Size::kLong || size == Size::kLongLong || size == Size::kIntMax,
                      TakeArg(position));
      case 'S':
        return String(true, TakeArg(position));
      case 'n':
        return false;
      case '\0':
        // A lone "%" ends the output.
        --p;
        return true;
      default:
        // Any other character is printed as itself, in the field.
        mSign = '\0';
        // Width and '-' still apply, so "%5y" prints four blanks and then "y".
        mDigits[0] = c;
        return Field({{mDigits, 1}}, 0);
    }
  }
}

int Formatter::Run(const char* format) {
  // Literal text is queued by pointer into format. Each conversion is flushed before mDtoaDigits
  // and mOwned are freed and before mScratch and mDigits are reused.
  const char* p = format;
  bool ok = true;
  while (ok && *p != '\0') {
    const char* literal = p;
    while (*p != '\0' && *p != '%') {
      ++p;
    }
    ok = mOut.Print(literal, p - literal);
    if (!ok || *p == '\0') {
      break;
    }
    ++p;
    ok = Conversion(p) && mOut.Flush();
    freedtoa(mDtoaDigits);
    mDtoaDigits = nullptr;
    std::free(mOwned);
    mOwned = nullptr;
  }
  // The final flush sends the trailing literal text. Any failure, including the buffer's own
  // error, gives -1; otherwise the result is the total, including characters that Pad only
  // counted.
  ok = mOut.Flush() && ok;
  return ok && !mOut.Failed() ? int(mOut.Total()) : -1;
}

int Format(BSDFmt_StrBuf& sbuf, const char* format, const MsgFmt_Arg* args, int numArgs) {
  int result = Formatter(sbuf, args, numArgs).Run(format);
  if (sbuf.size != 0) {
    sbuf.buf[sbuf.index] = '\0';
  }
  return sbuf.error ? -1 : result;
}

}  // namespace

extern "C" int MsgFmt_Snprintf(char* buf, size_t size, const char* format, const MsgFmt_Arg* args,
                               int numArgs) {
  BSDFmt_StrBuf sbuf{false, false, buf, size, 0};
  return Format(sbuf, format, args, numArgs);
}

extern "C" char* MsgFmt_Asprintf(size_t* length, const char* format, const MsgFmt_Arg* args,
                                 int numArgs) {
  size_t formatLength = std::strlen(format);
  // The first allocation rounds the format length up past the next multiple of 64. A 10-byte
  // format starts with 64 bytes, a 64-byte format with 128, and an empty one with 1.
  size_t first = formatLength == 0 ? 1 : (formatLength / 64 + 1) * 64;
  BSDFmt_StrBuf sbuf{true, false, static_cast<char*>(std::malloc(first)), first, 0};
  if (sbuf.buf == nullptr) {
    return nullptr;
  }
  int result = Format(sbuf, format, args, numArgs);
  // On failure the buffer is freed and null is returned, so the caller owns only a successful
  // result.
  if (result < 0) {
    std::free(sbuf.buf);
    return nullptr;
  }
  // The length excludes the terminating '\0' that Format wrote at index.
  if (length != nullptr) {
    *length = size_t(sbuf.index);
  }
  return sbuf.buf;
}
