// The clusters resource's writers and the cluster texts the lookups answer.
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "apps/quillproxy/ads/changeGate.h"
#include "apps/quillproxy/rest/changeGateReply.h"
#include "apps/quillproxy/rest/builtinItemChecks.h"
#include "apps/quillproxy/rest/configurationResources.h"
#include "apps/quillproxy/rest/json/clustersJson.h"
#include "apps/quillproxy/rest/resourceChecks.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {
namespace Rest {

using namespace Ombrix::Http;
using Ombrix::Logging::kError;

namespace {

constexpr char kClustersPutTag[] = "[Quillproxy clusters REST PUT Handler]";
constexpr char kAllName[] = "all";

// A cluster PUT back as a GET answered it lacks its inline private keys:
// they are taken from the stored cluster of the same name and chain. False
// after the refusal is answered.
bool KeepStoredKeys(const RestCall& call, const ProxyConfiguration& active, Cluster& cluster) {
  std::string missing;
  if (Json::KeepStoredPrivateKeys(cluster, active.GetCluster(cluster.name), missing)) {
    return true;
  }
  OMBRIX_LOG(call.handler.GetLogger(), kError, "%1 Cluster %2: %3 is missing and no stored key has its chain.",
             kClustersPutTag, Ombrix::StringUtil::LogSafe(cluster.name), missing);
  SendCodeMessage(call.response, ResponseCode::BadRequest, kInvalidJson, "Invalid json: " + missing + " is missing");
  return false;
}

// Whether incoming says what the stored cluster says, as records or as the
// JSON the file keeps (private keys included): a GET answer sent back.
bool SameAsStored(const Cluster& stored, const Cluster& incoming) {
  const auto fileJson = [](const Cluster& cluster) {
    return Json::WriteJson(Json::PrivateKeys::kWrite,
                           [&](Json::JsonWriter& writer) { Json::ClusterToJson(writer, cluster); });
  };
  return stored == incoming || fileJson(stored) == fileJson(incoming);
}

// The first incoming cluster whose name the active configuration holds with
// other content: adding it would keep the stored one and change nothing.
std::optional<std::string> ChangesStoredCluster(const ProxyConfiguration& active, const ClusterMap& incoming) {
  const std::shared_ptr<const ClusterMap> stored = active.ClustersSnapshot();
  for (const auto& [name, cluster] : incoming) {
    const auto found = stored->find(name);
    if (found != stored->end() && !SameAsStored(found->second, cluster)) {
      return name;
    }
  }
  return std::nullopt;
}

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
  ConfigurationOwner& controller = ControllerOf(call);
  ProxyConfiguration& active = *controller.GetActiveConfiguration();
  ClusterMap clusters;
  if (name != kAllName) {
    Cluster cluster = Json::ClusterDefaults();
    if (!Json::ClusterFromJson(&logger, document, cluster)) {
      OMBRIX_LOG(logger, kError, "%1 Invalid clusters content.", kClustersPutTag);
      return SendRestError(call.response, kInvalidJson);
    }
    clusters.emplace(cluster.name, std::move(cluster));
  } else if (!Json::ClustersFromJson(&logger, document, clusters)) {
    OMBRIX_LOG(logger, kError, "%1 Invalid clusters content.", kClustersPutTag);
    return SendRestError(call.response, kInvalidJson);
  }
  // The built-in clusters win the merge: one sent with other content would
  // never reach Envoy. Sent as they are (a GET sent back), they stay the
  // built-in records.
  if (const std::optional<std::string> reason = AltersBuiltinCluster(controller, clusters)) {
    return RefuseOperation(call, kClustersPutTag, *reason);
  }
  for (auto it = clusters.begin(); it != clusters.end();) {
    it = RemovesBuiltinCluster(controller, {it->first}) ? clusters.erase(it) : std::next(it);
  }
  for (auto& entry : clusters) {
    if (!KeepStoredKeys(call, active, entry.second)) {
      return;
    }
  }
  const bool replace = IsReplaceSet(query);
  // A 409 would say the change stays in the model; this one changes nothing.
  if (const std::optional<std::string> changed = replace ? std::nullopt : ChangesStoredCluster(active, clusters)) {
    return RefuseOperation(call, kClustersPutTag,
                           "cluster " + *changed + " exists with other content; replace=true replaces it");
  }
  if (!PassesGate(call, kClustersPutTag,
                  name == kAllName ? ADS::CheckClusters(clusters)
                                   : (clusters.empty() ? ADS::GateVerdict{} : ADS::CheckCluster(clusters.begin()->second)))) {
    return;
  }
  // One cluster or all: without replace only new names are added, and the
  // stored ones they name are the same (checked above).
  active.AddClusters(std::move(clusters), replace);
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
