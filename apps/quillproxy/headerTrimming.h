// Cutting captured frames down to their link, IP and TCP headers.
#pragma once

#include <cstdint>

#include "ombrix/logging.h"

namespace QuillProxy {

inline constexpr int kLinkTypeEthernet = 1;       // DLT_EN10MB
inline constexpr int kLinkTypeLinuxCooked = 113;  // DLT_LINUX_SLL
inline constexpr uint32_t kCaptureSnapshotLength = 198;

// Decides how much of a captured frame to keep: its link header (with up to
// two VLAN tags), IP header and TCP header, so that no payload is written.
// False drops the frame; a malformed one also gets a level 4 line. On true,
// capturedLength is the kept length, never more than it was.
bool GetHeadersLength(int linkType, const uint8_t* bytes, uint32_t& capturedLength,
                      const Ombrix::Logging::Logger& logger);

}  // namespace QuillProxy
