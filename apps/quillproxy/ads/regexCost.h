// What checking a regular expression costs RE2, told from its text alone,
// before it is compiled. A change's check holds the serial queue, so a
// change whose expressions would cost more than kMaxChangeRegexCost is
// refused unread: whether a change passes then depends on what it holds,
// never on how busy the machine is.
//
// The unit is about one instruction of RE2's work on x86-64, and each
// weight is the most RE2 was measured to spend on what it charges for
// (RE2 2022-06; bench/ads/regexCostBench.cpp measures it again):
// - every expression, for compiling a program within the size limit and
//   the analyses RE2 runs on it;
// - every byte, for parsing the commonest syntax;
// - every Unicode class (\p, \P), which RE2 builds from hundreds of ranges
//   and, case-insensitively, from each range's case orbits;
// - where case folding may apply, every range in brackets that reaches past
//   ASCII, and every negated Perl class (\W, \D, \S), whose orbits RE2
//   walks in its case tables.
// Program sizes over the limit are no matter: the first refused expression
// ends a change's check, and its compile is bounded by RE2's memory budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace QuillProxy {
namespace ADS {

inline constexpr uint64_t kRegexExpressionCost = 300'000;
inline constexpr uint64_t kRegexByteCost = 3'000;
inline constexpr uint64_t kRegexUnicodeClassCost = 2'400'000;
inline constexpr uint64_t kRegexFoldedRangeCost = 200'000;
inline constexpr uint64_t kRegexFoldedPerlClassCost = 20'000;

// What a change's distinct expressions may cost together, and about how
// long RE2 takes over that much on an idle machine of the kind this runs on.
inline constexpr uint64_t kMaxChangeRegexCost = 3'000'000'000;
inline constexpr std::chrono::milliseconds kMaxChangeRegexCostTime{500};

// An upper bound of what RE2 spends to compile regex, in the unit above.
// Syntax RE2 refuses is charged like any other: it is refused all the same.
uint64_t RegexCost(std::string_view regex);

}  // namespace ADS
}  // namespace QuillProxy
