/*
 * Holds the out-of-line parts of the wire writer: growing a WireBuffer, and scanning serialized
 * top-level fields to find where a new field belongs in number order.
 */
#include "apps/quillproxy/ads/wireWriter.h"

#include <algorithm>
#include <stdexcept>

namespace QuillProxy {
namespace ADS {

namespace {

uint64_t ReadVarint(std::string_view bytes, size_t& at) {
  uint64_t value = 0;
  // Stops after ten bytes or at the end of bytes; either way without a final byte, it throws.
  for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
  throw std::runtime_error("Truncated varint in serialized message at byte " + std::to_string(at));
}

}  // namespace

void WireBuffer::Grow(size_t count) {
  const size_t used = size();
  const size_t capacity = static_cast<size_t>(mEnd - mBegin);
  // For example, capacity 4096, 4000 used and 200 asked gives max(8192, 4200, 4096) = 8192.
  const size_t grown = std::max({2 * capacity, used + count, size_t{4096}});
  std::unique_ptr<char[]> bytes(new char[grown]);  // left unset: only written bytes are read
  if (used != 0) std::memcpy(bytes.get(), mBegin, used);
  mBytes = std::move(bytes);
  mBegin = mBytes.get();
  mAt = mBegin + used;
  mEnd = mBegin + grown;
}

size_t FieldInsertionPoint(std::string_view serialized, uint32_t field) {
  size_t at = 0;
  while (at < serialized.size()) {
    const size_t fieldStart = at;
    const uint64_t tag = ReadVarint(serialized, at);
    // Assumes fields in number order: inserting 3 among fields 1, 2 and 5 returns the start of 5.
    if ((tag >> 3) > field) {
      return fieldStart;
    }
    switch (tag & 7) {
      case 0: ReadVarint(serialized, at); break;
      case 1: at += 8; break;
      case 2: at += ReadVarint(serialized, at); break;
      case 5: at += 4; break;
      default:
        throw std::runtime_error("Unexpected wire type " + std::to_string(tag & 7) + " in serialized message");
    }
  }
  // A fixed-width or length skip past the end leaves at beyond the size.
  if (at != serialized.size()) {
    throw std::runtime_error("Serialized message ends inside a field");
  }
  return serialized.size();
}

}  // namespace ADS
}  // namespace QuillProxy
