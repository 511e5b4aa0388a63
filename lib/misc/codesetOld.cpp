// The fallback code-set back end: libc's iconv and the library's own UTF-16
// and ASCII converters.
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "codeset.h"
#include "codesetInternal.h"
#include "ombrix/utilityHalf.h"
#include "unicodeTypes.h"
#include "util.h"

namespace {

// Implements the fallback back end: an iconv loop that grows a DynBuf, retries after E2BIG and
// flushes the shift state, with BadSequencePolicy substituting or skipping refused sequences when
// flags are nonzero. It also holds hand-written UTF-16LE, UTF-16BE, UTF-8 and ASCII converters,
// and a current-code-set name computed once from the environment and locale, then cached. Each Db
// function appends to its DynBuf and rolls back to the entry size on failure. Each char** wrapper
// fills a fresh DynBuf and passes it to CodeSetFinishBuffer.
const char kSourceName[] = "lib/misc/codesetOld";

// iconv_open's failure value, which IconvHandle also uses to mark a closed handle.
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);
// The value iconv returns when it fails and sets errno.
const size_t kIconvFailed = static_cast<size_t>(-1);

// Owns at most one iconv descriptor and closes it on destruction; copying is deleted so that the
// descriptor is closed only once.
class IconvHandle {
 public:
  IconvHandle() = default;
  IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  ~IconvHandle() { Close(); }

  // Closes any previous descriptor first, so reopening does not leak; a failed open leaves the
  // handle closed.
  void Open(const char* to, const char* from) {
    Close();
    handle_ = iconv_open(to, from);
  }
  bool IsOpen() const { return handle_ != kNoIconv; }
  iconv_t Get() const { return handle_; }
  // Returns false only when iconv_close fails, and always leaves the handle closed, so a second
  // Close is a no-op that returns true.
  bool Close() {
    bool ok = !IsOpen() || iconv_close(handle_) == 0;
    handle_ = kNoIconv;
    return ok;
  }

 private:
  iconv_t handle_ = kNoIconv;
};

// Keeps ASCII letters and digits, lowercases the capitals and drops everything else: "UTF-16LE"
// becomes "utf16le" and "ucs_2" becomes "ucs2".
std::string NormalisedName(const char* name) {
  std::string result;
  for (const char* p = name; *p != '\0'; p++) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')) {
      result += *p;
    } else if (*p >= 'A' && *p <= 'Z') {
      result += static_cast<char>(*p - 'A' + 'a');
    }
  }
  return result;
}

// Bytes per code unit of an encoding, for stepping over a bad unit.
size_t UnitWidth(const char* name) {
  std::string normal = NormalisedName(name);
  // compare tests a prefix only, so "utf8" does not match "utf16"; any name not listed counts as
  // having one-byte units.
  if (normal.compare(0, 5, "utf16") == 0 || normal.compare(0, 4, "ucs2") == 0) {
    return 2;
  }
  if (normal.compare(0, 5, "utf32") == 0 || normal.compare(0, 4, "ucs4") == 0) {
    return 4;
  }
  return 1;
}

// Converts `in` with a fresh descriptor, flushed, into `out`. A descriptor
// that has already written "A" has put out any byte-order mark, so what
// follows is the text alone.
bool ConvertAlone(const char* to, const char* from, const std::string& in, std::string* out) {
  IconvHandle cd(to, from);
  if (!cd.IsOpen()) {
    return false;
  }
  // Converting "A" first makes the descriptor emit any leading mark into scratch, which is then
  // discarded.
  char primer[] = "A";
  char scratch[64];
  char* primerPtr = primer;
  size_t primerLeft = 1;
  char* scratchPtr = scratch;
  size_t scratchLeft = sizeof scratch;
  if (iconv(cd.Get(), &primerPtr, &primerLeft, &scratchPtr, &scratchLeft) == kIconvFailed) {
    return false;
  }
  char buffer[64];
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outPtr = buffer;
  size_t outLeft = sizeof buffer;
  // The text and its flush must fit in 64 bytes; a longer result fails with E2BIG, so this suits
  // only short strings.
  if (iconv(cd.Get(), &inPtr, &inLeft, &outPtr, &outLeft) == kIconvFailed ||
      iconv(cd.Get(), nullptr, nullptr, &outPtr, &outLeft) == kIconvFailed) {
    return false;
  }
  out->assign(buffer, static_cast<size_t>(outPtr - buffer));
  return true;
}

