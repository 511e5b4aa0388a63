/*
 * Tests the layers of map-line parsing. TokenizeLine handles quotes and comments. ParseMappingLine
 * checks token count, mapping type, connect actions, URL, data, pipe length, UTF-8 and thumbprint,
 * and NormalizeSha256Fingerprint is tested on its own. Table-driven cases give either the expected
 * fields or the exact exception text. Separate tests check which exception classes catch which
 * failures and which warnings are logged. A line number of 0 makes messages say "on command line"
 * instead of "on line N".
 */
#include "apps/quillproxy/endpoints/mappingParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/endpoints/endpointsTestSupport.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

using ::testing::ElementsAreArray;

// One tokenizer case: the input line and the tokens it must yield, in order. TokenizeLine's return
// value must equal the number of tokens.
struct TokenCase {
  const char* line;
  std::vector<std::string> tokens;
};

// A '#' starts a comment only at the start of a token, so "80#note" stays one token. Single and
// double quotes group text, may sit mid-token and are removed: "p\"q r\"s" gives "pq rs". A quote
// of the other kind is kept literally inside quotes, and '' gives an empty token. Backslash is not
// an escape. Tab, vertical tab, form feed, CR and LF all separate tokens, and non-ASCII bytes pass
// through unchanged.
TEST(TokenizeLineTest, CutsLinesIntoTokens) {
  const TokenCase cases[] = {
      {"", {}},
      {"    # only a comment", {}},
      {"\t \r", {}},
      {"/a local 80 # note", {"/a", "local", "80"}},
      {"/a local 80#note", {"/a", "local", "80#note"}},
      {"/a local 80 #", {"/a", "local", "80"}},
      {"'/my app' local 80", {"/my app", "local", "80"}},
      {"/a local 8\"0\"", {"/a", "local", "80"}},
      {"p\"q r\"s", {"pq rs"}},
      {"\"it's\" x", {"it's", "x"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"'' x", {"", "x"}},
      {"a=b\\c", {"a=b\\c"}},
      {"/a\tlocal\v80\f\r\n", {"/a", "local", "80"}},
      {"caf\xc3\xa9 x", {"caf\xc3\xa9", "x"}},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> tokens;
    // The line number only feeds error messages, so every case passes 1.
    EXPECT_EQ(TokenizeLine(c.line, 1, tokens), c.tokens.size());
    EXPECT_THAT(tokens, ElementsAreArray(c.tokens));
  }
}

// The message names the quote character left open and the line number passed in, here 4. The
// second check shows an open single quote is caught through QuoteParseException.
TEST(TokenizeLineTest, UnterminatedQuoteNamesTheQuote) {
  std::vector<std::string> tokens;
  try {
    TokenizeLine("/a local \"80", 4, tokens);
    FAIL() << "no exception";
  } catch (const UnterminatedQuoteException& error) {
    EXPECT_STREQ(error.what(),
                 "Quote parsing error on line 4 for character '\"'.  Unterminated quote exception");
  }
  EXPECT_THROW(TokenizeLine("'/a local 80", 1, tokens), QuoteParseException);
}

// The line's expected mapping, or the text of the exception it raises.
struct LineCase {
  const char* name;
  std::string line;
  // Zero makes messages say "command line" instead of "line N".
  int32_t lineNumber;
  // Expected return of ParseMappingLine: false for blank and comment-only lines, which produce no
  // mapping and no error.
  bool isMapping;
  MappingFields expected;  // when the line parses
  const char* error; // when it throws
};

// Builds MappingFields with the defaults of a three-token line: both actions kAllow, no thumbprint
// and http2 off.
MappingFields Expect(std::string url, int32_t type, std::string data, int32_t httpAllow = kAllow,
                     int32_t httpsAllow = kAllow, std::string thumbprint = "",
                     bool http2 = false) {
  return {std::move(url), type, std::move(data), httpAllow, httpsAllow, std::move(thumbprint),
          http2};
}

// The same 64 hex digits as kSha256Lower, written upper case in colon-separated pairs (32 pairs).
// Normalising it must give kSha256Lower.
const std::string kSha256Upper =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";
const std::string kSha256Lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// One trailing slash is removed except from the root "/", so "/a//" keeps "/a/". The "http2:"
// prefix is matched only in lower case and needs a type after it. A thumbprint is normalised only
// for remotessl; other types keep it as written. The pipe limit is 107 bytes: "/" plus 106
// characters passes, and 108 or 201 bytes fail. A 40-digit thumbprint on remotessl is rejected.
TEST(ParseMappingLineTest, LinesGiveMappingsOrErrors) {
  const LineCase cases[] = {
      {"blank", "", 1, false, {}, nullptr},
      {"comment", "   # /a local 80", 1, false, {}, nullptr},
      {"three tokens", "/a local 80", 1, true, Expect("/a", kLocal, "80"), nullptr},
      {"all six", "/s remotessl h:443 reject request " + kSha256Lower, 1, true,
       Expect("/s", kRemoteSsl, "h:443", kReject, kRequest, kSha256Lower), nullptr},
      {"thumbprint normalised", "/s remotessl h:443 allow allow " + kSha256Upper, 1, true,
       Expect("/s", kRemoteSsl, "h:443", kAllow, kAllow, kSha256Lower), nullptr},
      {"thumbprint of other types kept", "/s remote h:443 allow allow xyz", 1, true,
       Expect("/s", kRemote, "h:443", kAllow, kAllow, "xyz"), nullptr},
      {"http2", "/a http2:remote h:8080", 1, true,
       Expect("/a", kRemote, "h:8080", kAllow, kAllow, "", true), nullptr},
      {"root url kept", "/ local 80", 1, true, Expect("/", kLocal, "80"), nullptr},
      {"trailing slash", "/a/ local 80", 1, true, Expect("/a", kLocal, "80"), nullptr},
      {"one slash only", "/a// local 80", 1, true, Expect("/a/", kLocal, "80"), nullptr},
      {"quoted url", "'/my app' local \"80\"", 1, true, Expect("/my app", kLocal, "80"), nullptr},
      {"too few", "/a local", 7, false, {},
       "Incorrect number of tokens on line 7.  Got 2.  Too few tokens"},
      {"too many", "/a local 80 allow allow x y", 3, false, {},
       "Incorrect number of tokens on line 3.  Got 7.  Too many tokens"},
      {"bad type on command line", "/a Local 80", 0, false, {},
       "Invalid mapping type specified on command line.  Got 'Local'.  Value must be one of "
       "'namedpipe', 'local', 'remote', 'namedpipetunnel', 'tickettunnel', 'localtunnel', "
       "'remotetunnel', 'tcpforward', 'found', 'permanent', 'remotessl'."},
      {"http2 prefix alone", "/a http2: 80", 2, false, {},
       "Invalid mapping type specified on line 2.  Got 'http2:'.  Value must be one of "
       "'namedpipe', 'local', 'remote', 'namedpipetunnel', 'tickettunnel', 'localtunnel', "
       "'remotetunnel', 'tcpforward', 'found', 'permanent', 'remotessl'."},
      {"upper-case prefix", "/a HTTP2:remote h:1", 1, false, {},
       "Invalid mapping type specified on line 1.  Got 'HTTP2:remote'.  Value must be one of "
       "'namedpipe', 'local', 'remote', 'namedpipetunnel', 'tickettunnel', 'localtunnel', "
       "'remotetunnel', 'tcpforward', 'found', 'permanent', 'remotessl'."},
      {"bad http action", "/a local 80 Allow", 5, false, {},
       "Invalid connect allow type specified on line 5.  Got 'Allow'.  Value must be one of "
       "'allow', 'reject', 'redirect', 'request'."},
      {"bad https action", "/a local 80 allow deny", 5, false, {},
       "Invalid connect allow type specified on line 5.  Got 'deny'.  Value must be one of "
       "'allow', 'reject', 'redirect', 'request'."},
      {"unterminated quote", "/a local '80", 9, false, {},
       "Quote parsing error on line 9 for character '''.  Unterminated quote exception"},
      {"empty url", "'' local 80", 1, false, {}, "Empty URL specified on line 1."},
      {"empty data", "/a remote \"\"", 0, false, {}, "Empty data specified on command line."},
      {"multi-byte UTF-8", "/caf\xc3\xa9 local 80", 1, true, Expect("/caf\xc3\xa9", kLocal, "80"), nullptr},
      {"latin-1 url", "/caf\xe9 local 8082", 3, false, {}, "Invalid UTF-8 in the URL specified on line 3."},
      {"overlong slash in url", "/a\xc0\xaf local 80", 3, false, {}, "Invalid UTF-8 in the URL specified on line 3."},
      {"surrogate in data", "/a remote h\xed\xa0\x80st:80", 0, false, {},
       "Invalid UTF-8 in the data specified on command line."},
      {"latin-1 thumbprint", "/a remote h:443 allow allow caf\xe9", 2, false, {},
       "Invalid UTF-8 in the thumbprint specified on line 2."},
      {"longest pipe", "/p namedpipe /" + std::string(106, 'p'), 1, true,
       Expect("/p", kNamedPipe, "/" + std::string(106, 'p')), nullptr},
      {"pipe too long", "/p namedpipe /" + std::string(107, 'p'), 6, false, {},
       "Named pipe path of 108 bytes specified on line 6.  Value must be at most 107 bytes long."},
      {"tunnel pipe too long", "/p namedpipetunnel @" + std::string(200, 'p'), 0, false, {},
       "Named pipe path of 201 bytes specified on command line.  Value must be at most 107 bytes long."},
      {"sha-1 thumbprint", "/s remotessl h:443 allow allow 0123456789abcdef0123456789abcdef01234567",
       4, false, {},
       "Invalid thumbprint specified on line 4.  Got '0123456789abcdef0123456789abcdef01234567'.  "
       "Value must be a SHA-256 fingerprint: 64 hex digits, optionally separated by colons."},
  };
  const Ombrix::Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Mapping mapping;
    // Error rows only check the exception text. The continue keeps them from also reaching the
    // return-value check below.
    if (c.error != nullptr) {
      try {
        ParseMappingLine(c.line, c.lineNumber, mapping, *logger);
        ADD_FAILURE() << "no exception";
      } catch (const Ombrix::Exception& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
      continue;
    }
    // ASSERT ends the test on a wrong return, because comparing fields of a mapping that did not
    // parse as expected would only add confusing failures.
    ASSERT_EQ(ParseMappingLine(c.line, c.lineNumber, mapping, *logger), c.isMapping);
    if (c.isMapping) {
      ExpectSameMapping(mapping, c.expected);
    }
  }
}

// The seven-token line fails both as TooManyTokensException and as
// IncorrectNumberOfTokensException, so the broader class catches the specific one. Likewise, an
// invalid https action is caught by InvalidTypeException.
TEST(ParseMappingLineTest, ExceptionsHaveTheirClasses) {
  const Ombrix::Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  Mapping mapping;
  EXPECT_THROW(ParseMappingLine("/a local", 1, mapping, *logger), TooFewTokensException);
  EXPECT_THROW(ParseMappingLine("a b c d e f g", 1, mapping, *logger), TooManyTokensException);
  EXPECT_THROW(ParseMappingLine("a b c d e f g", 1, mapping, *logger),
               IncorrectNumberOfTokensException);
  EXPECT_THROW(ParseMappingLine("/a bad 80", 1, mapping, *logger), InvalidMappingTypeException);
  EXPECT_THROW(ParseMappingLine("/a local 80 x", 1, mapping, *logger),
               InvalidConnectAllowException);
  EXPECT_THROW(ParseMappingLine("/a local 80 allow x", 1, mapping, *logger),
               InvalidTypeException);
}

// The trailing slash only warns, and the line still parses. A bad type, a bad http action and a
// bad https action each log their own warning as well as throwing, which gives exactly four
// warnings in this order.
TEST(ParseMappingLineTest, WarnsAboutTrailingSlashAndBadNames) {
  QuillTest::ScopedCapture capture;
  const Ombrix::Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  Mapping mapping;
  ParseMappingLine("/a/ local 80", 1, mapping, *logger);
  EXPECT_ANY_THROW(ParseMappingLine("/a nope 80", 1, mapping, *logger));
  EXPECT_ANY_THROW(ParseMappingLine("/a local 80 nope", 1, mapping, *logger));
  EXPECT_ANY_THROW(ParseMappingLine("/a local 80 allow nope", 1, mapping, *logger));
  EXPECT_THAT(Messages(*capture, Ombrix::Logging::kWarning),
              ElementsAreArray({"Malformed Mapping URL detected: /a/",
                                "Invalid Mapping Type specified",
                                "Invalid Http ConnectAction Type",
                                "Invalid Https ConnectAction Type"}));
}

// Accepts 64 hex digits in either case, with or without colons between pairs, and returns them in
// lower case. Any other input returns empty: 40, 63 or 65 digits, a non-hex character, a trailing
// colon, or a "sha256:" prefix. Empty input also gives empty.
TEST(NormalizeSha256FingerprintTest, AcceptsOnlySha256) {
  const std::string digits64(64, 'A');
  const std::pair<std::string, std::string> cases[] = {
      {kSha256Lower, kSha256Lower},
      {kSha256Upper, kSha256Lower},
      {digits64, std::string(64, 'a')},
      {"", ""},
      {std::string(40, 'a'), ""},               // SHA-1
      {std::string(63, 'a'), ""},
      {std::string(65, 'a'), ""},
      {std::string(63, 'a') + "g", ""},
      {kSha256Upper + ":", ""},  // 64 digits, but longer than the proxy takes
      {"sha256:" + kSha256Lower, ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(NormalizeSha256Fingerprint(input), expected);
  }
}

}  // namespace
}  // namespace QuillProxy
