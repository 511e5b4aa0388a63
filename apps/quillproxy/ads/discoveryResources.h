// What the ADS server sends: the two resource types and the source that
// builds their current state.
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

namespace QuillProxy {
namespace EnvoyAds {

inline constexpr char kClusterTypeUrl[] = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
inline constexpr char kListenerTypeUrl[] = "type.googleapis.com/envoy.config.listener.v3.Listener";

using Resources = google::protobuf::RepeatedPtrField<google::protobuf::Any>;

// Builds the resources of one type from the current configurations (the
// fill). Called with the server's lock held, from gRPC and push threads.
class DiscoveryResourceSource {
public:
  virtual ~DiscoveryResourceSource() = default;
  virtual void FillClusters(Resources& resources) = 0;
  virtual void FillListeners(Resources& resources) = 0;
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
