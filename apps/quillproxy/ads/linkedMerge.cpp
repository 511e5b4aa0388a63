#include "apps/quillproxy/ads/linkedMerge.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

namespace QuillProxy {
namespace ADS {

using namespace Ombrix::Http;

namespace {

// Starts every marker's match text; a mirrored marker has the mirror prefix
// before it. Stripped hosts hold nothing but markers.
constexpr char kMarker = '\x1f';

HttpConnectionManagerConfig StripManager(const HttpConnectionManagerConfig& manager,
                                         const std::function<Route(const RouteMap&)>& marker) {
  // Every member but the route table, one by one: a member added to the
  // record must be added here too.
  static_assert(std::tuple_size_v<decltype(manager.Tie())> == 13, "copy the new member below");
  HttpConnectionManagerConfig out;
  out.codec_type = manager.codec_type;
  out.use_remote_address = manager.use_remote_address;
  out.normalize_path = manager.normalize_path;
  out.proxy_100_continue = manager.proxy_100_continue;
  out.stat_prefix = manager.stat_prefix;
  out.http_filters = manager.http_filters;
  out.common_http_protocol_options = manager.common_http_protocol_options;
  out.http_protocol_options = manager.http_protocol_options;
  out.http2_protocol_options = manager.http2_protocol_options;
  out.stream_idle_timeout = manager.stream_idle_timeout;
  out.drain_timeout = manager.drain_timeout;
  out.access_logs = manager.access_logs;
  for (const auto& [name, host] : manager.route_config.virtual_hosts) {
    VirtualHost stripped(host.name, host.domains, RouteMap(), host.require_tls, host.per_filter_config);
    Route route = marker(host.routes);
    RouteKey key = route.match.key();
    AddRouteKey(stripped.route_key_index, route.match.Text(), key);
    stripped.routes.emplace(std::move(key), std::move(route));
    out.route_config.virtual_hosts.emplace(name, std::move(stripped));
  }
  return out;
}

// Compares prefixA + textA with prefixB + textB as strings compare.
int CompareJoined(std::string_view prefixA, std::string_view textA, std::string_view prefixB,
                  std::string_view textB) {
  const size_t lengthA = prefixA.size() + textA.size();
  const size_t lengthB = prefixB.size() + textB.size();
  std::string_view partA = prefixA.empty() ? textA : prefixA;
  std::string_view partB = prefixB.empty() ? textB : prefixB;
  bool restA = !prefixA.empty();
  bool restB = !prefixB.empty();
  while (!partA.empty() && !partB.empty()) {
    const size_t common = std::min(partA.size(), partB.size());
    if (const int order = partA.compare(0, common, partB.substr(0, common)); order != 0) {
      return order;
    }
    partA.remove_prefix(common);
    partB.remove_prefix(common);
    if (partA.empty() && restA) {
      partA = textA;
      restA = false;
    }
    if (partB.empty() && restB) {
      partB = textB;
      restB = false;
    }
  }
  return lengthA == lengthB ? 0 : (lengthA < lengthB ? -1 : 1);
}

// A route where a walk stands, with the text put before its key's first
// element (none for an unprefixed walk).
struct Head {
  std::string_view prefix;
  LinkedMerge::FlatRoute flat;
};

// Where a goes against b in a route map (as IsGreater orders keys, the
// prefix put before the first element): below zero before, zero the same
// key, above zero after. An empty key has an empty text and the fewest
// elements, so it sorts last, as there.
int Order(const Head& a, const Head& b) {
  // Under one prefix (or none) the texts compare as they are.
  const bool samePrefix = a.prefix.data() == b.prefix.data() && a.prefix.size() == b.prefix.size();
  const int first = samePrefix ? a.flat.text.compare(b.flat.text)
                               : CompareJoined(a.prefix, a.flat.text, b.prefix, b.flat.text);
  if (first != 0) {
    return first > 0 ? -1 : 1;
  }
  const RouteKey& keyA = *a.flat.key;
  const RouteKey& keyB = *b.flat.key;
  if (keyA.size() != keyB.size()) {
    return keyA.size() > keyB.size() ? -1 : 1;
  }
  for (size_t i = 1; i < keyA.size(); ++i) {
    if (const int order = keyA[i].compare(keyB[i]); order != 0) {
      return order > 0 ? -1 : 1;
    }
  }
  return 0;
}

// Walks a list of routes in order, under a mirror prefix (none when null).
class FlatCursor {
public:
  // A walk that reads the routes themselves asks for them some steps early:
  // each lies apart from the one before.
  enum class Routes { kRead, kUnread };

