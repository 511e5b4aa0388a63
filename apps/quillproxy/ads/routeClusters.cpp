/*
 * Reads cluster names out of packed Envoy resources by walking their protobuf wire bytes, without
 * parsing whole messages. ForEachField steps through one message's length-delimited fields under a
 * pushed limit, and nested readers use it to descend from Listener through FilterChain, Filter,
 * Any, HttpConnectionManager, RouteConfiguration, VirtualHost and Route to RouteAction, collecting
 * cluster and weighted cluster names. ReadValue gives each reader a CodedInputStream over a
 * resource's value, whether it is held whole or in parts through PartsStream. ClusterNames keeps a
 * sorted, unique set of views, and RouteClusterIndex caches each listener's names by identity and
 * unions them.
 */
#include "apps/quillproxy/ads/routeClusters.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/listener/v3/listener_components.pb.h"
#include "envoy/config/route/v3/route.pb.h"
#include "envoy/config/route/v3/route_components.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;
namespace listener = envoy::config::listener::v3;
namespace route = envoy::config::route::v3;
using Manager = envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;

// Compared with an Any's type_url to decide whether its value is a connection manager worth
// descending into.
constexpr char kManagerTypeUrl[] =
    "type.googleapis.com/envoy.extensions.filters.network.http_connection_manager.v3.HttpConnectionManager";

// A value kept in parts, read as one stream without joining them.
class PartsStream final : public google::protobuf::io::ZeroCopyInputStream {
public:
  // Only views are held, so the strings the parts point into must outlive the stream.
  explicit PartsStream(std::vector<std::string_view> parts) : mParts(std::move(parts)) {}

