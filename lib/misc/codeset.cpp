// The code-set layer's entry points: the converter library when its data
// file was found at start-up, the iconv fallback otherwise.
#include <stdlib.h>
#include <sys/stat.h>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/putil.h>

#include <atomic>
#include <memory>
#include <string>

#include "codeset.h"
#include "codesetInternal.h"
#include "ombrix/utilityHalf.h"

namespace {

// Routes most code-set entry points per call, either to the converter library or to the
// CodeSetOld_ functions, as chosen by gDontUseIcu. That flag starts true and is cleared only by
// CodeSet_Init, when the data file exists and is not a directory. On the library path a conversion
// opens a source and a target converter and sets their error callbacks from the flags. It then
// pumps the bytes through a pivot buffer into a DynBuf that doubles whenever it runs out of room.
// The char** forms hand that DynBuf to CodeSetFinishBuffer, and CodeSet_DontUseIcu can send later
// calls back to the fallback at any time.
const char kSourceName[] = "lib/misc/codeset";
// Directory searched for the data file when CodeSet_Init is given a null directory.
const char kDefaultDataDir[] = "/etc/korvan/icu";
const char kDataFileName[] = "icudt44l.dat";

// Conversions take the iconv path until CodeSet_Init finds the data file.
std::atomic<bool> gDontUseIcu{true};

// Deleter that lets a unique_ptr close the converter on every return path.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Returns null for a null or empty name, or when ucnv_open reports failure, so callers test a
// single pointer; the converter closes when the pointer leaves scope.
Converter OpenConverter(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    return nullptr;  // the library would hand out its default converter
  }
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) {
    return nullptr;
  }
  return converter;
}

struct Callbacks {
  UConverterToUCallback toUnicode;
  UConverterFromUCallback fromUnicode;
};

// Maps each of the three known flag values to a matching pair of stop, substitute or skip
// callbacks; any other value panics.
Callbacks CallbacksFor(unsigned int flags) {
  switch (flags) {
    case CSGTG_NORMAL:
      return {UCNV_TO_U_CALLBACK_STOP, UCNV_FROM_U_CALLBACK_STOP};
    case CSGTG_TRANSLIT:
      return {UCNV_TO_U_CALLBACK_SUBSTITUTE, UCNV_FROM_U_CALLBACK_SUBSTITUTE};
    case CSGTG_IGNORE:
      return {UCNV_TO_U_CALLBACK_SKIP, UCNV_FROM_U_CALLBACK_SKIP};
    default:
      Panic("NOT_IMPLEMENTED %s:%d\n", kSourceName, __LINE__);
  }
}