  FlatCursor(const LinkedMerge::FlatRoutes& routes, const std::string* prefix, Routes routesRead)
      : mAt(routes.begin()), mEnd(routes.end()), mPrefix(prefix), mRoutesRead(routesRead == Routes::kRead) {
    if (prefix != nullptr) mHead.prefix = *prefix;
    Read();
  }
  bool Done() const { return mAt == mEnd; }
  const Head& Current() const { return mHead; }
  const std::string* Prefix() const { return mPrefix; }
  void Next() {
    ++mAt;
    Read();
  }

private:
  // The match first, then (once the match is in) its text.
  static constexpr ptrdiff_t kAhead = 10;
  static constexpr ptrdiff_t kNear = 4;

  void Read() {
    if (mAt == mEnd) return;
    mHead.flat = *mAt;
    if (!mRoutesRead) return;
    if (mEnd - mAt > kAhead) {
      __builtin_prefetch(&mAt[kAhead].route->match);
    }
    if (mEnd - mAt > kNear) {
      __builtin_prefetch(mAt[kNear].route->match.Text().data());
    }
  }
  LinkedMerge::FlatRoutes::const_iterator mAt;
  LinkedMerge::FlatRoutes::const_iterator mEnd;
  const std::string* mPrefix;
  bool mRoutesRead;
  Head mHead;
};

using Nodes = std::vector<const RouteMap::value_type*>;

// The nodes of each table that has any, in order. A map's nodes lie apart
// and each step to the next waits on memory: every table is walked from
// both ends at once, so that those waits overlap.
std::vector<Nodes> NodesInOrder(const std::vector<const RouteMap*>& tables) {
  struct Walk {
    RouteMap::const_iterator front;
    RouteMap::const_iterator back;
    size_t left;
    size_t low;
    size_t high;
  };
  std::vector<Walk> walks;
  std::vector<Nodes> nodes;
  for (const RouteMap* table : tables) {
    if (table->empty()) continue;
    walks.push_back(Walk{table->begin(), std::prev(table->end()), table->size(), 0, table->size() - 1});
    nodes.emplace_back(table->size());
  }
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < walks.size(); ++i) {
      Walk& walk = walks[i];
      if (walk.left > 0) {
        nodes[i][walk.low++] = &*walk.front;
        if (--walk.left > 0) ++walk.front;
      }
      if (walk.left > 0) {
        nodes[i][walk.high--] = &*walk.back;
        if (--walk.left > 0) --walk.back;
      }
      more = more || walk.left > 0;
    }
  }
  return nodes;
}

// The nodes' routes with their keys' first elements. Those elements, and
// their texts, lie apart again: they are asked for some nodes early.
LinkedMerge::FlatRoutes FlatRoutesOf(const Nodes& nodes) {
  constexpr size_t kElementsAhead = 8;
  constexpr size_t kTextAhead = 4;
  LinkedMerge::FlatRoutes routes;
  routes.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i + kElementsAhead < nodes.size()) __builtin_prefetch(nodes[i + kElementsAhead]->first.data());
    if (i + kTextAhead < nodes.size() && !nodes[i + kTextAhead]->first.empty()) {
      __builtin_prefetch(nodes[i + kTextAhead]->first.front().data());
    }
    const RouteKey& key = nodes[i]->first;
    routes.push_back(LinkedMerge::FlatRoute{key.empty() ? std::string_view() : key.front(), &key, &nodes[i]->second});
  }
  return routes;
}

