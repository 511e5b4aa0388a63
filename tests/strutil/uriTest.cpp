// URI splitting and percent-decoding; line reading from streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "strutil.h"
#include "uri.h"

namespace {

const char* Show(const char* part) { return part == nullptr ? "<null>" : part; }

struct UriCase {
  const char* text;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
  bool bracketed;
};

void ExpectParts(const URIInfo& info, const UriCase& c) {
  SCOPED_TRACE(c.text);
  EXPECT_STREQ(Show(info.scheme), c.scheme);
  EXPECT_STREQ(Show(info.user), c.user);
  EXPECT_STREQ(Show(info.password), c.password);
  EXPECT_STREQ(Show(info.host), c.host);
  EXPECT_STREQ(Show(info.port), c.port);
  EXPECT_STREQ(Show(info.path), c.path);
  EXPECT_STREQ(Show(info.query), c.query);
  EXPECT_STREQ(Show(info.fragment), c.fragment);
  EXPECT_EQ(info.hostIsBracketed, c.bracketed);
}

TEST(UriParse, SplitsUrlsIntoTheirParts) {
  const char* n = "<null>";
  const UriCase cases[] = {
      {"https://alice:s3cret@[::1]:8443/x/y?a=1&b=2#frag", "https", "alice", "s3cret", "::1",
       "8443", "/x/y", "a=1&b=2", "frag", true},
      {"http://example.com", "http", n, n, "example.com", n, "", n, n, false},
      {"http://example.com:80?q#f", "http", n, n, "example.com", "80", "", "q", "f", false},
      {"example.com:8080", n, n, n, n, n, "example.com:8080", n, n, false},  // host:port
      {"mailto:someone@example.com", "mailto", n, n, n, n, "someone@example.com", n, n, false},
      {"/only/a/path?x", n, n, n, n, n, "/only/a/path", "x", n, false},
      {"ftp://u@h:/p", "ftp", "u", n, "h", n, "/p", n, n, false},  // empty port
      {"http://[fe80::1]/", "http", n, n, "fe80::1", n, "/", n, n, true},
      {"http://a@b@host/", "http", "a@b", n, "host", n, "/", n, n, false},  // last "@"
      {"http://[::1]x/", "http", n, n, "[::1]x", n, "/", n, n, false},
  };
  for (const UriCase& c : cases) {
    URIInfo info;
    URI_InfoInit(&info, c.text);
    ASSERT_TRUE(URI_ParseURL(&info));
    ExpectParts(info, c);
    URI_InfoRelease(&info);
  }
}

TEST(UriParse, NetworkLocationsIncludingUnbracketedIPv6) {
  const char* n = "<null>";
  const UriCase cases[] = {
      {"host:8080", n, n, n, "host", "8080", n, n, n, false},
      {"user:pw@host", n, "user", "pw", "host", n, n, n, n, false},
      {"[::1]:22", n, n, n, "::1", "22", n, n, n, true},
      {"[::1]:", n, n, n, "::1", n, n, n, n, true},
      // Without brackets a colon would be ambiguous: two or more mean an
      // address, not a port.
      {"fe80::1", n, n, n, "fe80::1", n, n, n, n, false},
      {"::1", n, n, n, "::1", n, n, n, n, false},
  };
  for (const UriCase& c : cases) {
    std::string text = c.text;
    URIInfo info;
    URI_InfoInitNoCopy(&info, &text[0]);
    ASSERT_TRUE(URI_ParseNetLoc(&info));
    ExpectParts(info, c);
  }
}

TEST(UriParse, DecodesEverythingButQueryAndFragment) {
  URIInfo info;
  URI_InfoInit(&info, "http://us%40r:p%3Aw@h%2Dx:8%30/a%20b?c%20d#e%20f");
  ASSERT_TRUE(URI_ParseAndDecodeURL(&info));
  EXPECT_STREQ(info.user, "us@r");
  EXPECT_STREQ(info.password, "p:w");
  EXPECT_STREQ(info.host, "h-x");
  EXPECT_STREQ(info.port, "80");
  EXPECT_STREQ(info.path, "/a b");
  EXPECT_STREQ(info.query, "c%20d");
  EXPECT_STREQ(info.fragment, "e%20f");
  URI_InfoRelease(&info);

  URI_InfoInit(&info, "http://h/%00");
  EXPECT_FALSE(URI_ParseAndDecodeURL(&info));
  URI_InfoRelease(&info);
}

TEST(UriDecode, ResultCodes) {
  struct Case {
    const char* text;
    int result;
    const char* decoded;  // when result is 0
  };
  const Case cases[] = {
      {"a%2Fb", URI_DECODE_OK, "a/b"},
      {"a+b", URI_DECODE_OK, "a+b"},
      {"plain", URI_DECODE_OK, "plain"},
      {"%c3%A9", URI_DECODE_OK, "\xc3\xa9"},
      {"%4", URI_DECODE_BAD_ESCAPE, nullptr},
      {"%", URI_DECODE_BAD_ESCAPE, nullptr},
      {"%zz", URI_DECODE_BAD_ESCAPE, nullptr},
      {"%00", URI_DECODE_NUL, nullptr},
      {"%FF", URI_DECODE_NOT_UTF8, nullptr},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(URI_URLDecode(&text[0]), c.result) << c.text;
    if (c.decoded != nullptr) {
      EXPECT_STREQ(text.c_str(), c.decoded) << c.text;
    }
  }
  EXPECT_EQ(URI_URLDecode(nullptr), URI_DECODE_OK);
}

TEST(UriFragmentOptions, VisitsDecodedPairsInOrderAndStops) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const auto collect = [](const char* key, const char* value, void* data) {
    static_cast<Pairs*>(data)->emplace_back(key, value == nullptr ? "<null>" : value);
    return std::string(key) != "stop";
  };
  Pairs pairs;
  EXPECT_TRUE(URI_ForEachFragmentOption("a=1&b%20c=d%26e&flag&&e=", collect, &pairs));
  EXPECT_EQ(pairs, (Pairs{{"a", "1"}, {"b c", "d&e"}, {"flag", "<null>"}, {"e", ""}}));

