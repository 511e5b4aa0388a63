// What a listener and cluster push costs: copying the four configurations out
// of their stores and merging them, at N routes and N clusters in each of the
// active and endpoints configurations, and translating the merge into xDS
// resources against serializing them (goal: translation within 5x).
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "bench/support/fourConfigurations.h"

namespace {

using namespace Ombrix::Http;
using namespace QuillProxy::ADS;
using Ombrix::Ref;

using QuillBench::FourConfigurations;

// One slot per store, indexed as CopyOut fills them: 0 defaults, 1 active, 2 endpoints, 3
// autoExpire.
struct Copies {
  ListenerMap listeners[4];
  ClusterMap clusters[4];
};

Copies CopyOut(const FourConfigurations& four) {
  Copies copies;
  // The stores array fixes the index order that Merge relies on when it picks copies by number.
  const Ref<ProxyConfiguration>* stores[] = {&four.defaults, &four.active, &four.endpoints, &four.autoExpire};
  for (int i = 0; i < 4; ++i) {
    copies.listeners[i] = (*stores[i])->GetListeners();
    copies.clusters[i] = (*stores[i])->GetClusters();
  }
  return copies;
}

// The merge as a push runs it, on copies it owns: clusters by precedence, then listeners with
// certificates, the three merges and the sidecar mirroring.
std::pair<ListenerMap, ClusterMap> Merge(const FourConfigurations& four, Copies copies) {
  // The defaults' clusters are the base. The other stores follow in the order active, autoExpire,
  // endpoints (indices 1, 3, 2), and this order is the precedence among clusters.
  ClusterMap clusters = std::move(copies.clusters[0]);
  for (int i : {1, 3, 2}) {
    clusters.merge(copies.clusters[i]);
  }
  ListenerMap listeners = std::move(copies.listeners[0]);
  for (const char* https : {kEdgeHttpsV4, kEdgeHttpsV6}) {
    // at() looks up both edge HTTPS listeners in the defaults copy, so they must exist there. The
    // active store updates their certificates before the other listener sets are merged in.
    four.active->UpdateListenerTlsCertificate(listeners.at(https));
  }
  // Listeners merge in index order (active, endpoints, autoExpire), unlike the cluster order
  // above.
  MergeListeners(listeners, std::move(copies.listeners[1]));
  MergeListeners(listeners, std::move(copies.listeners[2]));
  MergeListeners(listeners, std::move(copies.listeners[3]));
  // Mirroring runs after all three merges, so it sees every merged listener, sidecar ones
  // included.
  MirrorSidecarRoutes(listeners, MakeMirrorSettings("proxy1.example", 443), true, true);
  return {std::move(listeners), std::move(clusters)};
}

void BM_CopyAllConfigurations(benchmark::State& state) {
  // The four stores are built outside the loop, so only the copies are timed.
  const FourConfigurations four(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(CopyOut(four));
  }
}
BENCHMARK(BM_CopyAllConfigurations)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MergeCopies(benchmark::State& state) {
  const FourConfigurations four(state.range(0));
  size_t routes = 0;
  for (auto _ : state) {
    // Pausing leaves the copy out of the timing, so only Merge is measured. The copies are moved
    // in because Merge consumes them.
    state.PauseTiming();
    Copies copies = CopyOut(four);
    state.ResumeTiming();
    auto merged = Merge(four, std::move(copies));
    // The route count from the last iteration becomes a counter showing that the merge filled the
    // sidecar's local service host. at() requires both the listener and that host to be present.
    routes = FindConnectionManager(merged.first.at(kSidecarV4).filter_chains[0])->route_config.virtual_hosts.at(
                 kLocalServiceHost).routes.size();
    benchmark::DoNotOptimize(merged);
  }
  state.counters["sidecar_v4 routes"] = static_cast<double>(routes);
}
BENCHMARK(BM_MergeCopies)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CopyAndMerge(benchmark::State& state) {
  const FourConfigurations four(state.range(0));
  for (auto _ : state) {
    // Copy and merge are timed together, in one timed span per iteration.
    benchmark::DoNotOptimize(Merge(four, CopyOut(four)));
  }
}
BENCHMARK(BM_CopyAndMerge)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Every message packed inside message, unpacked, depth first: what a sender
// holding the same content as plain messages would serialize besides the
// resources themselves.
void CollectPacked(const google::protobuf::Message& message,
                   std::vector<std::unique_ptr<google::protobuf::Message>>& out) {
  // ListFields lists only the fields that are set, so absent sub-messages are never visited.
  const auto* reflection = message.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      const auto& sub = field->is_repeated() ? reflection->GetRepeatedMessage(message, field, i)
                                             : reflection->GetMessage(message, field);
      // A packed message is recognised by its generated Any type. Any other sub-message is only
      // searched further for packed content.
      const auto* any = dynamic_cast<const google::protobuf::Any*>(&sub);
      if (any == nullptr) {
        CollectPacked(sub, out);
        continue;
      }
      const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          any->type_url().substr(any->type_url().rfind('/') + 1));
      std::unique_ptr<google::protobuf::Message> inner(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
      inner->ParseFromString(any->value());
      // Recursion happens before push_back, so packed messages nested inside this one come before
      // it in out.
      CollectPacked(*inner, out);
      out.push_back(std::move(inner));
    }
  }
}

