// Parsing of message formats and capture of their arguments into records.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "msgFmt.h"
#include "ombrix/process.h"
#include "ombrix/utilityHalf.h"

// Swizzled offsets and buffer sizing rely on 32-byte records; wide strings are stored and scanned
// as 4-byte units.
static_assert(sizeof(MsgFmt_Arg) == 32, "the record is the swizzled block's format");
static_assert(sizeof(wchar_t) == 4, "wide strings are read in 32-bit units");

namespace {

// Internal statuses; a negative status from a caller's callback is passed back up unchanged.
constexpr int kMalformed = -2;
constexpr int kNoMemory = -1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters that end a specifier. 'n' is included so Classify can reject it with its own message.
bool IsConversion(char c) {
  switch (c) {
    case 'A': case 'C': case 'E': case 'F': case 'G': case 'S': case 'X':
    case 'a': case 'c': case 'd': case 'e': case 'f': case 'g': case 'i':
    case 'n': case 'o': case 'p': case 's': case 'u': case 'x':
      return true;
    default:
      return false;
  }
}

// Characters that may stand between "%" (or "N$") and the conversion.
bool IsSpecifierChar(char c) {
  // Digits cover positions, widths and precisions, including the 64 of "I64".
  if (IsDigit(c)) {
    return true;
  }
  switch (c) {
    case ' ': case '#': case '\'': case '+': case '-': case '.':
    case 'I': case 'L': case 'Z': case 'h': case 'j': case 'l': case 'q': case 't': case 'z':
      return true;
    default:
      return false;
  }
}

// Reads decimal digits at *p (not past end); false when the value would
// exceed INT_MAX. *p is left after the digits.
bool ReadDecimal(const char*& p, const char* end, int& value) {
  int64_t result = 0;
  bool valid = true;
  for (; p < end && IsDigit(*p); ++p) {
    result = result * 10 + (*p - '0');
    if (result > INT_MAX) {
      valid = false;
      result = INT_MAX;
    }
  }
  value = static_cast<int>(result);
  return valid;
}

// An absent callback or an empty run reports nothing and succeeds.
int ReportLiteral(MsgFmt_LitFunc* litFunc, void* clientData, const char* start, const char* end) {
  if (litFunc == nullptr || end <= start) {
    return 0;
  }
  if (end - start > INT_MAX) {
    return kMalformed;
  }
  return litFunc(clientData, start, static_cast<int>(end - start));
}

// The literal text before a specifier, then the specifier.
int ReportSpecifier(MsgFmt_LitFunc* litFunc, MsgFmt_SpecFunc* specFunc, void* clientData,
                    const char* literal, const char* percent, const char* posStart,
                    const char* posEnd, const char* specStart, const char* specEnd) {
  // The literal run goes out first, so callbacks see the format's pieces in order.
  int status = ReportLiteral(litFunc, clientData, literal, percent);
  if (status < 0) {
    return status;
  }
  return specFunc(clientData, posStart, unsigned(posEnd - posStart), specStart,
                  unsigned(specEnd - specStart));
}

// ERRNO counts as a string because it keeps the string8 copy it was retagged from.
bool IsStringType(int32_t type) {
  return type == MSGFMT_ARG_STRING8 || type == MSGFMT_ARG_STRING16 ||
         type == MSGFMT_ARG_STRING32 || type == MSGFMT_ARG_ERRNO;
}

bool IsWideType(int32_t type) {
  return type == MSGFMT_ARG_STRING16 || type == MSGFMT_ARG_STRING32;
}

// One capture: the records, and the caller's buffer when one was given.
class Capture {
public:
  // With a caller buffer, records start at the buffer's first address aligned for MsgFmt_Arg and
  // string copies follow them; if alignment passes the end, no record fits. Without a buffer,
  // records come from realloc and strings from malloc.
  Capture(void* buf, size_t bufSize)
      : mBufStart(static_cast<char*>(buf)),
        mBufEnd(buf != nullptr ? static_cast<char*>(buf) + bufSize : nullptr) {
    if (mBufStart != nullptr) {
      // Records need their natural alignment inside the caller's bytes.
      uintptr_t start = reinterpret_cast<uintptr_t>(mBufStart);
      uintptr_t aligned = (start + alignof(MsgFmt_Arg) - 1) & ~uintptr_t(alignof(MsgFmt_Arg) - 1);
      mArrayStart = aligned <= reinterpret_cast<uintptr_t>(mBufEnd)
                        ? mBufStart + (aligned - start)
                        : mBufEnd;
      mNext = mArrayStart;
    }
  }

