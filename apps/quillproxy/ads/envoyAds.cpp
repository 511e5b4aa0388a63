#include "apps/quillproxy/ads/envoyAds.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "ombrix/exception.h"
#include "ombrix/stringUtil.h"
#include "ombrix/system.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

using Ombrix::Logging::kError;
using Ombrix::Logging::kInfo;
using Ombrix::Logging::kVerbose;
using Ombrix::Logging::kWarning;

std::string FreshVersion() { return std::to_string(Ombrix::System::GetMonotonicTime()); }

constexpr char kStreamMethod[] = "/envoy.service.discovery.v3.AggregatedDiscoveryService/StreamAggregatedResources";

// Types other than clusters and listeners a stream answers; Envoy asks for
// none of them, so a few are plenty, and each answer costs a fill of the
// listeners.
constexpr size_t kMaxOtherTypes = 8;

// Every resource is packed deterministically from generated messages, the
// Any values inside it too, so a content has exactly one encoding: equal
// bytes mean equal single-line text forms, and different bytes different
// ones. Rendering that text for a large listener takes seconds.
bool SameResource(const google::protobuf::Any& a, const google::protobuf::Any& b) {
  return a.type_url() == b.type_url() && a.value() == b.value();
}

SharedResources TakeResources(DiscoveryResourceSource::DiscoveryResponse& response) {
  SharedResources taken;
  taken.reserve(static_cast<size_t>(response.resources_size()));
  for (google::protobuf::Any& resource : *response.mutable_resources()) {
    taken.push_back(std::make_shared<const google::protobuf::Any>(std::move(resource)));
  }
  return taken;
}

// Tells this service's nonces from those of an earlier run, which a
// resuming Envoy names: eight hex digits, drawn anew for each service.
std::string MakeNoncePrefix() {
  std::random_device random;
  const uint32_t drawn = random();
  static const char kHex[] = "0123456789abcdef";
  std::string prefix(9, '-');
  for (int i = 0; i < 8; ++i) {
    prefix[static_cast<size_t>(i)] = kHex[(drawn >> (28 - 4 * i)) & 0xF];
  }
  return prefix;
}

// Lets a lock go for a scope.
class Unlocked {
public:
  explicit Unlocked(std::unique_lock<std::mutex>& lock) : mLock(lock) { mLock.unlock(); }
  ~Unlocked() { mLock.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

private:
  std::unique_lock<std::mutex>& mLock;
};

}  // namespace

SharedResources DiscoveryResourceSource::Clusters() {
  DiscoveryResponse response;
  FillClusters(response);
  return TakeResources(response);
}

SharedResources DiscoveryResourceSource::Listeners() {
  DiscoveryResponse response;
  FillListeners(response);
  return TakeResources(response);
}

bool SameResources(const Resources& a, const Resources& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (int i = 0; i < a.size(); ++i) {
    if (!SameResource(a.Get(i), b.Get(i))) {
      return false;
    }
  }
  return true;
}

// The order of the two types on one stream rests on what Envoy holds, as
// its answers tell it:
// - on a stream that asked for clusters, a listener response goes only when
//   every cluster its routes name is in the cluster response Envoy accepted
//   last and in the one on its way, if any; otherwise the clusters go first
//   and the listeners wait for their answer. A stream that asks for
//   listeners first gets them at once, and their clusters when it asks; one
//   that asks for clusters alone gets no listeners until it asks for them;
// - a cluster response keeps every cluster it sent before that the
//   listeners Envoy holds, or is being sent, still name, even once the
//   configurations dropped it; the listener answer that drops the last
//   such name lets it go with the next cluster response.
struct AggregatedDiscoveryServiceImpl::Stream {
  struct SentCluster {
    std::string_view name;  // into what resource carries, or into ownName
    SharedResource resource;
    std::shared_ptr<const std::string> ownName = {};
  };

  Stream(uint64_t streamId, ResponseWriter* rw) : id(streamId), writer(rw) {}

  const uint64_t id;
  ResponseWriter* const writer;
  TypeSlot clusters{true, kClusterTypeUrl};
  TypeSlot listeners{false, kListenerTypeUrl};
  std::map<std::string, TypeSlot> others;  // by type URL
  bool ended = false;  // its reading ended

  // The last cluster response sent, in its order, and its names.
  std::shared_ptr<const std::vector<SentCluster>> sentClusters = std::make_shared<std::vector<SentCluster>>();
  std::shared_ptr<const ClusterNames> sentClusterNames = std::make_shared<ClusterNames>();
  // The clusters of the last cluster response Envoy accepted.
  std::shared_ptr<const ClusterNames> heldClusters = std::make_shared<ClusterNames>();
  // The clusters the routes of the listeners Envoy accepted last name, and
  // those of the listener response it has not answered yet.
  std::shared_ptr<const ClusterNames> heldRouteClusters = std::make_shared<ClusterNames>();
  std::shared_ptr<const ClusterNames> sentRouteClusters = std::make_shared<ClusterNames>();
  // A listener response is due but names clusters Envoy does not hold: it
  // is checked again once Envoy answers the clusters, or on a new change.
  bool listenersWaitForClusters = false;
  uint64_t listenersHeldAt = 0;  // the state they were held back at

  RouteClusterIndex routeIndex;  // used by the push thread alone
  std::thread pushThread;
};

