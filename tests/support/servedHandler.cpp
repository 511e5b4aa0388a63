/*
 * Builds a thread pool, a serial work queue, a logger and the REST handler. It then puts an HTTP
 * service on a loopback socket that routes requests to the handler. Tests reach the handler
 * through fresh client connections.
 */
#include "tests/support/servedHandler.h"

#include <optional>
#include <utility>

namespace QuillTest {

ServedHandler::ServedHandler(const Ombrix::Ref<QuillProxy::ADS::Ads>& ads, QuillProxy::Rest::RestResources resources,
                             const ServedHandlerSettings& settings)
    : mPool(Ombrix::System::CreateThreadPool({1, 4, 1, settings.stackKb})),
      mQueue(mPool->CreateWorkQueue({"quillproxy.serial.queue", 16, "", 1, nullptr})),
      mLogger(Ombrix::MakeRef<Ombrix::Logging::Logger>("QuillProxy", settings.logLevel)) {
  mHandler = Ombrix::MakeRef<QuillProxy::QuillCtlHandler>(mLogger, ads, settings.defaultEndpointsFile,
                                                          settings.endpointsDirectory, mQueue, std::move(resources));
  Ombrix::System::GetSystemFactory().CreateServerSocket(mSocket);
  // Port 0 lets the system pick a free port, which Endpoint reads back.
  mSocket->Bind("127.0.0.1", 0);
  Ombrix::Http::CreateHttpSvc(*mPool, mSocket, mLogger, Ombrix::Http::GetDefaultResponseHeadersDefinitions(),
                              mService);
  // The handler is attached before Start, so no request arrives without it.
  mService->SetHandler(mHandler);
  mService->Start();
}

ServedHandler::~ServedHandler() {
  // The service stops before the pool it runs on, and its reference is dropped before the pool
  // stops.
  mService->Stop();
  mService = nullptr;
  mPool->Stop();
}

HttpAnswer ServedHandler::Call(const HttpCall& call) const { return HttpRoundTrip(Endpoint(), call); }

HttpAnswer ServedHandler::Get(const std::string& target) const {
  return Call({"GET", target, {}, std::nullopt});
}

}  // namespace QuillTest