// Handles the sequences iconv refuses when the caller asked to substitute or
// skip them rather than fail.
class BadSequencePolicy {
 public:
  // Substitution is chosen by bit 0 of flags; with other nonzero flags, bad sequences are skipped.
  BadSequencePolicy(const char* codeIn, const char* codeOut, unsigned int flags)
      : codeIn_(codeIn), codeOut_(codeOut), substitute_((flags & 1) != 0) {}

  // The bytes to put in place of one bad sequence.
  const std::string& Substitute() {
    // Computed once: the three-byte UTF-8 sequence is tried first, then "?", each converted to the
    // target; if neither converts, the string stays empty and substitution adds nothing.
    if (!substituteKnown_) {
      substituteKnown_ = true;
      if (!ConvertAlone(codeOut_, "UTF-8", "\xEF\xBF\xBD", &substitute_bytes_) &&
          !ConvertAlone(codeOut_, "UTF-8", "?", &substitute_bytes_)) {
        substitute_bytes_.clear();
      }
    }
    return substitute_bytes_;
  }

  bool Substitutes() const { return substitute_; }

  // Length of the bad sequence at `in`: a whole character when the source
  // holds a valid one the target cannot represent, else one code unit.
  size_t Length(const char* in, size_t left) {
    // The probe, which decodes the source into UTF-8, is opened on the first bad sequence and
    // reused afterwards.
    if (!probe_.IsOpen()) {
      probe_.Open("UTF-8", codeIn_);
    }
    size_t unit = UnitWidth(codeIn_);
    if (probe_.IsOpen()) {
      // Tries prefixes of 1 to 8 bytes, resetting the probe's state each time, and returns the
      // first prefix that decodes whole. EINVAL means the prefix is incomplete, so a longer one is
      // tried; any other error ends the search. For a three-byte UTF-8 character the target cannot
      // hold, lengths 1 and 2 give EINVAL and 3 converts, so 3 bytes are skipped.
      for (size_t length = 1; length <= left && length <= 8; length++) {
        iconv(probe_.Get(), nullptr, nullptr, nullptr, nullptr);
        char buffer[32];
        char* inPtr = const_cast<char*>(in);
        size_t inLeft = length;
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        if (iconv(probe_.Get(), &inPtr, &inLeft, &outPtr, &outLeft) != kIconvFailed) {
          return length;
        }
        if (errno != EINVAL) {
          break;
        }
      }
    }
    // Falls back to one code unit, clipped to what is left: a UTF-16 source with a single byte
    // left steps over 1 byte.
    return unit < left ? unit : left;
  }

 private:
  // Borrowed names; they must outlive the policy object.
  const char* codeIn_;
  const char* codeOut_;
  bool substitute_;
  bool substituteKnown_ = false;
  std::string substitute_bytes_;
  IconvHandle probe_;
};

// Grows db by the growth rule (every call grows it) to at least size + 4.
bool GrowForOutput(DynBuf* db) {
  size_t size = DynBuf_GetSize(db);
  return size + 4 > size && DynBuf_Enlarge(db, size + 4);
}

bool CurrentConvert(const char* codeIn, const char* bufIn, size_t sizeIn,
                    const char* codeOut, char** bufOut, size_t* sizeOut) {
  // Flags are 0, so any sequence iconv refuses fails the conversion.
  return CodeSetOld_GenericToGeneric(codeIn, bufIn, sizeIn, codeOut, 0, bufOut, sizeOut);
}

