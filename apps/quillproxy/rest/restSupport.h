// What every REST resource shares: the path and query vocabulary, the body
// reader, the result codes and the reply shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "apps/quillproxy/rest/json/jsonConventions.h"
#include "ombrix/http/httpService.h"
#include "ombrix/http/listenerRecords.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"

namespace QuillProxy {
namespace Rest {

using Ombrix::Ref;
using Ombrix::Http::Request;
using Ombrix::Http::Response;
using Ombrix::Http::ResponseCode;

// Path prefixes; a request goes to the first whose text its raw target
// starts with.
inline constexpr std::string_view kEndpointsPrefix = "/quillproxy/config/endpoints/";
inline constexpr std::string_view kDomainsPrefix = "/quillproxy/config/domains/";
inline constexpr std::string_view kListenersPrefix = "/quillproxy/config/listeners/";
inline constexpr std::string_view kClustersPrefix = "/quillproxy/config/clusters/";
inline constexpr std::string_view kVirtualHostsPrefix = "/quillproxy/config/virtual_hosts/";
inline constexpr std::string_view kRoutesPrefix = "/quillproxy/config/routes/";
inline constexpr std::string_view kTicketPrefix = "/quillproxy/config/ticket";
inline constexpr std::string_view kExternalRouterPrefix = "/clusters";
inline constexpr std::string_view kExpirableConnectionsPrefix = "/quillproxy/internal/expirable/connections/";

// Query keys, matched without regard to case.
inline constexpr char kListenerKey[] = "listener";
inline constexpr char kSourceTypeKey[] = "source_type";
inline constexpr char kVirtualHostKey[] = "virtual_host";
inline constexpr char kReplaceKey[] = "replace";
inline constexpr char kDomainKey[] = "domain";
inline constexpr char kPrefixKey[] = "prefix";
inline constexpr char kUriKey[] = "uri";
inline constexpr char kRouteKey[] = "route";

inline constexpr char kEtagHeader[] = "ETag";
inline constexpr char kIfMatchHeader[] = "If-Match";

// Bodies larger than this are refused; the HTTP service already answers 413
// for them, so this only bounds what a reader reserves.
inline constexpr size_t kMaxRequestBodyBytes = 1024 * 1024;

enum RestResult : int32_t {
  kSuccess = 0,
  kInvalidPrefix = 1,
  kInvalidUri = 2,
  kMissingMimeType = 3,
  kInvalidMimeType = 4,
  kInvalidDataSize = 5,
  kNoData = 6,
  kCreateFileFailed = 7,
  kDeleteFileFailed = 8,
  kInvalidEndpointsFile = 9,
  kFileDoesNotExist = 10,
  kFailedToListDirectory = 11,
  kInvalidJson = 12,
  kConfigurationUpdateRejected = 13,
  kInvalidOperation = 14,
  kRouteNotFound = 15,
};

// Code to message, for every RestResult.
const std::map<int32_t, std::string>& RestResultMessages();

// The target up to the first '?', percent-decoded; nullopt when it holds a
// broken escape.
std::optional<std::string> GetRequestPath(const Request& request);
// The decoded path less the prefix's length; nullopt as above or when the
// path is shorter than the prefix.
std::optional<std::string> GetResourceName(const Request& request, std::string_view prefix);

using QueryParams = std::map<std::string, std::string>;
// None when the request has no query or its query cannot be read: a broken
// escape, or a key or value that does not decode to valid UTF-8 (no overlong
// forms, no surrogates).
std::optional<QueryParams> GetQueryParams(const Request& request);
// The value of key (any case) into out; false when absent.
bool GetQueryParam(const std::optional<QueryParams>& params, std::string_view key, std::string& out);
// "replace" is set only by the exact value "true".
bool IsReplaceSet(const std::optional<QueryParams>& params);

// The source type names are the codec's.
using Json::SourceTypeFromName;
using Json::SourceTypeName;

// The whole body.
std::string ReadRequestBody(Request& request);
// Parses body as one JSON document with the codec's safe parse (bounded
// depth, valid UTF-8 only). A failure is logged with the parse error, its
// offset and the body's length (never its text: it may hold keys).
bool ParseRequestJson(const Ombrix::Logging::Logger& logger, std::string_view logTag, const std::string& body,
                      rapidjson::Document& document);

// {"code":N,"message":"..."} without whitespace.
std::string MakeCodeMessageBody(int32_t code, std::string_view message);
// 400 with the code's message from RestResultMessages.
void SendRestError(Response& response, RestResult code);
void SendCodeMessage(Response& response, ResponseCode status, int32_t code, std::string_view message);
// Removes "ETag" and answers the JSON text with status.
void SendJsonResponse(Response& response, ResponseCode status, std::string_view json);
// 200 with the JSON text; "ETag" stays.
void SendJsonBody(Response& response, std::string_view json);

}  // namespace Rest
}  // namespace QuillProxy
