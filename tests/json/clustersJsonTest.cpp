/*
 * Checks how the cluster JSON readers and writers behave. Each cluster text is read over
 * ClusterDefaults() through RunReader, which reports whether the read succeeded and the exact log
 * lines it produced. Accepted clusters are written back in the REST form or the Envoy form and
 * compared as whole strings. The cases cover defaults and fallbacks, refused values with their
 * messages, endpoints becoming localities, a full round trip that must reach a fixed point,
 * leaving out inline private keys, restoring stored keys with KeepStoredPrivateKeys, and reading
 * cluster arrays into a ClusterMap.
 */
#include "apps/quillproxy/rest/json/clustersJson.h"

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

// Prefix of every line the cluster reader itself logs; lines from nested readers (durations,
// addresses, thresholds) carry their own prefixes and are spelled out in full in the cases.
const std::string kHead = "[Quillproxy FromJson cluster REST] ";
// What a cluster read from a name alone holds besides its name.
const std::string kDefaultTail =
    R"("common_http_protocol_options":{"idle_timeout":28800},)"
    R"("http_protocol_options":{"allow_absolute_url":true,"accept_http_10":true,"default_host_for_http_10":"localhost"}})";

// Everything a single read leaves behind: whether it succeeded, the log lines in order, and the
// cluster as filled in, which the tests look at only when ok is true.
struct ClusterOutcome {
  bool ok = false;
  Lines lines;
  Cluster cluster;
};

// Starts from ClusterDefaults() so that members the text leaves out keep their defaults.
// ClusterFromJson writes into result.cluster in place through the captured reference, and the
// success flag and log lines RunReader reports are copied out.
ClusterOutcome ReadCluster(const std::string& text) {
  ClusterOutcome result;
  result.cluster = ClusterDefaults();
  const auto outcome = RunReader(text, [&](const Logger* logger, const JsonValue& json) {
    return ClusterFromJson(logger, json, result.cluster);
  });
  result.ok = outcome.ok;
  result.lines = outcome.lines;
  return result;
}

// REST form. kWrite keeps inline private keys so that reading the output gets them back, while
// kLeaveOutInline drops them as the REST answers do.
std::string Rest(const Cluster& cluster, PrivateKeys keys = PrivateKeys::kWrite) {
  return Written([&](JsonWriter& w) { ClusterToJson(w, cluster); }, keys);
}
// Envoy form, with Written's default key handling; RestAnswersLeaveOutInlinePrivateKeys shows it
// still carries inline keys.
std::string Envoy(const Cluster& cluster) {
  return Written([&](JsonWriter& w) { EnvoyClusterToJson(w, cluster); });
}

