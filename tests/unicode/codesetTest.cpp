// The code-set layer: one conversion table run on both back ends, the UTF-8
// decoder and validity automaton, and the current code set.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "codeset.h"
#include "codesetTestSupport.h"
#include "dynbuf.h"

namespace {

using QuillTest::Backend;
using QuillTest::Bytes;
using QuillTest::Hex;
using QuillTest::ScopedBackend;

// One row of the conversion table: ok is the expected return value, and output the exact bytes
// expected before the terminating zeros, used only when ok is true.
struct ConversionCase {
  const char* name;
  const char* from;
  const char* to;
  unsigned int flags;
  std::string input;
  bool ok;
  std::string output;
};

// A function-local static, so the table and its Bytes calls are built on the first call, not at
// static initialisation.
const std::vector<ConversionCase>& ConversionCases() {
  static const std::vector<ConversionCase> cases = {
      {"AsciiToUtf16le", "UTF-8", "UTF-16LE", 0, "A", true, Bytes("41 00")},
      {"PairToUtf16le", "UTF-8", "UTF-16LE", 0, Bytes("F0 90 90 80"), true, Bytes("01 D8 00 DC")},
      {"ToUtf16be", "UTF-8", "UTF-16BE", 0, Bytes("41 C3 A9"), true, Bytes("00 41 00 E9")},
      {"PairFromUtf16le", "UTF-16LE", "UTF-8", 0, Bytes("01 D8 00 DC"), true,
       Bytes("F0 90 90 80")},
      {"FromUtf16be", "UTF-16BE", "UTF-8", 0, Bytes("00 41 00 E9"), true, Bytes("41 C3 A9")},
      {"LoneHighSurrogate", "UTF-16LE", "UTF-8", 0, Bytes("41 00 00 D8"), false, ""},
      {"LoneLowSurrogate", "UTF-16LE", "UTF-8", 0, Bytes("00 DC 41 00"), false, ""},
      {"OddLengthUtf16", "UTF-16LE", "UTF-8", 0, Bytes("41 00 42"), false, ""},
      {"EncodedSurrogateToUtf16", "UTF-8", "UTF-16LE", 0, Bytes("ED A0 80"), false, ""},
      {"EuroToLatin9", "UTF-8", "ISO-8859-15", 0, Bytes("E2 82 AC"), true, Bytes("A4")},
      {"EuroFromLatin9", "ISO-8859-15", "UTF-8", 0, Bytes("A4"), true, Bytes("E2 82 AC")},
      {"EuroToWindows1252", "UTF-8", "windows-1252", 0, Bytes("E2 82 AC"), true, Bytes("80")},
      {"EuroFromWindows1252", "windows-1252", "UTF-8", 0, Bytes("80"), true, Bytes("E2 82 AC")},
      {"StopAtInvalidByte", "UTF-8", "UTF-16LE", 0, "ab\xFF" "cd", false, ""},
      {"SubstituteInvalidByte", "UTF-8", "UTF-16LE", 1, "ab\xFF" "cd", true,
       Bytes("61 00 62 00 FD FF 63 00 64 00")},
      {"SkipInvalidByte", "UTF-8", "UTF-16LE", 2, "ab\xFF" "cd", true,
       Bytes("61 00 62 00 63 00 64 00")},
      {"SubstituteIntoUtf8", "UTF-8", "UTF-8", 1, "ab\xFF" "cd", true, Bytes("61 62 EF BF BD 63 64")},
      {"UnknownEncoding", "UTF-8", "no-such-encoding", 0, "a", false, ""},
      // A stateful target must end in its initial shift state.
      {"Iso2022JpShiftsBack", "UTF-8", "ISO-2022-JP", 0, Bytes("E6 97 A5"), true,
       Bytes("1B 24 42 46 7C 1B 28 42")},
      {"EmptyInput", "UTF-8", "UTF-16LE", 0, "", true, ""},
  };
  return cases;
}

class ConversionTest : public testing::TestWithParam<Backend> {
 protected:
  // Each test body runs with the back end given by the test parameter, held in a ScopedBackend for
  // the fixture's lifetime.
  ScopedBackend mBackend{GetParam()};
};

TEST_P(ConversionTest, ConvertsTheTable) {
  for (const ConversionCase& c : ConversionCases()) {
    SCOPED_TRACE(c.name);
    // Sentinels that a failed call must leave untouched; 0x1 is only compared, never dereferenced.
    char* out = reinterpret_cast<char*>(0x1);
    size_t size = 12345;
    bool ok = CodeSet_GenericToGeneric(c.from, c.input.data(), c.input.size(), c.to, c.flags,
                                       &out, &size);
    // ASSERT ends the whole test at the first row whose result differs, because out is then either
    // a sentinel or memory that would have to be freed.
    ASSERT_EQ(c.ok, ok);
    if (!ok) {
      EXPECT_EQ(reinterpret_cast<char*>(0x1), out) << "outputs are left alone on failure";
      EXPECT_EQ(12345u, size);
      continue;
    }
    // Comparing hex forms makes a failure print readable bytes.
    EXPECT_EQ(Hex(c.output), Hex(std::string(out, size)));
    // The finishing rule: four zero bytes after the output.
    EXPECT_EQ(std::string(4, '\0'), std::string(out + size, 4));
    free(out);
  }
}

TEST_P(ConversionTest, DbFormsAppendToTheCallersBuffer) {
  DynBuf db;
  DynBuf_Init(&db);
  ASSERT_TRUE(DynBuf_Append(&db, "xy", 2));
  ASSERT_TRUE(CodeSet_GenericToGenericDb("UTF-8", "ab", 2, "UTF-16LE", 0, &db));
  ASSERT_TRUE(CodeSet_Utf16leToUtf8Db("c\0", 2, &db));
  // The Db forms append rather than replace: starting from xy, UTF-8 ab adds a 00 b 00 and
  // UTF-16LE c 00 adds c, giving the seven bytes xya\0b\0c.
  EXPECT_EQ(Hex(std::string("xya\0b\0c", 7)), Hex(std::string(static_cast<char*>(DynBuf_Get(&db)),
                                                               DynBuf_GetSize(&db))));
  // A failed conversion leaves what was there.
  EXPECT_FALSE(CodeSet_GenericToGenericDb("UTF-8", "\xFF", 1, "UTF-16LE", 0, &db));
  EXPECT_EQ(7u, DynBuf_GetSize(&db));
  DynBuf_Destroy(&db);
}

TEST_P(ConversionTest, Utf16ConvertersFollowTheFinishingRule) {
  char* out = nullptr;
  size_t size = 0;
  // size counts only the two output bytes; the four zeros after them are the finishing rule, so
  // six bytes are read.
  ASSERT_TRUE(CodeSet_Utf8ToUtf16le("A", 1, &out, &size));
  EXPECT_EQ(2u, size);
  EXPECT_EQ(Hex(Bytes("41 00 00 00 00 00")), Hex(std::string(out, 6)));
  free(out);
  // A null size pointer is accepted, and the terminating zeros let out be read as a C string.
  ASSERT_TRUE(CodeSet_Utf16leToUtf8("A\0", 2, &out, nullptr));
  EXPECT_STREQ("A", out);
  free(out);
  // Three bytes are not a whole number of UTF-16 units, so this conversion fails.
  EXPECT_FALSE(CodeSet_Utf16leToUtf8("A\0B", 3, &out, &size));
}

TEST_P(ConversionTest, ValidatesBuffers) {
  EXPECT_TRUE(CodeSet_Validate("abc", 3, "UTF-8"));
  EXPECT_TRUE(CodeSet_Validate("", 0, "UTF-8"));
  EXPECT_FALSE(CodeSet_Validate("a\xFF", 2, "UTF-8"));
  EXPECT_TRUE(CodeSet_Validate("\xA4", 1, "ISO-8859-15"));
  // An odd byte count is not valid UTF-16LE.
  EXPECT_FALSE(CodeSet_Validate("A\0\0", 3, "UTF-16LE"));
  // An encoding nobody knows is not valid, on either back end.
  EXPECT_FALSE(CodeSet_Validate("abc", 3, "no-such-encoding"));
}

// Without any locale setup here, the current code set is expected to convert as UTF-8: C3 A9 goes
// to UTF-16LE E9 00, and UTF-16BE 00 E9 comes back as C3 A9.
TEST_P(ConversionTest, CurrentCodeSetConvertersUseUtf8ByDefault) {
  char* out = nullptr;
  size_t size = 0;
  ASSERT_TRUE(CodeSet_CurrentToUtf16le("\xC3\xA9", 2, &out, &size));
  EXPECT_EQ(Hex(Bytes("E9 00")), Hex(std::string(out, size)));
  free(out);
  ASSERT_TRUE(CodeSet_Utf16beToCurrent("\x00\xE9", 2, &out, &size));
  EXPECT_EQ(Hex(Bytes("C3 A9")), Hex(std::string(out, size)));
  free(out);
}

// Each TEST_P runs twice, once per back end, with the test named through BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, ConversionTest, testing::Values(Backend::kIconv, Backend::kIcu),
                         [](const testing::TestParamInfo<Backend>& backend) {
                           return QuillTest::BackendName(backend.param);
                         });