// What a read of the clusters found: the clusters to send, stale ones still
// named kept, with their digests.
struct AggregatedDiscoveryServiceImpl::ClusterState {
  std::string version;
  uint64_t state = 0;  // announced before the read
  std::shared_ptr<const std::vector<Stream::SentCluster>> entries;
  std::shared_ptr<const ClusterNames> names;
  SentResources sent;
};

struct AggregatedDiscoveryServiceImpl::ListenerState {
  std::string version;
  uint64_t state = 0;  // announced before the read
  SharedResources resources;
  SentResources sent;
  std::shared_ptr<const ClusterNames> routeClusters;  // null unless asked for
};

AggregatedDiscoveryServiceImpl::AggregatedDiscoveryServiceImpl(
    std::shared_ptr<DiscoveryResourceSource> source, Ombrix::Ref<Ombrix::Logging::Logger> logger,
    ServiceSettings settings)
    : mSource(std::move(source)), mLogger(std::move(logger)), mSettings(settings), mNoncePrefix(MakeNoncePrefix()) {
  AddMethod(new grpc::internal::RpcServiceMethod(
      kStreamMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<AggregatedDiscoveryServiceImpl, DiscoveryRequest, SharedResponse>(
          [](AggregatedDiscoveryServiceImpl* service, grpc::ServerContext* context, ResponseWriter* stream) {
            return service->StreamAggregatedResources(context, stream);
          },
          this)));
}

AggregatedDiscoveryServiceImpl::~AggregatedDiscoveryServiceImpl() = default;

std::string AggregatedDiscoveryServiceImpl::NextNonce(bool clusters) {
  return mNoncePrefix + std::to_string(clusters ? ++mClusterNonce : ++mListenerNonce);
}

std::shared_ptr<AggregatedDiscoveryServiceImpl::Stream>
AggregatedDiscoveryServiceImpl::NewestConnectedStream() const {
  for (auto it = mStreams.rbegin(); it != mStreams.rend(); ++it) {
    // A stream that asked for neither type holds none of the state: its
    // answers could not tell whether Envoy took a change.
    const Stream& stream = **it;
    if (!stream.ended && (stream.clusters.requested || stream.listeners.requested)) {
      return *it;
    }
  }
  return nullptr;
}

grpc::Status AggregatedDiscoveryServiceImpl::StreamAggregatedResources(
    grpc::ServerContext* /*context*/, ResponseWriter* rw) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    stream = std::make_shared<Stream>(mNextStreamId++, rw);
    // Placeholders, which no request answers (nothing was sent): each
    // still takes a nonce, so the first cluster nonce actually sent on a new
    // process is "2".
    for (TypeSlot* slot : {&stream->clusters, &stream->listeners}) {
      slot->lastSent.versionInfo = FreshVersion();
      NextNonce(slot->clusters);
    }
    mStreams.push_back(stream);
    stream->pushThread = std::thread([this, stream] { RunPushThread(stream); });
  }

  DiscoveryRequest request;
  while (rw->Read(&request)) {
    std::unique_lock<std::mutex> lock(mMutex);
    OMBRIX_LOG(*mLogger, kInfo, "Got request type_url: %1, version_info: %2, nonce: %3",
               request.type_url(), request.version_info(), request.response_nonce());
    HandleRequest(*stream, request);
    NoteProgress(lock);
  }

  {
    std::unique_lock<std::mutex> lock(mMutex);
    stream->ended = true;
    mStreams.erase(std::remove(mStreams.begin(), mStreams.end(), stream), mStreams.end());
    mNewConfiguration.notify_all();
    // The next newest stream decides again: a state it holds is reported.
    NoteProgress(lock);
  }
  stream->pushThread.join();
  return grpc::Status::OK;
}

AggregatedDiscoveryServiceImpl::TypeSlot* AggregatedDiscoveryServiceImpl::SlotFor(Stream& stream,
                                                                                  const std::string& typeUrl) {
  if (typeUrl == kClusterTypeUrl) {
    return &stream.clusters;
  }
  if (typeUrl == kListenerTypeUrl) {
    return &stream.listeners;
  }
  auto found = stream.others.find(typeUrl);
  if (found != stream.others.end()) {
    return &found->second;
  }
  if (stream.others.size() >= kMaxOtherTypes) {
    return nullptr;
  }
  return &stream.others.try_emplace(typeUrl, false, typeUrl).first->second;
}

