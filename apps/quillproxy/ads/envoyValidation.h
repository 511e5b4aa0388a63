// Checks a message against the validation annotations of the xDS API, the
// way the data plane checks a resource before it accepts it. A resource that
// breaks one of them is refused, and the refusal holds up every later push:
// changes are checked with this before they are committed, and tests run it
// over everything they produce.
#pragma once

#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace QuillProxy {
namespace ADS {

// The data plane's default limit on the size of a compiled RE2 program.
inline constexpr int kMaxRegexProgramSize = 100;

// Walks the message and everything below it, unpacking each Any through the
// generated pool, and returns one line per broken rule, each starting with
// the field path ("filter_chains[0].filters[0].typed_config<...>.stat_prefix").
// Empty when the message keeps every rule.
//
// Covered: required messages and oneofs; string and bytes lengths, const,
// prefix/suffix/contains, in/not_in, pattern and the header-name/value
// forms; enum defined_only, const, in/not_in; numeric and duration bounds,
// also through wrapper types; repeated and map sizes with their item rules;
// Any type lists. Every Any must name a type the generated pool knows.
// Every RegexMatcher's expression must compile with RE2 within
// maxRegexProgramSize. Values quoted in the lines are cut to 64 bytes.
std::vector<std::string> FindEnvoyViolations(const google::protobuf::Message& message,
                                             int maxRegexProgramSize = kMaxRegexProgramSize);

}  // namespace ADS
}  // namespace QuillProxy
