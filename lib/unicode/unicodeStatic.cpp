// Interned strings for literals.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "hashTable.h"
#include "ombrix/utilityHalf.h"
#include "unicodeBase.h"
#include "util.h"

namespace {

const char kSourceName[] = "lib/unicode/unicodeStatic";
const uint32_t kInternBuckets = 4096;

// One table for literals taken as they are, one for literals with escapes.
// Keys are the literals' own storage.
HashTable* gInternTables[2];

HashTable* InternTable(bool unescape) {
  // Slot 1 holds unescaped literals and slot 0 holds raw ones, so the same text interned both ways
  // gets two separate strings. Stored strings are released with free when a table is freed.
  return HashTable_AllocOnce(&gInternTables[unescape ? 1 : 0], kInternBuckets,
                             HASH_STRING_KEY | HASH_FLAG_ATOMIC, free);
}

uint32_t HexValue(char digit) {
  if (digit >= '0' && digit <= '9') {
    return static_cast<uint32_t>(digit - '0');
  }
  if (digit >= 'a' && digit <= 'f') {
    return static_cast<uint32_t>(digit - 'a' + 10);
  }
  if (digit >= 'A' && digit <= 'F') {
    return static_cast<uint32_t>(digit - 'A' + 10);
  }
  Panic("NOT_IMPLEMENTED %s:%d\n", kSourceName, __LINE__);
}

void AppendUtf16(std::u16string* out, uint32_t cp) {
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

}  // namespace

extern "C" {

char* UnicodeAllocStatic(const char* asciiBytes, bool unescape) {
  for (const char* p = asciiBytes; *p != '\0'; p++) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      Panic("VERIFY %s:%d\n", kSourceName, __LINE__);
    }
  }
  if (!unescape) {
    return Util_SafeStrdup(asciiBytes);
  }
  std::u16string units;
  for (const char* p = asciiBytes; *p != '\0'; p++) {
    if (*p != '\\') {
      units.push_back(static_cast<char16_t>(*p));
      continue;
    }
    p++;
    if (*p == '\0') {
      break;  // a trailing backslash is dropped
    }
    if (*p != 'u' && *p != 'U') {
      units.push_back(static_cast<char16_t>(*p));
      continue;
    }
    int digits = *p == 'u' ? 4 : 8;
    uint32_t cp = 0;
    for (int i = 0; i < digits; i++) {
      cp = (cp << 4) | HexValue(*++p);
    }
    if (cp > 0x10FFFF) {
      Panic("VERIFY %s:%d\n", kSourceName, __LINE__);
    }
    AppendUtf16(&units, cp);
  }
  units.push_back(u'\0');
  // The -1 length measures up to the zero unit pushed just above.
  return Unicode_AllocWithLength(units.data(), -1, STRING_ENCODING_UTF16_LE);
}

// Returns a shared string that callers must not free. Concurrent callers may each build a copy;
// LookupOrInsert keeps whichever was stored first, and that stored copy is what everyone returns.
const char* Unicode_GetStatic(const char* asciiBytes, bool unescape) {
  HashTable* table = InternTable(unescape);
  void* existing;
  if (HashTable_Lookup(table, asciiBytes, &existing)) {
    return static_cast<const char*>(existing);
  }
  char* mine = UnicodeAllocStatic(asciiBytes, unescape);
  void* stored = HashTable_LookupOrInsert(table, asciiBytes, mine);
  if (stored != mine) {
    free(mine);  // another thread interned it first
  }
  return static_cast<const char*>(stored);
}

}  // extern "C"
