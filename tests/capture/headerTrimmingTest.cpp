#include "apps/quillproxy/headerTrimming.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Ethernet(uint16_t type) {
  Bytes header(12, 0xee);
  header.push_back(static_cast<uint8_t>(type >> 8));
  header.push_back(static_cast<uint8_t>(type));
  return header;
}

// An 802.1Q or 802.1ad tag: the tag type sits in the header before it, so
// the tag holds its control bits and the type of what follows.
Bytes EthernetTagged(std::vector<uint16_t> tagTypes, uint16_t innerType) {
  Bytes frame = Ethernet(tagTypes.front());
  for (size_t index = 0; index < tagTypes.size(); ++index) {
    const uint16_t next = index + 1 < tagTypes.size() ? tagTypes[index + 1] : innerType;
    frame = frame + Bytes{0x00, 0x2a, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)};
  }
  return frame;
}

Bytes LinuxCooked(uint16_t protocol) {
  Bytes header(14, 0xcc);
  header.push_back(static_cast<uint8_t>(protocol >> 8));
  header.push_back(static_cast<uint8_t>(protocol));
  return header;
}

// headerBytes as announced in the first byte; the header itself is at least
// 20 bytes long so that the announced length alone is what is wrong.
Bytes IPv4(uint32_t headerBytes, uint8_t protocol = 6, uint16_t fragmentField = 0x4000) {
  Bytes header(std::max<uint32_t>(headerBytes, 20), 0x44);
  header[0] = static_cast<uint8_t>(0x40 | (headerBytes / 4));
  header[6] = static_cast<uint8_t>(fragmentField >> 8);
  header[7] = static_cast<uint8_t>(fragmentField);
  header[9] = protocol;
  return header;
}

Bytes IPv6(uint8_t nextHeader = 6) {
  Bytes header(40, 0x66);
  header[0] = 0x60;
  header[6] = nextHeader;
  return header;
}

Bytes Tcp(uint32_t headerBytes) {
  Bytes header(std::max<uint32_t>(headerBytes, 20), 0x77);
  header[12] = static_cast<uint8_t>((headerBytes / 4) << 4);
  return header;
}

Bytes Payload(size_t size) { return Bytes(size, 0x5a); }

Bytes Cut(Bytes frame, size_t length) {
  frame.resize(length);
  return frame;
}

struct TrimCase {
  std::string name;
  int linkType;
  Bytes frame;
  bool kept;
  uint32_t keptLength;   // when kept
  std::string logLine;   // expected level 4 line, empty for none
};

class HeaderTrimmingTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(HeaderTrimmingTest, KeepsOnlyTheHeaders) {
  const TrimCase& row = GetParam();
  QuillTest::ScopedCapture log;
  const Ombrix::Logging::Logger logger("sniffer", 7);
  // An exact-size copy, so that a read past the captured bytes is a fault
  // the sanitizer sees.
  const std::vector<uint8_t> frame = row.frame;
  const uint32_t captured = static_cast<uint32_t>(frame.size());
  uint32_t length = captured;

  const bool kept = GetHeadersLength(row.linkType, frame.data(), length, logger);

  EXPECT_EQ(kept, row.kept);
  if (row.kept) {
    EXPECT_EQ(length, row.keptLength);
  }
  EXPECT_LE(length, captured);
  std::vector<std::string> lines;
  for (const auto& record : log->Records()) {
    EXPECT_EQ(record.level, 4) << record.message;
    lines.push_back(record.message);
  }
  if (row.logLine.empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front(), row.logLine);
  }
}

const Bytes kIPv4Frame = Ethernet(0x0800) + IPv4(20) + Tcp(32) + Payload(100);
const std::string kTruncated = "Dropping truncated packet: ";

