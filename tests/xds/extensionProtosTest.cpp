// The configuration messages of our own data-plane filters: what travels in
// an Any decodes through the generated pool, oneofs keep one member, and the
// schemas carry the file and message annotations the data plane's tooling reads.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "envoy/extensions/filters/common/cluster_template/v3/cluster_template.pb.h"
#include "envoy/extensions/filters/http/expirable_routes/v3/expirable_routes.pb.h"
#include "envoy/extensions/filters/http/ext_cluster/v3/ext_cluster.pb.h"
#include "envoy/extensions/filters/http/ext_router/v3/ext_router.pb.h"
#include "envoy/extensions/filters/http/korvan/v3/korvan.pb.h"
#include "envoy/extensions/filters/http/smart_card/v3/smart_card.pb.h"
#include "envoy/extensions/filters/http/throttler/v3/throttler.pb.h"
#include "envoy/extensions/filters/network/korvan/v3/korvan.pb.h"
#include "envoy/extensions/filters/network/throttler/v3/throttler.pb.h"
#include "udpa/annotations/status.pb.h"
#include "udpa/annotations/versioning.pb.h"

namespace {

namespace pb = google::protobuf;
namespace tmpl = envoy::extensions::filters::common::cluster_template::v3;
namespace expirable = envoy::extensions::filters::http::expirable_routes::v3;
namespace extCluster = envoy::extensions::filters::http::ext_cluster::v3;
namespace extRouter = envoy::extensions::filters::http::ext_router::v3;
namespace httpKorvan = envoy::extensions::filters::http::korvan::v3;
namespace smartCard = envoy::extensions::filters::http::smart_card::v3;
namespace httpThrottler = envoy::extensions::filters::http::throttler::v3;
namespace l4Korvan = envoy::extensions::filters::network::korvan::v3;
namespace l4Throttler = envoy::extensions::filters::network::throttler::v3;

tmpl::ClusterTemplate FilledTemplate() {
  tmpl::ClusterTemplate clusterTemplate;
  clusterTemplate.mutable_pipe_info()->set_pipe_index(2);
  clusterTemplate.mutable_pipe_info()->set_pipe_prefix("/run/app-");
  clusterTemplate.set_http_version_index(3);
  clusterTemplate.mutable_connect_timeout()->set_seconds(5);
  clusterTemplate.mutable_tls_context()->set_verify_certificate_hash_index(4);
  clusterTemplate.mutable_tls_context()->mutable_tls_params()->add_cipher_suites("ECDHE-RSA-AES128-GCM-SHA256");
  clusterTemplate.mutable_http2_protocol_options()->mutable_max_concurrent_streams()->set_value(64);
  return clusterTemplate;
}

std::vector<std::shared_ptr<pb::Message>> FilledMessages() {
  std::vector<std::shared_ptr<pb::Message>> messages;
  auto add = [&messages](auto message) {
    messages.push_back(std::make_shared<decltype(message)>(std::move(message)));
  };
  add(FilledTemplate());
  add(expirable::FilterConfig());
  expirable::PerRouteConfig expirableRoute;
  expirableRoute.set_cluster_configurator_name("Auto-Expire-Cluster");
  add(expirableRoute);
  extCluster::FilterConfig extClusterFilter;
  extClusterFilter.set_cluster("fallback");
  add(extClusterFilter);
  extCluster::PerRouteConfig extClusterRoute;
  *extClusterRoute.mutable_cluster_template() = FilledTemplate();
  add(extClusterRoute);
  extRouter::FilterConfig extRouterFilter;
  extRouterFilter.set_cluster("Auto-Expire-Cluster");
  add(extRouterFilter);
  extRouter::PerRouteConfig extRouterRoute;
  extRouterRoute.set_cluster("resolver");
  add(extRouterRoute);
  add(httpKorvan::Korvan());
  smartCard::SmartCardPerRoute smartCardRoute;
  smartCardRoute.mutable_smart_card()->mutable_client_certificate_max_size()->set_value(16);
  smartCardRoute.mutable_smart_card()->set_client_ca_list_file("/etc/ca-list.pem");
  add(smartCardRoute);
  httpThrottler::Throttler throttler;
  throttler.mutable_read_config()->mutable_max_chunk_bytes()->set_value(4096);
  throttler.mutable_read_config()->mutable_tick_interval()->set_nanos(5000000);
  add(throttler);
  httpThrottler::ThrottlerPerRoute throttlerRoute;
  throttlerRoute.mutable_write_config()->mutable_tick_interval()->set_seconds(1);
  add(throttlerRoute);
  add(l4Throttler::Throttler());
  l4Korvan::Korvan korvan;
  korvan.set_max_remote_http_connections(1);
  korvan.set_max_remote_https_connections(2);
  korvan.mutable_new_http_connection_timeout()->set_seconds(3);
  korvan.mutable_new_https_connection_timeout()->set_seconds(4);
  korvan.set_tcp_keepalive_probes(5);
  korvan.mutable_tcp_keepalive_time()->set_seconds(6);
  korvan.mutable_tcp_keepalive_interval()->set_seconds(7);
  korvan.set_max_local_http_connections(8);
  korvan.set_max_local_https_connections(9);
  add(korvan);
  return messages;
}

// The data plane knows these types only by the name in the Any, so decode
// them the same way: by name, through the generated pool.
TEST(ExtensionProtos, EveryMessageDecodesFromAnyByItsFullName) {
  for (const auto& message : FilledMessages()) {
    const std::string name = message->GetDescriptor()->full_name();
    SCOPED_TRACE(name);
    pb::Any any;
    any.PackFrom(*message);
    EXPECT_EQ(any.type_url(), "type.googleapis.com/" + name);

    pb::Any received;
    ASSERT_TRUE(received.ParseFromString(any.SerializeAsString()));
    const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
        received.type_url().substr(received.type_url().rfind('/') + 1));
    ASSERT_NE(type, nullptr);
    std::unique_ptr<pb::Message> decoded(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
    ASSERT_TRUE(decoded->ParseFromString(received.value()));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*decoded, *message)) << decoded->ShortDebugString();
  }
}

