/*
 * Turns a gate verdict into the REST answer, and builds the place where a change lands for the
 * gate. PassesGate logs a slow regular expression check as a warning whether or not the verdict
 * refused the change, then answers a refusal as 400. GatePlace pairs the listener with the chain's
 * built-in virtual hosts.
 */
#include "apps/quillproxy/rest/changeGateReply.h"

#include <chrono>

#include "apps/quillproxy/ads/regexCost.h"
#include "apps/quillproxy/rest/builtinItemChecks.h"
#include "apps/quillproxy/rest/resourceChecks.h"
#include "ombrix/stringUtil.h"

namespace QuillProxy {
namespace Rest {

bool PassesGate(const RestCall& call, std::string_view tag, const ADS::GateVerdict& verdict, RestResult code) {
  // The time warning only reports; a verdict without a refusal still passes after it.
  if (verdict.regexTime > ADS::kMaxChangeRegexCostTime) {
    OMBRIX_LOG(call.handler.GetLogger(), Ombrix::Logging::kWarning,
               "%1 Checking the change's regular expressions took RE2 %2 ms, over the %3 ms their bound is set for",
               tag, std::chrono::duration_cast<std::chrono::milliseconds>(verdict.regexTime).count(),
               ADS::kMaxChangeRegexCostTime.count());
  }
  const std::optional<std::string>& refusal = verdict.refusal;
  if (!refusal) {
    return true;
  }
  OMBRIX_LOG(call.handler.GetLogger(), Ombrix::Logging::kError, "%1 Refused, Envoy would not take it: %2", tag,
             Ombrix::StringUtil::LogSafe(*refusal));
  // The client gets the refusal as written, after the result code's own message; only the log line
  // goes through LogSafe.
  SendCodeMessage(call.response, ResponseCode::BadRequest, code, RestResultMessages().at(code) + ": " + *refusal);
  return false;
}

ADS::ChangePlace GatePlace(const RestCall& call, const std::string& listener, Ombrix::Http::ConnectionSourceType type) {
  return ADS::ChangePlace{listener, BuiltinHosts(ControllerOf(call), listener, type)};
}

}  // namespace Rest
}  // namespace QuillProxy
