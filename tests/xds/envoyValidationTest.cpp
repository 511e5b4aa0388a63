// The validation check the other tests rely on: each small bad resource
// below is one the data plane would refuse, and the check must name it.

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/route/v3/route.pb.h"
#include "envoy/extensions/filters/common/cluster_template/v3/cluster_template.pb.h"
#include "envoy/extensions/filters/http/expirable_routes/v3/expirable_routes.pb.h"
#include "envoy/extensions/filters/http/smart_card/v3/smart_card.pb.h"
#include "envoy/extensions/filters/http/throttler/v3/throttler.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "envoy/service/discovery/v3/discovery.pb.h"
#include "tests/support/envoyValidation.h"

namespace {

namespace pb = google::protobuf;
using envoy::config::cluster::v3::Cluster;
using envoy::config::listener::v3::Listener;
using envoy::config::route::v3::RouteConfiguration;
using envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext;
using QuillTest::FindEnvoyViolations;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A cluster that passes every check; each bad cluster case copies it and breaks exactly one field,
// so any violation found comes from that one change.
Cluster GoodCluster() {
  Cluster cluster;
  cluster.set_name("backend");
  cluster.set_type(Cluster::STATIC);
  cluster.set_lb_policy(Cluster::KORVAN_FIFO);
  // A connect timeout of 120 seconds and zero nanos is positive and well formed, which the
  // duration cases below each undo in a different way.
  cluster.mutable_connect_timeout()->set_seconds(120);
  cluster.add_filters()->set_name("envoy.filters.network.throttler");
  return cluster;
}

// A connection manager with one virtual host and one route, valid as built; the listener cases
// edit a copy of it before wrapping it in a listener.
HttpConnectionManager GoodManager() {
  HttpConnectionManager manager;
  manager.set_stat_prefix("ingress_http");
  auto* routes = manager.mutable_route_config();
  routes->set_name("local_routes");
  auto* host = routes->add_virtual_hosts();
  host->set_name("local_service");
  host->add_domains("*");
  auto* route = host->add_routes();
  route->mutable_match()->set_prefix("/");
  route->mutable_route()->set_cluster("backend");
  manager.add_http_filters()->set_name("envoy.filters.http.router");
  return manager;
}

// Packs the manager into the listener's only filter's Any, so each violation inside it is reported
// under the path held in kManager, with the packed type name in angle brackets.
Listener ListenerWith(const HttpConnectionManager& manager) {
  Listener listener;
  listener.set_name("edge_http_v4");
  auto* socket = listener.mutable_address()->mutable_socket_address();
  socket->set_address("0.0.0.0");
  socket->set_port_value(80);
  auto* filter = listener.add_filter_chains()->add_filters();
  filter->set_name("envoy.filters.network.http_connection_manager");
  filter->mutable_typed_config()->PackFrom(manager);
  return listener;
}

// The plain resources go through QuillTest's check, while the regex part goes through
// QuillProxy::ADS's check, the one that applies the RE2 program-size limit (see
// BuiltinRewriteIsOverTheDefaultProgramSize).
TEST(EnvoyValidation, WellFormedResourcesPass) {
  EXPECT_THAT(FindEnvoyViolations(GoodCluster()), IsEmpty());
  EXPECT_THAT(FindEnvoyViolations(ListenerWith(GoodManager())), IsEmpty());
  // A regex RE2 takes within the program-size limit, and a path the pattern admits.
  auto manager = GoodManager();
  auto* route = manager.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0);
  // "/a/b" ends in a character other than '/', so it passes the pattern that "/a/" fails further
  // down.
  route->mutable_match()->set_path_separated_prefix("/a/b");
  auto* rewrite = route->mutable_route()->mutable_regex_rewrite();
  rewrite->mutable_pattern()->set_regex("^/(a|b)[0-9]{10}(/.*)?$");
  // "\\2" refers to the second capture group, the optional "(/.*)" tail of the pattern.
  rewrite->set_substitution("/\\2");
  auto* hostRewrite = route->mutable_route()->mutable_host_rewrite_path_regex();
  // Sits exactly at the limit, one repeat short of the case below that goes over by one.
  hostRewrite->mutable_pattern()->set_regex("[0-9]{96}");  // a program of 100, the limit
  hostRewrite->set_substitution("h");
  EXPECT_THAT(QuillProxy::ADS::FindEnvoyViolations(ListenerWith(manager)), IsEmpty());
}

// One table row: a label for failure traces, a builder for the broken message, and two substrings
// the single violation must contain.
struct BadCase {
  const char* what;
  std::function<pb::Message*()> make;  // owned by the caller
  const char* expectedPath;
  const char* expectedText;
};

// The path prefix through the listener's first filter's Any down to the packed manager, reused to
// build the exact expected string in PathsLeadThroughNestedAnys.
const std::string kManager =
    "filter_chains[0].filters[0].typed_config<envoy.extensions.filters.network.http_connection_manager.v3."
    "HttpConnectionManager>";

