// What a regular expression is charged, told from its text: each part of
// the syntax RE2 spends much on is found where it stands, and only there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/quillproxy/ads/envoyValidation.h"
#include "apps/quillproxy/ads/regexCost.h"

namespace {

namespace ADS = QuillProxy::ADS;

struct Charged {
  std::string regex;
  uint64_t unicodeClasses = 0;
  uint64_t foldedRanges = 0;
  uint64_t foldedPerlClasses = 0;
};

uint64_t Expected(const Charged& c) {
  return ADS::kRegexExpressionCost + ADS::kRegexByteCost * c.regex.size() +
         ADS::kRegexUnicodeClassCost * c.unicodeClasses + ADS::kRegexFoldedRangeCost * c.foldedRanges +
         ADS::kRegexFoldedPerlClassCost * c.foldedPerlClasses;
}

TEST(RegexCost, ChargesTheSyntaxRe2SpendsMostOnWhereItStands) {
  EXPECT_EQ(ADS::RegexProgramCost(80), 80 * ADS::kRegexInstructionCost);
  EXPECT_EQ(ADS::RegexProgramCost(-1), 0u);  // what RE2 reports of a program it did not build
  const std::vector<Charged> cases = {
      {"a"},
      {"(?i)^(mozilla|chrome)/[0-9]+\\.[0-9]+ .*$"},
      {"\\pL", 1},
      {"\\p{Greek}\\PN|\\P{^Lu}", 3},
      {"[\\pL\\pN_-]+", 2},
      {"[^\\PL]", 1},
      {"\\\\pL", 0},                 // an escaped backslash, then the letters
      {"\\Q\\pL[\\x{80}-\\x{10ffff}]\\E(?i)", 0},  // quoted text holds no syntax
      {"[]\\pL]", 1},                // a "]" that comes first is a literal
      {"[[:alpha:]\\pL]", 1},
      {"[\\x{80}-\\x{10ffff}]\\W"},  // ranges and negated classes cost little without folding
      {"(?i)[a-z0-9._-]+\\s\\w\\d"},  // ASCII ranges and plain Perl classes fold cheaply
      {"(?i)[\\x{80}-\\x{10ffff}]", 0, 1},
      {"(?i)[\\x41-\\x5A][\\x41-\\xff]", 0, 1},
      {"(?i)[\\101-\\132][\\0-\\377]", 0, 1},  // octal: the second reaches past ASCII
      {"(?si:[\xC3\xA0-\xC3\xB6])", 0, 1},     // a non-ASCII character as a range end
      {"(?i)[a-\\d]", 0, 1},                   // an end whose value is not told is charged
      {"(?-i)[\\x{100}-\\x{200}]", 0, 1},      // a flag group naming i is taken as folding
      {"(?P<i>a)[\\x{100}-\\x{200}]"},         // a group named i is not a flag group
      {"(?i)\\W\\D\\S\\w[\\W]", 0, 0, 4},
      {"(?U)\\W", 0, 0, 0},
  };
  for (const Charged& c : cases) {
    SCOPED_TRACE(c.regex);
    EXPECT_EQ(ADS::RegexTextCost(c.regex), Expected(c));
  }
}

TEST(RegexCost, TextThatEndsInsideAConstructIsReadToItsEnd) {
  for (const std::string regex : {"\\", "[", "[^", "[a-", "[\\x{1", "\\Q\\p", "(?i)[\\", "[[:alpha", "\\x{"}) {
    SCOPED_TRACE(regex);
    EXPECT_GE(ADS::RegexTextCost(regex), ADS::kRegexExpressionCost + ADS::kRegexByteCost * regex.size());
  }
}

// Expressions that RE2 reads in little time but that are charged much: many
// Unicode classes of a small script, each dropped by {0}.
std::string GreekClasses(int index) {
  std::string regex;
  for (int i = 0; i < 80; ++i) regex += "\\p{Greek}{0}";
  return regex + std::to_string(index);
}

// A clock that tells whatever it is set to tell.
struct ScriptedClock {
  std::chrono::steady_clock::duration step{};
  std::chrono::steady_clock::time_point now{};
  ADS::RegexClock Clock() {
    return [this] { return now += step; };
  }
};

std::vector<std::string> VerdictsOf(const std::vector<std::string>& regexes, ADS::RegexVerdicts& verdicts) {
  std::vector<std::string> found;
  for (const std::string& regex : regexes) found.push_back(verdicts.Check(regex));
  return found;
}

TEST(RegexBound, AChangeIsHeldToItsCostWhateverTheClockSays) {
  std::vector<std::string> regexes = {"(?i)^bearer [a-z0-9._-]+$", "(", "[a-z]{200}"};
  // Each costs about 200,000,000; more of them than the bound holds.
  for (int i = 0; i < 60; ++i) regexes.push_back(GreekClasses(i));
  regexes.push_back("(?i)^bearer [a-z0-9._-]+$");  // known: it keeps its verdict

  ScriptedClock frozen;
  ScriptedClock racing{std::chrono::hours(1)};  // each compile seems to take an hour
  ADS::RegexVerdicts still(ADS::kMaxRegexProgramSize, ADS::RegexVerdicts::Cost::kBounded, frozen.Clock());
  ADS::RegexVerdicts busy(ADS::kMaxRegexProgramSize, ADS::RegexVerdicts::Cost::kBounded, racing.Clock());
  std::vector<std::string> found;
  std::vector<uint64_t> spent;
  const uint64_t compilesBefore = ADS::RegexCompileCount();
  for (const std::string& regex : regexes) {
    found.push_back(still.Check(regex));
    spent.push_back(still.SpentCost());
  }
  EXPECT_EQ(VerdictsOf(regexes, busy), found);
  EXPECT_EQ(busy.SpentCost(), still.SpentCost());

  EXPECT_EQ(found[0], "");
  EXPECT_NE(found[1].find("is not a valid RE2 expression"), std::string::npos) << found[1];
  EXPECT_NE(found[2].find("over the limit of 100"), std::string::npos) << found[2];
  const std::string kOverBound = "not checked: with it, the change's distinct regular expressions would cost RE2 "
                                 "more than the " + std::to_string(ADS::kMaxChangeRegexCost) + " a change may";
  size_t firstOver = 3;
  while (firstOver < found.size() && found[firstOver].find(kOverBound) == std::string::npos) {
    EXPECT_EQ(found[firstOver], "") << firstOver;
    ++firstOver;
  }
  ASSERT_LT(firstOver, found.size() - 2) << "the bound was never reached";
  // Refused by what it would add to what the others spent, unread.
  EXPECT_LE(spent[firstOver - 2] + ADS::RegexTextCost(regexes[firstOver - 1]), ADS::kMaxChangeRegexCost);
  EXPECT_GT(spent[firstOver - 1] + ADS::RegexTextCost(regexes[firstOver]), ADS::kMaxChangeRegexCost);
  EXPECT_EQ(spent[firstOver], spent[firstOver - 1]);
  EXPECT_EQ(found.back(), "");
  EXPECT_EQ(ADS::RegexCompileCount() - compilesBefore, 2 * firstOver);
  EXPECT_EQ(still.CompileTime(), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(busy.CompileTime(), std::chrono::hours(1) * firstOver);
}

TEST(RegexBound, AnExpressionOverTheSizeCapIsRefusedUnreadAndCostsNothing) {
  ADS::RegexVerdicts verdicts(ADS::kMaxRegexProgramSize, ADS::RegexVerdicts::Cost::kBounded);
  const uint64_t compilesBefore = ADS::RegexCompileCount();
  const std::string longest(ADS::kMaxCheckedRegexBytes, 'a');
  EXPECT_NE(verdicts.Check(longest + "a").find("is longer than the 1024 bytes"), std::string::npos);
  EXPECT_EQ(verdicts.SpentCost(), 0u);
  EXPECT_EQ(ADS::RegexCompileCount(), compilesBefore);
  EXPECT_NE(verdicts.Check(longest).find("over the limit of 100"), std::string::npos);
  EXPECT_GT(verdicts.SpentCost(), ADS::RegexTextCost(longest));  // and what its program cost
}

}  // namespace
