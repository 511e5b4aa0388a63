/*
 * Moves endpoint map files between three forms: text on disk, a list of Line objects (empty,
 * comment or endpoint), and the REST body {"file_content": [...]}. ClassifyEndpointsFile splits
 * text into lines and keeps those that classify, and EndpointsImageToJson writes them as the JSON
 * body. EndpointsImageFromJson checks a body element by element and builds lines from it.
 * EndpointsFileText renders lines back to map text, quoting tokens for the map tokenizer. Control
 * characters are refused in JSON string values and in file names, so one element cannot turn into
 * several map lines. Text that is sent back is made valid UTF-8, and names that are logged are
 * made printable.
 */
#include "apps/quillproxy/rest/endpointFileLines.h"

#include <algorithm>
#include <cstdio>

#include "apps/quillproxy/endpoints/mapping.h"
#include "apps/quillproxy/endpoints/mappingParser.h"
#include "apps/quillproxy/rest/json/jsonConventions.h"

namespace QuillProxy {
namespace Rest {

namespace {

constexpr std::string_view kFileNameSuffix = ".conf";
// What the map tokenizer takes for whitespace.
constexpr std::string_view kMapWhitespace = " \t\n\v\f\r";
// An endpoint line needs the first five tokens, and the thumbprint, at index 5, is optional.
constexpr size_t kMinImageTokens = 5;
constexpr size_t kFileTextReserve = 1024;

// Positions of the tokens on a map line, which are also the positions of their names in
// MemberNames.
enum TokenIndex : size_t { kUrl = 0, kType = 1, kData = 2, kHttpAction = 3, kHttpsAction = 4, kThumbprint = 5 };

// ASCII controls are the bytes below space plus DEL, so tab, CR and LF all count.
bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool HasControl(std::string_view text) { return std::any_of(text.begin(), text.end(), IsControl); }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A member name for a log line: printable and short, whatever was sent.
std::string ShortName(std::string_view name) {
  constexpr size_t kMaxShown = 64;
  // The cut comes before escaping, so a 100-byte name shows its first 64 bytes, each control byte
  // widened to four characters, followed by "...".
  return PrintableFileName(name.substr(0, kMaxShown)) + (name.size() > kMaxShown ? "..." : "");
}

// A map on disk may hold bytes that are not UTF-8; the answer must still be
// a body the PUT takes back.
void WriteString(JsonWriter& writer, std::string_view text) {
  // Valid text is written as is, and anything else goes out as the copy that ToValidUtf8 returns.
  if (Json::ValidUtf8Length(text) == text.size()) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  } else {
    const std::string valid = Json::ToValidUtf8(text);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
  }
}

std::string_view AsView(const rapidjson::Value& string) {
  return std::string_view(string.GetString(), string.GetStringLength());
}

// Fills tokens from an "endpoint" object; false with reason when a member is
// unknown, not a string, or not a name of its table.
bool EndpointTokensFromJson(const rapidjson::Value& endpoint, EndpointLine::Tokens& tokens, std::string& reason) {
  // The table order matches TokenIndex, so the position of a matched name is the index of its
  // token.
  const auto& names = EndpointLine::MemberNames();
  for (auto member = endpoint.MemberBegin(); member != endpoint.MemberEnd(); ++member) {
    const std::string_view name = AsView(member->name);
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
      reason = "unknown endpoint member \"" + ShortName(name) + "\"";
      return false;
    }
    const std::string memberName(*found);
    if (!member->value.IsString()) {
      reason = "\"" + memberName + "\" is not a string";
      return false;
    }
    const std::string_view value = AsView(member->value);
    // A line break would add map lines nobody checked.
    if (HasControl(value)) {
      reason = "\"" + memberName + "\" holds a control character";
      return false;
    }
    const auto index = static_cast<size_t>(found - names.begin());
    // Only the mapping type and the two connect actions are checked against their parsers, while
    // the URIs and the thumbprint are checked only for control characters.
    if (index == kType && ParseMappingType(value) == kInvalidMappingType) {
      reason = "\"mapping_type\" is not a mapping type";
      return false;
    }
    if ((index == kHttpAction || index == kHttpsAction) && ParseConnectAction(value) == kInvalidConnectAction) {
      reason = "\"" + memberName + "\" is not a connect action";
      return false;
    }
    tokens[index] = std::string(value);  // a repeated member overwrites
  }
  return true;
}

// One element of "file_content".
std::unique_ptr<Line> LineFromJson(const rapidjson::Value& element, std::string& reason) {
  // {} is an empty line, {"comment": text} is a comment, and {"endpoint": {...}} is an endpoint,
  // so any other shape is refused with a reason.
  if (!element.IsObject()) {
    reason = "not an object";
    return nullptr;
  }
  if (element.MemberCount() == 0) {
    return std::make_unique<EmptyLine>();
  }
  if (element.MemberCount() != 1) {
    reason = "more than one member";
    return nullptr;
  }
  const auto& member = *element.MemberBegin();
  const std::string_view name = AsView(member.name);
  if (name == "comment") {
    // A null comment becomes a bare "#" line.
    if (member.value.IsNull()) {
      return std::make_unique<CommentLine>(std::string());
    }
    if (!member.value.IsString()) {
      reason = "\"comment\" is not a string";
      return nullptr;
    }
    if (HasControl(AsView(member.value))) {
      reason = "\"comment\" holds a control character";
      return nullptr;
    }
    return std::make_unique<CommentLine>(std::string(AsView(member.value)));
  }
  if (name == "endpoint") {
    if (!member.value.IsObject()) {
      reason = "\"endpoint\" is not an object";
      return nullptr;
    }
    EndpointLine::Tokens tokens;
    if (!EndpointTokensFromJson(member.value, tokens, reason)) {
      return nullptr;
    }
    return std::make_unique<EndpointLine>(std::move(tokens));
  }
  reason = "unknown member \"" + ShortName(name) + "\"";
  return nullptr;
}

}  // namespace