void AggregatedDiscoveryServiceImpl::HandleRequest(Stream& stream, const DiscoveryRequest& request) {
  TypeSlot* found = SlotFor(stream, request.type_url());
  if (found == nullptr) {
    OMBRIX_LOG(*mLogger, kWarning, "Ignoring a request for type_url %1: %2 other types are served already",
               request.type_url(), kMaxOtherTypes);
    return;
  }
  TypeSlot& slot = *found;
  if (!slot.requested) {
    // The stream's first request of the type asks for all of it, whatever
    // it names: a client resuming after a restart names what an earlier
    // process sent it, and no request answers anything before this stream's
    // first response of the type.
    slot.requested = true;
    slot.inFlight = false;
    slot.asked = true;
    // The other type, until asked for, counts as held only where it is
    // what an Envoy accepted of it: matched from now on.
    TypeSlot* other = &slot == &stream.clusters ? &stream.listeners
                      : &slot == &stream.listeners ? &stream.clusters
                                                   : nullptr;
    if (other != nullptr && !other->requested) {
      ++other->changes;
    }
    mNewConfiguration.notify_all();
    return;
  }
  const std::string& nonce = request.response_nonce();
  if (!nonce.empty() && nonce != slot.lastSent.nonce) {
    // The answer to a response a newer one has replaced: Envoy answers that
    // one too, and only that answer counts.
    OMBRIX_LOG(*mLogger, kVerbose, "Ignoring a stale request type_url: %1, nonce: %2, last nonce sent: %3",
               request.type_url(), nonce, slot.lastSent.nonce);
    return;
  }
  const bool rejected = request.has_error_detail() && request.error_detail().code() != 0;
  bool answer = request.version_info() != slot.lastSent.versionInfo;
  slot.inFlight = false;
  if (!nonce.empty()) {
    // Envoy's answer to lastSent, which is what an update waits for.
    if (rejected) {
      slot.lastSent.answer = Rejection{request.error_detail().code(), request.error_detail().message()};
    } else if (!answer) {
      slot.lastSent.answer = Rejection{};
      slot.acceptedState = std::max(slot.acceptedState, slot.lastSent.state);
      // In a hot restart the old Envoy takes what the new one may refuse:
      // only the newest one's acceptance makes a baseline.
      if ((&slot == &stream.clusters || &slot == &stream.listeners) && NewestConnectedStream().get() == &stream) {
        TakeBaseline(slot.clusters, slot.lastSent.resources);
      }
    }
    if (&slot == &stream.clusters) {
      NoteClustersAnswered(stream, !rejected);
    } else if (&slot == &stream.listeners) {
      NoteListenersAnswered(stream, !rejected);
    }
  }

  if (rejected) {
    NoteRejection(slot, request);
    if (slot.refusal.resendAt) {
      answer = false;  // the push thread resends when the wait is over
    }
  } else if (!answer) {
    slot.refusal = {};  // acknowledged: whatever was refused before is settled
  }
  if (answer) {
    slot.asked = true;
  }
  mNewConfiguration.notify_all();
}

void AggregatedDiscoveryServiceImpl::NoteClustersAnswered(Stream& stream, bool accepted) {
  if (accepted) {
    stream.heldClusters = stream.sentClusterNames;
  }
  if (stream.listenersWaitForClusters) {
    stream.listenersWaitForClusters = false;
    ++stream.listeners.changes;
  }
}

void AggregatedDiscoveryServiceImpl::NoteListenersAnswered(Stream& stream, bool accepted) {
  // Envoy now holds the answered listeners, or still the ones before.
  const std::shared_ptr<const ClusterNames>& dropped = accepted ? stream.heldRouteClusters : stream.sentRouteClusters;
  const std::shared_ptr<const ClusterNames> kept = accepted ? stream.sentRouteClusters : stream.heldRouteClusters;
  const bool released = !dropped->NotIn(*kept).empty();
  stream.heldRouteClusters = kept;
  stream.sentRouteClusters = std::make_shared<ClusterNames>();
  if (released) {
    ++stream.clusters.changes;  // clusters kept for those names may go now
  }
}

void AggregatedDiscoveryServiceImpl::TakeBaseline(bool clusters, SentResources content) {
  RuleOf(clusters).Take(std::move(content));
  for (const std::shared_ptr<Stream>& each : mStreams) {
    TypeSlot& slot = clusters ? each->clusters : each->listeners;
    if (!slot.requested) {
      ++slot.changes;
    }
  }
  mNewConfiguration.notify_all();
}

void AggregatedDiscoveryServiceImpl::NoteRejection(TypeSlot& slot, const DiscoveryRequest& request) {
  const bool again = slot.refusal.content && *slot.refusal.content == slot.lastSent.resources;
  if (!again) {
    OMBRIX_LOG(*mLogger, kError, "Envoy rejected update. Error code: %1, message: %2",
               request.error_detail().code(), request.error_detail().message());
    slot.refusal = Refusal{slot.lastSent.resources, std::chrono::milliseconds(0), std::nullopt};
    return;
  }
  // The same content rejected again: Envoy will not change its mind, so
  // resend only after a growing wait, and say so once per wait.
  slot.refusal.backoff = slot.refusal.backoff.count() == 0
                             ? mSettings.firstRejectionBackoff
                             : std::min(slot.refusal.backoff * 2, mSettings.maxRejectionBackoff);
  slot.refusal.resendAt = std::chrono::steady_clock::now() + slot.refusal.backoff;
  OMBRIX_LOG(*mLogger, kWarning,
             "Envoy rejected the same %1 again (error code %2, message: %3); resending in %4 ms",
             slot.typeUrl, request.error_detail().code(), request.error_detail().message(),
             static_cast<int64_t>(slot.refusal.backoff.count()));
}

uint64_t AggregatedDiscoveryServiceImpl::HeldStateOf(const TypeSlot& slot) const {
  return RuleOf(slot.clusters).HeldState(slot.requested, slot.acceptedState, slot.matched);
}

uint64_t AggregatedDiscoveryServiceImpl::HeldState(const Stream& stream) const {
  // A stream that asked for neither type holds nothing.
  if (!stream.clusters.requested && !stream.listeners.requested) {
    return 0;
  }
  return std::min(HeldStateOf(stream.clusters), HeldStateOf(stream.listeners));
}

