// The product's check against the xDS API's validation annotations, as the
// tests run it over everything the translation produces.
#pragma once

#include <string>
#include <vector>

#include "apps/quillproxy/ads/envoyValidation.h"

namespace QuillTest {

// The built-in rewrite of "/external-tp/http" compiles to an RE2 program of
// 184, over the data plane's default limit: a data plane that serves the
// built-ins must run with that limit raised. Over whole responses the tests admit
// the built-ins; the REST door keeps clients to the default limit.
inline constexpr int kBuiltinRegexProgramSize = 200;

inline std::vector<std::string> FindEnvoyViolations(const google::protobuf::Message& message) {
  return QuillProxy::ADS::FindEnvoyViolations(message, kBuiltinRegexProgramSize);
}

// Also what the data plane reads when it loads a response: the files data
// sources name and the certificates and keys they hold inline. For a test
// peer that stands in for it; the translation tests use made-up PEM text.
inline std::vector<std::string> FindEnvoyRefusals(const google::protobuf::Message& message) {
  QuillProxy::ADS::ValidationOptions options;
  options.maxRegexProgramSize = kBuiltinRegexProgramSize;
  options.checkDataSources = true;
  return QuillProxy::ADS::FindEnvoyViolations(message, options);
}

}  // namespace QuillTest
