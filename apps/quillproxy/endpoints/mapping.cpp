/*
 * Turns a parsed map line into the endpoint spec that one side of the proxy serves, and maps the
 * numeric type and action fields to and from their names. CreateEndpointSpec switches on the type
 * to pick a spec class, with helpers for the kinds whose data holds a host, port and path. A
 * helper that rejects the data, or any Ombrix::Exception thrown while building, leaves the output
 * null with a log line. The name tables and the enums share one numbering.
 */
#include "apps/quillproxy/endpoints/mapping.h"

#include <iterator>

#include "apps/quillproxy/endpoints/endpointSpec.h"
#include "apps/quillproxy/endpoints/hostPort.h"
#include "ombrix/logging.h"
#include "ombrix/process.h"

namespace QuillProxy {

const char* const kMappingTypeNames[] = {
    "namedpipe",    "local",      "remote", "namedpipetunnel", "tickettunnel", "localtunnel",
    "remotetunnel", "tcpforward", "found",  "permanent",       "remotessl",    nullptr,
};

const char* const kConnectActionNames[] = {"allow", "reject", "redirect", "request", nullptr};

namespace {

using Ombrix::Ref;
using Ombrix::Logging::kError;
using Ombrix::Logging::kWarning;
using Ombrix::Logging::sDefaultLogger;
namespace Http = Ombrix::Http;

// The count leaves out the null end marker: the 12 entries give 11 types, which equals
// kInvalidMappingType, the value Lookup returns for an unknown name; likewise the 5 action entries
// give 4, kInvalidConnectAction.
constexpr int32_t kMappingTypeCount = static_cast<int32_t>(std::size(kMappingTypeNames)) - 1;
constexpr int32_t kConnectActionCount = static_cast<int32_t>(std::size(kConnectActionNames)) - 1;
constexpr int32_t kFoundStatus = 302;
constexpr int32_t kPermanentStatus = 301;

// A linear scan comparing the view with each C string; no match returns count, which callers treat
// as the invalid value.
int32_t Lookup(const char* const* names, int32_t count, std::string_view name) {
  for (int32_t i = 0; i < count; ++i) {
    if (name == names[i]) {
      return i;
    }
  }
  return count;
}

// Texts quote whatever a mapping holds, also a value outside the table.
std::string NameOrNumber(const char* const* names, int32_t count, int32_t value) {
  return value >= 0 && value < count ? std::string(names[value]) : std::to_string(value);
}

void CreateRemoteSpec(const Mapping& mapping, int32_t action, Ref<Http::EndpointSpec>& out) {
  std::string host;
  int32_t port = 0;
  std::string path;
  ParseHostPortPath(mapping.data, host, port, path);
  // When IsValidPort rejects the port, out stays null, as CreateEndpointSpec cleared it before
  // calling.
  if (!IsValidPort(port, mapping)) {
    return;
  }
  // A path equal to the mapping's own URL counts as no rewrite, and so does an empty one.
  const bool rewrite = !path.empty() && path != mapping.url;
  if (mapping.type == kRemoteSsl) {
    out.Reset(new Http::SSLRemoteServiceSpec(mapping.url, action, host, port, path, rewrite,
                                             mapping.thumbprint));
  } else {
    out.Reset(new Http::RemoteServiceSpec(mapping.url, action, host, port, path, rewrite));
  }
}

void CreateRemoteTunnelSpec(const Mapping& mapping, int32_t action,
                            Ref<Http::EndpointSpec>& out) {
  std::string host;
  int32_t port = 0;
  std::string path;
  ParseHostPortPath(mapping.data, host, port, path);
  if (!IsValidPort(port, mapping)) {
    return;
  }
  // The tunnel spec takes only host and port, so a path in the data is dropped and only draws a
  // warning.
  out.Reset(new Http::RemoteTunnelSpec(mapping.url, action, host, port));
  if (!path.empty()) {
    OMBRIX_LOG(sDefaultLogger, kWarning, "Url rewrite is not supported for remote tunnel endpoints.");
  }
}

void CreateRedirectSpec(const Mapping& mapping, bool ssl, Ref<Http::EndpointSpec>& out) {
  std::string host;
  int32_t port = 0;
  std::string path;
  if (TryParseHostPortPath(mapping.data, host, port, path)) {
    if (!IsValidPort(port, mapping)) {
      return;
    }
  } else {
    // A redirect may name only the port, on the same host.
    host.clear();
    // Cleared so that whatever the failed parse left in host and path cannot reach the spec.
    path.clear();
    // The data is read as a bare port instead; when that fails too, out stays null.
    if (!ParseLocalPort(mapping, port)) {
      return;
    }
  }
  // Only found and permanent reach here: found gives 302, permanent 301.
  const int32_t status = mapping.type == kFound ? kFoundStatus : kPermanentStatus;
  // The spec always gets kActionRedirect, not the side's action; ssl is passed through unchanged.
  out.Reset(new Http::ServerRedirectSpec(mapping.url, Http::kActionRedirect, host, port, status, ssl));
  if (!path.empty()) {
    OMBRIX_LOG(sDefaultLogger, kWarning, "Url rewrite is not supported for redirect endpoints.");
  }
}

void CreateTcpForwarderSpec(const Mapping& mapping, Ref<Http::EndpointSpec>& out) {
  std::string listenHost;
  int32_t listenPort = 0;
  std::string targetHost;
  int32_t targetPort = 0;
  ParseTcpForwardSpec(mapping, listenHost, listenPort, targetHost, targetPort);
  out.Reset(new Http::TcpForwarderSpec(
      Ombrix::Logging::ASPrintInternal("%1:%2", listenHost, listenPort), Http::kActionAllow,
      listenHost, listenPort, targetHost, targetPort));
}

}  // namespace

int32_t ParseMappingType(std::string_view name) {
  return Lookup(kMappingTypeNames, kMappingTypeCount, name);
}

int32_t ParseConnectAction(std::string_view name) {
  return Lookup(kConnectActionNames, kConnectActionCount, name);
}

const char* MappingTypeName(int32_t type) {
  // Unlike NameOrNumber, these accessors do not tolerate an out-of-range value; VERIFY guards the
  // index.
  VERIFY(type >= 0 && type < kMappingTypeCount);
  return kMappingTypeNames[type];
}

const char* ConnectActionName(int32_t action) {
  VERIFY(action >= 0 && action < kConnectActionCount);
  return kConnectActionNames[action];
}

std::string Mapping::ToString() const {
  return "Mapping(url=" + url + ", type=" + NameOrNumber(kMappingTypeNames, kMappingTypeCount, type) +
         ", data=" + data +
         ", httpAllow=" + NameOrNumber(kConnectActionNames, kConnectActionCount, httpAllow) +
         ", httpsAllow=" + NameOrNumber(kConnectActionNames, kConnectActionCount, httpsAllow) +
         ")";
}

std::string Mapping::ToSpecString() const {
  const std::string gap = "    ";
  return url + gap + NameOrNumber(kMappingTypeNames, kMappingTypeCount, type) + gap + data + gap +
         NameOrNumber(kConnectActionNames, kConnectActionCount, httpAllow) + gap +
         NameOrNumber(kConnectActionNames, kConnectActionCount, httpsAllow);
}

void Mapping::CreateEndpointSpec(int32_t action, bool ssl,
                                 Ref<Http::EndpointSpec>& out) const {
  // Cleared first, so every early return and every helper that returns without building leaves
  // null.
  out = nullptr;
  // type is a plain int32_t field and may hold any number; an out-of-range one is logged by number
  // through ToSpecString.
  if (type < 0 || type >= kMappingTypeCount) {
    OMBRIX_LOG(sDefaultLogger, kError, "Invalid mapping type: %1 in endpoint spec: %2", type,
               ToSpecString());
    return;
  }
  // A throw from a helper or a spec constructor discards anything partly assigned and logs the
  // whole line.
  try {
    int32_t port = 0;
    switch (type) {
      case kNamedPipe:
        out.Reset(new Http::NamedPipeServiceSpec(url, action, data));
        break;
      case kLocal:
        if (ParseLocalPort(*this, port)) {
          out.Reset(new Http::LocalServiceSpec(url, action, port));
        }
        break;
      case kRemote:
      case kRemoteSsl:
        CreateRemoteSpec(*this, action, out);
        break;
      case kNamedPipeTunnel:
        out.Reset(new Http::NamedPipeTunnelSpec(url, action, data));
        break;
      case kTicketTunnel:
        out.Reset(new Http::TicketTunnelSpec(url, action, data));
        break;
      case kLocalTunnel:
        if (ParseLocalPort(*this, port)) {
          out.Reset(new Http::LocalTunnelSpec(url, action, port));
        }
        break;
      case kRemoteTunnel:
        CreateRemoteTunnelSpec(*this, action, out);
        break;
      case kTcpForward:
        CreateTcpForwarderSpec(*this, out);
        break;
      case kFound:
      case kPermanent:
        CreateRedirectSpec(*this, ssl, out);
        break;
      default:
        break;
    }
  } catch (const Ombrix::Exception&) {
    out = nullptr;
    OMBRIX_LOG(sDefaultLogger, kError, "Invalid endpoint spec: %1", ToSpecString());
  }
}

}  // namespace QuillProxy
