// Packets per second of header trimming plus writing, against writing the
// same captured packets untrimmed, into a capture file on tmpfs.
#include <pcap/pcap.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/quillproxy/headerTrimming.h"

namespace {

struct Packet {
  std::vector<uint8_t> bytes;  // as captured: at most the snapshot length
  uint32_t wireLength;
};

std::vector<uint8_t> Ethernet(uint16_t type) {
  std::vector<uint8_t> frame(12, 0xee);
  frame.push_back(static_cast<uint8_t>(type >> 8));
  frame.push_back(static_cast<uint8_t>(type));
  return frame;
}

void Append(std::vector<uint8_t>& frame, size_t count, uint8_t value) { frame.insert(frame.end(), count, value); }

Packet Make(bool ipv6, bool vlan, uint32_t tcpHeader, uint32_t payload) {
  std::vector<uint8_t> frame = Ethernet(vlan ? 0x8100 : (ipv6 ? 0x86DD : 0x0800));
  if (vlan) {
    frame.insert(frame.end(), {0x00, 0x2a, static_cast<uint8_t>(ipv6 ? 0x86 : 0x08), static_cast<uint8_t>(ipv6 ? 0xDD : 0x00)});
  }
  const size_t ip = frame.size();
  if (ipv6) {
    Append(frame, 40, 0x66);
    frame[ip] = 0x60;
    frame[ip + 6] = 6;
  } else {
    Append(frame, 20, 0x44);
    frame[ip] = 0x45;
    frame[ip + 6] = 0x40;
    frame[ip + 9] = 6;
  }
  const size_t tcp = frame.size();
  Append(frame, tcpHeader, 0x77);
  frame[tcp + 12] = static_cast<uint8_t>((tcpHeader / 4) << 4);
  const uint32_t wire = static_cast<uint32_t>(frame.size() + payload);
  Append(frame, std::min<size_t>(payload, QuillProxy::kCaptureSnapshotLength - std::min<size_t>(frame.size(), 198)), 0x5a);
  return {frame, wire};
}

// A fixed mix: bulk data, small ACKs, IPv6 and tagged frames.
const std::vector<Packet>& Mix() {
  static const std::vector<Packet> mix = {
      Make(false, false, 32, 1448), Make(false, false, 32, 0),  Make(false, false, 32, 1448),
      Make(true, false, 32, 1428),  Make(true, false, 20, 0),   Make(false, true, 20, 512),
      Make(false, false, 40, 100),  Make(true, true, 32, 1400),
  };
  return mix;
}

// A capture file on tmpfs, removed with its folder at the end.
class Dumper {
public:
  Dumper() {
    char folder[] = "/dev/shm/quill-capture-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
    mFolder = folder;
    mPath = mFolder + "/bench.pcap";
    mCapture = pcap_open_dead(DLT_EN10MB, static_cast<int>(QuillProxy::kCaptureSnapshotLength));
    mDumper = pcap_dump_open(mCapture, mPath.c_str());
    if (mDumper == nullptr) throw std::runtime_error(pcap_geterr(mCapture));
  }
  ~Dumper() {
    pcap_dump_close(mDumper);
    pcap_close(mCapture);
    unlink(mPath.c_str());
    rmdir(mFolder.c_str());
  }
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  u_char* User() { return reinterpret_cast<u_char*>(mDumper); }

private:
  std::string mFolder;
  std::string mPath;
  pcap_t* mCapture = nullptr;
  pcap_dumper_t* mDumper = nullptr;
};

pcap_pkthdr Header(const Packet& packet) {
  pcap_pkthdr header{};
  header.ts.tv_sec = 1700000000;
  header.caplen = static_cast<uint32_t>(packet.bytes.size());
  header.len = packet.wireLength;
  return header;
}

void BM_TrimAndDump(benchmark::State& state) {
  const Ombrix::Logging::Logger logger("bench", 0);
  Dumper dumper;
  const std::vector<Packet>& mix = Mix();
  for (auto _ : state) {
    for (const Packet& packet : mix) {
      pcap_pkthdr header = Header(packet);
      if (QuillProxy::GetHeadersLength(QuillProxy::kLinkTypeEthernet, packet.bytes.data(), header.caplen, logger)) {
        pcap_dump(dumper.User(), &header, packet.bytes.data());
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mix.size()));
}
BENCHMARK(BM_TrimAndDump);

void BM_BareDump(benchmark::State& state) {
  Dumper dumper;
  const std::vector<Packet>& mix = Mix();
  for (auto _ : state) {
    for (const Packet& packet : mix) {
      const pcap_pkthdr header = Header(packet);
      pcap_dump(dumper.User(), &header, packet.bytes.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mix.size()));
}
BENCHMARK(BM_BareDump);

}  // namespace

BENCHMARK_MAIN();
