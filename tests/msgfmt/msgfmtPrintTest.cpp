// The positional formatter, checked against the C library's printf.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "msgFmt.h"
#include "ombrix/bsdfmt.h"
#include "tests/support/testSupport.h"

namespace {

// Each helper builds one record by hand, value-initialised so the text slot and other fields start
// zeroed, since MsgFmt_Asprintf takes records rather than a va_list.
MsgFmt_Arg Int32(int32_t value) {
  MsgFmt_Arg arg{};
  arg.type = MSGFMT_ARG_INT32;
  arg.v.signed32 = value;
  return arg;
}

MsgFmt_Arg Int64(int64_t value) {
  MsgFmt_Arg arg{};
  arg.type = MSGFMT_ARG_INT64;
  arg.v.signed64 = value;
  return arg;
}

MsgFmt_Arg Double(double value) {
  MsgFmt_Arg arg{};
  arg.type = MSGFMT_ARG_FLOAT64;
  arg.v.float64 = value;
  return arg;
}

MsgFmt_Arg String(const char* value) {
  MsgFmt_Arg arg{};
  arg.type = MSGFMT_ARG_STRING8;
  arg.v.string8 = const_cast<char*>(value);
  return arg;
}

MsgFmt_Arg Wide(const wchar_t* value) {
  MsgFmt_Arg arg{};
  arg.type = MSGFMT_ARG_STRING32;
  arg.v.string32 = const_cast<wchar_t*>(value);
  return arg;
}

// The pointer is held as a 64-bit unsigned value, independent of the host's pointer size.
MsgFmt_Arg Pointer(uint64_t value) {
  MsgFmt_Arg arg{};
  arg.type = MSGFMT_ARG_PTR64;
  arg.v.unsigned64 = value;
  return arg;
}

// The formatter's text, or "<null>" when it fails.
std::string Format(const char* format, const std::vector<MsgFmt_Arg>& args) {
  size_t length = 0;
  // The length comes back separately, so the result is built from it rather than by searching for
  // a NUL.
  char* text = MsgFmt_Asprintf(&length, format, args.data(), int(args.size()));
  // A null result means the formatter refused the format or records; mapping it to "<null>" lets
  // failure rows compare strings.
  if (text == nullptr) {
    return "<null>";
  }
  std::string result(text, length);
  std::free(text);
  return result;
}

// The C library's text for the same format, the reference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string Printf(const char* format, ...) {
  va_list va;
  va_start(va, format);
  va_list again;
  // The list is copied before the measuring call, which consumes va, because the second call needs
  // the arguments again.
  va_copy(again, va);
  int length = std::vsnprintf(nullptr, 0, format, va);
  va_end(va);
  // One extra byte for vsnprintf's NUL, trimmed off after formatting.
  std::string text(size_t(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(size_t(length));
  return text;
}
#pragma GCC diagnostic pop

// Every flag, width and precision combination the C library defines for a
// conversion, over a few values; the formatter must print what printf does.
TEST(MsgFmtPrint, MatchesPrintfForTheStandardConversions) {
  const std::vector<std::string> flagSets = {"", "-", "+", " ", "0", "#", "-+", "+0", " 0", "#0",
                                             "-#"};
  const std::vector<std::string> widths = {"", "1", "12"};
  const std::vector<std::string> precisions = {"", ".0", ".1", ".4", ".17"};
  const int ints[] = {0, 1, -1, 42, -987654, INT_MAX, INT_MIN};
  const unsigned unsigneds[] = {0u, 1u, 255u, 0x80000000u, UINT_MAX};
  const long long longs[] = {0, -1, LLONG_MAX, LLONG_MIN, 1234567890123LL};
  const double doubles[] = {0.0, -0.0, 0.5, 1.5, 2.5, -3.14159, 1e-5, 0.000123456,
                            123456789.0, 9.9999999, 1e21, 1e300, 5e-324, 100000.0, 1e6};
  const char* strings[] = {"", "x", "hello world"};
  int checked = 0;
  for (const std::string& flags : flagSets) {
    // alt and zero decide which conversions to skip, as '#' with d, i or u and '0' with s or c
    // have no defined C meaning to compare against.
    bool alt = flags.find('#') != std::string::npos;
    bool zero = flags.find('0') != std::string::npos;
    for (const std::string& width : widths) {
      for (const std::string& precision : precisions) {
        std::string spec = "%" + flags + width + precision;
        if (!alt) {
          for (const char* conversion : {"d", "i"}) {
            std::string format = "[" + spec + conversion + "]";
            for (int value : ints) {
              EXPECT_EQ(Format(format.c_str(), {Int32(value)}), Printf(format.c_str(), value))
                  << format << " of " << value;
              ++checked;
            }
          }
          std::string format = "[" + spec + "lld]";
          for (long long value : longs) {
            EXPECT_EQ(Format(format.c_str(), {Int64(value)}), Printf(format.c_str(), value))
                << format << " of " << value;
          }
          std::string hd = "[" + spec + "hd|" + spec + "hhd]";
          // The formatter must narrow the records itself: printf gets the already narrowed values,
          // 70000-65536 = 4464 for hd and -200 wrapped to 56 for hhd.
          EXPECT_EQ(Format(hd.c_str(), {Int32(70000), Int32(-200)}),
                    Printf(hd.c_str(), short(70000 - 65536), static_cast<signed char>(-200 + 256)))
              << hd;
        }
        for (const char* conversion : {"u", "o", "x", "X"}) {
          if (alt && conversion[0] == 'u') {
            continue;
          }
          std::string format = "[" + spec + conversion + "]";
          for (unsigned value : unsigneds) {
            // Unsigned values travel as Int32 records with the same bits, so UINT_MAX is stored as
            // -1 and must still print as 4294967295 under u.
            EXPECT_EQ(Format(format.c_str(), {Int32(int32_t(value))}),
                      Printf(format.c_str(), value))
                << format << " of " << value;
          }
        }
        for (const char* conversion : {"e", "E", "f", "F", "g", "G"}) {
          std::string format = "[" + spec + conversion + "]";
          for (double value : doubles) {
            EXPECT_EQ(Format(format.c_str(), {Double(value)}), Printf(format.c_str(), value))
                << format << " of " << value;
            ++checked;
          }
        }
        if (!alt && !zero) {
          std::string format = "[" + spec + "s]";
          for (const char* value : strings) {
            EXPECT_EQ(Format(format.c_str(), {String(value)}), Printf(format.c_str(), value))
                << format << " of " << value;
          }
          // Precision with %c has no defined meaning in C, so it is skipped.
          if (precision.empty()) {
            std::string c = "[" + spec + "c]";
            EXPECT_EQ(Format(c.c_str(), {Int32('Q')}), Printf(c.c_str(), 'Q')) << c;
          }
        }
      }
    }
  }
  // Only the d/i and floating loops count; more than 1000 checks shows the loops actually ran.
  EXPECT_GT(checked, 1000);
}

// Even with the '0' flag infinities and NaNs are padded with blanks, and a negative NaN prints
// without a sign, as the "%f" row shows.
TEST(MsgFmtPrint, InfinityAndNanArePaddedWithBlanks) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* format;
    double value;
    const char* text;
  };
  const Row rows[] = {
      {"%05f", inf, "  inf"},
      {"%+f", inf, "+inf"},
      {"%E", -inf, "-INF"},
      {"%-6g|", -inf, "-inf  |"},
      {"%f", -nan, "nan"},
      {"%+G", nan, "NAN"},
      {"%08.3e", nan, "     nan"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Format(row.format, {Double(row.value)}), row.text) << row.format;
  }
}

