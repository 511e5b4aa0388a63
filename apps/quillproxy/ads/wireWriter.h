// Protocol buffer wire bytes written straight into a string, for the
// resources that run to tens of thousands of entries: building them as
// messages first costs several times their serialization. What is written
// must equal the deterministic serialization of the same message: fields in
// field-number order, map entries by key, and only the fields the message
// would hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace QuillProxy {
namespace ADS {

// Field numbers of the well-known messages written by hand.
inline constexpr uint32_t kBoolValueField = 1;  // BoolValue.value, UInt32Value.value
inline constexpr uint32_t kSecondsField = 1;    // Duration
inline constexpr uint32_t kNanosField = 2;
inline constexpr uint32_t kAnyTypeUrlField = 1;
inline constexpr uint32_t kAnyValueField = 2;
inline constexpr uint32_t kMapKeyField = 1;  // of a map's entries
inline constexpr uint32_t kMapValueField = 2;

// The most a varint takes.
inline constexpr size_t kMaxVarintSize = 10;

// The value of a field's tag: its number and wire type.
inline constexpr uint64_t FieldTag(uint32_t field, uint32_t wireType) {
  return (static_cast<uint64_t>(field) << 3) | wireType;
}

// Writes value as a varint at to; returns where it ends.
inline char* PutVarint(char* to, uint64_t value) {
  while (value >= 0x80) {
    *to++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *to++ = static_cast<char>(value);
  return to;
}

// Copies count bytes to to; returns where they end. bytes may be null when
// there are none (an empty string_view's).
inline char* PutBytes(char* to, const char* bytes, size_t count) {
  if (count != 0) std::memcpy(to, bytes, count);
  return to + count;
}

// Bytes written through a pointer into room made ahead of them, for writers
// that fill a buffer again and again: a write checks its room inline and
// only a buffer that runs out grows, out of line. Besides Reserve and
// Advance it offers the part of std::string's interface that
// BasicWireWriter uses.
class WireBuffer {
public:
  WireBuffer() = default;
  WireBuffer(const WireBuffer&) = delete;
  WireBuffer& operator=(const WireBuffer&) = delete;

  std::string_view View() const { return {mBegin, size()}; }
  void clear() { mAt = mBegin; }
  size_t size() const { return static_cast<size_t>(mAt - mBegin); }
  char& operator[](size_t at) { return mBegin[at]; }

  // Room for count bytes from the pointer returned; Advance(end) then keeps
  // those written before end. Several bytes written between the two cost
  // one check of the room.
  char* Reserve(size_t count) {
    if (static_cast<size_t>(mEnd - mAt) < count) Grow(count);
    return mAt;
  }
  void Advance(char* end) { mAt = end; }

  void push_back(char byte) {
    *Reserve(1) = byte;
    ++mAt;
  }
  void append(const char* bytes, size_t count) { Advance(PutBytes(Reserve(count), bytes, count)); }
  // Puts count bytes in place of the first `replaced` at at, moving what
  // follows.
  void replace(size_t at, size_t replaced, const char* bytes, size_t count) {
    if (count > replaced) Reserve(count - replaced);
    char* const from = mBegin + at + replaced;
    std::memmove(mBegin + at + count, from, static_cast<size_t>(mAt - from));
    std::memcpy(mBegin + at, bytes, count);
    mAt = mAt + count - replaced;
  }

private:
  void Grow(size_t count);

  std::unique_ptr<char[]> mBytes;  // on the heap: a moved buffer keeps its pointers
  char* mBegin = nullptr;
  char* mAt = nullptr;  // the next byte to write
  char* mEnd = nullptr;
};

// Writes fields into Buffer: a std::string it is given, or a WireBuffer of
// its own, filled again and again.
template <class Buffer>
class BasicWireWriter {
  // A WireBuffer is written through a pointer, with one check of its room
  // per field; held in the writer, it is reached without a further load.
  static constexpr bool kByPointer = std::is_same_v<Buffer, WireBuffer>;

public:
  BasicWireWriter() = default;
  explicit BasicWireWriter(Buffer& out) : mOut(out) {}

  Buffer& Out() { return mOut; }

  void Varint(uint64_t value) {
    if constexpr (kByPointer) {
      mOut.Advance(PutVarint(mOut.Reserve(kMaxVarintSize), value));
    } else if (value < 0x80) {  // most tags and lengths
      mOut.push_back(static_cast<char>(value));
    } else {
      char bytes[kMaxVarintSize];
      mOut.append(bytes, static_cast<size_t>(PutVarint(bytes, value) - bytes));
    }
  }
  void Tag(uint32_t field, uint32_t wireType) { Varint(FieldTag(field, wireType)); }

  // Bytes that are already wire bytes: whole fields, or the rest of one.
  void Raw(std::string_view bytes) { mOut.append(bytes.data(), bytes.size()); }
  // A string or bytes field that is set, also when empty (a oneof member,
  // a map key).
  void String(uint32_t field, std::string_view text) {
    if constexpr (kByPointer) {
      char* at = mOut.Reserve(2 * kMaxVarintSize + text.size());
      at = PutVarint(PutVarint(at, FieldTag(field, kLengthDelimited)), text.size());
      mOut.Advance(PutBytes(at, text.data(), text.size()));
    } else {
      Tag(field, kLengthDelimited);
      Varint(text.size());
      Raw(text);
    }
  }
  // A plain string field: left out when empty.
  void StringIfAny(uint32_t field, std::string_view text) {
    if (!text.empty()) String(field, text);
  }
  // Plain integer fields: left out when zero. Negative values take ten bytes.
  void Int(uint32_t field, int64_t value) {
    if (value == 0) return;
    Tag(field, kVarint);
    Varint(static_cast<uint64_t>(value));
  }
  // A bool that is set, also when false (a oneof member).
  void Bool(uint32_t field, bool value) {
    Tag(field, kVarint);
    Varint(value ? 1 : 0);
  }
  // Already serialized message bytes as a field.
  void Bytes(uint32_t field, std::string_view bytes) { String(field, bytes); }

  // A message field whose content write appends; its length goes before it.
  template <typename Write>
  void Message(uint32_t field, Write&& write) {
    // Most messages are short: one byte is kept for the length, set after.
    size_t lengthAt = 0;
    if constexpr (kByPointer) {
      char* at = PutVarint(mOut.Reserve(kMaxVarintSize + 1), FieldTag(field, kLengthDelimited));
      mOut.Advance(at + 1);
      lengthAt = mOut.size() - 1;
    } else {
      Tag(field, kLengthDelimited);
      lengthAt = mOut.size();
      mOut.push_back('\0');
    }
    write();
    const size_t length = mOut.size() - lengthAt - 1;
    if (length < 0x80) {
      mOut[lengthAt] = static_cast<char>(length);
      return;
    }
    char bytes[kMaxVarintSize];
    mOut.replace(lengthAt, 1, bytes, static_cast<size_t>(PutVarint(bytes, length) - bytes));
  }
  // One entry of a map<string, google.protobuf.Any> field.
  void AnyEntry(uint32_t field, std::string_view key, std::string_view typeUrl, std::string_view value) {
    Message(field, [&] {
      String(kMapKeyField, key);
      Message(kMapValueField, [&] {
        StringIfAny(kAnyTypeUrlField, typeUrl);
        StringIfAny(kAnyValueField, value);
      });
    });
  }
  // An empty message that is set.
  void EmptyMessage(uint32_t field) {
    Tag(field, kLengthDelimited);
    mOut.push_back('\0');
  }

  static constexpr uint32_t kVarint = 0;
  static constexpr uint32_t kLengthDelimited = 2;

private:
  std::conditional_t<kByPointer, WireBuffer, Buffer&> mOut;
};

using WireWriter = BasicWireWriter<std::string>;
using BufferWriter = BasicWireWriter<WireBuffer>;  // holds its buffer

// The length a varint of value takes.
inline size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// What a length-delimited field of size bytes takes, its tag and length
// included.
inline size_t DelimitedFieldSize(uint32_t field, size_t size) {
  return VarintSize(FieldTag(field, WireWriter::kLengthDelimited)) + VarintSize(size) + size;
}

// Where a field numbered field goes among the top-level fields of the
// serialized message: before the first with a greater number. The message
// must hold no field of that number already.
size_t FieldInsertionPoint(std::string_view serialized, uint32_t field);

}  // namespace ADS
}  // namespace QuillProxy
