/*
 * Tests the layer that turns mapping-file lines into endpoint specs. It covers host:port parsing
 * and its error kinds, the port range check, the spec class and fields made for each mapping type,
 * spec equality, and how ProxyMapping sorts mappings into HTTP, HTTPS and TCP-forwarder lists.
 * Each test parses lines through ParseMappingLine via ParseLine, then calls CreateEndpointSpec or
 * a ProxyMapping method. Results are checked through the specs' ToString text and through log
 * records gathered by a ScopedCapture. A capture sees only messages logged while it is alive, so
 * where it is opened decides which calls are counted.
 */
#include "apps/quillproxy/endpoints/endpointSpec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/quillproxy/endpoints/hostPort.h"
#include "apps/quillproxy/endpoints/mappingParser.h"
#include "apps/quillproxy/endpoints/proxyMapping.h"
#include "tests/endpoints/endpointsTestSupport.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

using Ombrix::Ref;
using Ombrix::Http::EndpointSpec;
using Ombrix::Logging::kError;
using Ombrix::Logging::kWarning;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Ref<Mapping> ParseLine(const std::string& line) {
  Ref<Mapping> mapping = Ombrix::MakeRef<Mapping>();
  const Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  EXPECT_TRUE(ParseMappingLine(line, 1, *mapping, *logger)) << line;
  return mapping;
}

// A spec's text after the object's own "Class@address".
std::string FieldsText(const EndpointSpec& spec) {
  const std::string text = spec.ToString();
  // Keeps the text from the first space on, so the result always starts with a space and leaves
  // out the address, which changes from run to run. With no space, find gives npos and substr
  // throws std::out_of_range.
  return text.substr(text.find(' '));
}

std::string ClassText(const EndpointSpec& spec) {
  const std::string text = spec.ToString();
  // Gives the ToString text up to the first '@', which the tests compare with a qualified class
  // name such as Ombrix::Http::LocalServiceSpec. With no '@', the whole text comes back.
  return text.substr(0, text.find('@'));
}

// One row for ParseHostPortSpec: the input, whether it parses and, for valid rows only, the
// expected host, port and returned slash index (-1 when there is no path).
struct HostPortCase {
  const char* spec;
  bool valid;
  const char* host;
  int32_t port;
  int32_t slash;
};