// N is the number of routes and of clusters in the merge: half from the
// active configuration, half from the endpoints configuration.
//   ratio:            against SerializeToString of the produced resources
//   ratio_structured: against serializing them with every packed
//                     configuration as a plain message (the serialization
//                     work the translation itself has to do)
void BM_TranslateMerged(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Each configuration gets half of N: N = 1000 builds 500, so the merge holds 1000 routes and
  // 1000 clusters across active and endpoints.
  const FourConfigurations four(state.range(0) / 2);
  const auto merged = Merge(four, CopyOut(four));

  // The resources and their packed contents are built once, before the loop, so the serialization
  // baselines time only serializing.
  std::vector<envoy::config::cluster::v3::Cluster> clusters;
  for (const auto& [name, cluster] : merged.second) clusters.push_back(ClusterToXds(cluster));
  std::vector<envoy::config::listener::v3::Listener> listeners;
  for (const auto& [name, listener] : merged.first) listeners.push_back(ListenerToXds(listener));
  std::vector<std::unique_ptr<google::protobuf::Message>> packed;
  for (const auto& cluster : clusters) CollectPacked(cluster, packed);
  for (const auto& listener : listeners) CollectPacked(listener, packed);
  size_t routes = 0;
  // The route count sums routes over every virtual host of every connection manager in every
  // merged listener.
  for (const auto& [name, listener] : merged.first) {
    for (const auto& chain : listener.filter_chains) {
      if (const auto* manager = FindConnectionManager(chain)) {
        for (const auto& [hostName, host] : manager->route_config.virtual_hosts) routes += host.routes.size();
      }
    }
  }

  double translateSeconds = 0;
  double clusterSeconds = 0;
  double wireSeconds = 0;
  double structuredSeconds = 0;
  size_t bytes = 0;
  std::string wire;
  for (auto _ : state) {
    auto start = Clock::now();
    google::protobuf::RepeatedPtrField<google::protobuf::Any> clusterResources;
    google::protobuf::RepeatedPtrField<google::protobuf::Any> listenerResources;
    // clusterSeconds stops after the clusters are packed. The translation span also includes
    // packing the listeners.
    PackClusters(merged.second, clusterResources);
    clusterSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    PackListeners(merged.first, listenerResources);
    benchmark::DoNotOptimize(clusterResources);
    benchmark::DoNotOptimize(listenerResources);
    auto translated = Clock::now();

    bytes = 0;
    for (const auto& cluster : clusters) {
      // The one wire string is reused, and bytes sums the size of each serialized resource.
      cluster.SerializeToString(&wire);
      bytes += wire.size();
    }
    for (const auto& listener : listeners) {
      listener.SerializeToString(&wire);
      bytes += wire.size();
    }
    auto serialized = Clock::now();
    // The packed contents are serialized as plain messages, the extra work on top of the resources
    // themselves.
    for (const auto& message : packed) message->SerializeToString(&wire);
    benchmark::DoNotOptimize(wire);
    auto done = Clock::now();

    double translation = std::chrono::duration<double>(translated - start).count();
    translateSeconds += translation;
    wireSeconds += std::chrono::duration<double>(serialized - translated).count();
    // The structured span starts at translated, so it covers serializing the resources plus every
    // packed message.
    structuredSeconds += std::chrono::duration<double>(done - translated).count();
    // With UseManualTime, the reported iteration time is the translation alone, not the
    // serializing that follows it.
    state.SetIterationTime(translation);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["translate_ms"] = translateSeconds * 1e3 / iterations;
  state.counters["clusters_ms"] = clusterSeconds * 1e3 / iterations;
  state.counters["serialize_ms"] = wireSeconds * 1e3 / iterations;
  // A translation of 50 ms against 10 ms of serializing gives a ratio of 5, the bound the goal
  // allows.
  state.counters["ratio"] = translateSeconds / wireSeconds;
  state.counters["ratio_structured"] = translateSeconds / structuredSeconds;
  state.counters["routes"] = static_cast<double>(routes);
  state.counters["clusters"] = static_cast<double>(merged.second.size());
  state.counters["resource_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_TranslateMerged)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