  ~Capture() { Discard(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  int Classify(const char* pos, unsigned int posLength, const char* spec, unsigned int specLength);
  int FetchValues(va_list& va);
  void RecordError(const char* format, ...) OMBRIX_PRINTF(2, 3);
  bool HasError() const { return mErrorRecorded; }

  // Hands the records to the caller; the capture no longer owns them.
  MsgFmt_Arg* Release() {
    MsgFmt_Arg* args = mArgs;
    mArgs = nullptr;
    mCapacity = 0;
    mMaxPosition = 0;
    return args;
  }
  // The highest position used, which is also the record count, since gaps make the capture fail.
  int Count() const { return mMaxPosition; }
  // Counts from the buffer's start, so alignment padding, records and string copies are all
  // included.
  size_t BytesUsed() const { return mBufStart != nullptr ? size_t(mNext - mBufStart) : 0; }
  char* TakeError() {
    char* error = mError;
    mError = nullptr;
    return error;
  }

private:
  bool Grow(int position);
  void* Allocate(size_t bytes, size_t alignment);
  void Discard();

  // The caller's buffer bounds; both are null when records live on the heap.
  char* mBufStart = nullptr;
  char* mBufEnd = nullptr;
  // First aligned byte; the record array begins here and never moves.
  char* mArrayStart = nullptr;
  char* mNext = nullptr;  // next free byte in the caller's buffer
  MsgFmt_Arg* mArgs = nullptr;
  // Highest position classified so far; mCapacity records exist, and those beyond it are zeroed.
  int mMaxPosition = 0;
  int mCapacity = 0;
  // Error text: heap-allocated when there is no buffer, otherwise pointing at the buffer's start.
  char* mError = nullptr;
  bool mErrorRecorded = false;
};

// In buffer mode nothing is freed; rewinding mNext lets the space be reused. Heap records are
// freed across the whole capacity.
void Capture::Discard() {
  if (mBufStart != nullptr) {
    mNext = mArrayStart;
  } else if (mArgs != nullptr) {
    MsgFmt_FreeArgs(mArgs, mCapacity);
  }
  mArgs = nullptr;
  mCapacity = 0;
  mMaxPosition = 0;
}

// Drops every record first, so in buffer mode the message may overwrite where the records were. A
// zero-size buffer leaves mError null, but the error still counts as recorded, which stops
// GetArgsWithBuf from adding its generic text.
void Capture::RecordError(const char* format, ...) {
  Discard();
  mErrorRecorded = true;
  va_list arguments;
  va_start(arguments, format);
  if (mBufStart == nullptr) {
    mError = Str_Vasprintf(nullptr, format, arguments);
    VERIFY(mError != nullptr);
  } else if (mBufEnd > mBufStart) {
    // A text that does not fit is cut; it stays terminated.
    Str_Vsnprintf(mBufStart, size_t(mBufEnd - mBufStart), format, arguments);
    mError = mBufStart;
  } else {
    mError = nullptr;
  }
  va_end(arguments);
}

// Grows to the capacity plus position, with a minimum of 4: capacity 4 and position 6 ask for 10.
// A caller buffer that cannot hold that many falls back to exactly position records, and the call
// fails if even those do not fit. Heap growth may move the array, so no record reference is held
// across this call.
bool Capture::Grow(int position) {
  if (position <= mCapacity) {
    return true;
  }
  int64_t wanted = int64_t(mCapacity) + position;
  if (wanted < 4) {
    wanted = 4;
  }
  if (mBufStart != nullptr) {
    int64_t fits = (mBufEnd - mArrayStart) / int64_t(sizeof(MsgFmt_Arg));
    if (wanted > fits) {
      wanted = position;
    }
    if (wanted > fits) {
      return false;
    }
    auto* args = reinterpret_cast<MsgFmt_Arg*>(mArrayStart);
    std::memset(args + mCapacity, 0, size_t(wanted - mCapacity) * sizeof(MsgFmt_Arg));
    mArgs = args;
  } else {
    // Guards the size multiplication against overflow.
    if (uint64_t(wanted) > SIZE_MAX / sizeof(MsgFmt_Arg)) {
      return false;
    }
    void* grown = std::realloc(mArgs, size_t(wanted) * sizeof(MsgFmt_Arg));
    if (grown == nullptr) {
      return false;
    }
    mArgs = static_cast<MsgFmt_Arg*>(grown);
    std::memset(mArgs + mCapacity, 0, size_t(wanted - mCapacity) * sizeof(MsgFmt_Arg));
  }
  mCapacity = int(wanted);
  return true;
}

// Bump allocation in buffer mode: mNext is rounded up to the alignment and moved past the bytes.
// Null is returned when the rest of the buffer is too small. The fit test subtracts instead of
// adding, so it cannot overflow.
void* Capture::Allocate(size_t bytes, size_t alignment) {
  if (mBufStart == nullptr) {
    return std::malloc(bytes);
  }
  uintptr_t next = reinterpret_cast<uintptr_t>(mNext);
  uintptr_t aligned = (next + alignment - 1) & ~uintptr_t(alignment - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(mBufEnd);
  if (aligned > end || bytes > end - aligned) {
    return nullptr;
  }
  mNext += (aligned - next) + bytes;
  return reinterpret_cast<void*>(aligned);
}

// Integer conversions are 32-bit only with no length or with h or hh (stored as 'H'); any other
// length, such as l, L, j, t or z, makes them 64-bit. Floating conversions reject L and j, and %p
// is always a 64-bit pointer. %s becomes wide with l, L or j, and %S is always wide.
int32_t TypeFor(char conversion, char lengthMod) {
  switch (conversion) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      return lengthMod == 0 || lengthMod == 'h' || lengthMod == 'H' ? MSGFMT_ARG_INT32
                                                                     : MSGFMT_ARG_INT64;
    case 'c': case 'C':
      return MSGFMT_ARG_INT32;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      return lengthMod == 'L' || lengthMod == 'j' ? MSGFMT_ARG_INVALID : MSGFMT_ARG_FLOAT64;
    case 'p':
      return MSGFMT_ARG_PTR64;
    case 's':
      return lengthMod == 'l' || lengthMod == 'L' || lengthMod == 'j' ? MSGFMT_ARG_STRING32
                                                                       : MSGFMT_ARG_STRING8;
    case 'S':
      return MSGFMT_ARG_STRING32;
    default:
      return MSGFMT_ARG_INVALID;
  }
}

// Called once per specifier through CaptureSpecifier. Any failure records an error and returns a
// negative status, which stops MsgFmt_Parse.
int Capture::Classify(const char* pos, unsigned int posLength, const char* spec,
                      unsigned int specLength) {
  int position, flags, width, precision;
  char lengthMod, conversion;
  int status = MsgFmt_ParseSpec(pos, posLength, spec, specLength, &position, &flags, &width,
                                &precision, &lengthMod, &conversion);
  if (status >= 0 && position > MSGFMT_MAX_POSITION) {
    status = kMalformed;
  }
  if (status < 0) {
    RecordError("MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"", status,
                int(posLength), pos, int(specLength), spec);
    return status;
  }
  if (!Grow(position)) {
    RecordError("MsgFmtGetArg1: out of memory at arg %d", position);
    return kNoMemory;
  }
  if (conversion == 'n') {
    RecordError("MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"", int(posLength),
                pos, int(specLength), spec);
    return kMalformed;
  }
  int32_t type = TypeFor(conversion, lengthMod);
  if (type == MSGFMT_ARG_INVALID) {
    RecordError("MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"", lengthMod,
                conversion, int(posLength), pos, int(specLength), spec);
    return kMalformed;
  }
  // Positions are 1-based. Precision -1 means the whole string: "%1$.3s %1$.5s" keeps 5, "%1$.3s
  // %1$s" keeps -1, and a first unbounded use stays -1.
  MsgFmt_Arg& arg = mArgs[position - 1];
  // The first use fixes the type; any later use of the same position must have the same type.
  if (arg.type == MSGFMT_ARG_INVALID) {
    arg.type = type;
    arg.p.precision = precision;
  } else if (arg.type != type) {
    int oldType = arg.type;
    RecordError(
        "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new type %d, "
        "pos \"%.*s\", type \"%.*s\"",
        position, oldType, type, int(posLength), pos, int(specLength), spec);
    return kMalformed;
  } else if (arg.p.precision >= 0 && (precision < 0 || precision > arg.p.precision)) {
    // A string used twice is copied as far as its widest use reads.
    arg.p.precision = precision;
  }
  // Unused positions below this one are caught as gaps by FetchValues.
  if (position > mMaxPosition) {
    mMaxPosition = position;
  }
  return 0;
}

// Reads the variadic values strictly in position order, 1 to mMaxPosition. A gap cannot be skipped
// because its type, and so its size in the va_list, is unknown.
int Capture::FetchValues(va_list& va) {
  // The records end where the string copies begin.
  if (mBufStart != nullptr) {
    // String copies begin right after the used records, reclaiming any spare capacity; 3 records
    // put them 96 bytes past mArrayStart.
    mNext = mArrayStart + size_t(mMaxPosition) * sizeof(MsgFmt_Arg);
  }
  for (int i = 0; i < mMaxPosition; ++i) {
    MsgFmt_Arg& arg = mArgs[i];
    int precision = arg.p.precision;
    arg.p.localString = nullptr;
    switch (arg.type) {
      case MSGFMT_ARG_INVALID:
        RecordError("MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
        return kMalformed;
      case MSGFMT_ARG_INT32:
        // Smaller integers and chars arrive promoted to int.
        arg.v.signed32 = va_arg(va, int);
        break;
      case MSGFMT_ARG_PTR32:
        arg.v.unsigned32 = uint32_t(reinterpret_cast<uintptr_t>(va_arg(va, void*)));
        break;
      case MSGFMT_ARG_INT64:
        // Every 64-bit length modifier is read as long long.
        arg.v.signed64 = va_arg(va, long long);
        break;
      case MSGFMT_ARG_PTR64:
        arg.v.ptr = va_arg(va, void*);
        break;
      case MSGFMT_ARG_FLOAT64:
        arg.v.float64 = va_arg(va, double);
        break;
      case MSGFMT_ARG_STRING8: {
        const char* text = va_arg(va, const char*);
        arg.v.string8 = nullptr;
        if (text == nullptr) {
          break;
        }
        // With a precision, strnlen reads at most that many bytes: "%.3s" of "abcdef" stores
        // "abc".
        size_t length = precision >= 0 ? strnlen(text, size_t(precision)) : std::strlen(text);
        char* copy = static_cast<char*>(Allocate(length + 1, 1));
        // This returns without recording an error, so GetArgsWithBuf adds its out-of-memory
        // message.
        if (copy == nullptr) {
          return kNoMemory;
        }
        std::memcpy(copy, text, length);
        copy[length] = '\0';
        arg.v.string8 = copy;
        // Text that Err_String2Errno recognizes is retagged as ERRNO and keeps its copy.
        int errorNumber = Err_String2Errno(text);
        if (errorNumber != -1) {
          arg.type = MSGFMT_ARG_ERRNO;
          arg.e.type = 1;
          arg.e.number = errorNumber;
        }
        break;
      }
      // Both wide types are read as wchar_t strings, 4 bytes per unit.
      case MSGFMT_ARG_STRING16:
      case MSGFMT_ARG_STRING32: {
        const wchar_t* text = va_arg(va, const wchar_t*);
        arg.v.string32 = nullptr;
        if (text == nullptr) {
          break;
        }
        size_t length = precision >= 0 ? wcsnlen(text, size_t(precision)) : std::wcslen(text);
        auto* copy = static_cast<wchar_t*>(
            Allocate((length + 1) * sizeof(wchar_t), alignof(wchar_t)));
        if (copy == nullptr) {
          return kNoMemory;
        }
        std::wmemcpy(copy, text, length);
        copy[length] = L'\0';
        arg.v.string32 = copy;
        break;
      }
      default:
        return kMalformed;
    }
  }
  return 0;
}

// Adapts the parser's specifier callback to the Capture passed as clientData.
int CaptureSpecifier(void* clientData, const char* pos, unsigned int posLength, const char* spec,
                     unsigned int specLength) {
  return static_cast<Capture*>(clientData)->Classify(pos, posLength, spec, specLength);
}

}  // namespace

// Walks the format once, handing literal runs to litFunc and each specifier, as position text and
// spec text, to specFunc. The first negative status from either callback ends the walk and is
// returned.
extern "C" int MsgFmt_Parse(MsgFmt_LitFunc* litFunc, MsgFmt_SpecFunc* specFunc,
                            void* clientData, const char* format) {
  enum { kUnknown, kPositioned, kUnpositioned } kind = kUnknown;
  int ordinal = 0;
  const char* literal = format;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      ++p;
      continue;
    }
    const char* percent = p++;
    // "%%" emits the text before it and restarts the literal at the second '%', so "a%%b" reports
    // "a" and then "%b".
    if (*p == '%') {
      int status = ReportLiteral(litFunc, clientData, literal, percent);
      if (status < 0) {
        return status;
      }
      literal = p++;
      continue;
    }
    const char* posStart = nullptr;
    const char* posEnd = nullptr;
    const char* specStart = p;
    // Leading digits are a position only when '$' follows; otherwise they are left as the width.
    if (*p >= '1' && *p <= '9') {
      const char* q = p;
      while (IsDigit(*q)) {
        ++q;
      }
      if (*q == '$') {
        posStart = p;
        posEnd = q;
        specStart = q + 1;
      }
    }
    p = specStart;
    // Every character up to the conversion must be a specifier character, so "%*d" or a format
    // ending mid-specifier is malformed.
    while (*p != '\0' && !IsConversion(*p)) {
      if (!IsSpecifierChar(*p)) {
        return kMalformed;
      }
      ++p;
    }
    if (*p == '\0') {
      return kMalformed;
    }
    const char* specEnd = ++p;

    // Positioned and unpositioned specifiers cannot mix; the first specifier decides which kind
    // the format uses.
    bool positioned = posStart != nullptr;
    if (kind == kUnknown) {
      kind = positioned ? kPositioned : kUnpositioned;
    } else if ((kind == kPositioned) != positioned) {
      return kMalformed;
    }
    char ordinalText[16];
    // Unpositioned specifiers get generated ordinals, so "%s %d" reports positions "1" and "2"; 16
    // bytes hold any int.
    if (!positioned) {
      int length = std::snprintf(ordinalText, sizeof ordinalText, "%d", ++ordinal);
      posStart = ordinalText;
      posEnd = ordinalText + length;
    }
    int status = ReportSpecifier(litFunc, specFunc, clientData, literal, percent, posStart,
                                 posEnd, specStart, specEnd);
    if (status < 0) {
      return status;
    }
    literal = specEnd;
  }
  // The trailing literal after the last specifier.
  int status = ReportLiteral(litFunc, clientData, literal, p);
  return status < 0 ? status : 0;
}

// Parses inserts written as "%N" or "%N!spec!"; a bare "%N" is given the spec "s". "%2!d!" reports
// position "2" and spec "d".
extern "C" int MsgFmt_ParseWin32(MsgFmt_LitFunc* litFunc, MsgFmt_SpecFunc* specFunc,
                                 void* clientData, const char* format) {
  const char* literal = format;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      ++p;
      continue;
    }
    const char* percent = p++;
    if (*p == '\0' || *p == '0' || *p == 'n') {
      // "%0" and "%n" have no meaning here: malformed like any other.
      return kMalformed;
    }
    // A '%' before any other character is dropped, and the next character starts the literal
    // without being scanned: "%%" yields one "%", and "100%." yields "100" and then ".".
    if (*p < '1' || *p > '9') {
      int status = ReportLiteral(litFunc, clientData, literal, percent);
      if (status < 0) {
        return status;
      }
      literal = p++;
      continue;
    }
    const char* posStart = p;
    while (IsDigit(*p)) {
      ++p;
    }
    const char* posEnd = p;
    const char* specStart = "s";
    const char* specEnd = specStart + 1;
    // An opening '!' without a closing one is malformed.
    if (*p == '!') {
      specStart = ++p;
      while (*p != '\0' && *p != '!') {
        ++p;
      }
      if (*p == '\0') {
        return kMalformed;
      }
      specEnd = p++;
    }
    int status = ReportSpecifier(litFunc, specFunc, clientData, literal, percent, posStart,
                                 posEnd, specStart, specEnd);
    if (status < 0) {
      return status;
    }
    literal = p;
  }
  int status = ReportLiteral(litFunc, clientData, literal, p);
  return status < 0 ? status : 0;
}

