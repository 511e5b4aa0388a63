#include "apps/quillproxy/ads/envoyAds.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "ombrix/exception.h"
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

struct AggregatedDiscoveryServiceImpl::Stream {
  Stream(uint64_t streamId, ResponseWriter* rw) : id(streamId), writer(rw) {}

  const uint64_t id;
  ResponseWriter* const writer;
  TypeSlot clusters{true, kClusterTypeUrl};
  TypeSlot listeners{false, kListenerTypeUrl};
  std::map<std::string, TypeSlot> others;  // by type URL
  bool connected = false;      // delivered at least one request
  bool ended = false;          // its reading ended
  bool updateWaiting = false;  // an Update waits for this stream's answer
  uint64_t pushedGeneration = 0;
  uint64_t pushedClusterGeneration = 0;
  std::thread pushThread;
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

AggregatedDiscoveryServiceImpl::Current AggregatedDiscoveryServiceImpl::ReadResources(
    std::unique_lock<std::mutex>& lock, const TypeSlot& slot) {
  // Packing a large listener takes a while; Envoy's answers, updates and
  // other streams do not wait for it. Only this stream's push thread changes
  // the slot's last response, so it is read here without the lock.
  const bool clusters = slot.clusters;
  const SentResources& known = slot.lastSent.resources;
  Unlocked unlocked(lock);
  Current current;
  current.resources = clusters ? mSource->Clusters() : mSource->Listeners();
  current.sent = SentResources::Of(current.resources, known);
  return current;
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
      slot->awaitingAck = true;
    }
    stream->pushedGeneration = mGeneration;
    stream->pushedClusterGeneration = mClusterGeneration;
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
  // Only a push of clusters or listeners is what an update waits for.
  const bool pushedType = &slot == &stream.clusters || &slot == &stream.listeners;
  slot.awaitingAck = false;

  bool answer = request.version_info() != slot.lastSent.versionInfo;
  if (request.has_error_detail() && request.error_detail().code() != 0) {
    slot.rejection = {request.error_detail().code(), request.error_detail().message()};
    NoteRejection(slot, request);
    if (slot.resendScheduled) {
      answer = false;  // the push thread resends when the wait is over
      mNewConfiguration.notify_all();
    }
    if (stream.updateWaiting && pushedType) {
      stream.updateWaiting = false;
      mUpdateFinished.notify_all();
    }
  } else {
    slot.rejection = {};
    if (!answer) {
      // Acknowledged: whatever was rejected before is settled.
      slot.hasRejected = false;
      slot.backoff = std::chrono::milliseconds(0);
      slot.resendScheduled = false;
    }
  }

  if (answer) {
    slot.answerPending = true;
    mNewConfiguration.notify_all();
  }
  FinishUpdateIfSettled(stream);
}

void AggregatedDiscoveryServiceImpl::NoteRejection(TypeSlot& slot, const DiscoveryRequest& request) {
  const bool again = slot.hasRejected && slot.rejectedResources == slot.lastSent.resources;
  if (!again) {
    OMBRIX_LOG(*mLogger, kError, "Envoy rejected update. Error code: %1, message: %2",
               request.error_detail().code(), request.error_detail().message());
    slot.rejectedResources = slot.lastSent.resources;
    slot.hasRejected = true;
    slot.backoff = std::chrono::milliseconds(0);
    slot.resendScheduled = false;
    return;
  }
  // The same content rejected again: Envoy will not change its mind, so
  // resend only after a growing wait, and say so once per wait.
  slot.backoff = slot.backoff.count() == 0 ? mSettings.firstRejectionBackoff
                                           : std::min(slot.backoff * 2, mSettings.maxRejectionBackoff);
  slot.resendScheduled = true;
  slot.resendAt = std::chrono::steady_clock::now() + slot.backoff;
  OMBRIX_LOG(*mLogger, kWarning,
             "Envoy rejected the same %1 again (error code %2, message: %3); resending in %4 ms",
             slot.typeUrl, request.error_detail().code(), request.error_detail().message(),
             static_cast<int64_t>(slot.backoff.count()));
}

void AggregatedDiscoveryServiceImpl::FinishUpdateIfSettled(Stream& stream) {
  if (stream.updateWaiting && !stream.clusters.awaitingAck && !stream.listeners.awaitingAck &&
      !stream.clusters.answerPending && !stream.listeners.answerPending && !stream.clusters.answering &&
      !stream.listeners.answering &&
      stream.pushedGeneration == mGeneration) {
    stream.updateWaiting = false;
    mUpdateFinished.notify_all();
  }
}

bool AggregatedDiscoveryServiceImpl::Send(std::unique_lock<std::mutex>& lock, Stream& stream,
                                          TypeSlot& slot, const std::string& version, Current current) {
  SharedResponse response{version, std::move(current.resources), slot.typeUrl, NextNonce(slot.clusters)};
  OMBRIX_LOG(*mLogger, kInfo, "Sending response type_url: %1, version_info: %2, nonce: %3",
             response.typeUrl, response.versionInfo, response.nonce);
  // Recorded before the write: Envoy may acknowledge before Write returns.
  SentResponse previous = std::move(slot.lastSent);
  const bool previousAwaiting = slot.awaitingAck;
  slot.lastSent = SentResponse{response.versionInfo, response.nonce, std::move(current.sent)};
  slot.awaitingAck = true;
  // Written without the lock, so a peer that stops reading blocks only this
  // stream's push thread, never Update or other streams.
  const std::string nonce = response.nonce;
  bool written = false;
  {
    Unlocked unlocked(lock);
    written = stream.writer->Write(response);
    response = SharedResponse{};  // gRPC holds what it still needs
  }
  if (!written && slot.lastSent.nonce == nonce) {
    slot.lastSent = std::move(previous);
    slot.awaitingAck = previousAwaiting;
  }
  return written;
}

