// Format parsing, argument capture, copies and swizzled blocks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msgFmt.h"
#include "ombrix/utilityHalf.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every callback as text: "L:<literal>" and "S:<position>:<specifier>".
struct Recorder {
  // Entries are appended in callback order, so the whole vector can be compared with a row's
  // expected list in one step.
  std::vector<std::string> events;
  // With the default 0 no callback fails, because the count checked in Specifier is at least 1
  // once the current event has been pushed.
  int failOnSpecifier = 0;  // a 1-based specifier whose callback fails

  // The literal is copied by its length, as the callback receives a pointer plus a count rather
  // than a terminated string; returning 0 lets the parse go on.
  static int Literal(void* data, const char* text, int length) {
    static_cast<Recorder*>(data)->events.push_back("L:" + std::string(text, size_t(length)));
    return 0;
  }
  // Receives the position text and the specifier text, without the '%' or '$', as separate pieces;
  // the table shows unpositioned specifiers numbered in order of appearance.
  static int Specifier(void* data, const char* pos, unsigned int posLength, const char* spec,
                       unsigned int specLength) {
    auto* self = static_cast<Recorder*>(data);
    self->events.push_back("S:" + std::string(pos, posLength) + ":" +
                           std::string(spec, specLength));
    // Counts specifier events including the one just pushed, so the n-th specifier call sees count
    // n; with failOnSpecifier 2 the second call returns -7.
    int count = 0;
    for (const auto& event : self->events) {
      count += event[0] == 'S';
    }
    return count == self->failOnSpecifier ? -7 : 0;
  }
};

// Each row's events are compared even when the parse fails, which shows what was reported before
// the error: "%1$s %d" reports its first specifier but not the literal " " before the bad one, and
// "tail %" reports nothing at all.
TEST(MsgFmtParse, PrintfFormReportsLiteralsAndSpecifiersInOrder) {
  struct Row {
    const char* format;
    int status;
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"plain text", 0, {"L:plain text"}},
      {"a %s b %-5.2d c", 0, {"L:a ", "S:1:s", "L: b ", "S:2:-5.2d", "L: c"}},
      {"%2$s then %1$d", 0, {"S:2:s", "L: then ", "S:1:d"}},
      {"100%% sure", 0, {"L:100", "L:% sure"}},
      {"%I64d %hhx %'ld %LF", 0, {"S:1:I64d", "L: ", "S:2:hhx", "L: ", "S:3:'ld", "L: ", "S:4:LF"}},
      {"%12d", 0, {"S:1:12d"}},
      {"%1$s %d", -2, {"S:1:s"}},
      {"%d %1$s", -2, {"S:1:d"}},
      {"%*d", -2, {}},
      {"%5", -2, {}},
      {"tail %", -2, {}},
      {"%y", -2, {}},
      {"%0$d", -2, {}},
  };
  for (const Row& row : rows) {
    Recorder recorder;
    EXPECT_EQ(MsgFmt_Parse(Recorder::Literal, Recorder::Specifier, &recorder, row.format),
              row.status)
        << row.format;
    EXPECT_EQ(recorder.events, row.events) << row.format;
  }
}

TEST(MsgFmtParse, CallbackFailureStopsTheParseWithItsStatus) {
  Recorder recorder;
  recorder.failOnSpecifier = 2;
  // The third specifier never appears, so a nonzero callback status ends the parse and is returned
  // unchanged.
  EXPECT_EQ(MsgFmt_Parse(Recorder::Literal, Recorder::Specifier, &recorder, "%s %d %u"), -7);
  EXPECT_THAT(recorder.events, ElementsAre("S:1:s", "L: ", "S:2:d"));

  Recorder noLiterals;
  // A null literal callback is accepted: literals are skipped while specifiers are still reported.
  EXPECT_EQ(MsgFmt_Parse(nullptr, Recorder::Specifier, &noLiterals, "x %s y"), 0);
  EXPECT_THAT(noLiterals.events, ElementsAre("S:1:s"));
}

