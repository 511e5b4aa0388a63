// What the process records about its own binds, and the IP-literal tests the
// configuration builders use.
//
// The program exports its own `bind` and `pthread_setname_np`, which take the
// place of the system library's for the whole process (interposers.cpp).
#pragma once

#include <string>

namespace QuillProxy {

// The ADS socket: its mode and owner are fixed whenever it is bound.
inline constexpr const char kAdsSocketPath[] = "/var/run/korvan/envoy-ads-pipe";
inline constexpr const char kAdsSocketUser[] = "envoy";

// Whether an IPv4 (IPv6) socket was bound successfully by anyone in the process.
bool IsIPv4Bound();
bool IsIPv6Bound();

bool IsIPv4Literal(const std::string& text);
bool IsIPv6Literal(const std::string& text);
bool IsIpLiteral(const std::string& text);
bool IsNotIPv4Literal(const std::string& text);
bool IsNotIPv6Literal(const std::string& text);

}  // namespace QuillProxy
