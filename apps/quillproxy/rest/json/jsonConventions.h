// What every converter between the configuration records and their JSON form
// shares: the one safe parse, the failure lines, the typed member reads, the
// name tables, addresses, durations, lists of strings and the compact writer.
//
// A reader takes the logger, a read-only value and the record to fill; it
// returns false after logging why (the record may then be half written and
// is to be dropped). A writer cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ombrix/http/basicRecords.h"
#include "ombrix/http/listenerRecords.h"
#include "ombrix/logging.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {
namespace Json {

using Logger = Ombrix::Logging::Logger;
using JsonValue = rapidjson::Value;

// Parsing.

// Deeper documents are refused: nothing the configuration holds nests near
// this, and it bounds every reader's recursion.
inline constexpr size_t kMaxJsonDepth = 64;

struct JsonParseError {
  std::string reason;
  size_t offset = 0;
};

// Parses text as one JSON document for every caller (request bodies and the
// persisted file). The parse keeps a constant call depth whatever the input,
// refuses documents nested deeper than kMaxJsonDepth, text that is not
// valid UTF-8 and \u escapes of a lone UTF-16 surrogate (no peer could
// carry such a string). On failure document is left as it was.
bool ParseJson(std::string_view text, rapidjson::Document& document, JsonParseError& error);

// Failure lines.

// A converter's failure lines: level 3, "[Quillproxy FromJson <tag> REST] ".
class FromJsonLog {
public:
  FromJsonLog(const Logger* logger, std::string_view tag) : mLogger(logger), mTag(tag) {}

  // Logs the detail (positional "%1".. arguments) and returns false. Every
  // text argument is client text (a key, a refused value) and goes through
  // LogSafe, so no member name can break or forge a line.
  template <class... Args>
  bool Fail(std::string_view detail, const Args&... args) const {
    if (mLogger != nullptr && mLogger->IsEnabled(Ombrix::Logging::kError)) {
      Write(Ombrix::Logging::ASPrintInternal(detail, Safe(args)...));
    }
    return false;
  }

  bool NotAnObject() const { return Fail("json is not an object"); }
  bool NotAnArray() const { return Fail("json is not an array"); }
  // A member of the wrong JSON type.
  bool InvalidType(std::string_view key) const { return Fail("Invalid type of \"%1\"", key); }
  // A value the proxy would refuse.
  bool OutOfRange(std::string_view key, std::string_view value) const {
    return Fail("Value of \"%1\" out of range: %2", key, value);
  }
  // A key the converter does not know; reading goes on.
  void NotParsed(std::string_view key) const { Fail("Value \"%1\" not parsed", key); }

  const Logger* GetLogger() const { return mLogger; }

private:
  template <class T>
  static auto Safe(const T& argument) {
    if constexpr (std::is_arithmetic_v<T>) {
      return argument;
    } else {
      return Ombrix::StringUtil::LogSafe(std::string_view(argument));
    }
  }

  void Write(const std::string& detail) const;

  const Logger* mLogger;
  std::string_view mTag;
};

// Typed member reads. Every read tests the JSON type first; a value of
// another type fails with InvalidType(key).

// A string or key up to its first NUL character.
inline std::string_view TextOf(const JsonValue& value) { return std::string_view(value.GetString()); }
inline std::string_view KeyOf(const JsonValue::Member& member) { return TextOf(member.name); }

bool ReadString(const FromJsonLog& log, std::string_view key, const JsonValue& value, std::string& out);

// Whether an integer as read fits T; tested before any cut, so no number
// wraps into a field's range.
template <class T, class V>
constexpr bool FitsIn(V value) {
  static_assert(std::is_integral_v<T> && std::is_integral_v<V>, "integers only");
  if constexpr (std::is_signed_v<V>) {
    if (value < 0) {
      return std::is_signed_v<T> && static_cast<int64_t>(value) >= static_cast<int64_t>(std::numeric_limits<T>::min());
    }
  }
  return static_cast<uint64_t>(value) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
}

// A JSON integer (-2^63 to 2^64-1) that fits T; one outside T's range fails
// with OutOfRange(key, the value as read), anything else with InvalidType.
template <class T>
bool ReadInteger(const FromJsonLog& log, std::string_view key, const JsonValue& value, T& out) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integers only");
  if (value.IsInt64()) {
    const int64_t read = value.GetInt64();
    if (!FitsIn<T>(read)) {
      return log.OutOfRange(key, std::to_string(read));
    }
    out = static_cast<T>(read);
    return true;
  }
  if (value.IsUint64()) {
    const uint64_t read = value.GetUint64();
    if (!FitsIn<T>(read)) {
      return log.OutOfRange(key, std::to_string(read));
    }
    out = static_cast<T>(read);
    return true;
  }
  return log.InvalidType(key);
}

