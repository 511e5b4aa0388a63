#include "apps/quillproxy/rest/listenersResource.h"

#include <string>

#include "apps/quillproxy/rest/json/listenerJson.h"

namespace QuillProxy {
namespace Rest {

using Ombrix::Logging::kError;

namespace {

constexpr char kAllName[] = "all";

}  // namespace

void ReadListeners(const RestCall& call) {
  const Ombrix::Logging::Logger& logger = call.handler.GetLogger();
  const std::optional<std::string> name = GetResourceName(call.request, call.prefix);
  if (!name || name->empty()) {
    OMBRIX_LOG(logger, kError, "[Quillproxy listeners REST GET Handler] Listener name is empty.");
    SendRestError(call.response, kInvalidUri);
    return;
  }
  const Ombrix::Ref<Ombrix::Http::ProxyConfiguration> active = call.ads.GetActiveConfiguration();
  if (*name == kAllName) {
    const Ombrix::Http::ListenerMap listeners = active ? active->GetListeners() : Ombrix::Http::ListenerMap();
    if (listeners.empty()) {
      OMBRIX_LOG(logger, kError, "[Quillproxy listeners REST GET Handler] No listeners found.");
    }
    SendJsonBody(call.response, Json::WriteJson(Json::PrivateKeys::kLeaveOutInline, [&](Json::JsonWriter& writer) {
                   writer.StartObject();
                   Json::ListenersToJson(writer, listeners);
                   writer.EndObject();
                 }));
    return;
  }
  const Ombrix::Http::Listener listener = active ? active->GetListener(*name) : Ombrix::Http::Listener();
  if (listener.IsEmpty()) {
    OMBRIX_LOG(logger, kError, "[Quillproxy listeners REST GET Handler] Listener %1 not found.", *name);
    call.response.SetStatus(ResponseCode::NotFound);
    return;
  }
  SendJsonBody(call.response, Json::WriteJson(Json::PrivateKeys::kLeaveOutInline,
                                              [&](Json::JsonWriter& writer) { Json::ListenerToJson(writer, listener); }));
}

}  // namespace Rest
}  // namespace QuillProxy
