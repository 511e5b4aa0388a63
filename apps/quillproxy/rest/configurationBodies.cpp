// The resources that read a JSON body or answer with one.
#include "apps/quillproxy/rest/configurationResources.h"
#include "apps/quillproxy/rest/resourceChecks.h"

namespace QuillProxy {
namespace Rest {

// Each writer here answers kInvalidJson whatever the call holds, without reading the body.
void ClustersPutHandler(const RestCall& call) { SendRestError(call.response, kInvalidJson); }
void VirtualHostsPutHandler(const RestCall& call) { SendRestError(call.response, kInvalidJson); }
void RoutesPutHandler(const RestCall& call) { SendRestError(call.response, kInvalidJson); }
// A nullopt here makes the "list" deletes answer kInvalidJson.
std::optional<std::vector<std::string>> ReadClusterNames(const RestCall&, std::string_view) { return std::nullopt; }
std::optional<std::vector<std::string>> ReadRouteMatchTexts(const RestCall&, std::string_view) { return std::nullopt; }
// Answers a JSON object that holds only the cluster's name; TicketGetHandler and
// ExtRouterGetCluster send it as their body.
std::string EnvoyClusterText(const Ombrix::Http::Cluster& cluster) { return "{\"name\":\"" + cluster.name + "\"}"; }

}  // namespace Rest
}  // namespace QuillProxy
