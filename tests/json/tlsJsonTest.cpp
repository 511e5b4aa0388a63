/*
 * Tests the JSON readers and writers for upstream and downstream TLS contexts, data sources and
 * cluster templates. Each case feeds text to `RunReader`, which hands a logger and the parsed
 * value to one reader and returns whether it succeeded and the lines it logged. A successful read
 * is written back with `Written` and compared with the expected text. That checks both what is
 * accepted and how it is normalised: dropped keys, merged duplicates, filled-in defaults and
 * left-out private keys. Failures are checked by their exact log line, including the reader's
 * bracketed prefix.
 */
#include "apps/quillproxy/rest/json/tlsJson.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/json/jsonTestSupport.h"

namespace {

using namespace QuillProxy::Json;
using namespace Ombrix::Http;
using QuillTest::RunReader;
using QuillTest::Written;
using Lines = std::vector<std::string>;

// A 64-character hash the validation-context reader accepts; the cases below show that 95
// characters also pass, while 96 or 3 fail.
const std::string kHash(64, 'a');

// Reads text as an upstream context and writes it back; nullopt on failure.
struct UpstreamOutcome {
  // Stays nullopt when the read failed; otherwise it holds the context written back as text.
  std::optional<std::string> written;
  // Kept whether or not the read succeeded, so warnings on an accepted read can be checked too.
  Lines lines;
};
// `keys` defaults to writing inline private keys, so a round trip can be compared with its input
// text unchanged.
UpstreamOutcome ReadAndWriteUpstream(const std::string& text, PrivateKeys keys = PrivateKeys::kWrite) {
  UpstreamTlsContext context;
  // `context` is filled by reference, and it is only written back when the reader reports success.
  const auto outcome = RunReader(text, [&](const Logger* logger, const JsonValue& json) {
    return UpstreamTlsContextFromJson(logger, json, context);
  });
  UpstreamOutcome result{std::nullopt, outcome.lines};
  if (outcome.ok) {
    result.written = Written(
        [&](JsonWriter& w) {
          // `UpstreamTlsContextToJson` writes members only, so the braces come from here;
          // `DataSourceToJson` and `ClusterTemplateToJson` below are called without them.
          w.StartObject();
          UpstreamTlsContextToJson(w, context);
          w.EndObject();
        },
        keys);
  }
  return result;
}

TEST(TlsJsonTest, UpstreamContexts) {
  struct Case {
    std::string text;
    std::optional<std::string> written;
    Lines lines;
  };
  // Sets every upstream field the reader keeps; writing it back unchanged shows that both values
  // and key order survive the round trip.
  const std::string full =
      R"({"common_tls_context":{"tls_params":{"tls_minimum_protocol_version":"TLSv1_2",)"
      R"("tls_maximum_protocol_version":"TLSv1_3","cipher_suites":"A:B","ecdh_curves":"X25519"},)"
      R"("tls_certificates":[{"certificate_chain":{"filename":"/c.pem"},"private_key":{"inline_string":"KEY"}}],)"
      R"("validation_context":{"trusted_ca":{"filename":"/ca.pem"},"verify_certificate_hash":[")" +
      kHash + R"("]},"alpn_protocols":"h2"},"sni":"example.test"})";
  // Among these cases, "cypher_suites" is read into cipher_suites and allow_renegotiation is
  // dropped without a log line. Version names need the underscore form, and sni may be at most 255
  // bytes.
  const std::vector<Case> cases{
      {full, full, {}},
      {R"({"common_tls_context":{"tls_params":{"cypher_suites":"C"}},"allow_renegotiation":true})",
       R"({"common_tls_context":{"tls_params":{"cipher_suites":"C"}}})", {}},
      {R"({"common_tls_context":{"tls_params":{"tls_minimum_protocol_version":"TLSv1.2"}}})", std::nullopt,
       {"[Quillproxy FromJson TlsParameters REST] Invalid tls_minimum_protocol_version value: TLSv1.2"}},
      {R"({"common_tls_context":{"tls_params":{"tls_maximum_protocol_version":3}}})", std::nullopt,
       {"[Quillproxy FromJson TlsParameters REST] Invalid type of \"tls_maximum_protocol_version\""}},
      // A certificate whose data source has another key fails the whole context.
      {R"({"common_tls_context":{"tls_certificates":[{"private_key":{"inline_string":"k","path":"/k"}}]}})",
       std::nullopt, {"[Quillproxy FromJson DataSource REST] Invalid json. Unknown field: \"path\""}},
      {R"({"common_tls_context":{"tls_certificates":{}}})", std::nullopt,
       {"[Quillproxy FromJson TlsCertificates REST] json is not an array"}},
      {R"({"common_tls_context":"x"})", std::nullopt, {"[Quillproxy FromJson CommonTlsContext REST] json is not an object"}},
      {R"({"sni":")" + std::string(255, 's') + R"("})", R"({"sni":")" + std::string(255, 's') + R"("})", {}},
      {R"({"sni":")" + std::string(256, 's') + R"("})", std::nullopt,
       {"[Quillproxy FromJson UpstreamTlsContext REST] Value of \"sni\" out of range: 256 bytes"}},
      {R"({"common_tls_context":{"validation_context":{"verify_certificate_hash":[")" + std::string(95, 'b') +
           R"("]}}})",
       R"({"common_tls_context":{"validation_context":{"verify_certificate_hash":[")" + std::string(95, 'b') +
           R"("]}}})",
       {}},
      {R"({"common_tls_context":{"validation_context":{"verify_certificate_hash":["abc"]}}})", std::nullopt,
       {"[Quillproxy FromJson CertificateValidationContext REST] Value of \"verify_certificate_hash\" out of range: "
        "abc"}},
      {R"({"common_tls_context":{"validation_context":{"verify_certificate_hash":[")" + std::string(96, 'b') +
           R"("]}}})",
       std::nullopt,
       {"[Quillproxy FromJson CertificateValidationContext REST] Value of \"verify_certificate_hash\" out of range: " +
        std::string(96, 'b')}},
      {"[]", std::nullopt, {"[Quillproxy FromJson UpstreamTlsContext REST] json is not an object"}},
  };
  for (const Case& c : cases) {
    // Puts the case's input into any failure message from this iteration.
    SCOPED_TRACE(c.text);
    const UpstreamOutcome outcome = ReadAndWriteUpstream(c.text);
    // Comparing the optionals checks success or failure and the written text in one step.
    EXPECT_EQ(outcome.written, c.written);
    EXPECT_EQ(outcome.lines, c.lines);
  }
}

