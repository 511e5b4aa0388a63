/*
 * Tests the JSON conventions layer by driving its public readers and writers with tables of cases
 * run in loops. Each reader case goes through RunReader, which parses the text with ParseJson and
 * calls one reader with a logger. RunReader returns that reader's bool result together with the
 * error-level lines logged, so a case can pin both the value read and the exact messages. Writer
 * cases go through Written, which runs a callback on a JsonWriter and returns compact text. The
 * cases cover parse limits, UTF-8 repair on write, integer range rules, addresses, durations,
 * string lists and name-to-enum tables.
 */
#include "apps/quillproxy/rest/json/jsonConventions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/json/jsonTestSupport.h"

namespace {

using namespace QuillProxy::Json;
using Ombrix::Http::Address;
using Ombrix::Http::LbPolicy;
using Ombrix::Http::Milliseconds;
using Ombrix::Http::PipeAddress;
using Ombrix::Http::Seconds;
using Ombrix::Http::SocketAddress;
using QuillTest::RunReader;
using QuillTest::Written;
using Lines = std::vector<std::string>;

// Nesting is accepted up to 64 levels. A deeper text, even one of 100000 brackets that never
// close, is refused with the depth reason rather than any other syntax reason.
TEST(JsonParseTest, DepthEncodingAndSyntax) {
  // Builds depth levels of array nesting; for example, nested(2) is "[[]]", and nested(64) is the
  // deepest text the cases accept.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool ok;
    std::string reason;
  };
  const std::vector<Case> cases{
      {nested(64), true, ""},
      {nested(65), false, "Document nested deeper than 64 levels"},
      // Far past any stack a recursive parse could take on a pool thread.
      {std::string(100000, '['), false, "Document nested deeper than 64 levels"},
      {"{\"name\":\"a\xff\"}", false, "Invalid encoding in string."},
      {"{\"name\":\"\xc3\xa9\"}", true, ""},
      {"{\"a\":1", false, "Missing a comma or '}' after an object member."},
      // Escapes of lone UTF-16 surrogates, in values and in keys; a pair is
      // one character and reads.
      {"{\"domain\":\"app\\udc00.test\"}", false, "Unpaired UTF-16 surrogate escape in a string"},
      {"{\"domain\":\"\\uDFFF\"}", false, "Unpaired UTF-16 surrogate escape in a string"},
      {"{\"a\\udc00\":1}", false, "Unpaired UTF-16 surrogate escape in a string"},
      {"[\"\\udc00x\"]", false, "Unpaired UTF-16 surrogate escape in a string"},
      {"[\"\\udc00\\ud800\"]", false, "The surrogate pair in string is invalid."},
      {"{\"domain\":\"\\ud800\"}", false, "The surrogate pair in string is invalid."},
      {"{\"domain\":\"\\ud800x\"}", false, "The surrogate pair in string is invalid."},
      {"{\"domain\":\"\\ud800\\u0041\"}", false, "The surrogate pair in string is invalid."},
      {"{\"domain\":\"\xed\xb0\x80\"}", false, "Invalid encoding in string."},
      {"{\"domain\":\"\\ud83d\\ude00\\ud7ff\\ue000\"}", true, ""},
      {"", false, "The document is empty."},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters are traced, so the 100000-bracket case stays readable in a
    // failure report.
    SCOPED_TRACE(c.text.substr(0, 40));
    rapidjson::Document document;
    // Marks the document as an empty object, so each refused case can check that it is still
    // exactly that afterwards.
    document.SetObject();
    JsonParseError error;
    EXPECT_EQ(ParseJson(c.text, document, error), c.ok);
    if (c.ok) {
      // Each accepted text is an array or a non-empty object, so an empty object here would mean
      // the parse left the document untouched.
      EXPECT_FALSE(document.IsObject() && document.MemberCount() == 0);
    } else {
      EXPECT_EQ(error.reason, c.reason);
      EXPECT_TRUE(document.IsObject()) << "a refused parse leaves the document alone";
    }
  }
}

