/*
 * Encodes and decodes standard-alphabet Base64 using buffers the caller supplies, plus wrappers
 * that allocate the buffers. Encoding writes four characters for each started group of three
 * bytes, pads with '=' and ends with a NUL. Decoding looks up each character in a 256-entry table
 * built at compile time. It packs the 6-bit values into bytes, skips whitespace and stops at a NUL
 * or '='. The length helpers size the buffers that the Easy functions allocate, and DecodeFixed
 * decodes through EasyDecode before copying into a fixed buffer.
 */
#include "base64.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What a source byte means to the decoder.
enum : signed char { kInvalid = -1, kSkip = -2, kEnd = -3 };

// Built at compile time, so it is ready for callers in static initialisers.
struct DecodeTable {
  signed char value[256]{};
  constexpr DecodeTable() {
    for (signed char& entry : value) {
      entry = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    for (unsigned char c = '\t'; c <= '\r'; ++c) {
      value[c] = kSkip;
    }
    value[static_cast<unsigned char>(' ')] = kSkip;
    value[0] = kEnd;
    value[static_cast<unsigned char>('=')] = kEnd;
  }
};

constexpr DecodeTable kDecode;

}  // namespace

extern "C" {

bool Base64_Encode(const uint8_t* source, size_t size, char* target, size_t capacity,
                   size_t* dataLength) {
  if (dataLength != nullptr) {
    *dataLength = 0;
  }
  // The capacity must hold four characters for each started 3-byte group plus the NUL, so size 4
  // gives 2 groups and needs 9. The SIZE_MAX test keeps size + 2 from wrapping, and the capacity
  // == 0 test keeps capacity - 1 from wrapping.
  if (size > SIZE_MAX - 2 || capacity == 0 || (capacity - 1) / 4 < (size + 2) / 3) {
    return false;
  }
  char* out = target;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t group = uint32_t{source[i]} << 16 | uint32_t{source[i + 1]} << 8 | source[i + 2];
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = kAlphabet[(group >> 6) & 0x3F];
    *out++ = kAlphabet[group & 0x3F];
  }
  // One leftover byte gives two characters and "==", so 0x4D gives 'T' (0x4D >> 2 = 19), then 'Q'
  // ((0x4D & 3) << 4 = 16), making "TQ==". Two leftover bytes give three characters and one '='.
  if (size - i == 1) {
    *out++ = kAlphabet[source[i] >> 2];
    *out++ = kAlphabet[(source[i] & 0x03) << 4];
    *out++ = '=';
    *out++ = '=';
  } else if (size - i == 2) {
    *out++ = kAlphabet[source[i] >> 2];
    *out++ = kAlphabet[(source[i] & 0x03) << 4 | source[i + 1] >> 4];
    *out++ = kAlphabet[(source[i + 1] & 0x0F) << 2];
    *out++ = '=';
  }
  *out = '\0';
  // The reported length leaves out the NUL.
  if (dataLength != nullptr) {
    *dataLength = static_cast<size_t>(out - target);
  }
  return true;
}

bool Base64_ChunkDecode(const char* source, size_t size, uint8_t* target, size_t capacity,
                        size_t* dataLength) {
  *dataLength = 0;
  size_t written = 0;
  uint32_t pending = 0;
  int pendingBits = 0;
  for (size_t i = 0; i < size; ++i) {
    const signed char value = kDecode.value[static_cast<unsigned char>(source[i])];
    if (value == kEnd) {
      break;
    }
    if (value == kSkip) {
      continue;
    }
    // The capacity is checked before each data character is used, so a character that arrives with
    // the buffer full fails even if it would not complete a byte.
    if (value == kInvalid || written >= capacity) {
      return false;
    }
    pending = (pending << 6) | static_cast<uint32_t>(value);
    pendingBits += 6;
    // Fewer than 8 bits stay pending between characters, and bits still pending when the input
    // ends are dropped.
    if (pendingBits >= 8) {
      pendingBits -= 8;
      target[written++] = static_cast<uint8_t>(pending >> pendingBits);
      pending &= (uint32_t{1} << pendingBits) - 1;
    }
  }
  *dataLength = written;
  return true;
}

bool Base64_Decode(const char* source, uint8_t* target, size_t capacity, size_t* dataLength) {
  // With size SIZE_MAX, only the source's NUL or '=' (kEnd) ends the scan, so the source must
  // contain one.
  return Base64_ChunkDecode(source, SIZE_MAX, target, capacity, dataLength);
}

bool Base64_ValidEncoding(const char* source, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const char c = source[i];
    // Only single characters are checked here: the length and where '=' appears are not.
    if (c == '\0' || (std::strchr(kAlphabet, c) == nullptr && c != '=')) {
      return false;
    }
  }
  return true;
}

size_t Base64_EncodedLength(const uint8_t* /*source*/, size_t size) {
  // The extra 1 is for the NUL that Base64_Encode writes, so size 4 gives 9.
  return ((size + 2) / 3) * 4 + 1;
}

size_t Base64_DecodedLength(const char* source, size_t size) {
  size_t length = (size / 4) * 3;
  if (size > 3) {
    // One byte is taken off for each trailing '=', so "TQ==" gives 3 - 2 = 1. Whitespace counts
    // toward size, which can only raise the estimate.
    length -= static_cast<size_t>(source[size - 1] == '=') + static_cast<size_t>(source[size - 2] == '=');
  }
  return length;
}

bool Base64_EasyEncode(const uint8_t* source, size_t size, char** target) {
  const size_t capacity = Base64_EncodedLength(source, size);
  *target = static_cast<char*>(std::malloc(capacity));
  if (*target == nullptr || !Base64_Encode(source, size, *target, capacity, nullptr)) {
    std::free(*target);
    *target = nullptr;
    return false;
  }
  return true;
}

bool Base64_EasyDecode(const char* source, uint8_t** target, size_t* size) {
  const size_t capacity = Base64_DecodedLength(source, std::strlen(source));
  // One spare byte so that an empty result is still an allocation.
  *target = static_cast<uint8_t*>(std::malloc(capacity + 1));
  if (*target == nullptr || !Base64_Decode(source, *target, capacity, size)) {
    std::free(*target);
    *target = nullptr;
    *size = 0;
    return false;
  }
  return true;
}

bool Base64_DecodeFixed(const char* source, char* target, size_t capacity) {
  uint8_t* decoded = nullptr;
  size_t size = 0;
  // The result is false when decoding fails or the result is longer than capacity. The target gets
  // no NUL, and the decoded copy is freed in both cases.
  const bool fits = Base64_EasyDecode(source, &decoded, &size) && size <= capacity;
  if (fits && size != 0) {
    std::memcpy(target, decoded, size);
  }
  std::free(decoded);
  return fits;
}

}  // extern "C"