TEST(EnvoyValidation, NamesEachBrokenRuleWithItsPath) {
  const std::vector<BadCase> cases = {
      {"string min_len", [] {
         auto* c = new Cluster(GoodCluster());
         c->set_name("");
         return c;
       }, "name", "at least 1 characters"},
      {"enum defined_only", [] {
         auto* c = new Cluster(GoodCluster());
         // Casts a raw number to the enum so the field holds a value the expected text says is not
         // among LbPolicy's values.
         c->set_lb_policy(static_cast<Cluster::LbPolicy>(4));
         return c;
       }, "lb_policy", "not a value of envoy.config.cluster.v3.Cluster.LbPolicy"},
      {"duration gt 0", [] {
         auto* c = new Cluster(GoodCluster());
         // With nanos still zero, this makes the timeout exactly zero, which fails the
         // greater-than-zero bound instead of the duration's own format.
         c->mutable_connect_timeout()->set_seconds(0);
         return c;
       }, "connect_timeout", "out of bounds"},
      {"malformed duration", [] {
         auto* c = new Cluster(GoodCluster());
         // Positive seconds with negative nanos have mixed signs, which protobuf's Duration format
         // does not allow, so the check must call it not valid rather than out of bounds.
         c->mutable_connect_timeout()->set_nanos(-5);
         return c;
       }, "connect_timeout", "not a valid duration"},
      {"repeated min_items", [] {
         auto manager = GoodManager();
         // Leaves the virtual host with zero domains, one short of the minimum of one item.
         manager.mutable_route_config()->mutable_virtual_hosts(0)->clear_domains();
         return new Listener(ListenerWith(manager));
       }, "route_config.virtual_hosts[0].domains", "at least 1 items"},
      {"required message", [] {
         auto manager = GoodManager();
         manager.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->clear_match();
         return new Listener(ListenerWith(manager));
       }, "route_config.virtual_hosts[0].routes[0].match", "is required"},
      {"header name", [] {
         auto manager = GoodManager();
         auto* add = manager.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->add_request_headers_to_add();
         // The newline inside the key makes it an invalid header name, while the value stays
         // valid.
         add->mutable_header()->set_key("x-bad\nname");
         add->mutable_header()->set_value("v");
         return new Listener(ListenerWith(manager));
       }, "request_headers_to_add[0].header.key", "not a valid header name"},
      {"required oneof", [] {
         auto manager = GoodManager();
         // Clearing the cluster leaves the cluster_specifier oneof with no member set, so the
         // violation names the oneof, not the field.
         manager.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->mutable_route()->clear_cluster();
         return new Listener(ListenerWith(manager));
       }, "routes[0].route.cluster_specifier", "one of its members must be set"},
      {"empty data source", [] {
         DownstreamTlsContext tls;
         auto* certificate = tls.mutable_common_tls_context()->add_tls_certificates();
         // Creates the chain's data source but sets none of its members; the private key gets a
         // filename so that only the chain is reported.
         certificate->mutable_certificate_chain();
         certificate->mutable_private_key()->set_filename("/etc/key.pem");
         Listener listener = ListenerWith(GoodManager());
         auto* socket = listener.mutable_filter_chains(0)->mutable_transport_socket();
         socket->set_name("envoy.transport_sockets.tls");
         socket->mutable_typed_config()->PackFrom(tls);
         return new Listener(listener);
       }, "tls_certificates[0].certificate_chain.specifier", "one of its members must be set"},
      {"unknown Any type", [] {
         Listener listener = ListenerWith(GoodManager());
         // Changes only the type URL and keeps the packed bytes, so the check must fail on the
         // unknown type before trying to parse.
         listener.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config()->set_type_url(
             "type.googleapis.com/envoy.extensions.filters.network.nothing.v3.Nothing");
         return new Listener(listener);
       }, "filter_chains[0].filters[0].typed_config", "unknown to the generated pool"},
      {"Any bytes that do not parse", [] {
         Listener listener = ListenerWith(GoodManager());
         // Keeps the manager's type URL but replaces its bytes, so the type is found and parsing
         // fails.
         listener.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config()->set_value("\xff\xff\xff");
         return new Listener(listener);
       }, "filter_chains[0].filters[0].typed_config", "do not parse"},
      {"regex RE2 does not compile", [] {
         auto manager = GoodManager();
         auto* hostRewrite = manager.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->mutable_route()
                                 ->mutable_host_rewrite_path_regex();
         // An unterminated character class; the expected text includes RE2's own error message for
         // the pattern.
         hostRewrite->mutable_pattern()->set_regex("[a-");
         hostRewrite->set_substitution("h");
         return new Listener(ListenerWith(manager));
       }, "routes[0].route.host_rewrite_path_regex.pattern.regex", "is not a valid RE2 expression (missing ]: [a-)"},
      {"regex over the RE2 program-size limit", [] {
         auto manager = GoodManager();
         auto* rewrite = manager.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->mutable_route()
                             ->mutable_regex_rewrite();
         // One repeat more than the accepted pattern in WellFormedResourcesPass, which pushes the
         // program one over the limit.
         rewrite->mutable_pattern()->set_regex("[0-9]{97}");  // a program of 101
         rewrite->set_substitution("/");
         return new Listener(ListenerWith(manager));
       }, "route.regex_rewrite.pattern.regex", "over the limit of 100"},
      {"pattern, read as RE2 reads it", [] {
         auto manager = GoodManager();
         manager.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->mutable_match()
             ->set_path_separated_prefix("/a/");
         return new Listener(ListenerWith(manager));
       }, "routes[0].match.path_separated_prefix", "does not match ^[^?#]+[^?#/]$"},
      {"own message min_bytes", [] {
         auto manager = GoodManager();
         // A default PerRouteConfig leaves cluster_configurator_name empty; the expected path
         // shows the map key in brackets followed by the packed type.
         envoy::extensions::filters::http::expirable_routes::v3::PerRouteConfig perRoute;
         (*manager.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->mutable_typed_per_filter_config())
             ["envoy.filters.http.expirable_routes"].PackFrom(perRoute);
         return new Listener(ListenerWith(manager));
       }, "typed_per_filter_config[envoy.filters.http.expirable_routes]<", "cluster_configurator_name: needs at least 1 bytes"},
      {"own message required duration", [] {
         envoy::extensions::filters::http::throttler::v3::Throttler throttler;
         // Sets the chunk size so write_config exists, but leaves tick_interval unset.
         throttler.mutable_write_config()->mutable_max_chunk_bytes()->set_value(10);
         return new decltype(throttler)(throttler);
       }, "write_config.tick_interval", "is required"},
      {"bounds through a wrapper", [] {
         envoy::extensions::filters::http::smart_card::v3::SmartCard smartCard;
         // 5000 is above the upper bound of 4096 that the expected text quotes.
         smartCard.mutable_client_certificate_max_size()->set_value(5000);
         return new decltype(smartCard)(smartCard);
       }, "client_certificate_max_size", "out of bounds (> 0, <= 4096)"},
      {"duration bound in a cluster template", [] {
         envoy::extensions::filters::common::cluster_template::v3::ClusterTemplate clusterTemplate;
         // A negative timeout fails the bound in the template message just as a zero one does in a
         // cluster.
         clusterTemplate.mutable_connect_timeout()->set_seconds(-1);
         return new decltype(clusterTemplate)(clusterTemplate);
       }, "connect_timeout", "out of bounds"},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the case's name, since all cases run in one test.
    SCOPED_TRACE(c.what);
    // Takes ownership of the message each builder allocates with new.
    std::unique_ptr<pb::Message> message(c.make());
    auto violations = QuillProxy::ADS::FindEnvoyViolations(*message);
    // Exactly one violation proves the case breaks only the rule it names; ASSERT stops the loop
    // at the first bad count and prints the full list.
    ASSERT_EQ(violations.size(), 1u) << ::testing::PrintToString(violations);
    EXPECT_THAT(violations[0], HasSubstr(c.expectedPath));
    EXPECT_THAT(violations[0], HasSubstr(c.expectedText));
  }
}