std::optional<ADS::UpdateResult> AggregatedDiscoveryServiceImpl::OutcomeOf(uint64_t state) const {
  const std::shared_ptr<Stream> stream = NewestConnectedStream();
  if (!stream) {
    return std::nullopt;  // one may connect again within the bound
  }
  // Envoy's answer to the type's content as of state: to the response that
  // carries it, or to an earlier one whose content state found the same.
  // An answer to older content says nothing of state.
  const auto answerOf = [state](const TypeSlot& slot) -> std::optional<Rejection> {
    if (slot.lastSent.state >= state && slot.lastSent.answer) {
      return slot.lastSent.answer;
    }
    return std::nullopt;
  };
  // A type the stream has not asked for (it asked for one at least) is
  // taken where HeldRule holds it; otherwise the answer waits for the
  // stream to ask for it and answer.
  const auto heldOf = [this, state](const TypeSlot& slot) -> std::optional<Rejection> {
    if (HeldStateOf(slot) >= state) {
      return Rejection{};
    }
    return std::nullopt;
  };
  const bool wantsClusters = stream->clusters.requested;
  const bool wantsListeners = stream->listeners.requested;
  const std::optional<Rejection> clusters = wantsClusters ? answerOf(stream->clusters) : heldOf(stream->clusters);
  std::optional<Rejection> listeners = wantsListeners ? answerOf(stream->listeners) : heldOf(stream->listeners);
  if (!listeners && clusters && stream->listenersWaitForClusters && stream->listenersHeldAt >= state &&
      clusters->code != 0) {
    listeners = clusters;  // held back behind the clusters Envoy refused: that is the answer
  }
  // A refusal is the answer whatever a type not asked for would bring.
  const auto refused = [](const std::optional<Rejection>& answer) { return answer && answer->code != 0; };
  if (!clusters || !listeners) {
    if (!wantsListeners && refused(clusters)) {
      return ADS::UpdateResult{clusters->code, clusters->message};
    }
    if (!wantsClusters && refused(listeners)) {
      return ADS::UpdateResult{listeners->code, listeners->message};
    }
    return std::nullopt;
  }
  const Rejection& answer = clusters->code != 0 ? *clusters : *listeners;
  // Accepted: done once nothing more is on its way, such as the clusters
  // the listeners Envoy dropped named, which leave after them.
  const auto settled = [](const TypeSlot& slot) {
    return !slot.inFlight && slot.checked == slot.changes && !slot.asked;
  };
  if (answer.code == 0 &&
      !((!wantsListeners || settled(stream->listeners)) && (!wantsClusters || settled(stream->clusters)))) {
    return std::nullopt;
  }
  return ADS::UpdateResult{answer.code, answer.message};
}

void AggregatedDiscoveryServiceImpl::NoteProgress(std::unique_lock<std::mutex>& lock) {
  mUpdateFinished.notify_all();
  // Only what the newest Envoy holds is saved: in a hot restart the old one
  // holds what the new one may refuse.
  const std::shared_ptr<Stream> newest = NewestConnectedStream();
  const uint64_t held = newest ? HeldState(*newest) : 0;
  if (held <= mReportedState || !mStateAccepted) {
    return;
  }
  mReportedState = held;
  const std::function<void(uint64_t)> report = mStateAccepted;
  Unlocked unlocked(lock);
  report(held);
}

AggregatedDiscoveryServiceImpl::ClusterState AggregatedDiscoveryServiceImpl::ReadClusters(
    Stream& stream, const std::vector<std::shared_ptr<const ClusterNames>>& keep) {
  ClusterState state;
  state.version = FreshVersion();
  const SharedResources fresh = mSource->Clusters();
  auto entries = std::make_shared<std::vector<Stream::SentCluster>>();
  entries->reserve(fresh.size());
  for (const SharedResource& resource : fresh) {
    Stream::SentCluster& entry = entries->emplace_back(Stream::SentCluster{{}, resource});
    entry.name = ClusterNameView(resource, entry.ownName);
  }
  const auto namesOf = [](const std::shared_ptr<const std::vector<Stream::SentCluster>>& list) {
    std::vector<std::string_view> views;
    views.reserve(list->size());
    for (const Stream::SentCluster& entry : *list) {
      views.push_back(entry.name);
    }
    return std::make_shared<const ClusterNames>(std::move(views), std::vector<std::shared_ptr<const void>>{list});
  };
  std::shared_ptr<const ClusterNames> names = namesOf(entries);
  // Only this thread changes what was sent, so it is read without the lock.
  std::vector<Stream::SentCluster> kept;
  for (const Stream::SentCluster& sent : *stream.sentClusters) {
    const bool named = std::any_of(keep.begin(), keep.end(),
                                   [&sent](const auto& set) { return set && set->Has(sent.name); });
    if (named && !names->Has(sent.name)) {
      kept.push_back(sent);
    }
  }
  if (!kept.empty()) {
    // In the source's order when it keeps one (greatest name first), so a
    // kept cluster does not make the same clusters look changed.
    const auto greater = [](const Stream::SentCluster& a, const Stream::SentCluster& b) { return a.name > b.name; };
    auto merged = std::make_shared<std::vector<Stream::SentCluster>>();
    merged->reserve(entries->size() + kept.size());
    if (std::is_sorted(entries->begin(), entries->end(), greater)) {
      std::sort(kept.begin(), kept.end(), greater);
      std::merge(entries->begin(), entries->end(), kept.begin(), kept.end(), std::back_inserter(*merged), greater);
    } else {
      *merged = *entries;
      merged->insert(merged->end(), kept.begin(), kept.end());
    }
    entries = std::move(merged);
    names = namesOf(entries);
  }
  SharedResources resources;
  resources.reserve(entries->size());
  for (const Stream::SentCluster& entry : *entries) {
    resources.push_back(entry.resource);
  }
  state.sent = SentResources::Of(resources, stream.clusters.lastSent.resources);
  state.entries = std::move(entries);
  state.names = std::move(names);
  return state;
}