TEST(ParseHostPortSpecTest, SplitsHostPortAndPath) {
  // The slash column is the index of the first '/' after the port: 6 in "h:8080/a" and 13 in
  // "[fe80::1]:443/x/y". IPv6 hosts lose their brackets. Ports 70000 and -1 still parse. A ':' in
  // the path, a missing colon, an empty host or port, non-digits, a space, or a number past
  // int32_t's 2147483647 all throw.
  const HostPortCase cases[] = {
      {"h:8080", true, "h", 8080, -1},
      {"h:8080/a", true, "h", 8080, 6},
      {"10.0.0.1:22", true, "10.0.0.1", 22, -1},
      {"[fe80::1]:443", true, "fe80::1", 443, -1},
      {"[fe80::1]:443/x/y", true, "fe80::1", 443, 13},
      {"h:70000", true, "h", 70000, -1},  // range is the callers' check
      {"h:-1", true, "h", -1, -1},
      {"h:8080/a:b", false, "", 0, 0},
      {"[fe80::1]", false, "", 0, 0},
      {"[fe80::1]443", false, "", 0, 0},
      {"[fe80::1:443", false, "", 0, 0},
      {"h", false, "", 0, 0},
      {":8080", false, "", 0, 0},
      {"[]:443", false, "", 0, 0},
      {"h:", false, "", 0, 0},
      {"h:80x", false, "", 0, 0},
      {"h: 80", false, "", 0, 0},
      {"h:99999999999", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const HostPortCase& c : cases) {
    SCOPED_TRACE(c.spec);
    std::string host;
    int32_t port = 0;
    // Invalid rows only check that some Ombrix::Exception is thrown; the exact type and message
    // are pinned in the next test.
    if (!c.valid) {
      EXPECT_THROW(ParseHostPortSpec(c.spec, host, port), Ombrix::Exception);
      continue;
    }
    EXPECT_EQ(ParseHostPortSpec(c.spec, host, port), c.slash);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ParseHostPortSpecTest, EmptyHostAndMissingColonAreHostPortErrors) {
  std::string host;
  int32_t port = 0;
  // These four inputs must raise InvalidHostPortSpecException itself, whose message is the fixed
  // prefix followed by the input text unchanged.
  for (const char* spec : {":8080", "[]:443", "h", "[fe80::1]"}) {
    SCOPED_TRACE(spec);
    try {
      ParseHostPortSpec(spec, host, port);
      // ADD_FAILURE rather than FAIL, so a missing throw is recorded and the loop still goes on to
      // the remaining inputs.
      ADD_FAILURE() << "no exception";
    } catch (const InvalidHostPortSpecException& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("Invalid host:port service specification ") + spec);
    }
  }
}

// The DNS limit: Envoy refuses a longer SNI, and with it the whole push.
TEST(ParseHostPortSpecTest, HostOver253BytesIsRefused) {
  // 253 bytes is the longest host accepted and 254 the shortest refused. Only the host is counted,
  // so the port, a path and IPv6 brackets do not add to the length.
  const std::string longest(253, 'h');
  const std::string tooLong(254, 'h');
  struct Case {
    std::string spec;
    bool valid;
  };
  const Case cases[] = {
      {longest + ":443", true},
      {longest + ":443/x", true},
      {"[" + longest + "]:443", true},
      {tooLong + ":443", false},
      {tooLong + ":443/x", false},
      {"[" + tooLong + "]:443", false},
  };
  for (const Case& c : cases) {
    // Traces the size rather than the spec, which would print a line of over 250 characters.
    SCOPED_TRACE(c.spec.size());
    std::string host;
    int32_t port = 0;
    if (c.valid) {
      ParseHostPortSpec(c.spec, host, port);
      EXPECT_EQ(host, longest);
      EXPECT_EQ(port, 443);
    } else {
      // An overlong host raises HostNameTooLongException, which TryParseHostPortPath lets through
      // instead of turning it into false.
      EXPECT_THROW(ParseHostPortSpec(c.spec, host, port), HostNameTooLongException);
    }
  }
}

// Only texts that are no host:port at all give false (a redirect then
// names a bare port); a bad port or an overlong host still throws.
TEST(ParseHostPortPathTest, TryGivesFalseOnlyWhereParseThrowsAHostPortError) {
  const std::string tooLong(254, 'h');
  const struct {
    std::string spec;
    const char* outcome;  // "parsed", "false" or "throws"
  } cases[] = {
      {" h:8080/p ", "parsed"}, {"[fe80::1]:443", "parsed"}, {"8443", "false"},         {":8080", "false"},
      {"[]:443", "false"},      {"[fe80::1]443", "false"},   {"h:8080/a:b", "false"},   {"", "false"},
      {"h:80x", "throws"},      {"h:", "throws"},            {tooLong + ":443", "throws"},
  };
  // Surrounding spaces are tolerated, as " h:8080/p " shows. A bare number such as "8443", an
  // empty host, a misplaced bracket, a ':' in the path and the empty string all give false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    std::string host;
    int32_t port = 0;
    std::string path;
    const std::string outcome = c.outcome;
    // The rows that throw are a malformed port and an overlong host: errors inside text that is
    // otherwise in host:port form.
    if (outcome == "throws") {
      EXPECT_THROW(TryParseHostPortPath(c.spec, host, port, path), Ombrix::Exception);
      continue;
    }
    bool parsed = false;
    // Assigning inside EXPECT_NO_THROW keeps the result whenever the call returns normally.
    EXPECT_NO_THROW(parsed = TryParseHostPortPath(c.spec, host, port, path));
    EXPECT_EQ(parsed, outcome == "parsed");
    // Every false row must also make ParseHostPortPath throw InvalidHostPortSpecException, tying
    // false in the Try variant to exactly that exception type.
    if (!parsed) {
      EXPECT_THROW(ParseHostPortPath(c.spec, host, port, path), InvalidHostPortSpecException);
    }
  }
}

TEST(ParseHostPortPathTest, TrimsAndSplitsThePath) {
  std::string host;
  int32_t port = 0;
  std::string path;
  // The spaces and the tab around the spec are trimmed before the split, and the path keeps its
  // leading slash.
  ParseHostPortPath("  h:8080/p/q \t", host, port, path);
  EXPECT_EQ(host, "h");
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(path, "/p/q");
  // Without a path, the out parameter is reset to empty instead of keeping "/p/q" from the
  // previous call.
  ParseHostPortPath("h:8080", host, port, path);
  EXPECT_EQ(path, "");
}

