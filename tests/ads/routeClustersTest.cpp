// The cluster names read from packed resources, whole or kept in parts.

#include "apps/quillproxy/ads/routeClusters.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/route/v3/route_components.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

using envoy::config::listener::v3::Listener;
using Manager = envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;

// Builds Envoy listeners whose routes sit in several places, packs them into Any resources, and
// checks the cluster names read back from them. The same packed bytes are also handed over cut
// into parts held through MadeFrom, and RouteClustersOf must give the same list either way.
// RouteClusterIndex is fed successive listener sets and must answer from the set it is given now,
// dropping listeners absent from it. ClusterNames is built from views into strings its second
// argument keeps alive, and is checked for sorted names, set difference and lookup.
void AddRoute(Manager& manager, const std::string& cluster) {
  auto* host = manager.mutable_route_config()->add_virtual_hosts();
  host->set_name("host-" + cluster);
  host->add_domains("*");
  auto* route = host->add_routes();
  route->mutable_match()->set_prefix("/" + cluster);
  route->mutable_route()->set_cluster(cluster);
  // Gives the route a field besides its cluster, so its bytes hold more than the name being read.
  route->mutable_route()->mutable_timeout()->set_seconds(5);
}

// A listener of every place routes sit in, and of routes that name none.
Listener SampleListener() {
  Listener listener;
  listener.set_name("edge");
  Manager first;
  first.set_stat_prefix("first");
  AddRoute(first, "alpha");
  AddRoute(first, "beta");
  // A route that takes its cluster from a header names none, and neither does the redirect below;
  // the expected list leaves both out.
  auto* header = first.mutable_route_config()->mutable_virtual_hosts(0)->add_routes();
  header->mutable_route()->set_cluster_header("x-cluster");
  auto* redirect = first.mutable_route_config()->mutable_virtual_hosts(0)->add_routes();
  redirect->mutable_redirect()->set_host_redirect("elsewhere.example");
  auto* chain = listener.add_filter_chains();
  // A filter packing a Cluster rather than a manager, placed ahead of the manager in the same
  // chain, adds no names.
  auto* other = chain->add_filters();
  other->set_name("not.a.manager");
  other->mutable_typed_config()->PackFrom(envoy::config::cluster::v3::Cluster());
  auto* filter = chain->add_filters();
  filter->set_name("envoy.filters.network.http_connection_manager");
  filter->mutable_typed_config()->PackFrom(first, "type.googleapis.com");
  Manager fallback;
  fallback.set_stat_prefix("fallback");
  auto* weighted = fallback.mutable_route_config()->add_virtual_hosts()->add_routes();
  // One route splits its traffic between two weighted members; each counts, in the order added.
  for (const char* name : {"gamma", "delta"}) {
    auto* member = weighted->mutable_route()->mutable_weighted_clusters()->add_clusters();
    member->set_name(name);
    member->mutable_weight()->set_value(50);
  }
  // The default chain's filter has no name, yet its routes still count: gamma and delta come after
  // alpha and beta.
  listener.mutable_default_filter_chain()->add_filters()->mutable_typed_config()->PackFrom(fallback);
  return listener;
}

SharedResource Packed(const google::protobuf::Message& message) {
  auto any = std::make_shared<google::protobuf::Any>();
  any->PackFrom(message);
  return any;
}

// The same value cut into parts of size bytes, as a source keeps a large one.
SharedResource InParts(const SharedResource& whole, size_t size) {
  // The parts are views into this copy, and MadeFrom keeps it alive for as long as the resource
  // lives.
  auto value = std::make_shared<std::string>(whole->value());
  MadeFrom made{value};
  // The last part may be shorter; for example, 7-byte parts of a 20-byte value are 7, 7 and 6
  // bytes.
  for (size_t at = 0; at < value->size(); at += size) {
    made.parts.push_back(std::string_view(*value).substr(at, size));
  }
  // Only the type is set on the Any; its own value stays empty, so the bytes exist only in the
  // parts.
  auto any = std::make_unique<google::protobuf::Any>();
  any->set_type_url(whole->type_url());
  return SharedResource(any.release(), std::move(made));
}

TEST(RouteClustersTest, ListenerRoutesNameTheirClustersWholeOrInParts) {
  const SharedResource whole = Packed(SampleListener());
  const std::vector<std::string> expected = {"alpha", "beta", "gamma", "delta"};
  struct Case {
    const char* what;
    SharedResource resource;
  };
  const Case cases[] = {
      {"whole", whole},
      {"in parts of 1 byte", InParts(whole, 1)},
      {"in parts of 7 bytes", InParts(whole, 7)},
      {"in one part", InParts(whole, whole->value().size())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RouteClustersOf(c.resource), expected) << c.what;
  }
  Listener bare;
  bare.set_name("bare");
  EXPECT_EQ(RouteClustersOf(Packed(bare)), std::vector<std::string>{});
  // Bytes that end half-way give what was read before.
  auto cut = std::make_shared<google::protobuf::Any>(*whole);
  cut->mutable_value()->resize(cut->value().size() - 3);
  EXPECT_LE(RouteClustersOf(cut).size(), expected.size());
}

TEST(RouteClustersTest, ClusterNameIsRead) {
  envoy::config::cluster::v3::Cluster cluster;
  cluster.set_name("service-a");
  cluster.mutable_connect_timeout()->set_seconds(5);
  EXPECT_EQ(ClusterNameOf(Packed(cluster)), "service-a");
  EXPECT_EQ(ClusterNameOf(InParts(Packed(cluster), 2)), "service-a");
  EXPECT_EQ(ClusterNameOf(Packed(envoy::config::cluster::v3::Cluster())), "");
}

TEST(RouteClustersTest, IndexReadsAListenerOnceAndForgetsGoneOnes) {
  RouteClusterIndex index;
  const SharedResource edge = Packed(SampleListener());
  Listener other;
  other.set_name("other");
  Manager manager;
  AddRoute(manager, "epsilon");
  other.add_filter_chains()->add_filters()->mutable_typed_config()->PackFrom(manager);
  const SharedResource second = Packed(other);
  using Views = std::vector<std::string_view>;
  // Across both listeners the names come back sorted, not in listener order.
  EXPECT_EQ(index.Of({edge, second})->Names(), (Views{"alpha", "beta", "delta", "epsilon", "gamma"}));
  // The edge listener is gone from this set, so its clusters are gone too.
  EXPECT_EQ(index.Of({second})->Names(), Views{"epsilon"});
  EXPECT_EQ(index.Of({})->Names(), Views{});
}

TEST(RouteClustersTest, NameSetsTellWhatTheOtherLacks) {
  auto held = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"c", "b", "a"});
  // The views point into strings the shared vector owns; passing it as the second argument keeps
  // them valid.
  const ClusterNames clusters({held->begin(), held->end()}, {held});
  auto named = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"d", "a", "d", "b"});
  const ClusterNames routes({named->begin(), named->end()}, {named});
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(clusters.Names(), (Views{"a", "b", "c"}));
  // The routes hold {a, b, d} and the clusters {a, b, c}; the duplicate d shows up only once.
  EXPECT_EQ(routes.NotIn(clusters), Views{"d"});
  EXPECT_EQ(clusters.NotIn(routes), Views{"c"});
  EXPECT_TRUE(clusters.Has("b"));
  EXPECT_FALSE(clusters.Has("d"));
}

}  // namespace
}  // namespace EnvoyAds
}  // namespace QuillProxy
