// Model clusters as xDS v3 messages. Each function fills a fresh message
// from its record and sets only what the record holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/commonToXds.h"
#include "apps/quillproxy/ads/wireWriter.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "ombrix/http/clusterRecords.h"

namespace QuillProxy {
namespace ADS {

namespace xds {
using Cluster = envoy::config::cluster::v3::Cluster;
}  // namespace xds

xds::Cluster ClusterToXds(const Ombrix::Http::Cluster& cluster);
// Appends one packed Cluster per entry, in map order (a discovery
// response's resources).
void PackClusters(const Ombrix::Http::ClusterMap& clusters, xds::Resources& resources);
// The same for records held elsewhere, in the given order.
void PackClusters(const std::vector<const Ombrix::Http::Cluster*>& clusters, xds::Resources& resources);

// The same, filling a fresh message in place.
void FillCluster(const Ombrix::Http::Cluster& cluster, xds::Cluster* out);

// Clusters packed as wire bytes written straight, without building the
// message: tens of thousands of them make up a push. The bytes equal the
// deterministic serialization of ClusterToXds's message. Options alike from
// cluster to cluster are packed once and their bytes reused.
class ClusterBytes {
public:
  ClusterBytes();
  void Pack(const Ombrix::Http::Cluster& cluster, google::protobuf::Any* out);
  // The Cluster message's bytes.
  std::string Of(const Ombrix::Http::Cluster& cluster);

private:
  void Append(const Ombrix::Http::Cluster& cluster, WireWriter& out);

  template <typename Source>
  struct Packed {
    std::optional<Source> source;
    std::string bytes;
  };
  const std::string mTypeUrl;
  const std::string mFilters;  // the same on every cluster
  Packed<Ombrix::Http::UpstreamTlsContext> mTls;
  Packed<Ombrix::Http::ClusterProtocolOptions> mProtocolOptions;  // the map entry, tag included
  std::string mScratch;
};

}  // namespace ADS
}  // namespace QuillProxy