// Each case reads a text. It is either refused (written is nullopt) with exactly the listed lines,
// or accepted and written back as the given REST text with exactly the listed lines.
TEST(ClustersJsonTest, ReadAndWrittenInTheRestForm) {
  struct Case {
    std::string text;
    std::optional<std::string> written;  // nullopt: refused
    Lines lines;
  };
  // Written members come in a fixed order: name, type, connect_timeout, lb_policy, endpoints, the
  // protocol options, dns_refresh_rate. lb_policy is kept out of the prefix because some cases
  // change it.
  const std::string prefix = R"({"name":"a","type":"STATIC","connect_timeout":120,)";
  // An unknown member such as expire_after and an unknown lb_policy, including the lower-case
  // round_robin, are passed over without a log line and leave KORVAN_FIFO. The padded
  // dns_refresh_rate " 1500ms " is written as "1500ms", and idle_timeout "300s" is written as 300.
  // A numeric dns_refresh_rate is in milliseconds, and 1 is below its range. An endpoint failure
  // logs its own line and then the endpoints line, and an empty endpoint object gets the same two
  // lines as one with both socket_address and pipe.
  const std::vector<Case> cases{
      {R"({"name":"a","expire_after":5})", prefix + R"("lb_policy":"KORVAN_FIFO",)" + kDefaultTail, {}},
      {R"({"name":"a","lb_policy":"LOAD_BALANCING_POLICY_CONFIG"})", prefix + R"("lb_policy":"KORVAN_FIFO",)" + kDefaultTail, {}},
      {R"({"name":"a","lb_policy":"round_robin"})", prefix + R"("lb_policy":"KORVAN_FIFO",)" + kDefaultTail, {}},
      {R"({"name":"a","lb_policy":"ROUND_ROBIN"})", prefix + R"("lb_policy":"ROUND_ROBIN",)" + kDefaultTail, {}},
      {R"({"name":"a","type":"LOGICAL_DNS"})", std::nullopt, {kHead + "Invalid type value: LOGICAL_DNS"}},
      {R"({"name":"a","type":"STRICT_DNS","endpoints":[{"socket_address":{"address":"h.test","port_value":80}},)"
       R"({"pipe":"/run/p"}],"dns_refresh_rate":" 1500ms "})",
       R"({"name":"a","type":"STRICT_DNS","connect_timeout":120,"lb_policy":"KORVAN_FIFO",)"
       R"("endpoints":[{"socket_address":{"address":"h.test","port_value":80}},{"pipe":"/run/p"}],)"
       R"("common_http_protocol_options":{"idle_timeout":28800},"http_protocol_options":{"allow_absolute_url":true,)"
       R"("accept_http_10":true,"default_host_for_http_10":"localhost"},"dns_refresh_rate":"1500ms"})",
       {}},
      // HTTP/1 options given with HTTP/2 ones are dropped.
      {R"({"name":"a","http_protocol_options":{"accept_http_10":false},"http2_protocol_options":{"hpack_table_size":4294967295}})",
       prefix + R"("lb_policy":"KORVAN_FIFO","common_http_protocol_options":{"idle_timeout":28800},)"
                R"("http2_protocol_options":{"hpack_table_size":-1}})",
       {}},
      {R"({"name":"a","common_http_protocol_options":{"idle_timeout":"300s"}})",
       prefix + R"("lb_policy":"KORVAN_FIFO","common_http_protocol_options":{"idle_timeout":300},)"
                R"("http_protocol_options":{"allow_absolute_url":true,"accept_http_10":true,"default_host_for_http_10":"localhost"}})",
       {}},
      {R"({"name":"a","common_http_protocol_options":{"idle_timeout":"abc"}})", std::nullopt,
       {"Quillproxy, SecondsDurationFromJson, invalid duration string",
        "Quillproxy, SecondsDurationFromJson failed, invalid json type 5"}},
      {R"({"name":"a","common_http_protocol_options":{"idle_timeout":-1}})", std::nullopt,
       {"[Quillproxy FromJson HttpProtocolOptions REST] Value of \"idle_timeout\" out of range: -1"}},
      {R"({"name":"a","connect_timeout":"120s"})", std::nullopt, {kHead + "Invalid type of \"connect_timeout\""}},
      {R"({"name":"a","connect_timeout":0})", std::nullopt, {kHead + "Value of \"connect_timeout\" out of range: 0"}},
      {R"({"name":"a","connect_timeout":315576000001})", std::nullopt,
       {kHead + "Value of \"connect_timeout\" out of range: 315576000001"}},
      {R"({"name":"a","dns_refresh_rate":1})", std::nullopt, {kHead + "Value of \"dns_refresh_rate\" out of range: 1ms"}},
      {R"({"name":"a","dns_refresh_rate":-5})", std::nullopt,
       {kHead + "Value of \"dns_refresh_rate\" out of range: -5ms"}},
      {R"({"name":"a","dns_refresh_rate":"1500s"})", std::nullopt,
       {"Quillproxy, MilllisecondsDurationFromJson, not supported time dimension 's'"}},
      // STATIC, the default type, takes IP addresses only.
      {R"({"name":"a","endpoints":[{"socket_address":{"address":"h.test","port_value":80}}]})", std::nullopt,
       {kHead + "Invalid value of \"address\" in a STATIC cluster: h.test is no IP address"}},
      {R"({"name":"a","endpoints":[{"socket_address":{"address":"10.1.2.3","port_value":80}},)"
       R"({"socket_address":{"address":"fd00::1","port_value":443}}]})",
       prefix + R"("lb_policy":"KORVAN_FIFO","endpoints":[{"socket_address":{"address":"10.1.2.3","port_value":80}},)"
                R"({"socket_address":{"address":"fd00::1","port_value":443}}],)" + kDefaultTail,
       {}},
      {R"({"name":"a","endpoints":[{"socket_address":{"address":"10.1.2.3","port_value":0}}]})", std::nullopt,
       {"[Quillproxy FromJson socket_address REST] Invalid socket_address object",
        "[Quillproxy FromJson endpoints REST] endpoint json is invalid"}},
      {R"({"name":"a","endpoints":[{"socket_address":{"address":"10.1.2.3","port_value":1}, "pipe":"/p"}]})",
       std::nullopt,
       {"[Quillproxy FromJson address REST] Invalid address, socket_address and pipe are both set!",
        "[Quillproxy FromJson endpoints REST] endpoint json is invalid"}},
      {R"({"name":"a","endpoints":[{}]})", std::nullopt,
       {"[Quillproxy FromJson address REST] Invalid address, socket_address and pipe are both set!",
        "[Quillproxy FromJson endpoints REST] endpoint json is invalid"}},
      {R"({"name":"a","tls_context":"x"})", std::nullopt,
       {"[Quillproxy FromJson UpstreamTlsContext REST] json is not an object"}},
      {R"({"name":"a","circuit_breakers":{"thresholds":[{"max_connections":null}]}})", std::nullopt,
       {"[Quillproxy FromJson Thresholds REST] Invalid type of \"max_connections\""}},
      {R"({"name":"a","circuit_breakers":{"thresholds":[{"max_retries":1.5}]}})", std::nullopt,
       {"[Quillproxy FromJson Thresholds REST] Invalid type of \"max_retries\""}},
      {R"({"name":"a","circuit_breakers":{"thresholds":{}}})", std::nullopt,
       {"[Quillproxy FromJson thresholds REST] thresholds json is not an array"}},
      {R"({"name":""})", std::nullopt, {kHead + "Invalid cluster object"}},
      {R"({"name":7})", std::nullopt, {kHead + "Invalid type of \"name\""}},
      {R"([])", std::nullopt, {kHead + "json is not an object"}},
  };
  // Comparing the whole vector of lines also checks that an accepted text logs nothing beyond what
  // is listed, and that a refused one logs no further lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ClusterOutcome outcome = ReadCluster(c.text);
    EXPECT_EQ(outcome.ok, c.written.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.written) {
      EXPECT_EQ(Rest(outcome.cluster), *c.written);
    }
  }
}

