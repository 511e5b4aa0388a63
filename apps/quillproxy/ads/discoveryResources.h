// What the ADS server sends: the two resource types and the source that
// builds their current state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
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

// The deleter of a resource that says more of itself than its bytes do.
// One made anew each time it is asked for, from a source object that never
// changes, is known by that source, so the digest of one made earlier from
// it carries over. Its value may be left in parts that the source keeps (a
// listener drawing on the bytes of its twin of the other address family),
// so that tens of megabytes are not joined into one more copy for each
// response: the Any then holds the type URL alone. The cluster names it
// carries may be known from where it was packed, so that they need not be
// read back from its bytes.
struct MadeFrom {
  std::shared_ptr<const void> source;         // null: known by the resource itself
  std::vector<std::string_view> parts = {};  // when any, the value, in order
  // A cluster's own name, or the clusters a listener's routes name, sorted
  // and unique; null when not known.
  std::shared_ptr<const std::vector<std::string>> names = {};
  void operator()(const google::protobuf::Any* resource) const { delete resource; }
};

// What a resource is known by: its source when it was made from one.
inline std::shared_ptr<const void> IdentityOf(const SharedResource& resource) {
  const auto* made = std::get_deleter<MadeFrom>(resource);
  if (made != nullptr && made->source) {
    return made->source;
  }
  return resource;
}

// The names the resource carries, when known from where it was packed.
inline const std::shared_ptr<const std::vector<std::string>>* KnownNames(const SharedResource& resource) {
  const auto* made = std::get_deleter<MadeFrom>(resource);
  return made != nullptr && made->names ? &made->names : nullptr;
}

// Calls take with each part of the resource's value, in order: its value
// alone unless it was made in parts. The parts live as long as the resource.
template <typename Take>
void ForEachValuePart(const SharedResource& resource, Take&& take) {
  const auto* made = std::get_deleter<MadeFrom>(resource);
  if (made == nullptr || made->parts.empty()) {
    take(std::string_view(resource->value()));
    return;
  }
  for (std::string_view part : made->parts) take(part);
}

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
  // Lets go of listeners packed for earlier pushes, ahead of a change that
  // replaces most of them; the next push packs them again.
  virtual void ReleasePackedListeners() {}
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