AggregatedDiscoveryServiceImpl::ListenerState AggregatedDiscoveryServiceImpl::ReadListeners(
    Stream& stream, const TypeSlot& slot, bool routeClusters) {
  ListenerState state;
  state.version = FreshVersion();
  state.resources = mSource->Listeners();
  state.sent = SentResources::Of(state.resources, slot.lastSent.resources);
  if (routeClusters) {
    state.routeClusters = stream.routeIndex.Of(state.resources);
  }
  return state;
}

bool AggregatedDiscoveryServiceImpl::Decide(TypeSlot& slot, uint64_t changes, uint64_t state,
                                            const SentResources& fresh, const std::string& version) {
  slot.checked = changes;
  const bool changed = fresh != slot.lastSent.resources;
  if (!changed) {
    // What was sent, and Envoy's answer to it, is this state's as well.
    slot.lastSent.state = std::max(slot.lastSent.state, state);
    if (slot.lastSent.answer && slot.lastSent.answer->code == 0) {
      slot.acceptedState = std::max(slot.acceptedState, slot.lastSent.state);
    }
  }
  const bool due = slot.refusal.resendAt && std::chrono::steady_clock::now() >= *slot.refusal.resendAt;
  if (!changed && !slot.asked && !due) {
    OMBRIX_LOG(*mLogger, kInfo, "Empty diff for type_url: %1, last version_info: %2, new version_info: %3",
               slot.typeUrl, slot.lastSent.versionInfo, version);
    return false;
  }
  if (slot.inFlight) {
    // Sent once Envoy has answered the response on its way.
    slot.asked = true;
    return false;
  }
  if (changed || due) {
    slot.refusal.resendAt.reset();  // new content goes at once
    if (changed) {
      slot.refusal.backoff = std::chrono::milliseconds(0);
    }
  }
  slot.asked = false;
  return true;
}

bool AggregatedDiscoveryServiceImpl::CheckClusters(std::unique_lock<std::mutex>& lock, Stream& stream) {
  const uint64_t changes = stream.clusters.changes;
  const uint64_t announced = mState;
  const std::vector<std::shared_ptr<const ClusterNames>> keep = {stream.heldRouteClusters,
                                                                 stream.sentRouteClusters};
  ClusterState state;
  {
    Unlocked unlocked(lock);
    state = ReadClusters(stream, keep);
  }
  state.state = announced;
  if (stream.ended || !Decide(stream.clusters, changes, announced, state.sent, state.version)) {
    return true;
  }
  return SendClusters(lock, stream, std::move(state));
}

std::vector<std::string_view> AggregatedDiscoveryServiceImpl::MissingClusters(const Stream& stream,
                                                                              const ClusterNames& named) {
  std::vector<std::string_view> missing = named.NotIn(*stream.heldClusters);
  if (stream.clusters.inFlight) {
    // Envoy applies the cluster response on its way before any listener
    // sent now: what it removes is missing too.
    const std::vector<std::string_view> removed = named.NotIn(*stream.sentClusterNames);
    std::vector<std::string_view> both;
    both.reserve(missing.size() + removed.size());
    std::set_union(missing.begin(), missing.end(), removed.begin(), removed.end(), std::back_inserter(both));
    missing = std::move(both);
  }
  return missing;
}

