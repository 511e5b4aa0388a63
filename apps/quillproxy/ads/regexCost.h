// What checking a regular expression costs RE2, told from its text before
// it is compiled, and from the size of the program RE2 reports once it is. A
// change's check holds the serial queue, so an expression whose text would
// take the cost of its change past kMaxChangeRegexCost is refused unread:
// whether a change passes depends on what it holds, never on how busy the
// machine is.
//
// The unit is about one instruction of RE2's work on x86-64, and each
// weight is the most RE2 was measured to spend on what it charges for
// (RE2 2022-06; bench/ads/regexCostBench.cpp measures it again):
// - every expression, for what RE2 does whatever it reads;
// - every byte, for parsing the commonest syntax;
// - every Unicode class (\p, \P), which RE2 builds from hundreds of ranges
//   and, case-insensitively, from each range's case orbits;
// - where case folding may apply, every range in brackets that reaches past
//   ASCII, and every negated Perl class (\W, \D, \S), whose orbits RE2
//   walks in its case tables;
// - every instruction of the compiled program, for compiling it and the
//   analyses RE2 runs on it. A program over the size limit is refused, and
//   the first refusal ends a change's check: its compile, bounded by RE2's
//   memory budget, is the last.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace QuillProxy {
namespace ADS {

inline constexpr uint64_t kRegexExpressionCost = 20'000;
inline constexpr uint64_t kRegexByteCost = 3'300;
inline constexpr uint64_t kRegexUnicodeClassCost = 2'400'000;
inline constexpr uint64_t kRegexFoldedRangeCost = 200'000;
inline constexpr uint64_t kRegexFoldedPerlClassCost = 20'000;
inline constexpr uint64_t kRegexInstructionCost = 2'500;

// What a change's distinct expressions may cost together, and about how
// long RE2 takes over that much on an idle machine of the kind this runs on.
inline constexpr uint64_t kMaxChangeRegexCost = 7'500'000'000;
inline constexpr std::chrono::milliseconds kMaxChangeRegexCostTime{500};

// What RE2 spends at most to read regex, in the unit above. Syntax RE2
// refuses is charged like any other: it is refused all the same.
uint64_t RegexTextCost(std::string_view regex);
// What RE2 spends at most to compile a program of that size, once read.
uint64_t RegexProgramCost(int programSize);

}  // namespace ADS
}  // namespace QuillProxy
