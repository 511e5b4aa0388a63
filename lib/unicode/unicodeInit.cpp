// Start-up of the code-set layer: back end, code-set check, UTF-8 vectors.

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include "codeset.h"
#include "ombrix/process.h"
#include "ombrix/utilityHalf.h"
#include "unicode.h"
#include "unicodeBase.h"

namespace {

// A caller that finds the spin taken sleeps a quarter second before trying again.
constexpr useconds_t kSpinWaitMicroseconds = 250000;

std::atomic<uint32_t> sSpin{0};  // 1 while a caller runs the start-up
bool sInitialized = false;       // guarded by sSpin; never cleared

void ReleaseSpin() { sSpin.store(0, std::memory_order_release); }

[[noreturn]] void Fail(const char* format, ...) OMBRIX_PRINTF(1, 2);

// The spin is released before Panic so it is not left held.
[[noreturn]] void Fail(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  // A text too long for the buffer is cut, still terminated.
  Str_Vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  ReleaseSpin();
  Panic("%s", text);
}

// The vector through ref, or the wide one, as UTF-8; count -1 runs to the
// null entry.
void Convert(utf16_t** wide, char*** ref, ptrdiff_t count, const char* wideFailure,
             const char* failure) {
  // A wide vector wins over *ref. With neither given, *ref is left as it is. The old vector is not
  // freed.
  char** converted = nullptr;
  if (wide != nullptr) {
    converted = Unicode_AllocList(reinterpret_cast<char**>(wide), count, STRING_ENCODING_UTF16_LE);
    if (converted == nullptr) {
      Fail("%s", wideFailure);
    }
  } else if (ref != nullptr) {
    converted = Unicode_AllocList(*ref, count, STRING_ENCODING_DEFAULT);
    if (converted == nullptr) {
      Fail("%s", failure);
    }
  } else {
    return;
  }
  *ref = converted;
}

void UnicodeInitInternal(int argc, const char* icuDataDir, utf16_t** wargv, utf16_t** wenvp,
                         char*** argv, char*** envp) {
  uint32_t expected = 0;
  // compare_exchange_strong writes the value it found into expected when it fails, so expected is
  // reset to 0 before each retry. Otherwise, once it had read 1, the loop would keep comparing
  // against 1 and could take the spin while another caller holds it.
  while (!sSpin.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    usleep(kSpinWaitMicroseconds);
  }
  // A caller that finds start-up done returns without touching argv or envp.
  if (sInitialized) {
    ReleaseSpin();
    return;
  }
  if (!CodeSet_Init(icuDataDir)) {
    Fail("Failed to initialize codeset.\n");
  }
  const char* codeSet = CodeSet_GetCurrentCodeSet();
  StringEncoding encoding = Unicode_EncodingNameToEnum(codeSet);
  // Both special ids, -1 and -2, fall below 0, so an unknown code set fails here.
  if (encoding < 0 || encoding > STRING_ENCODING_MAX_SPECIFIED) {
    Fail("Unsupported local character encoding \"%s\".\n", codeSet);
  }
  // argc + 1 entries take in the terminating null entry; for argc 2 that is 3 entries.
  Convert(wargv, argv, ptrdiff_t(argc) + 1, "Unicode_AllocList1 failed.\n",
          "Unicode_AllocList2 failed.\n");
  Convert(wenvp, envp, -1, "Unicode_AllocList3 failed.\n", "Unicode_AllocList failed.\n");
  // This is reached only when both conversions succeeded, since any failure panics first.
  sInitialized = true;
  ReleaseSpin();
}

void FreeList(char** list, ptrdiff_t count) {
  // A negative count frees entries up to the null entry. With count argc + 1, the last entry is
  // null, and free(nullptr) does nothing.
  for (ptrdiff_t i = 0; count < 0 ? list[i] != nullptr : i < count; ++i) {
    std::free(list[i]);
  }
  std::free(list);
}

}  // namespace

extern "C" void Unicode_Init(int argc, char*** argv, char*** envp) {
  UnicodeInitInternal(argc, nullptr, nullptr, nullptr, argv, envp);
}

extern "C" void Unicode_InitEx(int argc, char*** argv, char*** envp, const char* icuDataDir) {
  UnicodeInitInternal(argc, icuDataDir, nullptr, nullptr, argv, envp);
}

extern "C" void Unicode_InitW(int argc, utf16_t** wargv, utf16_t** wenvp, char*** argv,
                              char*** envp) {
  // The converted vectors have nowhere else to go.
  VERIFY((wargv == nullptr || argv != nullptr) && (wenvp == nullptr || envp != nullptr));
  UnicodeInitInternal(argc, nullptr, wargv, wenvp, argv, envp);
}

extern "C" void Unicode_Shutdown(int argc, char** argv, char** envp) {
  // The protector keeps errno across the frees below.
  Ombrix::System::SystemErrorProtector keepErrno;
  UnicodeEncodingNameCacheFree();
  if (argv != nullptr) {
    FreeList(argv, ptrdiff_t(argc) + 1);
  }
  if (envp != nullptr) {
    FreeList(envp, -1);
  }
}
