/*
 * Splits URLs and network locations in place. A URIInfo holds a writable buffer, either copied by
 * URI_InfoInit or adopted by URI_InfoInitNoCopy. Parsing writes terminators into that buffer and
 * points each part field into it, so every part stays valid only while the buffer lives.
 * URI_ParseURL peels off the scheme, the "//" location (split by ParseLocation and
 * ParseHostAndPort), the fragment, the query and the path, in that order. URI_URLDecode then
 * rewrites percent escapes in place.
 */
#include "uri.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ombrix/stringUtil.h"
#include "strutil.h"
#include "unicodeBase.h"
#include "util.h"

namespace {

bool IsSchemeCharacter(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Null for an empty part.
char* NullIfEmpty(char* text) { return *text == '\0' ? nullptr : text; }

void ParseHostAndPort(URIInfo* info, char* hostPart) {
  // The bracketed form is taken only when ']' ends the part or is followed by ':'. "[::1]:8080"
  // gives host "::1" and port "8080"; anything else, brackets included, goes through the plain
  // split.
  info->hostIsBracketed = false;
  info->port = nullptr;
  if (hostPart[0] == '[') {
    char* close = strchr(hostPart, ']');
    if (close != nullptr && (close[1] == '\0' || close[1] == ':')) {
      const bool hasPort = close[1] == ':';
      *close = '\0';
      info->host = hostPart + 1;
      info->hostIsBracketed = true;
      if (hasPort) {
        info->port = NullIfEmpty(close + 2);
      }
      return;
    }
  }
  info->host = hostPart;
  char* colon = strchr(hostPart, ':');
  // More than one colon without brackets is an IPv6 address, not host:port.
  if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
    *colon = '\0';
    info->port = NullIfEmpty(colon + 1);
  }
}

void ParseLocation(URIInfo* info, char* location) {
  info->user = nullptr;
  info->password = nullptr;
  // The last '@' splits off the user information, so a user name may itself contain '@'. The
  // password starts after the first colon in the user information.
  char* at = strrchr(location, '@');
  char* hostPart = location;
  if (at != nullptr) {
    *at = '\0';
    info->user = location;
    char* colon = strchr(location, ':');
    if (colon != nullptr) {
      *colon = '\0';
      info->password = colon + 1;
    }
    hostPart = at + 1;
  }
  ParseHostAndPort(info, hostPart);
}

void ClearParts(URIInfo* info) {
  // Resets every part but keeps the buffer, so URI_ParseURL and URI_ParseNetLoc can be called on
  // an initialised info.
  char* buffer = info->buffer;
  memset(info, 0, sizeof *info);
  info->buffer = buffer;
}

}  // namespace

