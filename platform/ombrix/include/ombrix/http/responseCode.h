// HTTP statuses a response can carry: the number and its reason text.
#pragma once

#include <cstdint>

namespace Ombrix {
namespace Http {

struct ResponseCode {
  uint16_t number;
  const char* reason;
};

inline bool operator==(const ResponseCode& a, const ResponseCode& b) { return a.number == b.number; }
inline bool operator!=(const ResponseCode& a, const ResponseCode& b) { return !(a == b); }

// One object each, so callers may hold a reference to the constant itself.
inline constexpr ResponseCode Ok{200, "OK"};
inline constexpr ResponseCode NoContent{204, "No Content"};
inline constexpr ResponseCode NotModified{304, "Not Modified"};
inline constexpr ResponseCode BadRequest{400, "Bad Request"};
inline constexpr ResponseCode NotFound{404, "Not Found"};
inline constexpr ResponseCode MethodNotAllowed{405, "Method Not Allowed"};
inline constexpr ResponseCode Conflict{409, "Conflict"};
inline constexpr ResponseCode PreconditionFailed{412, "Precondition Failed"};
inline constexpr ResponseCode TooManyRequests{429, "Too Many Requests"};

}  // namespace Http
}  // namespace Ombrix
