// Helpers shared by the endpoint tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/quillproxy/endpoints/mapping.h"
#include "ombrix/logging.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {

// A logger that passes every level.
inline Ombrix::Ref<Ombrix::Logging::Logger> MakeTestLogger() {
  Ombrix::Ref<Ombrix::Logging::Logger> logger;
  // Derives from sDefaultLogger under the name "endpoints-test", then lowers the level to kTrivia
  // so captures see messages of every level.
  Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "endpoints-test", logger);
  logger->SetLevel(Ombrix::Logging::kTrivia);
  return logger;
}

// The messages captured at one level, in order.
inline std::vector<std::string> Messages(const QuillTest::CaptureSink& sink, int level) {
  std::vector<std::string> messages;
  for (const QuillTest::CapturedRecord& record : sink.Records()) {
    // Levels must match exactly; records at other levels are skipped, and an empty vector means
    // nothing was logged at this level.
    if (record.level == level) {
      messages.push_back(record.message);
    }
  }
  return messages;
}

// What a parsed line should hold.
struct MappingFields {
  std::string url;
  // Type starts as kInvalidMappingType, so a case that forgets to set it fails. Both action fields
  // default to kAllow, matching lines whose action columns are omitted.
  int32_t type = kInvalidMappingType;
  std::string data;
  int32_t httpAllow = kAllow;
  int32_t httpsAllow = kAllow;
  std::string thumbprint;
  bool http2 = false;
};

// Uses EXPECT_EQ for each field, so every mismatching field is reported, not only the first.
inline void ExpectSameMapping(const Mapping& actual, const MappingFields& expected) {
  EXPECT_EQ(actual.url, expected.url);
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.data, expected.data);
  EXPECT_EQ(actual.httpAllow, expected.httpAllow);
  EXPECT_EQ(actual.httpsAllow, expected.httpsAllow);
  EXPECT_EQ(actual.thumbprint, expected.thumbprint);
  EXPECT_EQ(actual.http2, expected.http2);
}

}  // namespace QuillProxy
