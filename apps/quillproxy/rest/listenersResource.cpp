/*
 * Serves GET of listeners from the active configuration, with the routes held back at the moment
 * taken out of each listener before it is written as JSON. A name of "all" returns every listener
 * in one object. Any other name returns that listener alone, or 404 when the listener read is
 * empty after held-back routes are left out. A missing active configuration is treated as one with
 * no listeners.
 */
#include "apps/quillproxy/rest/listenersResource.h"

#include <string>

#include "apps/quillproxy/rest/configurationOwner.h"
#include "apps/quillproxy/rest/json/listenerJson.h"

namespace QuillProxy {
namespace Rest {

using Ombrix::Logging::kError;

namespace {

constexpr char kAllName[] = "all";

// What is held back now: GET shows the active configuration without the
// held-back routes, as Envoy gets it.
std::shared_ptr<const ADS::HeldBackRoutes::Held> HeldBackOf(const RestCall& call) {
  // When the ADS is not a ConfigurationOwner, or it has no held-back routes, an empty Held is
  // returned, so the LeaveOut calls below always have an object to act on.
  const auto* owner = dynamic_cast<const ConfigurationOwner*>(&call.ads);
  const std::shared_ptr<const ADS::HeldBackRoutes> routes = owner != nullptr ? owner->GetHeldBackRoutes() : nullptr;
  return routes ? routes->Current() : std::make_shared<const ADS::HeldBackRoutes::Held>();
}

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
    // The map is a local value, so LeaveOut edits these copies and the active configuration keeps
    // its held-back routes.
    Ombrix::Http::ListenerMap listeners = active ? active->GetListeners() : Ombrix::Http::ListenerMap();
    const std::shared_ptr<const ADS::HeldBackRoutes::Held> heldBack = HeldBackOf(call);
    for (auto& [listenerName, listener] : listeners) {
      heldBack->LeaveOut(listener);
    }
    // An empty result is only logged; the reply is still a JSON body with no listeners in it.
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
  // A local copy, as for "all", so LeaveOut does not touch the active configuration.
  Ombrix::Http::Listener listener = active ? active->GetListener(*name) : Ombrix::Http::Listener();
  HeldBackOf(call)->LeaveOut(listener);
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
