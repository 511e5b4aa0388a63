// What the tests of the built daemon share: where it logs and listens, and
// the core configuration it starts with.
#pragma once

#include <string>

#include "tests/support/sandbox.h"

namespace QuillTest {

constexpr char kClusterType[] = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
constexpr char kListenerType[] = "type.googleapis.com/envoy.config.listener.v3.Listener";

inline std::string LogFile(const Sandbox& sandbox) { return sandbox.LogDir() + "/quillproxy/quillproxy.log"; }

// The ADS pipe the daemon serves, as a client names it.
inline std::string AdsAddress(const Sandbox& sandbox) { return "unix:" + sandbox.RunDir() + "/envoy-ads-pipe"; }

// Writes "core.xml" into the sandbox's files: the REST port, the edge ports,
// the map file and the test certificate; returns its path.
inline std::string WriteCoreConfig(const Sandbox& sandbox, int restPort, const std::string& mapFile) {
  return sandbox.Files().Write(
      "core.xml", "<config><proxy><restPort>" + std::to_string(restPort) +
                      "</restPort><httpPort>8080</httpPort><httpsPort>8443</httpsPort><endpoints>" + mapFile +
                      "</endpoints></proxy><ssl><certificate>" + sandbox.Files().File("quillproxy.crt") +
                      "</certificate><privateKey>" + sandbox.Files().File("quillproxy.key") +
                      "</privateKey></ssl></config>");
}

}  // namespace QuillTest
