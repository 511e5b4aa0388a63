// Unicode strings: the encoding table, creating and converting strings,
// code-point operations and interning.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "codesetTestSupport.h"
#include "tests/support/testSupport.h"
#include "unicodeBase.h"
#include "unicodeOperations.h"
#include "unicodeTypes.h"

namespace {

using QuillTest::Bytes;
using QuillTest::Hex;

// Owns a string the library allocated.
struct Owned {
  // Takes void* because the library's allocating calls return different pointer types. Str turns
  // null into "(null)", so an unexpected null shows as a readable mismatch instead of building a
  // std::string from a null pointer.
  explicit Owned(void* owned) : p(static_cast<char*>(owned)) {}
  ~Owned() { free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  std::string Str() const { return p == nullptr ? "(null)" : std::string(p); }
  char* p;
};

// Every name is looked up twice and both answers must match. ISO_6937-2-add is in the table but
// marked unsupported, so like an unknown name it gives STRING_ENCODING_UNKNOWN.
TEST(EncodingTableTest, NamesResolveToIds) {
  struct Case {
    const char* name;
    StringEncoding id;
  };
  const Case cases[] = {
      {"UTF-8", 0},
      {"utf8", 0},  // letters and digits only, ignoring case
      {"UTF8", 0},
      {"Utf-8", 0},
      {"windows-1252", 35},  // through its code page
      {"Windows-1252", 35},
      {"windows-12x", STRING_ENCODING_UNKNOWN},
      {"ISO_6937-2-add", STRING_ENCODING_UNKNOWN},  // known but unsupported
      {"ANSI_X3.4-1968", 7},                        // the C locale's name
      {"US-ASCII", 7},
      {"latin1", 8},
      {"UTF-16LE", 1},
      {"ISO-8859-15", 20},
      {"csISO2022JP", 293},  // an alias never hides another row's own name
      {"no-such-encoding", STRING_ENCODING_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id, Unicode_EncodingNameToEnum(c.name));
    EXPECT_EQ(c.id, Unicode_EncodingNameToEnum(c.name)) << "from the cache";
  }
}

// An unknown name is logged on every lookup, so two calls give two lines and the miss is not
// cached. The unsupported row is found in the table and logs nothing, which the total of two
// records shows.
TEST(EncodingTableTest, UnknownNamesAreLoggedAndNotCached) {
  QuillTest::ScopedCapture capture;
  EXPECT_EQ(STRING_ENCODING_UNKNOWN, Unicode_EncodingNameToEnum("windows-99x"));
  EXPECT_EQ(STRING_ENCODING_UNKNOWN, Unicode_EncodingNameToEnum("windows-99x"));
  EXPECT_EQ(STRING_ENCODING_UNKNOWN, Unicode_EncodingNameToEnum("ISO_6937-2-add"));
  size_t lines = 0;
  for (const QuillTest::CapturedRecord& record : capture->Records()) {
    if (record.message.find("Did not find an IANA match for encoding \"windows-99x\"") !=
        std::string::npos) {
      lines++;
    }
  }
  EXPECT_EQ(2u, lines);
  EXPECT_EQ(2u, capture->Records().size()) << "an unsupported row is found, not logged";
}

// Every id up to STRING_ENCODING_MAX_SPECIFIED has a name that leads back to that id, or to
// STRING_ENCODING_UNKNOWN for unsupported rows. STRING_ENCODING_DEFAULT is named after the current
// encoding, which is UTF-8 here.
TEST(EncodingTableTest, EveryIdHasAPreferredNameLeadingBack) {
  EXPECT_STREQ("UTF-8", Unicode_EncodingEnumToName(0));
  EXPECT_STREQ("windows-1252", Unicode_EncodingEnumToName(35));
  EXPECT_STREQ("ASCII", Unicode_EncodingEnumToName(7));
  EXPECT_STREQ("UTF-8", Unicode_EncodingEnumToName(STRING_ENCODING_DEFAULT));
  for (StringEncoding id = 0; id <= STRING_ENCODING_MAX_SPECIFIED; id++) {
    const char* name = Unicode_EncodingEnumToName(id);
    StringEncoding back = Unicode_EncodingNameToEnum(name);
    // Two names are shared with an earlier row (one differs only in case):
    // they end at that row.
    if (id == 294 || id == 292) {
      // Rows 294 and 292 reuse a name from rows 29 and 107, so their lookup ends at the earlier
      // row.
      EXPECT_EQ(id == 294 ? 29 : 107, back);
      continue;
    }
    EXPECT_TRUE(back == id || back == STRING_ENCODING_UNKNOWN) << name << " gave " << back;
  }
  // 323 is the last valid id; asking for the name of 324 ends the process, as the death test below
  // shows.
  EXPECT_TRUE(Unicode_IsEncodingValid(323));
  EXPECT_FALSE(Unicode_IsEncodingValid(324));
  EXPECT_FALSE(Unicode_IsEncodingValid(STRING_ENCODING_UNKNOWN));
  EXPECT_EQ(STRING_ENCODING_UTF8, Unicode_GetCurrentEncoding());
}

TEST(EncodingTableDeathTest, UnknownIdEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second argument is a regular expression matched against the dying child's stderr.
  EXPECT_DEATH(Unicode_EncodingEnumToName(324), "NOT_REACHED lib/unicode/unicodeSimpleTypes");
}

// Scans every 16-bit unit: 894 of them change under simple case folding, and all of them fall in
// the listed pages of 256 units.
TEST(CaseFoldingTest, TableHasTheUnicode5SimpleFoldings) {
  size_t changed = 0;
  std::set<uint32_t> pages;
  for (uint32_t unit = 0; unit <= 0xFFFF; unit++) {
    if (UnicodeSimpleCaseFold(unit) != unit) {
      changed++;
      // unit >> 8 is the page; for example 0xFF21 >> 8 = 0xFF.
      pages.insert(unit >> 8);
    }
  }
  EXPECT_EQ(894u, changed);
  EXPECT_EQ((std::set<uint32_t>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x1E, 0x1F, 0x21, 0x24,
                                0x2C, 0xFF}),
            pages);
  EXPECT_EQ(0x61u, UnicodeSimpleCaseFold(0x41));
  EXPECT_EQ(0x3C3u, UnicodeSimpleCaseFold(0x3C2));   // final sigma
  EXPECT_EQ(0xFF41u, UnicodeSimpleCaseFold(0xFF21));
  // A value above 0xFFFF is returned unchanged rather than folded on its low 16 bits.
  EXPECT_EQ(0x10061u, UnicodeSimpleCaseFold(0x10041)) << "the high half is kept";
  // Unicode_FoldCase folds a whole UTF-8 string, including its multi-byte characters, in one pass.
  Owned folded(Unicode_FoldCase("\xC3\x80" "Bc\xCE\xA3"));
  EXPECT_EQ("\xC3\xA0" "bc\xCF\x83", folded.Str());
}

TEST(UnicodeStringTest, Substrings) {
  const char* text = "a\xC3\xA9" "b";  // three code points
  struct Case {
    UnicodeIndex start;
    UnicodeIndex length;
    const char* expected;
  };
  // Start and length count code points. A start past the end gives an empty string, -1 means up to
  // the end, and a length past the end is clipped: {1, 10} gives the last two code points.
  const Case cases[] = {
      {5, 2, ""},
      {1, -1, "\xC3\xA9" "b"},
      {0, 2, "a\xC3\xA9"},
      {1, 10, "\xC3\xA9" "b"},
      {3, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.length));
    Owned sub(Unicode_Substr(text, c.start, c.length));
    EXPECT_EQ(c.expected, sub.Str());
  }
}

