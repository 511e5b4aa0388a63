// One parsed line of an endpoint map file, and the name tables of its fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ombrix/object.h"

namespace Ombrix {
namespace Http {
class EndpointSpec;
}  // namespace Http
}  // namespace Ombrix

namespace QuillProxy {

// Values are the positions in kMappingTypeNames; map files and the REST API
// store the names.
enum MappingType : int32_t {
  kNamedPipe = 0,
  kLocal = 1,
  kRemote = 2,
  kNamedPipeTunnel = 3,
  kTicketTunnel = 4,
  kLocalTunnel = 5,
  kRemoteTunnel = 6,
  kTcpForward = 7,
  kFound = 8,
  kPermanent = 9,
  kRemoteSsl = 10,
  kInvalidMappingType = 11,
};

// What a side (plain HTTP or HTTPS) does with requests for a URL; the
// endpoint specs use the same numbers for their action.
enum ConnectAction : int32_t {
  kAllow = 0,
  kReject = 1,
  kRedirect = 2,
  kRequest = 3,
  kInvalidConnectAction = 4,
};

// Each table ends with a null entry.
extern const char* const kMappingTypeNames[];
extern const char* const kConnectActionNames[];

// Exact, case-sensitive lookups; an unknown name gives kInvalidMappingType or
// kInvalidConnectAction.
int32_t ParseMappingType(std::string_view name);
int32_t ParseConnectAction(std::string_view name);
// The value must be a valid one.
const char* MappingTypeName(int32_t type);
const char* ConnectActionName(int32_t action);

class Mapping : public Ombrix::ObjectImpl {
public:
  std::string url;  // the URL prefix; for tcpforward the listen host:port
  int32_t type = kInvalidMappingType;
  std::string data;  // meaning depends on type
  int32_t httpAllow = kAllow;
  int32_t httpsAllow = kAllow;
  std::string thumbprint;  // remotessl: SHA-256 fingerprint, lower-case hex
  bool http2 = false;

  // "Mapping(url=..., type=..., data=..., httpAllow=..., httpsAllow=...)".
  std::string ToString() const;
  // The fields as written in a map file, joined by four spaces.
  std::string ToSpecString() const;

  // The spec for one side, or null when the data does not make one (the
  // reason is logged). action is the side's ConnectAction, ssl true for HTTPS.
  void CreateEndpointSpec(int32_t action, bool ssl,
                          Ombrix::Ref<Ombrix::Http::EndpointSpec>& out) const;
};

}  // namespace QuillProxy
