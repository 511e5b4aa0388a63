// IP-literal tests on host texts, as map lines, persisted listeners and
// external-router paths give them (no brackets, no zone).
#pragma once

#include <string>

namespace QuillProxy {

bool IsIPv4Literal(const std::string& text);
bool IsIPv6Literal(const std::string& text);
bool IsIpLiteral(const std::string& text);
bool IsNotIPv4Literal(const std::string& text);
bool IsNotIPv6Literal(const std::string& text);

// The literal in the form Envoy compares IP names in: lower case, IPv6
// compressed ("FD00:0::7" gives "fd00::7"). Text that is no literal comes
// back unchanged.
std::string CanonicalIpLiteral(const std::string& literal);

}  // namespace QuillProxy
