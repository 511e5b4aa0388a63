// The stretch of start-up that connects the parts: the REST sockets, the
// controller, the daemon object, the reload signal and the REST services.
#pragma once

#include <csignal>
#include <functional>
#include <vector>

#include "apps/quillproxy/ads/ads.h"
#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/quillProxy.h"
#include "apps/quillproxy/rest/quillCtlHandler.h"
#include "apps/quillproxy/signalPipe.h"
#include "apps/quillproxy/startupOptions.h"
#include "ombrix/http/httpService.h"
#include "ombrix/logging.h"
#include "ombrix/system.h"
#include "ombrix/threadpool.h"

namespace QuillProxy {

// What start-up keeps until the run loop returns.
struct DaemonParts {
  Ombrix::Ref<Ombrix::System::ServerSocket> restSocketV4;
  Ombrix::Ref<Ombrix::System::ServerSocket> restSocketV6;  // null when "::1" could not be bound
  Ombrix::Ref<ADS::Ads> controller;
  Ombrix::Ref<QuillProxy> daemon;
  Ombrix::Ref<QuillCtlHandler> restHandler;
  std::vector<Ombrix::Ref<Ombrix::Http::HttpSvc>> restServices;
};

// Everything the assembly works with, so tests can pass their own.
struct AssemblyContext {
  const StartupValues& values;
  Ombrix::Ref<Ombrix::Logging::Logger> logger;
  Ombrix::Ref<Ombrix::System::WorkQueue> serialQueue;
  Ombrix::System::ThreadPool& pool;
  Ombrix::System::SystemFactory& factory;
  QuillSignalPipe& reloadPipe;
  // Makes the controller; called after the REST sockets are bound, which
  // the controller's view of the bound address families depends on.
  std::function<Ombrix::Ref<ADS::Ads>()> createController;
  Rest::RestResources restResources;
  QuillProxy::SnifferReset resetSniffers;
  int reloadSignal = SIGHUP;
  // What "localhost" names; socket A takes its first IPv4 loopback address.
  ADS::LocalhostResolver resolveLocalhost = ADS::ResolveLocalhost;
};

// Binds, creates and starts everything in order. Socket A binds the first
// IPv4 loopback address "localhost" names and no other; when it cannot, the
// controller's start-up fails or the reload set-up fails, this throws. "::1"
// failing only leaves the API on IPv4.
DaemonParts AssembleDaemon(AssemblyContext context);

// Stops the REST services; for an orderly end (tests), the daemon itself
// simply ends the process.
void StopDaemonParts(DaemonParts& parts);

}  // namespace QuillProxy