  // Empty or used-up parts are passed over first, and a chunk is capped at 1 << 30 bytes so its
  // size fits in an int: a 3 GiB part comes out as three chunks of 1 GiB.
  bool Next(const void** data, int* size) override {
    while (mPart < mParts.size() && mOffset >= mParts[mPart].size()) {
      ++mPart;
      mOffset = 0;
    }
    if (mPart == mParts.size()) {
      return false;
    }
    const std::string_view part = mParts[mPart];
    const size_t chunk = std::min<size_t>(part.size() - mOffset, 1 << 30);
    *data = part.data() + mOffset;
    *size = static_cast<int>(chunk);
    mOffset += chunk;
    mCount += static_cast<int64_t>(chunk);
    return true;
  }
  // Backing up stays within the current part, since a caller may only back up into the chunk Next
  // last returned; mCount follows so that ByteCount reports the bytes actually consumed.
  void BackUp(int count) override {
    mOffset -= static_cast<size_t>(count);
    mCount -= count;
  }
  // Pulls chunks through Next and hands the unused tail of the last one back with BackUp; false
  // when the parts run out before count bytes are passed.
  bool Skip(int count) override {
    const void* data = nullptr;
    int size = 0;
    while (count > 0) {
      if (!Next(&data, &size)) {
        return false;
      }
      if (size > count) {
        BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return true;
  }
  int64_t ByteCount() const override { return mCount; }

private:
  const std::vector<std::string_view> mParts;
  size_t mPart = 0;
  size_t mOffset = 0;
  int64_t mCount = 0;
};

bool IsLengthDelimited(uint32_t tag) {
  return WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

// Calls each with the field number of every length-delimited field of the
// message under the stream's current limit, up to field number last, the
// field's own limit pushed; each must read or leave its field. Other fields
// are skipped, and so is all after last: every value here was packed
// deterministically, so its fields come in the order of their numbers. False
// when the bytes do not parse.
template <typename Each>
bool ForEachField(CodedInputStream& in, int last, Each&& each) {
  // ReadTag returns 0 at the current limit or at the end of the input, which ends the loop.
  while (uint32_t tag = in.ReadTag()) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    // Skipping to the limit leaves the stream at the end of this message, so an enclosing
    // ForEachField can pop its limit as usual.
    if (field > last) {
      return in.Skip(in.BytesUntilLimit());
    }
    if (!IsLengthDelimited(tag)) {
      if (!WireFormatLite::SkipField(&in, tag)) {
        return false;
      }
      continue;
    }
    uint32_t length = 0;
    if (!in.ReadVarint32(&length)) {
      return false;
    }
    // The limit confines each to this field's bytes; it is popped only after the remainder is
    // skipped, so the outer walk resumes just past the field.
    const CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(length));
    if (!each(field)) {
      return false;
    }
    // Whatever each left of the field.
    if (!in.Skip(in.BytesUntilLimit())) {
      return false;
    }
    in.PopLimit(limit);
  }
  return true;
}

// Reads every byte up to the current limit, which ForEachField has set to the end of the field
// being visited.
bool ReadRest(CodedInputStream& in, std::string& out) { return in.ReadString(&out, in.BytesUntilLimit()); }

// The walk stops after weighted_clusters; cluster_header and other fields are skipped. Names are
// pushed in wire order and may repeat; RouteClusterIndex sorts them and drops duplicates.
bool ReadRouteAction(CodedInputStream& in, std::vector<std::string>& names) {
  return ForEachField(in, route::RouteAction::kWeightedClustersFieldNumber, [&](int field) {
    if (field == route::RouteAction::kClusterFieldNumber) {
      std::string name;
      if (!ReadRest(in, name)) return false;
      names.push_back(std::move(name));
    } else if (field == route::RouteAction::kWeightedClustersFieldNumber) {
      return ForEachField(in, route::WeightedCluster::kClustersFieldNumber, [&](int weighted) {
        if (weighted != route::WeightedCluster::kClustersFieldNumber) return true;
        return ForEachField(in, route::WeightedCluster::ClusterWeight::kNameFieldNumber, [&](int member) {
          if (member != route::WeightedCluster::ClusterWeight::kNameFieldNumber) return true;
          std::string name;
          if (!ReadRest(in, name)) return false;
          names.push_back(std::move(name));
          return true;
        });
      });
    }
    return true;
  });
}

// Only an inline route_config is descended into, so routes a manager gets by other means
// contribute no names.
bool ReadManager(CodedInputStream& in, std::vector<std::string>& names) {
  return ForEachField(in, Manager::kRouteConfigFieldNumber, [&](int field) {
    if (field != Manager::kRouteConfigFieldNumber) return true;
    return ForEachField(in, route::RouteConfiguration::kVirtualHostsFieldNumber, [&](int table) {
      if (table != route::RouteConfiguration::kVirtualHostsFieldNumber) return true;
      return ForEachField(in, route::VirtualHost::kRoutesFieldNumber, [&](int host) {
        if (host != route::VirtualHost::kRoutesFieldNumber) return true;
        return ForEachField(in, route::Route::kRouteFieldNumber, [&](int entry) {
          if (entry != route::Route::kRouteFieldNumber) return true;
          return ReadRouteAction(in, names);
        });
      });
    });
  });
}

// A filter's typed_config: only a connection manager holds routes. The type
// URL comes first in every value this process packs.
bool ReadFilterConfig(CodedInputStream& in, std::vector<std::string>& names) {
  // Holds what the type URL said for the value field that follows it; a value field seen before
  // any type URL finds it false and is skipped.
  bool manager = false;
  return ForEachField(in, google::protobuf::Any::kValueFieldNumber, [&](int field) {
    if (field == google::protobuf::Any::kTypeUrlFieldNumber) {
      std::string typeUrl;
      if (!ReadRest(in, typeUrl)) return false;
      manager = typeUrl == kManagerTypeUrl;
    } else if (field == google::protobuf::Any::kValueFieldNumber && manager) {
      return ReadManager(in, names);
    }
    return true;
  });
}

bool ReadChain(CodedInputStream& in, std::vector<std::string>& names) {
  return ForEachField(in, listener::FilterChain::kFiltersFieldNumber, [&](int field) {
    if (field != listener::FilterChain::kFiltersFieldNumber) return true;
    return ForEachField(in, listener::Filter::kTypedConfigFieldNumber, [&](int member) {
      if (member != listener::Filter::kTypedConfigFieldNumber) return true;
      return ReadFilterConfig(in, names);
    });
  });
}

// Lifts the total-bytes cap to the largest int so that listeners of tens of megabytes are read to
// the end.
void Prepare(CodedInputStream& in) {
  // A listener of a large map runs to tens of megabytes.
  in.SetTotalBytesLimit(std::numeric_limits<int>::max());
  in.SetRecursionLimit(64);
}

// Calls read with a stream over the resource's value, whole or in parts.
template <typename Read>
void ReadValue(const SharedResource& resource, Read&& read) {
  // A resource whose deleter is a MadeFrom with parts is read through a PartsStream over those
  // parts; any other is read from value() as one buffer.
  const auto* made = std::get_deleter<MadeFrom>(resource);
  if (made == nullptr || made->parts.empty()) {
    const std::string& value = resource->value();
    CodedInputStream in(reinterpret_cast<const uint8_t*>(value.data()), static_cast<int>(value.size()));
    Prepare(in);
    read(in);
    return;
  }
  PartsStream parts(made->parts);
  CodedInputStream in(&parts);
  Prepare(in);
  read(in);
}

}  // namespace