TEST(TlsJsonTest, InlinePrivateKeysAreLeftOutWhenTheWriterSaysSo) {
  const std::string text =
      R"({"common_tls_context":{"tls_certificates":[)"
      R"({"certificate_chain":{"inline_string":"CERT"},"private_key":{"inline_string":"SECRET"}},)"
      R"({"certificate_chain":{"filename":"/c"},"private_key":{"filename":"/k"}}]}})";
  // With `kWrite`, both certificates come back exactly as read.
  EXPECT_EQ(ReadAndWriteUpstream(text, PrivateKeys::kWrite).written, text);
  // Only a private key given as an inline string is left out; the filename key and the inline
  // certificate chain are still written.
  EXPECT_EQ(ReadAndWriteUpstream(text, PrivateKeys::kLeaveOutInline).written,
            R"({"common_tls_context":{"tls_certificates":[)"
            R"({"certificate_chain":{"inline_string":"CERT"}},)"
            R"({"certificate_chain":{"filename":"/c"},"private_key":{"filename":"/k"}}]}})");
}

TEST(TlsJsonTest, DataSources) {
  struct Case {
    const char* text;
    std::optional<DataSource> source;
    Lines lines;
  };
  // When both keys are present, the later one decides the source. An empty object reads as an
  // empty inline string; an unknown key, a null or a non-object fails.
  const std::vector<Case> cases{
      {R"({"inline_string":"a","filename":"/b"})", Filename{"/b"}, {}},
      {R"({"filename":"/b","inline_string":"a"})", InlineString{"a"}, {}},
      {R"({})", InlineString{""}, {}},
      {R"({"filename":"/b","x":1})", std::nullopt, {"[Quillproxy FromJson DataSource REST] Invalid json. Unknown field: \"x\""}},
      {R"({"filename":null})", std::nullopt, {"[Quillproxy FromJson DataSource REST] Invalid type of \"filename\""}},
      {R"("a")", std::nullopt, {"[Quillproxy FromJson DataSource REST] json is not an object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Reset for each case; it is compared only when the case expects a successful read.
    DataSource source = InlineString{};
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      return DataSourceFromJson(logger, json, source);
    });
    // A read must succeed exactly when a source is expected.
    EXPECT_EQ(outcome.ok, c.source.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.source) {
      EXPECT_EQ(source, *c.source);
    }
  }
  // `DataSourceToJson` writes its own braces, unlike the upstream writer.
  EXPECT_EQ(Written([](JsonWriter& w) { DataSourceToJson(w, Filename{"/f"}); }), R"({"filename":"/f"})");
}

