// A map file as the REST API shows and takes it: a list of lines, each an
// empty line, a comment or a mapping line with its six named tokens.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace QuillProxy {
namespace Rest {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Not empty, not dots only, no '/', ends with ".conf", and no control
// character: the name reaches the file layer as a C string.
bool IsValidEndpointsFileName(std::string_view name);
// The name with control characters shown as \xNN, for log lines.
std::string PrintableFileName(std::string_view name);

class Line {
public:
  virtual ~Line() = default;
  // The line as one JSON value.
  virtual void ToJson(JsonWriter& writer) const = 0;
  // The line as file text, ending with "\n".
  virtual std::string ToString() const = 0;
};

class EmptyLine final : public Line {
public:
  void ToJson(JsonWriter& writer) const override;
  std::string ToString() const override;
};

class CommentLine final : public Line {
public:
  explicit CommentLine(std::string comment) : mComment(std::move(comment)) {}
  void ToJson(JsonWriter& writer) const override;
  std::string ToString() const override;
  const std::string& GetComment() const { return mComment; }

private:
  std::string mComment;  // without the '#'
};

class EndpointLine final : public Line {
public:
  // In line order: URL, mapping type, data, HTTP action, HTTPS action,
  // thumbprint.
  static constexpr size_t kTokenCount = 6;
  using Tokens = std::array<std::string, kTokenCount>;
  // The JSON member name of each token.
  static const std::array<const char*, kTokenCount>& MemberNames();

  explicit EndpointLine(Tokens tokens) : mTokens(std::move(tokens)) {}
  void ToJson(JsonWriter& writer) const override;
  // Tokens that the map tokenizer would split or drop are quoted, so the
  // file reads back as the same tokens.
  std::string ToString() const override;
  const Tokens& GetTokens() const { return mTokens; }

private:
  Tokens mTokens;
};

using LineList = std::vector<std::unique_ptr<Line>>;

// The token as a map file must hold it to be read back unchanged: quoted when
// empty, when it holds whitespace or a quote character, or begins with '#'.
// A line feed cannot be quoted: refuse it before.
std::string QuoteMapToken(std::string_view token);

// One line of a map file (without its '\n'), or null when it is a line the
// image leaves out: an open quote, fewer than five or more than six tokens,
// or a mapping type or connect action that is not in the tables.
std::unique_ptr<Line> ClassifyEndpointsLine(std::string_view line);
// Every line of the file text, in order, less those left out.
LineList ClassifyEndpointsFile(std::string_view text);

// {"file_content":[...]}.
std::string EndpointsImageToJson(const LineList& lines);
// {"endpoints":[prefix + name, ...]}.
std::string EndpointsListingToJson(std::string_view prefix, const std::vector<std::string>& names);

// Builds the lines of a {"file_content":[...]} document. False, with what is
// wrong in reason, for anything else; lines is then unspecified.
bool EndpointsImageFromJson(const rapidjson::Value& document, LineList& lines, std::string& reason);
// The file text: every line's ToString in order.
std::string EndpointsFileText(const LineList& lines);

}  // namespace Rest
}  // namespace QuillProxy