bool AggregatedDiscoveryServiceImpl::CheckListeners(std::unique_lock<std::mutex>& lock, Stream& stream) {
  TypeSlot& slot = stream.listeners;
  const uint64_t changes = slot.changes;
  const uint64_t clusterChanges = stream.clusters.changes;
  const uint64_t announced = mState;
  // Listeners follow their clusters only on a stream that asked for
  // clusters: a client that asks for listeners first (gRPC's own xDS
  // clients do) asks for the clusters they name once it has read them.
  const bool ordered = stream.clusters.requested;
  const bool inFlight = slot.inFlight;
  const std::vector<std::shared_ptr<const ClusterNames>> keep = {stream.heldRouteClusters,
                                                                 stream.sentRouteClusters};
  ListenerState listeners;
  ClusterState clusters;
  {
    Unlocked unlocked(lock);
    listeners = ReadListeners(stream, slot, !inFlight);
    if (ordered && !inFlight) {
      // Read after the listeners, so it has every cluster they could name;
      // the clusters the listeners name stay in it too.
      std::vector<std::shared_ptr<const ClusterNames>> named = keep;
      named.push_back(listeners.routeClusters);
      clusters = ReadClusters(stream, named);
    }
  }
  listeners.state = announced;
  clusters.state = announced;
  if (stream.ended) {
    return true;
  }
  if ((!listeners.routeClusters && !slot.inFlight) || ordered != stream.clusters.requested) {
    return true;  // answered, or clusters asked for, while being read: checked again
  }
  std::vector<std::string_view> missing;
  if (ordered && !slot.inFlight) {
    missing = MissingClusters(stream, *listeners.routeClusters);
  }
  if (!missing.empty()) {
    // Checked: a new change checks them again, and so does Envoy's next
    // answer to clusters.
    slot.checked = changes;
    stream.listenersHeldAt = announced;
    if (stream.clusters.inFlight) {
      stream.listenersWaitForClusters = true;
      return true;
    }
    const bool known = std::any_of(missing.begin(), missing.end(),
                                   [&clusters](std::string_view name) { return clusters.names->Has(name); });
    if (!known) {
      // No configuration has them: waiting would not bring them, and Envoy
      // says what it makes of such routes.
      OMBRIX_LOG(*mLogger, kWarning, "Listeners name %1 clusters no configuration has, %2 among them",
                 missing.size(), Ombrix::StringUtil::LogSafe(std::string(missing.front())));
    } else if (clusters.sent != stream.clusters.lastSent.resources) {
      // Their clusters first; the listeners follow Envoy's answer.
      stream.clusters.checked = clusterChanges;
      stream.clusters.asked = false;
      stream.listenersWaitForClusters = true;
      return SendClusters(lock, stream, std::move(clusters));
    } else {
      OMBRIX_LOG(*mLogger, kWarning,
                 "Holding back the listeners: Envoy refused the clusters they name, %1 among them",
                 Ombrix::StringUtil::LogSafe(std::string(missing.front())));
      stream.listenersWaitForClusters = true;
      return true;
    }
  }
  stream.listenersWaitForClusters = false;
  if (!Decide(slot, changes, announced, listeners.sent, listeners.version)) {
    return true;
  }
  stream.sentRouteClusters = listeners.routeClusters;
  return Send(lock, stream, slot, listeners.version, announced, std::move(listeners.resources),
              std::move(listeners.sent));
}

bool AggregatedDiscoveryServiceImpl::AnswerOther(std::unique_lock<std::mutex>& lock, Stream& stream,
                                                 TypeSlot& slot) {
  const uint64_t changes = slot.changes;
  const uint64_t announced = mState;
  ListenerState listeners;
  {
    Unlocked unlocked(lock);
    listeners = ReadListeners(stream, slot, false);
  }
  if (stream.ended || !Decide(slot, changes, announced, listeners.sent, listeners.version)) {
    return true;
  }
  return Send(lock, stream, slot, listeners.version, announced, std::move(listeners.resources),
              std::move(listeners.sent));
}

void AggregatedDiscoveryServiceImpl::MatchAccepted(std::unique_lock<std::mutex>& lock, Stream& stream,
                                                   TypeSlot& slot) {
  const uint64_t changes = slot.changes;
  const uint64_t announced = mState;
  const HeldRule& rule = RuleOf(slot.clusters);
  const uint64_t serial = rule.Serial();
  const std::optional<SentResources> baseline = rule.Baseline();
  bool same = false;
  if (baseline) {
    Unlocked unlocked(lock);
    same = IsBaselineNow(slot.clusters, *baseline);
  }
  if (stream.ended || slot.requested) {
    return;  // asked for meanwhile: served and answered as such
  }
  // A newer baseline meanwhile has counted a change: matched again.
  slot.checked = changes;
  if (same) {
    rule.NoteMatch(slot.matched, announced, serial);
  }
}

std::string AggregatedDiscoveryServiceImpl::TimeoutMessage(uint64_t state) const {
  const std::shared_ptr<Stream> stream = NewestConnectedStream();
  if (!stream) {
    return kDisconnectedMessage;
  }
  const std::string waited = std::to_string(mSettings.updateTimeout.count()) + " ms";
  for (const TypeSlot* slot : {&stream->clusters, &stream->listeners}) {
    if (!slot->requested && HeldStateOf(*slot) < state) {
      return std::string("Envoy did not take the ") + (slot->clusters ? "clusters" : "listeners") +
             " of the update within " + waited + ": it has not asked for them.";
    }
  }
  return "Envoy did not answer the update within " + waited + ".";
}

bool AggregatedDiscoveryServiceImpl::SendClusters(std::unique_lock<std::mutex>& lock, Stream& stream,
                                                  ClusterState state) {
  SharedResources resources;
  resources.reserve(state.entries->size());
  for (const Stream::SentCluster& entry : *state.entries) {
    resources.push_back(entry.resource);
  }
  stream.sentClusters = std::move(state.entries);
  stream.sentClusterNames = std::move(state.names);
  return Send(lock, stream, stream.clusters, state.version, state.state, std::move(resources),
              std::move(state.sent));
}