TEST(MsgFmtPrint, PositionsStarsAndOwnRules) {
  struct Row {
    const char* format;
    std::vector<MsgFmt_Arg> args;
    const char* text;
  };
  // Notable rows: an unpositioned specifier continues after the last position used ("%2$s %s %1$s"
  // gives "b c a"), a negative '*' width left-justifies, a negative '*' precision counts as
  // absent, %p prints capital hex without a prefix, and an unknown letter such as %a prints as
  // itself without taking a record.
  const Row rows[] = {
      {"%2$s %1$s", {String("a"), String("b")}, "b a"},
      {"%1$s %s", {String("a"), String("b")}, "a b"},
      {"%2$s %s %1$s", {String("a"), String("b"), String("c")}, "b c a"},
      {"%5.1f", {Double(3.14159)}, "  3.1"},
      {"%-6d|", {Int32(42)}, "42    |"},
      {"%+d", {Int32(5)}, "+5"},
      {"%#x %#x", {Int32(255), Int32(0)}, "0xff 0"},
      {"[%.0d]", {Int32(0)}, "[]"},
      {"%#.0o", {Int32(0)}, "0"},
      {"%*d|%-*d|", {Int32(4), Int32(7), Int32(3), Int32(8)}, "   7|8  |"},
      {"%*d|", {Int32(-4), Int32(7)}, "7   |"},
      {"%.*f", {Int32(2), Double(2.0 / 3)}, "0.67"},
      {"%.*f", {Int32(-1), Double(0.5)}, "0.500000"},
      {"%2$*1$d|", {Int32(5), Int32(1)}, "    1|"},
      {"%1$.*2$s|", {String("abcdef"), Int32(3)}, "abc|"},
      {"%p", {Pointer(0xdeadbeefcafeULL)}, "DEADBEEFCAFE"},
      {"%5%", {}, "    %"},
      {"%-3%|", {}, "%  |"},
      {"%a%d", {Int32(9)}, "a9"},
      {"%A", {}, "A"},
      {"ends here %", {}, "ends here "},
      {"50%", {}, "50"},
      {"%ld %ld", {Int32(-1), Int64(-2)}, "-1 -2"},
      {"%lu", {Int32(-1)}, "4294967295"},
      {"%zu %I64d %I32d %jd %td", {Int64(1), Int64(2), Int32(3), Int64(4), Int64(5)},
       "1 2 3 4 5"},
      {"%D %U %O", {Int64(-8), Int64(9), Int64(8)}, "-8 9 10"},
      {"%s", {String("@&!*@*@(x.y)Hello")}, "Hello"},
      {"%s", {String("@&!*@*@(no close")}, "@&!*@*@(no close"},
      {"%s|%5s", {String(nullptr), String(nullptr)}, "(null)|(null)"},
      {"%ls|%.3S|%ls", {Wide(L"gr\u00fc\u00dfe"), Wide(L"\u00fc\u00fc"), Wide(nullptr)},
       "gr\u00fc\u00dfe|\u00fc|(null)"},
      {"%c%c", {Int32('a'), Int32(0x100 + 'b')}, "ab"},
      {"%lc", {Int32('z')}, "z"},
      {"%.3e", {Double(1234.5678)}, "1.235e+03"},
      {"%g %g", {Double(0.0001), Double(0.00001)}, "0.0001 1e-05"},
      {"%#g", {Double(1.0)}, "1.00000"},
      {"%.0f %.0f", {Double(0.5), Double(1.5)}, "0 2"},
  };
  // Further rules: text after "@&!*@*@(" prints only past the closing ')', %ld accepts 32- or
  // 64-bit records, %c keeps the low byte (0x100+'b' prints b), %.0f rounds halves to even, and
  // null strings print "(null)".
  for (const Row& row : rows) {
    EXPECT_EQ(Format(row.format, row.args), row.text) << row.format;
  }
  // Long precisions pad with zeros past the double's own digits.
  std::string longFraction = Format("%.3000f", {Double(0.1)});
  EXPECT_EQ(longFraction, Printf("%.3000f", 0.1).substr(0, longFraction.size()));
  // Worked size: "0." plus 3000 digits makes 3002 characters, and printf's text is compared over
  // that length.
  EXPECT_EQ(longFraction.size(), 3002u);
}