// A 32-bit field that the writers give as a signed number: -2^31 to 2^32-1,
// a negative one taken as its two's complement (-1 is 4294967295).
bool ReadInteger32Bits(const FromJsonLog& log, std::string_view key, const JsonValue& value, uint32_t& out);
template <class T>
bool ReadInteger(const FromJsonLog& log, std::string_view key, const JsonValue& value, std::optional<T>& out) {
  T read{};
  if (!ReadInteger(log, key, value, read)) {
    return false;
  }
  out = read;
  return true;
}

// The object walk every object reader makes: anything but an object fails
// with "json is not an object"; then each member, in document order, goes to
// read(key, value), where the converter tests its keys in table order (a
// repeated key is simply read again). The first false ends the walk.
template <class ReadMember>
bool WalkObject(const FromJsonLog& log, const JsonValue& json, ReadMember&& read) {
  if (!json.IsObject()) {
    return log.NotAnObject();
  }
  for (const auto& member : json.GetObject()) {
    if (!read(KeyOf(member), member.value)) {
      return false;
    }
  }
  return true;
}

// A document's member by key, for the readers that look one up: every
// member named key goes to read(value) in document order, so a repeated key
// is read again into what the first filled, as inside any object. Sets
// found when there was one; false at the first read that fails.
template <class ReadMember>
bool ReadEachMember(const JsonValue& json, std::string_view key, bool& found, ReadMember&& read) {
  found = false;
  if (!json.IsObject()) {
    return true;
  }
  for (const auto& member : json.GetObject()) {
    if (KeyOf(member) == key) {
      found = true;
      if (!read(member.value)) {
        return false;
      }
    }
  }
  return true;
}

// True only for the literal true; anything else reads as false.
inline bool ReadBoolean(const JsonValue& value) { return value.IsTrue(); }

// Durations in the range the proxy's duration type holds: 0 to this many
// seconds (negative ones it refuses, larger ones it cannot hold).
inline constexpr int64_t kMaxDurationSeconds = 315576000000;
bool IsDurationInRange(Ombrix::Http::Seconds duration);
bool IsDurationInRange(Ombrix::Http::Milliseconds duration);

// Name tables. The index is the model value; each ends with an empty entry,
// which ends IsOneOf. An entry may be empty inside a table for a value
// without a name.
inline constexpr const char* LbPolicyNames[] = {"ROUND_ROBIN", "LEAST_REQUEST", "RING_HASH",
                                                "RANDOM",      "",              "MAGLEV",
                                                "CLUSTER_PROVIDED", "LOAD_BALANCING_POLICY_CONFIG", "KORVAN_FIFO",
                                                ""};
inline constexpr const char* DnsLookupFamilyNames[] = {"AUTO", "V4_ONLY", "V6_ONLY", ""};
inline constexpr const char* PriorityNames[] = {"DEFAULT", "HIGH", ""};
inline constexpr const char* SourceTypeNames[] = {"ANY", "LOCAL", "EXTERNAL", "SAME", "DISTINCT", ""};
inline constexpr const char* CodecTypeNames[] = {"AUTO", "HTTP1", "HTTP2", ""};
inline constexpr const char* TlsVersionNames[] = {"TLS_AUTO", "TLSv1_0", "TLSv1_1", "TLSv1_2", "TLSv1_3", ""};
inline constexpr const char* RequireTlsNames[] = {"NONE", "EXTERNAL_ONLY", "ALL", ""};
inline constexpr const char* RedirectResponseCodeNames[] = {"MOVED_PERMANENTLY", "FOUND", ""};
inline constexpr const char* ConnectTunnelNames[] = {"DENY", "ORIGIN_CONNECT", "FORWARD", ""};
inline constexpr const char* ClusterTypeNames[] = {"STATIC", "STRICT_DNS", ""};

// Whether text is a name of the table, up to its first empty entry.
template <size_t N>
bool IsOneOf(const char* const (&table)[N], std::string_view text) {
  for (size_t i = 0; i < N && table[i][0] != '\0'; ++i) {
    if (text == table[i]) {
      return true;
    }
  }
  return false;
}