// Splits one specifier into its parts. The position must be decimal digits only, from 1 to
// INT_MAX. Example: "-08.3lld" gives flags MINUS and ZERO, width 8, precision 3, length 'L' and
// conversion 'd'.
extern "C" int MsgFmt_ParseSpec(const char* pos, unsigned int posLength, const char* spec,
                                unsigned int specLength, int* position, int* flags, int* width,
                                int* precision, char* lengthMod, char* conversion) {
  const char* p = pos;
  const char* end = pos + posLength;
  int value;
  if (posLength == 0 || !ReadDecimal(p, end, value) || p != end || value < 1) {
    return kMalformed;
  }
  *position = value;

  p = spec;
  end = spec + specLength;
  *flags = 0;
  // Flags may repeat in any order. '0' here is a flag, which is why a width must start with 1 to
  // 9.
  for (bool more = true; more && p < end; ) {
    switch (*p) {
      case '#': *flags |= MSGFMT_FLAG_ALT; break;
      case '0': *flags |= MSGFMT_FLAG_ZERO; break;
      case '-': *flags |= MSGFMT_FLAG_MINUS; break;
      case ' ': *flags |= MSGFMT_FLAG_SPACE; break;
      case '+': *flags |= MSGFMT_FLAG_PLUS; break;
      case '\'': *flags |= MSGFMT_FLAG_QUOTE; break;
      default: more = false; continue;
    }
    ++p;
  }

  *width = -1;
  if (p < end && *p >= '1' && *p <= '9') {
    if (!ReadDecimal(p, end, *width)) {
      return kMalformed;
    }
  }
  *precision = -1;
  // A '.' with no digits gives precision 0.
  if (p < end && *p == '.') {
    ++p;
    if (!ReadDecimal(p, end, *precision)) {
      return kMalformed;
    }
  }

  *lengthMod = 0;
  if (p < end) {
    switch (*p) {
      case 'h':
        ++p;
        *lengthMod = 'h';
        if (p < end && *p == 'h') {
          ++p;
          *lengthMod = 'H';
        }
        break;
      case 'l':
        ++p;
        *lengthMod = 'l';
        if (p < end && *p == 'l') {
          ++p;
          *lengthMod = 'L';
        }
        break;
      case 'L': case 'q':
        ++p;
        *lengthMod = 'L';
        break;
      case 'j': case 't':
        *lengthMod = *p++;
        break;
      case 'z': case 'Z':
        ++p;
        *lengthMod = 'z';
        break;
      case 'I':
        ++p;
        if (end - p >= 2 && p[0] == '6' && p[1] == '4') {
          p += 2;
          *lengthMod = 'L';
        } else if (end - p >= 2 && p[0] == '3' && p[1] == '2') {
          p += 2;
        } else {
          *lengthMod = 'z';
        }
        break;
      default:
        break;
    }
  }
  // Exactly one conversion character must remain.
  if (end - p != 1 || !IsConversion(*p)) {
    return kMalformed;
  }
  *conversion = *p;
  return 0;
}