TEST(UnicodeStringTest, FindsInRanges) {
  const char* e = "\xC3\xA9";
  std::string text = std::string("a") + e + "x" + e;
  // Results are code-point indexes: the two-byte character sits at code points 1 and 3, although
  // its bytes start at 1 and 4.
  EXPECT_EQ(1, Unicode_FindSubstrInRange(text.c_str(), 0, -1, e, 0, -1));
  EXPECT_EQ(3, Unicode_FindLastSubstrInRange(text.c_str(), 0, -1, e, 0, -1));
  EXPECT_EQ(2, Unicode_FindLastSubstrInRange("abab", 0, -1, "ab", 0, -1));
  EXPECT_EQ(0, Unicode_FindSubstrInRange("abab", 0, -1, "ab", 0, -1));
  // An empty needle matches at the start of the searched range.
  EXPECT_EQ(1, Unicode_FindSubstrInRange("abc", 1, -1, "", 0, -1)) << "empty needle";
  EXPECT_EQ(-1, Unicode_FindSubstrInRange("ab", 0, -1, "abc", 0, -1)) << "needle too long";
  // Range 1, 4 is "bcab", which holds no "abc".
  EXPECT_EQ(-1, Unicode_FindSubstrInRange("abcabc", 1, 4, "abc", 0, -1)) << "outside the range";
  // The needle has its own range: "xbc" from 1 for 2 is "bc", found first at 1 and last at 4
  // within "bcabc".
  EXPECT_EQ(1, Unicode_FindSubstrInRange("abcabc", 1, 5, "xbc", 1, 2));
  EXPECT_EQ(4, Unicode_FindLastSubstrInRange("abcabc", 1, 5, "xbc", 1, 2));
  EXPECT_EQ(1, Unicode_FindLastSubstrInRange("abcabc", 0, 4, "bc", 0, -1));
}