// Encodes one code point, for which callers pass values up to 0x10FFFF. For example, 0xE9 becomes
// 0xC3 (0xC0 | 3) followed by 0xA9 (0x80 | 0x29).
bool AppendUtf8(DynBuf* db, uint32_t cp) {
  uint8_t bytes[4];
  size_t length;
  if (cp < 0x80) {
    bytes[0] = static_cast<uint8_t>(cp);
    length = 1;
  } else if (cp < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    length = 2;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    length = 3;
  } else {
    bytes[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    length = 4;
  }
  return CodeSetReserve(db, 4) && DynBuf_Append(db, bytes, length);
}

// The heap copy of the current code-set name; it is set once and never freed.
std::atomic<char*> gCurrentCodeSet{nullptr};

// Uses the first comma-separated entry of G_FILENAME_ENCODING, so "ISO-8859-1,UTF-8" gives
// "ISO-8859-1". An entry of "@locale" falls through to the locale lookup. An unset or empty
// variable gives "UTF-8", unless G_BROKEN_FILENAMES is set, which also sends it to the locale.
char* ComputeCurrentCodeSet() {
  const char* configured = getenv("G_FILENAME_ENCODING");
  if (configured != nullptr && configured[0] != '\0') {
    std::string first(configured, strcspn(configured, ","));
    if (first != "@locale") {
      return Util_SafeStrdup(first.c_str());
    }
  } else if (getenv("G_BROKEN_FILENAMES") == nullptr) {
    return Util_SafeStrdup("UTF-8");
  }
  // newlocale with "" reads LC_CTYPE from the environment without changing the process locale; if
  // that fails it uses "C", and if that fails too, the fixed name.
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) {
    locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }
  char* result = Util_SafeStrdup(locale != static_cast<locale_t>(0)
                                     ? nl_langinfo_l(CODESET, locale)
                                     : "ANSI_X3.4-1968");
  if (locale != static_cast<locale_t>(0)) {
    freelocale(locale);
  }
  return result;
}

}  // namespace

