/*
 * Checks a packed little-endian buffer of guest statistics and decodes its single fields. The
 * buffer is a run of stats, each a 4-byte mask followed by one datum per set bit, taken from bit 0
 * upwards, and each datum is a 2-byte length followed by that many value bytes.
 * GuestStats_ValidateData walks that layout with bounds checks and passes namespace, id and units
 * datums to the reader and validator functions. It holds the type and value datums until the stat
 * ends so GuestStats_ValidateTypeDatum can check them together. Every diagnostic goes through the
 * callback given to GuestStats_InitTransport and is dropped while none is set.
 */
#include "guestStats.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "unicodeBase.h"

namespace {

constexpr size_t kStatHeaderSize = 4;
constexpr size_t kDatumHeaderSize = 2;

// Atomic so the transport can be set from one thread while others report; the release store pairs
// with the acquire load in Message.
std::atomic<GuestStatsMessageFunc> gMessageFunc{nullptr};

void Message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Message(int level, const char* format, ...) {
  GuestStatsMessageFunc messageFunc = gMessageFunc.load(std::memory_order_acquire);
  if (messageFunc == nullptr) {
    return;  // nobody listens yet
  }
  va_list arguments;
  va_start(arguments, format);
  messageFunc(level, format, arguments);
  va_end(arguments);
}

// Assembles size bytes, last byte first, so the result does not depend on host byte order: {0x34,
// 0x12} with size 2 gives 0x1234. size must not exceed 8.
uint64_t LittleEndian(const unsigned char* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) {
    value = value << 8 | bytes[i];
  }
  return value;
}

const unsigned char* Bytes(const void* pointer) { return static_cast<const unsigned char*>(pointer); }

// A datum's first two bytes hold its value length; the value starts right after them.
size_t DatumSize(const void* datum) { return static_cast<size_t>(LittleEndian(Bytes(datum), 2)); }
const unsigned char* DatumValue(const void* datum) { return Bytes(datum) + kDatumHeaderSize; }

// Allowed value sizes per type, as a bit mask of sizes 0 to 8.
constexpr uint32_t SizeMask(std::initializer_list<int> sizes) {
  // Example: SizeMask({0, 1, 2}) sets bits 0, 1 and 2, giving 7.
  uint32_t mask = 0;
  for (int size : sizes) {
    mask |= uint32_t{1} << size;
  }
  return mask;
}

bool IntegerSizeAllowed(uint64_t type, size_t size) {
  static constexpr uint32_t kSizes[] = {
      SizeMask({0, 1}), SizeMask({0, 1, 2}), SizeMask({0, 1, 2, 4}), SizeMask({0, 1, 2, 4, 8})};
  // Two consecutive type numbers share a row through (type - 2) / 2; row 2 is 0b10111, so size 4
  // passes and size 3 fails. Sizes above 8 are refused before the shift. The caller reaches this
  // only for non-NIL types below FLOAT.
  return size <= 8 && (kSizes[(type - 2) / 2] >> size & 1) != 0;
}

// The datum's unsigned value when it lies in [least, most]; otherwise
// report(value) and false.
template <class Report>
bool ReadInRange(const void* datum, size_t offset, uint64_t least, uint64_t most,
                 uint64_t* result, Report report) {
  uint64_t value;
  // A size other than 0, 1, 2, 4 or 8 fails inside the reader with its own message, and report is
  // not called.
  if (!GuestStats_ReadUintDatum(DatumValue(datum), DatumSize(datum), offset, &value)) {
    return false;
  }
  if (value < least || value > most) {
    report(value);
    return false;
  }
  *result = value;
  return true;
}

}  // namespace

