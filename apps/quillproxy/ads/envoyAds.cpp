#include "apps/quillproxy/ads/envoyAds.h"

#include <algorithm>
#include <iterator>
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
// - a listener response goes only when every cluster its routes name is in
//   a cluster response Envoy accepted; otherwise the clusters go first and
//   the listeners wait for their answer;
// - a cluster response keeps every cluster it sent before that the
//   listeners Envoy holds, or is being sent, still name, even once the
//   configurations dropped it; the listener answer that drops the last
//   such name lets it go with the next cluster response.
struct AggregatedDiscoveryServiceImpl::Stream {
  struct SentCluster {
    std::string name;
    SharedResource resource;
  };

  Stream(uint64_t streamId, ResponseWriter* rw) : id(streamId), writer(rw) {}

  const uint64_t id;
  ResponseWriter* const writer;
  TypeSlot clusters{true, kClusterTypeUrl};
  TypeSlot listeners{false, kListenerTypeUrl};
  std::map<std::string, TypeSlot> others;  // by type URL
  bool connected = false;      // delivered at least one request
  bool ended = false;          // its reading ended
  bool updateWaiting = false;  // an Update waits for this stream's answer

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
  // is checked again once Envoy answers the clusters.
  bool listenersWaitForClusters = false;

  RouteClusterIndex routeIndex;  // used by the push thread alone
  std::thread pushThread;
};

// What a read of the clusters found: the clusters to send, stale ones still
// named kept, with their digests.
struct AggregatedDiscoveryServiceImpl::ClusterState {
  std::string version;
  std::shared_ptr<const std::vector<Stream::SentCluster>> entries;
  std::shared_ptr<const ClusterNames> names;
  SentResources sent;
};

struct AggregatedDiscoveryServiceImpl::ListenerState {
  std::string version;
  SharedResources resources;
  SentResources sent;
  std::shared_ptr<const ClusterNames> routeClusters;  // null unless asked for
};

AggregatedDiscoveryServiceImpl::AggregatedDiscoveryServiceImpl(
    std::shared_ptr<DiscoveryResourceSource> source, Ombrix::Ref<Ombrix::Logging::Logger> logger,
    ServiceSettings settings)
    : mSource(std::move(source)), mLogger(std::move(logger)), mSettings(settings) {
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
  return std::to_string(clusters ? ++mClusterNonce : ++mListenerNonce);
}