// A cluster's endpoints are kept in load_assignment, whose cluster_name is taken from the
// cluster's name. Each endpoint, socket or pipe, gets a LocalityLbEndpoints of its own holding
// just that one LbEndpoint.
TEST(ClustersJsonTest, ReadEndpointsBecomeOneLocalityEach) {
  const ClusterOutcome outcome = ReadCluster(
      R"({"name":"a","endpoints":[{"socket_address":{"address":"10.0.0.1","port_value":1}},{"pipe":"/p"}]})");
  ASSERT_TRUE(outcome.ok);
  ASSERT_TRUE(outcome.cluster.load_assignment);
  EXPECT_EQ(outcome.cluster.load_assignment->cluster_name, "a");
  const std::vector<LocalityLbEndpoints> expected{{{LbEndpoint{SocketAddress{{}, "10.0.0.1", 1}}}},
                                                  {{LbEndpoint{PipeAddress{"/p"}}}}};
  EXPECT_EQ(outcome.cluster.load_assignment->endpoints, expected);
}

// Every member once.
const std::string kFullCluster =
    R"({"name":"full","type":"STRICT_DNS","connect_timeout":5,"lb_policy":"MAGLEV",)"
    R"("endpoints":[{"socket_address":{"address":"a.test","port_value":443}},{"pipe":"/run/b"}],)"
    R"("tls_context":{"common_tls_context":{"tls_params":{"tls_minimum_protocol_version":"TLSv1_2",)"
    R"("tls_maximum_protocol_version":"TLSv1_3","cipher_suites":"S","ecdh_curves":"C"},)"
    R"("tls_certificates":[{"certificate_chain":{"filename":"/c"},"private_key":{"inline_string":"SECRET-KEY"}}],)"
    R"("validation_context":{"trusted_ca":{"inline_string":"CA"},"verify_certificate_hash":[")" +
    std::string(64, 'f') +
    R"("]},"alpn_protocols":"h2"},"sni":"a.test"},)"
    R"("circuit_breakers":{"thresholds":[{"priority":"HIGH","max_connections":1,"max_pending_requests":2,)"
    R"("max_requests":3,"max_retries":4},{"priority":"DEFAULT"}]},)"
    R"("common_http_protocol_options":{"idle_timeout":60},)"
    R"("http2_protocol_options":{"hpack_table_size":-1,"max_concurrent_streams":100,)"
    R"("initial_stream_window_size":65536,"initial_connection_window_size":1048576,"allow_connect":true},)"
    R"("dns_refresh_rate":"500ms"})";