INSTANTIATE_TEST_SUITE_P(
    Frames, HeaderTrimmingTest,
    ::testing::Values(
        TrimCase{"EthernetIPv4", 1, kIPv4Frame, true, 66, ""},
        TrimCase{"CookedIPv4", 113, LinuxCooked(0x0800) + IPv4(20) + Tcp(32) + Payload(100), true, 68, ""},
        TrimCase{"EthernetIPv6", 1, Ethernet(0x86DD) + IPv6() + Tcp(24) + Payload(10), true, 14 + 40 + 24, ""},
        TrimCase{"IPv6HopByHopDropped", 1, Ethernet(0x86DD) + IPv6(0) + Tcp(20), false, 0,
                 "IPv6 Extension header not supported: 0"},
        TrimCase{"Ieee8023Dropped", 1, Ethernet(1500) + Payload(300), false, 0,
                 "Dropping packet of unsupported EtherType 0x05dc."},
        TrimCase{"ShortIeee8023Dropped", 1, Ethernet(46) + Payload(46), false, 0,
                 "Dropping packet of unsupported EtherType 0x002e."},
        // A cut at every header boundary, and one byte short of each.
        TrimCase{"CutInTypeField", 1, Cut(kIPv4Frame, 13), false, 0, kTruncated + "13 bytes captured, its headers need 14."},
        TrimCase{"CutAfterLinkHeader", 1, Cut(kIPv4Frame, 14), false, 0, kTruncated + "14 bytes captured, its headers need 15."},
        TrimCase{"CutInIPv4Header", 1, Cut(kIPv4Frame, 33), false, 0, kTruncated + "33 bytes captured, its headers need 34."},
        TrimCase{"CutAfterIPv4Header", 1, Cut(kIPv4Frame, 34), false, 0, kTruncated + "34 bytes captured, its headers need 54."},
        TrimCase{"CutBeforeTcpOffset", 1, Cut(kIPv4Frame, 46), false, 0, kTruncated + "46 bytes captured, its headers need 54."},
        TrimCase{"CutInTcpOptions", 1, Cut(kIPv4Frame, 65), false, 0, kTruncated + "65 bytes captured, its headers need 66."},
        TrimCase{"CutAtTcpHeaderEnd", 1, Cut(kIPv4Frame, 66), true, 66, ""},
        TrimCase{"CutInIPv6Header", 1, Cut(Ethernet(0x86DD) + IPv6() + Tcp(20), 53), false, 0,
                 kTruncated + "53 bytes captured, its headers need 54."},
        TrimCase{"CutInCookedHeader", 113, Cut(LinuxCooked(0x0800) + IPv4(20) + Tcp(20), 15), false, 0,
                 kTruncated + "15 bytes captured, its headers need 16."},
        TrimCase{"IPv4HeaderLength16", 1, Ethernet(0x0800) + IPv4(16) + Tcp(20), false, 0,
                 "Invalid IPv4 header length: 16 bytes"},
        TrimCase{"IPv4HeaderLength60", 1, Ethernet(0x0800) + IPv4(60) + Tcp(20) + Payload(5), true, 94, ""},
        TrimCase{"IPv4HeaderLength60PastCapture", 1, Cut(Ethernet(0x0800) + IPv4(60) + Tcp(20), 64), false, 0,
                 "Dropping truncated packet: 64 bytes captured, its headers need 74."},
        TrimCase{"LaterFragmentKeepsNoPayload", 1, Ethernet(0x0800) + IPv4(20, 6, 0x00b9) + Payload(80), true, 34, ""},
        TrimCase{"FirstFragmentKeepsTcpHeader", 1, Ethernet(0x0800) + IPv4(20, 6, 0x2000) + Tcp(20) + Payload(80), true,
                 54, ""},
        TrimCase{"TcpDataOffsetBelowFive", 1, Ethernet(0x0800) + IPv4(20) + Tcp(16), false, 0,
                 "Invalid TCP header length: 16 bytes"},
        TrimCase{"UdpDropped", 1, Ethernet(0x0800) + IPv4(20, 17) + Payload(30), false, 0,
                 "Dropping IPv4 packet of protocol 17: only TCP is captured."},
        TrimCase{"VlanTagged", 1, EthernetTagged({0x8100}, 0x0800) + IPv4(20) + Tcp(20) + Payload(10), true, 58, ""},
        TrimCase{"DoubleTagged", 1, EthernetTagged({0x88A8, 0x8100}, 0x86DD) + IPv6() + Tcp(20) + Payload(10), true,
                 22 + 40 + 20, ""},
        TrimCase{"TripleTaggedDropped", 1, EthernetTagged({0x88A8, 0x8100, 0x8100}, 0x0800) + IPv4(20) + Tcp(20),
                 false, 0, "Dropping packet of unsupported EtherType 0x8100."},
        TrimCase{"CutInVlanTag", 1, Cut(EthernetTagged({0x8100}, 0x0800) + IPv4(20) + Tcp(20), 16), false, 0,
                 kTruncated + "16 bytes captured, its headers need 18."},
        TrimCase{"ArpDropped", 1, Ethernet(0x0806) + Payload(28), false, 0,
                 "Dropping packet of unsupported EtherType 0x0806."},
        TrimCase{"TypeBetweenLengthAndEtherTypeDropped", 1, Ethernet(1501) + Payload(60), false, 0,
                 "Dropping packet of unsupported EtherType 0x05dd."},
        TrimCase{"IPv6InIPv4FrameDropped", 1, Ethernet(0x0800) + IPv6() + Tcp(20), false, 0,
                 "Dropping IPv6 packet in a frame of EtherType 0x0800."},
        TrimCase{"CookedNonIpDropped", 113, LinuxCooked(0x0004) + Payload(40), false, 0,
                 "Dropping packet of unsupported EtherType 0x0004."}),
    [](const ::testing::TestParamInfo<TrimCase>& row) { return row.param.name; });

TEST(HeaderTrimmingOnceTest, UnexpectedIpVersionIsReportedOncePerProcess) {
  QuillTest::ScopedCapture log;
  const Ombrix::Logging::Logger logger("sniffer", 7);
  Bytes frame = Ethernet(0x0800) + IPv4(20) + Tcp(20);
  frame[14] = 0x55;  // version 5
  for (int round = 0; round < 2; ++round) {
    uint32_t length = static_cast<uint32_t>(frame.size());
    EXPECT_FALSE(GetHeadersLength(1, frame.data(), length, logger));
  }
  const auto records = log->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Dropping unexpected (neither IPv4 nor IPv6) packet.");
}

}  // namespace
}  // namespace QuillProxy
