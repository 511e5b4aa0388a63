// gRPC's own xDS client, from the installed gRPC library, pointed at the ADS
// server: a client nobody here wrote, which asks for its listener first and
// for the clusters that listener's routes name only once it has read it.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "apps/quillproxy/ads/envoyAds.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/api_listener.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "envoy/service/discovery/v3/ads.grpc.pb.h"
#include "tests/ads/servedAdsTest.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

using envoy::config::cluster::v3::Cluster;
using envoy::config::listener::v3::Listener;
using Manager = envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;

constexpr char kTarget[] = "quill-target";
constexpr char kCluster[] = "quill-backend";

// The listener a gRPC client resolves its target to, routing everything to
// one cluster that resolves to a local port.
class ClientResources final : public DiscoveryResourceSource {
public:
  explicit ClientResources(int backendPort) : mBackendPort(backendPort) {}

  void FillClusters(DiscoveryResponse& response) override {
    Cluster cluster;
    cluster.set_name(kCluster);
    cluster.set_type(Cluster::LOGICAL_DNS);
    cluster.mutable_connect_timeout()->set_seconds(5);
    auto* assignment = cluster.mutable_load_assignment();
    assignment->set_cluster_name(kCluster);
    auto* address = assignment->add_endpoints()->add_lb_endpoints()->mutable_endpoint()->mutable_address();
    address->mutable_socket_address()->set_address("127.0.0.1");
    address->mutable_socket_address()->set_port_value(static_cast<uint32_t>(mBackendPort));
    response.add_resources()->PackFrom(cluster);
  }
  void FillListeners(DiscoveryResponse& response) override {
    Manager manager;
    auto* host = manager.mutable_route_config()->add_virtual_hosts();
    host->set_name("all");
    host->add_domains("*");
    auto* route = host->add_routes();
    route->mutable_match()->set_prefix("");
    route->mutable_route()->set_cluster(kCluster);
    auto* router = manager.add_http_filters();
    router->set_name("router");
    router->mutable_typed_config()->set_type_url("type.googleapis.com/envoy.extensions.filters.http.router.v3.Router");
    Listener listener;
    listener.set_name(kTarget);
    listener.mutable_api_listener()->mutable_api_listener()->PackFrom(manager);
    response.add_resources()->PackFrom(listener);
  }

private:
  const int mBackendPort;
};

// Where in the log the client first asked for the type, and where it first
// acknowledged a response of it (a request repeating a version sent); -1
// when it never did.
struct Requests {
  int firstAsked = -1;
  int firstAcknowledged = -1;
};

Requests RequestsOf(const QuillTest::ScopedCapture& log, const std::string& typeUrl) {
  const std::string asked = "Got request type_url: " + typeUrl + ", version_info: ";
  Requests requests;
  const auto records = log->Records();
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& message = records[i].message;
    if (message.rfind(asked, 0) != 0) {
      continue;
    }
    if (requests.firstAsked < 0) {
      requests.firstAsked = static_cast<int>(i);
    }
    if (requests.firstAcknowledged < 0 && message.compare(asked.size(), 2, ", ") != 0) {
      requests.firstAcknowledged = static_cast<int>(i);
    }
  }
  return requests;
}

TEST(XdsClientTest, GrpcsOwnClientGetsItsListenerAndThenItsClusters) {
  QuillTest::ScopedCapture log;
  QuillTest::TempDir dir;
  // Something to connect to once the target is resolved: any gRPC server.
  int backendPort = 0;
  envoy::service::discovery::v3::AggregatedDiscoveryService::Service backendService;
  grpc::ServerBuilder backendBuilder;
  backendBuilder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &backendPort);
  backendBuilder.RegisterService(&backendService);
  std::unique_ptr<grpc::Server> backend = backendBuilder.BuildAndStart();
  ASSERT_NE(backendPort, 0);

  const std::string address = SocketAddress(dir);
  AggregatedDiscoveryServiceImpl service(std::make_shared<ClientResources>(backendPort), ServiceLogger());
  AdsServer server(address, service);

  const std::string bootstrap = R"({"xds_servers":[{"server_uri":")" + address +
                                R"(","channel_creds":[{"type":"insecure"}],"server_features":["xds_v3"]}],)"
                                R"("node":{"id":"quill-xds-client-test"}})";
  ASSERT_EQ(setenv("GRPC_XDS_BOOTSTRAP_CONFIG", bootstrap.c_str(), 1), 0);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(std::string("xds:///") + kTarget, grpc::InsecureChannelCredentials());
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + QuillTest::kPatience))
      << "the xDS client did not resolve its target";

  // It asked for its listener first and took it, then asked for the
  // cluster that listener names and took that. The client connects once it
  // has applied the cluster, which may be before its acknowledgement reaches
  // the server: that is waited for.
  EXPECT_TRUE(QuillTest::Eventually([&] { return RequestsOf(log, kClusterTypeUrl).firstAcknowledged >= 0; }))
      << "the client never took its cluster";
  const Requests listeners = RequestsOf(log, kListenerTypeUrl);
  const Requests clusters = RequestsOf(log, kClusterTypeUrl);
  ASSERT_GE(listeners.firstAsked, 0);
  EXPECT_GE(listeners.firstAcknowledged, 0) << "the client never took its listener";
  ASSERT_GE(clusters.firstAsked, 0) << "the client never asked for clusters";
  EXPECT_GE(clusters.firstAcknowledged, 0) << "the client never took its cluster";
  EXPECT_LT(listeners.firstAsked, clusters.firstAsked) << "this client no longer asks for listeners first";
  server.Shutdown();
  backend->Shutdown();
}

}  // namespace
}  // namespace EnvoyAds
}  // namespace QuillProxy
