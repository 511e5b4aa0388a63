/*
 * Splits the host:port[/path] texts of map lines and checks port numbers. SplitHostPort does all
 * the splitting. It reports a text that is no host:port with kNotHostPort rather than throwing.
 * ParseHostPortSpec and ParseHostPortPath turn that into InvalidHostPortSpecException, while
 * TryParseHostPortPath returns false so callers can probe cheaply. The port checks log through the
 * default logger and return false.
 */
#include "apps/quillproxy/endpoints/hostPort.h"

#include <string>

#include "ombrix/logging.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {

namespace {

// With the lower bound of 1 in IsValidPort, this makes 0, negative values and anything above 65535
// invalid.
constexpr int32_t kMaxPort = 65535;

}  // namespace

InvalidHostPortSpecException::InvalidHostPortSpecException(std::string_view spec)
    : Ombrix::Exception("Invalid host:port service specification " + std::string(spec)) {}

HostNameTooLongException::HostNameTooLongException(std::string_view spec)
    : Ombrix::Exception("Host name longer than " + std::to_string(kMaxHostNameLength) + " bytes in " +
                        std::string(spec)) {}

namespace {

// What SplitHostPort gives for a text that is no host:port at all.
constexpr int32_t kNotHostPort = -2;

// ParseHostPortSpec, with kNotHostPort where that throws
// InvalidHostPortSpecException: a map may hold many bare-port redirects, and
// an exception costs a stack trace each.
int32_t SplitHostPort(std::string_view spec, std::string& host, int32_t& port) {
  size_t portStart = 0;
  // A leading '[' marks an IPv6 literal. For example, [::1]:443/x gives host ::1, port text 443
  // and a returned slash position of 9.
  if (!spec.empty() && spec.front() == '[') {
    const size_t close = spec.rfind(']');
    if (close == std::string_view::npos || close + 1 >= spec.size() || spec[close + 1] != ':') {
      return kNotHostPort;
    }
    host = std::string(spec.substr(1, close - 1));
    portStart = close + 2;
  } else {
    // Splits at the last ':'. So host:8080 gives host and 8080, and an unbracketed text such as
    // ::1:80 gives host ::1 and port 80.
    const size_t colon = spec.rfind(':');
    if (colon == std::string_view::npos) {
      return kNotHostPort;
    }
    host = std::string(spec.substr(0, colon));
    portStart = colon + 1;
  }
  // The proxy refuses an empty address, and a '/' before the port would put
  // part of the path into the host.
  const size_t slash = spec.find('/');
  if (host.empty() || (slash != std::string_view::npos && slash < portStart)) {
    return kNotHostPort;
  }
  // This comes after the empty and slash tests, so an overlong host in a valid shape throws
  // HostNameTooLongException rather than being reported as no host:port.
  if (host.size() > kMaxHostNameLength) {
    throw HostNameTooLongException(spec);
  }
  const size_t portEnd = slash == std::string_view::npos ? spec.size() : slash;
  // ParseInt may throw for a port that is no integer. The range is not checked here, so 0 or 70000
  // pass through to IsValidPort.
  port = Ombrix::StringUtil::ParseInt(spec.substr(portStart, portEnd - portStart));
  // The position is an index into spec as passed in, which lets TryParseHostPortPath cut the path
  // from the same trimmed text.
  return slash == std::string_view::npos ? -1 : static_cast<int32_t>(slash);
}

}  // namespace

int32_t ParseHostPortSpec(std::string_view spec, std::string& host, int32_t& port) {
  const int32_t slash = SplitHostPort(spec, host, port);
  if (slash == kNotHostPort) {
    throw InvalidHostPortSpecException(spec);
  }
  return slash;
}

bool TryParseHostPortPath(std::string_view spec, std::string& host, int32_t& port, std::string& path) {
  const std::string trimmed = Ombrix::StringUtil::Trim(spec);
  const int32_t slash = SplitHostPort(trimmed, host, port);
  if (slash == kNotHostPort) {
    return false;
  }
  // For example, host:8080/api with spaces around it is trimmed, split at the slash in position 9
  // and yields path /api. With no slash the path is set empty.
  path = slash < 0 ? std::string() : trimmed.substr(static_cast<size_t>(slash));
  return true;
}

void ParseHostPortPath(std::string_view spec, std::string& host, int32_t& port,
                       std::string& path) {
  if (!TryParseHostPortPath(spec, host, port, path)) {
    throw InvalidHostPortSpecException(Ombrix::StringUtil::Trim(spec));
  }
}

void ParseTcpForwardSpec(const Mapping& mapping, std::string& listenHost, int32_t& listenPort,
                         std::string& targetHost, int32_t& targetPort) {
  // The returned slash positions are ignored, so each side is only split into host and port.
  ParseHostPortSpec(mapping.url, listenHost, listenPort);
  ParseHostPortSpec(mapping.data, targetHost, targetPort);
}

bool IsValidPort(int32_t port, const Mapping& mapping) {
  if (port >= 1 && port <= kMaxPort) {
    return true;
  }
  OMBRIX_LOG(Ombrix::Logging::sDefaultLogger, Ombrix::Logging::kError,
             "Invalid proxy endpoint configuration! Invalid port number: \"%1\" in endpoint spec: "
             "\"%2\". Please fix the corresponding conf file!",
             port, mapping.ToSpecString());
  return false;
}

bool ParseLocalPort(const Mapping& mapping, int32_t& port) {
  try {
    port = Ombrix::StringUtil::ParseInt(mapping.data);
  } catch (const Ombrix::Exception&) {
    OMBRIX_LOG(Ombrix::Logging::sDefaultLogger, Ombrix::Logging::kError,
               "Invalid proxy endpoint configuration! Invalid integer: \"%1\" for port number in "
               "endpoint spec: \"%2\". Please fix the corresponding conf file!",
               mapping.data, mapping.ToSpecString());
    return false;
  }
  return IsValidPort(port, mapping);
}

}  // namespace QuillProxy
