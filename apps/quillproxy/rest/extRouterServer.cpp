/*
 * Resolves external-router uris into upstream clusters for a single request. Resolve picks one of
 * three trust modes by uri prefix: the CA bundle file, a pinned certificate hash, or the roots
 * gathered from the CORRIB trusted-roots store. ParseTarget reads "<1|2>/<host>/<port>" after the
 * prefix and leaves the remaining path from the '/' after the port. MakeCluster builds the cluster
 * named kTmpClusterName. In CORRIB mode, a copy named by the uri prefix is also queued on the
 * serial queue, where it is added to the default configuration with routes and published.
 */
#include "apps/quillproxy/rest/extRouterServer.h"

#include <charconv>
#include <exception>
#include <utility>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/builtinRoutes.h"
#include "apps/quillproxy/endpoints/corribUtil.h"
#include "apps/quillproxy/endpoints/hostPort.h"
#include "apps/quillproxy/endpoints/ipLiteral.h"
#include "ombrix/exception.h"
#include "ombrix/logging.h"

namespace QuillProxy {

namespace Http = Ombrix::Http;

namespace {

// The thumbprint segment in ResolveTp must have exactly one of these two lengths.
constexpr size_t kShortHashLength = 40;
constexpr size_t kLongHashLength = 64;
constexpr uint32_t kMaxPort = 65535;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Decimal digits only, 1..65535: a port Envoy would refuse must not get
// into the default configuration, where it would fail every later push.
std::optional<uint32_t> ParsePort(std::string_view text) {
  uint32_t port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  // from_chars rejects a sign, and stop != end rejects trailing characters. "080" parses as 80,
  // while "+80", "80x", "0", "65536" and an overflowing digit string are all refused. The empty
  // check guards the case where from_chars is given no characters.
  if (text.empty() || error != std::errc() || stop != end || port == 0 || port > kMaxPort) return std::nullopt;
  return port;
}

// Trust alone would let any certificate of a trusted root pass for any host;
// the certificate must also name the host asked for.
Http::SubjectAltNameMatcher NameOfHost(const std::string& host) {
  // Envoy compares IP names in their canonical text form.
  if (IsIpLiteral(host)) return {Http::SanType::IP_ADDRESS, CanonicalIpLiteral(host)};
  // Any host that is not an IP literal is matched as a DNS name.
  return {Http::SanType::DNS, host};
}

Http::CommonTlsContext TrustContext(const Http::TlsParameters& parameters,
                                    Http::CertificateValidationContext validation) {
  Http::CommonTlsContext context;
  context.tls_params = parameters;
  context.validation_context = std::move(validation);
  return context;
}

Http::CertificateValidationContext TrustedCa(Http::DataSource bundle, const std::string& host) {
  Http::CertificateValidationContext validation;
  validation.trusted_ca = std::move(bundle);
  validation.match_typed_subject_alt_names = std::vector<Http::SubjectAltNameMatcher>{NameOfHost(host)};
  return validation;
}

// HTTP/1 upstreams accept absolute urls and HTTP/1.0, with "localhost" as the 1.0 default host;
// HTTP/2 upstreams allow CONNECT.
Http::ClusterProtocolOptions ProtocolOptions(bool http1) {
  Http::ClusterProtocolOptions options;
  if (http1) {
    Http::Http1ProtocolOptions http;
    http.allow_absolute_url = true;
    http.accept_http_10 = true;
    http.default_host_for_http_10 = "localhost";
    options.upstream_protocol_options = Http::ExplicitHttpConfig(std::move(http));
  } else {
    Http::Http2ProtocolOptions http2;
    http2.allow_connect = true;
    options.upstream_protocol_options = Http::ExplicitHttpConfig(std::move(http2));
  }
  return options;
}

// Closes the store on every exit from CollectTrustedRoots, including throws. Out lets the open
// call fill the handle, and copying is deleted so the store is never closed twice.
class StoreHandle {
public:
  StoreHandle() = default;
  ~StoreHandle() {
    if (mStore != nullptr) CorribCloseCertStore(mStore);
  }
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;
  CorribStoreHandle* Out() { return &mStore; }
  CorribStoreHandle Get() const { return mStore; }

private:
  CorribStoreHandle mStore = nullptr;
};

// Ends the entry enumeration. It is declared after the store in CollectTrustedRoots, so it is
// destroyed first and the enumeration ends before its store closes.
class EnumerationHandle {
public:
  EnumerationHandle() = default;
  ~EnumerationHandle() {
    if (mEnumeration.handle != nullptr) CorribEndEnumEntries(mEnumeration.handle);
  }
  EnumerationHandle(const EnumerationHandle&) = delete;
  EnumerationHandle& operator=(const EnumerationHandle&) = delete;
  CorribUtil::EntryEnumeration& Get() { return mEnumeration; }

private:
  CorribUtil::EntryEnumeration mEnumeration;
};

}  // namespace

CertEntryArray::~CertEntryArray() {
  // The stored count is passed back along with the array to free it.
  if (mEntries != nullptr) CorribFreeCertEntryArrayA(mEntries, mCount);
}

CertEntryArray::CertEntryArray(CertEntryArray&& other) noexcept
    : mEntries(std::exchange(other.mEntries, nullptr)), mCount(std::exchange(other.mCount, 0)) {}

CertEntryArray EnumCertStoreEntries(CorribEnumHandle enumeration) {
  CorribCertEntryA* entries = nullptr;
  uint32_t count = 0;
  const TessardStatus status = CorribEnumEntriesA(enumeration, &entries, &count);
  // The array takes ownership before the status test, so entries returned alongside a failure are
  // still freed when the throw unwinds. A count of 0 is treated as an error like a bad status.
  CertEntryArray array(entries, count);
  if (status != TESSARD_OK || count == 0) {
    throw Ombrix::Exception(Ombrix::Logging::ASPrintInternal(
        "Unable to enumerate certificate entries from CORRIB. error: %1", status));
  }
  return array;
}

std::string UnbracketedHost(const std::string& host) {
  // Strips one pair of brackets: "[::1]" becomes "::1", "[]" becomes "", and "host" or "[x" are
  // returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// One locality holding one endpoint at the given address.
Http::LoadAssignment MakeLoadAssignment(const std::string& name, const Http::SocketAddress& address) {
  Http::LoadAssignment assignment;
  assignment.cluster_name = name;
  Http::LocalityLbEndpoints locality;
  locality.lb_endpoints.push_back(Http::LbEndpoint{Http::Address(address)});
  assignment.endpoints = std::vector<Http::LocalityLbEndpoints>{std::move(locality)};
  return assignment;
}

Http::Cluster MakeExtRouterCluster(const std::string& name, Http::ClusterType type,
                                   std::optional<Http::Milliseconds> dnsRefreshRate,
                                   const Http::SocketAddress& address, Http::ClusterProtocolOptions protocolOptions,
                                   std::optional<Http::TransportSocketConfig> tlsContext) {
  return Http::Cluster(name, type, dnsRefreshRate, MakeLoadAssignment(name, address), std::move(protocolOptions),
                       std::move(tlsContext));
}

// The configuration is held as a pointer to the Ref, so each resolve reads whatever configuration
// is current at that moment. The publisher is shared so that queued tasks can keep it alive after
// the server is gone.
ExtRouterServer::ExtRouterServer(std::string certStoreServerName, Ombrix::Ref<Ombrix::System::WorkQueue> serialQueue,
                                 const Ombrix::Ref<Http::ProxyConfiguration>* defaultConfiguration,
                                 ExtRouterPublisher publisher)
    : mCertStoreServerName(std::move(certStoreServerName)),
      mTlsParameters(Http::MakeTlsParameters()),
      mDefaultConfiguration(defaultConfiguration),
      mSerialQueue(std::move(serialQueue)),
      mPublisher(std::make_shared<const ExtRouterPublisher>(std::move(publisher))) {
  if (mDefaultConfiguration == nullptr || !mSerialQueue || !mPublisher->update || !mPublisher->isIPv4Bound ||
      !mPublisher->isIPv6Bound) {
    throw Ombrix::InvalidArgumentException("ExtRouterServer needs the default configuration, the serial queue, "
                                           "the update and both bind tests");
  }
}

RouteResolveResult ExtRouterServer::Resolve(const RouteResolveQuery& query) {
  // The first prefix that matches wins; a uri matching none answers BadRequest.
  if (StartsWith(query.uri, ADS::kExternalCorribPrefix)) return ResolveCorrib(query);
  if (StartsWith(query.uri, ADS::kExternalTpPrefix)) return ResolveTp(query);
  if (StartsWith(query.uri, ADS::kExternalOsPrefix)) return ResolveOs(query);
  return Http::ResponseCode::BadRequest;
}

// path changes only on success. For example, the prefix followed by "1/example.com/443/rest" gives
// HTTP/1, host "example.com" and port 443, and leaves path as "/rest". A missing '/' after the
// host or the port, or a mode other than '1' or '2', answers nullopt.
std::optional<ExtRouterTarget> ExtRouterServer::ParseTarget(size_t prefixLength, std::string_view& path) {
  if (prefixLength > path.size()) return std::nullopt;
  std::string_view rest = path.substr(prefixLength);
  if (rest.size() < 2 || (rest[0] != '1' && rest[0] != '2') || rest[1] != '/') return std::nullopt;
  const bool http1 = rest[0] != '2';
  rest.remove_prefix(2);

  const size_t hostEnd = rest.find('/');
  if (hostEnd == std::string_view::npos) return std::nullopt;
  std::string host(rest.substr(0, hostEnd));
  // Envoy refuses a longer SNI and with it every later cluster push.
  const size_t hostLength = UnbracketedHost(host).size();
  if (hostLength == 0 || hostLength > kMaxHostNameLength) return std::nullopt;
  rest.remove_prefix(hostEnd + 1);

  const size_t portEnd = rest.find('/');
  if (portEnd == std::string_view::npos) return std::nullopt;
  const std::optional<uint32_t> port = ParsePort(rest.substr(0, portEnd));
  if (!port) return std::nullopt;
  // The '/' after the port is kept, so path always starts with '/'; ResolveTp and ResolveCorrib
  // rely on that.
  rest.remove_prefix(portEnd);

  path = rest;
  ExtRouterTarget target;
  target.address.address = std::move(host);
  target.address.port_value = *port;
  target.http1 = http1;
  return target;
}

Http::Cluster ExtRouterServer::MakeCluster(const Http::SocketAddress& address, bool http1,
                                           Http::CommonTlsContext commonTlsContext) {
  Http::SocketAddress endpoint = address;
  endpoint.address = UnbracketedHost(address.address);
  // An IP literal gets a STATIC cluster with no DNS refresh and no SNI. A name gets STRICT_DNS
  // with kExtRouterDnsRefreshRate, and its unbracketed form as the SNI.
  const bool literal = IsIpLiteral(endpoint.address);

  Http::UpstreamTlsContext tls;
  tls.common_tls_context = std::move(commonTlsContext);
  if (!literal) tls.sni = endpoint.address;

  return MakeExtRouterCluster(kTmpClusterName, literal ? Http::ClusterType::STATIC : Http::ClusterType::STRICT_DNS,
                              literal ? std::nullopt : std::optional<Http::Milliseconds>(kExtRouterDnsRefreshRate),
                              endpoint, ProtocolOptions(http1), Http::TransportSocketConfig(std::move(tls)));
}

RouteResolveResult ExtRouterServer::ResolveOs(const RouteResolveQuery& query) const {
  std::string_view path = query.uri;
  const auto target = ParseTarget(std::string_view(ADS::kExternalOsPrefix).size(), path);
  if (!target) return Http::ResponseCode::BadRequest;
  // Brackets are removed so the SAN matcher compares against the bare address or name.
  const std::string host = UnbracketedHost(target->address.address);
  return MakeCluster(target->address, target->http1,
                     TrustContext(mTlsParameters, TrustedCa(Http::Filename{ADS::kCaBundleFile}, host)));
}

RouteResolveResult ExtRouterServer::ResolveTp(const RouteResolveQuery& query) const {
  std::string_view path = query.uri;
  const auto target = ParseTarget(std::string_view(ADS::kExternalTpPrefix).size(), path);
  if (!target) return Http::ResponseCode::BadRequest;
  // The hash segment runs up to the next '/'. With no further '/', find returns npos, which fails
  // the length test.
  path.remove_prefix(1);  // the '/' after the port
  const size_t hashEnd = path.find('/');
  if (hashEnd != kShortHashLength && hashEnd != kLongHashLength) return Http::ResponseCode::BadRequest;

  Http::CertificateValidationContext validation;
  // This mode pins the certificate hash alone, with no subject-name match.
  validation.verify_certificate_hash = std::vector<std::string>{std::string(path.substr(0, hashEnd))};
  return MakeCluster(target->address, target->http1, TrustContext(mTlsParameters, std::move(validation)));
}

// Any std::exception, including a failed open or enumeration, yields an empty bundle, and so does
// a store with no PEM text. Entries without PEM are skipped and the rest are concatenated in
// enumeration order.
std::string ExtRouterServer::CollectTrustedRoots() const {
  try {
    StoreHandle store;
    const TessardStatus status =
        CorribOpenCertStoreA(mCertStoreServerName.c_str(), kTrustedRootsStore, "", store.Out());
    if (status != TESSARD_OK) {
      throw Ombrix::Exception(Ombrix::Logging::ASPrintInternal(
          "Unable to open \"%1\" store from CORRIB \"%2\". error: %3", kTrustedRootsStore, mCertStoreServerName,
          status));
    }
    EnumerationHandle enumeration;
    CorribUtil::BeginEntryEnumeration(enumeration.Get(), store.Get());
    const CertEntryArray entries = EnumCertStoreEntries(enumeration.Get().handle);
    std::string bundle;
    for (const CorribCertEntryA& entry : entries) {
      if (entry.pem != nullptr) bundle += entry.pem;
    }
    return bundle;
  } catch (const std::exception&) {
    // The caller answers NotFound; the reason is of no use to it.
    return {};
  }
}

RouteResolveResult ExtRouterServer::ResolveCorrib(const RouteResolveQuery& query) const {
  std::string_view path = query.uri;
  const auto target = ParseTarget(std::string_view(ADS::kExternalCorribPrefix).size(), path);
  if (!target) return Http::ResponseCode::BadRequest;

  std::string bundle = CollectTrustedRoots();
  // An empty bundle leaves no roots to trust, so the request answers NotFound.
  if (bundle.empty()) return Http::ResponseCode::NotFound;

  const std::string host = UnbracketedHost(target->address.address);
  Http::Cluster cluster = MakeCluster(target->address, target->http1,
                                      TrustContext(mTlsParameters, TrustedCa(Http::InlineString{bundle}, host)));

  // Named by the path up to and including the '/' after the port; only the
  // name differs from the "tmp" cluster.
  Http::Cluster named = cluster;
  // query.uri.size() - path.size() is the index of the '/' after the port, and + 1 includes it.
  // For example, a uri of the prefix plus "1/h/443/x" leaves path "/x" and names the cluster the
  // prefix plus "1/h/443/".
  named.name = query.uri.substr(0, query.uri.size() - path.size() + 1);

  // The Ref and the publisher are copied into the task, so both stay alive until it runs on the
  // serial queue.
  Ombrix::Ref<Http::ProxyConfiguration> configuration = *mDefaultConfiguration;
  std::shared_ptr<const ExtRouterPublisher> publisher = mPublisher;
  mSerialQueue->Enqueue([configuration, named = std::move(named), publisher] {
    AddClusterAndRoute(*configuration, named, *publisher);
  });
  // This request is served by the "tmp" cluster at once, while the named copy is added later by
  // the queued task.
  return cluster;
}

// Runs on the serial queue. It builds a route that matches the cluster's name, rewrites the prefix
// to "/" and points the ext_router filter at the cluster. It adds the cluster, then adds the route
// to each sidecar whose address family is bound, then publishes through update and logs the
// result.
void ExtRouterServer::AddClusterAndRoute(Http::ProxyConfiguration& defaultConfiguration,
                                         const Http::Cluster& cluster, const ExtRouterPublisher& publisher) {
  using Ombrix::Logging::kTrivia;
  Ombrix::Ref<Ombrix::Logging::Logger> logger;
  Ombrix::Logging::CreateLogger(Ombrix::Logging::sDefaultLogger, "ext_router:external-corrib", logger);
  OMBRIX_LOG(*logger, kTrivia, "+Add cluster and route \"%1\"", cluster.name);

  Http::ClusterSourcePerRouteConfig extRouter;
  extRouter.cluster = cluster.name;
  Http::PerFilterConfig perFilterConfig;
  perFilterConfig.ext_router = std::move(extRouter);
  const Http::Route route = ADS::MakeExtRouterClusterRoute(Http::RouteMatch(cluster.name, false),
                                                           ADS::PrefixRewrite{"/"}, std::move(perFilterConfig));

  // A second resolve of the same target finds both in place; that is fine.
  defaultConfiguration.AddCluster(cluster);
  if (publisher.isIPv4Bound()) {
    defaultConfiguration.AddRoute(ADS::kSidecarV4, Http::ConnectionSourceType::LOCAL, ADS::kLocalServiceHost, route);
  }
  if (publisher.isIPv6Bound()) {
    defaultConfiguration.AddRoute(ADS::kSidecarV6, Http::ConnectionSourceType::LOCAL, ADS::kLocalServiceHost, route);
  }

  const ADS::UpdateResult result = publisher.update();
  OMBRIX_LOG(*logger, kTrivia, "-Add cluster and route {%1, \"%2\"}", result.code, result.message);
}

}  // namespace QuillProxy
