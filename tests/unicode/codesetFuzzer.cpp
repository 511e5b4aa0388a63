// Fuzzes code-set conversion. The first byte picks the encoding pair, the
// second the flags; the rest is converted on both back ends and checked by
// the validators. Valid UTF-8 must survive a trip through UTF-16.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "codeset.h"

namespace {

// Source and target are picked from this list by index; kEncodingCount is derived from the array's
// size.
const char* const kEncodings[] = {
    "UTF-8",      "UTF-16LE",  "UTF-16BE",    "UTF-32LE", "US-ASCII", "ISO-8859-1",
    "ISO-8859-15", "windows-1252", "Shift_JIS", "EUC-JP",   "ISO-2022-JP", "GB18030",
    "Big5",       "KOI8-R",
};
const size_t kEncodingCount = sizeof kEncodings / sizeof kEncodings[0];

// Folder holding an empty ICU data file, made once in LLVMFuzzerInitialize and passed to
// CodeSet_Init for the ICU back end.
std::string gIcuDataDir;

void Check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "check failed: %s\n", what);
    // abort makes the fuzzer record the current input as a crash.
    abort();
  }
}

void UseBackend(bool icu) {
  if (icu) {
    CodeSet_Init(gIcuDataDir.c_str());
  } else {
    CodeSet_DontUseIcu();
  }
}

void ConvertOnce(const char* from, const char* to, unsigned int flags, const char* body,
                 size_t size) {
  char* out = nullptr;
  size_t outSize = 0;
  // Only a successful conversion is checked: four zero bytes must follow the outSize reported
  // bytes, whatever the target's unit width.
  if (CodeSet_GenericToGeneric(from, body, size, to, flags, &out, &outSize)) {
    Check(memcmp(out + outSize, "\0\0\0\0", 4) == 0, "four zero bytes end the output");
    free(out);
  }
  (void)CodeSet_Validate(body, size, from);
}

void CheckUtf8(const char* body, size_t size) {
  bool valid = CodeSet_IsValidUTF8(body, size);
  // The validator and the decoder agree on what valid input is.
  size_t offset = 0;
  bool decoded = true;
  while (offset < size) {
    uint32_t cp = 0;
    int length = CodeSet_GetUtf8(body + offset, body + size, &cp);
    // CodeSet_GetUtf8 decodes surrogates and values above U+10FFFF, so they are rejected here to
    // match what the validator calls invalid.
    if (length == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      decoded = false;
      break;
    }
    offset += static_cast<size_t>(length);
  }
  Check(valid == decoded, "validator and decoder agree");
  if (!valid) {
    return;
  }
  char* utf16 = nullptr;
  size_t utf16Size = 0;
  Check(CodeSet_Utf8ToUtf16le(body, size, &utf16, &utf16Size), "valid UTF-8 converts");
  char* back = nullptr;
  size_t backSize = 0;
  Check(CodeSet_Utf16leToUtf8(utf16, utf16Size, &back, &backSize), "and converts back");
  Check(backSize == size && memcmp(back, body, size) == 0, "round trip keeps the bytes");
  free(back);
  free(utf16);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/codesetFuzzerXXXXXX";
  if (mkdtemp(templ) == nullptr) {
    abort();
  }
  gIcuDataDir = templ;
  // The file is created empty; the code-set tests expect its presence alone to let CodeSet_Init
  // switch to the ICU back end.
  FILE* dataFile = fopen((gIcuDataDir + "/icudt44l.dat").c_str(), "w");
  if (dataFile == nullptr) {
    abort();
  }
  fclose(dataFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // With 14 encodings, data[0] = 31 gives source index 31 % 14 = 3 (UTF-32LE) and target index (31
  // / 14) % 14 = 2 (UTF-16BE).
  const char* from = kEncodings[data[0] % kEncodingCount];
  const char* to = kEncodings[(data[0] / kEncodingCount) % kEncodingCount];
  // Flags take only 0, 1 or 2, which the tests use to stop at, substitute or skip invalid input.
  unsigned int flags = data[1] % 3;
  const char* body = reinterpret_cast<const char*>(data + 2);
  size_t bodySize = size - 2;
  // Each input runs on the non-ICU back end first, then on ICU, with the same checks.
  for (bool icu : {false, true}) {
    UseBackend(icu);
    ConvertOnce(from, to, flags, body, bodySize);
    CheckUtf8(body, bodySize);
  }
  // Switches back to the non-ICU back end before the string validator runs.
  CodeSet_DontUseIcu();
  (void)CodeSet_IsValidUTF8String(body, bodySize);
  return 0;
}
