// The encoding table and the mapping between encoding names and ids.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "codeset.h"
#include "hashTable.h"
#include "ombrix/utilityHalf.h"
#include "unicodeTypes.h"

namespace {

const char kSourceName[] = "lib/unicode/unicodeSimpleTypes";

struct EncodingRow {
  int32_t mib;          // IANA MIBenum, -1 when unknown
  int32_t winCodePage;  // -1 when none
  StringEncoding encoding;
  bool isSupported;
  int32_t preferredMime;  // index of the preferred name in names
  // The encoding's aliases. names[preferredMime] is the alias that Unicode_EncodingEnumToName
  // returns.
  const char* names[21];  // ends at the first null
};

const EncodingRow kEncodingTable[] = {
#include "encodingTable.inc"
};
const size_t kRowCount = sizeof kEncodingTable / sizeof kEncodingTable[0];

const uint32_t kNameCacheBuckets = 128;
// Published once by compare-and-swap; freed only at shutdown.
HashTable* gNameCache = nullptr;

// The current code set's id, STRING_ENCODING_UNKNOWN until known.
std::atomic<StringEncoding> gCurrentEncoding{STRING_ENCODING_UNKNOWN};

HashTable* NameCache() {
  // Created on first use. Keys are compared without regard to case and are copied, so a caller's
  // name string need not outlive the cache.
  return HashTable_AllocOnce(&gNameCache, kNameCacheBuckets,
                             HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
}

// Keeps only letters and digits, lowercased, so "UTF-8" and "utf_8" both become "utf8".
std::string Normalised(const char* name) {
  std::string result;
  for (const char* p = name; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isalnum(c)) {
      result += static_cast<char>(tolower(c));
    }
  }
  return result;
}

// Index of the row for a Windows name such as "windows-1252", or -1.
ptrdiff_t RowByCodePage(const char* name) {
  if (strncmp(name, "windows-", 8) != 0 && strncmp(name, "Windows-", 8) != 0) {
    return -1;
  }
  const char* digits = name + 8;
  // Accepts only 1 to 9 decimal digits after the prefix, which keeps strtol within range.
  // "windows-1252" matches the row whose winCodePage is 1252.
  if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) ||
      strlen(digits) > 9) {
    return -1;
  }
  long codePage = strtol(digits, nullptr, 10);
  for (size_t i = 0; i < kRowCount; i++) {
    if (kEncodingTable[i].winCodePage == codePage) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

ptrdiff_t RowByName(const char* name) {
  for (size_t i = 0; i < kRowCount; i++) {
    for (const char* const* alias = kEncodingTable[i].names; *alias != nullptr; alias++) {
      if (strcmp(*alias, name) == 0) {
        return static_cast<ptrdiff_t>(i);
      }
    }
  }
  // Only reached when no alias anywhere in the table matched exactly; the looser normalised
  // comparison is tried next.
  std::string wanted = Normalised(name);
  for (size_t i = 0; i < kRowCount; i++) {
    for (const char* const* alias = kEncodingTable[i].names; *alias != nullptr; alias++) {
      if (Normalised(*alias) == wanted) {
        return static_cast<ptrdiff_t>(i);
      }
    }
  }
  return -1;
}

ptrdiff_t LookUpRow(const char* name) {
  // Row indexes are cached by name as pointer-sized integers. Misses are not cached, so an unknown
  // name is searched for and logged again on every call.
  HashTable* cache = NameCache();
  void* cached;
  if (HashTable_Lookup(cache, name, &cached)) {
    return reinterpret_cast<intptr_t>(cached);
  }
  ptrdiff_t row = RowByCodePage(name);
  if (row < 0) {
    row = RowByName(name);
  }
  if (row < 0) {
    Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", name);
    return -1;
  }
  HashTable_Insert(cache, name, reinterpret_cast<void*>(static_cast<intptr_t>(row)));
  return row;
}

}  // namespace

extern "C" {

StringEncoding Unicode_EncodingNameToEnum(const char* encodingName) {
  ptrdiff_t row = LookUpRow(encodingName);
  // A row that is not supported maps to STRING_ENCODING_UNKNOWN, just as an unknown name does.
  if (row < 0 || !kEncodingTable[row].isSupported) {
    return STRING_ENCODING_UNKNOWN;
  }
  return kEncodingTable[row].encoding;
}

const char* Unicode_EncodingEnumToName(StringEncoding encoding) {
  // STRING_ENCODING_DEFAULT is resolved first. An id that no row carries panics, so only ids from
  // the table may be passed.
  encoding = Unicode_ResolveEncoding(encoding);
  for (size_t i = 0; i < kRowCount; i++) {
    if (kEncodingTable[i].encoding == encoding) {
      return kEncodingTable[i].names[kEncodingTable[i].preferredMime];
    }
  }
  Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
  Panic("NOT_REACHED %s:%d\n", kSourceName, __LINE__);
}

StringEncoding Unicode_ResolveEncoding(StringEncoding encoding) {
  return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}

StringEncoding Unicode_GetCurrentEncoding(void) {
  StringEncoding cached = gCurrentEncoding.load(std::memory_order_acquire);
  if (cached != STRING_ENCODING_UNKNOWN) {
    return cached;
  }
  // An unknown result is not cached, so later calls ask the code set again.
  StringEncoding current = UnicodeGetCurrentEncodingInternal();
  if (current != STRING_ENCODING_UNKNOWN) {
    // Racing threads compute the same id; the first one publishes it.
    StringEncoding expected = STRING_ENCODING_UNKNOWN;
    gCurrentEncoding.compare_exchange_strong(expected, current, std::memory_order_acq_rel);
  }
  return current;
}

StringEncoding UnicodeGetCurrentEncodingInternal(void) {
  return Unicode_EncodingNameToEnum(CodeSet_GetCurrentCodeSet());
}

bool Unicode_IsEncodingValid(StringEncoding encoding) {
  return encoding >= 0 && encoding <= STRING_ENCODING_MAX_SPECIFIED;
}

void UnicodeEncodingNameCacheFree(void) {
  HashTable* cache = gNameCache;
  // The pointer is cleared before the table is freed, so a later lookup builds a new cache.
  gNameCache = nullptr;
  HashTable_Free(cache);
}

}  // extern "C"