// Traced in the child: before any init IBM1047 is unsupported; CodeSet_Init on a folder without
// icudt44l.dat leaves it unsupported; once the empty file exists a second Init supports it;
// CodeSet_DontUseIcu takes that away again. Exit code 0 means every step matched.
TEST(CodeSetBackendTest, IconvUntilInitFindsTheDataFile) {
  // The threadsafe style re-executes the test binary for the child, so the child starts with fresh
  // code-set state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process: the converter library knows IBM1047, the fallback's
  // table marks it unsupported.
  EXPECT_EXIT(
      {
        int code;
        {
          QuillTest::TempDir dataDir;
          bool before = CodeSet_IsEncodingSupported("IBM1047");
          CodeSet_Init(dataDir.Path().c_str());
          bool missing = CodeSet_IsEncodingSupported("IBM1047");
          dataDir.Write("icudt44l.dat", "");
          CodeSet_Init(dataDir.Path().c_str());
          bool found = CodeSet_IsEncodingSupported("IBM1047");
          CodeSet_DontUseIcu();
          bool off = CodeSet_IsEncodingSupported("IBM1047");
          code = !before && !missing && found && !off ? 0 : 1;
        }
        exit(code);
      },
      testing::ExitedWithCode(0), "");
}

// A directory named icudt44l.dat, even one holding a file, must not enable the ICU back end.
TEST(CodeSetBackendTest, DataDirectoryOfThatNameIsNotTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner block ends TempDir's life before exit, which does not run destructors of automatic
  // objects, so the folder is removed.
  EXPECT_EXIT(
      {
        int code;
        {
          QuillTest::TempDir dataDir;
          dataDir.Write("icudt44l.dat/x", "");
          CodeSet_Init(dataDir.Path().c_str());
          code = CodeSet_IsEncodingSupported("IBM1047") ? 1 : 0;
        }
        exit(code);
      },
      testing::ExitedWithCode(0), "");
}

