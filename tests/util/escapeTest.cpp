// Escaping, quoting and unescaping.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "escape.h"

namespace {

// Takes ownership of a heap result; "<null>" for null.
std::string Take(char* result) {
  if (result == nullptr) {
    return "<null>";
  }
  std::string text = result;
  std::free(result);
  return text;
}

// One entry for each byte value, indexed through unsigned char so bytes above 0x7F land at 128 to
// 255 rather than at negative indexes; 1 marks a byte to be escaped.
struct EscapeSet {
  int32_t entries[256] = {};
  explicit EscapeSet(const std::string& bytes) {
    for (unsigned char c : bytes) entries[c] = 1;
  }
};

TEST(EscapeTest, DoAndUndoRows) {
  const EscapeSet space(" ");
  size_t length = 0;
  // A space (0x20) becomes the escape character and two hex digits, "%20"; the length of 5 does
  // not count the terminator.
  EXPECT_EQ(Take(Escape_Do('%', space.entries, "a b", 3, &length)), "a%20b");
  EXPECT_EQ(length, 5u);
  // A multi-character escape string works the same way, with uppercase hex digits: "\x0A" and
  // "\xFF". A null length pointer is accepted.
  EXPECT_EQ(Take(Escape_DoString("\\x", EscapeSet("\n\xff").entries, "a\nb\xff", 4, nullptr)),
            "a\\x0Ab\\xFF");
  // A NUL escape character is written too.
  char* withNul = Escape_Do('\0', EscapeSet("a").entries, "xa", 2, &length);
  // Four bytes: 'x', the NUL escape, then "61" for 'a'. The length output is the only way to see
  // past the embedded NUL.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(std::string(withNul, length), std::string("x\0" "61", 4));
  std::free(withNul);

  // Broken sequences stay as written, an escape that interrupts one included.
  struct Case {
    const char* input;
    const char* output;
  };
  // Short or non-hex sequences are copied unchanged, while lowercase hex is accepted: "%4a"
  // decodes like "%4A".
  for (const Case& c : {Case{"a%20b", "a b"}, Case{"a%2", "a%2"}, Case{"a%zz", "a%zz"},
                        Case{"%41%42c", "ABc"}, Case{"%4a%4A", "JJ"}, Case{"%", "%"},
                        Case{"%%41", "%%41"}, Case{"x%4%41", "x%4%41"}, Case{"", ""}}) {
    EXPECT_EQ(Take(Escape_Undo('%', c.input, std::strlen(c.input), &length)), c.output)
        << c.input;
    // The reported length matches the output string without its terminator.
    EXPECT_EQ(length, std::strlen(c.output));
  }
}

TEST(EscapeTest, UndoOfDoGivesEveryByteBack) {
  EscapeSet everything("");
  // Every one of the 256 bytes is marked, so all input is escaped.
  for (int32_t& entry : everything.entries) entry = 1;
  const EscapeSet& all = everything;
  // The string is built with an explicit length of 4 so that the NUL byte is kept in the set.
  const EscapeSet some(std::string("%\0\x80 ", 4));
  // A fixed seed makes every run test the same byte strings.
  std::mt19937 random(5);
  for (int round = 0; round < 50; ++round) {
    // Lengths run from 0 to 63, the empty string included.
    std::string bytes(random() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    for (const EscapeSet* set : {&all, &some}) {
      // The escape character itself must be escaped for a round trip.
      EscapeSet withEscape = *set;
      // If '%' were left as it is, an input containing "%41" would be decoded into 'A' on the way
      // back.
      withEscape.entries[static_cast<unsigned char>('%')] = 1;
      size_t escapedLength = 0;
      char* escaped =
          Escape_Do('%', withEscape.entries, bytes.data(), bytes.size(), &escapedLength);
      ASSERT_NE(escaped, nullptr);
      size_t length = 0;
      char* undone = Escape_Undo('%', escaped, escapedLength, &length);
      ASSERT_NE(undone, nullptr);
      EXPECT_EQ(std::string(undone, length), bytes);
      std::free(escaped);
      std::free(undone);
    }
  }
}

TEST(EscapeTest, UndoFixedCopiesOnlyWhatFits) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // "a b" plus its terminator fills all 4 bytes exactly.
  EXPECT_TRUE(Escape_UndoFixed('%', "a%20b", 5, buffer, 4));
  EXPECT_STREQ(buffer, "a b");
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_FALSE(Escape_UndoFixed('%', "a%20bc", 6, buffer, 4));
  // "a bc" plus a terminator needs 5 bytes, so the call fails and the buffer is left untouched.
  EXPECT_EQ(buffer[0], 'x');
}

TEST(EscapeTest, QuotingRows) {
  size_t length = 0;
  // The quote closes the single-quoted string, is written as "'" in double quotes, and the quoting
  // reopens: 10 characters.
  EXPECT_EQ(Take(Escape_Sh("it's", 4, &length)), "'it'\"'\"'s'");
  EXPECT_EQ(length, 10u);
  // Empty input gives a pair of quotes, so the shell still sees one empty argument.
  EXPECT_EQ(Take(Escape_Sh("", 0, nullptr)), "''");
  EXPECT_EQ(Take(Escape_BRE("a.b*[c]^$\\d", 11, nullptr)), "a\\.b\\*\\[c\\]\\^\\$\\\\d");
  // Only CR LF pairs shrink to LF; lone CRs stay, so "\r\r\n" becomes "\r\n". That is 12 bytes in
  // and 10 out.
  EXPECT_EQ(Take(Escape_AnsiToUnix("a\r\nb\rc\nd\r\r\n\r", 12, &length)), "a\nb\rc\nd\r\n\r");
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(Take(Escape_Comma("a,b\\c")), "a\\,b\\\\c");
  // A null input gives null, which Take shows as "<null>".
  EXPECT_EQ(Take(Escape_Comma(nullptr)), "<null>");
}

TEST(EscapeTest, StrchrSkipsEscapedCharacters) {
  const char text[] = "a\\,b,c";
  // The first comma is escaped, so the match is the unescaped comma at index 4.
  EXPECT_EQ(Escape_Strchr('\\', text, ','), text + 4);
  const char escapedEscape[] = "a\\\\,b";  // the escape escapes itself only
  // The characters are a, \, \, comma and b: the first backslash escapes the second only, so the
  // comma at index 3 counts.
  EXPECT_EQ(Escape_Strchr('\\', escapedEscape, ','), escapedEscape + 3);
  // The only comma is escaped, so nothing is found.
  EXPECT_EQ(Escape_Strchr('\\', "a\\,b", ','), nullptr);
  EXPECT_EQ(Escape_Strchr('\\', "", ','), nullptr);
}

TEST(EscapeTest, UnescapeRemovesUnescapedEscapes) {
  // Each escape is dropped and the character after it is kept; the lone trailing escape is dropped
  // too.
  EXPECT_EQ(Take(Escape_Unescape('\\', "a\\,b\\\\c\\")), "a,b\\c");
  EXPECT_EQ(Take(Escape_Unescape('\\', "")), "");
  // Escape_Comma and Escape_Unescape are inverses.
  for (const char* text : {"", "a,b", "\\,\\\\,", "plain"}) {
    char* escaped = Escape_Comma(text);
    EXPECT_EQ(Take(Escape_Unescape('\\', escaped)), text);
    std::free(escaped);
  }
}

TEST(EscapeTest, UnescapeCStringDecodesOnlyWholeSequences) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Only three-digit octal sequences up to 377 are decoded. \400 is too large, \7 and \12 are too
  // short, and \128 holds a non-octal digit, so all stay as written. \t is not decoded either.
  for (const Case& c : {Case{"a\\nb", "a\nb"}, Case{"a\\\\n", "a\\n"}, Case{"\\101\\060x", "A0x"},
                        Case{"\\377", "\xff"}, Case{"\\400", "\\400"}, Case{"\\7", "\\7"},
                        Case{"\\12", "\\12"}, Case{"\\128", "\\128"}, Case{"end\\", "end\\"},
                        Case{"\\t", "\\t"}, Case{"", ""}}) {
    std::string buffer = c.input;
    // Nothing but the terminator follows: a short sequence must not read on.
    Escape_UnescapeCString(buffer.data());
    EXPECT_EQ(std::string(buffer.c_str()), c.output) << c.input;
  }
}

}  // namespace
