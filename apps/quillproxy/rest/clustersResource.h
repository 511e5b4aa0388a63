// The clusters resource of the REST configuration API.
#pragma once

#include "apps/quillproxy/rest/quillCtlHandler.h"

namespace QuillProxy {
namespace Rest {

// GET "/quillproxy/config/clusters/" + name: "all" answers every cluster of
// the active configuration, another name that cluster or 404. Inline private
// keys are never shown.
void ClustersGetHandler(const RestCall& call);

}  // namespace Rest
}  // namespace QuillProxy