TEST(MsgFmtPrint, MismatchesAndUnsupportedConversionsFail) {
  struct Row {
    const char* format;
    std::vector<MsgFmt_Arg> args;
  };
  // Each row pairs a record type with a conversion it does not fit, asks for an unsupported
  // conversion, refers past the records, or gives a width or precision the formatter refuses.
  const Row rows[] = {
      {"%d", {Int64(1)}},
      {"%lld", {Int32(1)}},
      {"%hd", {Int64(1)}},
      {"%s", {Int32(1)}},
      {"%ls", {String("a")}},
      {"%f", {Int32(1)}},
      {"%Lf", {Double(1)}},
      {"%p", {Int32(1)}},
      {"%c", {Double(1)}},
      {"%d %d", {Int32(1)}},
      {"%3$d", {Int32(1), Int32(2)}},
      {"%2147483647$d", {Int32(1)}},
      {"%n", {Int32(1)}},
      {"%*d", {Double(1), Int32(1)}},
      {"%*d", {Int32(INT_MIN), Int32(1)}},
      {"%2147483648d", {Int32(1)}},
      {"%.2147483648d", {Int32(1)}},
      {"%.2147483647e", {Double(1)}},
      {"%.2147483647f", {Double(1)}},
      {"%d", {}},
  };
  for (const Row& row : rows) {
    // Both entry points must refuse: Asprintf returns null and Snprintf returns -1, even with a
    // buffer too small for any output.
    EXPECT_EQ(Format(row.format, row.args), "<null>") << row.format;
    char buf[8];
    EXPECT_EQ(MsgFmt_Snprintf(buf, sizeof buf, row.format, row.args.data(), int(row.args.size())),
              -1)
        << row.format;
  }

  // The whole text must stay countable in an int.
  std::vector<MsgFmt_Arg> two = {Int32(1), Int32(2)};
  char small[4];
  // Width INT_MAX makes the total exactly INT_MAX, still countable, so it is returned while the
  // 4-byte buffer gets three blanks and a NUL.
  EXPECT_EQ(MsgFmt_Snprintf(small, sizeof small, "%2147483647d", two.data(), 2), INT_MAX);
  EXPECT_STREQ(small, "   ");
  // One more digit pushes the total past INT_MAX, so the call fails.
  EXPECT_EQ(MsgFmt_Snprintf(small, sizeof small, "%2147483647d%d", two.data(), 2), -1);
  const std::string literalOverflow = "%2147483000d" + std::string(700, 'a');
  // 2147483000 blanks plus 700 literal characters make 2147483700, over INT_MAX by 53.
  EXPECT_EQ(MsgFmt_Snprintf(small, sizeof small, literalOverflow.c_str(), two.data(), 2), -1);

  // An invalid wide character cannot be printed.
  const wchar_t surrogate[] = {0xD800, 0};
  // 0xD800 is a lone surrogate and 0x110000 lies above the Unicode range, so neither converts.
  EXPECT_EQ(Format("%ls", {Wide(surrogate)}), "<null>");
  EXPECT_EQ(Format("%lc", {Int32(0x110000)}), "<null>");
}