// kFullCluster is written in the writer's member order, so the first write must reproduce it byte
// for byte. The second read and write then show that reading and writing reach a fixed point, with
// hpack_table_size -1 and dns_refresh_rate "500ms" kept in their REST spelling.
TEST(ClustersJsonTest, EveryMemberRoundTrips) {
  const ClusterOutcome first = ReadCluster(kFullCluster);
  // On failure the read's log lines are printed to show which member was refused.
  ASSERT_TRUE(first.ok) << testing::PrintToString(first.lines);
  const std::string written = Rest(first.cluster);
  EXPECT_EQ(written, kFullCluster);
  const ClusterOutcome second = ReadCluster(written);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.cluster, first.cluster);
  EXPECT_EQ(Rest(second.cluster), written);
}

// kLeaveOutInline removes the whole private_key member of a certificate whose key is inline, not
// just its value, while the certificate_chain given by filename stays. The Envoy form is still
// written with the key.
TEST(ClustersJsonTest, RestAnswersLeaveOutInlinePrivateKeys) {
  const ClusterOutcome outcome = ReadCluster(kFullCluster);
  ASSERT_TRUE(outcome.ok);
  const std::string shown = Rest(outcome.cluster, PrivateKeys::kLeaveOutInline);
  EXPECT_EQ(shown.find("SECRET-KEY"), std::string::npos);
  EXPECT_EQ(shown.find("private_key"), std::string::npos);
  EXPECT_NE(shown.find(R"("certificate_chain":{"filename":"/c"})"), std::string::npos);
  EXPECT_NE(Envoy(outcome.cluster).find("SECRET-KEY"), std::string::npos);
}

// The Envoy form differs from the REST one in several ways. Durations become strings in seconds (5
// to "5s", 500ms to "0.5s"). Endpoints are wrapped into load_assignment with one lb_endpoints list
// per locality. tls_context becomes a TLS transport_socket with a typed_config. The protocol
// options move under typed_extension_protocol_options with the HTTP/1 or HTTP/2 options inside
// explicit_http_config, and hpack_table_size -1 is written as 4294967295.
TEST(ClustersJsonTest, EnvoyForm) {
  const ClusterOutcome outcome = ReadCluster(kFullCluster);
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(Envoy(outcome.cluster),
            R"({"name":"full","type":"STRICT_DNS","connect_timeout":"5s","lb_policy":"MAGLEV",)"
            R"("load_assignment":{"cluster_name":"full","endpoints":[{"lb_endpoints":[)"
            R"({"endpoint":{"address":{"socket_address":{"address":"a.test","port_value":443}}}},)"
            R"({"endpoint":{"address":{"pipe":"/run/b"}}}]}]},)"
            R"("transport_socket":{"name":"envoy.transport_sockets.tls","typed_config":{)"
            R"("@type":"type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.UpstreamTlsContext",)"
            R"("common_tls_context":{"tls_params":{"tls_minimum_protocol_version":"TLSv1_2",)"
            R"("tls_maximum_protocol_version":"TLSv1_3","cipher_suites":"S","ecdh_curves":"C"},)"
            R"("tls_certificates":[{"certificate_chain":{"filename":"/c"},"private_key":{"inline_string":"SECRET-KEY"}}],)"
            R"("validation_context":{"trusted_ca":{"inline_string":"CA"},"verify_certificate_hash":[")" +
                std::string(64, 'f') +
                R"("]},"alpn_protocols":"h2"},"sni":"a.test"}},)"
                R"("circuit_breakers":{"thresholds":[{"priority":"HIGH","max_connections":1,"max_pending_requests":2,)"
                R"("max_requests":3,"max_retries":4},{"priority":"DEFAULT"}]},)"
                R"("typed_extension_protocol_options":{"envoy.extensions.upstreams.http.v3.HttpProtocolOptions":{)"
                R"("@type":"type.googleapis.com/envoy.extensions.upstreams.http.v3.HttpProtocolOptions",)"
                R"("common_http_protocol_options":{"idle_timeout":"60s"},)"
                R"("explicit_http_config":{"http2_protocol_options":{"hpack_table_size":4294967295,)"
                R"("max_concurrent_streams":100,"initial_stream_window_size":65536,)"
                R"("initial_connection_window_size":1048576,"allow_connect":true}}}},)"
                R"("dns_refresh_rate":"0.5s"})");

  // A cluster read from a name and a numeric rate alone shows the defaults in Envoy form: STATIC,
  // "120s", KORVAN_FIFO, an idle_timeout of "28800s" and the HTTP/1 options. 1500 ms becomes
  // "1.5s", and with no endpoints no load_assignment is written.
  const ClusterOutcome plain = ReadCluster(R"({"name":"p","dns_refresh_rate":1500})");
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(Envoy(plain.cluster),
            R"({"name":"p","type":"STATIC","connect_timeout":"120s","lb_policy":"KORVAN_FIFO",)"
            R"("typed_extension_protocol_options":{"envoy.extensions.upstreams.http.v3.HttpProtocolOptions":{)"
            R"("@type":"type.googleapis.com/envoy.extensions.upstreams.http.v3.HttpProtocolOptions",)"
            R"("common_http_protocol_options":{"idle_timeout":"28800s"},"explicit_http_config":{)"
            R"("http_protocol_options":{"allow_absolute_url":true,"accept_http_10":true,)"
            R"("default_host_for_http_10":"localhost"}}}},"dns_refresh_rate":"1.5s"})");
}

