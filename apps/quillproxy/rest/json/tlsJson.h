// The JSON form of TLS settings (upstream, downstream, common, parameters,
// certificates, validation, data sources) and of cluster templates.
#pragma once

#include <string>
#include <vector>

#include "apps/quillproxy/rest/json/jsonConventions.h"
#include "ombrix/http/basicRecords.h"
#include "ombrix/http/routeRecords.h"

namespace QuillProxy {
namespace Json {

// An sni past 255 bytes is refused (the proxy's limit).
bool UpstreamTlsContextFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::UpstreamTlsContext& out);
// The members only, into an object the caller opened.
void UpstreamTlsContextToJson(JsonWriter& writer, const Ombrix::Http::UpstreamTlsContext& context);
bool DownstreamTlsContextFromJson(const Logger* logger, const JsonValue& json,
                                  Ombrix::Http::DownstreamTlsContext& out);

bool CommonTlsContextFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::CommonTlsContext& out);
// Leaves out inline private keys when the writer says so.
void CommonTlsContextToJson(JsonWriter& writer, const Ombrix::Http::CommonTlsContext& context);

// "cypher_suites" is read as "cipher_suites".
bool TlsParametersFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::TlsParameters& out);
void TlsParametersToJson(JsonWriter& writer, const Ombrix::Http::TlsParameters& parameters);

// The first failed element fails the array.
bool TlsCertificatesFromJson(const Logger* logger, const JsonValue& json,
                             std::vector<Ombrix::Http::TlsCertificate>& out);
bool TlsCertificateFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::TlsCertificate& out);

// Hashes outside 64..95 bytes are refused (the proxy's limits).
bool CertificateValidationContextFromJson(const Logger* logger, const JsonValue& json,
                                          Ombrix::Http::CertificateValidationContext& out);
void CertificateValidationContextToJson(JsonWriter& writer,
                                        const Ombrix::Http::CertificateValidationContext& context);

// {"inline_string": text} or {"filename": text}; any other key fails.
bool DataSourceFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::DataSource& out);
void DataSourceToJson(JsonWriter& writer, const Ombrix::Http::DataSource& source);

// Exactly one of "socket_info" and "pipe_info"; a pipe template keeps no TLS
// and no HTTP/2 options.
bool ClusterTemplateFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::ClusterTemplate& out);
void ClusterTemplateToJson(JsonWriter& writer, const Ombrix::Http::ClusterTemplate& clusterTemplate);
bool SocketInfoFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::SocketInfo& out);
bool PipeInfoFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::PipeInfo& out);
// At most one validation source; an empty trusted_ca fails.
bool TlsContextTemplateFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::TlsContextTemplate& out);
void TlsContextTemplateToJson(JsonWriter& writer, const Ombrix::Http::TlsContextTemplate& context);

}  // namespace Json
}  // namespace QuillProxy
