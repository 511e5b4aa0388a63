// The records that clusters and listeners share as xDS v3 messages:
// addresses, TLS contexts, protocol options and the DNS cache. Each function
// fills a fresh message from its record and sets only what the record holds.
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "apps/quillproxy/ads/wireWriter.h"
#include "envoy/config/core/v3/address.pb.h"
#include "envoy/config/core/v3/protocol.pb.h"
#include "envoy/extensions/common/dynamic_forward_proxy/v3/dns_cache.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/common.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "ombrix/http/basicRecords.h"
#include "ombrix/http/clusterRecords.h"

namespace QuillProxy {
namespace ADS {

namespace xds {
using Address = envoy::config::core::v3::Address;
using CommonTlsContext = envoy::extensions::transport_sockets::tls::v3::CommonTlsContext;
using DnsCacheConfig = envoy::extensions::common::dynamic_forward_proxy::v3::DnsCacheConfig;
using DownstreamTlsContext = envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext;
using Http1ProtocolOptions = envoy::config::core::v3::Http1ProtocolOptions;
using Http2ProtocolOptions = envoy::config::core::v3::Http2ProtocolOptions;
using HttpProtocolOptions = envoy::config::core::v3::HttpProtocolOptions;
using TlsParameters = envoy::extensions::transport_sockets::tls::v3::TlsParameters;
using UpstreamTlsContext = envoy::extensions::transport_sockets::tls::v3::UpstreamTlsContext;
// The resources of a discovery response.
using Resources = google::protobuf::RepeatedPtrField<google::protobuf::Any>;
}  // namespace xds

inline constexpr char kTlsTransportSocket[] = "envoy.transport_sockets.tls";

xds::Address AddressToXds(const Ombrix::Http::Address& address);
xds::UpstreamTlsContext UpstreamTlsContextToXds(const Ombrix::Http::UpstreamTlsContext& context);
xds::DownstreamTlsContext DownstreamTlsContextToXds(const Ombrix::Http::DownstreamTlsContext& context);
xds::CommonTlsContext CommonTlsContextToXds(const Ombrix::Http::CommonTlsContext& context);
xds::TlsParameters TlsParametersToXds(const Ombrix::Http::TlsParameters& parameters);
xds::HttpProtocolOptions HttpProtocolOptionsToXds(const Ombrix::Http::HttpProtocolOptions& options);
xds::Http1ProtocolOptions Http1ProtocolOptionsToXds(const Ombrix::Http::Http1ProtocolOptions& options);
xds::Http2ProtocolOptions Http2ProtocolOptionsToXds(const Ombrix::Http::Http2ProtocolOptions& options);
xds::DnsCacheConfig DnsCacheConfigToXds(const Ombrix::Http::DnsCacheConfig& config);

// The same, filling a fresh message in place, so that a whole resource can
// be built on one arena.
void FillAddress(const Ombrix::Http::Address& address, xds::Address* out);
void FillUpstreamTlsContext(const Ombrix::Http::UpstreamTlsContext& context, xds::UpstreamTlsContext* out);
void FillDownstreamTlsContext(const Ombrix::Http::DownstreamTlsContext& context, xds::DownstreamTlsContext* out);
void FillTlsParameters(const Ombrix::Http::TlsParameters& parameters, xds::TlsParameters* out);
void FillHttpProtocolOptions(const Ombrix::Http::HttpProtocolOptions& options, xds::HttpProtocolOptions* out);
void FillHttp1ProtocolOptions(const Ombrix::Http::Http1ProtocolOptions& options, xds::Http1ProtocolOptions* out);
void FillHttp2ProtocolOptions(const Ombrix::Http::Http2ProtocolOptions& options, xds::Http2ProtocolOptions* out);
void FillDnsCacheConfig(const Ombrix::Http::DnsCacheConfig& config, xds::DnsCacheConfig* out);

// The Address message's bytes, as FillAddress fills it.
void AppendAddress(const Ombrix::Http::Address& address, WireWriter& out);

}  // namespace ADS
}  // namespace QuillProxy
