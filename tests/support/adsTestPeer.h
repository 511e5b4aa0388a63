// A stand-in for Envoy on an ADS stream: a real gRPC client that opens the
// stream, records every response and answers it as the test asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "envoy/service/discovery/v3/ads.grpc.pb.h"
#include "tests/support/testSupport.h"

namespace QuillTest {

class AdsTestPeer {
public:
  using DiscoveryRequest = envoy::service::discovery::v3::DiscoveryRequest;
  using DiscoveryResponse = envoy::service::discovery::v3::DiscoveryResponse;

  enum class Mode {
    kAcknowledge,  // accept every response
    kReject,       // reject every response with the set error
    kSilent,       // answer nothing
    kEnforce,      // as Envoy: reject a response the checker finds fault with, with its first finding
  };

  // Finds what Envoy would refuse in a response; empty when nothing.
  using Checker = std::function<std::vector<std::string>(const DiscoveryResponse&)>;

  // Connects to an address such as "unix:/tmp/x/ads.sock". Every response
  // received goes through checker, when one is given.
  explicit AdsTestPeer(const std::string& address, Mode mode = Mode::kAcknowledge, Checker checker = {});
  ~AdsTestPeer();
  AdsTestPeer(const AdsTestPeer&) = delete;
  AdsTestPeer& operator=(const AdsTestPeer&) = delete;

  void SetMode(Mode mode);
  void SetRejection(int32_t code, const std::string& message);
  // Waits this long before answering each response, as an Envoy busy
  // applying it would; the next response is read only after the answer.
  void SetAnswerDelay(std::chrono::milliseconds delay);
  // Rejects the next count responses of the type, whatever the mode.
  void RejectNext(const std::string& typeUrl, int count = 1);
  // Sees every response in arrival order, with whether it is accepted,
  // before it is answered.
  using Observer = std::function<void(const DiscoveryResponse&, bool accepted)>;
  void SetObserver(Observer observer);

  // A request that opens a type on the stream: a client new to the server
  // names no version or nonce; one resuming names what it took last.
  struct Opening {
    std::string typeUrl;
    std::string version = {};
    std::string nonce = {};
    int32_t errorCode = 0;  // sent with the set rejection message
  };
  // Envoy's opening requests: clusters, then listeners, with no version.
  void Open();
  // Opens with these requests instead, in order.
  void Open(const std::vector<Opening>& openings);
  // How this peer would open a stream to a restarted server: for each type
  // it acknowledged, clusters first, the version and nonce of the last
  // response it acknowledged.
  std::vector<Opening> Resumption() const;
  void Request(const std::string& typeUrl, const std::string& version, const std::string& nonce,
               int32_t errorCode = 0, const std::string& errorMessage = "");
  // Ends the stream from the client side.
  void HangUp();

  // Waits until at least count responses arrived; false after kPatience.
  bool WaitForResponses(size_t count, std::chrono::milliseconds patience = kPatience);
  std::vector<DiscoveryResponse> Responses() const;
  size_t ResponseCount() const;
  // One response, by arrival; a copy of all of them runs to gigabytes on a
  // large map. index must be below ResponseCount().
  std::string ResponseTypeUrl(size_t index) const;
  DiscoveryResponse ResponseAt(size_t index) const;
  // The last version this peer acknowledged for a type ("" when none).
  std::string AcceptedVersion(const std::string& typeUrl) const;
  // What the checker found in the responses so far.
  std::vector<std::string> Violations() const;

private:
  void ReadLoop();
  void Write(const DiscoveryRequest& request);

  std::shared_ptr<grpc::Channel> mChannel;
  std::unique_ptr<envoy::service::discovery::v3::AggregatedDiscoveryService::Stub> mStub;
  grpc::ClientContext mContext;
  std::unique_ptr<grpc::ClientReaderWriter<DiscoveryRequest, DiscoveryResponse>> mStream;

  mutable std::mutex mMutex;  // guards the members below
  std::condition_variable mChanged;
  const Checker mChecker;
  Mode mMode;
  int32_t mRejectCode = 13;
  std::string mRejectMessage = "rejected by the test peer";
  std::vector<DiscoveryResponse> mResponses;
  std::vector<std::string> mViolations;
  std::map<std::string, std::string> mAccepted;  // type URL -> version
  std::map<std::string, std::string> mAcceptedNonce;  // type URL -> nonce
  std::chrono::milliseconds mAnswerDelay{0};
  std::map<std::string, int> mRejectNext;  // type URL -> responses still to reject
  Observer mObserver;
  bool mClosed = false;

  std::mutex mWriteMutex;  // one writer at a time on the stream
  std::thread mReader;
};

// The names of the clusters or listeners a response carries, in order.
std::vector<std::string> ResourceNames(const AdsTestPeer::DiscoveryResponse& response);

// Appends a cluster of that name, with nothing else than Envoy requires, to
// a response.
void AddNamedCluster(AdsTestPeer::DiscoveryResponse& response, const std::string& name);

}  // namespace QuillTest
