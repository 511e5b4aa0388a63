// The ADS server: Envoy's only configuration channel. It answers discovery
// requests for clusters and listeners with the current state, pushes a new
// state when a caller asks for an update, and tells that caller whether Envoy
// accepted it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "apps/quillproxy/ads/discoveryResources.h"
#include "apps/quillproxy/ads/heldRule.h"
#include "apps/quillproxy/ads/routeClusters.h"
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

  // Announces a new state of the source to every stream and waits, at most
  // the update timeout, for the newest connected Envoy's answer to the
  // responses that carry it: acceptance of each of the two types, or its
  // refusal of one. A type the stream has not asked for yet counts as
  // accepted only as HeldRule tells; otherwise the update waits for the
  // stream to ask for it and answer. An answer to older content never
  // counts; a stream that ends is replaced by the next one Envoy opens
  // within the bound, and of several streams the newest decides. A
  // stream is connected once it has asked for clusters or listeners: one
  // that asked only for other types holds nothing of the state, and with no
  // other stream Update answers at once that Envoy is not connected (the
  // state goes when it asks, and is reported held once it takes it).
  ADS::UpdateResult Update();
  // The state the last Update announced; 0 before any.
  uint64_t LastUpdateState() const;
  // Called with each newer state the newest connected Envoy holds in full
  // (each of the two types accepted at that state or later, as Update counts
  // them), on an ADS thread with no lock held; it must not block.
  void OnStateAccepted(std::function<void(uint64_t state)> report);
  // How often the push threads woke from waiting; a loop that spins shows.
  uint64_t PushThreadWakeUps() const;

  // Sends the current clusters to every stream whose clusters changed, and
  // returns at once: new clusters reach Envoy while the listeners that name
  // them are still being built. The next Update pushes both as always and
  // waits for Envoy's answer to both.
  void PushClusters();

  // The endpoint configuration is about to be rebuilt: the listeners packed
  // from the old one go now, rather than be held beside both configurations
  // while the new one is built (it replaces them all anyway).
  void ReleasePackedListeners();

  // Around a map load, before its Update (the start-up load among them):
  // where the deciding Envoy, not having asked for a type, is taken to hold
  // it before the load, the type's content after it is taken as held too.
  // Before any Envoy accepted a type, the content after the first load is
  // what the daemon started with (the saved file it was built from holds
  // only what one accepted). Serial queue, one load at a time.
  void BeginMapLoad();
  void EndMapLoad();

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
    // The newest announced state this content is the state of: the one
    // read before it was filled, or a later one whose content was the same.
    uint64_t state = 0;
    // Envoy's answer to it: code 0 accepted, any other refused; none yet.
    std::optional<Rejection> answer;
  };
  // Content Envoy refused, and when to offer it again.
  struct Refusal {
    std::optional<SentResources> content;
    std::chrono::milliseconds backoff{0};
    std::optional<std::chrono::steady_clock::time_point> resendAt;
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
    // Envoy has not answered lastSent. A new stream's placeholder counts as
    // unanswered until Envoy first asks, so nothing is pushed before.
    bool inFlight = true;
    // Envoy asked, or a change was found while lastSent was unanswered: the
    // next response goes even if unchanged.
    bool asked = false;
    // Envoy has asked for the type on this stream; until then the slot is
    // not worked on, and its first request is answered whatever it names.
    bool requested = false;
    // The state of the content Envoy holds: that of the last response it
    // accepted.
    uint64_t acceptedState = 0;
    // Not yet asked for: how the content matched the type's baseline.
    HeldRule::Match matched;
    // Changes announced to the slot, and the count its last check covered.
    uint64_t changes = 0;
    uint64_t checked = 0;
    Refusal refusal;
  };
  struct Stream;
  struct ClusterState;
  struct ListenerState;

  void RunPushThread(const std::shared_ptr<Stream>& stream);
  // The slot of a type URL; null for another type beyond the few a stream keeps.
  TypeSlot* SlotFor(Stream& stream, const std::string& typeUrl);
  void HandleRequest(Stream& stream, const DiscoveryRequest& request);
  void NoteRejection(TypeSlot& slot, const DiscoveryRequest& request);
  void NoteClustersAnswered(Stream& stream, bool accepted);
  void NoteListenersAnswered(Stream& stream, bool accepted);
  HeldRule& RuleOf(bool clusters) { return clusters ? mHeldClusters : mHeldListeners; }
  const HeldRule& RuleOf(bool clusters) const { return clusters ? mHeldClusters : mHeldListeners; }
  // A new baseline of the type: each stream that has not asked for it is
  // matched again.
  void TakeBaseline(bool clusters, SentResources content);
  // The type's content now, hashed, so that it holds none of the packed
  // resources.
  SentResources SettledContent(bool clusters);
  // Whether the type's content now is baseline; called without the lock.
  bool IsBaselineNow(bool clusters, const SentResources& baseline);
  // The steps of the push thread, each false when the write failed. Each
  // reads the source with the lock let go, then decides from what it read
  // and the stream's state as it is then, with the lock held throughout.
  bool CheckClusters(std::unique_lock<std::mutex>& lock, Stream& stream);
  bool CheckListeners(std::unique_lock<std::mutex>& lock, Stream& stream);
  // What keeps listeners naming these clusters from going: the names Envoy
  // does not hold, or would not once the cluster response on its way
  // applies.
  static std::vector<std::string_view> MissingClusters(const Stream& stream, const ClusterNames& named);
  bool AnswerOther(std::unique_lock<std::mutex>& lock, Stream& stream, TypeSlot& slot);
  // For a type the stream has not asked for while it asked for the other:
  // whether the type's current content is its baseline. Nothing is sent.
  void MatchAccepted(std::unique_lock<std::mutex>& lock, Stream& stream, TypeSlot& slot);
  // The newest state the slot's type is held at, as HeldRule tells; 0 when
  // none.
  uint64_t HeldStateOf(const TypeSlot& slot) const;
  // Called without the lock, on the push thread.
  ClusterState ReadClusters(Stream& stream, const std::vector<std::shared_ptr<const ClusterNames>>& keep);
  ListenerState ReadListeners(Stream& stream, const TypeSlot& slot, bool routeClusters);
  // Whether the content checked at state goes now; logs an unchanged one.
  bool Decide(TypeSlot& slot, uint64_t changes, uint64_t state, const SentResources& fresh,
              const std::string& version);
  bool SendClusters(std::unique_lock<std::mutex>& lock, Stream& stream, ClusterState state);
  bool Send(std::unique_lock<std::mutex>& lock, Stream& stream, TypeSlot& slot, const std::string& version,
            uint64_t state, SharedResources resources, SentResources sent);
  // Envoy's answer to state, from the newest connected stream, once it has
  // answered each type it asked for (or refused the clusters that hold the
  // listeners back); none yet.
  std::optional<ADS::UpdateResult> OutcomeOf(uint64_t state) const;
  // The newest state the stream's Envoy holds in full; 0 when it asked for
  // neither type.
  uint64_t HeldState(const Stream& stream) const;
  // Why an update of state still waits on the newest stream when its time
  // is up.
  std::string TimeoutMessage(uint64_t state) const;
  // Wakes Update, and tells of a newer state the newest connected stream
  // holds; lets the lock go to report it.
  void NoteProgress(std::unique_lock<std::mutex>& lock);
  void WaitForWork(std::unique_lock<std::mutex>& lock, Stream& stream);
  std::string NextNonce(bool clusters);
  std::shared_ptr<Stream> NewestConnectedStream() const;

  const std::shared_ptr<DiscoveryResourceSource> mSource;
  const Ombrix::Ref<Ombrix::Logging::Logger> mLogger;
  const ServiceSettings mSettings;

  // The hashing of the listeners last sent, started by ReleasePackedListeners
  // (only ever called from one thread at a time); waited for by the next.
  std::future<void> mSettling;

  mutable std::mutex mMutex;  // guards everything below and every stream's state
  std::condition_variable mNewConfiguration;  // push threads wait on it
  std::condition_variable mUpdateFinished;    // Update waits on it
  std::vector<std::shared_ptr<Stream>> mStreams;  // open streams, oldest first
  // Nonces of this service alone: an Envoy resuming names those of an
  // earlier run, which must match none sent now.
  const std::string mNoncePrefix;
  uint64_t mClusterNonce = 0;
  uint64_t mListenerNonce = 0;
  HeldRule mHeldClusters;
  HeldRule mHeldListeners;
  uint64_t mNextStreamId = 1;
  uint64_t mState = 0;          // announced by Update
  uint64_t mReportedState = 0;  // the newest held state reported
  std::function<void(uint64_t)> mStateAccepted;
  uint64_t mWakeUps = 0;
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
