#include "ombrix/stringUtil.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "ombrix/exception.h"

namespace {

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
  EXPECT_FALSE(Ombrix::StringUtil::CompareIgnoringCase("a[", "A{"));
}
