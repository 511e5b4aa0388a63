// The one request handler of the REST configuration API. Every request runs
// on the serial queue, in arrival order with every other configuration
// writer: preconditions (MIME type, "If-Match"), then the resource its path
// prefix names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/quillproxy/ads/ads.h"
#include "apps/quillproxy/rest/restSupport.h"
#include "ombrix/http/httpService.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/system.h"
#include "ombrix/threadpool.h"

namespace QuillProxy {

class QuillCtlHandler;

namespace Rest {

// One request as a resource sees it, on the serial queue.
struct RestCall {
  QuillCtlHandler& handler;
  ADS::Ads& ads;
  Request& request;
  Response& response;
  std::string_view prefix;  // the prefix that matched
};

using RestResource = std::function<void(const RestCall&)>;

// The resources behind the prefixes. One left empty is not served: its
// requests are answered as if the prefix matched nothing.
struct RestResources {
  // GET, tried in this order.
  RestResource externalRouterLookup;  // kExternalRouterPrefix
  RestResource ticketLookup;          // kTicketPrefix
  RestResource readEndpoints;
  RestResource readListeners;
  RestResource readClusters;
  // PUT: these two skip the "If-Match" check and leave the tag alone.
  RestResource writeEndpoints;
  RestResource releaseConnections;  // kExpirableConnectionsPrefix
  // PUT after the "If-Match" check.
  RestResource putDomains;
  RestResource putClusters;
  RestResource putVirtualHosts;
  RestResource putRoutes;
  // DELETE: endpoint files skip the check, the others follow it.
  RestResource deleteEndpoints;
  RestResource deleteDomains;
  RestResource deleteClusters;
  RestResource deleteVirtualHosts;
  RestResource deleteRoutes;
};

// The resources the daemon serves; files are reached through factory.
RestResources StandardResources(Ombrix::System::SystemFactory& factory);

}  // namespace Rest

class QuillCtlHandler final : public Ombrix::Http::RequestHandlerMixin {
public:
  using Clock = std::function<uint64_t()>;

  // endpointsDirectory gets a trailing "/" when it is not empty. The tag
  // starts at the clock's time.
  QuillCtlHandler(Ombrix::Ref<Ombrix::Logging::Logger> logger, Ombrix::Ref<ADS::Ads> ads,
                  std::string defaultEndpointsFile, std::string endpointsDirectory,
                  Ombrix::Ref<Ombrix::System::WorkQueue> queue, Rest::RestResources resources = {},
                  Clock clock = &Ombrix::System::GetMonotonicTime);

  // Called by the HTTP service; each only posts the request to the queue.
  void HandleGet(const Rest::Ref<Rest::Request>& request, const Rest::Ref<Rest::Response>& response) override;
  void HandlePut(const Rest::Ref<Rest::Request>& request, const Rest::Ref<Rest::Response>& response) override;
  void HandleDelete(const Rest::Ref<Rest::Request>& request, const Rest::Ref<Rest::Response>& response) override;
  // "GET, PUT, DELETE", for the "Allow" header of a 405.
  std::string GetAllowedMethods() const override;

  // For the resources, on the serial queue.
  const Ombrix::Logging::Logger& GetLogger() const { return *mLogger; }
  const std::string& GetDefaultEndpointsFile() const { return mDefaultEndpointsFile; }
  const std::string& GetEndpointsDirectory() const { return mEndpointsDirectory; }
  // After a change to the active or auto-expire configuration: pushes and
  // saves it, then answers 204, or 409 with the controller's code and message
  // after logging logPrefix + "Saving proxy configuration failed! ...".
  void CommitAndReply(const Rest::RestCall& call, std::string_view logPrefix);
  // Reloads the endpoint maps and answers 204, or 409 with code and message.
  void SendReloadResult(const Rest::RestCall& call);

private:
  enum class Method { Get, Put, Delete };

  ~QuillCtlHandler() override = default;

  void Post(Method method, const Rest::Ref<Rest::Request>& request, const Rest::Ref<Rest::Response>& response);
  void RunTask(Method method, Rest::Request& request, Rest::Response& response);
  void ProcessGet(Rest::Request& request, Rest::Response& response);
  void ProcessPut(Rest::Request& request, Rest::Response& response);
  void ProcessDelete(Rest::Request& request, Rest::Response& response);

  bool PassesMimeCheck(Rest::Request& request, Rest::Response& response);
  // Refuses with 412 and false, or moves the tag and returns true.
  bool PassesEtagCheck(std::string_view methodTag, Rest::Request& request, Rest::Response& response);
  // Runs the first plugged-in resource whose prefix the target starts with.
  bool Dispatch(const std::vector<std::pair<std::string_view, Rest::RestResource Rest::RestResources::*>>& table,
                Rest::Request& request, Rest::Response& response);
  std::string EtagText() const { return std::to_string(mEtag); }

  const Ombrix::Ref<Ombrix::Logging::Logger> mLogger;
  const Ombrix::Ref<ADS::Ads> mAds;
  const std::string mDefaultEndpointsFile;
  const std::string mEndpointsDirectory;
  const Ombrix::Ref<Ombrix::System::WorkQueue> mQueue;
  const Rest::RestResources mResources;
  const Clock mClock;
  // The current entity tag. Serial queue only.
  int64_t mEtag;
};

}  // namespace QuillProxy