extern "C" {

void GuestStats_InitTransport(GuestStatsMessageFunc messageFunc) {
  // A later call replaces the callback; passing null silences all messages again.
  gMessageFunc.store(messageFunc, std::memory_order_release);
}

bool GuestStats_ReadUintDatum(const void* value, size_t dataSize, size_t offset,
                              uint64_t* result) {
  // value points at the value bytes, past any datum header; offset is used only in messages. An
  // empty value reads as 0.
  switch (dataSize) {
    case 0:
      *result = 0;
      return true;
    case 1:
    case 2:
    case 4:
    case 8:
      *result = LittleEndian(Bytes(value), dataSize);
      return true;
    default:
      Message(GUESTSTATS_LEVEL_ERROR,
              "GuestStats: Invalid dataSize for UInt datum, found=%zu, offset=%zu\n", dataSize,
              offset);
      return false;
  }
}

bool GuestStats_ReadIntDatum(const void* value, size_t dataSize, size_t offset, int64_t* result) {
  switch (dataSize) {
    case 0:
      *result = 0;
      return true;
    case 1:
    case 2:
    case 4:
    case 8: {
      const uint64_t raw = LittleEndian(Bytes(value), dataSize);
      // Example: dataSize 1 with byte 0xFF gives 56 unused bits; shifting left puts 0xFF at the
      // top and the arithmetic shift back yields -1. Size 8 skips the shift, since shifting a
      // 64-bit value by 64 is undefined.
      const unsigned unusedBits = 64 - 8 * static_cast<unsigned>(dataSize);
      // Sign-extend through the top bit of the value's own width.
      *result = unusedBits == 0 ? static_cast<int64_t>(raw)
                                : static_cast<int64_t>(raw << unusedBits) >> unusedBits;
      return true;
    }
    default:
      Message(GUESTSTATS_LEVEL_ERROR,
              "GuestStats: Invalid dataSize for Int datum, found=%zu, offset=%zu\n", dataSize,
              offset);
      return false;
  }
}

bool GuestStats_ReadFloatDatum(const void* value, size_t dataSize, size_t offset,
                               double* result) {
  if (dataSize == 0) {
    *result = 0.0;
    return true;
  }
  if (dataSize == 4) {
    const auto bits = static_cast<uint32_t>(LittleEndian(Bytes(value), 4));
    float single;
    // memcpy reinterprets the 32 bits as a float, which is then widened to double.
    std::memcpy(&single, &bits, sizeof single);
    *result = single;
    return true;
  }
  if (dataSize == 8) {
    const uint64_t bits = LittleEndian(Bytes(value), 8);
    std::memcpy(result, &bits, sizeof *result);
    return true;
  }
  Message(GUESTSTATS_LEVEL_ERROR,
          "GuestStats: Invalid dataSize for Float datum, found=%zu, offset=%zu\n", dataSize,
          offset);
  return false;
}

bool GuestStats_ReadIdDatum(const void* datum, size_t offset, uint64_t* result) {
  // Ids 0 and 1 are rejected; any larger value is accepted.
  return ReadInRange(datum, offset, 2, UINT64_MAX, result, [offset](uint64_t id) {
    Message(GUESTSTATS_LEVEL_ERROR, "GuestStats: Invalid id, found=%lX, offset=%zu\n",
            static_cast<unsigned long>(id), offset);
  });
}

bool GuestStats_ReadUnitsDatum(const void* datum, size_t offset, uint64_t* result) {
  // Units must be nonzero and fit in 32 bits; GuestStats_ReadTypeDatum applies the same range to
  // types.
  return ReadInRange(datum, offset, 1, UINT32_MAX, result, [offset](uint64_t units) {
    Message(GUESTSTATS_LEVEL_ERROR, "GuestStats: Invalid unit, found=%lu, offset=%zu\n",
            static_cast<unsigned long>(units), offset);
  });
}

bool GuestStats_ReadTypeDatum(const void* datum, size_t offset, uint64_t* result) {
  return ReadInRange(datum, offset, 1, UINT32_MAX, result, [offset](uint64_t type) {
    Message(GUESTSTATS_LEVEL_ERROR, "GuestStats: Invalid value type, found=%lu, offset=%zu\n",
            static_cast<unsigned long>(type), offset);
  });
}

bool GuestStats_ValidateStringDatum(const char* name, bool emptyAllowed, const void* datum,
                                    size_t offset) {
  const size_t length = DatumSize(datum);
  const unsigned char* value = DatumValue(datum);
  const auto shownLength = static_cast<unsigned>(length);
  // A zero length or a lone NUL counts as empty; refusing it is reported at note level rather than
  // error.
  if (length == 0 || (length == 1 && value[0] == '\0')) {
    if (!emptyAllowed) {
      Message(GUESTSTATS_LEVEL_NOTE,
              "GuestStats: Illegal empty string for type=%s, len=%u, offset=%zu\n", name,
              shownLength, offset);
      return false;
    }
    return true;
  }
  // A non-empty string must end in NUL, be valid UTF-8 over the bytes before that terminator, and
  // not begin with NUL, checked in that order: "ab" plus NUL with length 3 passes all three.
  if (value[length - 1] != '\0') {
    Message(GUESTSTATS_LEVEL_ERROR,
            "GuestStats: Missing NUL terminator for %s, len=%u, offset=%zu\n", name, shownLength,
            offset);
    return false;
  }
  if (!Unicode_IsBufferValid(value, static_cast<ptrdiff_t>(length - 1), STRING_ENCODING_UTF8)) {
    Message(GUESTSTATS_LEVEL_ERROR,
            "GuestStats: Invalid UTF8 string value for %s, len=%u, offset=%zu\n", name,
            shownLength, offset);
    return false;
  }
  if (value[0] == '\0') {
    Message(GUESTSTATS_LEVEL_ERROR, "GuestStats: Starting NUL for %s, len=%u, offset=%zu\n",
            name, shownLength, offset);
    return false;
  }
  return true;
}

bool GuestStats_ValidateTypeDatum(const void* typeDatum, const void* valueDatum, size_t offset) {
  uint64_t type;
  if (!GuestStats_ReadUintDatum(DatumValue(typeDatum), DatumSize(typeDatum), offset, &type)) {
    return false;
  }
  // The type must be nonzero and fit in 32 bits; a wider datum holding a larger number fails here.
  if (type == 0) {
    Message(GUESTSTATS_LEVEL_ERROR, "GuestStats: Invalid type for stat.\n");
    return false;
  }
  if (type > UINT32_MAX) {
    Message(GUESTSTATS_LEVEL_ERROR, "GuestStats: Invalid value type, found=%lu, offset=%zu\n",
            static_cast<unsigned long>(type), offset);
    return false;
  }
  const auto shownType = static_cast<unsigned>(type);
  if (type > GUESTSTAT_TYPE_ANY) {
    // A type of a newer guest: noted, its value left unchecked.
    Message(GUESTSTATS_LEVEL_NOTE, "GuestStats: Unknown value type for stat, found=%u, offset=%zu\n",
            shownType, offset);
    return true;
  }
  // A stat without a value datum is checked as if its value had size 0.
  const size_t valueSize = valueDatum == nullptr ? 0 : DatumSize(valueDatum);
  const auto shownSize = static_cast<unsigned>(valueSize);
  if (type == GUESTSTAT_TYPE_NIL) {
    if (valueDatum != nullptr) {
      Message(GUESTSTATS_LEVEL_ERROR,
              "GuestStats: Unexpected value present for NIL stat, valueSize=%u, offset=%zu\n",
              shownSize, offset);
      return false;
    }
  } else if (type < GUESTSTAT_TYPE_FLOAT) {
    // Reached only for types that are not NIL and lie below FLOAT; their allowed sizes come from
    // IntegerSizeAllowed.
    if (!IntegerSizeAllowed(type, valueSize)) {
      Message(GUESTSTATS_LEVEL_ERROR,
              "GuestStats: Invalid valueSize for int stat, found=%u, offset=%zu\n", shownSize,
              offset);
      return false;
    }
  } else if (type == GUESTSTAT_TYPE_FLOAT || type == GUESTSTAT_TYPE_DOUBLE) {
    // Sizes 0 and 4 suit both floating types; size 8 only DOUBLE.
    const bool allowed = valueSize == 0 || valueSize == 4 ||
                         (valueSize == 8 && type == GUESTSTAT_TYPE_DOUBLE);
    if (!allowed) {
      Message(GUESTSTATS_LEVEL_ERROR,
              "GuestStats: Invalid valueSize for floating point stat, found=%u, offset=%zu\n",
              shownSize, offset);
      return false;
    }
  } else if (type == GUESTSTAT_TYPE_STRING && valueDatum != nullptr) {
    // A string stat's value may be empty; a string stat without a value is not checked further.
    if (!GuestStats_ValidateStringDatum("stat", true, valueDatum, offset)) {
      return false;
    }
  }
  Message(GUESTSTATS_LEVEL_NOTE, "GuestStats: Obtained stat type %u, typeSize=%d, offset=%zu\n",
          shownType, static_cast<int>(valueSize), offset);
  return true;
}

bool GuestStats_ValidateData(const void* data, size_t dataSize) {
  const unsigned char* bytes = Bytes(data);
  size_t offset = 0;
  // Declared outside the stat loop, so a namespace in any earlier stat of the buffer also allows
  // an id in later stats.
  bool namespaceSeen = false;
  while (offset < dataSize) {
    // offset < dataSize here, so the subtraction cannot wrap.
    if (dataSize - offset < kStatHeaderSize) {
      Message(GUESTSTATS_LEVEL_ERROR,
              "GuestStats: Guest stat dataSize (%zu bytes) smaller than stat header size (%zu "
              "bytes)?\n",
              dataSize - offset, kStatHeaderSize);
      return false;
    }
    const auto mask = static_cast<uint32_t>(LittleEndian(bytes + offset, kStatHeaderSize));
    // A stat with no datum bits carries nothing and is rejected.
    if (mask == 0) {
      Message(GUESTSTATS_LEVEL_ERROR, "GuestStats: No datum flags set in stat header? offset=%zu\n",
              offset);
      return false;
    }
    offset += kStatHeaderSize;

    const void* typeDatum = nullptr;
    const void* valueDatum = nullptr;
    // Offset of the stat's last datum, used only in the type check's messages.
    size_t lastDatumOffset = offset;
    for (unsigned bit = 0; bit < 32; ++bit) {
      if ((mask >> bit & 1) == 0) {
        continue;
      }
      // Each earlier entry was checked to fit, so offset never passes dataSize and this cannot
      // wrap.
      const size_t remaining = dataSize - offset;
      if (remaining < kDatumHeaderSize) {
        Message(GUESTSTATS_LEVEL_ERROR,
                "GuestStats: Datum header too small, found %zu bytes, expected min %zu bytes\n",
                remaining, kDatumHeaderSize);
        return false;
      }
      const void* datum = bytes + offset;
      // Example: a datum length of 5 makes a 7-byte entry, header included.
      const size_t entrySize = kDatumHeaderSize + DatumSize(datum);
      if (remaining < entrySize) {
        Message(GUESTSTATS_LEVEL_ERROR,
                "GuestStats: Datum entry too small, found %zu bytes, expected min %zu bytes\n",
                remaining, entrySize);
        return false;
      }
      uint64_t ignored;
      switch (bit) {
        case GUESTSTAT_DATUM_NAMESPACE:
          if (!GuestStats_ValidateStringDatum("namespace", false, datum, offset)) {
            return false;
          }
          namespaceSeen = true;
          break;
        case GUESTSTAT_DATUM_ID:
          if (!namespaceSeen) {
            Message(GUESTSTATS_LEVEL_ERROR,
                    "GuestStats: Id without namespace for stat, offset=%zu\n", offset);
            return false;
          }
          if (!GuestStats_ReadIdDatum(datum, offset, &ignored)) {
            return false;
          }
          break;
        case GUESTSTAT_DATUM_TYPE:
          typeDatum = datum;
          break;
        case GUESTSTAT_DATUM_UNITS:
          if (!GuestStats_ReadUnitsDatum(datum, offset, &ignored)) {
            return false;
          }
          break;
        case GUESTSTAT_DATUM_VALUE:
          valueDatum = datum;
          break;
        // Datums of other bits are left unread, but their bytes are still stepped over below.
        default:
          break;  // not interpreted
      }
      lastDatumOffset = offset;
      offset += entrySize;
    }
    // Type and value are checked together only after every datum of the stat is read, so the value
    // datum is found whichever of the two comes first; a stat with no type datum skips this check.
    if (typeDatum != nullptr &&
        !GuestStats_ValidateTypeDatum(typeDatum, valueDatum, lastDatumOffset)) {
      return false;
    }
  }
  return true;
}

}  // extern "C"
