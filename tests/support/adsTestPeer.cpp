/*
 * Drives one client ADS stream against a server. The constructor connects within kPatience, opens
 * the bidirectional stream and starts a reader thread. That thread runs each response through the
 * checker and observer, records it, chooses acknowledge, reject or silence from the mode and the
 * per-type reject counts, and then writes the answer. Requests from either thread go out through
 * Write, one at a time under mWriteMutex, and are dropped once mClosed is set. mMutex guards
 * everything the reader and the test thread share, and mChanged wakes waiters after each recorded
 * response and when the stream ends.
 */
#include "tests/support/adsTestPeer.h"

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"

#include <stdexcept>
#include <utility>

namespace QuillTest {

namespace {
// The two type URLs Open sends by default and Resumption walks, clusters first.
constexpr char kClusterType[] = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
constexpr char kListenerType[] = "type.googleapis.com/envoy.config.listener.v3.Listener";

// Envoy takes responses of any size; gRPC's client default stops at 4 MiB,
// which a large map's listeners pass.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& address) {
  grpc::ChannelArguments arguments;
  // A value of -1 lifts the receive limit entirely rather than raising it to some other fixed
  // size.
  arguments.SetMaxReceiveMessageSize(-1);
  // A large stream window, as Envoy opens by default: with gRPC's 64 KiB
  // start a 50 MB response waits on window updates.
  arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 256 << 20);
  // The channel has no TLS, so the address must be a server listening in plaintext.
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
}
}  // namespace

// Members initialise in declaration order, so mChannel exists before the stub is built from it.
AdsTestPeer::AdsTestPeer(const std::string& address, Mode mode, Checker checker)
    : mChannel(MakeChannel(address)),
      mStub(envoy::service::discovery::v3::AggregatedDiscoveryService::NewStub(mChannel)),
      mChecker(std::move(checker)),
      mMode(mode) {
  // Fails the test setup with a clear message instead of letting the first Write go to a channel
  // that never connected.
  if (!mChannel->WaitForConnected(std::chrono::system_clock::now() + kPatience)) {
    throw std::runtime_error("cannot connect to ADS at " + address);
  }
  // The stream must exist before the reader starts, because ReadLoop reads mStream at once.
  mStream = mStub->StreamAggregatedResources(&mContext);
  // The thread captures this, so it must be joined before any member it touches is destroyed.
  mReader = std::thread([this] { ReadLoop(); });
}

// The order matters: half-close the writes, cancel so a Read blocked on a server that keeps the
// stream open returns, join the reader, and only then call Finish with no Read outstanding.
AdsTestPeer::~AdsTestPeer() {
  HangUp();
  mContext.TryCancel();
  mReader.join();
  mStream->Finish();
}

void AdsTestPeer::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mMutex);
  mMode = mode;
}

void AdsTestPeer::SetRejection(int32_t code, const std::string& message) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRejectCode = code;
  mRejectMessage = message;
}

void AdsTestPeer::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAnswerDelay = delay;
}

// Overwrites any earlier count for the type instead of adding to it, so two calls with 1 leave 1.
void AdsTestPeer::RejectNext(const std::string& typeUrl, int count) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRejectNext[typeUrl] = count;
}

void AdsTestPeer::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mMutex);
  mObserver = std::move(observer);
}

void AdsTestPeer::Open() { Open({{kClusterType}, {kListenerType}}); }

// The message is copied under the lock and the requests are sent after it is released, because
// Write locks mMutex itself and std::mutex is not recursive.
void AdsTestPeer::Open(const std::vector<Opening>& openings) {
  std::string message;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    message = mRejectMessage;
  }
  for (const Opening& opening : openings) {
    Request(opening.typeUrl, opening.version, opening.nonce, opening.errorCode, message);
  }
}

// A type appears only once it has been acknowledged. mAccepted and mAcceptedNonce are written
// together, so the at() lookup finds the nonce.
std::vector<AdsTestPeer::Opening> AdsTestPeer::Resumption() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<Opening> openings;
  for (const char* typeUrl : {kClusterType, kListenerType}) {
    const auto version = mAccepted.find(typeUrl);
    if (version != mAccepted.end()) {
      openings.push_back({typeUrl, version->second, mAcceptedNonce.at(typeUrl)});
    }
  }
  return openings;
}

void AdsTestPeer::Request(const std::string& typeUrl, const std::string& version,
                          const std::string& nonce, int32_t errorCode,
                          const std::string& errorMessage) {
  DiscoveryRequest request;
  request.set_type_url(typeUrl);
  request.set_version_info(version);
  request.set_response_nonce(nonce);
  request.mutable_node()->set_id("test-peer");
  // An error code of 0 means acknowledgement, so error_detail is left unset.
  if (errorCode != 0) {
    request.mutable_error_detail()->set_code(errorCode);
    request.mutable_error_detail()->set_message(errorMessage);
  }
  Write(request);
}

// Both mutexes are taken in the same order as in HangUp: mWriteMutex, then mMutex. Checking
// mClosed while holding mWriteMutex keeps a Write from following WritesDone.
void AdsTestPeer::Write(const DiscoveryRequest& request) {
  std::lock_guard<std::mutex> lock(mWriteMutex);
  {
    std::lock_guard<std::mutex> state(mMutex);
    if (mClosed) {
      return;
    }
  }
  mStream->Write(request);
}

// Only the first call sends WritesDone. After the reader has seen the stream end it sets mClosed,
// and a later HangUp then does nothing.
void AdsTestPeer::HangUp() {
  std::lock_guard<std::mutex> lock(mWriteMutex);
  {
    std::lock_guard<std::mutex> state(mMutex);
    if (mClosed) {
      return;
    }
    mClosed = true;
  }
  mStream->WritesDone();
}