// In this form "%N" alone is an insert of type s, "%N!spec!" carries its own specifier, "%%"
// yields a separate "%" literal and "%." leaves "." as text.
TEST(MsgFmtParse, WindowsFormReportsInserts) {
  struct Row {
    const char* format;
    int status;
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"Hello %1, you are %2!d! years%%", 0,
       {"L:Hello ", "S:1:s", "L:, you are ", "S:2:d", "L: years", "L:%"}},
      {"%12!-8.3s!x", 0, {"S:12:-8.3s", "L:x"}},
      {"a%.b", 0, {"L:a", "L:.b"}},
      {"ends in %3", 0, {"L:ends in ", "S:3:s"}},
      {"dangling %", -2, {}},
      {"open %1!d", -2, {}},
      // Neither "%0" nor "%n" means anything here: malformed, not fatal.
      {"zero %0 here", -2, {}},
      {"line%n", -2, {"L:line"}},
  };
  for (const Row& row : rows) {
    Recorder recorder;
    EXPECT_EQ(MsgFmt_ParseWin32(Recorder::Literal, Recorder::Specifier, &recorder, row.format),
              row.status)
        << row.format;
    // Events are checked only for successful rows; failing rows are tested for status alone.
    if (row.status == 0) {
      EXPECT_EQ(recorder.events, row.events) << row.format;
    }
  }
}

// Absent width and precision come back as -1, while a '.' without digits gives precision 0 as in
// the "-08.s" row; the length modifier is reduced to one letter, 'H' for hh and 'L' for ll, q and
// I64, while I32 gives none.
TEST(MsgFmtParse, ParseSpecDecodesFlagsWidthPrecisionAndLength) {
  struct Row {
    const char* pos;
    const char* spec;
    int status;
    int position = 0, flags = 0, width = 0, precision = 0;
    char lengthMod = 0, conversion = 0;
  };
  // Rejected rows cover position 0, a position above INT_MAX or with non-digits, '*' width or
  // precision, numbers past INT_MAX, a character after the conversion, an unknown conversion, an
  // empty specifier and a partial I64.
  const Row rows[] = {
      {"1", "d", 0, 1, 0, -1, -1, 0, 'd'},
      {"7", "#0- +'12.5lx", 0, 7, 63, 12, 5, 'l', 'x'},
      {"2", "-08.s", 0, 2, 6, 8, 0, 0, 's'},
      {"3", "hhd", 0, 3, 0, -1, -1, 'H', 'd'},
      {"3", "hd", 0, 3, 0, -1, -1, 'h', 'd'},
      {"3", "lld", 0, 3, 0, -1, -1, 'L', 'd'},
      {"3", "qd", 0, 3, 0, -1, -1, 'L', 'd'},
      {"3", "I64u", 0, 3, 0, -1, -1, 'L', 'u'},
      {"3", "I32u", 0, 3, 0, -1, -1, 0, 'u'},
      {"3", "Iu", 0, 3, 0, -1, -1, 'z', 'u'},
      {"3", "Zd", 0, 3, 0, -1, -1, 'z', 'd'},
      {"3", "jd", 0, 3, 0, -1, -1, 'j', 'd'},
      {"3", "td", 0, 3, 0, -1, -1, 't', 'd'},
      {"3", "Lf", 0, 3, 0, -1, -1, 'L', 'f'},
      {"3", "n", 0, 3, 0, -1, -1, 0, 'n'},
      {"2147483647", "d", 0, 2147483647, 0, -1, -1, 0, 'd'},
      {"1", "2147483647.2147483647d", 0, 1, 0, 2147483647, 2147483647, 0, 'd'},
      {"2147483648", "d", -2},
      {"0", "d", -2},
      {"1x", "d", -2},
      {"", "d", -2},
      {"1", "*d", -2},
      {"1", ".*d", -2},
      {"1", "2147483648d", -2},
      {"1", ".99999999999d", -2},
      {"1", "dd", -2},
      {"1", "ly", -2},
      {"1", "", -2},
      {"1", "I6d", -2},
  };
  for (const Row& row : rows) {
    int position = 0, flags = 0, width = 0, precision = 0;
    char lengthMod = 0, conversion = 0;
    int status = MsgFmt_ParseSpec(row.pos, unsigned(strlen(row.pos)), row.spec,
                                  unsigned(strlen(row.spec)), &position, &flags, &width,
                                  &precision, &lengthMod, &conversion);
    EXPECT_EQ(status, row.status) << row.pos << "$" << row.spec;
    // Output fields are compared only when both the call and the row succeed.
    if (status == 0 && row.status == 0) {
      EXPECT_EQ(position, row.position) << row.spec;
      EXPECT_EQ(flags, row.flags) << row.spec;
      EXPECT_EQ(width, row.width) << row.spec;
      EXPECT_EQ(precision, row.precision) << row.spec;
      EXPECT_EQ(lengthMod, row.lengthMod) << row.spec;
      EXPECT_EQ(conversion, row.conversion) << row.spec;
    }
  }
}