extern "C" {

// Appends after db's contents and restores the entry size on every failure; null or empty input
// succeeds untouched.
bool CodeSetOld_GenericToGenericDb(const char* codeIn, const char* bufIn, size_t sizeIn,
                                   const char* codeOut, unsigned int flags, DynBuf* db) {
  if (bufIn == nullptr || sizeIn == 0) {
    return true;
  }
  IconvHandle cd;
  // With nonzero flags, the "//TRANSLIT" form of the target is tried first, and the plain name
  // only if iconv rejects it.
  if (flags != 0) {
    std::string translit = std::string(codeOut) + "//TRANSLIT";
    cd.Open(translit.c_str(), codeIn);
  }
  if (!cd.IsOpen()) {
    cd.Open(codeOut, codeIn);
  }
  if (!cd.IsOpen()) {
    return false;
  }
  BadSequencePolicy badSequences(codeIn, codeOut, flags);
  size_t startSize = DynBuf_GetSize(db);
  auto fail = [&]() {
    DynBuf_SetSize(db, startSize);
    return false;
  };

  char* in = const_cast<char*>(bufIn);
  size_t inLeft = sizeIn;
  for (bool flushing = false;;) {
    // Every round grows db, including the rounds that follow an E2BIG, so each retry has more
    // room.
    if (!GrowForOutput(db)) {
      return fail();
    }
    size_t size = DynBuf_GetSize(db);
    char* outStart = static_cast<char*>(DynBuf_Get(db)) + size;
    char* out = outStart;
    size_t outLeft = DynBuf_GetAllocatedSize(db) - size;
    // Once the input is used up, a null input writes the closing shift
    // sequence of stateful targets.
    size_t result = flushing ? iconv(cd.Get(), nullptr, nullptr, &out, &outLeft)
                             : iconv(cd.Get(), &in, &inLeft, &out, &outLeft);
    // errno is saved at once, before the DynBuf calls can change it.
    int error = errno;
    DynBuf_SetSize(db, size + static_cast<size_t>(out - outStart));
    // A successful input round leads to one flush round, and a successful flush round ends the
    // loop.
    if (result != kIconvFailed) {
      if (flushing) {
        break;
      }
      flushing = true;
      continue;
    }
    if (error == E2BIG) {
      continue;
    }
    // Only during input and only with nonzero flags. EINVAL here is a sequence cut off at the end
    // of the input, and it is stepped over like an invalid one.
    if (!flushing && flags != 0 && (error == EILSEQ || error == EINVAL)) {
      size_t length = badSequences.Length(in, inLeft);
      if (badSequences.Substitutes()) {
        const std::string& substitute = badSequences.Substitute();
        if (!DynBuf_Append(db, substitute.data(), substitute.size())) {
          return fail();
        }
      }
      in += length;
      inLeft -= length;
      continue;
    }
    return fail();
  }
  // A failing iconv_close also rolls the output back.
  if (!cd.Close()) {
    return fail();
  }
  return true;
}

bool CodeSetOld_GenericToGeneric(const char* codeIn, const char* bufIn, size_t sizeIn,
                                 const char* codeOut, unsigned int flags, char** bufOut,
                                 size_t* sizeOut) {
  DynBuf db;
  DynBuf_Init(&db);
  bool ok = CodeSetOld_GenericToGenericDb(codeIn, bufIn, sizeIn, codeOut, flags, &db);
  return CodeSetFinishBuffer(&db, ok, bufOut, sizeOut);
}

bool CodeSetOld_Utf8ToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut) {
  return CurrentConvert("UTF-8", bufIn, sizeIn, CodeSetOld_GetCurrentCodeSet(), bufOut,
                        sizeOut);
}

bool CodeSetOld_CurrentToUtf8(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut) {
  return CurrentConvert(CodeSetOld_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-8", bufOut,
                        sizeOut);
}

bool CodeSetOld_CurrentToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut,
                                 size_t* sizeOut) {
  return CurrentConvert(CodeSetOld_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-16LE", bufOut,
                        sizeOut);
}

bool CodeSetOld_Utf16leToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                                 size_t* sizeOut) {
  return CurrentConvert("UTF-16LE", bufIn, sizeIn, CodeSetOld_GetCurrentCodeSet(), bufOut,
                        sizeOut);
}

bool CodeSetOld_Utf16beToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                                 size_t* sizeOut) {
  return CurrentConvert("UTF-16BE", bufIn, sizeIn, CodeSetOld_GetCurrentCodeSet(), bufOut,
                        sizeOut);
}

// An odd length is rejected before db is touched; each pair of bytes is read low byte first.
bool CodeSetOld_Utf16leToUtf8Db(const char* bufIn, size_t sizeIn, DynBuf* db) {
  if (sizeIn % 2 != 0) {
    return false;
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bufIn);
  size_t units = sizeIn / 2;
  size_t startSize = DynBuf_GetSize(db);
  for (size_t i = 0; i < units; i++) {
    uint32_t unit = bytes[2 * i] | (static_cast<uint32_t>(bytes[2 * i + 1]) << 8);
    uint32_t cp = unit;
    // A high surrogate joined with the low one after it gives the code point. For example, D83D
    // followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      uint32_t low = 0;
      if (unit <= 0xDBFF && i + 1 < units) {
        low = bytes[2 * i + 2] | (static_cast<uint32_t>(bytes[2 * i + 3]) << 8);
      }
      // A lone low surrogate, or a high surrogate at the end or not followed by a low one, leaves
      // low out of range and rolls db back.
      if (low < 0xDC00 || low > 0xDFFF) {
        DynBuf_SetSize(db, startSize);
        return false;
      }
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Also steps past the low unit that was just used.
      i++;
    }
    if (!AppendUtf8(db, cp)) {
      DynBuf_SetSize(db, startSize);
      return false;
    }
  }
  return true;
}