// Several walks as one: for a key more than one holds, the first wins and
// all of them move past it. Besides the leading walk it keeps the one with
// the next key among the others: while the leader's next key comes before
// that one's, the leader goes on without a look at the rest.
class MergedCursor {
public:
  explicit MergedCursor(std::vector<FlatCursor> cursors) : mCursors(std::move(cursors)) {
    mTied.reserve(mCursors.size());
    Pick();
  }
  bool Done() const { return mBest == nullptr; }
  const FlatCursor& Best() const { return *mBest; }
  void Next() {
    if (mTied.size() == 1) {
      mBest->Next();
      if (!mBest->Done() && (mRunnerUp == nullptr || Order(mBest->Current(), mRunnerUp->Current()) < 0)) {
        return;
      }
    } else {
      for (FlatCursor* cursor : mTied) cursor->Next();
    }
    Pick();
  }

private:
  // The first cursor at the first key, every cursor at that key, and one at
  // the first key of the others.
  void Pick() {
    mBest = nullptr;
    mRunnerUp = nullptr;
    mTied.clear();
    for (FlatCursor& cursor : mCursors) {
      if (cursor.Done()) {
        continue;
      }
      const int order = mBest == nullptr ? -1 : Order(cursor.Current(), mBest->Current());
      if (order < 0) {
        // The one it overtakes came before every other seen so far.
        mRunnerUp = mBest;
        mBest = &cursor;
        mTied.clear();
        mTied.push_back(&cursor);
      } else if (order == 0) {
        mTied.push_back(&cursor);
      } else if (mRunnerUp == nullptr || Order(cursor.Current(), mRunnerUp->Current()) < 0) {
        mRunnerUp = &cursor;
      }
    }
  }
  std::vector<FlatCursor> mCursors;
  FlatCursor* mBest = nullptr;
  FlatCursor* mRunnerUp = nullptr;  // not at the leader's key
  std::vector<FlatCursor*> mTied;
};

// Whether the route is stored under the key its own match gives: a mirror
// keys its copies that way.
bool IsOwnKey(const LinkedMerge::FlatRoute& flat) {
  const RouteKey& key = *flat.key;
  const RouteMatch& match = flat.route->match;
  if (key.size() != 1 + (match.IsPath() ? 1 : 0) + match.headers.size() || flat.text != match.Text()) {
    return false;
  }
  return match.headers.empty() ? !match.IsPath() || key[1] == "path" : key == match.key();
}

}  // namespace

LinkedMerge::LinkedMerge(const Inputs& inputs, const MirrorSettings& settings, bool ipv4Bound, bool ipv6Bound)
    : mSettings(settings) {
  std::array<ListenerMap, 4> stripped;
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const Listener* listener : inputs[i]) {
      stripped[i].emplace(listener->name, Strip(*listener));
    }
  }
  mMerged = std::move(stripped[0]);
  for (size_t i = 1; i < stripped.size(); ++i) {
    MergeListeners(mMerged, std::move(stripped[i]));
  }
  MirrorSidecarRoutes(mMerged, settings, ipv4Bound, ipv6Bound);
  Link();
}

Listener LinkedMerge::Strip(const Listener& listener) {
  // Numbered in the order the configurations are merged, so that within a
  // merged host the lower number wins a key.
  auto marker = [this](const RouteMap& routes) {
    mSources.push_back(&routes);
    return Route(RouteAction(), RouteMatch(std::string(1, kMarker) + std::to_string(mSources.size() - 1), false),
                 std::nullopt);
  };
  Listener out(listener.name, listener.address, {}, listener.listener_filters);
  out.source_type_index = listener.source_type_index;
  out.filter_chains.reserve(listener.filter_chains.size());
  for (const FilterChain& chain : listener.filter_chains) {
    FilterChain copy;
    copy.source_type = chain.source_type;
    copy.tls_context = chain.tls_context;
    copy.filters.reserve(chain.filters.size());
    for (const NetworkFilter& filter : chain.filters) {
      if (const auto* manager = std::get_if<HttpConnectionManagerConfig>(&filter.config)) {
        copy.filters.push_back(NetworkFilter{filter.name, NetworkFilterConfig(StripManager(*manager, marker))});
      } else {
        copy.filters.push_back(filter);
      }
    }
    out.filter_chains.push_back(std::move(copy));
  }
  return out;
}