bool AggregatedDiscoveryServiceImpl::SendFresh(std::unique_lock<std::mutex>& lock, Stream& stream,
                                               TypeSlot& slot) {
  const std::string version = FreshVersion();
  slot.answering = true;
  Current current = ReadResources(lock, slot);
  slot.answering = false;
  return Send(lock, stream, slot, version, std::move(current));
}

bool AggregatedDiscoveryServiceImpl::PushIfChanged(std::unique_lock<std::mutex>& lock,
                                                   Stream& stream, TypeSlot& slot) {
  const std::string freshVersion = FreshVersion();
  Current fresh = ReadResources(lock, slot);
  if (fresh.sent == slot.lastSent.resources) {
    OMBRIX_LOG(*mLogger, kInfo,
               "Empty diff for type_url: %1, last version_info: %2, new version_info: %3",
               slot.typeUrl, slot.lastSent.versionInfo, freshVersion);
    return true;
  }
  // New content: a pending wait after a rejection no longer applies.
  slot.resendScheduled = false;
  slot.backoff = std::chrono::milliseconds(0);
  if (slot.awaitingAck) {
    // The acknowledgement then carries an older version than this one, so
    // the request handling answers it with the new state.
    slot.lastSent.versionInfo = freshVersion;
    return true;
  }
  return Send(lock, stream, slot, freshVersion, std::move(fresh));
}

void AggregatedDiscoveryServiceImpl::RunPushThread(const std::shared_ptr<Stream>& stream) {
  std::unique_lock<std::mutex> lock(mMutex);
  const auto due = [&](const TypeSlot& slot) {
    return slot.resendScheduled && std::chrono::steady_clock::now() >= slot.resendAt;
  };
  // Clusters first, then listeners, then the answered-only types; taken
  // afresh at each turn, since a request may add a type meanwhile.
  const auto slots = [&] {
    std::vector<TypeSlot*> all{&stream->clusters, &stream->listeners};
    for (auto& [typeUrl, slot] : stream->others) {
      all.push_back(&slot);
    }
    return all;
  };
  const auto ready = [&] {
    if (stream->ended || stream->pushedGeneration != mGeneration ||
        stream->pushedClusterGeneration != mClusterGeneration) {
      return true;
    }
    for (const TypeSlot* slot : slots()) {
      if (slot->answerPending || due(*slot)) {
        return true;
      }
    }
    return false;
  };
  while (true) {
    if (!ready()) {
      OMBRIX_LOG(*mLogger, kVerbose, "Waiting for new configuration...");
      // Woken by a new configuration, a request to answer, the stream's end,
      // or a scheduled resend coming due; each wake looks at all of them again.
      auto wakeAt = std::chrono::steady_clock::time_point::max();
      for (const TypeSlot* slot : slots()) {
        if (slot->resendScheduled) {
          wakeAt = std::min(wakeAt, slot->resendAt);
        }
      }
      if (wakeAt == std::chrono::steady_clock::time_point::max()) {
        mNewConfiguration.wait(lock);
      } else {
        mNewConfiguration.wait_until(lock, wakeAt);
      }
      continue;
    }
    if (stream->ended) {
      break;
    }

    bool written = true;
    // Clusters always go before listeners, so Envoy never sees a listener
    // that names a cluster it does not have yet.
    for (TypeSlot* slot : slots()) {
      if (!written) {
        break;
      }
      if (slot->answerPending) {
        slot->answerPending = false;
        written = SendFresh(lock, *stream, *slot);
      } else if (due(*slot)) {
        slot->resendScheduled = false;
        written = SendFresh(lock, *stream, *slot);
      }
    }
    if (written && stream->pushedGeneration != mGeneration) {
      // Marked pushed only once both types are out: Send lets go of the lock,
      // and the clusters' acknowledgement must not settle an update whose
      // listeners are still to be sent.
      const uint64_t generation = mGeneration;
      const uint64_t clusterGeneration = mClusterGeneration;
      for (TypeSlot* slot : {&stream->clusters, &stream->listeners}) {
        if (!PushIfChanged(lock, *stream, *slot)) {
          written = false;
          break;
        }
      }
      stream->pushedGeneration = generation;
      stream->pushedClusterGeneration = clusterGeneration;
    } else if (written && stream->pushedClusterGeneration != mClusterGeneration) {
      // Clusters only, ahead of the update that brings the listeners.
      const uint64_t clusterGeneration = mClusterGeneration;
      written = PushIfChanged(lock, *stream, stream->clusters);
      stream->pushedClusterGeneration = clusterGeneration;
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
  ++mGeneration;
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
    ++mClusterGeneration;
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
