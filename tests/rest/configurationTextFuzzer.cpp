// The text of "ProxyConfiguration.json" from outside: whatever a damaged or
// planted file holds. A text that loads must save and load again to the same
// configuration text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "apps/quillproxy/rest/configurationFile.h"

namespace {

const Ombrix::Logging::Logger& QuietLogger() {
  static const Ombrix::Ref<Ombrix::Logging::Logger> logger =
      Ombrix::MakeRef<Ombrix::Logging::Logger>("fuzz", Ombrix::Logging::kError - 1);
  return *logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto configuration = QuillProxy::Rest::TextToConfiguration(QuietLogger(), text);
  if (!configuration) {
    return 0;
  }
  const std::optional<std::string> saved = QuillProxy::Rest::ConfigurationToText(QuietLogger(), *configuration);
  if (!saved) {
    std::abort();  // a loaded file always has listeners
  }
  const auto again = QuillProxy::Rest::TextToConfiguration(QuietLogger(), *saved);
  if (!again || QuillProxy::Rest::ConfigurationToText(QuietLogger(), *again) != saved) {
    std::abort();
  }
  return 0;
}