TEST(IsValidPortTest, AcceptsOneTo65535) {
  QuillTest::ScopedCapture capture;
  // The mapping only feeds the error text, which quotes the line with the two omitted action
  // columns filled in as allow and the columns separated by four spaces.
  const Ref<Mapping> mapping = ParseLine("/a local 80");
  // 0 and 65536 are the nearest values outside the range on each side. Each rejected value logs
  // one error in call order, so three in all and none from parsing.
  EXPECT_FALSE(IsValidPort(0, *mapping));
  EXPECT_TRUE(IsValidPort(1, *mapping));
  EXPECT_TRUE(IsValidPort(65535, *mapping));
  EXPECT_FALSE(IsValidPort(65536, *mapping));
  EXPECT_FALSE(IsValidPort(-1, *mapping));
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre("Invalid proxy endpoint configuration! Invalid port number: \"0\" in "
                          "endpoint spec: \"/a    local    80    allow    allow\". Please fix the "
                          "corresponding conf file!",
                          ::testing::HasSubstr("\"65536\""), ::testing::HasSubstr("\"-1\"")));
}

// One side of one line: the spec it makes, or the error it logs.
struct SpecCase {
  std::string line;
  // The action passed to CreateEndpointSpec. tcpforward specs show Allow whatever is passed, as
  // the row passing kReject shows.
  int32_t action;
  // The ssl flag passed to CreateEndpointSpec; for redirect types it becomes the spec's _ssl
  // field.
  bool ssl;
  const char* specClass;  // null: no spec
  std::string text;       // the spec's fields text, or the logged error
  const char* warning;    // a level 4 line, when one is expected
};

