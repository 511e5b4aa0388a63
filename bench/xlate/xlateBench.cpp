// Translating a large configuration into xDS resources, against serializing
// the resources it produces. Goal: translation within 5x of serialization.
//
//   xlate_bench --benchmark_counters_tabular=true

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "apps/quillproxy/ads/clusterToXds.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "envoy/service/discovery/v3/discovery.pb.h"

namespace {

namespace http = Ombrix::Http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The same HTTP/1 options serve each endpoint cluster and the connection manager.
http::Http1ProtocolOptions EdgeHttp1() {
  http::Http1ProtocolOptions options;
  options.allow_absolute_url = true;
  options.accept_http_10 = true;
  options.default_host_for_http_10 = "localhost";
  return options;
}

// A mapped endpoint's cluster: one local endpoint, HTTP/1 options.
http::Cluster EndpointCluster(const std::string& url, uint32_t port) {
  // One locality holds one TCP endpoint on localhost at port, and the assignment is named after
  // the url.
  http::LoadAssignment assignment{
      url, std::vector<http::LocalityLbEndpoints>{{{{http::SocketAddress{http::SocketProtocol::TCP, "localhost", port}}}}}};
  http::ClusterProtocolOptions options{http::HttpProtocolOptions{28800s, {}, {}, {}, {}},
                                       http::ExplicitHttpConfig{EdgeHttp1()}};
  return http::Cluster(url, http::ClusterType::STRICT_DNS, std::nullopt, assignment, options, std::nullopt);
}

// Every message packed inside message, unpacked, depth first: what a sender
// holding the same content as plain messages would have to serialize.
void CollectPacked(const google::protobuf::Message& message,
                   std::vector<std::unique_ptr<google::protobuf::Message>>& out) {
  const auto* reflection = message.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  // Only fields that are set are walked, and non-message fields are skipped. Repeated message
  // fields are visited element by element, singular ones once.
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      const auto& sub = field->is_repeated() ? reflection->GetRepeatedMessage(message, field, i)
                                             : reflection->GetMessage(message, field);
      if (const auto* any = dynamic_cast<const google::protobuf::Any*>(&sub)) {
        // The type name is the text after the last '/' of type_url, looked up in the generated
        // pool.
        const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
            any->type_url().substr(any->type_url().rfind('/') + 1));
        std::unique_ptr<google::protobuf::Message> inner(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
        inner->ParseFromString(any->value());
        CollectPacked(*inner, out);
        // The inner message is appended after the packed messages it contains.
        out.push_back(std::move(inner));
      } else {
        // Plain submessages are only searched. They are not added to out themselves.
        CollectPacked(sub, out);
      }
    }
  }
}

struct Configuration {
  http::ListenerMap listeners;
  http::ClusterMap clusters;
};

// n mapped URLs: n clusters, and n routes on each of the six edge and
// sidecar listeners, as the merge leaves them.
Configuration MakeConfiguration(int n) {
  Configuration configuration;
  http::RouteMap routes;
  for (int i = 0; i < n; ++i) {
    std::string url = "/service" + std::to_string(i) + "/";
    // With at most 10000 URLs here, ports run from 10000 to 19999 and each cluster gets a distinct
    // one.
    configuration.clusters.emplace(url, EndpointCluster(url, static_cast<uint32_t>(10000 + i % 50000)));
    http::RouteAction action;
    action.SetCluster(url);
    action.timeout = 0s;
    action.idle_timeout = 28800s;
    action.use_websocket = true;
    http::Route route(action, http::RouteMatch(url, false), std::nullopt);
    // The key is taken before the route is moved into the map.
    auto key = route.match.key();
    routes.emplace(std::move(key), std::move(route));
  }
  http::HttpConnectionManagerConfig manager;
  manager.use_remote_address = true;
  manager.normalize_path = true;
  manager.proxy_100_continue = true;
  manager.stat_prefix = "ingress_http";
  manager.route_config.virtual_hosts.emplace(
      "local_service", http::VirtualHost("local_service", {"*"}, routes, http::TlsRequirementType::NONE, std::nullopt));
  manager.http_filters = {{"", http::KorvanHttpFilter{}}, {"", http::RouterFilter{}}};
  manager.common_http_protocol_options = http::HttpProtocolOptions{28800s, {}, {}, {}, {}};
  manager.http_protocol_options = EdgeHttp1();
  manager.stream_idle_timeout = 28800s;
  manager.drain_timeout = 3600s;
  manager.access_logs = {{"/var/log/korvan/access.log", "[%START_TIME%] \"%REQ(:METHOD)% %REQ(:PATH)%\" %RESPONSE_CODE%\n"}};
  // The two address families of a kind share their connection manager; the
  // kinds differ (here by their statistics prefix).
  const std::pair<const char*, const char*> kinds[] = {{"edge_http", "ingress_http"},
                                                      {"edge_https", "ingress_https"},
                                                      {"sidecar", "sidecar"}};
  for (const auto& [kind, statPrefix] : kinds) {
    // The stat prefix is set before the kind's two chains copy the manager, so the six listeners,
    // such as edge_http_v4, carry their kind's prefix.
    manager.stat_prefix = statPrefix;
    for (const char* family : {"_v4", "_v6"}) {
      std::string name = std::string(kind) + family;
      http::FilterChain chain;
      chain.filters = {{"envoy.filters.network.korvan", http::L4FilterConfig{}},
                       {http::kHttpConnectionManagerFilterName, manager}};
      configuration.listeners.emplace(
          name, http::Listener(name, http::SocketAddress{http::SocketProtocol::TCP, "0.0.0.0", 80}, {chain}, {}));
    }
  }
  return configuration;
}