// One capture and its outcome; frees what it owns.
struct Captured {
  // The four fields mirror the results of MsgFmt_GetArgs; count stays -1 until a capture sets it.
  bool ok = false;
  MsgFmt_Arg* args = nullptr;
  int count = -1;
  std::string error;

  // Records and count go back to MsgFmt_FreeArgs together, so whatever the capture allocated is
  // handed back in one call.
  ~Captured() { MsgFmt_FreeArgs(args, count); }
};

// Variadic so the test's arguments reach MsgFmt_GetArgs as a real va_list; va_end must follow the
// call because the capture reads the list.
void CaptureInto(Captured& out, const char* format, ...) {
  va_list va;
  va_start(va, format);
  char* error = nullptr;
  out.ok = MsgFmt_GetArgs(format, va, &out.args, &out.count, &error);
  va_end(va);
  // The error text belongs to the caller and is released with std::free once copied into
  // out.error.
  if (error != nullptr) {
    out.error = error;
    std::free(error);
  }
}

// Both forms must yield identical records: unpositioned specifiers take positions 1, 2 and so on
// in order.
TEST(MsgFmtCapture, PositionedAndUnpositionedFormsCaptureTheSameRecords) {
  Captured positioned, unpositioned;
  CaptureInto(positioned, "%1$s %2$d", "abc", 42);
  CaptureInto(unpositioned, "%s %d", "abc", 42);
  for (Captured* c : {&positioned, &unpositioned}) {
    ASSERT_TRUE(c->ok) << c->error;
    ASSERT_EQ(c->count, 2);
    EXPECT_EQ(c->args[0].type, MSGFMT_ARG_STRING8);
    EXPECT_STREQ(c->args[0].v.string8, "abc");
    // A fresh capture leaves the text slot empty; the print tests show that a set slot is printed
    // in place of the string.
    EXPECT_EQ(c->args[0].p.localString, nullptr);
    EXPECT_EQ(c->args[1].type, MSGFMT_ARG_INT32);
    EXPECT_EQ(c->args[1].v.signed32, 42);
  }
}

TEST(MsgFmtCapture, TypesFollowConversionAndLengthModifier) {
  int anchor = 0;
  wchar_t wide[] = L"w\u00e9";
  Captured c;
  CaptureInto(c, "%d %lld %I64u %hhd %p %g %c %ls %S %zu %s", -5, -6LL, 7ULL, 300, &anchor, 2.5,
              'x', wide, wide, size_t(9), static_cast<const char*>(nullptr));
  ASSERT_TRUE(c.ok) << c.error;
  ASSERT_EQ(c.count, 11);
  // Expected type codes in format order: %d, %hhd and %c share one code, as do %lld, %I64u and
  // %zu, and also %ls and %S.
  const int32_t expected[] = {1, 2, 2, 1, 4, 5, 1, 8, 8, 2, 6};
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(c.args[i].type, expected[i]) << "position " << i + 1;
  }
  EXPECT_EQ(c.args[1].v.signed64, -6);
  // %hhd keeps the full value 300; narrowing is left to formatting, as the print tests' %hhd row
  // shows.
  EXPECT_EQ(c.args[3].v.signed32, 300);
  EXPECT_EQ(c.args[4].v.ptr, &anchor);
  EXPECT_EQ(c.args[5].v.float64, 2.5);
  EXPECT_STREQ(c.args[7].v.string32, wide);
  // Wide strings are copied too, so the record does not point at the caller's array.
  EXPECT_NE(c.args[7].v.string32, wide);
  EXPECT_EQ(c.args[9].v.unsigned64, 9u);
  // A null %s argument stays a null pointer rather than failing the capture.
  EXPECT_EQ(c.args[10].v.string8, nullptr);
}

TEST(MsgFmtCapture, StringsAreCopiedUpToTheirPrecision) {
  char text[] = "abcdef";
  Captured c;
  CaptureInto(c, "%.3s", text);
  ASSERT_TRUE(c.ok);
  // Changing the caller's text after capture leaves the copy intact, and precision 3 bounds the
  // copy to "abc".
  text[0] = 'X';
  EXPECT_STREQ(c.args[0].v.string8, "abc");

  // A string used twice is kept as far as its widest use reads.
  Captured twice;
  // The precision-2 use alone would keep "ab"; the unbounded second use keeps the full string.
  CaptureInto(twice, "%1$.2s %1$s", "abcdef");
  ASSERT_TRUE(twice.ok);
  EXPECT_STREQ(twice.args[0].v.string8, "abcdef");
}