TEST(ExtensionProtos, NamesOfPackedTypes) {
  pb::Any any;
  any.PackFrom(l4Korvan::Korvan());
  EXPECT_EQ(any.type_url(), "type.googleapis.com/envoy.extensions.filters.network.korvan.v3.Korvan");
  any.PackFrom(httpThrottler::ThrottlerPerRoute());
  EXPECT_EQ(any.type_url(), "type.googleapis.com/envoy.extensions.filters.http.throttler.v3.ThrottlerPerRoute");
  any.PackFrom(tmpl::ClusterTemplate::SocketInfo());
  EXPECT_EQ(any.type_url(),
            "type.googleapis.com/envoy.extensions.filters.common.cluster_template.v3.ClusterTemplate.SocketInfo");
}

template <typename Message>
Message RoundTrip(const Message& message) {
  Message parsed;
  EXPECT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  return parsed;
}

TEST(ExtensionProtos, OneofsKeepOnlyTheLastMemberSet) {
  tmpl::ClusterTemplate clusterTemplate;
  clusterTemplate.mutable_socket_info()->set_hostname_index(1);
  clusterTemplate.mutable_pipe_info()->set_pipe_index(2);
  auto parsedTemplate = RoundTrip(clusterTemplate);
  EXPECT_FALSE(parsedTemplate.has_socket_info());
  ASSERT_EQ(parsedTemplate.address_case(), tmpl::ClusterTemplate::kPipeInfo);
  EXPECT_EQ(parsedTemplate.pipe_info().pipe_index(), 2u);

  tmpl::ClusterTemplate::TlsContext tls;
  tls.set_trusted_ca_file("/etc/ca.pem");
  tls.set_verify_certificate_hash_index(7);
  auto parsedTls = RoundTrip(tls);
  ASSERT_EQ(parsedTls.validation_context_case(), tmpl::ClusterTemplate::TlsContext::kVerifyCertificateHashIndex);
  EXPECT_EQ(parsedTls.trusted_ca_file(), "");

  extCluster::PerRouteConfig extClusterRoute;
  *extClusterRoute.mutable_cluster_template() = FilledTemplate();
  extClusterRoute.set_cluster("named");
  auto parsedExtCluster = RoundTrip(extClusterRoute);
  EXPECT_EQ(parsedExtCluster.cluster_source_case(), extCluster::PerRouteConfig::kCluster);
  EXPECT_FALSE(parsedExtCluster.has_cluster_template());

  extRouter::PerRouteConfig extRouterRoute;
  extRouterRoute.set_cluster("named");
  *extRouterRoute.mutable_cluster_template() = FilledTemplate();
  auto parsedExtRouter = RoundTrip(extRouterRoute);
  ASSERT_EQ(parsedExtRouter.cluster_source_case(), extRouter::PerRouteConfig::kClusterTemplate);
  EXPECT_EQ(parsedExtRouter.cluster_template().pipe_info().pipe_prefix(), "/run/app-");
}