// Towards UTF-8, flag 1 substitutes EF BF BD for the non-ASCII byte; towards ASCII it substitutes
// 0x1A for the whole two-byte sequence, and flag 2 drops it in both directions.
TEST(CodeSetFallbackTest, AsciiConvertersHonourTheFlags) {
  struct Case {
    bool toAscii;
    unsigned int flags;
    std::string input;
    bool ok;
    std::string output;
  };
  const Case cases[] = {
      {false, 0, "a\x80" "b", false, ""},
      {false, 1, "a\x80" "b", true, "a\xEF\xBF\xBD" "b"},
      {false, 2, "a\x80" "b", true, "ab"},
      {true, 0, "a\xC3\xA9" "b", false, ""},
      {true, 1, "a\xC3\xA9" "b", true, "a\x1A" "b"},
      {true, 2, "a\xC3\xA9" "b", true, "ab"},
      {true, 2, "a\xC3" "b", true, "ab"},  // an invalid byte alone is skipped
  };
  for (const Case& c : cases) {
    // The direction goes into the trace because the same inputs appear in both directions.
    SCOPED_TRACE(Hex(c.input) + (c.toAscii ? " to ASCII" : " from ASCII"));
    char* out = nullptr;
    size_t size = 0;
    bool ok = c.toAscii ? CodeSetOld_Utf8ToAscii(c.input.data(), c.input.size(), c.flags, &out,
                                                 &size)
                        : CodeSetOld_AsciiToUtf8(c.input.data(), c.input.size(), c.flags, &out,
                                                 &size);
    ASSERT_EQ(c.ok, ok);
    if (ok) {
      EXPECT_EQ(Hex(c.output), Hex(std::string(out, size)));
      free(out);
    }
  }
}

