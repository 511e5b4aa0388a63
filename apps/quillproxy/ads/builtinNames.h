// Names and texts of the built-in Envoy configuration, shared by the
// builders, the merge, the translation and the REST codec.
#pragma once

#include "ombrix/http/listenerRecords.h"

namespace QuillProxy {
namespace ADS {

// Listeners.
inline constexpr char kEdgeHttpV4[] = "edge_http_v4";
inline constexpr char kEdgeHttpV6[] = "edge_http_v6";
inline constexpr char kEdgeHttpsV4[] = "edge_https_v4";
inline constexpr char kEdgeHttpsV6[] = "edge_https_v6";
inline constexpr char kSidecarV4[] = "sidecar_v4";
inline constexpr char kSidecarV6[] = "sidecar_v6";
inline constexpr char kLegacy8084HttpsV4[] = "edge_qex_8084_https_v4";
inline constexpr char kLegacy8084HttpsV6[] = "edge_qex_8084_https_v6";
inline constexpr char kLegacy9087HttpsV4[] = "edge_qex_9087_https_v4";
inline constexpr char kLegacy9087HttpsV6[] = "edge_qex_9087_https_v6";
inline constexpr char kLegacy9084HttpV4[] = "edge_qex_9084_http_v4";
inline constexpr char kLegacy9084HttpV6[] = "edge_qex_9084_http_v6";

// Clusters.
inline constexpr char kRestClusterName[] = "/quillproxy/rest/";
inline constexpr char kAutoExpireClusterName[] = "Auto-Expire-Cluster";
inline constexpr char kLegacyCluster8086[] = "legacy-qex-cluster-8086";
inline constexpr char kLegacyCluster9085[] = "legacy-qex-cluster-9085";

// The one virtual host of every built-in connection manager.
inline constexpr char kLocalServiceHost[] = "local_service";

// Network filters.
inline constexpr auto& kHttpConnectionManagerFilter = Ombrix::Http::kHttpConnectionManagerFilterName;
inline constexpr char kKorvanNetworkFilter[] = "envoy.filters.network.korvan";
inline constexpr char kThrottlerNetworkFilter[] = "envoy.filters.network.throttler";
inline constexpr char kSniClusterFilter[] = "envoy.filters.network.sni_cluster";

// HTTP filters.
inline constexpr char kRouterFilter[] = "envoy.filters.http.router";
inline constexpr char kKorvanHttpFilter[] = "envoy.filters.http.korvan";
inline constexpr char kThrottlerHttpFilter[] = "envoy.filters.http.throttler";
inline constexpr char kSmartCardFilter[] = "envoy.filters.http.smart_card";
inline constexpr char kExtClusterFilter[] = "envoy.filters.http.ext_cluster";
inline constexpr char kExtRouterFilter[] = "envoy.filters.http.ext_router";
inline constexpr char kExpirableRoutesFilter[] = "envoy.filters.http.expirable_routes";
inline constexpr char kDynamicForwardProxyFilter[] = "envoy.filters.http.dynamic_forward_proxy";

// Listener filters.
inline constexpr char kTlsInspectorFilter[] = "envoy.filters.listener.tls_inspector";

// Request headers that carry the upstream cluster's name.
inline constexpr char kExtRouterClusterHeader[] = "x-envoy-ext-router-cluster";
inline constexpr char kExtClusterHeader[] = "x-envoy-ext-cluster";
inline constexpr char kTicketHeader[] = "x-korvan_ticket_name";
// Added to the routes the sidecar mirrors: the upstream was reached over HTTPS.
inline constexpr char kForwardedProtoHeader[] = "x-forwarded-proto";

// Path prefixes of the external router.
inline constexpr char kExternalCorribPrefix[] = "/external-corrib/http";
inline constexpr char kExternalOsPrefix[] = "/external-os/http";
inline constexpr char kExternalTpPrefix[] = "/external-tp/http";

inline constexpr char kCaBundleFile[] = "/etc/pki/tls/certs/ca-bundle.crt";

// The file access log of every connection manager.
inline constexpr char kAccessLogPath[] = "/dev/stdout";
inline constexpr char kAccessLogFormat[] =
    "%START_TIME% %REQ(:METHOD)% %REQ(X-ENVOY-ORIGINAL-PATH?:PATH)% %PROTOCOL% %RESPONSE_CODE% "
    "%RESPONSE_CODE_DETAILS% %RESPONSE_FLAGS% %BYTES_RECEIVED% %BYTES_SENT% %DURATION% "
    "%RESP(X-ENVOY-UPSTREAM-SERVICE-TIME)% %RESPONSE_TX_DURATION% %DOWNSTREAM_REMOTE_ADDRESS% "
    "%DOWNSTREAM_LOCAL_ADDRESS% %UPSTREAM_LOCAL_ADDRESS% %UPSTREAM_HOST%\n";

}  // namespace ADS
}  // namespace QuillProxy