std::shared_ptr<AggregatedDiscoveryServiceImpl::Stream>
AggregatedDiscoveryServiceImpl::NewestConnectedStream() const {
  for (auto it = mStreams.rbegin(); it != mStreams.rend(); ++it) {
    if ((*it)->connected && !(*it)->ended) {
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
    // Placeholders, so that the first request (empty version) is answered
    // and the first cluster nonce actually sent on a new process is "2".
    for (TypeSlot* slot : {&stream->clusters, &stream->listeners}) {
      slot->lastSent.versionInfo = FreshVersion();
      slot->lastSent.nonce = NextNonce(slot->clusters);
    }
    mStreams.push_back(stream);
    stream->pushThread = std::thread([this, stream] { RunPushThread(stream); });
  }

  DiscoveryRequest request;
  while (rw->Read(&request)) {
    std::lock_guard<std::mutex> lock(mMutex);
    stream->connected = true;
    OMBRIX_LOG(*mLogger, kInfo, "Got request type_url: %1, version_info: %2, nonce: %3",
               request.type_url(), request.version_info(), request.response_nonce());
    HandleRequest(*stream, request);
  }

  {
    std::lock_guard<std::mutex> lock(mMutex);
    stream->ended = true;
    stream->connected = false;
    mStreams.erase(std::remove(mStreams.begin(), mStreams.end(), stream), mStreams.end());
  }
  // Only this stream's push thread and update waiters care; others go on.
  mNewConfiguration.notify_all();
  mUpdateFinished.notify_all();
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
  TypeSlot& slot = stream.others.try_emplace(typeUrl, false, typeUrl).first->second;
  // Any first request differs from this, so it is answered.
  slot.lastSent.versionInfo = FreshVersion();
  return &slot;
}

void AggregatedDiscoveryServiceImpl::HandleRequest(Stream& stream, const DiscoveryRequest& request) {
  TypeSlot* found = SlotFor(stream, request.type_url());
  if (found == nullptr) {
    OMBRIX_LOG(*mLogger, kWarning, "Ignoring a request for type_url %1: %2 other types are served already",
               request.type_url(), kMaxOtherTypes);
    return;
  }
  TypeSlot& slot = *found;
  const std::string& nonce = request.response_nonce();
  if (!nonce.empty() && nonce != slot.lastSent.nonce) {
    // The answer to a response a newer one has replaced: Envoy answers that
    // one too, and only that answer counts.
    OMBRIX_LOG(*mLogger, kVerbose, "Ignoring a stale request type_url: %1, nonce: %2, last nonce sent: %3",
               request.type_url(), nonce, slot.lastSent.nonce);
    return;
  }
  // Only a push of clusters or listeners is what an update waits for.
  const bool pushedType = &slot == &stream.clusters || &slot == &stream.listeners;
  const bool rejected = request.has_error_detail() && request.error_detail().code() != 0;
  slot.inFlight = false;
  if (!nonce.empty()) {
    if (&slot == &stream.clusters) {
      NoteClustersAnswered(stream, !rejected);
    } else if (&slot == &stream.listeners) {
      NoteListenersAnswered(stream, !rejected);
    }
  }

  bool answer = request.version_info() != slot.lastSent.versionInfo;
  if (rejected) {
    slot.rejection = {request.error_detail().code(), request.error_detail().message()};
    NoteRejection(slot, request);
    if (slot.refusal.resendAt) {
      answer = false;  // the push thread resends when the wait is over
    }
    if (stream.updateWaiting && pushedType) {
      stream.updateWaiting = false;
      mUpdateFinished.notify_all();
    }
  } else {
    slot.rejection = {};
    if (!answer) {
      slot.refusal = {};  // acknowledged: whatever was refused before is settled
    }
  }
  if (answer) {
    slot.asked = true;
  }
  mNewConfiguration.notify_all();
  FinishUpdateIfSettled(stream);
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

bool AggregatedDiscoveryServiceImpl::Settled(const Stream& stream) const {
  const TypeSlot& clusters = stream.clusters;
  const TypeSlot& listeners = stream.listeners;
  if (clusters.inFlight || listeners.inFlight || clusters.checked != clusters.changes || clusters.asked) {
    return false;
  }
  // Listeners held back by clusters Envoy refused: the refusal is the answer.
  return stream.listenersWaitForClusters || (listeners.checked == listeners.changes && !listeners.asked);
}

void AggregatedDiscoveryServiceImpl::FinishUpdateIfSettled(Stream& stream) {
  if (stream.updateWaiting && Settled(stream)) {
    stream.updateWaiting = false;
    mUpdateFinished.notify_all();
  }
}

AggregatedDiscoveryServiceImpl::ClusterState AggregatedDiscoveryServiceImpl::ReadClusters(
    Stream& stream, const std::vector<std::shared_ptr<const ClusterNames>>& keep) {
  ClusterState state;
  state.version = FreshVersion();
  const SharedResources fresh = mSource->Clusters();
  auto entries = std::make_shared<std::vector<Stream::SentCluster>>();
  entries->reserve(fresh.size());
  for (const SharedResource& resource : fresh) {
    entries->push_back({ClusterNameOf(resource), resource});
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

bool AggregatedDiscoveryServiceImpl::Decide(TypeSlot& slot, uint64_t changes, const SentResources& fresh,
                                            const std::string& version) {
  slot.checked = changes;
  const bool changed = fresh != slot.lastSent.resources;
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
  const std::vector<std::shared_ptr<const ClusterNames>> keep = {stream.heldRouteClusters,
                                                                 stream.sentRouteClusters};
  ClusterState state;
  {
    Unlocked unlocked(lock);
    state = ReadClusters(stream, keep);
  }
  if (stream.ended || !Decide(stream.clusters, changes, state.sent, state.version)) {
    return true;
  }
  return SendClusters(lock, stream, std::move(state));
}

bool AggregatedDiscoveryServiceImpl::CheckListeners(std::unique_lock<std::mutex>& lock, Stream& stream) {
  TypeSlot& slot = stream.listeners;
  const uint64_t changes = slot.changes;
  const uint64_t clusterChanges = stream.clusters.changes;
  const bool inFlight = slot.inFlight;
  const std::vector<std::shared_ptr<const ClusterNames>> keep = {stream.heldRouteClusters,
                                                                 stream.sentRouteClusters};
  ListenerState listeners;
  ClusterState clusters;
  {
    Unlocked unlocked(lock);
    listeners = ReadListeners(stream, slot, !inFlight);
    if (!inFlight) {
      // Read after the listeners, so it has every cluster they could name;
      // the clusters the listeners name stay in it too.
      std::vector<std::shared_ptr<const ClusterNames>> named = keep;
      named.push_back(listeners.routeClusters);
      clusters = ReadClusters(stream, named);
    }
  }
  if (stream.ended) {
    return true;
  }
  if (!listeners.routeClusters && !slot.inFlight) {
    return true;  // answered while being read: checked again, with their clusters
  }
  std::vector<std::string_view> missing;
  if (listeners.routeClusters) {
    missing = listeners.routeClusters->NotIn(*stream.heldClusters);
  }
  if (!missing.empty() && !slot.inFlight) {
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
      slot.checked = changes;
      stream.listenersWaitForClusters = true;
      return true;
    }
  }
  if (!Decide(slot, changes, listeners.sent, listeners.version)) {
    return true;
  }
  stream.sentRouteClusters = listeners.routeClusters;
  return Send(lock, stream, slot, listeners.version, std::move(listeners.resources), std::move(listeners.sent));
}

bool AggregatedDiscoveryServiceImpl::AnswerOther(std::unique_lock<std::mutex>& lock, Stream& stream,
                                                 TypeSlot& slot) {
  const uint64_t changes = slot.changes;
  ListenerState listeners;
  {
    Unlocked unlocked(lock);
    listeners = ReadListeners(stream, slot, false);
  }
  if (stream.ended || !Decide(slot, changes, listeners.sent, listeners.version)) {
    return true;
  }
  return Send(lock, stream, slot, listeners.version, std::move(listeners.resources), std::move(listeners.sent));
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
  return Send(lock, stream, stream.clusters, state.version, std::move(resources), std::move(state.sent));
}

bool AggregatedDiscoveryServiceImpl::Send(std::unique_lock<std::mutex>& lock, Stream& stream, TypeSlot& slot,
                                          const std::string& version, SharedResources resources,
                                          SentResources sent) {
  SharedResponse response{version, std::move(resources), slot.typeUrl, NextNonce(slot.clusters)};
  OMBRIX_LOG(*mLogger, kInfo, "Sending response type_url: %1, version_info: %2, nonce: %3",
             response.typeUrl, response.versionInfo, response.nonce);
  // Recorded before the write: Envoy may answer before Write returns.
  SentResponse previous = std::move(slot.lastSent);
  const bool previousInFlight = slot.inFlight;
  slot.lastSent = SentResponse{response.versionInfo, response.nonce, std::move(sent)};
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
  consider(stream.listeners);
  for (const auto& [typeUrl, slot] : stream.others) {
    consider(slot);
  }
  if (wakeAt == std::chrono::steady_clock::time_point::max()) {
    mNewConfiguration.wait(lock);
  } else {
    mNewConfiguration.wait_until(lock, wakeAt);
  }
}

void AggregatedDiscoveryServiceImpl::RunPushThread(const std::shared_ptr<Stream>& stream) {
  // One step at a time, the first that applies, in this order:
  //   1. clusters with a change to check, or due to Envoy;
  //   2. listeners likewise, unless they wait for Envoy's answer to clusters;
  //   3. another type Envoy asked for.
  // A slot with a response on its way only has its changes checked; what
  // differs goes once Envoy has answered. Every step ends with the lock held
  // and its decision made on the state as it is then.
  std::unique_lock<std::mutex> lock(mMutex);
  const auto owed = [](const TypeSlot& slot) {
    const bool due = slot.refusal.resendAt && std::chrono::steady_clock::now() >= *slot.refusal.resendAt;
    return slot.checked != slot.changes || (!slot.inFlight && (slot.asked || due));
  };
  while (!stream->ended) {
    bool written = true;
    TypeSlot* other = nullptr;
    for (auto& [typeUrl, slot] : stream->others) {
      if (other == nullptr && owed(slot)) {
        other = &slot;
      }
    }
    if (owed(stream->clusters)) {
      written = CheckClusters(lock, *stream);
    } else if (owed(stream->listeners) && !stream->listenersWaitForClusters) {
      written = CheckListeners(lock, *stream);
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
    FinishUpdateIfSettled(*stream);
  }
}

ADS::UpdateResult AggregatedDiscoveryServiceImpl::Update() {
  OMBRIX_LOG(*mLogger, kInfo, "Update started");
  std::unique_lock<std::mutex> lock(mMutex);
  const std::shared_ptr<Stream> stream = NewestConnectedStream();
  if (!stream) {
    return {-1, kNotConnectedMessage};
  }
  for (const std::shared_ptr<Stream>& each : mStreams) {
    ++each->clusters.changes;
    ++each->listeners.changes;
  }
  stream->updateWaiting = true;
  mNewConfiguration.notify_all();
  const bool answered = mUpdateFinished.wait_for(lock, mSettings.updateTimeout, [&] {
    return !stream->updateWaiting || stream->ended;
  });
  if (stream->ended && stream->updateWaiting) {
    stream->updateWaiting = false;
    OMBRIX_LOG(*mLogger, kWarning, "Update ended: %1", kDisconnectedMessage);
    return {-1, kDisconnectedMessage};
  }
  if (!answered) {
    stream->updateWaiting = false;
    const std::string message = "Envoy did not answer the update within " +
                                std::to_string(mSettings.updateTimeout.count()) + " ms.";
    OMBRIX_LOG(*mLogger, kWarning, "Update ended: %1", message);
    return {-1, message};
  }
  ADS::UpdateResult result;
  if (stream->clusters.rejection.code != 0) {
    result = {stream->clusters.rejection.code, stream->clusters.rejection.message};
  } else if (stream->listeners.rejection.code != 0) {
    result = {stream->listeners.rejection.code, stream->listeners.rejection.message};
  }
  OMBRIX_LOG(*mLogger, kInfo, "Update done");
  return result;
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

void AggregatedDiscoveryServiceImpl::ReleasePackedListeners() { mSource->ReleasePackedListeners(); }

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