// A single known name is returned as is. Otherwise the Cluster's name field is read and the
// callback returns false to stop the walk; the walk's result is ignored, so the name read is kept,
// and an unparseable or nameless cluster gives "".
std::string ClusterNameOf(const SharedResource& cluster) {
  if (const auto* known = KnownNames(cluster); known != nullptr && (*known)->size() == 1) {
    return (*known)->front();
  }
  std::string name;
  ReadValue(cluster, [&name](CodedInputStream& in) {
    ForEachField(in, envoy::config::cluster::v3::Cluster::kNameFieldNumber, [&](int field) {
      if (field != envoy::config::cluster::v3::Cluster::kNameFieldNumber) return true;
      ReadRest(in, name);
      return false;  // found: no need to read on
    });
  });
  return name;
}

// storage is set only when the name has to be read, and the returned view is valid while storage,
// or the resource's known names, live.
std::string_view ClusterNameView(const SharedResource& cluster, std::shared_ptr<const std::string>& storage) {
  if (const auto* known = KnownNames(cluster); known != nullptr && (*known)->size() == 1) {
    return (*known)->front();
  }
  storage = std::make_shared<const std::string>(ClusterNameOf(cluster));
  return *storage;
}

// The walk's last field is default_filter_chain, which follows filter_chains, so both kinds of
// chain are visited. Its result is ignored: a parse failure returns the names found before it.
std::vector<std::string> RouteClustersOf(const SharedResource& resource) {
  std::vector<std::string> names;
  ReadValue(resource, [&names](CodedInputStream& in) {
    ForEachField(in, listener::Listener::kDefaultFilterChainFieldNumber, [&](int field) {
      if (field != listener::Listener::kFilterChainsFieldNumber &&
          field != listener::Listener::kDefaultFilterChainFieldNumber) {
        return true;
      }
      return ReadChain(in, names);
    });
  });
  return names;
}

// adjacent_find with less_equal finds the first pair that is not strictly descending; finding none
// means the names are descending and unique, so reversing sorts them: {"c","b","a"} becomes
// {"a","b","c"}. Otherwise the names are sorted only if needed and runs are collapsed:
// {"a","b","b"} becomes {"a","b"}.
ClusterNames::ClusterNames(std::vector<std::string_view> names, std::vector<std::shared_ptr<const void>> storage)
    : mNames(std::move(names)), mStorage(std::move(storage)) {
  // The sources' own order, greatest first and each once, is only reversed.
  if (std::adjacent_find(mNames.begin(), mNames.end(), std::less_equal<>()) == mNames.end()) {
    std::reverse(mNames.begin(), mNames.end());
    return;
  }
  if (!std::is_sorted(mNames.begin(), mNames.end())) {
    std::sort(mNames.begin(), mNames.end());
  }
  mNames.erase(std::unique(mNames.begin(), mNames.end()), mNames.end());
}

// Binary search relies on mNames being sorted.
bool ClusterNames::Has(std::string_view name) const {
  return std::binary_search(mNames.begin(), mNames.end(), name);
}

// Both sets are sorted and unique, as set_difference needs; the views returned point into this
// set's storage.
std::vector<std::string_view> ClusterNames::NotIn(const ClusterNames& other) const {
  std::vector<std::string_view> missing;
  std::set_difference(mNames.begin(), mNames.end(), other.mNames.begin(), other.mNames.end(),
                      std::back_inserter(missing));
  return missing;
}

