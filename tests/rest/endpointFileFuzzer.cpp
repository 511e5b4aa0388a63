// Outside input of the endpoint-file resource: a PUT body through the image
// validation and the file text it writes, and file text through the line
// classification a GET shows. Whatever is accepted must read back as the same
// lines, one file line per image line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "apps/quillproxy/rest/endpointFileLines.h"

namespace {

using QuillProxy::Rest::ClassifyEndpointsLine;
using QuillProxy::Rest::CommentLine;
using QuillProxy::Rest::EmptyLine;
using QuillProxy::Rest::EndpointLine;
using QuillProxy::Rest::Line;

// The line's text read back must give the same line, or none for a mapping
// line whose type or actions are left empty.
void CheckReadsBack(const Line& line, bool emptyNamesAllowed) {
  const std::string text = line.ToString();
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
    std::abort();
  }
  const auto read = ClassifyEndpointsLine(std::string_view(text).substr(0, text.size() - 1));
  if (const auto* endpoint = dynamic_cast<const EndpointLine*>(&line)) {
    const auto* back = dynamic_cast<const EndpointLine*>(read.get());
    if (back == nullptr) {
      const auto& tokens = endpoint->GetTokens();
      if (!emptyNamesAllowed || !(tokens[1].empty() || tokens[3].empty() || tokens[4].empty())) {
        std::abort();
      }
      return;
    }
    if (back->GetTokens() != endpoint->GetTokens()) {
      std::abort();
    }
  } else if (const auto* comment = dynamic_cast<const CommentLine*>(&line)) {
    const auto* back = dynamic_cast<const CommentLine*>(read.get());
    if (back == nullptr || back->GetComment() != comment->GetComment()) {
      std::abort();
    }
  } else if (dynamic_cast<const EmptyLine*>(read.get()) == nullptr) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // As a file a GET reads.
  const auto fileLines = QuillProxy::Rest::ClassifyEndpointsFile(input);
  QuillProxy::Rest::EndpointsImageToJson(fileLines);
  for (const auto& line : fileLines) {
    CheckReadsBack(*line, false);
  }

  // As a PUT body.
  rapidjson::Document document;
  document.Parse(input.c_str(), input.size());
  if (document.HasParseError()) {
    return 0;
  }
  QuillProxy::Rest::LineList lines;
  std::string reason;
  if (!QuillProxy::Rest::EndpointsImageFromJson(document, lines, reason)) {
    if (reason.empty()) {
      std::abort();
    }
    return 0;
  }
  const std::string text = QuillProxy::Rest::EndpointsFileText(lines);
  size_t breaks = 0;
  for (const char c : text) {
    breaks += c == '\n' ? 1 : 0;
  }
  if (breaks != lines.size()) {
    std::abort();
  }
  for (const auto& line : lines) {
    CheckReadsBack(*line, true);
  }
  return 0;
}
