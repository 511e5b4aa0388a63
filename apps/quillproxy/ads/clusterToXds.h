// Model clusters as xDS v3 messages. Each function fills a fresh message
// from its record and sets only what the record holds.
#pragma once

#include <vector>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/commonToXds.h"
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

// The same, filling a fresh message in place, so that a whole resource can
// be built on one arena.
void FillCluster(const Ombrix::Http::Cluster& cluster, xds::Cluster* out);

}  // namespace ADS
}  // namespace QuillProxy