// Appends the converted bytes after db's existing contents and, on any failure, restores db to the
// size it had on entry. Null or empty input succeeds without touching db, and a name that does not
// open fails before anything is written.
bool IcuGenericToGenericDb(const char* codeIn, const char* bufIn, size_t sizeIn,
                           const char* codeOut, unsigned int flags, DynBuf* db) {
  if (bufIn == nullptr || sizeIn == 0) {
    return true;
  }
  Converter source = OpenConverter(codeIn);
  Converter target = OpenConverter(codeOut);
  if (!source || !target) {
    return false;
  }
  Callbacks callbacks = CallbacksFor(flags);
  // Both setters share one status: under the library's convention the second returns at once if
  // the first failed, so one check covers both.
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(source.get(), callbacks.toUnicode, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(target.get(), callbacks.fromUnicode, nullptr, nullptr, nullptr,
                        &status);
  if (U_FAILURE(status)) {
    return false;
  }
  size_t startSize = DynBuf_GetSize(db);
  // The first guess at room is the input length plus four past the current contents; the
  // wraparound test rejects a sizeIn within four of the maximum.
  if (sizeIn + 4 < sizeIn || !CodeSetReserve(db, sizeIn + 4)) {
    return false;
  }

  // The pivot keeps what one round decoded but could not yet encode.
  UChar pivot[1024];
  UChar* pivotSource = pivot;
  UChar* pivotTarget = pivot;
  const char* in = bufIn;
  size_t written = startSize;
  // reset is true only in the first round, so the converters start clean and later rounds keep
  // their state and the pivot contents; flush is true every round because all input is passed at
  // once.
  for (bool reset = true;; reset = false) {
    // Storage is fetched again each round because DynBuf_Enlarge may move the memory; written
    // keeps the offset, not a pointer.
    char* storage = static_cast<char*>(DynBuf_Get(db));
    char* out = storage + written;
    const char* outLimit = storage + DynBuf_GetAllocatedSize(db);
    status = U_ZERO_ERROR;
    ucnv_convertEx(target.get(), source.get(), &out, outLimit, &in, bufIn + sizeIn, pivot,
                   &pivotSource, &pivotTarget, pivot + 1024, reset, true, &status);
    // Output is recorded even on overflow, so the next round resumes right after it.
    written = static_cast<size_t>(out - storage);
    DynBuf_SetSize(db, written);
    if (U_SUCCESS(status)) {
      return true;
    }
    // Only an overflow grows the buffer, by doubling the allocation, for example from 64 to 128
    // bytes; a doubling that would wrap, a failed enlarge, or any other error rolls db back.
    size_t allocated = DynBuf_GetAllocatedSize(db);
    if (status != U_BUFFER_OVERFLOW_ERROR || allocated * 2 < allocated ||
        !DynBuf_Enlarge(db, allocated * 2)) {
      DynBuf_SetSize(db, startSize);
      return false;
    }
  }
}

// True when the named converter decodes the whole buffer under the stop callback; a name that does
// not open gives false. The caller keeps size below 2^31 so that the int32_t cast holds.
bool IcuValidate(const char* buf, size_t size, const char* code) {
  Converter converter = OpenConverter(code);
  if (!converter) {
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                      &status);
  if (U_FAILURE(status)) {
    return false;
  }
  // Measuring into no room: valid input runs out of room, or yields nothing.
  ucnv_toUChars(converter.get(), nullptr, 0, buf, static_cast<int32_t>(size), &status);
  // An illegal or truncated sequence stops decoding with some other failure code, which makes the
  // result false.
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

bool Finish(DynBuf* db, bool ok, char** bufOut, size_t* sizeOut) {
  return CodeSetFinishBuffer(db, ok, bufOut, sizeOut);
}

}  // namespace

// Relaxed ordering: the flag is read on its own, and no other data is published through it.
bool CodeSetDontUseIcu() {
  return gDontUseIcu.load(std::memory_order_relaxed);
}

extern "C" {

// Builds the directory, a slash and the file name; with a null argument that gives
// "/etc/korvan/icu/icudt44l.dat". If stat finds that path and it is not a directory, the path goes
// to u_setDataDirectory and the library path is enabled; otherwise the fallback is selected. It
// returns true either way, so the return value does not say which back end was chosen.
bool CodeSet_Init(const char* icuDataDir) {
  std::string path = icuDataDir != nullptr ? icuDataDir : kDefaultDataDir;
  path += '/';
  path += kDataFileName;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    u_setDataDirectory(path.c_str());
    gDontUseIcu.store(false, std::memory_order_relaxed);
  } else {
    gDontUseIcu.store(true, std::memory_order_relaxed);
  }
  return true;
}

// Forces the fallback for all later calls; only another successful CodeSet_Init turns the library
// path back on.
void CodeSet_DontUseIcu(void) {
  gDontUseIcu.store(true, std::memory_order_relaxed);
}

bool CodeSet_GenericToGenericDb(const char* codeIn, const char* bufIn, size_t sizeIn,
                                const char* codeOut, unsigned int flags, DynBuf* db) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_GenericToGenericDb(codeIn, bufIn, sizeIn, codeOut, flags, db);
  }
  return IcuGenericToGenericDb(codeIn, bufIn, sizeIn, codeOut, flags, db);
}

bool CodeSet_GenericToGeneric(const char* codeIn, const char* bufIn, size_t sizeIn,
                              const char* codeOut, unsigned int flags, char** bufOut,
                              size_t* sizeOut) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_GenericToGeneric(codeIn, bufIn, sizeIn, codeOut, flags, bufOut, sizeOut);
  }
  // On the library path a fresh DynBuf is used, and Finish either hands its memory to the caller
  // or frees it.
  DynBuf db;
  DynBuf_Init(&db);
  bool ok = IcuGenericToGenericDb(codeIn, bufIn, sizeIn, codeOut, flags, &db);
  return Finish(&db, ok, bufOut, sizeOut);
}

