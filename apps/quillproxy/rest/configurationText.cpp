#include "apps/quillproxy/rest/configurationFile.h"

namespace QuillProxy {
namespace Rest {

std::optional<std::string> ConfigurationToText(const Ombrix::Logging::Logger&,
                                               const Ombrix::Http::ProxyConfiguration&) {
  return std::nullopt;
}

Ombrix::Ref<Ombrix::Http::ProxyConfiguration> TextToConfiguration(const Ombrix::Logging::Logger&,
                                                                  const std::string&) {
  return {};
}

}  // namespace Rest
}  // namespace QuillProxy
