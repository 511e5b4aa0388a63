// Protocol buffer wire bytes written straight into a string, for the
// resources that run to tens of thousands of entries: building them as
// messages first costs several times their serialization. What is written
// must equal the deterministic serialization of the same message: fields in
// field-number order, map entries by key, and only the fields the message
// would hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

class WireWriter {
public:
  explicit WireWriter(std::string& out) : mOut(out) {}

  std::string& Out() { return mOut; }

  void Varint(uint64_t value) {
    char bytes[10];
    size_t size = 0;
    while (value >= 0x80) {
      bytes[size++] = static_cast<char>(value | 0x80);
      value >>= 7;
    }
    bytes[size++] = static_cast<char>(value);
    mOut.append(bytes, size);
  }
  void Tag(uint32_t field, uint32_t wireType) { Varint((static_cast<uint64_t>(field) << 3) | wireType); }

  // A string or bytes field that is set, also when empty (a oneof member,
  // a map key).
  void String(uint32_t field, std::string_view text) {
    Tag(field, kLengthDelimited);
    Varint(text.size());
    mOut.append(text.data(), text.size());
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
    Tag(field, kLengthDelimited);
    const size_t lengthAt = mOut.size();
    mOut.push_back('\0');  // most messages are short: one length byte
    write();
    const size_t length = mOut.size() - lengthAt - 1;
    if (length < 0x80) {
      mOut[lengthAt] = static_cast<char>(length);
      return;
    }
    char bytes[10];
    size_t size = 0;
    for (uint64_t value = length; value != 0 || size == 0; value >>= 7) {
      bytes[size++] = static_cast<char>((value & 0x7f) | (value >= 0x80 ? 0x80 : 0));
    }
    mOut.replace(lengthAt, 1, bytes, size);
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
  std::string& mOut;
};

// The length a varint of value takes.
inline size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Where a field numbered field goes among the top-level fields of the
// serialized message: before the first with a greater number. The message
// must hold no field of that number already.
size_t FieldInsertionPoint(std::string_view serialized, uint32_t field);

}  // namespace ADS
}  // namespace QuillProxy
