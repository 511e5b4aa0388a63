// Splits, decodes and measures arbitrary text; every part found must lie
// inside the parsed buffer, and decoding never lengthens a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "strutil.h"
#include "uri.h"

namespace {

void CheckInside(const URIInfo& info, size_t size) {
  const char* parts[] = {info.scheme, info.user,  info.password, info.host,
                         info.port,   info.path,  info.query,    info.fragment};
  for (const char* part : parts) {
    if (part != nullptr && (part < info.buffer || part > info.buffer + size ||
                            part + std::strlen(part) > info.buffer + size)) {
      std::abort();
    }
  }
}

bool AcceptOption(const char* key, const char*, void*) { return key != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = raw.c_str();  // up to the first NUL
  URIInfo info;

  URI_InfoInit(&info, text.c_str());
  URI_ParseURL(&info);
  CheckInside(info, text.size());
  URI_InfoRelease(&info);

  URI_InfoInit(&info, text.c_str());
  URI_ParseAndDecodeURL(&info);
  CheckInside(info, text.size());
  URI_InfoRelease(&info);

  URI_InfoInit(&info, text.c_str());
  URI_ParseNetLoc(&info);
  CheckInside(info, text.size());
  URI_InfoRelease(&info);

  std::string decoded = text;
  if (URI_URLDecode(&decoded[0]) == 0 && std::strlen(decoded.c_str()) > text.size()) {
    std::abort();
  }
  URI_ForEachFragmentOption(text.c_str(), AcceptOption, nullptr);

  uint64_t bytes = 0;
  uint64_t sectors = 0;
  StrUtil_CapacityToBytes(&bytes, text.c_str(), 1);
  StrUtil_CapacityToSectorType(&sectors, text.c_str(), 1048576);
  return 0;
}