// Text must turn any byte string into UTF-8 that ParseJson accepts. Per the expected texts, each
// byte of a bad sequence becomes its own copy of one three-byte replacement sequence. The three
// bytes of the encoded surrogate give three copies, the four bytes past U+10FFFF give four, and
// the two bytes left of a cut sequence give two. An embedded NUL ends the text, so "a\0\xff"
// writes only "a".
TEST(JsonWriterTest, TextIsAlwaysUtf8TheParseTakesBack) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases{
      {"app.test", "\"app.test\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // An encoded surrogate, stray bytes, an overlong form, past U+10FFFF,
      // and a sequence cut short at the end.
      {"app\xed\xb0\x80.test", "\"app\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.test\""},
      {"a\xff\x80" "b", "\"a\xef\xbf\xbd\xef\xbf\xbd" "b\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"ok\xe2\x82", "\"ok\xef\xbf\xbd\xef\xbf\xbd\""},
      {std::string("a\0\xff", 3), "\"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string written = Written([&](JsonWriter& writer) { writer.Text(c.text); });
    EXPECT_EQ(written, c.written);
    rapidjson::Document document;
    JsonParseError error;
    // Pairs with the parse test: each written text must parse, even where the input bytes on their
    // own would be refused.
    EXPECT_TRUE(ParseJson(written, document, error)) << error.reason;
  }
}

// Each case reads the one member "v" into three targets, uint32_t, uint64_t and int64_t, in that
// order. A JSON integer that does not fit the target is refused with an out-of-range line naming
// the value, never wrapped or cut. 1.5, 2^64, null, a string and true each get the invalid-type
// line from all three reads.
TEST(JsonConventionsTest, IntegersMustFitTheirFieldAsReadAndAreNeverCut) {
  const std::string head = "[Quillproxy FromJson test REST] ";
  const std::string invalidType = head + "Invalid type of \"v\"";
  // The offending value is echoed as it appears in the text, so the line shows the number the
  // client sent.
  const auto outOfRange = [&](const std::string& value) { return head + "Value of \"v\" out of range: " + value; };
  struct Case {
    const char* text;
    std::optional<uint32_t> narrow;
    std::optional<uint64_t> wide;
    std::optional<int64_t> signedWide;
    Lines lines;  // of the three reads, in order
  };
  // Traced: 4294967376 fits both 64-bit targets, so only the narrow read logs. -1 fails both
  // unsigned reads, giving two lines. 2^64-1 fits only uint64_t and INT64_MIN only int64_t, each
  // case giving two lines.
  const Case cases[] = {
      {"{\"v\":80}", 80u, 80u, 80, {}},
      {"{\"v\":4294967295}", 4294967295u, 4294967295u, 4294967295, {}},
      // 2^32 + 80 once read as 80.
      {"{\"v\":4294967376}", std::nullopt, 4294967376u, 4294967376, {outOfRange("4294967376")}},
      {"{\"v\":-1}", std::nullopt, std::nullopt, -1, {outOfRange("-1"), outOfRange("-1")}},
      {"{\"v\":18446744073709551615}", std::nullopt, UINT64_MAX, std::nullopt,
       {outOfRange("18446744073709551615"), outOfRange("18446744073709551615")}},
      {"{\"v\":-9223372036854775808}", std::nullopt, std::nullopt, INT64_MIN,
       {outOfRange("-9223372036854775808"), outOfRange("-9223372036854775808")}},
      {"{\"v\":1.5}", std::nullopt, std::nullopt, std::nullopt, Lines(3, invalidType)},
      {"{\"v\":18446744073709551616}", std::nullopt, std::nullopt, std::nullopt, Lines(3, invalidType)},
      {"{\"v\":null}", std::nullopt, std::nullopt, std::nullopt, Lines(3, invalidType)},
      {"{\"v\":\"7\"}", std::nullopt, std::nullopt, std::nullopt, Lines(3, invalidType)},
      {"{\"v\":true}", std::nullopt, std::nullopt, std::nullopt, Lines(3, invalidType)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Targets start at 7, the same value the checks use for value_or, so a refused read is shown
    // to leave its target unchanged.
    uint32_t narrow = 7;
    uint64_t wide = 7;
    int64_t signedWide = 7;
    bool readNarrow = false;
    bool readWide = false;
    bool readSigned = false;
    // The callback returns true in every case, so outcome.ok is not checked; the three flags hold
    // each read's own result. All three reads share one FromJsonLog, whose tag "test" appears
    // inside head.
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      const FromJsonLog log(logger, "test");
      readNarrow = ReadInteger(log, "v", json["v"], narrow);
      readWide = ReadInteger(log, "v", json["v"], wide);
      readSigned = ReadInteger(log, "v", json["v"], signedWide);
      return true;
    });
    EXPECT_EQ(readNarrow, c.narrow.has_value());
    EXPECT_EQ(narrow, c.narrow.value_or(7));
    EXPECT_EQ(readWide, c.wide.has_value());
    EXPECT_EQ(wide, c.wide.value_or(7));
    EXPECT_EQ(readSigned, c.signedWide.has_value());
    EXPECT_EQ(signedWide, c.signedWide.value_or(7));
    // Lines come in read order, narrow first, so a value refused by two reads lists two identical
    // lines.
    EXPECT_EQ(outcome.lines, c.lines);
  }
}