bool AggregatedDiscoveryServiceImpl::Send(std::unique_lock<std::mutex>& lock, Stream& stream, TypeSlot& slot,
                                          const std::string& version, uint64_t state,
                                          SharedResources resources, SentResources sent) {
  SharedResponse response{version, std::move(resources), slot.typeUrl, NextNonce(slot.clusters)};
  OMBRIX_LOG(*mLogger, kInfo, "Sending response type_url: %1, version_info: %2, nonce: %3",
             response.typeUrl, response.versionInfo, response.nonce);
  // Recorded before the write: Envoy may answer before Write returns.
  SentResponse previous = std::move(slot.lastSent);
  const bool previousInFlight = slot.inFlight;
  slot.lastSent = SentResponse{response.versionInfo, response.nonce, std::move(sent), state, std::nullopt};
  slot.inFlight = true;
  // Written without the lock, so a peer that stops reading blocks only this
  // stream's push thread, never Update or other streams. Only this thread
  // writes the stream, so responses leave in the order decided.
  const std::string nonce = response.nonce;
  bool written = false;
  {
    Unlocked unlocked(lock);
    written = stream.writer->Write(response);
    response = SharedResponse{};  // gRPC holds what it still needs
  }
  if (!written && slot.lastSent.nonce == nonce) {
    slot.lastSent = std::move(previous);
    slot.inFlight = previousInFlight;
  }
  return written;
}

void AggregatedDiscoveryServiceImpl::WaitForWork(std::unique_lock<std::mutex>& lock, Stream& stream) {
  OMBRIX_LOG(*mLogger, kVerbose, "Waiting for new configuration...");
  // Woken by a change, an answer of Envoy, the stream's end, or a resend
  // of refused content coming due.
  auto wakeAt = std::chrono::steady_clock::time_point::max();
  const auto consider = [&wakeAt](const TypeSlot& slot) {
    if (!slot.inFlight && slot.refusal.resendAt) {
      wakeAt = std::min(wakeAt, *slot.refusal.resendAt);
    }
  };
  consider(stream.clusters);
  if (!stream.listenersWaitForClusters) {
    // Held back, they are not resent when their wait is over: only a change
    // or Envoy's answer to clusters moves them.
    consider(stream.listeners);
  }
  for (const auto& [typeUrl, slot] : stream.others) {
    consider(slot);
  }
  if (wakeAt == std::chrono::steady_clock::time_point::max()) {
    mNewConfiguration.wait(lock);
  } else {
    mNewConfiguration.wait_until(lock, wakeAt);
  }
  ++mWakeUps;
}

void AggregatedDiscoveryServiceImpl::RunPushThread(const std::shared_ptr<Stream>& stream) {
  // One step at a time, the first that applies, in this order:
  //   1. clusters with a change to check, or due to Envoy;
  //   2. listeners likewise; held back behind clusters, only a change moves
  //      them before Envoy's answer to the clusters does;
  //   3. another type Envoy asked for.
  // A slot with a response on its way only has its changes checked; what
  // differs goes once Envoy has answered. Every step ends with the lock held
  // and its decision made on the state as it is then.
  std::unique_lock<std::mutex> lock(mMutex);
  // Must agree with WaitForWork: a slot owed nothing is never woken for.
  // A type Envoy has not asked for is not even read: its changes are
  // checked once it asks, against the state as it is then.
  const auto owed = [](const TypeSlot& slot, bool heldBack) {
    const bool due = slot.refusal.resendAt && std::chrono::steady_clock::now() >= *slot.refusal.resendAt;
    return slot.requested &&
           (slot.checked != slot.changes || (!heldBack && !slot.inFlight && (slot.asked || due)));
  };
  // A type not asked for on a stream that asked for the other is only
  // matched against what an Envoy accepted of it, on each change.
  const auto toMatch = [](const TypeSlot& slot, const TypeSlot& other) {
    return !slot.requested && other.requested && slot.checked != slot.changes;
  };
  while (!stream->ended) {
    bool written = true;
    TypeSlot* other = nullptr;
    for (auto& [typeUrl, slot] : stream->others) {
      if (other == nullptr && owed(slot, false)) {
        other = &slot;
      }
    }
    if (owed(stream->clusters, false)) {
      written = CheckClusters(lock, *stream);
    } else if (owed(stream->listeners, stream->listenersWaitForClusters)) {
      written = CheckListeners(lock, *stream);
    } else if (toMatch(stream->clusters, stream->listeners)) {
      MatchAccepted(lock, *stream, stream->clusters);
    } else if (toMatch(stream->listeners, stream->clusters)) {
      MatchAccepted(lock, *stream, stream->listeners);
    } else if (other != nullptr) {
      written = AnswerOther(lock, *stream, *other);
    } else {
      WaitForWork(lock, *stream);
      continue;
    }
    if (!written) {
      // The stream is broken; its reading ends on its own.
      break;
    }
    NoteProgress(lock);
  }
}

ADS::UpdateResult AggregatedDiscoveryServiceImpl::Update() {
  OMBRIX_LOG(*mLogger, kInfo, "Update started");
  std::unique_lock<std::mutex> lock(mMutex);
  // Announced even with no Envoy: the first one to connect gets it, and
  // its acceptance is reported as of it.
  const uint64_t state = ++mState;
  for (const std::shared_ptr<Stream>& each : mStreams) {
    ++each->clusters.changes;
    ++each->listeners.changes;
  }
  mNewConfiguration.notify_all();
  if (!NewestConnectedStream()) {
    return {-1, kNotConnectedMessage};
  }
  std::optional<ADS::UpdateResult> outcome;
  const bool answered = mUpdateFinished.wait_for(lock, mSettings.updateTimeout, [&] {
    outcome = OutcomeOf(state);
    return outcome.has_value();
  });
  if (!answered) {
    const std::string message = TimeoutMessage(state);
    OMBRIX_LOG(*mLogger, kWarning, "Update ended: %1", message);
    return {-1, message};
  }
  OMBRIX_LOG(*mLogger, kInfo, "Update done");
  return *outcome;
}