// Parses the format to type every position, then reads the values from a copy of va. With buf,
// records and string copies are carved from it, *bufSize is read as its size and set to the bytes
// used, and nothing returned needs freeing. Without buf they are heap-allocated for
// MsgFmt_FreeArgs. On failure *error holds the message, either on the heap or inside buf.
extern "C" bool MsgFmt_GetArgsWithBuf(const char* format, va_list va, MsgFmt_Arg** args,
                                      int* numArgs, char** error, void* buf, size_t* bufSize) {
  // bufSize is ignored when buf is null.
  Capture capture(buf, buf != nullptr && bufSize != nullptr ? *bufSize : 0);
  int status = MsgFmt_Parse(nullptr, CaptureSpecifier, &capture, format);
  if (status >= 0) {
    va_list copy;
    va_copy(copy, va);
    status = capture.FetchValues(copy);
    va_end(copy);
  }
  if (status < 0) {
    // Keeps the specific message if Classify or FetchValues recorded one.
    if (!capture.HasError()) {
      if (status == kMalformed) {
        capture.RecordError("MsgFmt_GetArgs: error in format string");
      } else if (status == kNoMemory) {
        capture.RecordError("MsgFmt_GetArgs: out of memory");
      } else {
        capture.RecordError("MsgFmt_GetArgs: error %d", status);
      }
    }
    *error = capture.TakeError();
    return false;
  }
  int count = capture.Count();
  size_t used = capture.BytesUsed();
  MsgFmt_Arg* captured = capture.Release();
  // With no args out-parameter, heap records are freed, while buffer records simply stay in buf.
  if (args != nullptr) {
    *args = captured;
  } else if (buf == nullptr) {
    MsgFmt_FreeArgs(captured, count);
  }
  if (numArgs != nullptr) {
    *numArgs = count;
  }
  if (bufSize != nullptr) {
    *bufSize = used;
  }
  *error = nullptr;
  return true;
}