// The value a name stands for (its index), or nullopt; an empty text never
// matches.
template <size_t N>
std::optional<size_t> IndexOfName(const char* const (&table)[N], std::string_view text) {
  for (size_t i = 0; i + 1 < N; ++i) {
    if (table[i][0] != '\0' && text == table[i]) {
      return i;
    }
  }
  return std::nullopt;
}

// The name of a value, or fallback for a value without one; never reads past
// the table.
template <size_t N, class E>
const char* NameOf(const char* const (&table)[N], E value, const char* fallback) {
  const auto index = static_cast<size_t>(value);
  return index + 1 < N && table[index][0] != '\0' ? table[index] : fallback;
}

bool TlsVersionFromName(std::string_view name, Ombrix::Http::TlsProtocolVersion& out);
// "ANY" 0, "LOCAL" or "SAME" 1, anything else 2.
Ombrix::Http::ConnectionSourceType SourceTypeFromName(std::string_view name);
// "ANY", "LOCAL", "EXTERNAL".
const char* SourceTypeName(Ombrix::Http::ConnectionSourceType type);
// The policy a name reads as: unknown names are KORVAN_FIFO.
Ombrix::Http::LbPolicy LbPolicyFromName(std::string_view name);
const char* LbPolicyName(Ombrix::Http::LbPolicy policy);

// Writing.

// How many leading bytes of text are valid UTF-8 (RFC 3629: no surrogates,
// no overlong forms, nothing above U+10FFFF).
size_t ValidUtf8Length(std::string_view text);
// text with every byte that does not start a valid sequence replaced by
// U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Whether a writer includes inline private keys. The persisted file and the
// proxy's own form need them; answers to REST GETs must not show them.
enum class PrivateKeys { kWrite, kLeaveOutInline };

// The compact writer every converter writes with, carrying the private-key
// choice down to the TLS writers.
class JsonWriter : public rapidjson::Writer<rapidjson::StringBuffer> {
public:
  JsonWriter(rapidjson::StringBuffer& buffer, PrivateKeys privateKeys)
      : rapidjson::Writer<rapidjson::StringBuffer>(buffer), mPrivateKeys(privateKeys) {}

  bool WritesInlinePrivateKeys() const { return mPrivateKeys == PrivateKeys::kWrite; }

  // A text up to its first NUL character, as valid UTF-8 (see ToValidUtf8).
  void Text(std::string_view text);
  // Key and text in one.
  void Member(const char* key, std::string_view text) {
    Key(key);
    Text(text);
  }

private:
  PrivateKeys mPrivateKeys;
};

// Runs write over a fresh compact writer and returns the text.
template <class WriteFn>
std::string WriteJson(PrivateKeys privateKeys, WriteFn&& write) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer, privateKeys);
  write(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Addresses.

// {"socket_address": {...}} or {"pipe": path}, exactly one.
bool AddressFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::Address& out);
// {"address": text, "port_value": 1..65535}.
bool SocketAddressFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::SocketAddress& out);
void SocketAddressToJson(JsonWriter& writer, const Ombrix::Http::SocketAddress& address);
// The address object: {"socket_address": {...}} or {"pipe": path}.
void AddressToJson(JsonWriter& writer, const Ombrix::Http::Address& address);

// Durations.

// A number of seconds, or a string whose leading integer (32-bit) is read.
bool SecondsDurationFromJson(const Logger* logger, const JsonValue& json, std::optional<Ombrix::Http::Seconds>& out);
// A number of milliseconds, or a string of digits with an optional "ms".
bool MilllisecondsDurationFromJson(const Logger* logger, const JsonValue& json,
                                   std::optional<Ombrix::Http::Milliseconds>& out);
// "<count>s" and "<count>ms".
void SecondsDurationToJson(JsonWriter& writer, Ombrix::Http::Seconds duration);
void MillisecondsDurationToJson(JsonWriter& writer, Ombrix::Http::Milliseconds duration);
// Exact decimal seconds, "1.5s", "0.001s", "2s": the proxy reads fractions.
void MillisecondsAsSecondsToJson(JsonWriter& writer, Ombrix::Http::Milliseconds duration);

// Lists of strings: appends each element.
bool StringsFromJson(const Logger* logger, const JsonValue& json, std::vector<std::string>& out);
void StringsToJson(JsonWriter& writer, const std::vector<std::string>& strings);

}  // namespace Json
}  // namespace QuillProxy
