// What the ADS server sends: the two resource types and the source that
// builds their current state.
#pragma once

#include <memory>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "envoy/service/discovery/v3/discovery.pb.h"

namespace QuillProxy {
namespace EnvoyAds {

inline constexpr char kClusterTypeUrl[] = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
inline constexpr char kListenerTypeUrl[] = "type.googleapis.com/envoy.config.listener.v3.Listener";

using Resources = google::protobuf::RepeatedPtrField<google::protobuf::Any>;

// Whether two resource lists say the same, as their single-line text forms
// would judge it. Resources are packed deterministically, so their bytes
// decide.
bool SameResources(const Resources& a, const Resources& b);

// One packed resource, never changed once made, so that the source's cache,
// the last response sent and the bytes on their way to Envoy can all hold
// the same one.
using SharedResource = std::shared_ptr<const google::protobuf::Any>;
using SharedResources = std::vector<SharedResource>;

// Appends the resources of one type, built from the current configurations,
// to a response (the fill), or hands them out shared. Called from the push
// threads, possibly several at once, without the server's lock.
class DiscoveryResourceSource {
public:
  using DiscoveryResponse = envoy::service::discovery::v3::DiscoveryResponse;

  virtual ~DiscoveryResourceSource() = default;
  virtual void FillClusters(DiscoveryResponse& response) = 0;
  virtual void FillListeners(DiscoveryResponse& response) = 0;
  // What the server sends. These fill a response and take its resources
  // over; a source that keeps its packed resources hands them out instead.
  virtual SharedResources Clusters();
  virtual SharedResources Listeners();
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
