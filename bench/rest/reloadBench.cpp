// SIGHUP to the new configuration at the stand-in Envoy, for the built daemon
// with a 10,000-line map, run as a process in a private namespace (needs
// root). Prints each reload's times (new clusters, then the listeners that
// complete the push) and their medians.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/sandbox.h"

namespace {

constexpr int kMapLines = 10000;
constexpr int kReloads = 5;
constexpr char kClusterType[] = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
constexpr char kListenerType[] = "type.googleapis.com/envoy.config.listener.v3.Listener";

bool HasCluster(const QuillTest::AdsTestPeer::DiscoveryResponse& response, const std::string& name) {
  for (const auto& any : response.resources()) {
    envoy::config::cluster::v3::Cluster cluster;
    if (any.UnpackTo(&cluster) && cluster.name() == name) {
      return true;
    }
  }
  return false;
}

// Waits until a cluster response naming the cluster arrives after index from;
// the index after it, or 0 when none came.
size_t WaitForCluster(QuillTest::AdsTestPeer& peer, size_t from, const std::string& name) {
  for (size_t seen = from;; ++seen) {
    if (!peer.WaitForResponses(seen + 1)) {
      return 0;
    }
    // Only cluster responses are looked into; a copy of every response the
    // peer got would cost more than the push measured.
    if (peer.ResponseTypeUrl(seen) == kClusterType && HasCluster(peer.ResponseAt(seen), name)) {
      return seen + 1;
    }
  }
}

// Waits for the next listener response from index from on.
bool WaitForListeners(QuillTest::AdsTestPeer& peer, size_t from) {
  for (size_t seen = from;; ++seen) {
    if (!peer.WaitForResponses(seen + 1)) {
      return false;
    }
    if (peer.ResponseTypeUrl(seen) == kListenerType) {
      return true;
    }
  }
}

}  // namespace

int main() {
  if (!QuillTest::CanUseNamespaces()) {
    std::fprintf(stderr, "needs root and namespaces\n");
    return 1;
  }
  QuillTest::Sandbox sandbox;
  QuillTest::ServeTestCertificate(sandbox.Files().Path() + "/tessard");
  const std::string mapFile = sandbox.Files().File("endpoints.conf");
  {
    std::ofstream map(mapFile);
    for (int i = 0; i < kMapLines; ++i) {
      map << "/m" << i << " remote host" << i << ".test:443/p allow allow\n";
    }
  }
  const std::string config = sandbox.Files().Write(
      "core.xml", "<config><proxy><restPort>5490</restPort><endpoints>" + mapFile +
                      "</endpoints></proxy><ssl><certificate>/var/run/korvan/q.crt</certificate>"
                      "<privateKey>/var/run/korvan/q.key</privateKey></ssl></config>");
  sandbox.Start({QUILLPROXY_BINARY, "-r", config});
  if (!sandbox.WaitForText(sandbox.LogDir() + "/quillproxy/quillproxy.log", "config API service started")) {
    std::fprintf(stderr, "daemon did not start: %s\n", sandbox.Stderr().c_str());
    return 1;
  }
  QuillTest::AdsTestPeer peer("unix:" + sandbox.RunDir() + "/envoy-ads-pipe");
  peer.Open();
  const size_t loaded = WaitForCluster(peer, 0, "/m" + std::to_string(kMapLines - 1));
  if (loaded == 0 || !WaitForListeners(peer, loaded)) {
    std::fprintf(stderr, "the map never arrived\n");
    return 1;
  }
  std::vector<double> millis;
  std::vector<double> clusterMillis;
  for (int k = 0; k < kReloads; ++k) {
    const std::string added = "/extra" + std::to_string(k);
    {
      std::ofstream map(mapFile, std::ios::app);
      map << added << " remote extra.test:443/p allow allow\n";
    }
    const size_t before = peer.ResponseCount();
    const auto start = std::chrono::steady_clock::now();
    sandbox.Signal(SIGHUP);
    const size_t afterClusters = WaitForCluster(peer, before, added);
    const auto clustersAt = std::chrono::steady_clock::now();
    if (afterClusters == 0 || !WaitForListeners(peer, afterClusters)) {
      const std::string log = QuillTest::ReadFile(sandbox.LogDir() + "/quillproxy/quillproxy.log");
      std::fprintf(stderr, "reload %d never arrived; log ends:\n%s\n", k,
                   log.c_str());
      return 1;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    clusterMillis.push_back(std::chrono::duration<double, std::milli>(clustersAt - start).count());
    std::printf("reload %d: clusters %.1f ms, listeners %.1f ms\n", k, clusterMillis.back(), millis.back());
  }
  std::sort(millis.begin(), millis.end());
  std::sort(clusterMillis.begin(), clusterMillis.end());
  std::printf("SIGHUP to the peer, %d-line map: clusters median %.1f ms; whole push (listeners) median %.1f ms, "
              "max %.1f ms\n",
              kMapLines, clusterMillis[clusterMillis.size() / 2], millis[millis.size() / 2], millis.back());
  sandbox.Signal(SIGTERM);
  sandbox.WaitForExit();
  return 0;
}
