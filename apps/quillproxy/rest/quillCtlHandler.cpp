/*
 * Implements the REST handler. Each GET, PUT or DELETE the HTTP service hands over is posted as a
 * task to the work queue. The task checks preconditions, then picks a resource by matching the
 * request target against a table of path prefixes. Resources are std::function slots in
 * RestResources, reached through member pointers, so an unset slot is skipped as if its prefix
 * were absent. Configuration PUTs and DELETEs pass an If-Match check on mEtag, which moves forward
 * on each pass and goes back in the ETag header, and an exception in a task becomes a 500 with a
 * fixed message.
 */
#include "apps/quillproxy/rest/quillCtlHandler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "apps/quillproxy/rest/clustersResource.h"
#include "apps/quillproxy/rest/configurationResources.h"
#include "apps/quillproxy/rest/endpointFileResource.h"
#include "apps/quillproxy/rest/listenersResource.h"
#include "ombrix/process.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {

using namespace Rest;
using Ombrix::Logging::kError;
using Ombrix::Logging::kVerbose;
using Ombrix::Logging::kWarning;
// Client text in a log line is cut short and escaped.
using Ombrix::StringUtil::LogSafe;

namespace {

using DispatchTable = std::vector<std::pair<std::string_view, RestResource RestResources::*>>;

// Prefixes are tried in table order and the first plugged-in match wins, so a target starting with
// two prefixes goes to the one listed first.
const DispatchTable& GetTable() {
  static const DispatchTable table{
      {kExternalRouterPrefix, &RestResources::externalRouterLookup},
      {kTicketPrefix, &RestResources::ticketLookup},
      {kEndpointsPrefix, &RestResources::readEndpoints},
      {kListenersPrefix, &RestResources::readListeners},
      {kClustersPrefix, &RestResources::readClusters},
  };
  return table;
}

// Only reached after the MIME and If-Match checks; endpoints and expirable connections are
// dispatched before these, from ProcessPut.
const DispatchTable& PutTable() {
  static const DispatchTable table{
      {kDomainsPrefix, &RestResources::putDomains},
      {kClustersPrefix, &RestResources::putClusters},
      {kVirtualHostsPrefix, &RestResources::putVirtualHosts},
      {kRoutesPrefix, &RestResources::putRoutes},
  };
  return table;
}

const DispatchTable& DeleteTable() {
  static const DispatchTable table{
      {kDomainsPrefix, &RestResources::deleteDomains},
      {kClustersPrefix, &RestResources::deleteClusters},
      {kVirtualHostsPrefix, &RestResources::deleteVirtualHosts},
      {kRoutesPrefix, &RestResources::deleteRoutes},
  };
  return table;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing, e.g. "/a" against "/api" compares "/a" with "/api".
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Indexed by the Method enum's value: Get 0, Put 1, Delete 2.
const char* MethodName(int method) {
  static const char* const names[] = {"GET", "PUT", "DELETE"};
  return names[method];
}

// Answers nothing else can: what failed is in the log, not in the reply.
constexpr int32_t kInternalErrorCode = -1;
constexpr char kInternalErrorMessage[] = "Internal error";

}  // namespace

RestResources Rest::StandardResources(Ombrix::System::SystemFactory& factory) {
  RestResources resources;
  EndpointFileResource::Plug(factory, resources);
  resources.readListeners = &ReadListeners;
  resources.readClusters = &ClustersGetHandler;
  AddConfigurationResources(resources);
  return resources;
}

// The directory gets a trailing slash only when it is non-empty and lacks one, e.g. "/var/ep"
// becomes "/var/ep/" and "" stays "". mEtag can call mClock in its initializer because members are
// initialized in declaration order and mClock is declared before mEtag.
QuillCtlHandler::QuillCtlHandler(Ombrix::Ref<Ombrix::Logging::Logger> logger, Ombrix::Ref<ADS::Ads> ads,
                                 std::string defaultEndpointsFile, std::string endpointsDirectory,
                                 Ombrix::Ref<Ombrix::System::WorkQueue> queue, RestResources resources, Clock clock)
    : mLogger(std::move(logger)),
      mAds(std::move(ads)),
      mDefaultEndpointsFile(std::move(defaultEndpointsFile)),
      mEndpointsDirectory(endpointsDirectory.empty() || endpointsDirectory.back() == '/' ? endpointsDirectory
                                                                                          : endpointsDirectory + "/"),
      mQueue(std::move(queue)),
      mResources(std::move(resources)),
      mClock(std::move(clock)),
      mEtag(static_cast<int64_t>(mClock())) {
  OMBRIX_LOG(*mLogger, kVerbose, "[Quillproxy endpoints REST] Default endpoints file: %1", mDefaultEndpointsFile);
  OMBRIX_LOG(*mLogger, kVerbose, "[Quillproxy endpoints REST] Endpoints files directory: %1", mEndpointsDirectory);
}

void QuillCtlHandler::HandleGet(const Ref<Request>& request, const Ref<Response>& response) {
  Post(Method::Get, request, response);
}

void QuillCtlHandler::HandlePut(const Ref<Request>& request, const Ref<Response>& response) {
  Post(Method::Put, request, response);
}

void QuillCtlHandler::HandleDelete(const Ref<Request>& request, const Ref<Response>& response) {
  Post(Method::Delete, request, response);
}

std::string QuillCtlHandler::GetAllowedMethods() const { return "GET, PUT, DELETE"; }

void QuillCtlHandler::Post(Method method, const Ref<Request>& request, const Ref<Response>& response) {
  // The task holds the handler, the request and the response; a task the
  // queue drops releases the response uncompleted, which the service
  // answers with 500.
  Ombrix::Ref<QuillCtlHandler> self(this);
  mQueue->Enqueue([self, method, request, response] { self->RunTask(method, *request, *response); });
}

// Complete is called once after the process step, whatever it wrote. On an exception, the partial
// reply is reset and replaced by a 500 only if it is not completed yet, so an exception after
// completion leaves the sent reply alone.
void QuillCtlHandler::RunTask(Method method, Request& request, Response& response) {
  try {
    switch (method) {
      case Method::Get:
        ProcessGet(request, response);
        break;
      case Method::Put:
        ProcessPut(request, response);
        break;
      case Method::Delete:
        ProcessDelete(request, response);
        break;
    }
    response.Complete();
  } catch (const std::exception& e) {
    OMBRIX_LOG(*mLogger, kWarning, "Unhandled exception while handling a %1 %2 request: %3",
               MethodName(static_cast<int>(method)), request.ToString(), e.what());
    if (!response.IsCompleted()) {
      response.Reset();
      SendCodeMessage(response, ResponseCode::InternalServerError, kInternalErrorCode, kInternalErrorMessage);
      response.Complete();
    }
  }
}

// The current tag is set before dispatch so any GET resource answers with it; it is removed again
// when no prefix matches, so the error carries no tag.
void QuillCtlHandler::ProcessGet(Request& request, Response& response) {
  VERIFY(mQueue->IsCurrent());
  OMBRIX_LOG(*mLogger, kVerbose, "[Quillproxy REST GET Handler] URI: %1", LogSafe(request.GetTarget()));
  response.SetHeader(kEtagHeader, EtagText());
  if (Dispatch(GetTable(), request, response)) {
    return;
  }
  response.RemoveHeader(kEtagHeader);
  OMBRIX_LOG(*mLogger, kError, "[Quillproxy REST GET Handler] Missing or invalid URI prefix.");
  SendRestError(response, kInvalidPrefix);
}

void QuillCtlHandler::ProcessPut(Request& request, Response& response) {
  VERIFY(mQueue->IsCurrent());
  OMBRIX_LOG(*mLogger, kVerbose, "[Quillproxy REST PUT Handler] URI: %1", LogSafe(request.GetTarget()));
  // The MIME check covers every PUT, but the If-Match check comes after the endpoints and
  // connection-release resources, which therefore neither need a tag nor move it.
  if (!PassesMimeCheck(request, response)) {
    return;
  }
  // A resource that is run here ends the request even if it answered with an error; later tables
  // are never tried.
  if (Dispatch({{kEndpointsPrefix, &RestResources::writeEndpoints},
                {kExpirableConnectionsPrefix, &RestResources::releaseConnections}},
               request, response)) {
    return;
  }
  if (!PassesEtagCheck("[Quillproxy REST PUT Handler]", request, response)) {
    return;
  }
  if (Dispatch(PutTable(), request, response)) {
    return;
  }
  response.RemoveHeader(kEtagHeader);
  OMBRIX_LOG(*mLogger, kError, "[Quillproxy REST PUT Handler] Missing URI prefix.");
  SendRestError(response, kInvalidPrefix);
}

void QuillCtlHandler::ProcessDelete(Request& request, Response& response) {
  VERIFY(mQueue->IsCurrent());
  OMBRIX_LOG(*mLogger, kVerbose, "[Quillproxy REST DELETE Handler] URI: %1", LogSafe(request.GetTarget()));
  // DELETE has no MIME check; endpoint file deletes also skip If-Match.
  if (Dispatch({{kEndpointsPrefix, &RestResources::deleteEndpoints}}, request, response)) {
    return;
  }
  if (!PassesEtagCheck("[Quillproxy REST DELETE Handler]", request, response)) {
    return;
  }
  if (Dispatch(DeleteTable(), request, response)) {
    return;
  }
  // The tag was only set by a passed If-Match check, so the error reply drops it.
  response.RemoveHeader(kEtagHeader);
  OMBRIX_LOG(*mLogger, kError, "[Quillproxy REST DELETE Handler] Missing URI prefix.");
  SendRestError(response, kInvalidPrefix);
}

bool QuillCtlHandler::PassesMimeCheck(Request& request, Response& response) {
  // A request without a body passes without any Content-Type, e.g. a PUT with Content-Length 0.
  if (request.GetContentLength() == 0) {
    return true;
  }
  std::string type;
  if (!request.GetContentType(type)) {
    OMBRIX_LOG(*mLogger, kError, "[Quillproxy REST PUT Handler] Missing MIME.");
    SendRestError(response, kMissingMimeType);
    return false;
  }
  // Parameters (a character set) may follow the type.
  if (!StartsWith(type, "application/json")) {
    OMBRIX_LOG(*mLogger, kError, "[Quillproxy REST PUT Handler] Invalid MIME: %1", LogSafe(type));
    SendRestError(response, kInvalidMimeType);
    return false;
  }
  return true;
}

// A missing If-Match fails like a wrong one: requested stays empty and is logged as such.
bool QuillCtlHandler::PassesEtagCheck(std::string_view methodTag, Request& request, Response& response) {
  std::string requested;
  const bool present = request.GetHeader(kIfMatchHeader, requested);
  const std::string actual = EtagText();
  if (!present || requested != actual) {
    OMBRIX_LOG(*mLogger, kError, "%1 Precondition failed: requested: %2, actual: %3.", methodTag,
               LogSafe(requested), actual);
    response.SetStatus(ResponseCode::PreconditionFailed);
    return false;
  }
  // Strictly later, so a stale tag never matches again even when the clock
  // has not moved since.
  mEtag = std::max(static_cast<int64_t>(mClock()), mEtag + 1);
  // E.g. with mEtag 100 and a clock reading of 100 the tag becomes 101; with a reading of 250 it
  // becomes 250. The new value is sent back so the client can use it as its next If-Match.
  response.SetHeader(kEtagHeader, EtagText());
  return true;
}

// Only set slots are matched; an empty slot whose prefix matches falls through to later entries
// and, failing those, to the caller's invalid-prefix reply.
bool QuillCtlHandler::Dispatch(const DispatchTable& table, Request& request, Response& response) {
  const std::string& target = request.GetTarget();
  for (const auto& [prefix, slot] : table) {
    const RestResource& resource = mResources.*slot;
    if (resource && StartsWith(target, prefix)) {
      // The resources then answer as for a request without a query.
      if (target.find('?') != std::string::npos && !GetQueryParams(request)) {
        OMBRIX_LOG(*mLogger, kError, "[Quillproxy REST Handler] Unreadable query (a broken escape or not UTF-8): %1",
                   LogSafe(target));
      }
      // The resource runs synchronously in this queue task, and true is returned whatever it
      // answered.
      resource(RestCall{*this, *mAds, request, response, prefix});
      return true;
    }
  }
  return false;
}

// On success the reply is 204 with no body; on failure the controller's code and message go to the
// client in a 409.
void QuillCtlHandler::CommitAndReply(const RestCall& call, std::string_view logPrefix) {
  const ADS::UpdateResult result = mAds->CommitConfiguration();
  if (result.Succeeded()) {
    call.response.SetStatus(ResponseCode::NoContent);
    return;
  }
  OMBRIX_LOG(*mLogger, kWarning, "%1Saving proxy configuration failed! Error code = %2, Message = %3", logPrefix,
             result.code, result.message);
  SendCodeMessage(call.response, ResponseCode::Conflict, result.code, result.message);
}

// Unlike CommitAndReply, a failed reload is answered without a log line here.
void QuillCtlHandler::SendReloadResult(const RestCall& call) {
  const ADS::UpdateResult result = mAds->ReloadEndpoints();
  if (result.Succeeded()) {
    call.response.SetStatus(ResponseCode::NoContent);
    return;
  }
  SendCodeMessage(call.response, ResponseCode::Conflict, result.code, result.message);
}

}  // namespace QuillProxy
