// host:port[/path] texts of map lines, and the port checks with their log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/quillproxy/endpoints/mapping.h"
#include "ombrix/exception.h"

namespace QuillProxy {

// The longest host name DNS allows. Envoy refuses a longer SNI, and with it
// the whole cluster push.
inline constexpr size_t kMaxHostNameLength = 253;

class InvalidHostPortSpecException : public Ombrix::Exception {
public:
  explicit InvalidHostPortSpecException(std::string_view spec);
};

// A host longer than kMaxHostNameLength. Not an InvalidHostPortSpecException:
// a redirect must not take such a line for a bare port.
class HostNameTooLongException : public Ombrix::Exception {
public:
  explicit HostNameTooLongException(std::string_view spec);
};

// "host:port[/path]" or "[ipv6]:port[/path]". Returns the position of the
// first '/' of spec, or -1. Throws InvalidHostPortSpecException for a missing
// ':' or ']:', an empty host or a path that starts before the port, and the
// core library's InvalidArgumentException for a port that is no integer;
// HostNameTooLongException for a host over kMaxHostNameLength bytes.
int32_t ParseHostPortSpec(std::string_view spec, std::string& host, int32_t& port);

// The spec trimmed, then split; path is empty or starts with '/'.
void ParseHostPortPath(std::string_view spec, std::string& host, int32_t& port,
                       std::string& path);

// The same, but false where that throws InvalidHostPortSpecException (the
// text is no host:port at all, as a bare-port redirect); the other errors
// still throw.
bool TryParseHostPortPath(std::string_view spec, std::string& host, int32_t& port, std::string& path);

// A tcpforward line: the URL is the listen side, the data the target.
void ParseTcpForwardSpec(const Mapping& mapping, std::string& listenHost, int32_t& listenPort,
                         std::string& targetHost, int32_t& targetPort);

// True for 1..65535; otherwise logs the invalid-port line naming the mapping.
bool IsValidPort(int32_t port, const Mapping& mapping);

// The mapping's whole data as a valid port; false (and a log line) otherwise.
bool ParseLocalPort(const Mapping& mapping, int32_t& port);

}  // namespace QuillProxy