TEST(UnicodeStringTest, ReplacesRanges) {
  // Code points 1 and 2 (the two-byte character and "c") are replaced by "y", taken from "xyz" at
  // 1 for 1.
  Owned replaced(Unicode_ReplaceRange("a\xC3\xA9" "cd", 1, 2, "xyz", 1, 1));
  EXPECT_EQ("ayd", replaced.Str());
  // A start past the end of the string appends the replacement.
  Owned appended(Unicode_ReplaceRange("ab", 5, 0, "cd", 0, -1));
  EXPECT_EQ("abcd", appended.Str());
}

TEST(UnicodeStringTest, ComparesInCodePointOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool ignoreCase;
    int expected;
  };
  const Case cases[] = {
      {"A", "a", true, 0},
      {"A", "a", false, -1},
      {"abc", "abd", false, -1},
      {"ab", "abc", false, -1},
      {"abc", "ab", false, 1},
      {"", "", false, 0},
      // U+10400 above U+FF21, although its first UTF-16 unit is smaller.
      {"\xF0\x90\x90\x80", "\xEF\xBC\xA1", false, 1},
      {"\xEF\xBC\xA1", "\xF0\x90\x90\x80", false, -1},
      {"\xC3\x80", "\xC3\xA0", true, 0},
      {"\xFF", "a", false, -1},  // not UTF-8
  };
  for (const Case& c : cases) {
    // Hex makes the non-ASCII bytes readable in a failure trace.
    SCOPED_TRACE(Hex(c.a) + " vs " + Hex(c.b));
    EXPECT_EQ(c.expected, Unicode_CompareRange(c.a, 0, -1, c.b, 0, -1, c.ignoreCase));
  }
  // Only the ranges are compared: "abc" from offset 1 of "xabc" against the first 3 of "abcx".
  EXPECT_EQ(0, Unicode_CompareRange("xabc", 1, 3, "abcx", 0, 3, false));
}

TEST(UnicodeStringTest, TrimsUnicodeWhiteSpace) {
  // The multi-byte sequences at both ends count as white space along with spaces and tabs; the
  // space inside "a b" is kept.
  std::string padded = "\xE3\x80\x80\xC2\xA0 \ta b\t\xE3\x80\x80 ";
  Owned both(Unicode_Trim(padded.c_str()));
  EXPECT_EQ("a b", both.Str());
  Owned left(Unicode_TrimLeft(padded.c_str()));
  EXPECT_EQ("a b\t\xE3\x80\x80 ", left.Str());
  Owned right(Unicode_TrimRight(padded.c_str()));
  EXPECT_EQ("\xE3\x80\x80\xC2\xA0 \ta b", right.Str());
  Owned empty(Unicode_Trim(" \t "));
  EXPECT_EQ("", empty.Str());
}

// Invalid UTF-8 ends the process with a message naming the function that met it.
TEST(UnicodeStringDeathTest, InvalidUtf8EndsCodePointOperations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Unicode_Substr("a\xFF", 0, 1), "Unicode_Substr: invalid UTF8 string");
  EXPECT_DEATH(Unicode_FindSubstrInRange("a", 0, -1, "\xC0\x80", 0, -1),
               "Unicode_FindSubstrInRange: invalid UTF8 string");
}

