/*
 * Shared pieces that the JSON readers and writers build on: a guarded parse, logging tagged by
 * reader, typed member reads, enum names, UTF-8 repair for written text, addresses, durations and
 * string arrays. ParseJson runs rapidjson's iterative reader through a handler that refuses
 * nesting past kMaxJsonDepth and unpaired surrogate escapes, and it hands the document over only
 * on success. Writers send strings through JsonWriter::Text, which cuts them at a NUL and replaces
 * bytes that are not valid UTF-8, so written strings stay ones the parse accepts. Durations are
 * read from integers or strings and written as strings with a unit suffix.
 */
#include "apps/quillproxy/rest/json/jsonConventions.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/encodedstream.h>

namespace QuillProxy {
namespace Json {

using namespace Ombrix::Http;

namespace {

// The initial capacity of the parse stack of the scratch document in ParseJson; rapidjson grows it
// as needed.
constexpr size_t kParseStackBytes = 1024;

// Whether decoded UTF-8 holds a UTF-16 surrogate (ED A0..BF ..). The parse
// validates raw bytes, so one can only come from an unpaired \uDC00-\uDFFF
// escape, which the parser itself lets through as three bytes.
bool HoldsSurrogate(const char* text, size_t length) {
  const char* end = text + length;
  for (const char* at = text; at < end;) {
    const void* found = std::memchr(at, 0xED, static_cast<size_t>(end - at));
    if (found == nullptr) {
      return false;
    }
    at = static_cast<const char*>(found) + 1;
    if (at < end && static_cast<unsigned char>(*at) >= 0xA0) {
      return true;
    }
  }
  return false;
}

// Forwards the parse to the document, refusing nesting past the cap and
// unpaired surrogate escapes.
class DepthLimitedHandler {
public:
  explicit DepthLimitedHandler(rapidjson::Document& document) : mDocument(document) {}

  bool Null() { return mDocument.Null(); }
  bool Bool(bool b) { return mDocument.Bool(b); }
  bool Int(int i) { return mDocument.Int(i); }
  bool Uint(unsigned i) { return mDocument.Uint(i); }
  bool Int64(int64_t i) { return mDocument.Int64(i); }
  bool Uint64(uint64_t i) { return mDocument.Uint64(i); }
  bool Double(double d) { return mDocument.Double(d); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
    return mDocument.RawNumber(str, length, copy);
  }
  bool String(const char* str, rapidjson::SizeType length, bool copy) {
    return Text(str, length) && mDocument.String(str, length, copy);
  }
  bool Key(const char* str, rapidjson::SizeType length, bool copy) {
    return Text(str, length) && mDocument.Key(str, length, copy);
  }
  // Depth rises on every start and falls on every end. Enter counts even the refused level, so
  // mDepth stays past the cap and TooDeep can report it after the reader stops.
  bool StartObject() { return Enter() && mDocument.StartObject(); }
  bool EndObject(rapidjson::SizeType count) {
    --mDepth;
    return mDocument.EndObject(count);
  }
  bool StartArray() { return Enter() && mDocument.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --mDepth;
    return mDocument.EndArray(count);
  }

  // Read after the parse. A handler that returns false makes rapidjson end with a generic
  // termination error, and these flags let SafeParse::Reason name the real cause.
  bool TooDeep() const { return mDepth > kMaxJsonDepth; }
  bool LoneSurrogate() const { return mLoneSurrogate; }

private:
  bool Enter() { return ++mDepth <= kMaxJsonDepth; }
  bool Text(const char* str, rapidjson::SizeType length) {
    // Overwritten for each string, but the parse stops at the first string that sets it, so the
    // flag still holds afterwards.
    mLoneSurrogate = HoldsSurrogate(str, length);
    return !mLoneSurrogate;
  }

  rapidjson::Document& mDocument;
  size_t mDepth = 0;
  bool mLoneSurrogate = false;
};

// Parses into the document it is handed (rapidjson's Populate hook).
class SafeParse {
public:
  explicit SafeParse(std::string_view text) : mText(text) {}

