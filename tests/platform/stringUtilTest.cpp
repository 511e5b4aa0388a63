/*
 * Fixes the behaviour of the string helpers. ParseInt takes an optional sign followed by decimal
 * digits that fit in 32 bits. Trim strips ASCII whitespace at both ends. CompareIgnoringCase folds
 * ASCII letters. LogSafe shortens and escapes text so it can go into a log line.
 */
#include "ombrix/stringUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ombrix/exception.h"

namespace {

// Leading zeros are allowed. Spaces, hex, exponents, a sign with no digits, and 2147483648 (one
// past the maximum) all throw.
TEST(StringUtilTest, ParseIntTakesOnlyWholeDecimal32BitText) {
  const std::pair<const char*, int32_t> accepted[] = {
      {"0", 0}, {"80", 80}, {"+80", 80}, {"-1", -1}, {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN}, {"007", 7},
  };
  for (const auto& [text, value] : accepted) {
    EXPECT_EQ(Ombrix::StringUtil::ParseInt(text), value) << text;
  }
  for (const char* text : {"", "+", "-", "+-1", " 80", "80 ", "8 0", "0x10", "80a", "2147483648",
                           "1e3"}) {
    EXPECT_THROW(Ombrix::StringUtil::ParseInt(text), Ombrix::InvalidArgumentException) << text;
  }
}

TEST(StringUtilTest, TrimRemovesAsciiWhitespaceAtBothEnds) {
  EXPECT_EQ(Ombrix::StringUtil::Trim(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(Ombrix::StringUtil::Trim("   "), "");
  EXPECT_EQ(Ombrix::StringUtil::Trim("x"), "x");
}

}  // namespace

TEST(StringUtilTest, CompareIgnoringCaseFoldsAsciiOnly) {
  EXPECT_TRUE(Ombrix::StringUtil::CompareIgnoringCase("Listener", "listener"));
  EXPECT_TRUE(Ombrix::StringUtil::CompareIgnoringCase("", ""));
  EXPECT_FALSE(Ombrix::StringUtil::CompareIgnoringCase("listener", "listeners"));
  // '[' and '{' differ only in the same bit that separates upper- and lowercase letters. Folding
  // by that bit alone would wrongly treat them as equal.
  EXPECT_FALSE(Ombrix::StringUtil::CompareIgnoringCase("a[", "A{"));
}

// Control bytes, 0x7F, backslash and each byte outside a valid UTF-8 sequence become \xHH.
// Overlong, surrogate, out-of-range and truncated sequences are escaped byte by byte. Text is cut
// at maxBytes, and the original length is appended. A cut never splits a character: with a limit
// of 4, "abc" followed by a two-byte character keeps only "abc".
TEST(StringUtilTest, LogSafeCutsAndEscapesClientText) {
  struct Case {
    const char* name;
    std::string text;
    size_t maxBytes;
    std::string safe;
  };
  const std::vector<Case> cases{
      {"plain", "application/json", 128, "application/json"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 128, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"control bytes and backslash", std::string("a\tb\r\nc\x7f\\d\0e", 11), 128, "a\\x09b\\x0d\\x0ac\\x7f\\x5cd\\x00e"},
      {"bytes that are not UTF-8", "\xff\x80 \xc0\x80 \xed\xa0\x80 \xf5\x80\x80\x80 \xe2\x82", 128,
       "\\xff\\x80 \\xc0\\x80 \\xed\\xa0\\x80 \\xf5\\x80\\x80\\x80 \\xe2\\x82"},
      {"cut with its length", std::string(200, 'x'), 128, std::string(128, 'x') + "...(200 bytes)"},
      {"cut before a character", "abc\xc3\xa9z", 4, "abc...(6 bytes)"},
      {"exactly the limit", "abcd", 4, "abcd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ombrix::StringUtil::LogSafe(c.text, c.maxBytes), c.safe) << c.name;
  }
}