// When the same count of listeners comes back and each matches the last list by owner, the cached
// union is returned. Owner comparison keeps an expired entry from matching a new object that
// reuses its address.
std::shared_ptr<const ClusterNames> RouteClusterIndex::Of(const SharedResources& listeners) {
  std::vector<std::shared_ptr<const void>> identities;
  identities.reserve(listeners.size());
  bool same = mLastUnion && listeners.size() == mLastList.size();
  for (size_t i = 0; i < listeners.size(); ++i) {
    identities.push_back(IdentityOf(listeners[i]));
    same = same && Same(mLastList[i], identities.back());
  }
  if (same) {
    return mLastUnion;
  }
  // The names of each listener: known ones kept, new ones read, a few at
  // once (a reload replaces every listener of tens of thousands of routes).
  std::vector<std::shared_ptr<const std::vector<std::string>>> lists(listeners.size());
  // An address hit in mKnown counts only if its owner also matches; otherwise names packed with
  // the resource are used, and only the rest are read.
  std::vector<size_t> unknown;
  for (size_t i = 0; i < listeners.size(); ++i) {
    auto found = mKnown.find(identities[i].get());
    if (found != mKnown.end() && Same(found->second.identity, identities[i])) {
      lists[i] = found->second.names;
    } else if (const auto* names = KnownNames(listeners[i])) {
      lists[i] = *names;  // from where it was packed
    } else {
      unknown.push_back(i);
    }
  }
  // Each thread claims indexes from the atomic counter, so every unknown listener is read by
  // exactly one thread into its own slot of lists, without a lock. Each read list is sorted and
  // unique, as set_union needs below.
  std::atomic<size_t> next{0};
  auto readUnknown = [&] {
    for (size_t at = next++; at < unknown.size(); at = next++) {
      std::vector<std::string> read = RouteClustersOf(listeners[unknown[at]]);
      std::sort(read.begin(), read.end());
      read.erase(std::unique(read.begin(), read.end()), read.end());
      lists[unknown[at]] = std::make_shared<const std::vector<std::string>>(std::move(read));
    }
  };
  // Helpers only for large ones: a thread costs more than a small listener.
  constexpr size_t kMaxThreads = 4;
  constexpr size_t kLargeValue = 1024 * 1024;
  // large counts listeners of at least 1 MiB; min(4, large) - 1 helpers start, so with 0 or 1
  // large listener the caller reads alone, and with 6 it has 3 helpers. The caller reads too, then
  // waits on each future.
  size_t large = 0;
  for (size_t index : unknown) {
    size_t size = 0;
    ForEachValuePart(listeners[index], [&size](std::string_view part) { size += part.size(); });
    large += size >= kLargeValue ? 1 : 0;
  }
  std::vector<std::future<void>> helpers;
  for (size_t i = 1; i < std::min(kMaxThreads, large); ++i) {
    helpers.push_back(std::async(std::launch::async, readUnknown));
  }
  readUnknown();
  for (std::future<void>& helper : helpers) {
    helper.get();
  }

  // A fresh map replaces mKnown below, so listeners absent from this call are forgotten.
  std::map<const void*, Known> known;
  std::vector<std::shared_ptr<const void>> storage;
  std::vector<std::string_view> all;
  for (size_t i = 0; i < listeners.size(); ++i) {
    const std::shared_ptr<const void>& identity = identities[i];
    std::shared_ptr<const std::vector<std::string>> names = lists[i];
    known[identity.get()] = Known{identity, names};
    // shared_ptr equality compares pointers, so a list already taken from an earlier listener is
    // not merged twice; empty lists add nothing.
    if (names->empty() || std::find(lists.begin(), lists.begin() + static_cast<std::ptrdiff_t>(i), names) !=
                              lists.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;  // nothing new: twins packed together share their list
    }
    // Twins and mirrors name the same clusters: merged, not sorted again.
    std::vector<std::string_view> merged;
    merged.reserve(all.size() + names->size());
    // Merging two sorted, unique ranges keeps all sorted with each name once; its views point into
    // the lists that storage keeps alive.
    std::set_union(all.begin(), all.end(), names->begin(), names->end(), std::back_inserter(merged));
    all = std::move(merged);
    storage.push_back(std::move(names));
  }
  auto union_ = std::make_shared<const ClusterNames>(std::move(all), std::move(storage));
  // The caches are replaced only after every listener has been read.
  mKnown = std::move(known);
  mLastList.assign(identities.begin(), identities.end());
  mLastUnion = union_;
  return union_;
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
