// The data plane's own rules beyond the validation annotations: each bad
// value below is one it refuses when it loads the resource, and the check
// must name its field; each good one it takes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/quillproxy/ads/envoyOwnRules.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/route/v3/route_components.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "tests/support/envoyValidation.h"
#include "tests/support/testPem.h"

namespace {

using envoy::config::cluster::v3::Cluster;
using envoy::config::route::v3::Route;
using envoy::extensions::transport_sockets::tls::v3::UpstreamTlsContext;
using QuillProxy::ADS::SubstitutionFormatError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(EnvoyOwnRules, HeaderValuesAreSubstitutionFormats) {
  for (const char* good : {"", "plain", "100%%", "%%%%", "%PROTOCOL%", "%REQ(:AUTHORITY)%", "%REQ(x-a):10%",
                           "a %START_TIME(%s)% b", "%UPSTREAM_METADATA([\"a\", \"b\"])%", "%A%%B%", "%%A"}) {
    EXPECT_EQ(SubstitutionFormatError(good), std::nullopt) << good;
  }
  for (const char* bad : {"50%", "%", "%%%", "%protocol%", "%PROTOCOL", "%REQ(x%", "%REQ(x)", "%REQ(x):%",
                          "%REQ(x):1a%", "%REQ(a)b)%", "% A%", "%A%%"}) {
    EXPECT_NE(SubstitutionFormatError(bad), std::nullopt) << bad;
  }
}

// One rule per case, named by its path; the route and cluster are otherwise
// well formed.
struct Broken {
  const char* what;
  std::function<void(Route&, Cluster&)> breakIt;
  std::string path;
  std::string rule;
};

Route GoodRoute() {
  Route route;
  route.mutable_match()->set_prefix("/p");
  route.mutable_route()->set_cluster("c");
  return route;
}

Cluster GoodCluster() {
  Cluster cluster;
  cluster.set_name("c");
  cluster.set_type(Cluster::STATIC);
  cluster.mutable_connect_timeout()->set_seconds(120);
  return cluster;
}

void SetTls(Cluster& cluster, const UpstreamTlsContext& tls) {
  cluster.mutable_transport_socket()->set_name("envoy.transport_sockets.tls");
  cluster.mutable_transport_socket()->mutable_typed_config()->PackFrom(tls);
}

std::vector<std::string> Refusals(const Route& route, const Cluster& cluster) {
  std::vector<std::string> found = QuillTest::FindEnvoyRefusals(route);
  for (std::string& line : QuillTest::FindEnvoyRefusals(cluster)) found.push_back("cluster." + line);
  return found;
}

TEST(EnvoyOwnRules, EachBrokenRuleIsNamedByItsField) {
  const std::string directory = ::testing::TempDir();
  const std::string missing = directory + "/no-such-file.pem";
  const QuillTest::PemPair& pem = QuillTest::TestPem();
  const std::string kTls = "cluster.transport_socket.typed_config<envoy.extensions.transport_sockets.tls.v3."
                           "UpstreamTlsContext>.common_tls_context.";
  const std::vector<Broken> cases = {
      {"host added", [](Route& r, Cluster&) { r.add_request_headers_to_add()->mutable_header()->set_key("Host"); },
       "request_headers_to_add[0].header.key", "may not be added"},
      {"pseudo-header added to responses",
       [](Route& r, Cluster&) { r.add_response_headers_to_add()->mutable_header()->set_key(":status"); },
       "response_headers_to_add[0].header.key", "may not be added"},
      {"pseudo-header removed", [](Route& r, Cluster&) { r.add_request_headers_to_remove(":path"); },
       "request_headers_to_remove[0]", "may not be removed"},
      {"host removed from responses", [](Route& r, Cluster&) { r.add_response_headers_to_remove("host"); },
       "response_headers_to_remove[0]", "may not be removed"},
      {"value with a lone %",
       [](Route& r, Cluster&) {
         auto* header = r.add_request_headers_to_add()->mutable_header();
         header->set_key("x-a");
         header->set_value("50%");
       },
       "request_headers_to_add[0].header.value", "at byte 2"},
      {"route timeout too long", [](Route& r, Cluster&) { r.mutable_route()->mutable_timeout()->set_seconds(9223372037); },
       "route.timeout", "longer than the data plane takes"},
      {"connect_timeout too long", [](Route&, Cluster& c) { c.mutable_connect_timeout()->set_seconds(9223372037); },
       "cluster.connect_timeout", "longer than the data plane takes"},
      {"CLUSTER_PROVIDED on STRICT_DNS",
       [](Route&, Cluster& c) {
         c.set_type(Cluster::STRICT_DNS);
         c.set_lb_policy(Cluster::CLUSTER_PROVIDED);
       },
       "cluster.lb_policy", "STRICT_DNS provides none"},
      {"direct response body from a missing file",
       [&](Route& r, Cluster&) {
         r.mutable_direct_response()->set_status(200);
         r.mutable_direct_response()->mutable_body()->set_filename(missing);
       },
       "direct_response.body.filename", "cannot be read"},
      {"trusted CAs from a folder",
       [&](Route&, Cluster& c) {
         UpstreamTlsContext tls;
         tls.mutable_common_tls_context()->mutable_validation_context()->mutable_trusted_ca()->set_filename(directory);
         SetTls(c, tls);
       },
       kTls + "validation_context.trusted_ca.filename", "is not a regular file"},
      {"inline chain that is not PEM",
       [&](Route&, Cluster& c) {
         UpstreamTlsContext tls;
         auto* certificate = tls.mutable_common_tls_context()->add_tls_certificates();
         certificate->mutable_certificate_chain()->set_inline_string("-----BEGIN CERTIFICATE-----chain");
         certificate->mutable_private_key()->set_inline_string(pem.privateKey);
         SetTls(c, tls);
       },
       kTls + "tls_certificates[0].certificate_chain.inline_string", "PEM certificates"},
      {"inline key that is not PEM",
       [&](Route&, Cluster& c) {
         UpstreamTlsContext tls;
         auto* certificate = tls.mutable_common_tls_context()->add_tls_certificates();
         certificate->mutable_certificate_chain()->set_inline_string(pem.certificate);
         certificate->mutable_private_key()->set_inline_string("-----BEGIN PRIVATE KEY-----secret");
         SetTls(c, tls);
       },
       kTls + "tls_certificates[0].private_key.inline_string", "PEM private key"},
      {"inline trusted CAs that hold a key only",
       [&](Route&, Cluster& c) {
         UpstreamTlsContext tls;
         tls.mutable_common_tls_context()->mutable_validation_context()->mutable_trusted_ca()->set_inline_string(
             pem.privateKey);
         SetTls(c, tls);
       },
       kTls + "validation_context.trusted_ca.inline_string", "PEM certificates"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    Route route = GoodRoute();
    Cluster cluster = GoodCluster();
    c.breakIt(route, cluster);
    const std::vector<std::string> found = Refusals(route, cluster);
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
    EXPECT_THAT(found[0], HasSubstr(c.path + ": "));
    EXPECT_THAT(found[0], HasSubstr(c.rule));
    // Key material never reaches a refusal.
    EXPECT_THAT(found[0], ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(found[0], ::testing::Not(HasSubstr("BEGIN")));
  }
}

TEST(EnvoyOwnRules, WhatTheDataPlaneTakesPasses) {
  const std::string file = ::testing::TempDir() + "/body.txt";
  std::ofstream(file) << "body";
  const QuillTest::PemPair& pem = QuillTest::TestPem();
  Route route = GoodRoute();
  auto* header = route.add_request_headers_to_add()->mutable_header();
  header->set_key("x-client");
  header->set_value("%REQ(:AUTHORITY)% at 100%%");
  route.add_request_headers_to_remove("x-hostile");
  route.mutable_route()->mutable_timeout()->set_seconds(9223372036);
  EXPECT_THAT(QuillTest::FindEnvoyRefusals(route), IsEmpty());

  Route direct = GoodRoute();
  direct.mutable_direct_response()->set_status(200);
  direct.mutable_direct_response()->mutable_body()->set_filename(file);
  EXPECT_THAT(QuillTest::FindEnvoyRefusals(direct), IsEmpty());

  Cluster cluster = GoodCluster();
  cluster.set_type(Cluster::ORIGINAL_DST);
  cluster.set_lb_policy(Cluster::CLUSTER_PROVIDED);
  UpstreamTlsContext tls;
  auto* certificate = tls.mutable_common_tls_context()->add_tls_certificates();
  certificate->mutable_certificate_chain()->set_inline_string(pem.certificate + pem.certificate);
  certificate->mutable_private_key()->set_inline_string(pem.privateKey);
  tls.mutable_common_tls_context()->mutable_validation_context()->mutable_trusted_ca()->set_inline_string(
      pem.certificate);
  SetTls(cluster, tls);
  EXPECT_THAT(QuillTest::FindEnvoyRefusals(cluster), IsEmpty());
  // Without the data-source reading, as the translation tests run it.
  EXPECT_THAT(QuillTest::FindEnvoyViolations(cluster), IsEmpty());
}

TEST(EnvoyOwnRules, LongValuesAreCutOnCharacterBoundaries) {
  Route route = GoodRoute();
  // 62 bytes and a two-byte character: a cut at 64 bytes would split it.
  const std::string regex = "(" + std::string(62, 'a') + "\xC3\xBC";
  auto* header = route.mutable_match()->add_headers();
  header->set_name("x-a");
  header->mutable_string_match()->mutable_safe_regex()->set_regex(regex);
  const std::vector<std::string> found = QuillTest::FindEnvoyRefusals(route);
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
  const std::string shown = "(" + std::string(62, 'a');
  EXPECT_THAT(found[0], HasSubstr("\"" + shown + "\"... (65 bytes) is not a valid RE2 expression (missing ): " + shown +
                                  "... (65 bytes))"));
  EXPECT_THAT(found[0], ::testing::Not(HasSubstr("\xC3\"")));
}

}  // namespace