// ReadInteger32Bits takes either the signed or the unsigned form of a 32-bit value and stores its
// bit pattern, so -1 reads as 4294967295 and -2147483648 as 2147483648. The accepted range is
// -2^31 to 2^32-1. One past either end fails and leaves read at 0.
TEST(JsonConventionsTest, ThirtyTwoBitFieldsWrittenSignedReadBothForms) {
  struct Case {
    const char* text;
    std::optional<uint32_t> read;
  };
  const Case cases[] = {
      {"{\"v\":-1}", 4294967295u},
      {"{\"v\":-2147483648}", 2147483648u},
      {"{\"v\":4294967295}", 4294967295u},
      {"{\"v\":-2147483649}", std::nullopt},
      {"{\"v\":4294967296}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t read = 0;
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      return ReadInteger32Bits(FromJsonLog(logger, "test"), "v", json["v"], read);
    });
    EXPECT_EQ(outcome.ok, c.read.has_value());
    EXPECT_EQ(read, c.read.value_or(0));
  }
}

// AddressFromJson needs exactly one of socket_address and pipe; both present, or neither, gives
// the same line. Unknown members such as "x" are skipped. An empty pipe fails without logging a
// line.
TEST(JsonConventionsTest, AddressesReadAndWrite) {
  struct Case {
    const char* text;
    std::optional<Address> address;
    Lines lines;
  };
  // Logged under the "address" tag, while problems inside socket_address log under that member's
  // own tag, as the next line shows.
  const std::string both = "[Quillproxy FromJson address REST] Invalid address, socket_address and pipe are both set!";
  // Port 0 and an empty address both give this generic line, whereas 65536 and values past 2^32
  // give an out-of-range line naming the value.
  const std::string invalid = "[Quillproxy FromJson socket_address REST] Invalid socket_address object";
  const std::vector<Case> cases{
      {R"({"socket_address":{"address":"10.0.0.1","port_value":80}})", SocketAddress{{}, "10.0.0.1", 80}, {}},
      {R"({"pipe":"/run/a.sock","x":1})", PipeAddress{"/run/a.sock"}, {}},
      // A repeated member is read again over the first.
      {R"({"pipe":"/a","pipe":"/b"})", PipeAddress{"/b"}, {}},
      {R"({"socket_address":{"address":"h","port_value":1},"pipe":"/a"})", std::nullopt, {both}},
      {R"({})", std::nullopt, {both}},
      {R"({"pipe":""})", std::nullopt, {}},
      {R"({"socket_address":{"address":"h","port_value":0}})", std::nullopt, {invalid}},
      // 2^32 + 80 and 2^32: never cut to 80 or to 0.
      {R"({"socket_address":{"address":"h","port_value":4294967376}})", std::nullopt,
       {"[Quillproxy FromJson socket_address REST] Value of \"port_value\" out of range: 4294967376"}},
      {R"({"socket_address":{"address":"h","port_value":4294967296}})", std::nullopt,
       {"[Quillproxy FromJson socket_address REST] Value of \"port_value\" out of range: 4294967296"}},
      {R"({"socket_address":{"address":"","port_value":80}})", std::nullopt, {invalid}},
      {R"({"socket_address":{"address":"h","port_value":65536}})", std::nullopt,
       {"[Quillproxy FromJson socket_address REST] Value of \"port_value\" out of range: 65536"}},
      {R"({"socket_address":{"address":"h","port_value":"80"}})", std::nullopt,
       {"[Quillproxy FromJson socket_address REST] Invalid type of \"port_value\""}},
      {R"({"socket_address":"h:80"})", std::nullopt, {"[Quillproxy FromJson socket_address REST] json is not an object"}},
      {R"({"pipe":7})", std::nullopt, {"[Quillproxy FromJson address REST] Invalid type of \"pipe\""}},
      {R"([])", std::nullopt, {"[Quillproxy FromJson address REST] json is not an object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A default Address is checked only when the read should succeed, since failing cases make no
    // claim on what it holds.
    Address address;
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      return AddressFromJson(logger, json, address);
    });
    EXPECT_EQ(outcome.ok, c.address.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.address) {
      EXPECT_EQ(address, *c.address);
    }
  }
  // Writing mirrors reading: a socket address writes address and port_value under socket_address,
  // and a pipe writes its path under pipe.
  EXPECT_EQ(Written([](JsonWriter& w) { AddressToJson(w, SocketAddress{{}, "::1", 549}); }),
            R"({"socket_address":{"address":"::1","port_value":549}})");
  EXPECT_EQ(Written([](JsonWriter& w) { AddressToJson(w, PipeAddress{"/p"}); }), R"({"pipe":"/p"})");
}