void ForEachMessage(const pb::Descriptor* type, const std::function<void(const pb::Descriptor*)>& visit) {
  visit(type);
  for (int i = 0; i < type->nested_type_count(); ++i) ForEachMessage(type->nested_type(i), visit);
}

// The annotations are read by the data plane's API tooling, not by us, so a
// slip in them would only show up there.
TEST(ExtensionProtos, FilesCarryVersionAnnotations) {
  const std::vector<const pb::FileDescriptor*> files = {
      tmpl::ClusterTemplate::descriptor()->file(),     expirable::FilterConfig::descriptor()->file(),
      extCluster::FilterConfig::descriptor()->file(),  extRouter::FilterConfig::descriptor()->file(),
      smartCard::SmartCard::descriptor()->file(),      httpThrottler::Throttler::descriptor()->file(),
      httpKorvan::Korvan::descriptor()->file(),        l4Throttler::Throttler::descriptor()->file(),
      l4Korvan::Korvan::descriptor()->file()};
  for (const pb::FileDescriptor* file : files) {
    SCOPED_TRACE(file->name());
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->options().java_package(), "io.envoyproxy." + file->package());
    EXPECT_TRUE(file->options().java_multiple_files());
    EXPECT_EQ(file->options().GetExtension(udpa::annotations::file_status).package_version_status(),
              udpa::annotations::NEXT_MAJOR_VERSION_CANDIDATE);
    for (int i = 0; i < file->message_type_count(); ++i) {
      ForEachMessage(file->message_type(i), [](const pb::Descriptor* type) {
        const std::string& previous = type->options().GetExtension(udpa::annotations::versioning).previous_message_type();
        bool unversioned = type->name() == "SocketInfo" || type->name() == "PipeInfo";
        if (unversioned) {
          EXPECT_EQ(previous, "") << type->full_name();
        } else {
          const std::string tail = "." + type->name();
          EXPECT_TRUE(previous.size() > tail.size() && previous.compare(previous.size() - tail.size(), tail.size(), tail) == 0)
              << type->full_name() << " <- \"" << previous << "\"";
        }
        for (int f = 0; f < type->field_count(); ++f) {
          EXPECT_FALSE(type->field(f)->is_repeated()) << type->field(f)->full_name();
        }
      });
    }
  }
  EXPECT_EQ(l4Korvan::Korvan::descriptor()->file()->options().java_outer_classname(), "KorvanProto");
  EXPECT_EQ(extCluster::FilterConfig::descriptor()->file()->options().java_outer_classname(), "FallbackProto");
}

}  // namespace
