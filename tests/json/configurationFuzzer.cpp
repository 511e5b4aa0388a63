// The configuration from outside (request bodies, the persisted file) through
// the shared parse and the readers: a document shaped like the persisted
// file, its listeners and clusters, or a bare cluster array. Whatever reads
// must write, and the text written, read and written again must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/quillproxy/rest/json/clustersJson.h"
#include "apps/quillproxy/rest/json/listenerJson.h"

namespace {

using namespace QuillProxy::Json;

const Logger& QuietLogger() {
  // Level 0: the lines are formatted nowhere, the readers' paths still run.
  static const Ombrix::Ref<Logger> logger = Ombrix::MakeRef<Logger>("fuzz", 0);
  return *logger;
}

// A fixed clock: a ticket read twice expires at the same time.
const TicketClock& FixedClock() {
  static const TicketClock clock = [] { return std::chrono::steady_clock::time_point(); };
  return clock;
}

struct Configuration {
  Ombrix::Http::ListenerMap listeners;
  Ombrix::Http::ClusterMap clusters;
  bool hasListeners = false;
  bool hasClusters = false;
};

// The persisted file's shape, or a cluster array as a request carries it. A
// repeated member is read again, as the file's reader does.
bool Read(const JsonValue& document, Configuration& out) {
  if (document.IsArray()) {
    out.hasClusters = true;
    return ClusterArrayFromJson(&QuietLogger(), document, out.clusters);
  }
  bool found = false;
  const bool read = ReadEachMember(document, "proxy_configuration", found, [&](const JsonValue& configuration) {
    if (!configuration.IsObject()) {
      return false;
    }
    bool member = false;
    const bool listeners = ReadEachMember(configuration, "listeners", member, [&](const JsonValue& json) {
      return ListenersFromJson(&QuietLogger(), json, out.listeners, FixedClock());
    });
    out.hasListeners = out.hasListeners || member;
    if (!listeners) {
      return false;
    }
    const bool clusters = ReadEachMember(configuration, "clusters", member, [&](const JsonValue& json) {
      return ClusterArrayFromJson(&QuietLogger(), json, out.clusters);
    });
    out.hasClusters = out.hasClusters || member;
    return clusters;
  });
  return read && found;
}

std::string Write(const Configuration& configuration, PrivateKeys keys) {
  return WriteJson(keys, [&](JsonWriter& writer) {
    writer.StartObject();
    writer.Key("proxy_configuration");
    writer.StartObject();
    if (configuration.hasListeners) {
      ListenersToJson(writer, configuration.listeners);
    }
    if (configuration.hasClusters) {
      writer.Key("clusters");
      writer.StartArray();
      for (const auto& entry : configuration.clusters) {
        ClusterToJson(writer, entry.second);
      }
      writer.EndArray();
    }
    writer.EndObject();
    writer.EndObject();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rapidjson::Document document;
  JsonParseError error;
  if (!ParseJson(text, document, error)) {
    return 0;
  }
  Configuration configuration;
  if (!Read(document, configuration)) {
    return 0;
  }
  // The REST answers' forms.
  Write(configuration, PrivateKeys::kLeaveOutInline);
  for (const auto& entry : configuration.clusters) {
    WriteJson(PrivateKeys::kLeaveOutInline, [&](JsonWriter& writer) { EnvoyClusterToJson(writer, entry.second); });
  }

  const std::string written = Write(configuration, PrivateKeys::kWrite);
  rapidjson::Document again;
  Configuration reread;
  if (!ParseJson(written, again, error) || !Read(again, reread) || Write(reread, PrivateKeys::kWrite) != written) {
    std::abort();
  }
  return 0;
}
