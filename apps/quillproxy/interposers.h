// What the process records about its own binds.
//
// The program exports its own `bind` and `pthread_setname_np`, which take the
// place of the system library's for the whole process (interposers.cpp).
#pragma once

namespace QuillProxy {

// The ADS socket: its mode and owner are fixed whenever it is bound.
inline constexpr const char kAdsSocketPath[] = "/var/run/korvan/envoy-ads-pipe";
inline constexpr const char kAdsSocketUser[] = "envoy";

// Whether an IPv4 (IPv6) socket was bound successfully by anyone in the
// process. Read by start-up only, which hands the answer to the components.
bool IsIPv4Bound();
bool IsIPv6Bound();

}  // namespace QuillProxy
