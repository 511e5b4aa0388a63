// Combining configurations: what Envoy receives is the default listeners
// with the other configurations' listeners merged in, and the edge HTTPS
// virtual hosts mirrored into the loopback sidecars. The merge only ever adds
// to the base; whatever the base has wins. Everything works on copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrix/http/listenerRecords.h"

namespace QuillProxy {
namespace ADS {

// Listeners of other with a name base holds are merged into that listener;
// the others are added.
// Each merge copies from an other it is lent and moves from one it is given.
void MergeListeners(Ombrix::Http::ListenerMap& base, const Ombrix::Http::ListenerMap& other);
void MergeListeners(Ombrix::Http::ListenerMap& base, Ombrix::Http::ListenerMap&& other);

// Per connection source type (ANY, LOCAL, EXTERNAL), the first chain of
// other goes into the first chain of base: as a new chain when base has none,
// else its connection manager's virtual hosts (or the whole manager entry
// when base's chain has none).
void MergeFilterChains(const std::vector<Ombrix::Http::FilterChain>& other,
                       std::vector<Ombrix::Http::FilterChain>& base);
void MergeFilterChains(std::vector<Ombrix::Http::FilterChain>&& other, std::vector<Ombrix::Http::FilterChain>& base);

// A domain is served by one virtual host of a table only (compared without
// regard to case): an incoming host does not take a domain another host
// already serves, and a new one left without domains is not added.
void MergeVirtualHostMap(const Ombrix::Http::VirtualHostMap& other, Ombrix::Http::VirtualHostMap& base);
void MergeVirtualHostMap(Ombrix::Http::VirtualHostMap&& other, Ombrix::Http::VirtualHostMap& base);

// Missing domains are appended, missing routes inserted, empty per-filter
// members filled; name and require_tls stay.
void MergeVirtualHost(Ombrix::Http::VirtualHost& base, const Ombrix::Http::VirtualHost& other);
void MergeVirtualHost(Ombrix::Http::VirtualHost& base, Ombrix::Http::VirtualHost&& other);

// Fills base's empty members from other.
void MergePerFilterConfig(Ombrix::Http::PerFilterConfig& base, const Ombrix::Http::PerFilterConfig& other);

// How HTTPS routes appear on the sidecar: under a prefix per HTTP version
// naming this host and port, with the host rewritten to them.
struct MirrorSettings {
  std::string http1Prefix;
  std::string http2Prefix;
  Ombrix::Http::HostRewriteSpecifier hostRewrite;
};

// "/external-corrib/http1/" + pnid + "/" + port (and http2), and the host
// rewrite pnid + ":" + port.
MirrorSettings MakeMirrorSettings(const std::string& pnid, int32_t httpsPort);

// Whether MirrorRoute copies the route: the sidecar hands routes on by
// cluster name, so routes that take their cluster from a header or rewrite
// by regex stay behind.
bool IsMirrored(const Ombrix::Http::Route& route);
// The sidecar's copy of an HTTPS route under prefix, or nothing when it is
// not mirrored.
std::optional<Ombrix::Http::Route> MirrorRoute(const Ombrix::Http::Route& source, const std::string& prefix,
                                               const MirrorSettings& settings);

// Mirrors edge_https_v4 into sidecar_v4 when IPv4 is bound, and edge_https_v6
// into sidecar_v6 when IPv6 is. A missing listener, chain or connection
// manager on either side means nothing is mirrored for that family. Domains
// the sidecar's table serves already stay with their virtual host, as in the
// merge.
void MirrorSidecarRoutes(Ombrix::Http::ListenerMap& listeners, const MirrorSettings& settings, bool ipv4Bound,
                         bool ipv6Bound);

}  // namespace ADS
}  // namespace QuillProxy
