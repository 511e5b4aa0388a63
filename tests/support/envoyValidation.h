// Checks a message against the validation annotations of the xDS API, the
// way the data plane checks a resource before it accepts it. A resource that
// breaks one of them is refused, and the refusal holds up every later push,
// so tests run this over everything they produce.
#pragma once

#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace QuillTest {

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
std::vector<std::string> FindEnvoyViolations(const google::protobuf::Message& message);

}  // namespace QuillTest
