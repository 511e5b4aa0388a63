/*
 * Turns a request into its decoded path, resource name, query map and body text, and turns result
 * codes into JSON replies. The path and query readers catch the decode exceptions and report
 * failure as nullopt instead. ReadRequestBody pulls the body in pieces until Read gives a negative
 * count, and ParseRequestJson then parses it, logging only where the parse failed. Error replies
 * are built by MakeCodeMessageBody and sent through SendJsonResponse, which drops any ETag set
 * earlier; SendJsonBody keeps it for a 200.
 */
#include "apps/quillproxy/rest/restSupport.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ombrix/exception.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {
namespace Rest {

namespace {

// Reserve used when the announced content length is zero or negative.
constexpr size_t kUnannouncedBodyReserve = 8192;
// Upper bound of one read; a smaller expected body gives a smaller piece.
constexpr size_t kReadPiece = 1024;
constexpr std::string_view kJsonType = "application/json";

// ValidUtf8Length stops at the first bad sequence, so a 5-byte text whose 4th byte is bad gives 3
// and fails; only a fully valid text gives its own size.
bool IsValidUtf8(std::string_view text) { return Json::ValidUtf8Length(text) == text.size(); }

}  // namespace

const std::map<int32_t, std::string>& RestResultMessages() {
  // Function-local static, built once on the first call and shared by every later one.
  static const std::map<int32_t, std::string> messages{
      {kSuccess, "Success"},
      {kInvalidPrefix, "Invalid prefix"},
      {kInvalidUri, "Invalid URI"},
      {kMissingMimeType, "Missing MIME type"},
      {kInvalidMimeType, "Invalid MIME type"},
      {kInvalidDataSize, "Invalid data size"},
      {kNoData, "No data"},
      {kCreateFileFailed, "Create file failed"},
      {kDeleteFileFailed, "Delete file failed"},
      {kInvalidEndpointsFile, "Invalid endpoints file"},
      {kFileDoesNotExist, "File does not exist"},
      {kFailedToListDirectory, "Failed to list directory"},
      {kInvalidJson, "Invalid json"},
      {kConfigurationUpdateRejected, "Configuration update is rejected"},
      {kInvalidOperation, "Invalid operation"},
      {kRouteNotFound, "Route not found"},
  };
  return messages;
}

std::optional<std::string> GetRequestPath(const Request& request) {
  const std::string& target = request.GetTarget();
  try {
    // With no '?' find gives npos and substr keeps the whole target; "/a%20b?x=1" decodes "/a%20b"
    // to "/a b".
    return Ombrix::Http::URLDecode(std::string_view(target).substr(0, target.find('?')));
  } catch (const Ombrix::InvalidArgumentException&) {
    return std::nullopt;
  }
}

std::optional<std::string> GetResourceName(const Request& request, std::string_view prefix) {
  auto path = GetRequestPath(request);
  // Only the lengths are compared, not the prefix text; a path exactly as long as the prefix gives
  // an empty name, not nullopt.
  if (!path || path->size() < prefix.size()) {
    return std::nullopt;
  }
  return path->substr(prefix.size());
}

std::optional<QueryParams> GetQueryParams(const Request& request) {
  // A target without '?' has no query; callers get the same nullopt as for an unreadable one.
  if (request.GetTarget().find('?') == std::string::npos) {
    return std::nullopt;
  }
  QueryParams params;
  try {
    // Any exception thrown while the service parses the query counts as an unreadable query.
    params = request.GetQueryParams();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Query text goes into the model and on to Envoy, whose parser takes only
  // valid UTF-8: a query holding anything else is as unreadable as a broken
  // escape.
  for (const auto& [key, value] : params) {
    if (!IsValidUtf8(key) || !IsValidUtf8(value)) {
      return std::nullopt;
    }
  }
  return params;
}

bool GetQueryParam(const std::optional<QueryParams>& params, std::string_view key, std::string& out) {
  if (!params) {
    return false;
  }
  // A linear scan, because the map orders keys case-sensitively and cannot find "Listener" under
  // "listener"; if two keys differ only in case, the first in map order wins.
  const auto found = std::find_if(params->begin(), params->end(), [key](const auto& entry) {
    return Ombrix::StringUtil::CompareIgnoringCase(entry.first, key);
  });
  if (found == params->end()) {
    return false;
  }
  out = found->second;
  return true;
}

bool IsReplaceSet(const std::optional<QueryParams>& params) {
  std::string value;
  // "True", "TRUE" or "1" leave replace unset.
  return GetQueryParam(params, kReplaceKey, value) && value == "true";
}

std::string ReadRequestBody(Request& request) {
  const int64_t announced = request.GetContentLength();
  // An announced length is only a promise: never reserve past the cap.
  const size_t expected =
      announced < 1 ? kUnannouncedBodyReserve : std::min(static_cast<size_t>(announced), kMaxRequestBodyBytes);
  std::string body;
  body.reserve(expected);
  std::vector<char> piece(std::min(expected, kReadPiece));
  for (;;) {
    const int64_t count = request.Read(piece.data(), piece.size());
    // Only a negative count ends the loop; a count of zero appends nothing and reads again.
    if (count < 0) {
      break;
    }
    // The reserve is only capacity: the body may grow past it.
    body.append(piece.data(), static_cast<size_t>(count));
  }
  return body;
}

bool ParseRequestJson(const Ombrix::Logging::Logger& logger, std::string_view logTag, const std::string& body,
                      rapidjson::Document& document) {
  Json::JsonParseError error;
  if (!Json::ParseJson(body, document, error)) {
    OMBRIX_LOG(logger, Ombrix::Logging::kError, "%1 Invalid json received: %2 at offset %3 (%4 bytes)", logTag,
               error.reason, error.offset, body.size());
    return false;
  }
  return true;
}

std::string MakeCodeMessageBody(int32_t code, std::string_view message) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("code");
  writer.Int(code);
  writer.Key("message");
  // The length is passed explicitly, so the view need not end in a zero byte.
  writer.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void SendRestError(Response& response, RestResult code) {
  const auto& messages = RestResultMessages();
  // A code with no table entry gets an empty message; the status is 400 either way.
  const auto found = messages.find(code);
  SendJsonResponse(response, ResponseCode::BadRequest,
                   MakeCodeMessageBody(code, found != messages.end() ? found->second : std::string()));
}

void SendCodeMessage(Response& response, ResponseCode status, int32_t code, std::string_view message) {
  SendJsonResponse(response, status, MakeCodeMessageBody(code, message));
}

void SendJsonResponse(Response& response, ResponseCode status, std::string_view json) {
  // A tag set earlier by the handler must not go out with an error or other non-content reply.
  response.RemoveHeader(kEtagHeader);
  response.SetStatus(status);
  response.SetContentType(std::string(kJsonType), "");
  response.SetContentLength(static_cast<int64_t>(json.size()));
  response.Write(json);
}

void SendJsonBody(Response& response, std::string_view json) {
  // Unlike SendJsonResponse, an ETag already set is kept, so a successful read carries its
  // version.
  response.SetStatus(ResponseCode::Ok);
  response.SetContentType(std::string(kJsonType), "");
  response.SetContentLength(static_cast<int64_t>(json.size()));
  response.Write(json);
}

}  // namespace Rest
}  // namespace QuillProxy
