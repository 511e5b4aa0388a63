// Cluster arrays from outside (request bodies, the persisted file) through
// the shared parse and the cluster reader. Whatever reads must write, and
// the REST form written, read and written again must be the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/quillproxy/rest/json/clustersJson.h"

namespace {

const QuillProxy::Json::Logger& QuietLogger() {
  // Level 0: the lines are formatted nowhere, the readers' paths still run.
  static const Ombrix::Ref<QuillProxy::Json::Logger> logger = Ombrix::MakeRef<QuillProxy::Json::Logger>("fuzz", 0);
  return *logger;
}

std::string WriteArray(const Ombrix::Http::ClusterMap& clusters, QuillProxy::Json::PrivateKeys keys) {
  return QuillProxy::Json::WriteJson(keys, [&](QuillProxy::Json::JsonWriter& writer) {
    writer.StartArray();
    for (const auto& entry : clusters) {
      QuillProxy::Json::ClusterToJson(writer, entry.second);
      QuillProxy::Json::EnvoyClusterToJson(writer, entry.second);
    }
    writer.EndArray();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace QuillProxy::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rapidjson::Document document;
  JsonParseError error;
  if (!ParseJson(text, document, error)) {
    return 0;
  }
  Ombrix::Http::ClusterMap clusters;
  if (!ClusterArrayFromJson(&QuietLogger(), document, clusters)) {
    return 0;
  }
  WriteArray(clusters, PrivateKeys::kLeaveOutInline);

  const auto restText = [](const Ombrix::Http::ClusterMap& map) {
    return WriteJson(PrivateKeys::kWrite, [&](JsonWriter& writer) {
      writer.StartArray();
      for (const auto& entry : map) ClusterToJson(writer, entry.second);
      writer.EndArray();
    });
  };
  const std::string rest = restText(clusters);
  rapidjson::Document again;
  Ombrix::Http::ClusterMap reread;
  if (!ParseJson(rest, again, error) || !ClusterArrayFromJson(&QuietLogger(), again, reread) ||
      restText(reread) != rest) {
    std::abort();
  }
  return 0;
}
