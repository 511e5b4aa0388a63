// The generated xDS library: our patched enum, Any packing of filter configs,
// and the ADS stubs over a real (in-process) gRPC stream.

#include <chrono>
#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/extensions/filters/http/router/v3/router.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "envoy/service/discovery/v3/ads.grpc.pb.h"

namespace {

using envoy::config::cluster::v3::Cluster;
using envoy::config::listener::v3::Listener;
using envoy::extensions::filters::http::router::v3::Router;
using envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using envoy::service::discovery::v3::AggregatedDiscoveryService;
using envoy::service::discovery::v3::DiscoveryRequest;
using envoy::service::discovery::v3::DiscoveryResponse;

TEST(XdsProtos, ClusterKnowsKorvanFifo) {
  static_assert(Cluster::KORVAN_FIFO == 8, "LbPolicy patch missing");
  // Open enums keep unknown numbers too, so check the descriptor, not just the value.
  const auto* value = Cluster::LbPolicy_descriptor()->FindValueByNumber(8);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->name(), "KORVAN_FIFO");

  Cluster cluster;
  cluster.set_name("backend");
  cluster.set_lb_policy(Cluster::KORVAN_FIFO);
  Cluster parsed;
  ASSERT_TRUE(parsed.ParseFromString(cluster.SerializeAsString()));
  EXPECT_EQ(parsed.lb_policy(), Cluster::KORVAN_FIFO);
  EXPECT_EQ(parsed.name(), "backend");
}

TEST(XdsProtos, ListenerCarriesHttpConnectionManagerInAny) {
  HttpConnectionManager hcm;
  hcm.set_stat_prefix("ingress");
  auto* router = hcm.add_http_filters();
  router->set_name("envoy.filters.http.router");
  router->mutable_typed_config()->PackFrom(Router());

  Listener listener;
  listener.set_name("l0");
  auto* filter = listener.add_filter_chains()->add_filters();
  filter->set_name("envoy.filters.network.http_connection_manager");
  filter->mutable_typed_config()->PackFrom(hcm);

  Listener parsed;
  ASSERT_TRUE(parsed.ParseFromString(listener.SerializeAsString()));
  const auto& any = parsed.filter_chains(0).filters(0).typed_config();
  EXPECT_EQ(any.type_url(),
            "type.googleapis.com/"
            "envoy.extensions.filters.network.http_connection_manager.v3.HttpConnectionManager");
  HttpConnectionManager unpacked;
  ASSERT_TRUE(any.UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.stat_prefix(), "ingress");
  ASSERT_EQ(unpacked.http_filters_size(), 1);
  EXPECT_TRUE(unpacked.http_filters(0).typed_config().Is<Router>());
}

// Answers each request with a response of the same type.
class EchoAds final : public AggregatedDiscoveryService::Service {
 public:
  grpc::Status StreamAggregatedResources(
      grpc::ServerContext* /*context*/,
      grpc::ServerReaderWriter<DiscoveryResponse, DiscoveryRequest>* stream) override {
    DiscoveryRequest request;
    while (stream->Read(&request)) {
      DiscoveryResponse response;
      response.set_type_url(request.type_url());
      response.set_version_info("1");
      stream->Write(response);
    }
    return grpc::Status::OK;
  }
};

TEST(XdsProtos, AdsStreamRoundTrip) {
  EchoAds service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto stub = AggregatedDiscoveryService::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = stub->StreamAggregatedResources(&context);

  DiscoveryRequest request;
  request.set_type_url("type.googleapis.com/envoy.config.cluster.v3.Cluster");
  ASSERT_TRUE(stream->Write(request));
  DiscoveryResponse response;
  ASSERT_TRUE(stream->Read(&response));
  EXPECT_EQ(response.type_url(), request.type_url());
  EXPECT_EQ(response.version_info(), "1");
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());
  server->Shutdown();
}

}  // namespace
