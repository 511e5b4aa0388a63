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

constexpr size_t kParseStackBytes = 1024;

// Forwards the parse to the document, refusing nesting past the cap.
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
  bool String(const char* str, rapidjson::SizeType length, bool copy) { return mDocument.String(str, length, copy); }
  bool Key(const char* str, rapidjson::SizeType length, bool copy) { return mDocument.Key(str, length, copy); }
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

  bool TooDeep() const { return mDepth > kMaxJsonDepth; }

private:
  bool Enter() { return ++mDepth <= kMaxJsonDepth; }

  rapidjson::Document& mDocument;
  size_t mDepth = 0;
};

// Parses into the document it is handed (rapidjson's Populate hook).
class SafeParse {
public:
  explicit SafeParse(std::string_view text) : mText(text) {}

  bool operator()(rapidjson::Document& document) {
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    rapidjson::MemoryStream memory(mText.data(), mText.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    rapidjson::Reader reader;
    DepthLimitedHandler handler(document);
    mResult = reader.Parse<kFlags>(stream, handler);
    mTooDeep = handler.TooDeep();
    return !mResult.IsError();
  }

  const rapidjson::ParseResult& Result() const { return mResult; }
  bool TooDeep() const { return mTooDeep; }

private:
  std::string_view mText;
  rapidjson::ParseResult mResult;
  bool mTooDeep = false;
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
  rapidjson::Document parsed(nullptr, kParseStackBytes);
  SafeParse parse(text);
  parsed.Populate(parse);
  const rapidjson::ParseResult& result = parse.Result();
  if (result.IsError()) {
    error.reason = parse.TooDeep() ? "Document nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                                   : rapidjson::GetParseError_En(result.Code());
    error.offset = result.Offset();
    return false;
  }
  document.Swap(parsed);
  return true;
}

void FromJsonLog::Write(const std::string& detail) const {
  std::string line;
  line.reserve(detail.size() + mTag.size() + 28);
  line.append("[Quillproxy FromJson ").append(mTag).append(" REST] ").append(detail);
  mLogger->Write(Ombrix::Logging::kError, line);
}

bool ReadString(const FromJsonLog& log, std::string_view key, const JsonValue& value, std::string& out) {
  if (!value.IsString()) {
    return log.InvalidType(key);
  }
  out.assign(TextOf(value));
  return true;
}

bool ReadIntegerBits(const FromJsonLog& log, std::string_view key, const JsonValue& value, uint64_t& out) {
  if (value.IsInt64()) {
    out = static_cast<uint64_t>(value.GetInt64());
    return true;
  }
  if (value.IsUint64()) {
    out = value.GetUint64();
    return true;
  }
  return log.InvalidType(key);
}

bool IsDurationInRange(Seconds duration) { return duration.count() >= 0 && duration.count() <= kMaxDurationSeconds; }

bool IsDurationInRange(Milliseconds duration) {
  return duration.count() >= 0 && duration.count() / 1000 <= kMaxDurationSeconds;
}

bool TlsVersionFromName(std::string_view name, TlsProtocolVersion& out) {
  const auto index = IndexOfName(TlsVersionNames, name);
  if (!index) {
    return false;
  }
  out = static_cast<TlsProtocolVersion>(*index);
  return true;
}

ConnectionSourceType SourceTypeFromName(std::string_view name) {
  if (name == "ANY") {
    return ConnectionSourceType::ANY;
  }
  if (name == "LOCAL" || name == "SAME") {
    return ConnectionSourceType::LOCAL;
  }
  return ConnectionSourceType::EXTERNAL;
}

const char* SourceTypeName(ConnectionSourceType type) {
  return static_cast<size_t>(type) < 3 ? SourceTypeNames[static_cast<size_t>(type)] : "EXTERNAL";
}

LbPolicy LbPolicyFromName(std::string_view name) {
  const auto index = IndexOfName(LbPolicyNames, name);
  // Only the policies the proxy takes by name; the rest is the system's own.
  if (index && *index <= static_cast<size_t>(LbPolicy::CLUSTER_PROVIDED)) {
    return static_cast<LbPolicy>(*index);
  }
  return LbPolicy::KORVAN_FIFO;
}

const char* LbPolicyName(LbPolicy policy) {
  return NameOf(LbPolicyNames, policy, "KORVAN_FIFO");
}

void JsonWriter::Text(std::string_view text) {
  const size_t end = text.find('\0');
  const std::string_view shown = end == std::string_view::npos ? text : text.substr(0, end);
  String(shown.data(), static_cast<rapidjson::SizeType>(shown.size()));
}

bool AddressFromJson(const Logger* logger, const JsonValue& json, Address& out) {
  const FromJsonLog log(logger, "address");
  bool socket = false;
  bool pipe = false;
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
  if (socket == pipe) {
    return log.Fail("Invalid address, socket_address and pipe are both set!");
  }
  return true;
}

bool SocketAddressFromJson(const Logger* logger, const JsonValue& json, SocketAddress& out) {
  const FromJsonLog log(logger, "socket_address");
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
  if (json.IsInt64() || json.IsUint64()) {
    out = Seconds(json.IsInt64() ? json.GetInt64() : static_cast<int64_t>(json.GetUint64()));
    return true;
  }
  if (json.IsString()) {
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
  LogPlain(logger, "Quillproxy, SecondsDurationFromJson failed, invalid json type " +
                       std::to_string(static_cast<int>(json.GetType())));
  return false;
}

bool MilllisecondsDurationFromJson(const Logger* logger, const JsonValue& json, std::optional<Milliseconds>& out) {
  if (json.IsInt64() || json.IsUint64()) {
    out = Milliseconds(json.IsInt64() ? json.GetInt64() : static_cast<int64_t>(json.GetUint64()));
    return true;
  }
  if (!json.IsString()) {
    LogPlain(logger, "Quillproxy, MillissecondsDurationFromJson failed, invalid json type " +
                         std::to_string(static_cast<int>(json.GetType())));
    return false;
  }
  std::string_view text = TextOf(json);
  const std::string_view trimmed = TrimSpacesAndTabs(text);
  if (!trimmed.empty()) {
    while (IsSpaceOrTab(text.front())) text.remove_prefix(1);
  }
  size_t digitsEnd = 0;
  while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ++digitsEnd;
  if (digitsEnd < text.size()) {
    const std::string_view rest = text.substr(digitsEnd);
    const std::string_view unit = TrimSpacesAndTabs(rest);
    if (unit != "ms") {
      LogPlain(logger, "Quillproxy, MilllisecondsDurationFromJson, not supported time dimension '" +
                           std::string(unit.empty() ? rest : unit) + "'");
      return false;
    }
  }
  int64_t value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + digitsEnd, value);
  if (ec != std::errc()) {
    const int code = static_cast<int>(ec);
    LogPlain(logger, "Quillproxy, MilllisecondsDurationFromJson, invalid duration string '" +
                         std::string(text.substr(static_cast<size_t>(stop - text.data()))) +
                         "' ec=" + std::to_string(code) + ", '" + std::strerror(code) + "'");
    return false;
  }
  out = Milliseconds(value);
  return true;
}

void SecondsDurationToJson(JsonWriter& writer, Seconds duration) { writer.Text(DurationText(duration.count(), "s")); }

void MillisecondsDurationToJson(JsonWriter& writer, Milliseconds duration) {
  writer.Text(DurationText(duration.count(), "ms"));
}

void MillisecondsAsSecondsToJson(JsonWriter& writer, Milliseconds duration) {
  const int64_t count = duration.count();
  const bool negative = count < 0;
  // Through unsigned so the most negative count has a magnitude too.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / 1000);
  if (const uint64_t fraction = magnitude % 1000; fraction != 0) {
    std::string digits = std::to_string(fraction);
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
    writer.Text(text);
  }
  writer.EndArray();
}

}  // namespace Json
}  // namespace QuillProxy