uint64_t AggregatedDiscoveryServiceImpl::LastUpdateState() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mState;
}

void AggregatedDiscoveryServiceImpl::OnStateAccepted(std::function<void(uint64_t state)> report) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStateAccepted = std::move(report);
}

uint64_t AggregatedDiscoveryServiceImpl::PushThreadWakeUps() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mWakeUps;
}

void AggregatedDiscoveryServiceImpl::PushClusters() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::shared_ptr<Stream>& stream : mStreams) {
      ++stream->clusters.changes;
    }
  }
  mNewConfiguration.notify_all();
}

SentResources AggregatedDiscoveryServiceImpl::SettledContent(bool clusters) {
  // Hashed now, so a baseline does not hold large listeners once a change
  // has replaced them.
  SentResources content = SentResources::Of(clusters ? mSource->Clusters() : mSource->Listeners(), {});
  SentResources::Settle({content});
  return content;
}

bool AggregatedDiscoveryServiceImpl::IsBaselineNow(bool clusters, const SentResources& baseline) {
  // Digests carry over from the baseline wherever the source hands out the
  // very objects it packed then.
  const SharedResources fresh = clusters ? mSource->Clusters() : mSource->Listeners();
  return SentResources::Of(fresh, baseline) == baseline;
}

void AggregatedDiscoveryServiceImpl::BeginMapLoad() {
  for (const bool clusters : {true, false}) {
    std::unique_lock<std::mutex> lock(mMutex);
    HeldRule& rule = RuleOf(clusters);
    const std::shared_ptr<Stream> newest = NewestConnectedStream();
    std::optional<HeldRule::Shown> shown;
    if (newest) {
      const TypeSlot& slot = clusters ? newest->clusters : newest->listeners;
      shown = HeldRule::Shown{slot.requested, HeldStateOf(slot)};
    }
    const HeldRule::LoadVerdict verdict = rule.BeforeLoad(shown ? &*shown : nullptr, mState);
    if (verdict != HeldRule::LoadVerdict::kCompare) {
      rule.SetLoadMoves(verdict == HeldRule::LoadVerdict::kMoves);
      continue;
    }
    // No stream tells: the content does.
    const uint64_t serial = rule.Serial();
    const SentResources baseline = *rule.Baseline();
    bool same = false;
    {
      Unlocked unlocked(lock);
      same = IsBaselineNow(clusters, baseline);
    }
    rule.SetLoadMoves(same && rule.Serial() == serial);
  }
}

void AggregatedDiscoveryServiceImpl::EndMapLoad() {
  for (const bool clusters : {true, false}) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!RuleOf(clusters).LoadMoves()) {
        continue;
      }
    }
    SentResources content = SettledContent(clusters);
    std::lock_guard<std::mutex> lock(mMutex);
    if (RuleOf(clusters).LoadMoves()) {
      TakeBaseline(clusters, std::move(content));
    }
  }
}

void AggregatedDiscoveryServiceImpl::ReleasePackedListeners() {
  mSource->ReleasePackedListeners();
  // What the streams remember of listeners not yet hashed still holds them:
  // they are hashed on a thread of their own (the digests guard themselves),
  // and go as they are, long before the new listeners are built.
  std::vector<SentResources> remembered;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto remember = [&remembered](const TypeSlot& slot) {
      remembered.push_back(slot.lastSent.resources);
      if (slot.refusal.content) {
        remembered.push_back(*slot.refusal.content);
      }
    };
    for (const std::shared_ptr<Stream>& stream : mStreams) {
      remember(stream->listeners);
      for (const auto& [typeUrl, slot] : stream->others) {
        remember(slot);
      }
    }
    if (mHeldListeners.Baseline()) {
      remembered.push_back(*mHeldListeners.Baseline());
    }
  }
  if (mSettling.valid()) {
    try {
      mSettling.get();
    } catch (const std::exception& error) {
      OMBRIX_LOG(*mLogger, kError, "Could not hash the listeners last sent: %1", error.what());
    }
  }
  mSettling = std::async(std::launch::async,
                         [remembered = std::move(remembered)] { SentResources::Settle(remembered); });
}

AdsServer::AdsServer(const std::string& address, grpc::Service& service) {
  grpc::ServerBuilder builder;
  int selectedPort = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &selectedPort);
  builder.RegisterService(&service);
  grpc::ResourceQuota quota("EnvoyAds");
  quota.Resize(2097152);
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 1);
  mServer = builder.BuildAndStart();
  if (!mServer || selectedPort == 0) {
    throw Ombrix::Exception("Cannot serve ADS on " + address +
                            ": the socket could not be created or bound (is its folder there and "
                            "writable?)");
  }
}

AdsServer::~AdsServer() { Shutdown(); }

void AdsServer::Wait() { mServer->Wait(); }

void AdsServer::Shutdown() {
  if (mServer) {
    mServer->Shutdown(std::chrono::system_clock::now());
  }
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
