// The external router: turns a sidecar request path such as
// "/external-os/http1/example.com/443/index.html" into an upstream cluster
// for the REST cluster lookup. Three trust modes: os trusts the system CA
// bundle, tp pins the server certificate by a hash in the path, corrib trusts
// the roots of the host certificate store; corrib targets are also added to
// the default configuration, with a sidecar route, and pushed to Envoy.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/quillproxy/ads/updateResult.h"
#include "apps/quillproxy/rest/routeResolver.h"
#include "ombrix/http/proxyConfiguration.h"
#include "ombrix/object.h"
#include "ombrix/threadpool.h"
#include "tessard/tessardClient.h"

namespace QuillProxy {

inline constexpr char kTmpClusterName[] = "tmp";
inline constexpr char kTrustedRootsStore[] = "TRUSTED_ROOTS";
inline constexpr Ombrix::Http::Milliseconds kExtRouterDnsRefreshRate{23000};

// Where a request path points.
struct ExtRouterTarget {
  Ombrix::Http::SocketAddress address;  // the host as written, brackets included
  bool http1 = true;                    // false for HTTP/2
};

// What the router needs to publish a corrib target.
struct ExtRouterPublisher {
  // Pushes the configurations to Envoy and waits for its answer.
  std::function<ADS::UpdateResult()> update;
  // Whether the process bound an IPv4 (IPv6) socket: which sidecar listeners exist.
  std::function<bool()> isIPv4Bound;
  std::function<bool()> isIPv6Bound;
};

// The certificate entries of one enumeration call, released on destruction.
class CertEntryArray {
public:
  CertEntryArray() = default;
  CertEntryArray(CorribCertEntryA* entries, uint32_t count) : mEntries(entries), mCount(count) {}
  ~CertEntryArray();
  CertEntryArray(CertEntryArray&& other) noexcept;
  CertEntryArray& operator=(CertEntryArray&&) = delete;
  CertEntryArray(const CertEntryArray&) = delete;
  CertEntryArray& operator=(const CertEntryArray&) = delete;

  const CorribCertEntryA* begin() const { return mEntries; }
  const CorribCertEntryA* end() const { return mEntries + mCount; }
  uint32_t size() const { return mCount; }

private:
  CorribCertEntryA* mEntries = nullptr;
  uint32_t mCount = 0;
};

// The entries of an open enumeration. Throws Ombrix::Exception for a failed
// call or no entries.
CertEntryArray EnumCertStoreEntries(CorribEnumHandle enumeration);

// Host without the brackets of an IPv6 literal.
std::string UnbracketedHost(const std::string& host);

Ombrix::Http::LoadAssignment MakeLoadAssignment(const std::string& name, const Ombrix::Http::SocketAddress& address);

Ombrix::Http::Cluster MakeExtRouterCluster(const std::string& name, Ombrix::Http::ClusterType type,
                                           std::optional<Ombrix::Http::Milliseconds> dnsRefreshRate,
                                           const Ombrix::Http::SocketAddress& address,
                                           Ombrix::Http::ClusterProtocolOptions protocolOptions,
                                           std::optional<Ombrix::Http::TransportSocketConfig> tlsContext);

class ExtRouterServer : public RouteResolver {
public:
  // defaultConfiguration points at the owner's reference, which the owner
  // may replace; it is read at each corrib resolve.
  ExtRouterServer(std::string certStoreServerName, Ombrix::Ref<Ombrix::System::WorkQueue> serialQueue,
                  const Ombrix::Ref<Ombrix::Http::ProxyConfiguration>* defaultConfiguration,
                  ExtRouterPublisher publisher);

  // Uses only the uri. BadRequest for an unknown prefix or a bad path,
  // NotFound when the certificate store gives no roots.
  RouteResolveResult Resolve(const RouteResolveQuery& query) override;

  RouteResolveResult ResolveOs(const RouteResolveQuery& query) const;
  RouteResolveResult ResolveTp(const RouteResolveQuery& query) const;
  // Also queues the named cluster and its sidecar routes for the default
  // configuration; the "tmp" cluster is returned at once.
  RouteResolveResult ResolveCorrib(const RouteResolveQuery& query) const;

  // Reads "<1|2>/<host>/<port>" after the first prefixLength characters of
  // path. On success path is left at the '/' after the port. An empty host,
  // one over 253 bytes or a port outside 1..65535 gives nothing.
  static std::optional<ExtRouterTarget> ParseTarget(size_t prefixLength, std::string_view& path);

  // The "tmp" cluster for address with the given trust.
  static Ombrix::Http::Cluster MakeCluster(const Ombrix::Http::SocketAddress& address, bool http1,
                                           Ombrix::Http::CommonTlsContext commonTlsContext);

  // On the serial queue: adds the cluster and a sidecar route to it per bound
  // family, then pushes. Nothing is saved or undone.
  static void AddClusterAndRoute(Ombrix::Http::ProxyConfiguration& defaultConfiguration,
                                 const Ombrix::Http::Cluster& cluster, const ExtRouterPublisher& publisher);

private:
  // The PEM texts of the store's roots, concatenated; empty on any failure.
  std::string CollectTrustedRoots() const;

  const std::string mCertStoreServerName;
  const Ombrix::Http::TlsParameters mTlsParameters;
  const Ombrix::Ref<Ombrix::Http::ProxyConfiguration>* const mDefaultConfiguration;
  const Ombrix::Ref<Ombrix::System::WorkQueue> mSerialQueue;
  // Shared with queued tasks, which may outlive a resolve.
  const std::shared_ptr<const ExtRouterPublisher> mPublisher;
};

}  // namespace QuillProxy