// Under flag 1, the invalid FF in the five bytes ab FF cd is replaced by whatever substitute the
// target can hold.
TEST(CodeSetFallbackTest, SubstituteFitsTheTarget) {
  struct Case {
    const char* to;
    std::string output;
  };
  const Case cases[] = {
      {"UTF-8", "ab\xEF\xBF\xBD" "cd"},
      {"ISO-8859-1", "ab?cd"},  // no U+FFFD there
      // One byte-order mark, at the start only.
      {"UTF-16", Bytes("FF FE 61 00 62 00 FD FF 63 00 64 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    char* out = nullptr;
    size_t size = 0;
    ASSERT_TRUE(CodeSetOld_GenericToGeneric("UTF-8", "ab\xFF" "cd", 5, c.to, 1, &out, &size));
    EXPECT_EQ(Hex(c.output), Hex(std::string(out, size)));
    free(out);
  }
}

// Both calls must abort: normalisation reports NOT_IMPLEMENTED, and a size of 2^31 bytes fails a
// VERIFY check.
TEST(CodeSetDeathTest, NormalisationIsNotProvided) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char* out = nullptr;
  EXPECT_DEATH(CodeSet_Utf8FormDToUtf8FormC("a", 1, &out, nullptr), "NOT_IMPLEMENTED");
  EXPECT_DEATH(CodeSet_Validate("a", size_t{1} << 31, "UTF-8"), "VERIFY");
}

// CodeSet_GetUtf8 returns the length of the sequence at the start, or 0 when no well-formed
// sequence ends before the end pointer; cp is compared only for a non-zero length.
TEST(CodeSetUtf8Test, GetUtf8DecodesOneSequence) {
  struct Case {
    std::string bytes;
    int length;
    uint32_t codePoint;
  };
  const Case cases[] = {
      {"A", 1, 0x41},
      {Bytes("C3 A9"), 2, 0xE9},
      {Bytes("E2 82 AC"), 3, 0x20AC},
      {Bytes("F0 90 90 80"), 4, 0x10400},
      {Bytes("C0 80"), 0, 0},        // overlong
      {Bytes("E0 80 80"), 0, 0},     // overlong
      {Bytes("E2 82"), 0, 0},        // cut off by the end
      {Bytes("80"), 0, 0},           // continuation byte first
      {Bytes("C3 41"), 0, 0},        // not a continuation byte
      {Bytes("F5 80 80 80"), 0, 0},  // no such lead byte
      // The decoder leaves surrogates and values above U+10FFFF to others.
      {Bytes("ED A0 80"), 3, 0xD800},
      {Bytes("F4 90 80 80"), 4, 0x110000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    uint32_t cp = 0;
    EXPECT_EQ(c.length, CodeSet_GetUtf8(c.bytes.data(), c.bytes.data() + c.bytes.size(), &cp));
    if (c.length != 0) {
      EXPECT_EQ(c.codePoint, cp);
    }
  }
}

// Each accepted row has a rejected neighbour one step past the edge, such as ED 9F BF against the
// surrogate ED A0 80, so every boundary of the automaton is checked.
TEST(CodeSetUtf8Test, ValidityAutomaton) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {Bytes("C2 80"), true},
      {Bytes("C1 BF"), false},
      {Bytes("E0 A0 80"), true},
      {Bytes("E0 9F BF"), false},
      {Bytes("ED 9F BF"), true},
      {Bytes("ED A0 80"), false},  // surrogate
      {Bytes("EF BF BF"), true},
      {Bytes("F0 90 80 80"), true},
      {Bytes("F0 8F BF BF"), false},
      {Bytes("F4 8F BF BF"), true},
      {Bytes("F4 90 80 80"), false},  // above U+10FFFF
      {Bytes("E2 82"), false},        // incomplete at the end
      {Bytes("80"), false},
      {Bytes("FF"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    EXPECT_EQ(c.valid, CodeSet_IsValidUTF8(c.bytes.data(), c.bytes.size()));
    // The NUL-terminated form must agree, since no row holds a zero byte.
    EXPECT_EQ(c.valid, CodeSet_IsStringValidUTF8(c.bytes.c_str()));
  }
  // Zero bytes are characters, except to the string form.
  EXPECT_TRUE(CodeSet_IsValidUTF8("a\0b", 3));
  // The sized string form rejects the embedded zero that the plain sized form accepts.
  EXPECT_FALSE(CodeSet_IsValidUTF8String("a\0b", 3));
  EXPECT_TRUE(CodeSet_IsValidUTF8String("ab", 2));
}

TEST(CodeSetUtf8Test, CountsAndConvertsCodePoints) {
  // One sequence of each length: 1 + 2 + 3 + 4 = 10 bytes and 4 code points.
  const char* text = "a\xC3\xA9\xE2\x82\xAC\xF0\x90\x90\x80";
  EXPECT_EQ(4, CodeSet_LengthInCodePoints(text));
  EXPECT_EQ(-1, CodeSet_LengthInCodePoints("a\xFF"));
  // Code point 2 starts after 61 (one byte) and C3 A9 (two bytes), at byte 3; offset 4 is the end,
  // at byte 10, and offset 5 lies past it, so -1.
  EXPECT_EQ(3, CodeSet_CodePointOffsetToByteOffset(text, 2));
  EXPECT_EQ(10, CodeSet_CodePointOffsetToByteOffset(text, 4));
  EXPECT_EQ(-1, CodeSet_CodePointOffsetToByteOffset(text, 5));

  uint32_t* utf32 = nullptr;
  // The UTF-32 array ends with a zero value, so five values are read.
  ASSERT_TRUE(CodeSet_UTF8ToUTF32(text, &utf32));
  EXPECT_EQ((std::vector<uint32_t>{0x61, 0xE9, 0x20AC, 0x10400, 0}),
            std::vector<uint32_t>(utf32, utf32 + 5));
  char* back = nullptr;
  ASSERT_TRUE(CodeSet_UTF32ToUTF8(utf32, &back));
  EXPECT_STREQ(text, back);
  free(back);
  free(utf32);

  // On failure the output is set to null, unlike the generic converters, which leave it alone.
  EXPECT_FALSE(CodeSet_UTF8ToUTF32("\xC0\x80", &utf32));
  EXPECT_EQ(nullptr, utf32);
  const uint32_t tooLarge[] = {0x41, 0x110000, 0};
  EXPECT_FALSE(CodeSet_UTF32ToUTF8(tooLarge, &back));
  EXPECT_EQ(nullptr, back);
  // A null input succeeds with a null result.
  EXPECT_TRUE(CodeSet_UTF8ToUTF32(nullptr, &utf32));
  EXPECT_EQ(nullptr, utf32);
}

// The code set is cached per process: each case runs in a fresh one.
TEST(CodeSetCurrentTest, FollowsTheEnvironment) {
  // Each case runs in its own child so that CodeSet_GetCurrentCodeSet works its result out anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* filenameEncoding;
    const char* brokenFilenames;
    const char* expected;
  };
  // With LC_ALL=C the locale's code set is ANSI_X3.4-1968, expected when G_FILENAME_ENCODING is
  // @locale or G_BROKEN_FILENAMES is set; a list yields its first name, and an empty value falls
  // back to UTF-8.
  const Case cases[] = {
      {nullptr, nullptr, "UTF-8"},
      {"ISO-8859-15,UTF-8", nullptr, "ISO-8859-15"},
      {"", nullptr, "UTF-8"},
      {"@locale", nullptr, "ANSI_X3.4-1968"},
      {nullptr, "1", "ANSI_X3.4-1968"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // After the first call G_FILENAME_ENCODING changes to KOI8-R, and the second call must return
    // the very same pointer, which shows the result is cached.
    EXPECT_EXIT(
        {
          setenv("LC_ALL", "C", 1);
          unsetenv("G_FILENAME_ENCODING");
          unsetenv("G_BROKEN_FILENAMES");
          if (c.filenameEncoding != nullptr) {
            setenv("G_FILENAME_ENCODING", c.filenameEncoding, 1);
          }
          if (c.brokenFilenames != nullptr) {
            setenv("G_BROKEN_FILENAMES", c.brokenFilenames, 1);
          }
          const char* first = CodeSet_GetCurrentCodeSet();
          setenv("G_FILENAME_ENCODING", "KOI8-R", 1);
          bool cached = CodeSet_GetCurrentCodeSet() == first;
          exit(std::string(first) == c.expected && cached ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