// Refuses empty names, names made only of dots such as "." or "..", names with a slash or a
// control byte, and names that do not end in ".conf".
bool IsValidEndpointsFileName(std::string_view name) {
  return !name.empty() && name.find_first_not_of('.') != std::string_view::npos &&
         name.find('/') == std::string_view::npos && !HasControl(name) && EndsWith(name, kFileNameSuffix);
}

std::string PrintableFileName(std::string_view name) {
  std::string printable;
  for (const char c : name) {
    if (IsControl(c)) {
      // Five bytes hold "\x", two hex digits and the terminator, so byte 0x0a becomes the four
      // characters \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      printable += escaped;
    } else {
      printable += c;
    }
  }
  return printable;
}

void EmptyLine::ToJson(JsonWriter& writer) const {
  writer.StartObject();
  writer.EndObject();
}

// Every ToString ends in a newline, so joining the lines gives one map line per Line.
std::string EmptyLine::ToString() const { return "\n"; }

void CommentLine::ToJson(JsonWriter& writer) const {
  writer.StartObject();
  writer.Key("comment");
  WriteString(writer, mComment);
  writer.EndObject();
}

// The text is stored without its '#', and when a comment is read from a file, the whitespace
// before the '#' is dropped, so "  #x" is written back as "#x".
std::string CommentLine::ToString() const { return "#" + mComment + "\n"; }

const std::array<const char*, EndpointLine::kTokenCount>& EndpointLine::MemberNames() {
  static const std::array<const char*, kTokenCount> names{
      "proxy_uri", "mapping_type", "server_uri", "http_connect_action", "https_connect_action", "thumbprint"};
  return names;
}

void EndpointLine::ToJson(JsonWriter& writer) const {
  writer.StartObject();
  writer.Key("endpoint");
  writer.StartObject();
  for (size_t i = 0; i < kTokenCount; ++i) {
    // Only the thumbprint is left out when empty, and every other token is written even when it is
    // empty.
    if (i == kThumbprint && mTokens[i].empty()) {
      continue;
    }
    writer.Key(MemberNames()[i]);
    WriteString(writer, mTokens[i]);
  }
  writer.EndObject();
  writer.EndObject();
}

std::string EndpointLine::ToString() const {
  // An empty thumbprint is not written, which leaves five tokens on the line.
  const size_t count = mTokens[kThumbprint].empty() ? kTokenCount - 1 : kTokenCount;
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) {
      text += ' ';
    }
    text += QuoteMapToken(mTokens[i]);
  }
  text += '\n';
  return text;
}