void BM_TranslateAgainstSerialize(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The configuration is built once, outside the timed loop.
  const Configuration configuration = MakeConfiguration(n);

  // The produced resources, as plain messages, for the reference.
  std::vector<envoy::config::cluster::v3::Cluster> clusters;
  // The reference resources are produced before timing, so only their serialization is measured.
  for (const auto& [name, cluster] : configuration.clusters) clusters.push_back(QuillProxy::ADS::ClusterToXds(cluster));
  std::vector<envoy::config::listener::v3::Listener> listeners;
  for (const auto& [name, listener] : configuration.listeners) {
    listeners.push_back(QuillProxy::ADS::ListenerToXds(listener));
  }

  // Holds the unpacked contents of every Any inside those resources.
  std::vector<std::unique_ptr<google::protobuf::Message>> packed;
  for (const auto& cluster : clusters) CollectPacked(cluster, packed);
  for (const auto& listener : listeners) CollectPacked(listener, packed);

  double translateSeconds = 0;
  double structuredSeconds = 0;
  double clusterSeconds = 0;
  double serializeSeconds = 0;
  size_t bytes = 0;
  std::string wire;
  for (auto _ : state) {
    auto start = Clock::now();
    // The responses are local to the loop body, so each iteration packs into empty resource lists.
    // They are destroyed after the last timestamp.
    envoy::service::discovery::v3::DiscoveryResponse clusterResponse;
    envoy::service::discovery::v3::DiscoveryResponse listenerResponse;
    QuillProxy::ADS::PackClusters(configuration.clusters, *clusterResponse.mutable_resources());
    auto clustersDone = Clock::now();
    QuillProxy::ADS::PackListeners(configuration.listeners, *listenerResponse.mutable_resources());
    benchmark::DoNotOptimize(clusterResponse);
    benchmark::DoNotOptimize(listenerResponse);
    auto translated = Clock::now();

    // The count is reset each iteration, so resource_MB reports one iteration's wire size.
    bytes = 0;
    for (const auto& cluster : clusters) {
      // wire is reused. Each call replaces its contents, and that message's size is added.
      cluster.SerializeToString(&wire);
      bytes += wire.size();
    }
    for (const auto& listener : listeners) {
      listener.SerializeToString(&wire);
      bytes += wire.size();
    }
    benchmark::DoNotOptimize(wire);
    auto serialized = Clock::now();
    for (const auto& message : packed) message->SerializeToString(&wire);
    benchmark::DoNotOptimize(wire);
    // This equals now - translated: the plain serialization plus the serialization of the packed
    // contents.
    structuredSeconds += std::chrono::duration<double>(Clock::now() - start).count() -
                         std::chrono::duration<double>(translated - start).count();

    double translation = std::chrono::duration<double>(translated - start).count();
    clusterSeconds += std::chrono::duration<double>(clustersDone - start).count();
    translateSeconds += translation;
    serializeSeconds += std::chrono::duration<double>(serialized - translated).count();
    // With UseManualTime, the reported time per iteration is the translation alone. Serialization
    // appears only in the counters.
    state.SetIterationTime(translation);
  }
  // These are per-iteration averages in milliseconds, so 2.0 s over 100 iterations gives 20 ms.
  state.counters["translate_ms"] = translateSeconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["clusters_ms"] = clusterSeconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["serialize_ms"] = serializeSeconds * 1e3 / static_cast<double>(state.iterations());
  // A ratio of totals over the same iterations, so it equals the ratio of the averages.
  state.counters["ratio"] = translateSeconds / serializeSeconds;
  // Against serializing the resources with their packed configurations as
  // plain messages, which is the serialization work the translation repeats.
  state.counters["ratio_structured"] = translateSeconds / structuredSeconds;
  // The size of the plain cluster and listener messages, without the separate packed contents.
  state.counters["resource_MB"] = static_cast<double>(bytes) / 1e6;
}
// Runs with 1000 and 10000 mapped URLs, reporting manual time in milliseconds.
BENCHMARK(BM_TranslateAgainstSerialize)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