  bool operator()(rapidjson::Document& document) {
    // Iterative parsing keeps nesting off the call stack, and encoding validation refuses raw
    // bytes that are not UTF-8.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    rapidjson::MemoryStream memory(mText.data(), mText.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    rapidjson::Reader reader;
    DepthLimitedHandler handler(document);
    mResult = reader.Parse<kFlags>(stream, handler);
    mTooDeep = handler.TooDeep();
    mLoneSurrogate = handler.LoneSurrogate();
    // Populate uses this result to decide whether the document takes the parsed value.
    return !mResult.IsError();
  }

  const rapidjson::ParseResult& Result() const { return mResult; }
  // Why the handler stopped the parse, when it did.
  std::string Reason() const {
    // The handler's causes are checked first, since rapidjson records only a termination for them.
    if (mTooDeep) {
      return "Document nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    }
    if (mLoneSurrogate) {
      return "Unpaired UTF-16 surrogate escape in a string";
    }
    return rapidjson::GetParseError_En(mResult.Code());
  }

private:
  std::string_view mText;
  rapidjson::ParseResult mResult;
  bool mTooDeep = false;
  bool mLoneSurrogate = false;
};

std::string DurationText(int64_t count, const char* suffix) { return std::to_string(count) + suffix; }

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

void LogPlain(const Logger* logger, const std::string& line) {
  if (logger != nullptr && logger->IsEnabled(Ombrix::Logging::kError)) {
    logger->Write(Ombrix::Logging::kError, line);
  }
}

}  // namespace

bool ParseJson(std::string_view text, rapidjson::Document& document, JsonParseError& error) {
  // A scratch document. The caller's document is swapped with it only on success, so on failure
  // the caller's keeps its earlier content.
  rapidjson::Document parsed(nullptr, kParseStackBytes);
  SafeParse parse(text);
  parsed.Populate(parse);
  const rapidjson::ParseResult& result = parse.Result();
  if (result.IsError()) {
    error.reason = parse.Reason();
    // offset is the byte position rapidjson reports for the error.
    error.offset = result.Offset();
    return false;
  }
  document.Swap(parsed);
  return true;
}

void FromJsonLog::Write(const std::string& detail) const {
  std::string line;
  // 28 is the fixed text: 21 characters for "[Quillproxy FromJson " and 7 for " REST] ".
  line.reserve(detail.size() + mTag.size() + 28);
  line.append("[Quillproxy FromJson ").append(mTag).append(" REST] ").append(detail);
  mLogger->Write(Ombrix::Logging::kError, line);
}

bool ReadString(const FromJsonLog& log, std::string_view key, const JsonValue& value, std::string& out) {
  // On a non-string, out keeps its earlier value.
  if (!value.IsString()) {
    return log.InvalidType(key);
  }
  out.assign(TextOf(value));
  return true;
}

bool ReadInteger32Bits(const FromJsonLog& log, std::string_view key, const JsonValue& value, uint32_t& out) {
  // Negative values from -2147483648 to -1 keep their 32-bit pattern, so -1 becomes 4294967295 and
  // -2147483648 becomes 2147483648. Non-negative values go through ReadInteger, and -2147483649 is
  // out of range.
  if (value.IsInt64() && value.GetInt64() < 0) {
    const int64_t read = value.GetInt64();
    if (!FitsIn<int32_t>(read)) {
      return log.OutOfRange(key, std::to_string(read));
    }
    out = static_cast<uint32_t>(static_cast<int32_t>(read));
    return true;
  }
  return ReadInteger(log, key, value, out);
}

bool IsDurationInRange(Seconds duration) { return duration.count() >= 0 && duration.count() <= kMaxDurationSeconds; }

bool IsDurationInRange(Milliseconds duration) {
  // Integer division truncates, so up to 999 ms past kMaxDurationSeconds seconds still passes,
  // while a negative count never does.
  return duration.count() >= 0 && duration.count() / 1000 <= kMaxDurationSeconds;
}

bool TlsVersionFromName(std::string_view name, TlsProtocolVersion& out) {
  const auto index = IndexOfName(TlsVersionNames, name);
  if (!index) {
    return false;
  }
  // The enumerator is the name's index in TlsVersionNames; an unknown name leaves out unchanged.
  out = static_cast<TlsProtocolVersion>(*index);
  return true;
}

ConnectionSourceType SourceTypeFromName(std::string_view name) {
  // SAME is taken as LOCAL, and any other name, including an empty or unknown one, becomes
  // EXTERNAL.
  if (name == "ANY") {
    return ConnectionSourceType::ANY;
  }
  if (name == "LOCAL" || name == "SAME") {
    return ConnectionSourceType::LOCAL;
  }
  return ConnectionSourceType::EXTERNAL;
}

const char* SourceTypeName(ConnectionSourceType type) {
  // Only the first three values are looked up, and any other value is named EXTERNAL.
  return static_cast<size_t>(type) < 3 ? SourceTypeNames[static_cast<size_t>(type)] : "EXTERNAL";
}

LbPolicy LbPolicyFromName(std::string_view name) {
  const auto index = IndexOfName(LbPolicyNames, name);
  // Only the policies the proxy takes by name; the rest is the system's own.
  if (index && *index <= static_cast<size_t>(LbPolicy::CLUSTER_PROVIDED)) {
    return static_cast<LbPolicy>(*index);
  }
  // Unknown names and indices past CLUSTER_PROVIDED both fall back to KORVAN_FIFO.
  return LbPolicy::KORVAN_FIFO;
}

const char* LbPolicyName(LbPolicy policy) {
  return NameOf(LbPolicyNames, policy, "KORVAN_FIFO");
}

// Returns the length of the longest valid prefix, stopping at the first bad lead byte or
// incomplete sequence. The leads C0, C1 and F5..FF, and bare continuation bytes, give a length of
// 0. For "a\xC3", the C3 lacks its continuation byte, so the result is 1.
size_t ValidUtf8Length(std::string_view text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](size_t i, unsigned char low, unsigned char high) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = continuation(i + 1, 0x80, 0xBF) ? 2 : 0;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
      const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
      length = continuation(i + 1, low, high) && continuation(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      // Nothing above U+10FFFF.
      const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
      length = continuation(i + 1, low, high) && continuation(i + 2, 0x80, 0xBF) && continuation(i + 3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    if (length == 0) {
      return i;
    }
    i += length;
  }
  return i;
}

// Each stop replaces exactly one byte with U+FFFD and resumes after it. "a\xFFb" becomes a,
// U+FFFD, b, and a cut-off three-byte sequence E2 82 gives two replacements, one for each byte.
std::string ToValidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    const size_t length = ValidUtf8Length(text);
    valid.append(text.substr(0, length));
    if (length == text.size()) {
      break;
    }
    valid.append(kReplacement);
    text.remove_prefix(length + 1);
  }
  return valid;
}

void JsonWriter::Text(std::string_view text) {
  // The text stops at the first NUL, so "ab\0cd" is written as "ab".
  const size_t end = text.find('\0');
  const std::string_view shown = end == std::string_view::npos ? text : text.substr(0, end);
  // The shared parse refuses what is not UTF-8, so such a text is written
  // with replacement characters rather than as a document no reader takes.
  if (ValidUtf8Length(shown) == shown.size()) {
    String(shown.data(), static_cast<rapidjson::SizeType>(shown.size()));
  } else {
    const std::string valid = ToValidUtf8(shown);
    String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
  }
}

bool AddressFromJson(const Logger* logger, const JsonValue& json, Address& out) {
  const FromJsonLog log(logger, "address");
  bool socket = false;
  bool pipe = false;
  // A repeated member is parsed again and replaces out; unknown members are ignored.
  const bool walked = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "socket_address") {
      SocketAddress address;
      if (!SocketAddressFromJson(logger, value, address)) {
        return false;
      }
      socket = true;
      out = std::move(address);
    } else if (key == "pipe") {
      PipeAddress address;
      // An empty path fails without a line.
      if (!ReadString(log, key, value, address.path) || address.path.empty()) {
        return false;
      }
      pipe = true;
      out = std::move(address);
    }
    return true;
  });
  if (!walked) {
    return false;
  }
  // Equal flags cover both cases: both members given, and neither given.
  if (socket == pipe) {
    return log.Fail("Invalid address, socket_address and pipe are both set!");
  }
  return true;
}

