// Captured frames are whatever the wire carried: no frame may make the
// trimming read past the captured bytes or keep more than was captured.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <cstring>

#include "apps/quillproxy/headerTrimming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Ombrix::Logging::Logger logger("fuzz", 0);  // quiet
  if (size == 0) {
    return 0;
  }
  // The first byte picks the link type; the rest is the frame, copied to a
  // block of exactly its size so that any over-read is seen.
  const int linkType = (data[0] & 1) != 0 ? QuillProxy::kLinkTypeLinuxCooked : QuillProxy::kLinkTypeEthernet;
  const size_t frameSize = size - 1;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[frameSize]);
  if (frameSize > 0) {
    std::memcpy(frame.get(), data + 1, frameSize);
  }
  const uint32_t captured = static_cast<uint32_t>(frameSize);
  uint32_t length = captured;
  // Only headers are kept: at most a cooked header with two tags, and the
  // longest IP and TCP headers.
  constexpr uint32_t kLongestHeaders = 16 + 8 + 60 + 60;
  if (QuillProxy::GetHeadersLength(linkType, frame.get(), length, logger) &&
      (length > captured || length > kLongestHeaders)) {
    std::abort();
  }
  return 0;
}
