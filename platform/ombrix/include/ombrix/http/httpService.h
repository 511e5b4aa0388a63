// The HTTP/1.1 service: serves one listening socket on the pool's I/O thread
// and hands each request to a handler, which answers at its own pace (for
// example from a serial-queue task) by completing the response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/system.h"
#include "ombrix/threadpool.h"

namespace Ombrix {
namespace Http {

// Statuses the handlers use; any other status code may be cast to it.
enum class ResponseCode : int {
  Ok = 200,
  NoContent = 204,
  NotModified = 304,
  BadRequest = 400,
  NotFound = 404,
  MethodNotAllowed = 405,
  Conflict = 409,
  PreconditionFailed = 412,
  PayloadTooLarge = 413,
  TooManyRequests = 429,
  InternalServerError = 500,
};

// Decodes %XX escapes. A '%' not followed by two hex digits throws
// InvalidArgumentException naming the text.
std::string URLDecode(std::string_view text);
// "a=1&b=%20" into its decoded pairs; the first value of a repeated key wins,
// empty pairs are skipped. A bad escape throws as URLDecode does.
std::map<std::string, std::string> ParseQueryString(std::string_view query);

// One received request, body included (the service reads it before calling
// the handler). Safe to use from any thread, one at a time.
class Request : public ObjectImpl {
public:
  virtual const std::string& GetMethod() const = 0;
  // The request target as sent: path and query, not decoded.
  virtual const std::string& GetTarget() const = 0;
  // False when the request has no Content-Type header.
  virtual bool GetContentType(std::string& out) const = 0;
  // The announced length; 0 for no body, negative when none is announced
  // (a chunked body).
  virtual int64_t GetContentLength() const = 0;
  // Case-insensitive name; false when absent.
  virtual bool GetHeader(const std::string& name, std::string& out) const = 0;
  // The decoded query (first value of a repeated key); empty without a query.
  // A bad escape throws InvalidArgumentException.
  virtual std::map<std::string, std::string> GetQueryParams() const = 0;
  // "PUT /path?query", for log lines.
  virtual std::string ToString() const = 0;
  // Copies up to size body bytes into buffer: the count, 0 when size is 0,
  // -1 once the whole body was read.
  virtual int64_t Read(char* buffer, size_t size) = 0;
};

// The answer to one request. Completing it sends it; a response released
// without being completed is answered with 500, so no client waits for good.
class Response : public ObjectImpl {
public:
  virtual void SetStatus(ResponseCode status) = 0;
  // Replaces a header of that name (case-insensitive).
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  virtual void RemoveHeader(const std::string& name) = 0;
  // An empty character set leaves the parameter out.
  virtual void SetContentType(const std::string& type, const std::string& charset) = 0;
  // The length actually sent is always the written body's.
  virtual void SetContentLength(int64_t length) = 0;
  // Appends to the body.
  virtual void Write(std::string_view data) = 0;
  // Drops status, headers and body set so far (back to 200, default headers).
  virtual void Reset() = 0;
  // Sends the response; later calls do nothing.
  virtual void Complete() = 0;
  virtual bool IsCompleted() const = 0;
};

// The handler interface. Each method is called on the I/O thread and must
// return at once: long work goes to a queue, which completes the response.
// The defaults answer 405.
class RequestHandlerMixin : public ObjectImpl {
public:
  virtual void HandleGet(const Ref<Request>& request, const Ref<Response>& response);
  virtual void HandlePut(const Ref<Request>& request, const Ref<Response>& response);
  virtual void HandleDelete(const Ref<Request>& request, const Ref<Response>& response);
  virtual void HandlePost(const Ref<Request>& request, const Ref<Response>& response);
  virtual void HandleHead(const Ref<Request>& request, const Ref<Response>& response);
  // The methods the handler serves, for the "Allow" header of a 405, as
  // "GET, PUT"; the default serves none.
  virtual std::string GetAllowedMethods() const;
  // 405 with "Allow", completed.
  void AnswerMethodNotAllowed(const Ref<Response>& response) const;
};

// Headers added to every response, in order.
using ResponseHeadersDefinitions = std::vector<std::pair<std::string, std::string>>;
const ResponseHeadersDefinitions& GetDefaultResponseHeadersDefinitions();

struct HttpSvcSettings {
  // A request must arrive whole (headers and body) within this time after
  // the connection opens or the previous response was sent; a slow or
  // stalled client is disconnected. Also bounds writing a response.
  int64_t requestTimeoutMs = 30000;
  // Larger bodies are refused with 413 before they are read.
  uint64_t maxBodyBytes = 1024 * 1024;
  // Header block limit; larger ones are refused with 431. A few times this
  // also caps what a connection buffers of a request (chunk lines and
  // trailers included); more is refused with 400.
  uint32_t maxHeaderBytes = 16 * 1024;
  // Open connections at most; never more than a quarter of the descriptor
  // limit (RLIMIT_NOFILE) at Start, so that the two loopback services leave
  // half of it to the rest of the process. At the bound a new client takes
  // the place of the connection that has waited longest since its last
  // answer; one whose request is with the handler is never closed for it.
  uint32_t maxConnections = 512;
};

class HttpSvc : public ObjectImpl {
public:
  // Before Start.
  virtual void SetHandler(const Ref<RequestHandlerMixin>& handler) = 0;
  // Starts accepting; InvalidArgumentException without a handler.
  virtual void Start() = 0;
  // Stops accepting and closes every connection; waits for the I/O thread to
  // have done so. Must not be called from the I/O thread. Responses completed
  // afterwards are dropped.
  virtual void Stop() = 0;
  // The socket's local endpoint, "127.0.0.1:549" or "[::1]:549".
  virtual std::string GetLocalEndpoint() const = 0;
};

// A service on the bound socket, running on pool's I/O context; the socket
// stays the caller's (the service serves a duplicate of its descriptor).
void CreateHttpSvc(System::ThreadPool& pool, const Ref<System::ServerSocket>& socket,
                   const Ref<Logging::Logger>& logger, const ResponseHeadersDefinitions& headers,
                   Ref<HttpSvc>& out, const HttpSvcSettings& settings = {});

}  // namespace Http
}  // namespace Ombrix