bool SocketAddressFromJson(const Logger* logger, const JsonValue& json, SocketAddress& out) {
  const FromJsonLog log(logger, "socket_address");
  // The checks below see out as the caller passed it, so they catch a missing member only when out
  // starts empty; AddressFromJson passes a fresh one. Unknown members are ignored.
  const bool walked = WalkObject(log, json, [&](std::string_view key, const JsonValue& value) {
    if (key == "address") {
      return ReadString(log, key, value, out.address);
    }
    if (key == "port_value") {
      return ReadInteger(log, key, value, out.port_value);
    }
    return true;
  });
  if (!walked) {
    return false;
  }
  // The empty and zero checks come before the range check, so a port_value of 0 gives the generic
  // line and 70000 gives the out-of-range one.
  if (out.address.empty() || out.port_value == 0) {
    return log.Fail("Invalid socket_address object");
  }
  if (out.port_value > 65535) {
    return log.OutOfRange("port_value", std::to_string(out.port_value));
  }
  return true;
}

void SocketAddressToJson(JsonWriter& writer, const SocketAddress& address) {
  writer.StartObject();
  writer.Member("address", address.address);
  writer.Key("port_value");
  writer.Uint(address.port_value);
  writer.EndObject();
}

void AddressToJson(JsonWriter& writer, const Address& address) {
  writer.StartObject();
  if (const auto* socket = std::get_if<SocketAddress>(&address)) {
    writer.Key("socket_address");
    SocketAddressToJson(writer, *socket);
  } else {
    writer.Member("pipe", std::get<PipeAddress>(address).path);
  }
  writer.EndObject();
}

