// How the REST resources answer a change the gate refused (see
// ads/changeGate.h): 400 with a result code and a message naming the field
// and the rule it breaks, logged with the client's text made safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/quillproxy/ads/changeGate.h"
#include "apps/quillproxy/rest/quillCtlHandler.h"

namespace QuillProxy {
namespace Rest {

// True when the verdict holds no refusal; otherwise answers it with code and
// returns false. Code 2 is for query values, code 12 for bodies. A check
// whose regular expressions took RE2 longer than their bound allows for is
// logged: the machine is busier, or slower, than the bound assumes.
bool PassesGate(const RestCall& call, std::string_view tag, const ADS::GateVerdict& verdict,
                RestResult code = kInvalidJson);

// Where a change to the chain's virtual hosts or routes lands, for the gate.
ADS::ChangePlace GatePlace(const RestCall& call, const std::string& listener, Ombrix::Http::ConnectionSourceType type);

}  // namespace Rest
}  // namespace QuillProxy