void LinkedMerge::Link() {
  struct Marker {
    std::string_view prefix;
    size_t number;
  };
  auto parse = [this](const std::string& text) -> std::optional<Marker> {
    const size_t at = text.rfind(kMarker);
    size_t number = 0;
    if (at == std::string::npos) return std::nullopt;
    const char* first = text.data() + at + 1;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last || number >= mSources.size()) return std::nullopt;
    return Marker{std::string_view(text).substr(0, at), number};
  };
  auto forEachHost = [this](const std::function<void(size_t, const VirtualHost&)>& visit) {
    for (const auto& [name, listener] : mMerged) {
      for (size_t chain = 0; chain < listener.filter_chains.size(); ++chain) {
        for (const NetworkFilter& filter : listener.filter_chains[chain].filters) {
          if (const auto* manager = std::get_if<HttpConnectionManagerConfig>(&filter.config)) {
            for (const auto& [hostName, host] : manager->route_config.virtual_hosts) visit(chain, host);
          }
        }
      }
    }
  };

  // Each table stands in exactly one merged host; mirrors name the host by it.
  struct Owner {
    const VirtualHost* host;
    size_t chain;
  };
  std::vector<Owner> owners(mSources.size(), Owner{nullptr, 0});
  forEachHost([&](size_t chain, const VirtualHost& host) {
    Tables& tables = mTables[&host];
    std::vector<size_t> numbers;
    for (const auto& [key, route] : host.routes) {
      const std::optional<Marker> marker = parse(route.match.Text());
      if (!marker) {
        mFailed = true;
      } else if (marker->prefix.empty()) {
        numbers.push_back(marker->number);
        owners[marker->number] = Owner{&host, chain};
      }
    }
    std::sort(numbers.begin(), numbers.end());
    for (size_t number : numbers) tables.direct.push_back(mSources[number]);
  });
  forEachHost([&](size_t, const VirtualHost& host) {
    // The mirroring walks the HTTPS chains in order, first prefix first.
    std::map<std::tuple<size_t, int, const VirtualHost*>, const std::string*> mirrors;
    for (const auto& [key, route] : host.routes) {
      const std::optional<Marker> marker = parse(route.match.Text());
      if (!marker || marker->prefix.empty()) continue;
      const Owner& owner = owners[marker->number];
      const int order = marker->prefix == mSettings.http1Prefix ? 0 : marker->prefix == mSettings.http2Prefix ? 1 : -1;
      if (owner.host == nullptr || order < 0) {
        mFailed = true;
        continue;
      }
      mirrors.emplace(std::make_tuple(owner.chain, order, owner.host),
                      order == 0 ? &mSettings.http1Prefix : &mSettings.http2Prefix);
    }
    Tables& tables = mTables[&host];
    for (const auto& [place, prefix] : mirrors) {
      tables.mirrors.push_back(Tables::Mirror{prefix, mTables[std::get<2>(place)].direct});
    }
  });
}

const LinkedMerge::FlatRoutes& LinkedMerge::Direct(const std::vector<const RouteMap*>& tables) const {
  auto found = mDirect.find(tables);
  if (found != mDirect.end()) {
    return found->second;
  }
  std::vector<FlatRoutes> read;
  for (const Nodes& nodes : NodesInOrder(tables)) read.push_back(FlatRoutesOf(nodes));
  if (read.size() <= 1) {
    return mDirect.emplace(tables, read.empty() ? FlatRoutes() : std::move(read.front())).first->second;
  }
  // The first table wins a key.
  FlatRoutes routes;
  size_t most = 0;
  std::vector<FlatCursor> cursors;
  for (const FlatRoutes& table : read) {
    most += table.size();
    cursors.emplace_back(table, nullptr, FlatCursor::Routes::kUnread);
  }
  routes.reserve(most);
  for (MergedCursor merged(std::move(cursors)); !merged.Done(); merged.Next()) {
    routes.push_back(merged.Best().Current().flat);
  }
  return mDirect.emplace(tables, std::move(routes)).first->second;
}

