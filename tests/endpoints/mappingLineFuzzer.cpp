// Map lines come from hand-written files and the REST API: no input may crash
// the tokenizer, the line parser or the making of specs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/quillproxy/endpoints/endpointSpec.h"
#include "apps/quillproxy/endpoints/mappingParser.h"
#include "apps/quillproxy/endpoints/proxyMapping.h"
#include "codeset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Ombrix::Logging::Logger& logger = [] () -> Ombrix::Logging::Logger& {
    Ombrix::Logging::sDefaultLogger->SetLevel(0);  // keep the run quiet
    return Ombrix::Logging::sDefaultLogger.Get();
  }();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  Ombrix::Ref<QuillProxy::Mapping> mapping = Ombrix::MakeRef<QuillProxy::Mapping>();
  try {
    if (!QuillProxy::ParseMappingLine(line, 1, *mapping, logger)) {
      return 0;
    }
  } catch (const Ombrix::Exception&) {
    return 0;
  }
  // What a parsed line carries reaches the proxy's names and addresses.
  for (const std::string* text : {&mapping->url, &mapping->data, &mapping->thumbprint}) {
    if (!CodeSet_IsValidUTF8(text->data(), text->size())) {
      std::abort();
    }
  }
  if ((mapping->type == QuillProxy::kNamedPipe || mapping->type == QuillProxy::kNamedPipeTunnel) &&
      mapping->data.size() > QuillProxy::MaxPipePathLength()) {
    std::abort();
  }
  QuillProxy::ProxyMapping proxyMapping(logger, Ombrix::System::GetSystemFactory());
  proxyMapping.AddMapping(mapping);
  (void)proxyMapping.ToString();
  for (const auto* specs : {&proxyMapping.GetHttpSpecs(), &proxyMapping.GetHttpsSpecs(),
                            &proxyMapping.GetTcpForwarderSpecs()}) {
    for (const auto& spec : *specs) {
      (void)spec->ToString();
    }
  }
  return 0;
}
