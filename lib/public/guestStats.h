// Checks of the packed statistics records a guest reports.
//
// A buffer is a run of stats: a little-endian 32-bit datum mask (never 0),
// then for each set bit, lowest first, a datum: a little-endian 16-bit
// length and that many bytes of value. A datum pointer below points at the
// datum's length field.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Datum kinds by mask bit.
enum {
  GUESTSTAT_DATUM_NAMESPACE = 1,
  GUESTSTAT_DATUM_ID = 2,
  GUESTSTAT_DATUM_TYPE = 3,
  GUESTSTAT_DATUM_UNITS = 5,
  GUESTSTAT_DATUM_VALUE = 7,
};

// Value types.
enum {
  GUESTSTAT_TYPE_NIL = 1,
  GUESTSTAT_TYPE_FLOAT = 10,
  GUESTSTAT_TYPE_DOUBLE = 11,
  GUESTSTAT_TYPE_STRING = 12,
  GUESTSTAT_TYPE_ANY = 13,
};

// Message levels: 8 for errors, 9 for notes.
#define GUESTSTATS_LEVEL_ERROR 8
#define GUESTSTATS_LEVEL_NOTE 9

typedef void (*GuestStatsMessageFunc)(int level, const char* format, va_list arguments);

// Receives every message; until one is installed messages are dropped.
void GuestStats_InitTransport(GuestStatsMessageFunc messageFunc);

// True when every stat of the buffer is well formed; an empty buffer is.
bool GuestStats_ValidateData(const void* data, size_t dataSize);
// valueDatum may be null (no value). offset is for messages.
bool GuestStats_ValidateTypeDatum(const void* typeDatum, const void* valueDatum, size_t offset);
bool GuestStats_ValidateStringDatum(const char* name, bool emptyAllowed, const void* datum,
                                    size_t offset);

// A value of dataSize bytes: 0 (the value 0), 1, 2, 4 or 8; floats 0, 4, 8.
bool GuestStats_ReadUintDatum(const void* value, size_t dataSize, size_t offset,
                              uint64_t* result);
bool GuestStats_ReadIntDatum(const void* value, size_t dataSize, size_t offset, int64_t* result);
bool GuestStats_ReadFloatDatum(const void* value, size_t dataSize, size_t offset, double* result);

// The datum's unsigned value within its kind's range: an id of at least 2,
// units and types from 1 to 0xFFFFFFFF.
bool GuestStats_ReadIdDatum(const void* datum, size_t offset, uint64_t* result);
bool GuestStats_ReadUnitsDatum(const void* datum, size_t offset, uint64_t* result);
bool GuestStats_ReadTypeDatum(const void* datum, size_t offset, uint64_t* result);

#ifdef __cplusplus
}
#endif
