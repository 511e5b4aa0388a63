#include "apps/quillproxy/rest/configurationResources.h"
#include "apps/quillproxy/rest/resourceChecks.h"

namespace QuillProxy {
namespace Rest {

void VirtualHostsPutHandler(const RestCall& call) { SendRestError(call.response, kInvalidJson); }
void RoutesPutHandler(const RestCall& call) { SendRestError(call.response, kInvalidJson); }
std::optional<std::vector<std::string>> ReadRouteMatchTexts(const RestCall&, std::string_view) { return std::nullopt; }

}  // namespace Rest
}  // namespace QuillProxy