extern "C" bool MsgFmt_GetArgs(const char* format, va_list va, MsgFmt_Arg** args, int* numArgs,
                               char** error) {
  return MsgFmt_GetArgsWithBuf(format, va, args, numArgs, error, nullptr, nullptr);
}

// For heap records only: frees each string, ERRNO included, and then the array.
extern "C" void MsgFmt_FreeArgs(MsgFmt_Arg* args, int numArgs) {
  if (args == nullptr) {
    return;
  }
  for (int i = 0; i < numArgs; ++i) {
    if (args[i].type == MSGFMT_ARG_STRING8 || args[i].type == MSGFMT_ARG_ERRNO) {
      std::free(args[i].v.string8);
    } else if (IsWideType(args[i].type)) {
      std::free(args[i].v.string32);
    }
  }
  std::free(args);
}

// Deep-copies heap records: the array is duplicated first, then each string in turn.
extern "C" MsgFmt_Arg* MsgFmt_CopyArgs(const MsgFmt_Arg* args, int numArgs) {
  if (numArgs < 0 || size_t(numArgs) > SIZE_MAX / sizeof(MsgFmt_Arg)) {
    return nullptr;
  }
  // The extra byte keeps the request non-zero when numArgs is 0.
  auto* copy = static_cast<MsgFmt_Arg*>(std::malloc(size_t(numArgs) * sizeof(MsgFmt_Arg) + 1));
  if (copy == nullptr) {
    return nullptr;
  }
  if (numArgs > 0) {
    std::memcpy(copy, args, size_t(numArgs) * sizeof(MsgFmt_Arg));
  }
  for (int i = 0; i < numArgs; ++i) {
    MsgFmt_Arg& arg = copy[i];
    bool ok = true;
    if ((arg.type == MSGFMT_ARG_STRING8 || arg.type == MSGFMT_ARG_ERRNO) &&
        arg.v.string8 != nullptr) {
      arg.v.string8 = strdup(arg.v.string8);
      ok = arg.v.string8 != nullptr;
    } else if (IsWideType(arg.type) && arg.v.string32 != nullptr) {
      size_t length = std::wcslen(arg.v.string32);
      auto* text = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
      if (text != nullptr) {
        std::wmemcpy(text, arg.v.string32, length + 1);
      }
      arg.v.string32 = text;
      ok = text != nullptr;
    }
    if (!ok) {
      // Only the strings copied so far are ours to free.
      MsgFmt_FreeArgs(copy, i);
      return nullptr;
    }
  }
  return copy;
}

