// The ADS server: Envoy's only configuration channel. It answers discovery
// requests for clusters and listeners with the current state, pushes a new
// state when a caller asks for an update, and tells that caller whether Envoy
// accepted it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "apps/quillproxy/ads/discoveryResources.h"
#include "apps/quillproxy/ads/sentResources.h"
#include "apps/quillproxy/ads/sharedResponse.h"
#include "apps/quillproxy/ads/updateResult.h"
#include "envoy/service/discovery/v3/ads.grpc.pb.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"

namespace QuillProxy {
namespace EnvoyAds {

using envoy::service::discovery::v3::DiscoveryRequest;
using envoy::service::discovery::v3::DiscoveryResponse;

struct ServiceSettings {
  // How long Update waits for Envoy's answer; a silent Envoy must not hold
  // the serial queue for good.
  std::chrono::milliseconds updateTimeout{std::chrono::seconds(30)};
  // Wait before resending content that Envoy already rejected unchanged;
  // doubles per repeated rejection up to the maximum.
  std::chrono::milliseconds firstRejectionBackoff{std::chrono::seconds(1)};
  std::chrono::milliseconds maxRejectionBackoff{std::chrono::seconds(60)};
};

inline constexpr char kNotConnectedMessage[] = "Envoy is not connected to ADS yet.";
inline constexpr char kDisconnectedMessage[] = "Envoy disconnected before answering.";

// Serves the aggregated discovery stream method. Its responses are written
// as SharedResponse, which the peer reads as the DiscoveryResponse it is.
class AggregatedDiscoveryServiceImpl final : public grpc::Service {
public:
  using ResponseWriter = grpc::ServerReaderWriter<SharedResponse, DiscoveryRequest>;

  AggregatedDiscoveryServiceImpl(std::shared_ptr<DiscoveryResourceSource> source,
                                 Ombrix::Ref<Ombrix::Logging::Logger> logger,
                                 ServiceSettings settings = {});
  ~AggregatedDiscoveryServiceImpl() override;

  grpc::Status StreamAggregatedResources(grpc::ServerContext* context, ResponseWriter* stream);

  // Pushes the current state to the newest connected Envoy and waits for its
  // answer, at most the update timeout.
  ADS::UpdateResult Update();

  // Sends the current clusters to every stream whose clusters changed, and
  // returns at once: new clusters reach Envoy while the listeners that name
  // them are still being built. The next Update pushes both as always and
  // waits for Envoy's answer to both.
  void PushClusters();

  // The endpoint configuration is about to be rebuilt: the listeners packed
  // from the old one go now, rather than be held beside both configurations
  // while the new one is built (it replaces them all anyway).
  void ReleasePackedListeners();

private:
  struct Rejection {
    int32_t code = 0;
    std::string message;
  };
  // What a slot keeps of the last response it sent; the bytes went with the
  // write.
  struct SentResponse {
    std::string versionInfo;
    std::string nonce;
    SentResources resources;
  };
  // A slot's current resources, with what to remember of them once sent.
  struct Current {
    SharedResources resources;
    SentResources sent;
  };
  // One resource type on one stream. Clusters and listeners are pushed; any
  // other type Envoy asks for is only answered, with the listeners, under
  // its own type URL and in a slot of its own, so it never decides what a
  // listener push is sent as or whether one is needed.
  struct TypeSlot {
    TypeSlot(bool isCluster, std::string url) : clusters(isCluster), typeUrl(std::move(url)) {}
    const bool clusters;
    const std::string typeUrl;  // every response of the slot carries it
    SentResponse lastSent;
    bool awaitingAck = false;
    Rejection rejection;
    // A request asked for the current state of this type.
    bool answerPending = false;
    // That answer is being read from the source, with the lock let go; it
    // is not sent yet, so no update may count as settled.
    bool answering = false;
    // Resources Envoy rejected last, to notice the same content rejected again.
    SentResources rejectedResources;
    bool hasRejected = false;
    std::chrono::milliseconds backoff{0};
    bool resendScheduled = false;
    std::chrono::steady_clock::time_point resendAt;
  };
  struct Stream;

  void RunPushThread(const std::shared_ptr<Stream>& stream);
  // The slot of a type URL; null for another type beyond the few a stream keeps.
  TypeSlot* SlotFor(Stream& stream, const std::string& typeUrl);
  void HandleRequest(Stream& stream, const DiscoveryRequest& request);
  void NoteRejection(TypeSlot& slot, const DiscoveryRequest& request);
  // Sends the slot's type if its content changed; false when the write failed.
  bool PushIfChanged(std::unique_lock<std::mutex>& lock, Stream& stream, TypeSlot& slot);
  bool SendFresh(std::unique_lock<std::mutex>& lock, Stream& stream, TypeSlot& slot);
  bool Send(std::unique_lock<std::mutex>& lock, Stream& stream, TypeSlot& slot, const std::string& version,
            Current current);
  void FinishUpdateIfSettled(Stream& stream);
  // The slot's current resources, read from the source with the lock let go.
  Current ReadResources(std::unique_lock<std::mutex>& lock, const TypeSlot& slot);
  std::string NextNonce(bool clusters);
  std::shared_ptr<Stream> NewestConnectedStream() const;

  const std::shared_ptr<DiscoveryResourceSource> mSource;
  const Ombrix::Ref<Ombrix::Logging::Logger> mLogger;
  const ServiceSettings mSettings;

  mutable std::mutex mMutex;  // guards everything below and every stream's state
  std::condition_variable mNewConfiguration;  // push threads wait on it
  std::condition_variable mUpdateFinished;    // Update waits on it
  std::vector<std::shared_ptr<Stream>> mStreams;  // open streams, oldest first
  uint64_t mGeneration = 0;  // bumped by every Update
  uint64_t mClusterGeneration = 0;  // bumped by every PushClusters
  uint64_t mClusterNonce = 0;
  uint64_t mListenerNonce = 0;
  uint64_t mNextStreamId = 1;
};

// Runs the gRPC server on an address such as "unix:/var/run/korvan/envoy-ads-pipe".
class AdsServer {
public:
  // Throws Ombrix::Exception naming the address when it cannot listen there.
  AdsServer(const std::string& address, grpc::Service& service);
  ~AdsServer();
  AdsServer(const AdsServer&) = delete;
  AdsServer& operator=(const AdsServer&) = delete;

  void Wait();
  void Shutdown();

private:
  std::unique_ptr<grpc::Server> mServer;
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
