/*
 * Walks a captured frame's headers: the link layer, up to two VLAN tags, the IPv4 or IPv6 header
 * and the TCP header. At each step it checks that the captured bytes reach that far. Each failed
 * check logs, through DropTruncated or its own line, and returns false. Only a frame carrying TCP
 * yields a kept length: cut after the TCP header, or after the IP header for a later IPv4
 * fragment. The one shared state is a process-wide flag that limits the unknown-IP-version warning
 * to a single line.
 */
#include "apps/quillproxy/headerTrimming.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace QuillProxy {
namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr int kMaxVlanTags = 2;
constexpr uint32_t kVlanTagLength = 4;
constexpr uint32_t kMinIPv4HeaderLength = 20;
constexpr uint32_t kIPv6HeaderLength = 40;
constexpr uint32_t kMinTcpHeaderLength = 20;
constexpr uint8_t kProtocolTcp = 6;

// Shared by all sniffers: the warning is given once per process.
std::atomic<bool> gUnexpectedVersionWarned{false};

uint16_t ReadBigEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::string Hex16(uint16_t value) {
  // "0x", four hex digits and the terminator take 7 of the 8 bytes.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// Always returns false, so a caller drops the frame with a single return statement.
bool DropTruncated(const Ombrix::Logging::Logger& logger, uint32_t captured, uint32_t needed) {
  OMBRIX_LOG(logger, 4, "Dropping truncated packet: %1 bytes captured, its headers need %2.", captured, needed);
  return false;
}

}  // namespace

bool GetHeadersLength(int linkType, const uint8_t* bytes, uint32_t& capturedLength,
                      const Ombrix::Logging::Logger& logger) {
  const uint32_t captured = capturedLength;
  uint32_t typeOffset = 0;
  // Ethernet puts the type after two 6-byte addresses, giving a 14-byte header. Linux cooked mode
  // puts the protocol at 14, giving a 16-byte header.
  if (linkType == kLinkTypeEthernet) {
    typeOffset = 12;
  } else if (linkType == kLinkTypeLinuxCooked) {
    typeOffset = 14;
  } else {
    return false;
  }
  uint32_t linkLength = typeOffset + 2;
  if (captured < linkLength) {
    return DropTruncated(logger, captured, linkLength);
  }
  // An 802.3 length field (1500 or less) is no IP EtherType either: only
  // headers are ever kept, never a frame's payload.
  uint16_t type = ReadBigEndian16(bytes + typeOffset);
  // A tag's last two bytes hold the type of what follows it.
  for (int tags = 0; tags < kMaxVlanTags && (type == kEtherTypeVlan || type == kEtherTypeQinQ); ++tags) {
    // Example: one 802.1Q tag on Ethernet reads the inner type at 16 and moves linkLength from 14
    // to 18. A third tag leaves a VLAN type, which is rejected below as unsupported.
    if (captured < linkLength + kVlanTagLength) {
      return DropTruncated(logger, captured, linkLength + kVlanTagLength);
    }
    type = ReadBigEndian16(bytes + linkLength + 2);
    linkLength += kVlanTagLength;
  }
  if (type != kEtherTypeIPv4 && type != kEtherTypeIPv6) {
    OMBRIX_LOG(logger, 4, "Dropping packet of unsupported EtherType %1.", Hex16(type));
    return false;
  }
  // Only the first IP byte is needed to read the version nibble; the full header length is checked
  // later.
  if (captured < linkLength + 1) {
    return DropTruncated(logger, captured, linkLength + 1);
  }

  const uint8_t* ip = bytes + linkLength;
  const int version = ip[0] >> 4;
  if (version != 4 && version != 6) {
    if (!gUnexpectedVersionWarned.exchange(true)) {
      OMBRIX_LOG(logger, 4, "Dropping unexpected (neither IPv4 nor IPv6) packet.");
    }
    return false;
  }
  if (version != (type == kEtherTypeIPv4 ? 4 : 6)) {
    OMBRIX_LOG(logger, 4, "Dropping IPv%1 packet in a frame of EtherType %2.", version, Hex16(type));
    return false;
  }

  uint32_t ipLength = kIPv6HeaderLength;
  if (version == 4) {
    // IHL counts 32-bit words: 5 gives the minimum 20 bytes, 15 the maximum 60.
    ipLength = (ip[0] & 0x0fu) * 4;
    if (ipLength < kMinIPv4HeaderLength) {
      OMBRIX_LOG(logger, 4, "Invalid IPv4 header length: %1 bytes", ipLength);
      return false;
    }
    if (captured < linkLength + ipLength) {
      return DropTruncated(logger, captured, linkLength + ipLength);
    }
    if (ip[9] != kProtocolTcp) {
      OMBRIX_LOG(logger, 4, "Dropping IPv4 packet of protocol %1: only TCP is captured.", ip[9]);
      return false;
    }
    // A later fragment carries payload where the TCP header would be.
    if ((ReadBigEndian16(ip + 6) & 0x1fffu) != 0) {
      // The low 13 bits are the fragment offset. A first fragment, with offset 0, still goes on to
      // its TCP header; later ones keep only the link and IP headers.
      capturedLength = linkLength + ipLength;
      return true;
    }
  } else {
    if (captured < linkLength + kIPv6HeaderLength) {
      return DropTruncated(logger, captured, linkLength + kIPv6HeaderLength);
    }
    // Next Header must be TCP itself. A packet with extension headers is dropped, so ipLength
    // stays the fixed 40.
    if (ip[6] != kProtocolTcp) {
      OMBRIX_LOG(logger, 4, "IPv6 Extension header not supported: %1", ip[6]);
      return false;
    }
  }

  const uint32_t tcpOffset = linkLength + ipLength;
  // Byte 12 of the TCP header holds the data offset, so 13 bytes suffice to read it. The log line
  // still reports the 20-byte minimum.
  if (captured < tcpOffset + 13) {
    return DropTruncated(logger, captured, tcpOffset + kMinTcpHeaderLength);
  }
  // Example: Ethernet, a 20-byte IPv4 header and data offset 8 give tcpLength 32 and a kept length
  // of 14 + 20 + 32 = 66.
  const uint32_t tcpLength = (bytes[tcpOffset + 12] >> 4) * 4u;
  if (tcpLength < kMinTcpHeaderLength) {
    OMBRIX_LOG(logger, 4, "Invalid TCP header length: %1 bytes", tcpLength);
    return false;
  }
  if (captured < tcpOffset + tcpLength) {
    return DropTruncated(logger, captured, tcpOffset + tcpLength);
  }
  // Every length was checked against captured first, so the kept length never grows. At most it is
  // 16 + 8 + 60 + 60 = 144 bytes, within the 198-byte snapshot.
  capturedLength = tcpOffset + tcpLength;
  return true;
}

}  // namespace QuillProxy