bool SecondsDurationFromJson(const Logger* logger, const JsonValue& json, std::optional<Seconds>& out) {
  // Integers keep their sign and size with no range check; only strings are bounded to the 32-bit
  // signed range.
  if (json.IsInt64()) {
    out = Seconds(json.GetInt64());
    return true;
  }
  if (json.IsUint64()) {
    // Past the signed 64-bit count: never wrapped into a negative one.
    LogPlain(logger, "Quillproxy, SecondsDurationFromJson, out of range");
    return false;
  }
  if (json.IsString()) {
    // strtoll skips leading whitespace and stops at the first non-digit, so "30s" reads as 30 and
    // "12abc" as 12. Only text with no number at all is invalid.
    const std::string text(TextOf(json));
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) {
      LogPlain(logger, "Quillproxy, SecondsDurationFromJson, invalid duration string");
    } else if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      LogPlain(logger, "Quillproxy, SecondsDurationFromJson, out of range");
    } else {
      out = Seconds(static_cast<int64_t>(value));
      return true;
    }
  }
  // The number logged is rapidjson's Type code, for example 6 for a fractional number such as 1.5.
  LogPlain(logger, "Quillproxy, SecondsDurationFromJson failed, invalid json type " +
                       std::to_string(static_cast<int>(json.GetType())));
  return false;
}

