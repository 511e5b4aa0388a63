// Splitting URIs into their parts, and percent-decoding.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The parts point into buffer, which parsing cuts with NUL bytes; each is
// null when absent.
typedef struct URIInfo {
  char* buffer;
  char* scheme;
  char* user;
  char* password;
  char* host;
  char* port;
  char* path;
  char* query;
  char* fragment;
  bool hostIsBracketed;  // written as "[literal]"
} URIInfo;

// Clears the record and takes a private copy of the text.
void URI_InfoInit(URIInfo* info, const char* text);
// Parses the caller's writable text in place.
void URI_InfoInitNoCopy(URIInfo* info, char* text);
// Frees the copy made by URI_InfoInit.
void URI_InfoRelease(URIInfo* info);

// scheme ":" ["//" location] path ["?" query] ["#" fragment]. A text like
// "host:8080" has no scheme.
bool URI_ParseURL(URIInfo* info);
// The whole buffer as [user[:password]@]host[:port]; an IPv6 host goes in
// brackets, or without them when it carries no port.
bool URI_ParseNetLoc(URIInfo* info);
// URI_ParseURL, then decodes user, password, host, port and path in place;
// query and fragment stay encoded.
bool URI_ParseAndDecodeURL(URIInfo* info);

enum {
  URI_DECODE_OK = 0,
  URI_DECODE_BAD_ESCAPE = 1,  // "%" without two hexadecimal digits
  URI_DECODE_NUL = 2,         // an escape of the NUL byte
  URI_DECODE_NOT_UTF8 = 3,
};
// In place; "+" stays as it is. Null decodes to URI_DECODE_OK.
int URI_URLDecode(char* text);

typedef bool (*URIFragmentOptionCallback)(const char* key, const char* value, void* clientData);
// Calls back for each "key[=value]" between "&" (value null without "="),
// both decoded; false at the first bad escape or callback returning false.
bool URI_ForEachFragmentOption(const char* text, URIFragmentOptionCallback callback,
                               void* clientData);

// "21", "22", "23", "80" or "443" for ftp, ssh, telnet, http, https (any
// case); null otherwise.
const char* URI_GetDefaultPort(const char* scheme);

#ifdef __cplusplus
}
#endif