TEST(MsgFmtPrint, TextSlotIsPrintedInPlaceOfTheString) {
  MsgFmt_Arg arg = String("original");
  char local[] = "localised";
  arg.p.localString = local;
  // A set text slot replaces the record's string in the output.
  EXPECT_EQ(Format("%s", {arg}), "localised");
}

TEST(MsgFmtPrint, FixedBufferIsCutButReportsTheWholeLength) {
  std::vector<MsgFmt_Arg> args = {String("abcdef"), Int32(12345)};
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  // 12 is the length of "abcdef-12345" in full; the 8-byte buffer keeps the first 7 characters and
  // a NUL, as snprintf would.
  EXPECT_EQ(MsgFmt_Snprintf(buf, sizeof buf, "%s-%d", args.data(), 2), 12);
  EXPECT_STREQ(buf, "abcdef-");

  // A null buffer of size 0 only measures.
  EXPECT_EQ(MsgFmt_Snprintf(nullptr, 0, "%s-%d", args.data(), 2), 12);

  char exact[13];
  EXPECT_EQ(MsgFmt_Snprintf(exact, sizeof exact, "%s-%d", args.data(), 2), 12);
  EXPECT_STREQ(exact, "abcdef-12345");

  // Wide fields run through many pieces and grow the buffer.
  std::string wide = Format("%300d|%-200s|", {Int32(1), String("x")});
  EXPECT_EQ(wide, Printf("%300d|%-200s|", 1, "x"));
  EXPECT_EQ(Format("", {}), "");
}

