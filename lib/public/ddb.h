// A small sorted store of unique names with string values.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DDBEntry {
  char* name;
  char* value;
  struct DDBEntry* next;
} DDBEntry;

typedef struct DDB {
  DDBEntry* first;  // ascending byte order of names
  uint32_t count;
} DDB;

DDB* DDBCreate(void);
// Sets name to the formatted value; a changed value is logged.
void DDBSet(DDB* db, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A copy of the value to free, or null.
char* DDBGet(const DDB* db, const char* name);
bool DDBGetUint32(const DDB* db, const char* name, uint32_t* result);
bool DDBGetUint64(const DDB* db, const char* name, uint64_t* result);
void DDBEntryRemove(DDB* db, const char* name);
// The names in order, null-terminated; array and names to free.
char** DDBEnumerate(const DDB* db);
bool DDBCompare(const DDB* a, const DDB* b);
void DDBDumpToLog(const DDB* db);
void DDBDestroy(DDB* db);

#ifdef __cplusplus
}
#endif