// Any 64 hex digits serve here; the tests only check that the thumbprint is carried through and
// compared.
const std::string kSha = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// Each row parses one line, calls CreateEndpointSpec once and checks the made spec's class and
// field text. For a row with a null specClass, it checks instead that no spec came back and
// exactly one error was logged. Warnings are checked both ways, so a row with a null warning also
// asserts that none was logged.
TEST(CreateEndpointSpecTest, MakesTheSpecOfEachType) {
  // namedpipe text has no space after "_pipeName =", and tickettunnel shows no target field.
  // remote keeps its path in the text, while remotessl drops the IPv6 brackets. remotetunnel and
  // permanent drop a path with a warning. found with a bare port leaves _host empty and type 302,
  // while permanent gives 301. tcpforward accepts ports 0 and 70000 unchecked. Out-of-range ports
  // log "Invalid port number", non-numeric ports "Invalid integer", and host:port syntax errors
  // the short "Invalid endpoint spec" form.
  const SpecCase cases[] = {
      {"/p namedpipe /run/x.sock", kAllow, false, "Ombrix::Http::NamedPipeServiceSpec",
       " _serverNamespace = /p action = Allow _pipeName =/run/x.sock", nullptr},
      {"/l local 8080", kRequest, true, "Ombrix::Http::LocalServiceSpec",
       " _serverNamespace = /l action = RequestCertificate _port = 8080", nullptr},
      {"/a remote h:8080/b", kAllow, false, "Ombrix::Http::RemoteServiceSpec",
       " _serverNamespace = /a action = Allow _hostName:_port = h:8080/b", nullptr},
      {"/s remotessl [fe80::1]:443 allow allow " + kSha, kAllow, true,
       "Ombrix::Http::SSLRemoteServiceSpec",
       " _serverNamespace = /s action = Allow _hostName:_port = fe80::1:443", nullptr},
      {"/t namedpipetunnel tpipe", kRedirect, false, "Ombrix::Http::NamedPipeTunnelSpec",
       " _serverNamespace = /t action = Redirect _pipeName =tpipe", nullptr},
      {"/k tickettunnel target", kAllow, false, "Ombrix::Http::TicketTunnelSpec",
       " _serverNamespace = /k action = Allow", nullptr},
      {"/lt localtunnel 9000", kAllow, false, "Ombrix::Http::LocalTunnelSpec",
       " _serverNamespace = /lt action = Allow _port = 9000", nullptr},
      {"/rt remotetunnel h:22", kAllow, false, "Ombrix::Http::RemoteTunnelSpec",
       " _serverNamespace = /rt action = Allow _hostName:_port = h:22", nullptr},
      {"/rt remotetunnel h:22/x", kAllow, false, "Ombrix::Http::RemoteTunnelSpec",
       " _serverNamespace = /rt action = Allow _hostName:_port = h:22",
       "Url rewrite is not supported for remote tunnel endpoints."},
      {"0.0.0.0:2222 tcpforward 10.0.0.1:22 reject", kReject, false,
       "Ombrix::Http::TcpForwarderSpec",
       " _serverNamespace = 0.0.0.0:2222 action = Allow tcpforward 10.0.0.1:22", nullptr},
      {"0.0.0.0:0 tcpforward h:70000", kAllow, false, "Ombrix::Http::TcpForwarderSpec",
       " _serverNamespace = 0.0.0.0:0 action = Allow tcpforward h:70000", nullptr},
      {"/f found 8443", kAllow, true, "Ombrix::Http::ServerRedirectSpec",
       " _serverNamespace = /f action = Redirect _host =  _port = 8443 _redirectType = 302 _ssl = "
       "true",
       nullptr},
      {"/p permanent h:8443/x", kRequest, false, "Ombrix::Http::ServerRedirectSpec",
       " _serverNamespace = /p action = Redirect _host = h _port = 8443 _redirectType = 301 _ssl = "
       "false",
       "Url rewrite is not supported for redirect endpoints."},
      // No spec: the reason is logged.
      {"/a local 0", kAllow, false, nullptr,
       "Invalid proxy endpoint configuration! Invalid port number: \"0\" in endpoint spec: \"/a    "
       "local    0    allow    allow\". Please fix the corresponding conf file!",
       nullptr},
      {"/a localtunnel x80", kAllow, false, nullptr,
       "Invalid proxy endpoint configuration! Invalid integer: \"x80\" for port number in endpoint "
       "spec: \"/a    localtunnel    x80    allow    allow\". Please fix the corresponding conf "
       "file!",
       nullptr},
      {"/a remote :8080", kAllow, false, nullptr,
       "Invalid endpoint spec: /a    remote    :8080    allow    allow", nullptr},
      {"/a remotessl []:443", kAllow, true, nullptr,
       "Invalid endpoint spec: /a    remotessl    []:443    allow    allow", nullptr},
      {"/a remote h:8080/a:b", kAllow, false, nullptr,
       "Invalid endpoint spec: /a    remote    h:8080/a:b    allow    allow", nullptr},
      {"/a remotetunnel [fe80::1]", kAllow, false, nullptr,
       "Invalid endpoint spec: /a    remotetunnel    [fe80::1]    allow    allow", nullptr},
      {"/a remote h:0", kAllow, false, nullptr,
       "Invalid proxy endpoint configuration! Invalid port number: \"0\" in endpoint spec: \"/a    "
       "remote    h:0    allow    allow\". Please fix the corresponding conf file!",
       nullptr},
      {"/f found here", kAllow, false, nullptr,
       "Invalid proxy endpoint configuration! Invalid integer: \"here\" for port number in "
       "endpoint spec: \"/f    found    here    allow    allow\". Please fix the corresponding "
       "conf file!",
       nullptr},
      {"/f found h:x", kAllow, false, nullptr,
       "Invalid endpoint spec: /f    found    h:x    allow    allow", nullptr},
      {"x tcpforward 10.0.0.1:22", kAllow, false, nullptr,
       "Invalid endpoint spec: x    tcpforward    10.0.0.1:22    allow    allow", nullptr},
      // A host over 253 bytes, even where a bare port would be taken.
      {"/a remotessl " + std::string(254, 'h') + ":443", kAllow, true, nullptr,
       "Invalid endpoint spec: /a    remotessl    " + std::string(254, 'h') + ":443    allow    allow", nullptr},
      {"/f found " + std::string(254, 'h') + ":80", kAllow, false, nullptr,
       "Invalid endpoint spec: /f    found    " + std::string(254, 'h') + ":80    allow    allow", nullptr},
      {"0.0.0.0:2222 tcpforward " + std::string(254, 'h') + ":22", kAllow, false, nullptr,
       "Invalid endpoint spec: 0.0.0.0:2222    tcpforward    " + std::string(254, 'h') +
           ":22    allow    allow",
       nullptr},
  };
  // A listen side not in host:port form, as "x" in the tcpforward row, is refused with the same
  // short message as a malformed target.
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.line);
    const Ref<Mapping> mapping = ParseLine(c.line);
    // The capture is opened after parsing, so only messages from CreateEndpointSpec are counted.
    QuillTest::ScopedCapture capture;
    Ref<EndpointSpec> spec;
    mapping->CreateEndpointSpec(c.action, c.ssl, spec);
    if (c.specClass == nullptr) {
      // A refused row must leave spec null and log exactly the one error in text.
      EXPECT_FALSE(spec);
      EXPECT_THAT(Messages(*capture, kError), ElementsAre(c.text));
      continue;
    }
    ASSERT_TRUE(spec);
    EXPECT_EQ(ClassText(*spec), c.specClass);
    EXPECT_EQ(FieldsText(*spec), c.text);
    // A made spec must log no error at all, even when a warning is expected.
    EXPECT_THAT(Messages(*capture, kError), IsEmpty());
    if (c.warning != nullptr) {
      EXPECT_THAT(Messages(*capture, kWarning), ElementsAre(c.warning));
    } else {
      EXPECT_THAT(Messages(*capture, kWarning), IsEmpty());
    }
  }
}

