/*
 * Answers GET for clusters from the active configuration that ADS holds. "all" writes every
 * cluster inside one JSON object; any other name writes that one cluster or sets 404. Both writers
 * leave out inline private keys.
 */
#include "apps/quillproxy/rest/clustersResource.h"

#include <string>

#include "apps/quillproxy/rest/json/clustersJson.h"

namespace QuillProxy {
namespace Rest {

namespace {

constexpr char kGetTag[] = "[Quillproxy clusters REST GET Handler]";

}  // namespace

void ClustersGetHandler(const RestCall& call) {
  const Ombrix::Logging::Logger& logger = call.handler.GetLogger();
  const auto name = GetResourceName(call.request, call.prefix);
  // A missing name and an empty one both answer kInvalidUri.
  if (!name || name->empty()) {
    OMBRIX_LOG(logger, Ombrix::Logging::kError, "%1 Cluster name is empty.", kGetTag);
    SendRestError(call.response, kInvalidUri);
    return;
  }
  const auto configuration = call.ads.GetActiveConfiguration();
  if (*name == "all") {
    // Without an active configuration, "all" answers an empty object rather than an error.
    const Ombrix::Http::ClusterMap clusters =
        configuration ? configuration->GetClusters() : Ombrix::Http::ClusterMap{};
    if (clusters.empty()) {
      OMBRIX_LOG(logger, Ombrix::Logging::kInfo, "%1 No clusters found.", kGetTag);
    }
    SendJsonBody(call.response, Json::WriteJson(Json::PrivateKeys::kLeaveOutInline, [&](Json::JsonWriter& writer) {
                   writer.StartObject();
                   Json::ClustersToJson(writer, clusters);
                   writer.EndObject();
                 }));
    return;
  }
  const Ombrix::Http::Cluster cluster = configuration ? configuration->GetCluster(*name) : Ombrix::Http::Cluster{};
  // This check takes an empty name as not found; a missing configuration also reaches it, through
  // the default Cluster.
  if (cluster.name.empty()) {
    OMBRIX_LOG(logger, Ombrix::Logging::kError, "%1 Cluster %2 not found.", kGetTag, *name);
    call.response.SetStatus(ResponseCode::NotFound);
    return;
  }
  SendJsonBody(call.response, Json::WriteJson(Json::PrivateKeys::kLeaveOutInline,
                                              [&](Json::JsonWriter& writer) { Json::ClusterToJson(writer, cluster); }));
}

}  // namespace Rest
}  // namespace QuillProxy
