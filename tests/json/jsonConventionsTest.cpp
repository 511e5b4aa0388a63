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

TEST(JsonParseTest, DepthEncodingAndSyntax) {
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
      {"", false, "The document is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    rapidjson::Document document;
    document.SetObject();
    JsonParseError error;
    EXPECT_EQ(ParseJson(c.text, document, error), c.ok);
    if (c.ok) {
      EXPECT_FALSE(document.IsObject() && document.MemberCount() == 0);
    } else {
      EXPECT_EQ(error.reason, c.reason);
      EXPECT_TRUE(document.IsObject()) << "a refused parse leaves the document alone";
    }
  }
}

TEST(JsonConventionsTest, IntegersTakeEveryJsonIntegerCutToWidthAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<uint32_t> narrow;
    std::optional<uint64_t> wide;
  };
  const Case cases[] = {
      {"{\"v\":-1}", 4294967295u, UINT64_MAX},
      {"{\"v\":18446744073709551615}", 4294967295u, UINT64_MAX},
      {"{\"v\":-9223372036854775808}", 0u, uint64_t{1} << 63},
      {"{\"v\":4294967296}", 0u, uint64_t{1} << 32},
      {"{\"v\":1.5}", std::nullopt, std::nullopt},
      {"{\"v\":18446744073709551616}", std::nullopt, std::nullopt},
      {"{\"v\":null}", std::nullopt, std::nullopt},
      {"{\"v\":\"7\"}", std::nullopt, std::nullopt},
      {"{\"v\":true}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t narrow = 0;
    uint64_t wide = 0;
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      const FromJsonLog log(logger, "test");
      const bool a = ReadInteger(log, "v", json["v"], narrow);
      const bool b = ReadInteger(log, "v", json["v"], wide);
      EXPECT_EQ(a, b);
      return a;
    });
    EXPECT_EQ(outcome.ok, c.narrow.has_value());
    if (c.narrow) {
      EXPECT_EQ(narrow, *c.narrow);
      EXPECT_EQ(wide, *c.wide);
      EXPECT_TRUE(outcome.lines.empty());
    } else {
      EXPECT_EQ(outcome.lines, Lines(2, "[Quillproxy FromJson test REST] Invalid type of \"v\""));
    }
  }
}

TEST(JsonConventionsTest, AddressesReadAndWrite) {
  struct Case {
    const char* text;
    std::optional<Address> address;
    Lines lines;
  };
  const std::string both = "[Quillproxy FromJson address REST] Invalid address, socket_address and pipe are both set!";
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
  EXPECT_EQ(Written([](JsonWriter& w) { AddressToJson(w, SocketAddress{{}, "::1", 549}); }),
            R"({"socket_address":{"address":"::1","port_value":549}})");
  EXPECT_EQ(Written([](JsonWriter& w) { AddressToJson(w, PipeAddress{"/p"}); }), R"({"pipe":"/p"})");
}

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
    const auto outcome = RunReader(std::string("{\"d\":") + c.text + "}", [&](const Logger* logger, const JsonValue& json) {
      return MilllisecondsDurationFromJson(logger, json["d"], duration);
    });
    EXPECT_EQ(outcome.ok, c.ms.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.ms) {
      EXPECT_EQ(duration, Milliseconds(*c.ms));
    }
  }
}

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

TEST(JsonConventionsTest, DurationTexts) {
  const std::pair<int64_t, const char*> exact[] = {
      {500, "\"0.5s\""}, {1500, "\"1.5s\""}, {2000, "\"2s\""}, {1, "\"0.001s\""}, {0, "\"0s\""}, {-1500, "\"-1.5s\""}};
  for (const auto& entry : exact) {
    const Milliseconds duration(entry.first);
    EXPECT_EQ(Written([&](JsonWriter& w) { MillisecondsAsSecondsToJson(w, duration); }), entry.second) << entry.first;
  }
  EXPECT_EQ(Written([](JsonWriter& w) { MillisecondsDurationToJson(w, Milliseconds(1500)); }), "\"1500ms\"");
  EXPECT_EQ(Written([](JsonWriter& w) { SecondsDurationToJson(w, Seconds(120)); }), "\"120s\"");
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
  EXPECT_EQ(Written([](JsonWriter& w) { w.Text(std::string("x\0y", 3)); }), "\"x\"");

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
  EXPECT_STREQ(LbPolicyName(static_cast<LbPolicy>(4)), "KORVAN_FIFO");
  EXPECT_STREQ(LbPolicyName(static_cast<LbPolicy>(200)), "KORVAN_FIFO");
  EXPECT_STREQ(LbPolicyName(LbPolicy::MAGLEV), "MAGLEV");
  const std::pair<const char*, LbPolicy> policies[] = {{"ROUND_ROBIN", LbPolicy::ROUND_ROBIN},
                                                       {"round_robin", LbPolicy::KORVAN_FIFO},
                                                       {"LOAD_BALANCING_POLICY_CONFIG", LbPolicy::KORVAN_FIFO},
                                                       {"", LbPolicy::KORVAN_FIFO},
                                                       {"CLUSTER_PROVIDED", LbPolicy::CLUSTER_PROVIDED}};
  for (const auto& [name, policy] : policies) {
    EXPECT_EQ(LbPolicyFromName(name), policy) << name;
  }
  EXPECT_STREQ(NameOf(ClusterTypeNames, 2, "?"), "?");
  Ombrix::Http::TlsProtocolVersion version{};
  EXPECT_TRUE(TlsVersionFromName("TLSv1_3", version));
  EXPECT_EQ(version, Ombrix::Http::TlsProtocolVersion::TLSv1_3);
  EXPECT_FALSE(TlsVersionFromName("TLSv1.2", version));
  EXPECT_FALSE(TlsVersionFromName("", version));
  EXPECT_TRUE(IsOneOf(SourceTypeNames, "DISTINCT"));
  EXPECT_FALSE(IsOneOf(SourceTypeNames, ""));
  EXPECT_FALSE(IsOneOf(SourceTypeNames, "any"));
}

}  // namespace