const LinkedMerge::FlatRoutes& LinkedMerge::Mirrored(const std::vector<const RouteMap*>& tables) const {
  auto found = mMirrored.find(tables);
  if (found != mMirrored.end()) {
    return found->second;
  }
  // Those IsMirrored takes, keyed as the mirror keys its copies: that equals
  // the stored key with the prefix put before it as long as the stored key
  // is the route's own.
  FlatRoutes routes;
  for (FlatCursor at(Direct(tables), nullptr, FlatCursor::Routes::kRead); !at.Done(); at.Next()) {
    const FlatRoute& route = at.Current().flat;
    if (!IsMirrored(*route.route)) continue;
    if (!IsOwnKey(route)) mFailed = true;
    routes.push_back(route);
  }
  return mMirrored.emplace(tables, std::move(routes)).first->second;
}

bool LinkedMerge::ForEachRoute(const VirtualHost& host, const std::function<void(const EmittedRoute&)>& emit) const {
  auto found = mTables.find(&host);
  if (found == mTables.end()) {
    return false;
  }
  // The host's own tables and those it mirrors are merged once per push:
  // an HTTPS host's tables serve it and both of its mirrors.
  const Tables& tables = found->second;
  std::vector<FlatCursor> cursors;
  cursors.emplace_back(Direct(tables.direct), nullptr, FlatCursor::Routes::kRead);
  for (const Tables::Mirror& mirror : tables.mirrors) {
    cursors.emplace_back(Mirrored(mirror.direct), mirror.prefix, FlatCursor::Routes::kRead);
  }
  for (MergedCursor all(std::move(cursors)); !all.Done(); all.Next()) {
    const FlatCursor& best = all.Best();
    const Route& route = *best.Current().flat.route;
    if (best.Prefix() == nullptr) {
      emit(EmittedRoute{route});
    } else {
      emit(EmittedRoute{route, best.Prefix(), &mSettings.hostRewrite});  // Mirrored holds only those IsMirrored takes
    }
  }
  return true;
}

bool LinkedMerge::SameRoutes(const VirtualHost& a, const VirtualHost& b) const {
  auto foundA = mTables.find(&a);
  auto foundB = mTables.find(&b);
  if (foundA == mTables.end() || foundB == mTables.end()) {
    return false;
  }
  // Equal tables meet more than once (a sidecar mirrors the HTTPS tables
  // compared before): each pair is compared by value once.
  auto same = [this](const std::vector<const RouteMap*>& x, const std::vector<const RouteMap*>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i] == y[i]) continue;
      const auto pair = std::minmax(x[i], y[i]);
      auto known = mSameTables.find(pair);
      if (known == mSameTables.end()) {
        known = mSameTables.emplace(pair, x[i]->size() == y[i]->size() && *x[i] == *y[i]).first;
      }
      if (!known->second) return false;
    }
    return true;
  };
  const Tables& tablesA = foundA->second;
  const Tables& tablesB = foundB->second;
  if (!same(tablesA.direct, tablesB.direct) || tablesA.mirrors.size() != tablesB.mirrors.size()) {
    return false;
  }
  for (size_t i = 0; i < tablesA.mirrors.size(); ++i) {
    if (*tablesA.mirrors[i].prefix != *tablesB.mirrors[i].prefix ||
        !same(tablesA.mirrors[i].direct, tablesB.mirrors[i].direct)) {
      return false;
    }
  }
  return true;
}

}  // namespace ADS
}  // namespace QuillProxy
