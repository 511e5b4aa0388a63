// Data sources as the REST bodies carry them: {"inline_string": ...} or
// {"filename": ...}, the text escaped as a JSON string.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace QuillTest {

// Text as a JSON string.
inline std::string JsonQuoted(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

inline std::string InlineSource(const std::string& text) { return R"({"inline_string":)" + JsonQuoted(text) + "}"; }
inline std::string FileSource(const std::string& path) { return R"({"filename":)" + JsonQuoted(path) + "}"; }

}  // namespace QuillTest