  pairs.clear();
  EXPECT_FALSE(URI_ForEachFragmentOption("a=1&stop&c=3", collect, &pairs));
  EXPECT_EQ(pairs.size(), 2u);

  pairs.clear();
  EXPECT_FALSE(URI_ForEachFragmentOption("a=1&b=%ZZ&c=3", collect, &pairs));
  EXPECT_EQ(pairs, (Pairs{{"a", "1"}}));
}

TEST(UriDefaultPort, TableIgnoresCase) {
  EXPECT_STREQ(URI_GetDefaultPort("HTTPS"), "443");
  EXPECT_STREQ(URI_GetDefaultPort("ftp"), "21");
  EXPECT_STREQ(URI_GetDefaultPort("telnet"), "23");
  EXPECT_EQ(URI_GetDefaultPort("gopher"), nullptr);
}

// A stream over a fixed text, closed at the end of the scope.
class TextStream {
public:
  explicit TextStream(const std::string& text) : mText(text) {
    mStream = fmemopen(mText.empty() ? nullptr : &mText[0], mText.size(), "r");
  }
  ~TextStream() { fclose(mStream); }
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;
  FILE* Get() const { return mStream; }

private:
  std::string mText;
  FILE* mStream = nullptr;
};

std::vector<std::string> ReadAllLines(FILE* stream) {
  std::vector<std::string> lines;
  char* line = nullptr;
  size_t length = 0;
  StdIO_Status status;
  while ((status = StdIO_ReadNextLine(stream, &line, 0, &length)) == StdIO_Success) {
    lines.emplace_back(line, length);
    free(line);
  }
  EXPECT_EQ(status, StdIO_EOF);
  return lines;
}

TEST(StdIOReadNextLine, AcceptsEveryLineEnding) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(ReadAllLines(TextStream("a\r\nb\rc\n").Get()), (Lines{"a", "b", "c"}));
  EXPECT_EQ(ReadAllLines(TextStream("last without end").Get()), (Lines{"last without end"}));
  EXPECT_EQ(ReadAllLines(TextStream("\n\r\n\r").Get()), (Lines{"", "", ""}));
  EXPECT_EQ(ReadAllLines(TextStream("x\r").Get()), (Lines{"x"}));
  EXPECT_EQ(ReadAllLines(TextStream("").Get()), Lines{});
}

TEST(StdIOReadNextLine, EndOfFileIsNotAnErrorWhateverErrnoSays) {
  TextStream stream("only\n");
  char* line = nullptr;
  ASSERT_EQ(StdIO_ReadNextLine(stream.Get(), &line, 0, nullptr), StdIO_Success);
  free(line);
  errno = EBADF;  // left over from some earlier call
  EXPECT_EQ(StdIO_ReadNextLine(stream.Get(), &line, 0, nullptr), StdIO_EOF);
}

TEST(StdIOReadNextLine, MaximumLengthCountsTheLineWithoutItsEnd) {
  TextStream fits("abc\n");
  char* line = nullptr;
  size_t length = 0;
  ASSERT_EQ(StdIO_ReadNextLine(fits.Get(), &line, 4, &length), StdIO_Success);
  EXPECT_STREQ(line, "abc");
  EXPECT_EQ(length, 3u);
  free(line);

  TextStream tooLong("abcd\n");
  errno = 0;
  EXPECT_EQ(StdIO_ReadNextLine(tooLong.Get(), &line, 4, &length), StdIO_Error);
  EXPECT_EQ(errno, E2BIG);
}

TEST(StdIOReadNextLine, ReadErrorFails) {
  // A stream opened for writing only reports an error on reading.
  FILE* stream = fopen("/dev/null", "w");
  ASSERT_NE(stream, nullptr);
  char* line = nullptr;
  EXPECT_EQ(StdIO_ReadNextLine(stream, &line, 0, nullptr), StdIO_Error);
  EXPECT_EQ(errno, EBADF);
  fclose(stream);
}

}  // namespace
