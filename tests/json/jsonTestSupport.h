// Runs a converter over JSON text and collects the lines it logged.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/quillproxy/rest/json/jsonConventions.h"
#include "tests/support/testSupport.h"

namespace QuillTest {

struct ReadOutcome {
  bool ok = false;
  std::vector<std::string> lines;  // level 3 only
};

// read(const Logger*, const rapidjson::Value&) -> bool, over the parsed text.
template <class ReadFn>
ReadOutcome RunReader(const std::string& text, ReadFn&& read) {
  rapidjson::Document document;
  QuillProxy::Json::JsonParseError error;
  EXPECT_TRUE(QuillProxy::Json::ParseJson(text, document, error)) << text << ": " << error.reason;
  ScopedCapture capture;
  const Ombrix::Logging::Logger logger("QuillProxy", 7);
  ReadOutcome outcome;
  outcome.ok = read(&logger, static_cast<const rapidjson::Value&>(document));
  for (const auto& record : capture->Records()) {
    if (record.level == Ombrix::Logging::kError) {
      outcome.lines.push_back(record.message);
    }
  }
  return outcome;
}

// write(JsonWriter&) -> void, as compact text.
template <class WriteFn>
std::string Written(WriteFn&& write, QuillProxy::Json::PrivateKeys keys = QuillProxy::Json::PrivateKeys::kWrite) {
  return QuillProxy::Json::WriteJson(keys, write);
}

}  // namespace QuillTest
