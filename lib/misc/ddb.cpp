/*
 * Keeps name/value string pairs in a singly linked list sorted ascending by strcmp on name, with
 * count tracking its length. DDBSet inserts at the first position whose name is not smaller, so
 * names stay unique and ordered. Find, DDBEnumerate and DDBCompare rely on that order. Entries own
 * their strings, and DDBGet and DDBEnumerate return fresh copies.
 */
#include "ddb.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ombrix/utilityHalf.h"
#include "util.h"

namespace {

constexpr const char* kSourceName = "lib/misc/ddb";

// The entry with name, or null; stops at the first larger name.
DDBEntry* Find(const DDB* db, const char* name) {
  // A null database reads as empty.
  if (db == nullptr) {
    return nullptr;
  }
  for (DDBEntry* entry = db->first; entry != nullptr; entry = entry->next) {
    const int order = std::strcmp(entry->name, name);
    if (order == 0) {
      return entry;
    }
    // The list is sorted, so a larger name means the target is absent.
    if (order > 0) {
      return nullptr;
    }
  }
  return nullptr;
}

void FreeEntry(DDBEntry* entry) {
  std::free(entry->name);
  std::free(entry->value);
  std::free(entry);
}

}  // namespace

extern "C" {

DDB* DDBCreate(void) { return static_cast<DDB*>(Util_SafeCalloc(1, sizeof(DDB))); }

void DDBSet(DDB* db, const char* name, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char* value = Str_SafeVasprintf(nullptr, format, arguments);
  va_end(arguments);

  // Stops at the first link whose name is not smaller. For example, with "a" and "c" present, "b"
  // stops at the link to "c" and is inserted before it.
  DDBEntry** link = &db->first;
  while (*link != nullptr && std::strcmp((*link)->name, name) < 0) {
    link = &(*link)->next;
  }
  DDBEntry* entry = *link;
  if (entry != nullptr && std::strcmp(entry->name, name) == 0) {
    // For an unchanged value, the new copy is dropped without logging.
    if (std::strcmp(entry->value, value) == 0) {
      std::free(value);
      return;
    }
    Log("DDB: \"%s\" = \"%s\" (was \"%s\")\n", name, value, entry->value);
    std::free(entry->value);
    entry->value = value;
    return;
  }
  // count is 32-bit; reaching its maximum panics rather than wrapping.
  if (db->count == UINT32_MAX) {
    Panic("VERIFY %s:%d\n", kSourceName, __LINE__);
  }
  auto* added = static_cast<DDBEntry*>(Util_SafeMalloc(sizeof(DDBEntry)));
  added->name = Util_SafeStrdup(name);
  added->value = value;
  added->next = entry;
  *link = added;
  ++db->count;
}

char* DDBGet(const DDB* db, const char* name) {
  const DDBEntry* entry = Find(db, name);
  return entry == nullptr ? nullptr : Util_SafeStrdup(entry->value);
}

bool DDBGetUint32(const DDB* db, const char* name, uint32_t* result) {
  const DDBEntry* entry = Find(db, name);
  int value;
  // Parses as a signed int and ignores trailing text, so "12abc" gives 12 and "-1" becomes
  // 4294967295 after the cast.
  if (entry == nullptr || std::sscanf(entry->value, "%d", &value) != 1) {
    return false;
  }
  *result = static_cast<uint32_t>(value);
  return true;
}

bool DDBGetUint64(const DDB* db, const char* name, uint64_t* result) {
  const DDBEntry* entry = Find(db, name);
  unsigned long value;
  if (entry == nullptr || std::sscanf(entry->value, "%lu", &value) != 1) {
    return false;
  }
  *result = value;
  return true;
}

void DDBEntryRemove(DDB* db, const char* name) {
  // Scans the whole list; a missing name leaves db unchanged.
  for (DDBEntry** link = &db->first; *link != nullptr; link = &(*link)->next) {
    if (std::strcmp((*link)->name, name) == 0) {
      DDBEntry* gone = *link;
      *link = gone->next;
      FreeEntry(gone);
      --db->count;
      return;
    }
  }
}

char** DDBEnumerate(const DDB* db) {
  if (db == nullptr) {
    return nullptr;
  }
  // One extra zeroed slot ends the array with null, and names come out in sorted order.
  auto** names = static_cast<char**>(Util_SafeCalloc(size_t{db->count} + 1, sizeof(char*)));
  size_t i = 0;
  for (const DDBEntry* entry = db->first; entry != nullptr; entry = entry->next) {
    names[i++] = Util_SafeStrdup(entry->name);
  }
  return names;
}

bool DDBCompare(const DDB* a, const DDB* b) {
  if (a == nullptr || b == nullptr || a->count != b->count) {
    return false;
  }
  const DDBEntry* x = a->first;
  const DDBEntry* y = b->first;
  // Both lists are sorted, so equal contents line up pair by pair.
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    if (std::strcmp(x->name, y->name) != 0 || std::strcmp(x->value, y->value) != 0) {
      return false;
    }
  }
  return x == nullptr && y == nullptr;
}

void DDBDumpToLog(const DDB* db) {
  for (const DDBEntry* entry = db->first; entry != nullptr; entry = entry->next) {
    Log("DDB: %20s = '%s'\n", entry->name, entry->value);
  }
}

void DDBDestroy(DDB* db) {
  if (db == nullptr) {
    return;
  }
  DDBEntry* entry = db->first;
  while (entry != nullptr) {
    DDBEntry* next = entry->next;
    FreeEntry(entry);
    entry = next;
  }
  std::free(db);
}

}  // extern "C"
