// Helpers for the capture tests: private namespaces, tmpfs folders, log
// waits, loopback traffic and reading capture files back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/testSupport.h"

namespace QuillTest {

// Runs body in a child process with its own mount and network namespaces
// and "lo" up. The calling test fails when body failed, threw or did not end
// within kPatience. Call it while the test runs no other thread.
void RunInPrivateNamespaces(const std::function<void()>& body);

// A tmpfs limited to sizeMiB on path; inside RunInPrivateNamespaces only.
void MountTmpfs(const std::string& path, int sizeMiB);

// Waits until a record whose message contains text has arrived.
bool WaitForMessage(const CaptureSink& sink, const std::string& text);
// How many records contain text.
size_t CountMessages(const CaptureSink& sink, const std::string& text);

// One TCP connection on the loopback address of family (AF_INET or
// AF_INET6) to port: connect, send payload, close; the listener reads it all.
void MakeTcpTraffic(int family, uint16_t port, const std::string& payload);

struct PcapRecord {
  uint32_t capturedLength;
  uint32_t wireLength;
  std::vector<uint8_t> bytes;
};

struct PcapContent {
  int linkType = -1;
  std::vector<PcapRecord> records;
};

// The content of a gzipped file; std::runtime_error when it is not whole.
std::string Gunzip(const std::string& path);

// Reads a pcap file, or a gzipped one when path ends with ".gz".
PcapContent ReadPcapFile(const std::string& path);

}  // namespace QuillTest