// Builds the model directly instead of reading it. With type reset no "type" member is written,
// and lb_policy cast from 4 is written as KORVAN_FIFO. A load_assignment holding one empty
// locality gives "endpoints":[], and protocol options with no common options and an
// AutoProtocolConfig write no protocol option members at all.
TEST(ClustersJsonTest, ModelValuesWithoutANameAreWrittenSafely) {
  Cluster cluster = ClusterDefaults();
  cluster.name = "x";
  cluster.type.reset();
  cluster.lb_policy = static_cast<LbPolicy>(4);
  cluster.load_assignment = LoadAssignment{"x", std::vector<LocalityLbEndpoints>{{}}};
  cluster.protocol_options = ClusterProtocolOptions{std::nullopt, AutoProtocolConfig{}};
  EXPECT_EQ(Rest(cluster), R"({"name":"x","connect_timeout":120,"lb_policy":"KORVAN_FIFO","endpoints":[]})");
}

// Each of the four thresholds members is refused both just above 2^32 and below zero, and the log
// line repeats the value as it was given.
TEST(ClustersJsonTest, ThresholdsOutsideThirtyTwoBitsAreRefused) {
  const std::string head = "[Quillproxy FromJson Thresholds REST] ";
  for (const char* member : {"max_connections", "max_pending_requests", "max_requests", "max_retries"}) {
    SCOPED_TRACE(member);
    for (const char* value : {"4294967297", "-1"}) {
      const ClusterOutcome outcome = ReadCluster(std::string(R"({"name":"a","circuit_breakers":{"thresholds":[{")") +
                                                 member + "\":" + value + "}]}}");
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.lines, Lines{head + "Value of \"" + member + "\" out of range: " + value});
    }
  }
}