TEST(MsgFmtCapture, ErrorNumberTextsAreRecognisedByPointer) {
  // Err_Errno2String's text is matched by its address: the same words in another buffer
  // (sameWords) stay a plain string record.
  const char* errorText = Err_Errno2String(ENOENT);
  std::string sameWords = errorText;
  Captured c;
  CaptureInto(c, "%s %s", errorText, sameWords.c_str());
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.args[0].type, MSGFMT_ARG_ERRNO);
  EXPECT_EQ(c.args[0].e.type, 1);
  EXPECT_EQ(c.args[0].e.number, ENOENT);
  EXPECT_STREQ(c.args[0].v.string8, errorText);
  // Even the recognised text is copied, while the errno value is kept in e.number beside it.
  EXPECT_NE(c.args[0].v.string8, errorText);
  EXPECT_EQ(c.args[1].type, MSGFMT_ARG_STRING8);
  EXPECT_EQ(c.args[1].e.type, 0);
}

// Each row is captured with a single int argument; the messages name the failing function and, for
// specifier errors, the status, position and specifier text.
TEST(MsgFmtCapture, FailuresNameTheirCause) {
  struct Row {
    const char* format;
    const char* error;
  };
  const Row rows[] = {
      {"%1$s %d", "MsgFmt_GetArgs: error in format string"},
      {"%2$d", "MsgFmt_GetArgs: gap in arguments at position 1"},
      {"%1$d %1$s",
       "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type 6, "
       "pos \"1\", type \"s\""},
      {"%n", "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
      {"%Lf", "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
      {"%*d", "MsgFmt_GetArgs: error in format string"},
      {"%1$99999999999d", "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"99999999999d\""},
      // Positions far beyond any real format are refused before anything is sized.
      {"%2000000000$d", "MsgFmtGetArg1: bad specifier, status -2, pos \"2000000000\", type \"d\""},
      {"%4097$d", "MsgFmtGetArg1: bad specifier, status -2, pos \"4097\", type \"d\""},
  };
  for (const Row& row : rows) {
    Captured c;
    CaptureInto(c, row.format, 1);
    EXPECT_FALSE(c.ok) << row.format;
    EXPECT_EQ(c.error, row.error) << row.format;
    // No failed capture hands out records, whatever stage it failed in.
    EXPECT_EQ(c.args, nullptr);
  }
}

TEST(MsgFmtCapture, SameTypeTwiceAndNoSpecifiersSucceed) {
  Captured same;
  // Reusing position 1 with %d then %x is allowed and yields one record, unlike the %d/%s clash
  // above.
  CaptureInto(same, "%1$d %1$x", 255);
  ASSERT_TRUE(same.ok);
  EXPECT_EQ(same.count, 1);

  Captured none;
  // A format with no specifiers succeeds with zero records.
  CaptureInto(none, "no arguments here");
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.count, 0);

  // Records grow past their first four.
  Captured many;
  CaptureInto(many, "%6$d %5$d %4$d %3$d %2$d %1$d", 1, 2, 3, 4, 5, 6);
  ASSERT_TRUE(many.ok);
  EXPECT_EQ(many.count, 6);
  // Position 6 gets the sixth argument though it comes first in the format.
  EXPECT_EQ(many.args[5].v.signed32, 6);
}

// size holds the buffer's capacity on entry and, per the test below, the bytes used on return.
bool CaptureIntoBuffer(void* buf, size_t* size, MsgFmt_Arg** args, int* count, char** error,
                       const char* format, ...) {
  va_list va;
  va_start(va, format);
  bool ok = MsgFmt_GetArgsWithBuf(format, va, args, count, error, buf, size);
  va_end(va);
  return ok;
}

TEST(MsgFmtCapture, CallerBufferHoldsRecordsAndStrings) {
  // Records are placed at the start of the caller's buffer, kept aligned by alignas(8), with
  // string copies after them.
  alignas(8) char buf[256];
  size_t size = sizeof buf;
  MsgFmt_Arg* args = nullptr;
  int count = 0;
  char* error = nullptr;
  ASSERT_TRUE(CaptureIntoBuffer(buf, &size, &args, &count, &error, "%s=%d %ls", "key", 7, L"wv"));
  EXPECT_EQ(error, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(static_cast<void*>(args), static_cast<void*>(buf));
  const char* start = buf;
  const char* end = buf + size;
  // The narrow copy lies after the three records and inside the used part of the buffer.
  EXPECT_GE(args[0].v.string8, start + 3 * sizeof(MsgFmt_Arg));
  EXPECT_LT(args[0].v.string8, end);
  EXPECT_STREQ(args[0].v.string8, "key");
  EXPECT_STREQ(args[2].v.string32, L"wv");
  // Worked size: three records, then "key" with its NUL (4 bytes) and L"wv" with its zero unit (3
  // wchar_t); the int needs nothing beyond its record.
  EXPECT_EQ(size, 3 * sizeof(MsgFmt_Arg) + 4 + 3 * sizeof(wchar_t));

  // Too small: the error text lands in the buffer, cut if need be.
  alignas(8) char small[40];
  size = sizeof small;
  // Forty bytes cannot hold two records plus strings, so the call fails and the error text is
  // written inside the caller's buffer.
  EXPECT_FALSE(CaptureIntoBuffer(small, &size, &args, &count, &error, "%s %s", "a", "b"));
  ASSERT_NE(error, nullptr);
  EXPECT_GE(error, small);
  EXPECT_LT(error, small + sizeof small);
  EXPECT_THAT(std::string(error), HasSubstr("MsgFmtGetArg1: out of memory at arg"));
}

TEST(MsgFmtCopy, CopiesEveryStringKindDeeply) {
  Captured c;
  CaptureInto(c, "%s %ls %d %s %s", "narrow", L"wide", 3, static_cast<const char*>(nullptr),
              Err_Errno2String(EACCES));
  ASSERT_TRUE(c.ok);
  // MsgFmt_CopyArgs copies deeply: each string gets new storage, a null string stays null, and the
  // errno record keeps its type and number.
  MsgFmt_Arg* copy = MsgFmt_CopyArgs(c.args, c.count);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy[0].v.string8, "narrow");
  EXPECT_NE(copy[0].v.string8, c.args[0].v.string8);
  EXPECT_STREQ(copy[1].v.string32, L"wide");
  EXPECT_NE(copy[1].v.string32, c.args[1].v.string32);
  EXPECT_EQ(copy[2].v.signed32, 3);
  EXPECT_EQ(copy[3].v.string8, nullptr);
  EXPECT_EQ(copy[4].type, MSGFMT_ARG_ERRNO);
  EXPECT_EQ(copy[4].e.number, EACCES);
  // The copy is freed on its own; c's destructor frees the original.
  MsgFmt_FreeArgs(copy, c.count);
}

// A captured block in a caller buffer, swizzled.
struct Block {
  // Caller buffer for a capture; size is set to the bytes used, so end() marks the end of the
  // captured data rather than of the array.
  alignas(8) char buf[512];
  size_t size = sizeof buf;
  MsgFmt_Arg* args = nullptr;
  int count = 0;
  char* end() { return buf + size; }
};

TEST(MsgFmtSwizzle, RoundTripRestoresEveryString) {
  Block block;
  char* error = nullptr;
  const char* errorText = Err_Errno2String(EPERM);
  ASSERT_TRUE(CaptureIntoBuffer(block.buf, &block.size, &block.args, &block.count, &error,
                                "%s %ls %s %d %s", "one", L"two", static_cast<const char*>(nullptr),
                                4, errorText));
  // Swizzling turns each string pointer into an offset from the block start: a null string becomes
  // 0, real strings positive offsets.
  MsgFmt_SwizzleArgs(block.args, block.count);
  EXPECT_EQ(block.args[2].v.offset, 0);
  EXPECT_GT(block.args[0].v.offset, 0);
  EXPECT_GT(block.args[4].v.offset, 0);  // error texts move with the block too

  // The block still reads right after it has been moved.
  Block moved;
  // Only the used bytes are copied, and the original is zeroed so any pointer still aimed at it
  // would read zeros.
  std::memcpy(moved.buf, block.buf, block.size);
  moved.size = block.size;
  moved.args = reinterpret_cast<MsgFmt_Arg*>(moved.buf);
  std::memset(block.buf, 0, sizeof block.buf);
  // The block end lets every offset be checked against the moved block; 0 means every record was
  // restored.
  ASSERT_EQ(MsgFmt_UnswizzleArgs(moved.args, block.count, moved.end()), 0);
  EXPECT_STREQ(moved.args[0].v.string8, "one");
  EXPECT_STREQ(moved.args[1].v.string32, L"two");
  EXPECT_EQ(moved.args[2].v.string8, nullptr);
  EXPECT_EQ(moved.args[3].v.signed32, 4);
  EXPECT_EQ(moved.args[4].type, MSGFMT_ARG_ERRNO);
  EXPECT_EQ(moved.args[4].e.number, EPERM);
  EXPECT_STREQ(moved.args[4].v.string8, errorText);
}

TEST(MsgFmtSwizzle, RefusesStringsOutsideTheBlock) {
  Block block;
  char* error = nullptr;
  ASSERT_TRUE(CaptureIntoBuffer(block.buf, &block.size, &block.args, &block.count, &error,
                                "%s %ls", "abc", L"xy"));
  MsgFmt_SwizzleArgs(block.args, block.count);
  // Swizzled offsets of the two real strings, used by rows that keep them or shift them.
  const int32_t narrow = block.args[0].v.offset;
  const int32_t wide = block.args[1].v.offset;
  // Bytes taken by the two records; offsets below this point into records, not text.
  const int arrayBytes = 2 * int(sizeof(MsgFmt_Arg));

  struct Row {
    const char* name;
    int index;
    int32_t offset;
    size_t blockSize;  // 0: the whole block
    int status;
  };
  const Row rows[] = {
      {"narrow as captured", 0, narrow, 0, 0},
      {"wide as captured", 1, wide, 0, 0},
      {"inside the records", 0, 8, 0, -1},
      {"just before the records end", 0, arrayBytes - 1, 0, -1},
      {"negative", 0, -16, 0, -1},
      {"at the block end", 0, int32_t(block.size), 0, -1},
      {"no NUL before the end", 0, narrow, size_t(narrow) + 2, -1},
      {"wide without a zero unit", 1, wide, size_t(wide) + 6, -1},
      {"wide misaligned", 1, wide + 1, 0, -1},
      {"records past the end", 0, narrow, size_t(arrayBytes) - 1, -1},
  };
  for (const Row& row : rows) {
    // Each row patches one record's offset and restores it afterwards, so rows do not affect each
    // other.
    MsgFmt_Arg saved = block.args[row.index];
    block.args[row.index].v.offset = row.offset;
    // A non-null sentinel shows that a failing call writes nullptr rather than leaving text
    // unchanged.
    const void* text = reinterpret_cast<const void*>(1);
    // A nonzero blockSize pulls the end in: narrow+2 ends before "abc"'s NUL, wide+6 cuts L"xy"
    // before its zero unit, and arrayBytes-1 ends inside the records.
    const char* end = block.buf + (row.blockSize != 0 ? row.blockSize : block.size);
    EXPECT_EQ(MsgFmt_GetSwizzledString(block.args, block.count, row.index, end, &text),
              row.status)
        << row.name;
    if (row.status != 0) {
      EXPECT_EQ(text, nullptr) << row.name;
    }
    block.args[row.index] = saved;
  }

  const void* text = nullptr;
  // Index 2 is outside the two records, so the call fails.
  EXPECT_EQ(MsgFmt_GetSwizzledString(block.args, block.count, 2, block.end(), &text), -1);
}

TEST(MsgFmtSwizzle, UnswizzleRefusesUnknownTypesAndClearsTextSlots) {
  Block block;
  char* error = nullptr;
  ASSERT_TRUE(CaptureIntoBuffer(block.buf, &block.size, &block.args, &block.count, &error,
                                "%s %d", "abc", 5));
  MsgFmt_SwizzleArgs(block.args, block.count);
  // A garbage text slot shows that unswizzling clears it.
  block.args[0].p.localString = reinterpret_cast<char*>(0x1234);
  block.args[1].type = 10;
  // Type 10 is unknown, so unswizzling fails, yet record 0 before it has already been restored and
  // its slot cleared.
  EXPECT_EQ(MsgFmt_UnswizzleArgs(block.args, block.count, block.end()), -1);
  EXPECT_EQ(block.args[0].p.localString, nullptr);
  EXPECT_STREQ(block.args[0].v.string8, "abc");

  block.args[1].type = MSGFMT_ARG_INT32;
  // The whole value is zeroed first so the offset is the only data in it.
  block.args[0].v.unsigned64 = 0;
  block.args[0].v.offset = 3;  // inside the records
  EXPECT_EQ(MsgFmt_UnswizzleArgs(block.args, block.count, block.end()), -1);
  // An offset inside the records is refused and leaves the string pointer null.
  EXPECT_EQ(block.args[0].v.string8, nullptr);
}

}  // namespace
