#include "apps/quillproxy/daemonAssembly.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <string>
#include <utility>

#include "ombrix/exception.h"

namespace QuillProxy {

namespace {

// The IPv6 loopback is optional: a host without it serves on IPv4 only.
Ombrix::Ref<Ombrix::System::ServerSocket> TryBindIpv6(Ombrix::System::SystemFactory& factory, int port) {
  try {
    Ombrix::Ref<Ombrix::System::ServerSocket> socket;
    factory.CreateServerSocket(socket);
    socket->Bind("::1", port);
    return socket;
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool IsIPv4Loopback(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Never another family or address: on "::1" the IPv4 bind would go
// unrecorded and every IPv4 listener would drop out of the push, and the API
// belongs on loopback.
std::string RestIPv4Address(const ADS::LocalhostResolver& resolve) {
  const ADS::LocalhostAddresses addresses = resolve(AF_INET);
  if (!addresses.resolved) {
    throw Ombrix::Exception("Cannot bind the REST API: no IPv4 address for localhost: " + addresses.error);
  }
  for (const std::string& text : addresses.texts) {
    if (IsIPv4Loopback(text)) {
      return text;
    }
  }
  throw Ombrix::Exception("Cannot bind the REST API: localhost names no IPv4 loopback address");
}

}  // namespace

DaemonParts AssembleDaemon(AssemblyContext context) {
  const StartupValues& values = context.values;
  DaemonParts parts;

  bool reloadPipeCreated = false;
  {
    // The controller, the ADS server, the capture and the pool start threads
    // here; they must never take the process's signals.
    const ProcessSignalsBlocked blocked;
    context.factory.CreateServerSocket(parts.restSocketV4);
    parts.restSocketV4->Bind(RestIPv4Address(context.resolveLocalhost), values.restPort);
    parts.restSocketV6 = TryBindIpv6(context.factory, values.restPort);

    parts.controller = context.createController();
    parts.daemon = Ombrix::MakeRef<QuillProxy>(context.logger, parts.controller, std::move(context.resetSniffers));
    parts.daemon->Start();
    reloadPipeCreated = context.reloadPipe.Create(MakeReloadAction(parts.daemon, context.serialQueue));
  }
  // Outside the block: registering unblocks the signal in this thread.
  if (!(reloadPipeCreated && context.reloadPipe.RegisterHandler(context.reloadSignal))) {
    throw Ombrix::SystemException("Cannot install the reload handler", Ombrix::SystemErrorCode());
  }
  OMBRIX_LOG(*context.logger, Ombrix::Logging::kInfo, "ReloadConfig handler installed.");

  const ProcessSignalsBlocked blocked;  // the REST services' threads
  parts.restHandler = Ombrix::MakeRef<QuillCtlHandler>(context.logger, parts.controller, values.mapFile,
                                                       values.mapDirectory, context.serialQueue,
                                                       std::move(context.restResources));
  for (const auto& socket : {parts.restSocketV4, parts.restSocketV6}) {
    if (!socket) {
      continue;
    }
    Ombrix::Ref<Ombrix::Http::HttpSvc> service;
    Ombrix::Http::CreateHttpSvc(context.pool, socket, context.logger,
                                Ombrix::Http::GetDefaultResponseHeadersDefinitions(), service);
    service->SetHandler(parts.restHandler);
    service->Start();
    OMBRIX_LOG(*context.logger, Ombrix::Logging::kInfo, "Proxy REST endpoints config API service started on %1",
               socket->GetLocalEndpoint());
    parts.restServices.push_back(std::move(service));
  }
  return parts;
}

void StopDaemonParts(DaemonParts& parts) {
  for (const auto& service : parts.restServices) {
    service->Stop();
  }
}

}  // namespace QuillProxy