void AdsTestPeer::ReadLoop() {
  DiscoveryResponse response;
  while (mStream->Read(&response)) {
    std::vector<std::string> violations;
    if (mChecker) {
      // The checker runs without the lock, so a slow check does not block the test thread's
      // queries.
      violations = mChecker(response);
    }
    // The response itself is moved into the list: a copy of a large one
    // would delay every waiter by far more than the read took.
    const std::string typeUrl = response.type_url();
    const std::string version = response.version_info();
    const std::string nonce = response.nonce();
    Mode mode;
    int32_t code;
    std::string message;
    std::string accepted;
    std::chrono::milliseconds delay;
    Observer observer;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mode = mMode;
      auto rejectNext = mRejectNext.find(typeUrl);
      // A pending forced rejection overrides whatever the mode is, kSilent and kEnforce included,
      // and uses up one of the count.
      if (rejectNext != mRejectNext.end() && rejectNext->second > 0) {
        --rejectNext->second;
        mode = Mode::kReject;
      }
      delay = mAnswerDelay;
      observer = mObserver;
    }
    // The observer is called outside the lock, so it may call the peer's setters without
    // deadlocking.
    if (observer) {
      observer(response, mode == Mode::kAcknowledge);
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mResponses.push_back(std::move(response));
      for (auto& violation : violations) {
        // Each finding is tagged with the response's nonce, for example "response 3: listener x:
        // ...".
        mViolations.push_back("response " + nonce + ": " + violation);
      }
      code = mRejectCode;
      message = mRejectMessage;
      if (mode == Mode::kEnforce) {
        // With two findings the response is rejected, and the first finding becomes the error
        // message sent back.
        mode = violations.empty() ? Mode::kAcknowledge : Mode::kReject;
        if (!violations.empty()) {
          message = violations.front();
        }
      }
      if (mode == Mode::kAcknowledge) {
        // Only an acknowledgement advances the accepted version and nonce, so a rejection leaves
        // the previous ones in place.
        mAccepted[typeUrl] = version;
        mAcceptedNonce[typeUrl] = nonce;
      }
      const auto held = mAccepted.find(typeUrl);  // none yet: a rejection names no version
      accepted = held == mAccepted.end() ? std::string() : held->second;
    }
    // Gives the next Read an empty message to fill after the move.
    response = DiscoveryResponse();
    // Waiters are woken after the lock is released, so they can take it at once.
    mChanged.notify_all();
    // A silent peer sends no answer, so it also skips the delay.
    if (delay.count() > 0 && mode != Mode::kSilent) {
      std::this_thread::sleep_for(delay);
    }
    // Like Envoy: an acknowledgement repeats the version, a rejection names
    // the version it still runs.
    if (mode == Mode::kAcknowledge) {
      Request(typeUrl, version, nonce);
    } else if (mode == Mode::kReject) {
      // The rejection carries the code and message read under the lock. The version is the one
      // still accepted, "" before any acknowledgement. kSilent falls through and sends nothing.
      Request(typeUrl, accepted, nonce, code, message);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Set once Read fails, that is, when the server ends the stream or the destructor cancels it.
    // Later Writes and HangUp then do nothing.
    mClosed = true;
  }
  mChanged.notify_all();
}

bool AdsTestPeer::WaitForResponses(size_t count, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mMutex);
  // Returns the predicate's value when the wait ends. On a timeout, or on the wake-up at stream
  // end, it stays false unless enough responses have arrived.
  return mChanged.wait_for(lock, patience, [&] { return mResponses.size() >= count; });
}

std::vector<AdsTestPeer::DiscoveryResponse> AdsTestPeer::Responses() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mResponses;
}

size_t AdsTestPeer::ResponseCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mResponses.size();
}

std::string AdsTestPeer::ResponseTypeUrl(size_t index) const {
  std::lock_guard<std::mutex> lock(mMutex);
  // at() throws std::out_of_range when index is not below ResponseCount().
  return mResponses.at(index).type_url();
}

AdsTestPeer::DiscoveryResponse AdsTestPeer::ResponseAt(size_t index) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mResponses.at(index);
}

std::vector<std::string> AdsTestPeer::Violations() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mViolations;
}

std::string AdsTestPeer::AcceptedVersion(const std::string& typeUrl) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mAccepted.find(typeUrl);
  return it == mAccepted.end() ? std::string() : it->second;
}

// UnpackTo accepts only a matching type URL, so each resource unpacks as at most one of the two
// types. A resource of any other type adds no name.
std::vector<std::string> ResourceNames(const AdsTestPeer::DiscoveryResponse& response) {
  std::vector<std::string> names;
  for (const auto& any : response.resources()) {
    envoy::config::cluster::v3::Cluster cluster;
    envoy::config::listener::v3::Listener listener;
    if (any.UnpackTo(&cluster)) {
      names.push_back(cluster.name());
    } else if (any.UnpackTo(&listener)) {
      names.push_back(listener.name());
    }
  }
  return names;
}

void AddNamedCluster(AdsTestPeer::DiscoveryResponse& response, const std::string& name) {
  envoy::config::cluster::v3::Cluster cluster;
  cluster.set_name(name);
  // A connect timeout of 5 seconds is the one field set besides the name.
  cluster.mutable_connect_timeout()->set_seconds(5);
  response.add_resources()->PackFrom(cluster);
}

}  // namespace QuillTest