TEST(CreateEndpointSpecTest, RemoteRewriteOnlyForAnotherPath) {
  // Each row gives the expected rewrite path and rewrite flag. Rewriting is on only when the
  // target path differs from the line's own url, so "/a" pointing at "/a" keeps the path with no
  // rewrite, and no path gives an empty one. The quoted row shows a single-quoted field being
  // unquoted and trimmed.
  const std::pair<const char*, std::pair<const char*, bool>> cases[] = {
      {"/a remote h:8080/a", {"/a", false}},
      {"/a remote h:8080/b", {"/b", true}},
      {"/a remote h:8080", {"", false}},
      {"/a remote ' h:8080/b '", {"/b", true}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    Ref<EndpointSpec> spec;
    ParseLine(line)->CreateEndpointSpec(kAllow, false, spec);
    // dynamic_cast is null for any other spec class or no spec. ASSERT_NE then returns from the
    // whole test body, not just this row.
    const auto* remote = dynamic_cast<const Ombrix::Http::RemoteServiceSpec*>(spec.Get());
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->GetHostName(), "h");
    EXPECT_EQ(remote->GetRewritePath(), expected.first);
    EXPECT_EQ(remote->GetRewrite(), expected.second);
  }
}

TEST(CreateEndpointSpecTest, SslRemoteCarriesTheThumbprint) {
  Ref<EndpointSpec> spec;
  // The thumbprint is the sixth column, after the two action columns, and must reach the SSL
  // remote spec unchanged.
  ParseLine("/s remotessl h:443 allow allow " + kSha)->CreateEndpointSpec(kAllow, true, spec);
  const auto* remote = dynamic_cast<const Ombrix::Http::SSLRemoteServiceSpec*>(spec.Get());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->GetThumbprint(), kSha);
}

TEST(CreateEndpointSpecTest, TypeOutsideTheTableMakesNoSpec) {
  QuillTest::ScopedCapture capture;
  Ref<Mapping> mapping = ParseLine("/a local 80");
  // Overwriting type after a good parse reaches CreateEndpointSpec's own guard. The error quotes
  // the raw number where the type name would stand.
  mapping->type = 12;
  Ref<EndpointSpec> spec;
  mapping->CreateEndpointSpec(kAllow, false, spec);
  EXPECT_FALSE(spec);
  EXPECT_THAT(Messages(*capture, kError),
              ElementsAre("Invalid mapping type: 12 in endpoint spec: /a    12    80    allow    allow"));
}

