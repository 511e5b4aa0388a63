// Tokens, lists, number and capacity parsing, size texts and formatted
// appends.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "strutil.h"

namespace {

struct FreeDeleter {
  void operator()(void* pointer) const { free(pointer); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::string Take(char* text) {
  CString owned(text);
  return owned ? std::string(owned.get()) : std::string("<null>");
}

TEST(StrUtilTokens, SkipsRunsOfDelimitersAndStopsWithNull) {
  unsigned int index = 0;
  const char* text = ",,a,,b,";
  EXPECT_EQ(Take(StrUtil_GetNextToken(&index, text, ",")), "a");
  EXPECT_EQ(index, 3u);  // left on the delimiter after "a"
  EXPECT_EQ(Take(StrUtil_GetNextToken(&index, text, ",")), "b");
  EXPECT_EQ(Take(StrUtil_GetNextToken(&index, text, ",")), "<null>");
}

TEST(StrUtilTokens, NumberTokensParseEachAndFailOnGarbage) {
  unsigned int index = 0;
  const char* text = "12 0x10 -3 4294967295 x";
  int32_t value = 0;
  ASSERT_TRUE(StrUtil_GetNextIntToken(&value, &index, text, " "));
  EXPECT_EQ(value, 12);
  uint32_t unsignedValue = 0;
  ASSERT_TRUE(StrUtil_GetNextUintToken(&unsignedValue, &index, text, " "));
  EXPECT_EQ(unsignedValue, 16u);
  int64_t wide = 0;
  ASSERT_TRUE(StrUtil_GetNextInt64Token(&wide, &index, text, " "));
  EXPECT_EQ(wide, -3);
  ASSERT_TRUE(StrUtil_GetNextIntToken(&value, &index, text, " "));
  EXPECT_EQ(value, -1);
  EXPECT_FALSE(StrUtil_GetNextIntToken(&value, &index, text, " "));
  EXPECT_FALSE(StrUtil_GetNextIntToken(&value, &index, text, " "));  // none left
}

TEST(StrUtilItems, NextItemCutsInPlaceAndLastItemSplitsFromTheEnd) {
  char list[] = "a:b::c";
  char* cursor = list;
  std::vector<std::string> items;
  while (char* item = StrUtil_GetNextItem(&cursor, ':')) {
    items.emplace_back(item);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(StrUtil_GetNextItem(&cursor, ':'), nullptr);

  char path[] = "usr/lib/x";
  cursor = path;
  EXPECT_STREQ(StrUtil_GetLastItem(&cursor, '/'), "x");
  EXPECT_STREQ(cursor, "usr/lib");
  char single[] = "alone";
  cursor = single;
  EXPECT_STREQ(StrUtil_GetLastItem(&cursor, '/'), "alone");
  EXPECT_EQ(cursor, nullptr);
}

TEST(StrUtilLists, HasAppendAndRemove) {
  EXPECT_TRUE(StrUtil_HasListItem("ab,b,c", ',', "b"));
  EXPECT_FALSE(StrUtil_HasListItem("ab,bc", ',', "b"));  // same length only
  EXPECT_FALSE(StrUtil_HasListItem("a,B", ',', "b"));
  EXPECT_TRUE(StrUtil_HasListItemCase("a,B", ',', "b"));
  EXPECT_FALSE(StrUtil_HasListItem(nullptr, ',', "b"));

  EXPECT_EQ(Take(StrUtil_AppendListItem("a,b", ',', "c")), "a,b,c");
  EXPECT_EQ(Take(StrUtil_AppendListItem(nullptr, ',', "c")), "c");

  struct RemoveCase {
    const char* list;
    const char* item;
    bool caseless;
    const char* expected;
  };
  const RemoveCase cases[] = {
      {"a,b,c", "b", false, "a,c"},   {"a,b,c", "c", false, "a,b"},
      {"a,b,c", "a", false, "b,c"},   {"a", "a", false, ""},
      {"a,b,c", "d", false, "a,b,c"}, {"a,bb,b", "b", false, "a,bb"},
      {"a,B,c", "b", false, "a,B,c"}, {"a,B,c", "b", true, "a,c"},
  };
  for (const RemoveCase& c : cases) {
    std::string list = c.list;
    if (c.caseless) {
      StrUtil_RemoveListItemCase(&list[0], ',', c.item);
    } else {
      StrUtil_RemoveListItem(&list[0], ',', c.item);
    }
    EXPECT_STREQ(list.c_str(), c.expected) << c.list << " without " << c.item;
  }
}

TEST(StrUtilLists, NulDelimiterMakesTheWholeTextOneItem) {
  // What follows the terminator must never be taken for another item.
  const char text[] = "a,b\0c";
  EXPECT_TRUE(StrUtil_HasListItem(text, '\0', "a,b"));
  EXPECT_FALSE(StrUtil_HasListItem(text, '\0', "c"));
  EXPECT_FALSE(StrUtil_HasListItem(text, '\0', ""));
  EXPECT_TRUE(StrUtil_HasListItemCase(text, '\0', "A,B"));
  EXPECT_FALSE(StrUtil_HasListItemCase(text, '\0', "C"));

  char list[] = "a,b\0c";
  StrUtil_RemoveListItem(list, '\0', "c");
  EXPECT_EQ(std::string(list, sizeof list), std::string(text, sizeof text));
  StrUtil_RemoveListItemCase(list, '\0', "C");
  EXPECT_EQ(std::string(list, sizeof list), std::string(text, sizeof text));
  StrUtil_RemoveListItem(list, '\0', "a,b");
  EXPECT_STREQ(list, "");

  char items[] = "a,b\0c";
  char* cursor = items;
  EXPECT_STREQ(StrUtil_GetNextItem(&cursor, '\0'), "a,b");
  EXPECT_EQ(cursor, nullptr);

  char path[] = "a/b\0c";
  cursor = path;
  EXPECT_EQ(StrUtil_GetLastItem(&cursor, '\0'), path);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_STREQ(path, "a/b");
}

TEST(StrUtilNumbers, ThirtyTwoBitParsers) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},           {"0x10", true, 16},          {"010", true, 8},
      {" 5", true, 5},          {"5 ", false, 5},            {"", false, 0},
      {"x", false, 0},          {"-2147483648", true, INT32_MIN},
      {"4294967295", true, -1}, {"4294967296", false, 0},    {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    int32_t value = 0;
    EXPECT_EQ(StrUtil_StrToInt(&value, c.text), c.ok) << "'" << c.text << "'";
    if (c.ok || c.value != 0) {
      EXPECT_EQ(value, c.value) << "'" << c.text << "'";
    }
  }
  uint32_t unsignedValue = 0;
  EXPECT_TRUE(StrUtil_StrToUint(&unsignedValue, "-1"));
  EXPECT_EQ(unsignedValue, 4294967295u);
  EXPECT_TRUE(StrUtil_StrToUint(&unsignedValue, "0xffffffff"));
  EXPECT_EQ(unsignedValue, 4294967295u);
  EXPECT_FALSE(StrUtil_StrToUint(&unsignedValue, "0x100000000"));

  const char* text = "42abc";
  unsigned int decimal = 0;
  ASSERT_TRUE(StrUtil_DecimalStrToUint(&decimal, &text));
  EXPECT_EQ(decimal, 42u);
  EXPECT_STREQ(text, "abc");
  EXPECT_FALSE(StrUtil_DecimalStrToUint(&decimal, &text));  // no digit
  const char* tooLarge = "4294967296";
  EXPECT_FALSE(StrUtil_DecimalStrToUint(&decimal, &tooLarge));
  EXPECT_STREQ(tooLarge, "4294967296");  // not advanced on failure
}

TEST(StrUtilNumbers, SixtyFourBitAndDoubleParsers) {
  int64_t signedValue = 0;
  EXPECT_TRUE(StrUtil_StrToInt64(&signedValue, "-9223372036854775808"));
  EXPECT_EQ(signedValue, INT64_MIN);
  EXPECT_FALSE(StrUtil_StrToInt64(&signedValue, "9223372036854775808"));
  EXPECT_FALSE(StrUtil_StrToInt64(&signedValue, "1 "));

  uint64_t unsignedValue = 0;
  EXPECT_TRUE(StrUtil_StrToUint64(&unsignedValue, "18446744073709551615"));
  EXPECT_EQ(unsignedValue, UINT64_MAX);
  EXPECT_FALSE(StrUtil_StrToUint64(&unsignedValue, "18446744073709551616"));
  EXPECT_FALSE(StrUtil_StrToUint64(&unsignedValue, ""));

  size_t size = 0;
  EXPECT_TRUE(StrUtil_StrToSizet(&size, "0x20"));
  EXPECT_EQ(size, 32u);

  double real = 0;
  EXPECT_TRUE(StrUtil_StrToDouble(&real, "2.5e3"));
  EXPECT_DOUBLE_EQ(real, 2500.0);
  EXPECT_FALSE(StrUtil_StrToDouble(&real, "2.5x"));
  EXPECT_FALSE(StrUtil_StrToDouble(&real, "1e999"));
  EXPECT_FALSE(StrUtil_StrToDouble(&real, ""));
}

TEST(StrUtilCapacity, UnitsDefaultsAndRefusals) {
  struct Case {
    const char* text;
    uint64_t defaultUnit;
    bool ok;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"1.5g", 1, true, 1610612736ULL},
      {"10 MB", 1, true, 10485760ULL},
      {"2s", 1, true, 1024},
      {"3", 1048576, true, 3145728ULL},
      {"", 1, true, 0},
      {"k", 1, true, 0},  // a bare unit reads as 0
      {"7b", 1048576, true, 7},
      {"1\tT", 1, true, 1099511627776ULL},
      {"0x10k", 1, true, 16384},
      {"0.5k", 1, true, 512},
      {"5 SB", 1, false, 0},
      {"5kx", 1, false, 0},
      {"5 q", 1, false, 0},
      {"5bb", 1, false, 0},
      {"-1k", 1, false, 0},
      {"-1", 1, false, 0},
      {"nan", 1, false, 0},
      {"inf", 1, false, 0},
      {"1e30t", 1, false, 0},
      {"1e999", 1, false, 0},
      {"16777216t", 1, false, 0},  // exactly 2^64
  };
  for (const Case& c : cases) {
    uint64_t bytes = 12345;
    EXPECT_EQ(StrUtil_CapacityToBytes(&bytes, c.text, c.defaultUnit), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << "'" << c.text << "'";
    }
  }
  // Values in the upper half of the range convert whole.
  uint64_t bytes = 0;
  ASSERT_TRUE(StrUtil_CapacityToBytes(&bytes, "12582912t", 1));
  EXPECT_EQ(bytes, 12582912ULL << 40);
}

TEST(StrUtilCapacity, SectorsRoundToNearestAndRefuseOverflow) {
  uint64_t sectors = 0;
  ASSERT_TRUE(StrUtil_CapacityToSectorType(&sectors, "1k", 1));
  EXPECT_EQ(sectors, 2u);
  ASSERT_TRUE(StrUtil_CapacityToSectorType(&sectors, "255", 1));
  EXPECT_EQ(sectors, 0u);
  ASSERT_TRUE(StrUtil_CapacityToSectorType(&sectors, "256", 1));
  EXPECT_EQ(sectors, 1u);
  EXPECT_FALSE(StrUtil_CapacityToSectorType(&sectors, "18446744073709551615", 1));
  EXPECT_FALSE(StrUtil_CapacityToSectorType(&sectors, "x", 1));
}

TEST(StrUtilSizes, FormatsWithUnitAndSensibleDecimals) {
  struct Case {
    uint64_t size;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1048576, "1 MB"},
      {static_cast<uint64_t>(std::llround(1073741824.0 * 1.996)), "2 GB"},
      {1073741824ULL * 3 / 2, "1.5 GB"},
      {1ULL << 40, "1 TB"},
      {UINT64_MAX, "16777216 TB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Take(StrUtil_FormatSizeInBytesUnlocalized(c.size)), c.text) << c.size;
  }
}

TEST(StrUtilTests, PrefixSuffixAsciiAndLongestLine) {
  EXPECT_TRUE(StrUtil_StartsWith("abc", "ab"));
  EXPECT_TRUE(StrUtil_StartsWith("abc", ""));
  EXPECT_FALSE(StrUtil_StartsWith("abc", "aB"));
  EXPECT_FALSE(StrUtil_StartsWith("ab", "abc"));
  EXPECT_TRUE(StrUtil_CaselessStartsWith("abc", "AB"));
  EXPECT_TRUE(StrUtil_EndsWith("abc", "bc"));
  EXPECT_TRUE(StrUtil_EndsWith("abc", ""));
  EXPECT_FALSE(StrUtil_EndsWith("bc", "abc"));
  EXPECT_TRUE(StrUtil_CaselessEndsWith("abc", "BC"));
  EXPECT_TRUE(StrUtil_IsASCII("plain\x7f"));
  EXPECT_FALSE(StrUtil_IsASCII("caf\xc3\xa9"));

  const std::string lines = "ab\nabcd\r\nx";
  EXPECT_EQ(StrUtil_GetLongestLineLength(lines.data(), lines.size()), 6u);
  EXPECT_EQ(StrUtil_GetLongestLineLength("abcdefg", 7), 7u);  // no LF at the end
  EXPECT_EQ(StrUtil_GetLongestLineLength("", 0), 0u);
}

TEST(StrUtilBuilding, DynBufPrintfAppendsWithoutNulAndGrowsToTheText) {
  DynBuf buffer;
  DynBuf_Init(&buffer);
  ASSERT_TRUE(StrUtil_DynBufPrintf(&buffer, "%s=%d", "x", 5));
  EXPECT_EQ(std::string(static_cast<char*>(DynBuf_Get(&buffer)), DynBuf_GetSize(&buffer)), "x=5");
  const std::string big(5000, 'y');
  StrUtil_SafeDynBufPrintf(&buffer, ";%s", big.c_str());
  EXPECT_EQ(std::string(static_cast<char*>(DynBuf_Get(&buffer)), DynBuf_GetSize(&buffer)),
            "x=5;" + big);
  DynBuf_Destroy(&buffer);
}

TEST(StrUtilBuilding, DynBufPrintfFailsOnAnUnencodableCharacterWithoutGrowing) {
  // A wide character the C locale cannot encode makes the formatter fail
  // for a reason more room cannot cure.
  DynBuf buffer;
  DynBuf_Init(&buffer);
  const wchar_t unencodable[] = {0x20AC, 0};
  EXPECT_FALSE(StrUtil_DynBufPrintf(&buffer, "%ls", unencodable));
  EXPECT_EQ(DynBuf_GetSize(&buffer), 0u);
  EXPECT_LE(DynBuf_GetAllocatedSize(&buffer), 256u);
  DynBuf_Destroy(&buffer);
}

TEST(StrUtilBuilding, StrcatTrimAndReplace) {
  char* text = nullptr;
  StrUtil_SafeStrcat(&text, "ab");
  StrUtil_SafeStrcatF(&text, "-%d-", 7);
  StrUtil_SafeStrcat(&text, "");
  EXPECT_EQ(Take(text), "ab-7-");

  // Text from the string itself is read before the string moves.
  struct SelfCase {
    size_t offset;
    const char* expected;
  };
  const SelfCase selfCases[] = {{0, "abcdefabcdef"}, {2, "abcdefcdef"}, {6, "abcdef"}};
  for (const SelfCase& c : selfCases) {
    text = strdup("abcdef");
    StrUtil_SafeStrcat(&text, text + c.offset);
    EXPECT_EQ(Take(text), c.expected) << "from offset " << c.offset;
  }
  text = strdup("ab");
  std::string doubled = "ab";
  for (int round = 0; round < 10; ++round) {
    StrUtil_SafeStrcat(&text, text);
    doubled += doubled;
  }
  EXPECT_EQ(Take(text), doubled);

  EXPECT_EQ(Take(StrUtil_TrimWhitespace(" \t a b \n")), "a b");
  EXPECT_EQ(Take(StrUtil_TrimWhitespace("  ")), "");

  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaaa", "aa", "b", "bb"},  // non-overlapping, left to right
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "abc", "", ""},
      {"abc", "", "y", "abc"},  // an empty pattern gives a copy
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Take(StrUtil_ReplaceAll(c.text, c.pattern, c.replacement)), c.expected) << c.text;
  }
}

}  // namespace
