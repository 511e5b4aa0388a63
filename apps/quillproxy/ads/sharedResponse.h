// A discovery response as the ADS server keeps and writes it: its resources
// are the source's own packed values, shared, and its wire bytes point into
// them. A listener response runs to tens of megabytes; the server would
// otherwise hold it several times over (the source's cache, the response
// built from it, the last one sent, gRPC's serialized copy).
#pragma once

#include <string>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/impl/serialization_traits.h>

#include "apps/quillproxy/ads/discoveryResources.h"

namespace QuillProxy {
namespace EnvoyAds {

struct SharedResponse {
  std::string versionInfo;
  SharedResources resources;
  std::string typeUrl;
  std::string nonce;
};

// The response's bytes exactly as DiscoveryResponse would serialize the same
// fields. Large resource values are referenced, not copied: the buffer holds
// them until gRPC is done with it.
grpc::ByteBuffer EncodeResponse(const SharedResponse& response);

}  // namespace EnvoyAds
}  // namespace QuillProxy

namespace grpc {

// Lets a server stream write a SharedResponse where its peer reads a
// DiscoveryResponse.
template <>
class SerializationTraits<QuillProxy::EnvoyAds::SharedResponse, void> {
public:
  static Status Serialize(const QuillProxy::EnvoyAds::SharedResponse& response, ByteBuffer* buffer,
                          bool* ownBuffer) {
    *buffer = QuillProxy::EnvoyAds::EncodeResponse(response);
    *ownBuffer = true;
    return Status::OK;
  }
  // Only ever written by this process.
  static Status Deserialize(ByteBuffer* /*buffer*/, QuillProxy::EnvoyAds::SharedResponse* /*response*/) {
    return Status(StatusCode::UNIMPLEMENTED, "A shared discovery response is never read");
  }
};

}  // namespace grpc