bool CodeSetOld_Utf16leToUtf8(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut) {
  DynBuf db;
  DynBuf_Init(&db);
  bool ok = CodeSetOld_Utf16leToUtf8Db(bufIn, sizeIn, &db);
  return CodeSetFinishBuffer(&db, ok, bufOut, sizeOut);
}

bool CodeSetOld_Utf16beToUtf8Db(const char* bufIn, size_t sizeIn, DynBuf* db) {
  if (sizeIn % 2 != 0) {
    return false;
  }
  // Swaps each byte pair in a copy, then reuses the little-endian decoder.
  std::string swapped(bufIn, sizeIn);
  for (size_t i = 0; i + 1 < sizeIn; i += 2) {
    std::swap(swapped[i], swapped[i + 1]);
  }
  return CodeSetOld_Utf16leToUtf8Db(swapped.data(), sizeIn, db);
}

bool CodeSetOld_Utf16beToUtf8(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut) {
  DynBuf db;
  DynBuf_Init(&db);
  bool ok = CodeSetOld_Utf16beToUtf8Db(bufIn, sizeIn, &db);
  return CodeSetFinishBuffer(&db, ok, bufOut, sizeOut);
}

bool CodeSetOld_Utf8ToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut) {
  DynBuf db;
  DynBuf_Init(&db);
  const char* end = bufIn + sizeIn;
  bool ok = true;
  // A zero length from CodeSet_GetUtf8 means invalid UTF-8, and surrogates and code points above
  // 0x10FFFF are rejected too. U+1F600 becomes 0xD83D and 0xDE00, each written low byte first.
  for (const char* p = bufIn; ok && p < end;) {
    uint32_t cp;
    int length = CodeSet_GetUtf8(p, end, &cp);
    if (length == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      ok = false;
      break;
    }
    p += length;
    uint8_t units[4];
    size_t count;
    if (cp < 0x10000) {
      units[0] = static_cast<uint8_t>(cp);
      units[1] = static_cast<uint8_t>(cp >> 8);
      count = 2;
    } else {
      uint32_t high = 0xD800 + ((cp - 0x10000) >> 10);
      uint32_t low = 0xDC00 + (cp & 0x3FF);
      units[0] = static_cast<uint8_t>(high);
      units[1] = static_cast<uint8_t>(high >> 8);
      units[2] = static_cast<uint8_t>(low);
      units[3] = static_cast<uint8_t>(low >> 8);
      count = 4;
    }
    ok = CodeSetReserve(&db, 4) && DynBuf_Append(&db, units, count);
  }
  // On failure the buffer is freed and the outputs are left alone.
  return CodeSetFinishBuffer(&db, ok, bufOut, sizeOut);
}

// Bytes below 0x80 are copied. With flags 0, any other byte fails the call; with bit 0 set it
// becomes the three-byte sequence; with other flags it is dropped.
bool CodeSetOld_AsciiToUtf8Db(const char* bufIn, size_t sizeIn, unsigned int flags,
                              DynBuf* db) {
  size_t startSize = DynBuf_GetSize(db);
  for (size_t i = 0; i < sizeIn; i++) {
    uint8_t byte = static_cast<uint8_t>(bufIn[i]);
    bool ok = true;
    if (byte < 0x80) {
      ok = DynBuf_Append(db, &bufIn[i], 1);
    } else if (flags == 0) {
      ok = false;
    } else if ((flags & 1) != 0) {
      ok = DynBuf_Append(db, "\xEF\xBF\xBD", 3);
    }
    if (!ok) {
      DynBuf_SetSize(db, startSize);
      return false;
    }
  }
  return true;
}