TEST(MsgFmtHelpers, DigitsGroupingAndExponents) {
  char area[64];
  char* end = area + sizeof area;
  auto digits = [&](uint64_t value, int base, int octalZero, int grouping, const char* groups) {
    // BSDFmt_UJToA writes digits backwards so they end at end and returns the first one; groups
    // lists sizes from the right with the last one repeating, so "\3\2" gives 789 and then pairs.
    char* first = BSDFmt_UJToA(value, end, base, octalZero, xdigs_lower, grouping, ',', groups);
    return std::string(first, size_t(end - first));
  };
  EXPECT_EQ(digits(1234567, 10, 0, 1, "\3"), "1,234,567");
  EXPECT_EQ(digits(123456789, 10, 0, 1, "\3\2"), "12,34,56,789");
  EXPECT_EQ(digits(123, 10, 0, 1, "\3"), "123");
  EXPECT_EQ(digits(1234567, 10, 0, 0, "\3"), "1234567");
  EXPECT_EQ(digits(UINT64_MAX, 16, 0, 0, ""), "ffffffffffffffff");
  // octalZero prefixes a 0 only to a nonzero octal result: 8 gives "010", 0 stays "0".
  EXPECT_EQ(digits(8, 8, 1, 0, ""), "010");
  EXPECT_EQ(digits(0, 8, 1, 0, ""), "0");

  char exponent[16];
  // BSDFmt_Exponent returns the length it wrote and pads the exponent to at least two digits.
  EXPECT_EQ(std::string(exponent, size_t(BSDFmt_Exponent(exponent, 5, 'e'))), "e+05");
  EXPECT_EQ(std::string(exponent, size_t(BSDFmt_Exponent(exponent, -123, 'E'))), "E-123");
}

TEST(MsgFmtHelpers, DtoaGivesCorrectlyRoundedDigits) {
  struct Row {
    double value;
    int mode, ndigits;
    const char* digits;
    int decpt;
  };
  // Mode 2 keeps ndigits significant digits and mode 3 ndigits after the point; trailing zeros are
  // dropped, so 9.96 rounds to "1" with decpt 2, 2.5 rounds to even "2", and 0.001 to two places
  // gives no digits at all.
  const Row rows[] = {
      {1234.5678, 2, 3, "123", 4},     {0.000123456, 2, 2, "12", -3}, {9.96, 2, 2, "1", 2},
      {2.5, 3, 0, "2", 1},             {0.001, 3, 2, "", -2},         {100.0, 3, 2, "1", 3},
      {0.0, 2, 5, "0", 1},             {1e300, 2, 1, "1", 301},
  };
  for (const Row& row : rows) {
    int decpt = 0, sign = 0;
    char* end = nullptr;
    char* digits = dtoa(row.value, row.mode, row.ndigits, &decpt, &sign, &end);
    ASSERT_NE(digits, nullptr);
    EXPECT_EQ(std::string(digits, size_t(end - digits)), row.digits) << row.value;
    EXPECT_EQ(decpt, row.decpt) << row.value;
    // Each digit string from dtoa is released with freedtoa.
    freedtoa(digits);
  }
  int decpt = 0, sign = 0;
  char* digits = dtoa(-std::numeric_limits<double>::infinity(), 2, 3, &decpt, &sign, nullptr);
  // For infinity dtoa reports decpt 9999, the sign, and digits starting with 'I'.
  EXPECT_EQ(decpt, 9999);
  EXPECT_EQ(sign, 1);
  EXPECT_EQ(digits[0], 'I');
  freedtoa(digits);
}

// Grouping follows the locale; one with a separator is built for the test
// where the tools for it are there.
TEST(MsgFmtPrint, GroupingUsesTheLocaleSeparator) {
  QuillTest::TempDir dir;
  // localedef builds the locale into the temporary directory; if the build fails the test is
  // skipped.
  std::string command = "localedef -i en_US -f UTF-8 " + dir.Path() + "/en_US.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "no locale with a thousands separator can be built here";
  }
  // The child changes LOCPATH and the process locale so the parent's stay untouched, and reports
  // by exit code since its assertions would not reach the parent.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("LOCPATH", dir.Path().c_str(), 1);
    if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) {
      // Exit code 3 means the built locale could not be loaded and becomes a skip below; _exit
      // keeps the child from running exit handlers.
      _exit(3);
    }
    bool same = Format("%'d|%'15.2f|%'u", {Int32(-1234567), Double(9876543.219), Int32(1000)}) ==
                Printf("%'d|%'15.2f|%'u", -1234567, 9876543.219, 1000u);
    // The exact "1,234,567" check makes sure grouping happened, not just that both sides left it
    // out.
    bool grouped = Format("%'d", {Int32(1234567)}) == "1,234,567";
    _exit(same && grouped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "the built locale cannot be loaded";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