extern "C" {

void URI_InfoInit(URIInfo* info, const char* text) {
  memset(info, 0, sizeof *info);
  info->buffer = Util_SafeStrdup(text);
}

void URI_InfoInitNoCopy(URIInfo* info, char* text) {
  memset(info, 0, sizeof *info);
  info->buffer = text;
}

void URI_InfoRelease(URIInfo* info) {
  // The buffer is passed to free, so text given to URI_InfoInitNoCopy must be heap memory that the
  // info now owns. Afterwards every field is null.
  free(info->buffer);
  memset(info, 0, sizeof *info);
}

bool URI_ParseURL(URIInfo* info) {
  if (info->buffer == nullptr) {
    return false;
  }
  ClearParts(info);
  char* rest = info->buffer;

  char* colon = strchr(rest, ':');
  if (colon != nullptr && colon != rest) {
    bool schemeLike = true;
    for (const char* c = rest; c < colon; ++c) {
      schemeLike = schemeLike && IsSchemeCharacter(*c);
    }
    int32_t port = 0;
    // The text before the first colon is taken as a scheme only when it is made of scheme
    // characters and StrUtil_StrToInt refuses what follows the colon. If StrUtil_StrToInt accepts
    // it as a number, the colon stays for the port split.
    if (schemeLike && !StrUtil_StrToInt(&port, colon + 1)) {
      *colon = '\0';
      info->scheme = rest;
      rest = colon + 1;
    }
  }

  if (rest[0] == '/' && rest[1] == '/') {
    const size_t length = strcspn(rest + 2, "/?#");
    // Moving the location over the "//" frees room for its terminator
    // without overwriting the character that ended it.
    memmove(rest, rest + 2, length);
    // For "//h:1/p": length is 3, "h:1" moves to the front, its terminator lands on the old '1',
    // and rest += 5 leaves "/p". The path keeps its slash.
    rest[length] = '\0';
    ParseLocation(info, rest);
    rest += length + 2;
  }

  // The fragment is cut first, so a '?' inside the fragment stays part of it.
  char* hash = strchr(rest, '#');
  if (hash != nullptr) {
    *hash = '\0';
    info->fragment = hash + 1;
  }
  char* question = strchr(rest, '?');
  if (question != nullptr) {
    *question = '\0';
    info->query = question + 1;
  }
  // The path is never null, but may be empty.
  info->path = rest;
  return true;
}

bool URI_ParseNetLoc(URIInfo* info) {
  if (info->buffer == nullptr) {
    return false;
  }
  ClearParts(info);
  ParseLocation(info, info->buffer);
  return true;
}

bool URI_ParseAndDecodeURL(URIInfo* info) {
  if (!URI_ParseURL(info)) {
    return false;
  }
  // The query and fragment are not decoded, and null parts pass. The first failing part stops the
  // loop, and the parts before it stay decoded.
  char* const parts[] = {info->user, info->password, info->host, info->port, info->path};
  for (char* part : parts) {
    if (URI_URLDecode(part) != URI_DECODE_OK) {
      return false;
    }
  }
  return true;
}

int URI_URLDecode(char* text) {
  if (text == nullptr || strchr(text, '%') == nullptr) {
    return URI_DECODE_OK;
  }
  char* out = text;
  // The output never runs ahead of the input, which is why the decode can work in place: "a%2Fb"
  // becomes "a/b".
  for (const char* in = text; *in != '\0'; ++out) {
    if (*in != '%') {
      *out = *in++;
      continue;
    }
    const int high = Ombrix::StringUtil::HexDigitValue(in[1]);
    // in[2] is read only after in[1] is a hex digit, so a trailing "%" never reads past the
    // terminator.
    const int low = high < 0 ? -1 : Ombrix::StringUtil::HexDigitValue(in[2]);
    if (low < 0) {
      return URI_DECODE_BAD_ESCAPE;
    }
    const int value = high * 16 + low;
    // "%00" is refused because it would cut the string short.
    if (value == 0) {
      return URI_DECODE_NUL;
    }
    *out = static_cast<char>(value);
    in += 3;
  }
  *out = '\0';
  const ptrdiff_t length = out - text;
  return Unicode_IsBufferValid(text, length, STRING_ENCODING_UTF8) ? URI_DECODE_OK
                                                                  : URI_DECODE_NOT_UTF8;
}

bool URI_ForEachFragmentOption(const char* text, URIFragmentOptionCallback callback,
                               void* clientData) {
  // Splits a copy, so the caller's text is not changed. A key without '=' reaches the callback
  // with a null value.
  char* copy = Util_SafeStrdup(text);
  bool visitedAll = true;
  char* cursor = copy;
  while (visitedAll && cursor != nullptr) {
    char* key = StrUtil_GetNextItem(&cursor, '&');
    if (*key == '\0') {
      continue;  // "a=1&&b=2" and "" hold no option there
    }
    char* value = strchr(key, '=');
    if (value != nullptr) {
      *value++ = '\0';
    }
    // Stops at the first decode failure, or when the callback returns false, and reports false.
    // Options after that point are not visited.
    visitedAll = URI_URLDecode(key) == URI_DECODE_OK && URI_URLDecode(value) == URI_DECODE_OK &&
                 callback(key, value, clientData);
  }
  free(copy);
  return visitedAll;
}

const char* URI_GetDefaultPort(const char* scheme) {
  static const struct {
    const char* scheme;
    const char* port;
  } kDefaultPorts[] = {
      {"ftp", "21"}, {"ssh", "22"}, {"telnet", "23"}, {"http", "80"}, {"https", "443"}};
  for (const auto& row : kDefaultPorts) {
    // Scheme names match without regard to case; any other scheme gives null.
    if (strcasecmp(scheme, row.scheme) == 0) {
      return row.port;
    }
  }
  return nullptr;
}

}  // extern "C"