bool CodeSetOld_AsciiToUtf8(const char* bufIn, size_t sizeIn, unsigned int flags,
                            char** bufOut, size_t* sizeOut) {
  DynBuf db;
  DynBuf_Init(&db);
  bool ok = CodeSetOld_AsciiToUtf8Db(bufIn, sizeIn, flags, &db);
  return CodeSetFinishBuffer(&db, ok, bufOut, sizeOut);
}

// Bytes below 0x80 are copied. With flags 0, any other byte fails the call; otherwise bit 0
// appends the byte 0x1A, and the rest of the sequence is skipped either way.
bool CodeSetOld_Utf8ToAsciiDb(const char* bufIn, size_t sizeIn, unsigned int flags,
                              DynBuf* db) {
  size_t startSize = DynBuf_GetSize(db);
  const char* end = bufIn + sizeIn;
  for (const char* p = bufIn; p < end;) {
    bool ok = true;
    if (static_cast<uint8_t>(*p) < 0x80) {
      ok = DynBuf_Append(db, p, 1);
      p++;
    } else if (flags == 0) {
      ok = false;
    } else {
      if ((flags & 1) != 0) {
        ok = DynBuf_Append(db, "\x1A", 1);
      }
      int length = CodeSet_GetUtf8(p, end, nullptr);
      // Steps over a whole valid sequence, or a single byte when the bytes do not decode.
      p += length > 0 ? length : 1;
    }
    if (!ok) {
      DynBuf_SetSize(db, startSize);
      return false;
    }
  }
  return true;
}

bool CodeSetOld_Utf8ToAscii(const char* bufIn, size_t sizeIn, unsigned int flags,
                            char** bufOut, size_t* sizeOut) {
  DynBuf db;
  DynBuf_Init(&db);
  bool ok = CodeSetOld_Utf8ToAsciiDb(bufIn, sizeIn, flags, &db);
  return CodeSetFinishBuffer(&db, ok, bufOut, sizeOut);
}

bool CodeSetOld_Utf8FormDToUtf8FormC(const char*, size_t, char**, size_t*) {
  Panic("NOT_IMPLEMENTED %s:%d\n", kSourceName, __LINE__);
}

bool CodeSetOld_Utf8FormCToUtf8FormD(const char*, size_t, char**, size_t*) {
  Panic("NOT_IMPLEMENTED %s:%d\n", kSourceName, __LINE__);
}

bool CodeSetOld_IsEncodingSupported(const char* name) {
  // Checks the name against the Unicode encoding table, not against iconv.
  return Unicode_IsEncodingValid(Unicode_EncodingNameToEnum(name));
}

// Converts to UTF-8 with flags 0 into a throwaway buffer, so any refused sequence makes the result
// false.
bool CodeSetOld_Validate(const char* buf, size_t size, const char* code) {
  if (size == 0) {
    return true;
  }
  DynBuf scratch;
  DynBuf_Init(&scratch);
  bool ok = CodeSetOld_GenericToGenericDb(code, buf, size, "UTF-8", 0, &scratch);
  DynBuf_Destroy(&scratch);
  return ok;
}

// Computed on first use. If two threads race, the loser of the compare-exchange frees its copy and
// returns the winner's, which the failed exchange has loaded into cached; acquire and release
// ordering make the string's bytes visible.
const char* CodeSetOld_GetCurrentCodeSet(void) {
  char* cached = gCurrentCodeSet.load(std::memory_order_acquire);
  if (cached != nullptr) {
    return cached;
  }
  char* mine = ComputeCurrentCodeSet();
  if (gCurrentCodeSet.compare_exchange_strong(cached, mine, std::memory_order_acq_rel)) {
    return mine;
  }
  free(mine);
  return cached;
}

bool CodeSetOld_Init(const char*) {
  // Ignores the directory and always succeeds.
  return true;
}

}  // extern "C"