// MilllisecondsDurationFromJson takes an integer, or a string of leading whitespace, digits and an
// optional ms suffix, with spaces allowed around the suffix. Anything after the digits that is not
// that suffix is quoted as an unsupported dimension, so "1500  " fails on its two spaces while "
// 1500ms " reads. No digits, or digits too large to hold, fail with the rest of the string, an
// error code and its message.
TEST(JsonConventionsTest, MillisecondDurations) {
  const std::string head = "Quillproxy, MilllisecondsDurationFromJson, ";
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
    Lines lines;
  };
  const std::vector<Case> cases{
      {R"(" 1500ms ")", 1500, {}},
      {R"("\t250 ms")", 250, {}},
      {R"("42")", 42, {}},
      {R"(1500)", 1500, {}},
      {R"("1500s")", std::nullopt, {head + "not supported time dimension 's'"}},
      {R"("15 00ms")", std::nullopt, {head + "not supported time dimension '00ms'"}},
      {R"("1500  ")", std::nullopt, {head + "not supported time dimension '  '"}},
      {R"("ms")", std::nullopt, {head + "invalid duration string 'ms' ec=22, 'Invalid argument'"}},
      {R"("99999999999999999999ms")", std::nullopt,
       {head + "invalid duration string 'ms' ec=34, 'Numerical result out of range'"}},
      {R"(null)", std::nullopt, {"Quillproxy, MillissecondsDurationFromJson failed, invalid json type 0"}},
      {R"(1.5)", std::nullopt, {"Quillproxy, MillissecondsDurationFromJson failed, invalid json type 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Milliseconds> duration;
    // Each value is wrapped as member "d" of an object, so scalars such as null and 1.5 reach the
    // reader as a member value.
    const auto outcome = RunReader(std::string("{\"d\":") + c.text + "}", [&](const Logger* logger, const JsonValue& json) {
      return MilllisecondsDurationFromJson(logger, json["d"], duration);
    });
    EXPECT_EQ(outcome.ok, c.ms.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.ms) {
      // duration is a std::optional compared with an engaged one, so a success that left it empty
      // would fail here.
      EXPECT_EQ(duration, Milliseconds(*c.ms));
    }
  }
}

// SecondsDurationFromJson reads an integer or a string. Per the cases, a failing string logs its
// own line first and then the type line ending in 5, while objects and booleans log only the type
// line. " -7 days" is expected to read as Seconds(-7), and "2147483648" (2^31) is out of range.
TEST(JsonConventionsTest, SecondDurations) {
  const std::string typeLine = "Quillproxy, SecondsDurationFromJson failed, invalid json type ";
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
    Lines lines;
  };
  const std::vector<Case> cases{
      {R"("300s")", 300, {}},
      {R"(" -7 days")", -7, {}},
      {R"(86400)", 86400, {}},
      {R"("abc")", std::nullopt, {"Quillproxy, SecondsDurationFromJson, invalid duration string", typeLine + "5"}},
      {R"("2147483648")", std::nullopt, {"Quillproxy, SecondsDurationFromJson, out of range", typeLine + "5"}},
      {R"({})", std::nullopt, {typeLine + "3"}},
      {R"(true)", std::nullopt, {typeLine + "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Seconds> duration;
    const auto outcome = RunReader(std::string("{\"d\":") + c.text + "}", [&](const Logger* logger, const JsonValue& json) {
      return SecondsDurationFromJson(logger, json["d"], duration);
    });
    EXPECT_EQ(outcome.ok, c.seconds.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.seconds) {
      EXPECT_EQ(duration, Seconds(*c.seconds));
    }
  }
}

// MillisecondsAsSecondsToJson writes milliseconds as decimal seconds with trailing zeros dropped:
// 1500 gives 1.5s, 2000 gives 2s and 1 gives 0.001s. The sign is kept for -1500. The two other
// writers keep their own unit.
TEST(JsonConventionsTest, DurationTexts) {
  const std::pair<int64_t, const char*> exact[] = {
      {500, "\"0.5s\""}, {1500, "\"1.5s\""}, {2000, "\"2s\""}, {1, "\"0.001s\""}, {0, "\"0s\""}, {-1500, "\"-1.5s\""}};
  for (const auto& entry : exact) {
    const Milliseconds duration(entry.first);
    EXPECT_EQ(Written([&](JsonWriter& w) { MillisecondsAsSecondsToJson(w, duration); }), entry.second) << entry.first;
  }
  EXPECT_EQ(Written([](JsonWriter& w) { MillisecondsDurationToJson(w, Milliseconds(1500)); }), "\"1500ms\"");
  EXPECT_EQ(Written([](JsonWriter& w) { SecondsDurationToJson(w, Seconds(120)); }), "\"120s\"");
  // IsDurationInRange includes kMaxDurationSeconds itself, excludes one second more, and refuses a
  // negative value, here -1 ms.
  EXPECT_TRUE(IsDurationInRange(Seconds(kMaxDurationSeconds)));
  EXPECT_FALSE(IsDurationInRange(Seconds(kMaxDurationSeconds + 1)));
  EXPECT_FALSE(IsDurationInRange(Milliseconds(-1)));
}

TEST(JsonConventionsTest, StringsAndTexts) {
  std::vector<std::string> strings{"kept"};
  auto outcome = RunReader(R"(["a","b\u0000c"])", [&](const Logger* logger, const JsonValue& json) {
    return StringsFromJson(logger, json, strings);
  });
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(strings, (std::vector<std::string>{"kept", "a", "b"}));
  EXPECT_EQ(Written([&](JsonWriter& w) { StringsToJson(w, strings); }), R"(["kept","a","b"])");
  // Text cuts at an embedded NUL on write in the same way, so "x\0y" writes as "x".
  EXPECT_EQ(Written([](JsonWriter& w) { w.Text(std::string("x\0y", 3)); }), "\"x\"");

  // A non-string element fails the whole read with one invalid-type line; what the vector holds
  // after that is not checked.
  outcome = RunReader(R"(["a",1])", [&](const Logger* logger, const JsonValue& json) {
    return StringsFromJson(logger, json, strings);
  });
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.lines, Lines{"[Quillproxy FromJson strings REST] Invalid type of \"strings\""});
  outcome = RunReader(R"({})", [&](const Logger* logger, const JsonValue& json) {
    return StringsFromJson(logger, json, strings);
  });
  EXPECT_EQ(outcome.lines, Lines{"[Quillproxy FromJson strings REST] json is not an array"});
}

TEST(JsonConventionsTest, NameTablesNeverReadPastTheirEnd) {
  // LbPolicyName maps values with no table entry, both 4 and 200, to "KORVAN_FIFO".
  EXPECT_STREQ(LbPolicyName(static_cast<LbPolicy>(4)), "KORVAN_FIFO");
  EXPECT_STREQ(LbPolicyName(static_cast<LbPolicy>(200)), "KORVAN_FIFO");
  EXPECT_STREQ(LbPolicyName(LbPolicy::MAGLEV), "MAGLEV");
  // LbPolicyFromName is an exact, case-sensitive match: the lower-case name, an unlisted name and
  // the empty string all map to KORVAN_FIFO.
  const std::pair<const char*, LbPolicy> policies[] = {{"ROUND_ROBIN", LbPolicy::ROUND_ROBIN},
                                                       {"round_robin", LbPolicy::KORVAN_FIFO},
                                                       {"LOAD_BALANCING_POLICY_CONFIG", LbPolicy::KORVAN_FIFO},
                                                       {"", LbPolicy::KORVAN_FIFO},
                                                       {"CLUSTER_PROVIDED", LbPolicy::CLUSTER_PROVIDED}};
  for (const auto& [name, policy] : policies) {
    EXPECT_EQ(LbPolicyFromName(name), policy) << name;
  }
  // For index 2 of ClusterTypeNames, NameOf returns the fallback given as its last argument.
  EXPECT_STREQ(NameOf(ClusterTypeNames, 2, "?"), "?");
  Ombrix::Http::TlsProtocolVersion version{};
  // TlsVersionFromName accepts the underscore form; the dotted form and the empty string return
  // false.
  EXPECT_TRUE(TlsVersionFromName("TLSv1_3", version));
  EXPECT_EQ(version, Ombrix::Http::TlsProtocolVersion::TLSv1_3);
  EXPECT_FALSE(TlsVersionFromName("TLSv1.2", version));
  EXPECT_FALSE(TlsVersionFromName("", version));
  // IsOneOf is an exact match against SourceTypeNames: DISTINCT is listed, while the empty string
  // and lower-case "any" are not.
  EXPECT_TRUE(IsOneOf(SourceTypeNames, "DISTINCT"));
  EXPECT_FALSE(IsOneOf(SourceTypeNames, ""));
  EXPECT_FALSE(IsOneOf(SourceTypeNames, "any"));
}

}  // namespace