// Replaces each string pointer with its byte offset from the start of args, which assumes the
// strings lie in the same block, as buffer mode places them. Null strings become offset 0. The
// 64-bit value is cleared first so only the offset remains.
extern "C" void MsgFmt_SwizzleArgs(MsgFmt_Arg* args, int numArgs) {
  for (int i = 0; i < numArgs; ++i) {
    MsgFmt_Arg& arg = args[i];
    arg.p.localString = nullptr;
    if (!IsStringType(arg.type)) {
      continue;
    }
    const char* text = static_cast<const char*>(arg.v.ptr);
    int32_t offset = text != nullptr ? int32_t(text - reinterpret_cast<const char*>(args)) : 0;
    arg.v.unsigned64 = 0;
    arg.v.offset = offset;
  }
}

// Validates one swizzled string before returning its address. The index must be in range, and
// bufEnd must leave room for numArgs records. Offset 0 is a null string and succeeds. Any other
// offset must fall after the record array and before bufEnd; with 2 records, offsets below 64
// fail. The string's terminator must also lie before bufEnd, and wide strings must be aligned.
extern "C" int MsgFmt_GetSwizzledString(const MsgFmt_Arg* args, int numArgs, int index,
                                        const void* bufEnd, const void** str) {
  *str = nullptr;
  const char* block = reinterpret_cast<const char*>(args);
  const char* end = static_cast<const char*>(bufEnd);
  if (numArgs < 0 || index < 0 || index >= numArgs || end < block ||
      size_t(end - block) / sizeof(MsgFmt_Arg) < size_t(numArgs)) {
    return -1;
  }
  const MsgFmt_Arg& arg = args[index];
  if (!IsStringType(arg.type)) {
    return -1;
  }
  int32_t offset = arg.v.offset;
  if (offset == 0) {
    return 0;
  }
  size_t blockLength = size_t(end - block);
  size_t arrayLength = size_t(numArgs) * sizeof(MsgFmt_Arg);
  if (offset < 0 || size_t(offset) < arrayLength || size_t(offset) >= blockLength) {
    return -1;
  }
  const char* text = block + offset;
  if (IsWideType(arg.type)) {
    if (reinterpret_cast<uintptr_t>(text) % alignof(wchar_t) != 0) {
      return -1;
    }
    bool terminated = false;
    for (const char* unit = text; size_t(end - unit) >= sizeof(wchar_t);
         unit += sizeof(wchar_t)) {
      if (*reinterpret_cast<const wchar_t*>(unit) == L'\0') {
        terminated = true;
        break;
      }
    }
    if (!terminated) {
      return -1;
    }
  } else if (std::memchr(text, '\0', size_t(end - text)) == nullptr) {
    return -1;
  }
  *str = text;
  return 0;
}

// Turns offsets back into pointers in place, validating each one through MsgFmt_GetSwizzledString.
// A bad string is set to null and an out-of-range type is left untouched, but the loop goes on,
// and the result is -1 if anything failed.
extern "C" int MsgFmt_UnswizzleArgs(MsgFmt_Arg* args, int numArgs, void* bufEnd) {
  const char* block = reinterpret_cast<const char*>(args);
  const char* end = static_cast<const char*>(bufEnd);
  if (numArgs < 0 || end < block || size_t(end - block) / sizeof(MsgFmt_Arg) < size_t(numArgs)) {
    return -1;
  }
  int result = 0;
  for (int i = 0; i < numArgs; ++i) {
    MsgFmt_Arg& arg = args[i];
    arg.p.localString = nullptr;
    if (arg.type < MSGFMT_ARG_INVALID || arg.type > MSGFMT_ARG_ERRNO) {
      result = -1;
      continue;
    }
    if (!IsStringType(arg.type)) {
      continue;
    }
    const void* text = nullptr;
    if (MsgFmt_GetSwizzledString(args, numArgs, i, bufEnd, &text) < 0) {
      result = -1;
    }
    arg.v.ptr = text;
  }
  return result;
}
