// The JSON form of clusters: the REST form, which is read back (REST
// answers, the persisted file), and the proxy's own form, only written.
#pragma once

#include <vector>

#include "apps/quillproxy/rest/json/jsonConventions.h"
#include "ombrix/http/clusterRecords.h"

namespace QuillProxy {
namespace Json {

// What every cluster starts from before it is read: type STATIC,
// connect_timeout 120 s, the rest unset.
Ombrix::Http::Cluster ClusterDefaults();

// Reads over a cluster prepared by ClusterDefaults, then finishes it: the
// name is required, the load assignment takes the cluster's name and the
// protocol options are always set. Values the proxy refuses (a timeout of
// 0, a DNS refresh of 1 ms or less, a host name in a STATIC cluster) fail.
bool ClusterFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::Cluster& out);
// GET answers leave inline private keys out, so a cluster sent back as it
// was answered has certificate chains without keys. Each such chain takes
// the key the stored cluster holds for the same chain. False when a chain
// finds none; missingMember then names the member, as
// "tls_context.common_tls_context.tls_certificates[i].private_key".
bool KeepStoredPrivateKeys(Ombrix::Http::Cluster& incoming, const Ombrix::Http::Cluster& stored,
                           std::string& missingMember);
// The "clusters" member of a request document.
bool ClustersFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::ClusterMap& out);
// Each element into the map under its name; a repeated name keeps the first.
// The first failed element fails the array.
bool ClusterArrayFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::ClusterMap& out);

// Addresses, each into a locality of its own.
bool EndpointsFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::LoadAssignment& out);
bool CircuitBreakersFromJson(const Logger* logger, const JsonValue& json,
                             std::vector<Ombrix::Http::Thresholds>& out);
bool ThresholdsArrayFromJson(const Logger* logger, const JsonValue& json,
                             std::vector<Ombrix::Http::Thresholds>& out);
bool ThresholdsFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::Thresholds& out);
bool HttpProtocolOptionsFromJson(const Logger* logger, const JsonValue& json,
                                 Ombrix::Http::HttpProtocolOptions& out);

// Which written form: the codec's own, or the proxy's v3 JSON shape.
enum class ClusterForm { kRest, kEnvoy };

void ClusterToJson(JsonWriter& writer, const Ombrix::Http::Cluster& cluster);
// "clusters": [...] in map order, inside an object the caller opened.
void ClustersToJson(JsonWriter& writer, const Ombrix::Http::ClusterMap& clusters);
void EnvoyClusterToJson(JsonWriter& writer, const Ombrix::Http::Cluster& cluster);
void CircuitBreakersToJson(JsonWriter& writer, const std::vector<Ombrix::Http::Thresholds>& thresholds);
// idle_timeout as an integer (REST) or a seconds string (the proxy's form).
void HttpProtocolOptionsToJson(JsonWriter& writer, const Ombrix::Http::HttpProtocolOptions& options, ClusterForm form);

}  // namespace Json
}  // namespace QuillProxy
