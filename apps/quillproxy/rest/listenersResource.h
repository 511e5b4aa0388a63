// The listeners resource: reads the listeners of the active configuration.
#pragma once

#include "apps/quillproxy/rest/quillCtlHandler.h"

namespace QuillProxy {
namespace Rest {

// GET of one listener by name, or of "all" as {"listeners": [...]}. Inline
// private keys are never part of the answer.
void ReadListeners(const RestCall& call);

}  // namespace Rest
}  // namespace QuillProxy