TEST(EndpointSpecTest, EqualsComparesClassAndFields) {
  const Ref<Mapping> local = ParseLine("/a local 80");
  Ref<EndpointSpec> first;
  Ref<EndpointSpec> second;
  local->CreateEndpointSpec(kAllow, false, first);
  local->CreateEndpointSpec(kAllow, false, second);
  // Two specs made from one mapping compare equal, so Equals compares contents and not identity; a
  // null argument gives false.
  EXPECT_TRUE(first->Equals(second.Get()));
  EXPECT_TRUE(first->Equals(first.Get()));
  EXPECT_FALSE(first->Equals(nullptr));

  Ref<EndpointSpec> otherAction;
  local->CreateEndpointSpec(kRequest, false, otherAction);
  // The action is part of the comparison.
  EXPECT_FALSE(first->Equals(otherAction.Get()));

  Ref<EndpointSpec> tunnel;
  ParseLine("/a localtunnel 80")->CreateEndpointSpec(kAllow, false, tunnel);
  // Classes with the same fields still differ, checked in both directions so neither class's
  // Equals accepts the other.
  EXPECT_FALSE(first->Equals(tunnel.Get()));
  EXPECT_FALSE(tunnel->Equals(first.Get()));

  Ref<EndpointSpec> remote;
  Ref<EndpointSpec> ssl;
  ParseLine("/a remote h:80")->CreateEndpointSpec(kAllow, false, remote);
  ParseLine("/a remotessl h:80")->CreateEndpointSpec(kAllow, false, ssl);
  // remote and remotessl differ by class alone, even though both are made with ssl false and no
  // thumbprint.
  EXPECT_FALSE(remote->Equals(ssl.Get()));

  Ref<EndpointSpec> pinned;
  Ref<EndpointSpec> otherPin;
  ParseLine("/a remotessl h:80 allow allow " + kSha)->CreateEndpointSpec(kAllow, false, pinned);
  ParseLine("/a remotessl h:80 allow allow " + std::string(64, 'f'))
      ->CreateEndpointSpec(kAllow, false, otherPin);
  // Thumbprints are compared, and a pinned spec also differs from an unpinned one.
  EXPECT_FALSE(pinned->Equals(otherPin.Get()));
  EXPECT_FALSE(pinned->Equals(ssl.Get()));

  Ref<EndpointSpec> httpRedirect;
  Ref<EndpointSpec> httpsRedirect;
  const Ref<Mapping> found = ParseLine("/f found 8443");
  found->CreateEndpointSpec(kAllow, false, httpRedirect);
  found->CreateEndpointSpec(kAllow, true, httpsRedirect);
  // The ssl flag passed at creation is part of a redirect spec's identity.
  EXPECT_FALSE(httpRedirect->Equals(httpsRedirect.Get()));
}

// Collects each spec's field text in list order, for comparison with ElementsAre.
std::vector<std::string> SpecTexts(const ProxyMapping::SpecList& specs) {
  std::vector<std::string> texts;
  for (const Ref<EndpointSpec>& spec : specs) {
    texts.push_back(FieldsText(*spec));
  }
  return texts;
}

TEST(ProxyMappingTest, ConnectActionsChooseTheSides) {
  const Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  ProxyMapping proxyMapping(*logger, Ombrix::System::GetSystemFactory());
  // AddMapping gives true for each line that yields at least one spec; the reject-reject local
  // line yields none.
  EXPECT_TRUE(proxyMapping.AddMapping(ParseLine("/allow local 1 allow allow")));
  EXPECT_FALSE(proxyMapping.AddMapping(ParseLine("/reject local 2 reject reject")));
  EXPECT_TRUE(proxyMapping.AddMapping(ParseLine("/redirect local 3 redirect redirect")));
  EXPECT_TRUE(proxyMapping.AddMapping(ParseLine("/request local 4 request request")));
  EXPECT_TRUE(proxyMapping.AddMapping(ParseLine("/found found 5 reject allow")));
  EXPECT_TRUE(proxyMapping.AddMapping(ParseLine("1.2.3.4:6 tcpforward h:7 reject reject")));
  // The HTTP list keeps the order of adding, not the table's url order. It leaves out /reject and
  // /found, whose HTTP column is reject.
  EXPECT_THAT(SpecTexts(proxyMapping.GetHttpSpecs()),
              ElementsAre(" _serverNamespace = /allow action = Allow _port = 1",
                          " _serverNamespace = /redirect action = Redirect _port = 3",
                          " _serverNamespace = /request action = RequestCertificate _port = 4"));
  // The HTTPS list also leaves out /redirect, whose HTTPS column is redirect. /found appears with
  // _ssl true because it was made for the HTTPS side.
  EXPECT_THAT(SpecTexts(proxyMapping.GetHttpsSpecs()),
              ElementsAre(" _serverNamespace = /allow action = Allow _port = 1",
                          " _serverNamespace = /request action = RequestCertificate _port = 4",
                          " _serverNamespace = /found action = Redirect _host =  _port = 5 "
                          "_redirectType = 302 _ssl = true"));
  // tcpforward lines go to their own list whatever their action columns say.
  EXPECT_THAT(SpecTexts(proxyMapping.GetTcpForwarderSpecs()),
              ElementsAre(" _serverNamespace = 1.2.3.4:6 action = Allow tcpforward h:7"));
  // All six lines stay in the table, including the one that made no spec.
  EXPECT_EQ(proxyMapping.GetMappings().size(), 6u);
}