std::string QuoteMapToken(std::string_view token) {
  // A token stays bare only if it is non-empty, does not start with '#' (which would read as a
  // comment), and holds no whitespace or quote.
  const bool plain = !token.empty() && token.front() != '#' &&
                     token.find_first_of(kMapWhitespace) == std::string_view::npos &&
                     token.find_first_of("'\"") == std::string_view::npos;
  if (plain) {
    return std::string(token);
  }
  // Quoted pieces of one token join up when read; inside double quotes a
  // single quote is ordinary, so only double quotes need single ones.
  std::string quoted;
  size_t position = 0;
  // Worked example: a"b becomes "a"'"'"b": the double-quoted piece "a", then the run of double
  // quotes wrapped in single quotes, then "b". An empty token runs the loop once and gives "".
  do {
    const size_t quote = std::min(token.find('"', position), token.size());
    quoted += '"';
    quoted.append(token.substr(position, quote - position));
    quoted += '"';
    position = quote;
    if (position < token.size()) {
      const size_t end = std::min(token.find_first_not_of('"', position), token.size());
      quoted += '\'';
      quoted.append(end - position, '"');
      quoted += '\'';
      position = end;
    }
  } while (position < token.size());
  return quoted;
}

std::unique_ptr<Line> ClassifyEndpointsLine(std::string_view line) {
  const size_t first = line.find_first_not_of(kMapWhitespace);
  if (first == std::string_view::npos) {
    return std::make_unique<EmptyLine>();
  }
  // After leading whitespace, a '#' makes the rest of the line a comment.
  if (line[first] == '#') {
    return std::make_unique<CommentLine>(std::string(line.substr(first + 1)));
  }
  std::vector<std::string> found;
  try {
    TokenizeLine(line, 1, found);
  } catch (const UnterminatedQuoteException&) {
    // A line with an unterminated quote is not classified, so the caller drops it.
    return nullptr;
  }
  // Lines with fewer than five tokens or more than the table holds, or with a type or action that
  // does not parse, are dropped as well.
  if (found.size() < kMinImageTokens || found.size() > EndpointLine::kTokenCount ||
      ParseMappingType(found[kType]) == kInvalidMappingType ||
      ParseConnectAction(found[kHttpAction]) == kInvalidConnectAction ||
      ParseConnectAction(found[kHttpsAction]) == kInvalidConnectAction) {
    return nullptr;
  }
  EndpointLine::Tokens tokens;
  // With five tokens, the thumbprint slot stays as Tokens leaves it.
  std::move(found.begin(), found.end(), tokens.begin());
  return std::make_unique<EndpointLine>(std::move(tokens));
}

LineList ClassifyEndpointsFile(std::string_view text) {
  LineList lines;
  size_t start = 0;
  while (start < text.size()) {
    // A final line with no newline is still read, and a trailing newline adds no empty line: "x\n"
    // gives one line, while "\n\n" gives two empty ones.
    const size_t end = std::min(text.find('\n', start), text.size());
    // Lines that fail to classify are skipped, so the list holds only the lines that parsed.
    if (auto line = ClassifyEndpointsLine(text.substr(start, end - start))) {
      lines.push_back(std::move(line));
    }
    start = end + 1;
  }
  return lines;
}

std::string EndpointsImageToJson(const LineList& lines) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("file_content");
  writer.StartArray();
  for (const auto& line : lines) {
    line->ToJson(writer);
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string EndpointsListingToJson(std::string_view prefix, const std::vector<std::string>& names) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("endpoints");
  writer.StartArray();
  for (const std::string& name : names) {
    // Each name is written with the prefix in front: "a.conf" under a prefix of "maps/" lists as
    // "maps/a.conf".
    WriteString(writer, std::string(prefix) + name);
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool EndpointsImageFromJson(const rapidjson::Value& document, LineList& lines, std::string& reason) {
  if (!document.IsObject()) {
    reason = "the document is not an object";
    return false;
  }
  const auto content = document.FindMember("file_content");
  if (content == document.MemberEnd() || !content->value.IsArray()) {
    reason = "no \"file_content\" array";
    return false;
  }
  // Lines are cleared only once the body's shape has passed its checks, and when an element fails,
  // the list keeps the elements before it.
  lines.clear();
  size_t number = 1;
  for (const auto& element : content->value.GetArray()) {
    std::unique_ptr<Line> line = LineFromJson(element, reason);
    if (!line) {
      reason = "line " + std::to_string(number) + ": " + reason;
      return false;
    }
    lines.push_back(std::move(line));
    ++number;
  }
  return true;
}

std::string EndpointsFileText(const LineList& lines) {
  std::string text;
  text.reserve(kFileTextReserve);
  for (const auto& line : lines) {
    text += line->ToString();
  }
  return text;
}

}  // namespace Rest
}  // namespace QuillProxy
