// The REST request handler behind a real HTTP service on a loopback port, for
// tests that call it as a client would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apps/quillproxy/ads/ads.h"
#include "apps/quillproxy/rest/quillCtlHandler.h"
#include "ombrix/http/httpService.h"
#include "ombrix/logging.h"
#include "ombrix/system.h"
#include "ombrix/threadpool.h"
#include "tests/support/httpTestClient.h"

namespace QuillTest {

struct ServedHandlerSettings {
  std::string defaultEndpointsFile;
  std::string endpointsDirectory;
  int logLevel = 7;
  // Stack of the pool threads in KB; the daemon's are 96.
  int32_t stackKb = 256;
};

// Owns the pool, serial queue, handler and service; stops them when it goes.
class ServedHandler {
public:
  ServedHandler(const Ombrix::Ref<QuillProxy::ADS::Ads>& ads, QuillProxy::Rest::RestResources resources,
                const ServedHandlerSettings& settings = {});
  ~ServedHandler();
  ServedHandler(const ServedHandler&) = delete;
  ServedHandler& operator=(const ServedHandler&) = delete;

  std::string Endpoint() const { return mService->GetLocalEndpoint(); }
  // One call on a fresh connection.
  HttpAnswer Call(const HttpCall& call) const;
  HttpAnswer Get(const std::string& target) const;

private:
  std::unique_ptr<Ombrix::System::ThreadPool> mPool;
  Ombrix::Ref<Ombrix::System::WorkQueue> mQueue;
  Ombrix::Ref<Ombrix::Logging::Logger> mLogger;
  Ombrix::Ref<QuillProxy::QuillCtlHandler> mHandler;
  Ombrix::Ref<Ombrix::System::ServerSocket> mSocket;
  Ombrix::Ref<Ombrix::Http::HttpSvc> mService;
};

}  // namespace QuillTest