TEST(ProxyMappingTest, MappingWithoutSpecStaysAndBlocksItsUrl) {
  QuillTest::ScopedCapture capture;
  const Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  ProxyMapping proxyMapping(*logger, Ombrix::System::GetSystemFactory());
  const Ref<Mapping> bad = ParseLine("/a local 0");
  EXPECT_FALSE(proxyMapping.AddMapping(bad));
  EXPECT_EQ(Messages(*capture, kError).size(), 2u);  // once per side
  // A later line with the same url is ignored even though the first made no spec, so the broken
  // mapping keeps its url from being served.
  EXPECT_FALSE(proxyMapping.AddMapping(ParseLine("/a local 80")));
  EXPECT_EQ(proxyMapping.GetMappings().at("/a"), bad);
  EXPECT_THAT(proxyMapping.GetHttpSpecs(), IsEmpty());
  // The duplicate is reported at info level, not as an error.
  EXPECT_THAT(Messages(*capture, Ombrix::Logging::kInfo),
              ElementsAre("Ignorring duplicate endpoint: /a"));
}

TEST(ProxyMappingTest, TableListsLongerUrlsFirst) {
  const Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  ProxyMapping proxyMapping(*logger, Ombrix::System::GetSystemFactory());
  // An empty table prints as the empty string.
  EXPECT_EQ(proxyMapping.ToString(), "");
  for (const char* line : {"/a local 1", "/b local 2", "/a/b local 3"}) {
    proxyMapping.AddMapping(ParseLine(line));
  }
  std::vector<std::string> urls;
  for (const auto& entry : proxyMapping.GetMappings()) {
    urls.push_back(entry.first);
  }
  // Urls are ordered by descending string comparison. That puts every url ahead of its own
  // prefixes, as /a/b before /a, yet the shorter /b still comes first.
  EXPECT_THAT(urls, ElementsAre("/b", "/a/b", "/a"));
  // ToString writes one newline-terminated line per mapping in the same order, with the type as
  // its name.
  EXPECT_EQ(proxyMapping.ToString(),
            "Mapping(url=/b, type=local, data=2, httpAllow=allow, httpsAllow=allow)\n"
            "Mapping(url=/a/b, type=local, data=3, httpAllow=allow, httpsAllow=allow)\n"
            "Mapping(url=/a, type=local, data=1, httpAllow=allow, httpsAllow=allow)\n");
}

TEST(ProxyMappingTest, CommandLineLineWithKnownUrlThrows) {
  const Ref<Ombrix::Logging::Logger> logger = MakeTestLogger();
  ProxyMapping proxyMapping(*logger, Ombrix::System::GetSystemFactory());
  // AddMappingLine takes raw line text; a line holding only spaces and a comment is skipped
  // without an error.
  proxyMapping.AddMappingLine("/a local 80");
  proxyMapping.AddMappingLine("   # nothing");
  try {
    // "/a/" matches the known "/a", so a trailing slash is dropped before the duplicate check.
    // Through this call a duplicate throws AlreadyExistsException instead of being ignored as
    // AddMapping does.
    proxyMapping.AddMappingLine("/a/ remote h:1");
    FAIL() << "no exception";
  } catch (const Ombrix::AlreadyExistsException& error) {
    EXPECT_STREQ(error.what(), "Mapping already exists.");
  }
  // A line missing its data column throws TooFewTokensException and is not entered.
  EXPECT_THROW(proxyMapping.AddMappingLine("/b local"), TooFewTokensException);
  // New but unusable: logged, entered, no error for the caller.
  EXPECT_NO_THROW(proxyMapping.AddMappingLine("/c local 0"));
  // The table holds /a and /c; only /a made an HTTP spec.
  EXPECT_EQ(proxyMapping.GetMappings().size(), 2u);
  EXPECT_EQ(proxyMapping.GetHttpSpecs().size(), 1u);
}

}  // namespace
}  // namespace QuillProxy