// The buffer is filled with '#' first, so any byte written past the expected output shows up. The
// result tells whether the whole source fit; copied counts bytes before the terminator and starts
// at 99 to show whether it was set.
TEST(UnicodeCopyBytesTest, NeverWritesPastTheCapacity) {
  struct Case {
    const char* name;
    std::string source;
    StringEncoding encoding;
    size_t capacity;
    bool complete;
    std::string written;  // what the buffer holds afterwards, terminator included
    size_t copied;
  };
  const std::string e = "\xC3\xA9";
  // Traces: "Utf8CutCharacter" fits the 2 bytes but not a terminator, so it writes only the
  // terminator; "a" + 3 + 1 = 5 > 3 drops the last character; a UTF-16 terminator takes 2 bytes,
  // so capacity 1 writes nothing; "Utf16OddCapacity" uses 2 + 2 bytes and leaves the fifth; a
  // surrogate pair needs 4 + 2 > 4, so it is never split; ASCII refuses a high byte even with
  // room.
  const Case cases[] = {
      {"Utf8CutCharacter", e, STRING_ENCODING_UTF8, 2, false, std::string(1, '\0'), 0},
      {"Utf8Fits", e, STRING_ENCODING_UTF8, 3, true, e + '\0', 2},
      {"Utf8NoRoom", "abc", STRING_ENCODING_UTF8, 0, false, "", 0},
      {"Utf8OnlyTerminator", "abc", STRING_ENCODING_UTF8, 1, false, std::string(1, '\0'), 0},
      {"Utf8DropsPartialSequence", "a\xE2\x82\xAC", STRING_ENCODING_UTF8, 3, false,
       std::string("a\0", 2), 1},
      {"Utf16NoRoom", "ab", STRING_ENCODING_UTF16_LE, 0, false, "", 0},
      {"Utf16OneByte", "ab", STRING_ENCODING_UTF16_LE, 1, false, "", 0},
      {"Utf16OnlyTerminator", "ab", STRING_ENCODING_UTF16_LE, 2, false, std::string(2, '\0'), 0},
      {"Utf16OddCapacity", "ab", STRING_ENCODING_UTF16_LE, 5, false, std::string("a\0\0\0", 4),
       2},
      {"Utf16Fits", "ab", STRING_ENCODING_UTF16_LE, 6, true, std::string("a\0b\0\0\0", 6), 4},
      {"Utf16HalfPair", "\xF0\x90\x90\x80", STRING_ENCODING_UTF16_LE, 4, false,
       std::string(2, '\0'), 0},
      {"AsciiRefusesHighBytes", e, STRING_ENCODING_US_ASCII, 10, false, std::string(1, '\0'), 0},
      {"Latin1Fits", e, STRING_ENCODING_ISO_8859_1, 2, true, "\xE9" + std::string(1, '\0'), 1},
      {"Latin1OnlyTerminator", e, STRING_ENCODING_ISO_8859_1, 1, false, std::string(1, '\0'), 0},
      {"Latin1NoRoom", e, STRING_ENCODING_ISO_8859_1, 0, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    size_t copied = 99;
    EXPECT_EQ(c.complete,
              Unicode_CopyBytes(buffer, c.source.c_str(), c.capacity, &copied, c.encoding));
    EXPECT_EQ(c.copied, copied);
    // Comparing in Hex shows mismatched bytes, zero bytes included.
    EXPECT_EQ(Hex(c.written), Hex(std::string(buffer, c.written.size())));
    EXPECT_EQ(std::string(sizeof buffer - c.written.size(), '#'),
              std::string(buffer + c.written.size(), sizeof buffer - c.written.size()))
        << "bytes past what was written stay untouched";
  }
}

TEST(UnicodeConversionTest, CreatesStringsFromEncodings) {
  Owned latin1(Unicode_AllocWithLength("\xE9t\xE9", -1, STRING_ENCODING_ISO_8859_1));
  EXPECT_EQ("\xC3\xA9t\xC3\xA9", latin1.Str());
  const char utf16[] = {'h', 0, 'i', 0, 0, 0};
  Owned fromUtf16(Unicode_AllocWithLength(utf16, -1, STRING_ENCODING_UTF16_LE));
  EXPECT_EQ("hi", fromUtf16.Str());
  // An invalid byte in a UTF-8 buffer is replaced by a three-byte substitute sequence, not
  // refused.
  Owned substituted(Unicode_AllocWithLength("a\xFF" "b", -1, STRING_ENCODING_UTF8));
  EXPECT_EQ("a\xEF\xBF\xBD" "b", substituted.Str());
  EXPECT_EQ(nullptr, Unicode_AllocWithLength(nullptr, -1, STRING_ENCODING_UTF8));
  // With its last argument true the same kind of input gives null instead of a substitute.
  Owned strict(UnicodeAllocInternal("a\xFF", 2, STRING_ENCODING_UTF8, true));
  EXPECT_EQ(nullptr, strict.p);

  // Length -1 means the list ends at its null entry; the copy keeps that null, and each string and
  // the array are freed on their own.
  const char* list[] = {"a", "\xE9", nullptr};
  char** converted = Unicode_AllocList(const_cast<char**>(list), -1, STRING_ENCODING_ISO_8859_1);
  ASSERT_NE(nullptr, converted);
  EXPECT_STREQ("a", converted[0]);
  EXPECT_STREQ("\xC3\xA9", converted[1]);
  EXPECT_EQ(nullptr, converted[2]);
  for (int i = 0; i < 3; i++) {
    free(converted[i]);
  }
  free(converted);

  // The variadic list ends with a null cast to char* so the right pointer type is passed.
  Owned joined(Unicode_Join("a", "b", "c", static_cast<char*>(nullptr)));
  EXPECT_EQ("abc", joined.Str());
  Owned formatted(Unicode_Format("%s-%d", "x", 7));
  EXPECT_EQ("x-7", formatted.Str());
}

TEST(UnicodeConversionTest, ConvertsOutOfUtf8OrSaysNo) {
  size_t length = 0;
  // length excludes the terminator: 2 units of 2 bytes make 4, and the 6 bytes read include the
  // 2-byte zero terminator.
  Owned utf16(UnicodeGetAllocBytesInternal("h\xC3\xA9", STRING_ENCODING_UTF16_LE, -1, &length));
  ASSERT_NE(nullptr, utf16.p);
  EXPECT_EQ(Hex(Bytes("68 00 E9 00 00 00")), Hex(std::string(utf16.p, 6)));
  EXPECT_EQ(4u, length);
  // A character that ASCII cannot hold makes the conversion return null.
  Owned ascii(Unicode_GetAllocBytes("\xC3\xA9", STRING_ENCODING_US_ASCII));
  EXPECT_EQ(nullptr, ascii.p);
  // Accepted by the decoder, but UTF-16 cannot hold an encoded surrogate.
  Owned surrogate(Unicode_GetAllocBytes("\xED\xA0\x80", STRING_ENCODING_UTF16_LE));
  EXPECT_EQ(nullptr, surrogate.p);
  EXPECT_FALSE(Unicode_CanGetBytesWithEncoding("\xED\xA0\x80", STRING_ENCODING_UTF16_LE));
  EXPECT_FALSE(Unicode_CanGetBytesWithEncoding("\xE2\x82\xAC", STRING_ENCODING_ISO_8859_1));
  EXPECT_TRUE(Unicode_CanGetBytesWithEncoding("\xE2\x82\xAC", STRING_ENCODING_WINDOWS_1252));
  // A null string counts as convertible to any encoding.
  EXPECT_TRUE(Unicode_CanGetBytesWithEncoding(nullptr, STRING_ENCODING_US_ASCII));

  char* list[] = {const_cast<char*>("a"), const_cast<char*>("\xE2\x82\xAC"), nullptr};
  // One element that cannot be converted makes the whole list conversion return null.
  EXPECT_EQ(nullptr, Unicode_GetAllocList(list, -1, STRING_ENCODING_ISO_8859_1));
}

TEST(UnicodeConversionTest, MeasuresAndChecks) {
  const uint16_t utf16[] = {0x68, 0x69, 0};
  // Lengths exclude the terminator: two UTF-16 units are 4 bytes and one UTF-32 unit is 4 bytes.
  EXPECT_EQ(4, Unicode_LengthInBytes(utf16, STRING_ENCODING_UTF16_LE));
  const uint32_t utf32[] = {0x68, 0};
  EXPECT_EQ(4, Unicode_LengthInBytes(utf32, STRING_ENCODING_UTF32));
  EXPECT_EQ(3, Unicode_LengthInBytes("abc", STRING_ENCODING_ISO_8859_1));
  EXPECT_EQ(2u, Unicode_UTF16Strlen(utf16));
  EXPECT_EQ(3, Unicode_LengthInCodePoints("a\xC3\xA9" "b"));
  // Code units here are UTF-8 bytes: 1 + 2 + 1 = 4, against 3 code points.
  EXPECT_EQ(4, Unicode_LengthInCodeUnits("a\xC3\xA9" "b"));

  // A null buffer is valid; ASCII refuses any byte from 0x80 up, while Latin-1 accepts every byte.
  EXPECT_TRUE(Unicode_IsBufferValid(nullptr, -1, STRING_ENCODING_UTF8));
  EXPECT_FALSE(Unicode_IsBufferValid("\xED\xA0\x80", -1, STRING_ENCODING_UTF8));
  EXPECT_FALSE(Unicode_IsBufferValid("a\x80", -1, STRING_ENCODING_US_ASCII));
  EXPECT_TRUE(Unicode_IsBufferValid("a\x80", -1, STRING_ENCODING_ISO_8859_1));

  // The backslash itself is escaped as \x5C so escaped output cannot be confused with input, and
  // control and high bytes become \xNN.
  Owned escaped(Unicode_EscapeBuffer("a\\\x01\xFF", -1, STRING_ENCODING_ISO_8859_1));
  EXPECT_EQ("a\\x5C\\x01\\xFF", escaped.Str());

  // Unicode_BytesRequired must be at least the converted length plus one terminator byte for every
  // text and encoding whose conversion succeeds; failed conversions are skipped.
  for (const char* text : {"abc", "\xC3\xA9\xE2\x82\xAC\xF0\x90\x90\x80x", ""}) {
    for (StringEncoding encoding : {STRING_ENCODING_UTF16_LE, STRING_ENCODING_UTF32_LE,
                                    STRING_ENCODING_WINDOWS_1252, STRING_ENCODING_UTF8}) {
      size_t length = 0;
      Owned bytes(UnicodeGetAllocBytesInternal(text, encoding, -1, &length));
      if (bytes.p != nullptr) {
        EXPECT_GE(Unicode_BytesRequired(text, encoding), length + 1) << Hex(text);
      }
    }
  }
  EXPECT_EQ(4u, Unicode_BytesRequired("abc", STRING_ENCODING_UTF8));
  // The value is an estimate: 26 bytes for "abc" in UTF-16LE, well above the 8 actually needed.
  EXPECT_EQ(26u, Unicode_BytesRequired("abc", STRING_ENCODING_UTF16_LE));
}

// The message names the row and shows the bad buffer escaped; in the pattern, brackets and the
// backslash are escaped again for the regular expression.
TEST(UnicodeConversionDeathTest, UnconvertibleBufferEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A row no converter knows.
  EXPECT_DEATH(Unicode_AllocWithLength("a\x01", -1, 42),
               "Unicode_AllocWithLength: Couldn't convert invalid buffer \\[a\\\\x01\\] from "
               "ISO_6937-2-add to Unicode");
}

// With true, escapes are decoded and the result is stored once, so the same literal returns the
// same pointer; with false the text is kept as written.
TEST(UnicodeStaticTest, InternsLiterals) {
  const char* e = Unicode_GetStatic("\\u00e9", true);
  EXPECT_EQ(Hex("\xC3\xA9"), Hex(e));
  EXPECT_EQ(e, Unicode_GetStatic("\\u00e9", true));
  EXPECT_STREQ("\\u00e9", Unicode_GetStatic("\\u00e9", false));
  // UnicodeAllocStatic decodes escapes, including an eight-digit \U form, into a new allocation
  // that the caller frees.
  Owned astral(UnicodeAllocStatic("x\\U0001F600\\\\\\q\\", true));
  EXPECT_EQ("x\xF0\x9F\x98\x80\\q", astral.Str());
}

// Both threads spin until both are ready and then intern the same literal at once; they must get
// one pointer, so a first-time store under contention keeps a single string.
TEST(UnicodeStaticTest, OnePointerUnderTwoThreads) {
  static const char kLiteral[] = "two threads, one string";
  std::atomic<int> ready{0};
  const char* results[2] = {nullptr, nullptr};
  auto intern = [&](int i) {
    ready++;
    while (ready.load() < 2) {
    }
    results[i] = Unicode_GetStatic(kLiteral, false);
  };
  std::thread first(intern, 0);
  std::thread second(intern, 1);
  first.join();
  second.join();
  EXPECT_EQ(results[0], results[1]);
  EXPECT_STREQ(kLiteral, results[0]);
}

// A bad hex digit, a code point above U+10FFFF and a non-ASCII byte in the literal each end the
// process, the first with NOT_IMPLEMENTED and the others with VERIFY.
TEST(UnicodeStaticDeathTest, RejectsBadLiterals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(UnicodeAllocStatic("\\u12g4", true), "NOT_IMPLEMENTED");
  EXPECT_DEATH(UnicodeAllocStatic("\\U00110000", true), "VERIFY");
  EXPECT_DEATH(UnicodeAllocStatic("\xC3\xA9", false), "VERIFY");
}

}  // namespace