TEST(TlsJsonTest, DownstreamContextReadsItsCommonContext) {
  DownstreamTlsContext context;
  // The unknown top-level "x" does not make the read fail; the log lines are not checked here.
  const auto outcome = RunReader(R"({"common_tls_context":{"alpn_protocols":"h2"},"x":1})",
                                 [&](const Logger* logger, const JsonValue& json) {
                                   return DownstreamTlsContextFromJson(logger, json, context);
                                 });
  EXPECT_TRUE(outcome.ok);
  // ASSERT rather than EXPECT, because the next line dereferences `common_tls_context`.
  ASSERT_TRUE(context.common_tls_context);
  EXPECT_EQ(context.common_tls_context->alpn_protocols, "h2");
}

TEST(TlsJsonTest, ClusterTemplates) {
  // Prefix that the cluster-template reader puts on each of its log lines.
  const std::string head = "[Quillproxy FromJson ClusterTemplate REST] ";
  struct Case {
    const char* text;
    std::optional<std::string> written;
    Lines lines;
  };
  // A repeated socket_info or pipe_info merges into the earlier one: for example, port 1 from the
  // first and hostname 2 from the second. A missing address info fails, and so does having both;
  // the message names whichever came second. Some tls_context combinations fail without any log
  // line.
  const std::vector<Case> cases{
      {R"({"socket_info":{"hostname_index":1,"port_index":2},"http_version_index":3,"connect_timeout":5,)"
       R"("tls_context":{"trusted_ca":"/ca","tls_params":{"tls_minimum_protocol_version":"TLSv1_2"}},)"
       R"("http2_protocol_options":{"allow_connect":true}})",
       R"({"socket_info":{"hostname_index":1,"port_index":2},"http_version_index":3,"connect_timeout":5,)"
       R"("tls_context":{"trusted_ca":"/ca","tls_params":{"tls_minimum_protocol_version":"TLSv1_2"}},)"
       R"("http2_protocol_options":{"allow_connect":true}})",
       {}},
      // A pipe keeps neither TLS nor HTTP/2 options.
      {R"({"pipe_info":{"pipe_index":4,"pipe_prefix":"/run/","x":0},"tls_context":{},"http2_protocol_options":{},"y":1})",
       R"({"pipe_info":{"pipe_index":4,"pipe_prefix":"/run/"},"http_version_index":0})",
       {"[Quillproxy FromJson PipeInfo REST] Value \"x\" not parsed", head + "Value \"y\" not parsed"}},
      {R"({"socket_info":{},"tls_context":{}})",
       R"({"socket_info":{"hostname_index":0,"port_index":0},"http_version_index":0,)"
       R"("tls_context":{"verify_certificate_hash_index":0}})",
       {}},
      {R"({"pipe_info":{},"socket_info":{}})", std::nullopt,
       {head + "socket_info is present but pipe_info was already provided. Only one of socket_info or pipe_info must "
               "be present."}},
      {R"({"socket_info":{},"pipe_info":{}})", std::nullopt,
       {head + "pipe_info is present but socket_info was already provided. Only one of socket_info or pipe_info must "
               "be present."}},
      {R"({"socket_info":{"port_index":1},"socket_info":{"hostname_index":2}})",
       R"({"socket_info":{"hostname_index":2,"port_index":1},"http_version_index":0})", {}},
      {R"({"pipe_info":{"pipe_index":3,"pipe_prefix":"/p"},"pipe_info":{"pipe_index":4}})",
       R"({"pipe_info":{"pipe_index":4,"pipe_prefix":"/p"},"http_version_index":0})", {}},
      {R"({"http_version_index":1})", std::nullopt,
       {head + "Address info is missing. Exactly one of socket_info or pipe_info must be present."}},
      {R"({"socket_info":{},"tls_context":{"trusted_ca":"/a","verify_certificate_hash_index":1}})", std::nullopt, {}},
      {R"({"socket_info":{},"tls_context":{"trusted_ca":""}})", std::nullopt, {}},
      {R"({"socket_info":{},"connect_timeout":-1})", std::nullopt, {head + "Value of \"connect_timeout\" out of range: -1"}},
      {R"({"socket_info":{},"connect_timeout":"5s"})", std::nullopt, {head + "Invalid type of \"connect_timeout\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh template for each case, so merging only happens between keys of one input.
    ClusterTemplate clusterTemplate;
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      return ClusterTemplateFromJson(logger, json, clusterTemplate);
    });
    // Success must match whether written text is expected; the template is only written after a
    // successful read.
    EXPECT_EQ(outcome.ok, c.written.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.written) {
      EXPECT_EQ(Written([&](JsonWriter& w) { ClusterTemplateToJson(w, clusterTemplate); }), *c.written);
    }
  }
}

}  // namespace