bool MilllisecondsDurationFromJson(const Logger* logger, const JsonValue& json, std::optional<Milliseconds>& out) {
  // Integers are taken with any sign, but strings only as unsigned digits with an optional ms
  // unit.
  if (json.IsInt64()) {
    out = Milliseconds(json.GetInt64());
    return true;
  }
  if (json.IsUint64()) {
    LogPlain(logger, "Quillproxy, MilllisecondsDurationFromJson, out of range");
    return false;
  }
  if (!json.IsString()) {
    LogPlain(logger, "Quillproxy, MillissecondsDurationFromJson failed, invalid json type " +
                         std::to_string(static_cast<int>(json.GetType())));
    return false;
  }
  std::string_view text = TextOf(json);
  const std::string_view trimmed = TrimSpacesAndTabs(text);
  // Leading spaces and tabs are dropped only when something else follows, so the loop never calls
  // front() on an emptied view.
  if (!trimmed.empty()) {
    while (IsSpaceOrTab(text.front())) text.remove_prefix(1);
  }
  size_t digitsEnd = 0;
  while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ++digitsEnd;
  // Anything after the digits must trim to "ms". " 250 ms " reads as 250, while "1.5ms" and "-5"
  // fail and log their rest. A blank string logs the untrimmed rest.
  if (digitsEnd < text.size()) {
    const std::string_view rest = text.substr(digitsEnd);
    const std::string_view unit = TrimSpacesAndTabs(rest);
    if (unit != "ms") {
      LogPlain(logger, "Quillproxy, MilllisecondsDurationFromJson, not supported time dimension '" +
                           Ombrix::StringUtil::LogSafe(unit.empty() ? rest : unit) + "'");
      return false;
    }
  }
  int64_t value = 0;
  // No digits, as in "ms" or "", gives invalid_argument, and more than int64_t holds gives
  // result_out_of_range. The errc is an errno value, so strerror can name it.
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + digitsEnd, value);
  if (ec != std::errc()) {
    const int code = static_cast<int>(ec);
    LogPlain(logger, "Quillproxy, MilllisecondsDurationFromJson, invalid duration string '" +
                         Ombrix::StringUtil::LogSafe(text.substr(static_cast<size_t>(stop - text.data()))) +
                         "' ec=" + std::to_string(code) + ", '" + std::strerror(code) + "'");
    return false;
  }
  out = Milliseconds(value);
  return true;
}

// For example, 30 seconds is written as "30s", and 250 milliseconds is written by the next
// function as "250ms".
void SecondsDurationToJson(JsonWriter& writer, Seconds duration) { writer.Text(DurationText(duration.count(), "s")); }

void MillisecondsDurationToJson(JsonWriter& writer, Milliseconds duration) {
  writer.Text(DurationText(duration.count(), "ms"));
}

// Writes seconds with a trimmed three-digit fraction: 1500 gives "1.5s", 1050 "1.05s", 1005
// "1.005s", 3000 "3s" and -250 "-0.25s".
void MillisecondsAsSecondsToJson(JsonWriter& writer, Milliseconds duration) {
  const int64_t count = duration.count();
  const bool negative = count < 0;
  // Through unsigned so the most negative count has a magnitude too.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / 1000);
  if (const uint64_t fraction = magnitude % 1000; fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Pads to three digits before trimming trailing zeros, so 50 becomes "050" and then "05".
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  writer.Text(text + "s");
}

bool StringsFromJson(const Logger* logger, const JsonValue& json, std::vector<std::string>& out) {
  const FromJsonLog log(logger, "strings");
  if (!json.IsArray()) {
    return log.NotAnArray();
  }
  // When the array fails, the elements before the first non-string stay appended to out, which is
  // never cleared.
  for (const auto& element : json.GetArray()) {
    std::string text;
    if (!ReadString(log, "strings", element, text)) {
      return false;
    }
    out.push_back(std::move(text));
  }
  return true;
}

void StringsToJson(JsonWriter& writer, const std::vector<std::string>& strings) {
  writer.StartArray();
  for (const auto& text : strings) {
    // Goes through Text, so each string is cut at a NUL and repaired to valid UTF-8.
    writer.Text(text);
  }
  writer.EndArray();
}

}  // namespace Json
}  // namespace QuillProxy
