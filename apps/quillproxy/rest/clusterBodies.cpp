// The clusters resource's writers and the cluster texts the lookups answer.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "apps/quillproxy/ads/changeGate.h"
#include "apps/quillproxy/rest/changeGateReply.h"
#include "apps/quillproxy/rest/configurationResources.h"
#include "apps/quillproxy/rest/json/clustersJson.h"
#include "apps/quillproxy/rest/resourceChecks.h"

namespace QuillProxy {
namespace Rest {

using namespace Ombrix::Http;
using Ombrix::Logging::kError;

namespace {

constexpr char kClustersPutTag[] = "[Quillproxy clusters REST PUT Handler]";
constexpr char kAllName[] = "all";

}  // namespace

void ClustersPutHandler(const RestCall& call) {
  const Logger& logger = call.handler.GetLogger();
  const std::string name = ResourceName(call);
  const std::optional<QueryParams> query = GetQueryParams(call.request);
  if (name.empty()) {
    return BadUrl(call, kClustersPutTag, "Bad URL.");
  }
  if (!query) {
    return BadUrl(call, "[Quillproxy clisters REST PUT Handler]", "Bad URL.");
  }
  rapidjson::Document document;
  if (!ReadObjectBody(call, kClustersPutTag, document)) {
    return SendRestError(call.response, kInvalidJson);
  }
  ProxyConfiguration& active = *ControllerOf(call).GetActiveConfiguration();
  if (name != kAllName) {
    Cluster cluster = Json::ClusterDefaults();
    if (!Json::ClusterFromJson(&logger, document, cluster)) {
      OMBRIX_LOG(logger, kError, "%1 Invalid clusters content.", kClustersPutTag);
      return SendRestError(call.response, kInvalidJson);
    }
    if (!PassesGate(call, kClustersPutTag, ADS::CheckCluster(cluster))) {
      return;
    }
    active.AddCluster(std::move(cluster));
  } else {
    ClusterMap clusters;
    if (!Json::ClustersFromJson(&logger, document, clusters)) {
      OMBRIX_LOG(logger, kError, "%1 Invalid clusters content.", kClustersPutTag);
      return SendRestError(call.response, kInvalidJson);
    }
    if (!PassesGate(call, kClustersPutTag, ADS::CheckClusters(clusters))) {
      return;
    }
    active.AddClusters(std::move(clusters), IsReplaceSet(query));
  }
  call.handler.CommitAndReply(call, std::string(kClustersPutTag) + " ");
}

std::optional<std::vector<std::string>> ReadClusterNames(const RestCall& call, std::string_view tag) {
  rapidjson::Document document;
  ClusterMap clusters;
  if (!ReadBody(call, tag, document) || !Json::ClustersFromJson(&call.handler.GetLogger(), document, clusters)) {
    OMBRIX_LOG(call.handler.GetLogger(), kError, "%1 Invalid json received.", tag);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& entry : clusters) {
    names.push_back(entry.first);
  }
  return names;
}

std::string EnvoyClusterText(const Cluster& cluster) {
  // Read by the proxy's own filters, which need a ticket's keys.
  return Json::WriteJson(Json::PrivateKeys::kWrite,
                         [&](Json::JsonWriter& writer) { Json::EnvoyClusterToJson(writer, cluster); });
}

}  // namespace Rest
}  // namespace QuillProxy