// KeepStoredPrivateKeys fills in a key left out of an incoming certificate from the stored
// cluster's certificate with the same chain. When it cannot, it returns false and writes the path
// of that certificate's private_key into missing.
TEST(ClustersJsonTest, ChainsSentWithoutTheirKeyTakeTheStoredOne) {
  const auto certificate = [](const char* chain, std::optional<const char*> key) {
    TlsCertificate held;
    held.certificate_chain = DataSource(InlineString{chain});
    if (key) {
      held.private_key = DataSource(InlineString{*key});
    }
    return held;
  };
  const auto cluster = [](std::vector<TlsCertificate> certificates) {
    Cluster made = ClusterDefaults();
    made.name = "tls";
    CommonTlsContext common;
    common.tls_certificates = std::move(certificates);
    UpstreamTlsContext upstream;
    upstream.common_tls_context = common;
    made.tls_context = TransportSocketConfig(upstream);
    return made;
  };
  // Two certificates, A and B, each with an inline key, stand for the cluster kept under the name.
  const Cluster stored = cluster({certificate("A", "keyA"), certificate("B", "keyB")});
  struct Case {
    const char* name;
    Cluster incoming;
    std::optional<Cluster> kept;  // nullopt: refused
    std::string missing;
  };
  // Matching is by chain, not by position: B and A sent in the other order get keyB and keyA back.
  // A key that is sent replaces the stored one, and a cluster without TLS is accepted unchanged.
  // In the refused case A at index 0 finds its key but C at index 1 does not.
  const std::vector<Case> cases{
      {"both sent back without keys", cluster({certificate("B", std::nullopt), certificate("A", std::nullopt)}),
       cluster({certificate("B", "keyB"), certificate("A", "keyA")}), ""},
      {"a new key is kept", cluster({certificate("A", "new")}), cluster({certificate("A", "new")}), ""},
      {"a chain the store does not hold", cluster({certificate("A", std::nullopt), certificate("C", std::nullopt)}),
       std::nullopt, "tls_context.common_tls_context.tls_certificates[1].private_key"},
      {"no TLS at all", ClusterDefaults(), ClusterDefaults(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster incoming = c.incoming;
    std::string missing;
    // incoming is a copy because the call rewrites it; it is compared with kept only when the call
    // succeeds.
    EXPECT_EQ(KeepStoredPrivateKeys(incoming, stored, missing), c.kept.has_value());
    EXPECT_EQ(missing, c.missing);
    if (c.kept) {
      EXPECT_EQ(incoming, *c.kept);
    }
  }
  // Nothing stored under the name: a chain without a key has nothing to take.
  Cluster alone = cluster({certificate("A", std::nullopt)});
  std::string missing;
  EXPECT_FALSE(KeepStoredPrivateKeys(alone, Cluster(), missing));
  EXPECT_EQ(missing, "tls_context.common_tls_context.tls_certificates[0].private_key");

  // The REST answer of the stored cluster, read back, takes its keys again.
  const ClusterOutcome answered = ReadCluster(Rest(stored, PrivateKeys::kLeaveOutInline));
  ASSERT_TRUE(answered.ok);
  Cluster readBack = answered.cluster;
  // The text read back carries no private_key members, and KeepStoredPrivateKeys restores both, so
  // the TLS context equals the stored one again.
  ASSERT_TRUE(KeepStoredPrivateKeys(readBack, stored, missing));
  EXPECT_EQ(readBack.tls_context, stored.tls_context);
}

// ClustersFromJson reads the "clusters" member of an object into a ClusterMap. A missing member or
// a non-object document is refused as missing, and a non-array as not an array. One refused
// element fails the whole read with that element's line.
TEST(ClustersJsonTest, ClusterArrays) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> names;
    Lines lines;
  };
  // When a name repeats, the first cluster with it is kept and later ones are passed over without
  // a log line, so b keeps connect_timeout 1. The expected name lists fix that map iteration
  // yields b before a.
  const std::vector<Case> cases{
      {R"({"clusters":[{"name":"b","connect_timeout":1},{"name":"a"},{"name":"b","connect_timeout":2}]})",
       std::vector<std::string>{"b", "a"}, {}},
      {R"({"clusters":[]})", std::vector<std::string>{}, {}},
      {R"({"cluster":[]})", std::nullopt, {"[Quillproxy ClustersFromJson REST] clusters is missing"}},
      {R"([])", std::nullopt, {"[Quillproxy ClustersFromJson REST] clusters is missing"}},
      {R"({"clusters":{}})", std::nullopt, {"[Quillproxy FromJson clusters REST] clusters json is not an array"}},
      {R"({"clusters":[{"name":"a"},{"name":""},{"name":"c"}]})", std::nullopt, {kHead + "Invalid cluster object"}},
      // A repeated "clusters" is read again into the same map: the first of
      // a name still stays.
      {R"({"clusters":[{"name":"b","connect_timeout":1}],"clusters":[{"name":"b","connect_timeout":2},{"name":"a"}]})",
       std::vector<std::string>{"b", "a"}, {}},
      {R"({"clusters":[{"name":"b","connect_timeout":1}],"clusters":{}})", std::nullopt,
       {"[Quillproxy FromJson clusters REST] clusters json is not an array"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClusterMap clusters;
    const auto outcome = RunReader(c.text, [&](const Logger* logger, const JsonValue& json) {
      return ClustersFromJson(logger, json, clusters);
    });
    EXPECT_EQ(outcome.ok, c.names.has_value());
    EXPECT_EQ(outcome.lines, c.lines);
    if (c.names) {
      std::vector<std::string> names;
      for (const auto& entry : clusters) names.push_back(entry.first);
      EXPECT_EQ(names, *c.names);
      if (!clusters.empty()) {
        // Every non-empty accepted case holds b first with connect_timeout 1 and later with 2, so
        // this checks that the first one survives.
        EXPECT_EQ(clusters.at("b").connect_timeout, Seconds(1)) << "the first of a name is kept";
      }
    }
  }
  // ClustersToJson writes the "clusters" key itself, so it must be called inside an object; an
  // empty map still writes an empty array.
  ClusterMap clusters;
  EXPECT_EQ(Written([&](JsonWriter& w) {
              w.StartObject();
              ClustersToJson(w, clusters);
              w.EndObject();
            }),
            R"({"clusters":[]})");
}

}  // namespace
