// What the ADS server sends: the two resource types and the source that
// builds their current state.
#pragma once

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

// Appends the resources of one type, built from the current configurations,
// to a response (the fill). Called with the server's lock held, from gRPC and
// push threads.
class DiscoveryResourceSource {
public:
  using DiscoveryResponse = envoy::service::discovery::v3::DiscoveryResponse;

  virtual ~DiscoveryResourceSource() = default;
  virtual void FillClusters(DiscoveryResponse& response) = 0;
  virtual void FillListeners(DiscoveryResponse& response) = 0;
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