bool CodeSet_Utf8ToCurrent(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_Utf8ToCurrent(bufIn, sizeIn, bufOut, sizeOut);
  }
  // On both paths the current code set comes from CodeSetOld_GetCurrentCodeSet.
  return CodeSet_GenericToGeneric("UTF-8", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(), 0,
                                  bufOut, sizeOut);
}

bool CodeSet_CurrentToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_CurrentToUtf8(bufIn, sizeIn, bufOut, sizeOut);
  }
  return CodeSet_GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-8", 0,
                                  bufOut, sizeOut);
}

bool CodeSet_Utf16leToUtf8Db(const char* bufIn, size_t sizeIn, DynBuf* db) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_Utf16leToUtf8Db(bufIn, sizeIn, db);
  }
  // Appends into the caller's db instead of allocating a new buffer.
  return IcuGenericToGenericDb("UTF-16LE", bufIn, sizeIn, "UTF-8", 0, db);
}

bool CodeSet_Utf16leToUtf8(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_Utf16leToUtf8(bufIn, sizeIn, bufOut, sizeOut);
  }
  return CodeSet_GenericToGeneric("UTF-16LE", bufIn, sizeIn, "UTF-8", 0, bufOut, sizeOut);
}

bool CodeSet_Utf8ToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut, size_t* sizeOut) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_Utf8ToUtf16le(bufIn, sizeIn, bufOut, sizeOut);
  }
  return CodeSet_GenericToGeneric("UTF-8", bufIn, sizeIn, "UTF-16LE", 0, bufOut, sizeOut);
}

bool CodeSet_CurrentToUtf16le(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_CurrentToUtf16le(bufIn, sizeIn, bufOut, sizeOut);
  }
  return CodeSet_GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-16LE", 0,
                                  bufOut, sizeOut);
}

bool CodeSet_Utf16leToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_Utf16leToCurrent(bufIn, sizeIn, bufOut, sizeOut);
  }
  return CodeSet_GenericToGeneric("UTF-16LE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(), 0,
                                  bufOut, sizeOut);
}

bool CodeSet_Utf16beToCurrent(const char* bufIn, size_t sizeIn, char** bufOut,
                              size_t* sizeOut) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_Utf16beToCurrent(bufIn, sizeIn, bufOut, sizeOut);
  }
  return CodeSet_GenericToGeneric("UTF-16BE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(), 0,
                                  bufOut, sizeOut);
}

bool CodeSet_Utf8FormDToUtf8FormC(const char*, size_t, char**, size_t*) {
  Panic("NOT_IMPLEMENTED %s:%d\n", kSourceName, __LINE__);
}

bool CodeSet_Utf8FormCToUtf8FormD(const char*, size_t, char**, size_t*) {
  Panic("NOT_IMPLEMENTED %s:%d\n", kSourceName, __LINE__);
}

bool CodeSet_IsEncodingSupported(const char* name) {
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_IsEncodingSupported(name);
  }
  // The converter is opened only to test the name and is closed when the temporary pointer dies; a
  // null or empty name gives false.
  return static_cast<bool>(OpenConverter(name));
}

bool CodeSet_Validate(const char* buf, size_t size, const char* code) {
  // Sizes of 2^31 and up panic before either back end runs, since IcuValidate casts the size to
  // int32_t.
  if (size >= (static_cast<size_t>(1) << 31)) {
    Panic("VERIFY %s:%d\n", kSourceName, __LINE__);
  }
  // An empty buffer counts as valid on both paths, even when the code-set name is unknown.
  if (size == 0) {
    return true;
  }
  if (CodeSetDontUseIcu()) {
    return CodeSetOld_Validate(buf, size, code);
  }
  return IcuValidate(buf, size, code);
}

const char* CodeSet_GetCurrentCodeSet(void) {
  // Both back ends share this one cached name.
  return CodeSetOld_GetCurrentCodeSet();
}

// Ignores its argument and always returns null.
const char* CodeSet_GetAltPathName(const uint16_t*) {
  return nullptr;
}

}  // extern "C"
