/*
 * Converts a proxy configuration to JSON text and back. The text is one object whose
 * "proxy_configuration" member holds the listener and cluster JSON produced by the codec.
 * ConfigurationToText writes the listeners, and the clusters when there are any, with inline
 * private keys included. TextToConfiguration first parses the "listeners" and "clusters" members
 * into local maps. It builds a new configuration only after both reads succeed, and any failure
 * gives an empty reference. Log lines carry one tag for saving and another for loading.
 */
#include "apps/quillproxy/rest/configurationFile.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "apps/quillproxy/rest/json/clustersJson.h"
#include "apps/quillproxy/rest/json/jsonConventions.h"
#include "apps/quillproxy/rest/json/listenerJson.h"

namespace QuillProxy {
namespace Rest {

using Ombrix::Logging::kError;

namespace {

// Prefixes for the log lines of the saving and loading directions.
constexpr char kSaveTag[] = "[Quillproxy ConfigurationToFile REST]";
constexpr char kLoadTag[] = "[Quillproxy FileToConfiguration REST]";

}  // namespace

std::optional<std::string> ConfigurationToText(const Ombrix::Logging::Logger& logger,
                                               const Ombrix::Http::ProxyConfiguration& configuration) {
  // A configuration without listeners is refused rather than saved, because the loader rejects
  // text that has no listeners member.
  const Ombrix::Http::ListenerMap listeners = configuration.GetListeners();
  if (listeners.empty()) {
    OMBRIX_LOG(logger, kError, "%1 No listeners found.", kSaveTag);
    return std::nullopt;
  }
  const std::shared_ptr<const Ombrix::Http::ClusterMap> clusters = configuration.ClustersSnapshot();
  rapidjson::StringBuffer buffer;
  // The file is the only copy of inline keys: they are written.
  Json::JsonWriter writer(buffer, Json::PrivateKeys::kWrite);
  writer.StartObject();
  writer.Key("proxy_configuration");
  writer.StartObject();
  Json::ListenersToJson(writer, listeners);
  // Clusters are left out when there are none, and the loader accepts a missing "clusters" member.
  if (!clusters->empty()) {
    Json::ClustersToJson(writer, *clusters);
  }
  writer.EndObject();
  writer.EndObject();
  // Copies by the buffer's size rather than up to a terminator.
  return std::string(buffer.GetString(), buffer.GetSize());
}

Ombrix::Ref<Ombrix::Http::ProxyConfiguration> TextToConfiguration(const Ombrix::Logging::Logger& logger,
                                                                  const std::string& text) {
  // Empty text gives an empty reference without any log line.
  if (text.empty()) {
    return {};
  }
  rapidjson::Document document;
  Json::JsonParseError error;
  if (!Json::ParseJson(text, document, error)) {
    // The reason and where, never the text: it may hold private keys.
    OMBRIX_LOG(logger, kError, "%1 Invalid json received: %2 at offset %3 (%4 bytes)", kLoadTag, error.reason,
               error.offset, text.size());
    return {};
  }
  // Valid JSON whose top level is an array or a scalar is refused here.
  if (!document.IsObject()) {
    OMBRIX_LOG(logger, kError, "%1 Invalid json received: not an object (%2 bytes)", kLoadTag, text.size());
    return {};
  }
  // A repeated member is read again, as in every reader of the codec.
  Ombrix::Http::ListenerMap listeners;
  Ombrix::Http::ClusterMap clusters;
  // Reads one "proxy_configuration" value into the outer maps, and logs and reports false when the
  // value is not an object or when its listeners or clusters do not parse.
  const auto readConfiguration = [&](const rapidjson::Value& configuration) {
    if (!configuration.IsObject()) {
      OMBRIX_LOG(logger, kError, "%1 Invalid proxy_configuration.", kLoadTag);
      return false;
    }
    bool found = false;
    const bool listenersRead = Json::ReadEachMember(configuration, "listeners", found, [&](const rapidjson::Value& json) {
      if (!Json::ListenersFromJson(&logger, json, listeners)) {
        OMBRIX_LOG(logger, kError, "%1 Invalid listeners in proxy_configuration.", kLoadTag);
        return false;
      }
      return true;
    });
    if (!listenersRead) {
      return false;
    }
    // Listeners are required: a proxy_configuration without them fails even though nothing in it
    // was malformed.
    if (!found) {
      OMBRIX_LOG(logger, kError, "%1 Missing listeners in proxy_configuration.", kLoadTag);
      return false;
    }
    // Clusters are optional, since found is not checked after this read.
    return Json::ReadEachMember(configuration, "clusters", found, [&](const rapidjson::Value& json) {
      if (!Json::ClusterArrayFromJson(&logger, json, clusters)) {
        OMBRIX_LOG(logger, kError, "%1 Invalid clusters in proxy_configuration.", kLoadTag);
        return false;
      }
      return true;
    });
  };
  bool found = false;
  if (!Json::ReadEachMember(document, "proxy_configuration", found, readConfiguration)) {
    return {};
  }
  if (!found) {
    OMBRIX_LOG(logger, kError, "%1 proxy_configuration is missing", kLoadTag);
    return {};
  }
  // The configuration is created only after every member has parsed, so a failure part way through
  // never returns a partly filled one.
  Ombrix::Ref<Ombrix::Http::ProxyConfiguration> loaded = Ombrix::Http::ProxyConfiguration::Create();
  loaded->AddListeners(std::move(listeners), true);
  if (!clusters.empty()) {
    loaded->AddClusters(std::move(clusters), true);
  }
  return loaded;
}

}  // namespace Rest
}  // namespace QuillProxy
