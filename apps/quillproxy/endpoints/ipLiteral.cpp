/*
 * Decides whether a host text is an IPv4 or IPv6 literal by letting inet_pton parse it. It also
 * rewrites a literal into the text inet_ntop gives back for the parsed address. The family tests
 * all go through one template, and CanonicalIpLiteral reuses the IPv4 test to pick the family
 * before it parses again.
 */
#include "apps/quillproxy/endpoints/ipLiteral.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace QuillProxy {

namespace {

template <int Family>
bool IsLiteralOf(const std::string& text) {
  // Sized for the larger IPv6 address, so a parse of either family fits.
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(Family, text.c_str(), address) == 1;
}

}  // namespace

bool IsIPv4Literal(const std::string& text) { return IsLiteralOf<AF_INET>(text); }
bool IsIPv6Literal(const std::string& text) { return IsLiteralOf<AF_INET6>(text); }
bool IsIpLiteral(const std::string& text) { return IsIPv4Literal(text) || IsIPv6Literal(text); }
bool IsNotIPv4Literal(const std::string& text) { return !IsIPv4Literal(text); }
bool IsNotIPv6Literal(const std::string& text) { return !IsIPv6Literal(text); }

std::string CanonicalIpLiteral(const std::string& literal) {
  unsigned char address[sizeof(struct in6_addr)];
  char text[INET6_ADDRSTRLEN];
  // Anything not IPv4 is tried as IPv6, so a text that is neither fails that parse.
  const int family = IsIPv4Literal(literal) ? AF_INET : AF_INET6;
  if (inet_pton(family, literal.c_str(), address) != 1 ||
      inet_ntop(family, address, text, sizeof text) == nullptr) {
    return literal;
  }
  return text;
}

}  // namespace QuillProxy