TEST(EnvoyValidation, BuiltinRewriteIsOverTheDefaultProgramSize) {
  auto manager = GoodManager();
  auto* rewrite = manager.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->mutable_route()
                      ->mutable_regex_rewrite();
  rewrite->mutable_pattern()->set_regex("^/external-tp/http[12]/([^/]+/[[:digit:]]+/[[:xdigit:]]{40,64})(/.*)$");
  rewrite->set_substitution("\\2");
  // QuillTest's check accepts this pattern, while QuillProxy::ADS's check rejects it, reporting a
  // program of 184 against the limit of 100.
  EXPECT_THAT(FindEnvoyViolations(ListenerWith(manager)), IsEmpty());
  EXPECT_THAT(QuillProxy::ADS::FindEnvoyViolations(ListenerWith(manager)),
              ElementsAre(HasSubstr("compiles to an RE2 program of size 184, over the limit of 100")));
}

TEST(EnvoyValidation, PathsLeadThroughNestedAnys) {
  auto manager = GoodManager();
  // The only broken field is deep inside the second resource; the cluster at index 0 adds nothing,
  // so exactly one path is expected.
  manager.mutable_route_config()->mutable_virtual_hosts(0)->set_name("");
  envoy::service::discovery::v3::DiscoveryResponse response;
  response.add_resources()->PackFrom(GoodCluster());
  response.add_resources()->PackFrom(ListenerWith(manager));
  // The full path names each Any's type in angle brackets, from the response's resources through
  // the listener's filter into the manager, and ends with the rule and the measured length.
  EXPECT_THAT(FindEnvoyViolations(response),
              ElementsAre("resources[1]<envoy.config.listener.v3.Listener>." + kManager +
                          ".route_config.virtual_hosts[0].name: needs at least 1 characters, has 0"));
}

}  // namespace
