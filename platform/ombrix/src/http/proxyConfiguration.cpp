/*
 * Holds the proxy's listeners, clusters and TLS context behind one shared mutex, and lets readers
 * learn what changed by comparing generation numbers. Every writer takes the exclusive lock
 * through LockForWrite, which checks that it runs on the writer queue and bumps the generation.
 * Writes that touch one listener also stamp it with that generation, and cluster writes are logged
 * by name so ClustersWrittenSince can list them. Readers take the shared lock and either copy what
 * they need or take snapshots that stay as they were while writers edit their own copy. Listener
 * edits reach through a listener's first filter chain of a source type to the HTTP connection
 * manager's virtual hosts and routes, then rebuild the listener's source-type index; TLS contexts
 * come from a provider called outside the lock.
 */
#include "ombrix/http/proxyConfiguration.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "ombrix/process.h"

namespace Ombrix {
namespace Http {

namespace {

using SharedLock = std::shared_lock<std::shared_mutex>;

// Smart-card logins renegotiate for the client certificate, which HTTP/2 forbids.
constexpr char kAlpnHttp1Only[] = "http/1.1";
// Offered otherwise; either string is set only on chains that have no ALPN list yet.
constexpr char kAlpnHttp2AndHttp1[] = "h2,http/1.1";

// Returns a copy of the value held under name, or a value-initialized one when the name is absent,
// so a miss reads as an empty record.
template <class Map>
typename Map::mapped_type CopyOrEmpty(const Map& map, const std::string& name) {
  auto found = map.find(name);
  return found != map.end() ? found->second : typename Map::mapped_type();
}

// Orders route results so that combining keeps the most telling one: CHANGED outranks NOT_FOUND,
// then CONFLICT, NOT_MODIFIED and NOTHING_TO_SAVE.
int Rank(AddRouteResult result) {
  switch (result) {
    case AddRouteResult::CHANGED: return 4;
    case AddRouteResult::NOT_FOUND: return 3;
    case AddRouteResult::CONFLICT: return 2;
    case AddRouteResult::NOT_MODIFIED: return 1;
    case AddRouteResult::NOTHING_TO_SAVE: return 0;
  }
  // Reached only for a value outside the listed enumerators, which then ranks lowest.
  return 0;
}

// Makes sure every route of the host is in its route-key index. Tables are
// read through const: a shared one stays shared unless a key is missing.
void IndexRoutes(VirtualHost& host) {
  const RouteMap& routes = host.routes;
  for (const auto& [key, route] : routes) {
    // AddRouteKey skips a key already indexed, so running this on a fully indexed host changes
    // nothing.
    AddRouteKey(host.route_key_index, route.match.Text(), key);
  }
}

// Takes both routes by value so the ticket fields can be cleared on the copies while the callers'
// routes stay as they were. Routes that differ only in ticket, tickets_limit or
// expirable_connections_limit compare equal here.
bool SameApartFromTicket(Route a, Route b) {
  a.ticket.reset();
  b.ticket.reset();
  a.tickets_limit.reset();
  b.tickets_limit.reset();
  a.expirable_connections_limit.reset();
  b.expirable_connections_limit.reset();
  return a == b;
}

// Looks through const first: a table shared with other copies of the host
// is copied only when the route really changes it.
AddRouteResult PutRoute(VirtualHost& host, Route route, bool replace) {
  // The key holds the match text first, so the new key is indexed under that text.
  RouteKey key = route.match.key();
  const RouteMap& routes = host.routes;
  auto held = routes.find(key);
  if (held == routes.end()) {
    AddRouteKey(host.route_key_index, route.match.Text(), key);
    host.routes.emplace(std::move(key), std::move(route));
    return AddRouteResult::CHANGED;
  }
  // Identical route, tickets included: nothing to write.
  if (held->second == route) {
    return AddRouteResult::NOT_MODIFIED;
  }
  // Another ticket for a route already there: only the ticket table changes.
  if (held->second.ticket && route.ticket && SameApartFromTicket(held->second, route)) {
    // The table keeps the held route; the new ticket is not stored by this function.
    return AddRouteResult::NOTHING_TO_SAVE;
  }
  if (!replace) {
    return AddRouteResult::CONFLICT;
  }
  // The same key means the same match text, so the route-key index needs no update. Writing
  // through host.routes rather than the const view is where a shared table gets copied.
  host.routes.at(key) = std::move(route);
  return AddRouteResult::CHANGED;
}

// Removes every route whose match text is matchText, whatever its header matchers, and returns how
// many went. Counting through const first leaves a shared table uncopied when nothing matches. The
// text's route-key index entry is erased even when no route matched.
size_t RemoveRoutesOf(VirtualHost& host, const std::string& matchText) {
  const std::string_view text(matchText);
  const auto [first, last] = std::as_const(host.routes).equal_range(text);
  const auto removed = static_cast<size_t>(std::distance(first, last));
  if (removed != 0) {
    const auto [from, to] = host.routes.equal_range(text);
    host.routes.erase(from, to);
  }
  host.route_key_index.erase(matchText);
  return removed;
}

// Rebuilds listener.source_type_index from scratch: for each source type served, every domain of
// every virtual host maps to that host's name. Only the first chain of a type counts, the same
// chain FindManager gives writers, so the index matches what edits reach. A type whose chain has
// no HTTP connection manager gets no entry; a manager with no hosts leaves an empty one.
void IndexSourceTypes(Listener& listener) {
  listener.source_type_index.clear();
  for (const FilterChain& chain : listener.filter_chains) {
    if (FindFilterChain(listener, chain.source_type) != &chain) {
      continue;  // only the first chain of a type is served
    }
    const HttpConnectionManagerConfig* manager = FindConnectionManager(chain);
    if (manager == nullptr) {
      continue;
    }
    auto& domains = listener.source_type_index[chain.source_type];
    for (const auto& [name, host] : manager->route_config.virtual_hosts) {
      for (const std::string& domain : host.domains) {
        domains.emplace(domain, name);
      }
    }
  }
}

// Packs the context's PEM certificate chain and private key, inline, as the one certificate a
// chain presents.
std::vector<TlsCertificate> CertificatesOf(const TlsContext& context) {
  TlsCertificate certificate;
  certificate.certificate_chain = InlineString{context.certificate_pem};
  certificate.private_key = InlineString{context.private_key_pem};
  return {certificate};
}

}  // namespace

// Keeps the higher-ranked of two results, and the first on a tie. Example: NOT_MODIFIED with
// CONFLICT gives CONFLICT, and anything with CHANGED gives CHANGED.
AddRouteResult EvaluateResultConfigs(AddRouteResult first, AddRouteResult second) {
  return Rank(first) >= Rank(second) ? first : second;
}

ProxyConfiguration::ProxyConfiguration(Ref<Logging::Logger> logger) : mLogger(std::move(logger)) {}

Ref<ProxyConfiguration> ProxyConfiguration::Create(Ref<Logging::Logger> logger) {
  return MakeRef<ProxyConfiguration>(std::move(logger));
}

// From then on every writer must run on this queue, or VerifyWriter fails.
void ProxyConfiguration::SetWriterQueue(Ref<System::WorkQueue> queue) {
  ExclusiveLock lock(mLock);
  mWriterQueue = std::move(queue);
}

void ProxyConfiguration::VerifyWriter() const {
  // Before a queue is set (start-up, configurations built from scratch) any
  // single thread may write.
  VERIFY(!mWriterQueue || mWriterQueue->IsCurrent());
}

// Every write goes through here: exclusive lock, writer check, generation bump. The caller keeps
// the returned lock for its whole change. The generation rises even when the write then fails or
// changes nothing.
ProxyConfiguration::ExclusiveLock ProxyConfiguration::LockForWrite() {
  ExclusiveLock lock(mLock);
  VerifyWriter();
  MarkChanged();
  return lock;
}

// Also stamps the listener with the generation just taken, so ListenerStamps shows it as written
// now; the stamp is set even if the edit then finds nothing to change.
ProxyConfiguration::ExclusiveLock ProxyConfiguration::LockForWrite(const std::string& listener) {
  ExclusiveLock lock = LockForWrite();
  StampListener(listener);
  return lock;
}

// Callers hold the exclusive lock, so the relaxed load reads the value this same writer just set.
void ProxyConfiguration::StampListener(const std::string& listener) {
  // Names not held are left out: outside input may name any listener.
  if (mListeners.count(listener) != 0) {
    mListenerStamps.insert_or_assign(listener, mGeneration.load(std::memory_order_relaxed));
  }
}

namespace {
// Beyond this many names a reader does better to rebuild from scratch.
constexpr size_t kClusterWritesKept = 1024;
}  // namespace

// Logs name with the current generation, newest at the back. When the log passes
// kClusterWritesKept, the oldest entry is dropped and mClusterWritesFrom moves to its generation,
// so a reader asking from before that generation gets no list and must rebuild.
void ProxyConfiguration::NoteClusterWritten(const std::string& name) {
  mClusterWrites.emplace_back(mGeneration.load(std::memory_order_relaxed), name);
  if (mClusterWrites.size() > kClusterWritesKept) {
    // Other names of that writer may be gone with it.
    mClusterWritesFrom = mClusterWrites.front().first;
    mClusterWrites.pop_front();
  }
}

// Drops the whole log and starts it at the current generation, so any reader with an older
// generation must rebuild. Used when one write names more clusters than the log keeps, or clears
// them all.
void ProxyConfiguration::ForgetClusterWrites() {
  mClusterWrites.clear();
  mClusterWritesFrom = mGeneration.load(std::memory_order_relaxed);
}

// The release increment pairs with the acquire load in Generation().
void ProxyConfiguration::MarkChanged() {
  // Unconditional: a writer that ends up changing nothing only costs readers
  // a look.
  mGeneration.fetch_add(1, std::memory_order_release);
}

// Deep-copies every listener under the shared lock; ListenerSnapshot avoids the copy for one
// listener.
ListenerMap ProxyConfiguration::GetListeners() const {
  SharedLock lock(mLock);
  ListenerMap listeners;
  for (const auto& [name, listener] : mListeners) {
    listeners.emplace_hint(listeners.end(), name, *listener);
  }
  return listeners;
}

// A default Listener stands for a missing name.
Listener ProxyConfiguration::GetListener(const std::string& name) const {
  SharedLock lock(mLock);
  auto found = mListeners.find(name);
  return found != mListeners.end() ? *found->second : Listener();
}

// Shares the held listener without copying it, or gives null for a missing name. Writers edit
// through Mutable(), so a snapshot already handed out keeps its contents.
std::shared_ptr<const Listener> ProxyConfiguration::ListenerSnapshot(const std::string& name) const {
  SharedLock lock(mLock);
  auto found = mListeners.find(name);
  return found != mListeners.end() ? found->second.Share() : nullptr;
}

// Shares the cluster map without copying it; later cluster writes do not show in it.
std::shared_ptr<const ClusterMap> ProxyConfiguration::ClustersSnapshot() const {
  SharedLock lock(mLock);
  return mClusters.Share();
}

uint64_t ProxyConfiguration::Generation() const { return mGeneration.load(std::memory_order_acquire); }

// Names of clusters written after generation, or nullopt when the log no longer reaches back that
// far. The walk starts at the newest entry and stops at the first one not newer than generation.
// Example: entries at 5, 7 and 9 with generation 7 give only the name logged at 9; with
// mClusterWritesFrom at 6, generation 5 gives nullopt.
std::optional<std::set<std::string>> ProxyConfiguration::ClustersWrittenSince(uint64_t generation) const {
  SharedLock lock(mLock);
  if (generation < mClusterWritesFrom) {
    return std::nullopt;
  }
  std::set<std::string> names;
  for (auto it = mClusterWrites.rbegin(); it != mClusterWrites.rend() && it->first > generation; ++it) {
    names.insert(it->second);
  }
  return names;
}

// One stamp per listener held: the generation of its last write, or 0 when none is recorded.
std::map<std::string, uint64_t> ProxyConfiguration::ListenerStamps() const {
  SharedLock lock(mLock);
  std::map<std::string, uint64_t> stamps;
  for (const auto& [name, listener] : mListeners) {
    auto stamp = mListenerStamps.find(name);
    stamps.emplace(name, stamp != mListenerStamps.end() ? stamp->second : 0);
  }
  return stamps;
}

// Generation at which the TLS context was last set or refreshed.
uint64_t ProxyConfiguration::TlsStamp() const {
  SharedLock lock(mLock);
  return mTlsStamp;
}

ClusterMap ProxyConfiguration::GetClusters() const {
  SharedLock lock(mLock);
  return mClusters.Get();
}

// An empty Cluster for a missing name.
Cluster ProxyConfiguration::GetCluster(const std::string& name) const {
  SharedLock lock(mLock);
  return CopyOrEmpty(mClusters, name);
}

// Refuses an empty listener or a name already held, returning false, though the generation has
// risen by then. The source-type index is built before the listener is stored, so it is never held
// unindexed.
bool ProxyConfiguration::AddListener(Listener listener) {
  ExclusiveLock lock = LockForWrite();
  if (listener.IsEmpty() || mListeners.count(listener.name) != 0) {
    return false;
  }
  IndexSourceTypes(listener);
  std::string name = listener.name;
  mListeners.emplace(name, SharedListener(std::move(listener)));
  StampListener(name);
  return true;
}

// Indexes and wraps the new listeners before taking the lock, so readers wait only for the swap.
// Returns the listeners that were held before.
ListenerMap ProxyConfiguration::ReplaceListeners(ListenerMap listeners) {
  SharedListeners fresh;
  for (auto& [name, listener] : listeners) {
    IndexSourceTypes(listener);
    fresh.emplace_hint(fresh.end(), name, SharedListener(std::move(listener)));
  }
  ExclusiveLock lock = LockForWrite();
  // After the swap, fresh holds the old listeners.
  mListeners.swap(fresh);
  mListenerStamps.clear();  // every listener held is new
  for (const auto& [name, listener] : mListeners) {
    StampListener(name);
  }
  // Unlocked before the old listeners are moved out, so copying or freeing them never keeps
  // readers waiting.
  lock.unlock();
  // Moved out where no reader holds them any more, copied where one does.
  ListenerMap replaced;
  for (auto& [name, listener] : fresh) {
    replaced.emplace_hint(replaced.end(), name, std::move(listener.Mutable()));
  }
  return replaced;
}

// Inserts or overwrites the listener under its name, indexing it outside the lock. operator[]
// makes an empty slot for a new name, and the swap leaves the previous holder in fresh.
std::shared_ptr<const Listener> ProxyConfiguration::ReplaceListener(Listener listener) {
  IndexSourceTypes(listener);
  const std::string name = listener.name;
  SharedListener fresh(std::move(listener));
  ExclusiveLock lock = LockForWrite();
  mListeners[name].swap(fresh);
  StampListener(name);
  return fresh.Share();  // the one replaced, if any
}

// Returns the removed listener as a shared pointer, or null when the name is not held; its stamp
// goes with it.
std::shared_ptr<const Listener> ProxyConfiguration::RemoveListener(const std::string& name) {
  ExclusiveLock lock = LockForWrite();
  auto found = mListeners.find(name);
  if (found == mListeners.end()) {
    return nullptr;
  }
  std::shared_ptr<const Listener> removed = found->second.Share();
  mListeners.erase(found);
  mListenerStamps.erase(name);
  return removed;
}

// With replace, defers to ReplaceListeners, which drops every listener held and keeps only these.
// Without it, only names not yet held are added, indexed before the lock.
void ProxyConfiguration::AddListeners(ListenerMap listeners, bool replace) {
  if (replace) {
    ReplaceListeners(std::move(listeners));  // the old ones are freed after the lock is let go
    return;
  }
  for (auto& [name, listener] : listeners) {
    IndexSourceTypes(listener);
  }
  ExclusiveLock lock = LockForWrite();
  for (auto& [name, listener] : listeners) {
    // Names held already stay as they are.
    if (mListeners.count(name) == 0) {
      mListeners.emplace(name, SharedListener(std::move(listener)));
      StampListener(name);
    }
  }
}

// Refuses an unnamed cluster or a name already held. The name is copied first because cluster is
// moved into the map.
bool ProxyConfiguration::AddCluster(Cluster cluster) {
  ExclusiveLock lock = LockForWrite();
  if (cluster.name.empty() || mClusters.count(cluster.name) != 0) {
    return false;
  }
  std::string name = cluster.name;
  NoteClusterWritten(name);
  mClusters.emplace(std::move(name), std::move(cluster));
  return true;
}

// A batch larger than kClusterWritesKept is not logged name by name; the log is forgotten instead,
// so readers rebuild. Unnamed clusters are skipped. Without replace, held names keep their cluster
// but are still logged as written.
void ProxyConfiguration::AddClusters(ClusterMap clusters, bool replace) {
  ExclusiveLock lock = LockForWrite();
  if (clusters.size() > kClusterWritesKept) {
    ForgetClusterWrites();
  }
  for (auto& [name, cluster] : clusters) {
    if (name.empty()) {
      continue;
    }
    if (clusters.size() <= kClusterWritesKept) {
      NoteClusterWritten(name);
    }
    if (replace) {
      mClusters.insert_or_assign(name, std::move(cluster));
    } else {
      mClusters.emplace(name, std::move(cluster));
    }
  }
}

// The name is logged even when no cluster by it was held; the result is false then.
bool ProxyConfiguration::RemoveCluster(const std::string& name) {
  ExclusiveLock lock = LockForWrite();
  NoteClusterWritten(name);
  return mClusters.erase(name) != 0;
}

// Clears the log along with the map, since every cluster reader must rebuild; returns whether any
// cluster was held.
bool ProxyConfiguration::RemoveClusters() {
  ExclusiveLock lock = LockForWrite();
  const bool any = !mClusters.empty();
  ForgetClusterWrites();
  mClusters.clear();
  return any;
}

// Same batch rule as AddClusters; returns whether at least one name was held.
bool ProxyConfiguration::RemoveClusters(const std::vector<std::string>& names) {
  ExclusiveLock lock = LockForWrite();
  if (names.size() > kClusterWritesKept) {
    ForgetClusterWrites();
  }
  bool any = false;
  for (const std::string& name : names) {
    if (names.size() <= kClusterWritesKept) {
      NoteClusterWritten(name);
    }
    // erase runs before the ||, so every name is removed even after an earlier hit.
    any = mClusters.erase(name) != 0 || any;
  }
  return any;
}

// Takes the first chain of the given type and the HTTP connection manager in it. Mutable() on the
// held listener lets the returned pointer be written without touching snapshots; callers hold the
// exclusive lock.
HttpConnectionManagerConfig* ProxyConfiguration::FindManager(const std::string& listener, ConnectionSourceType type) {
  auto found = mListeners.find(listener);
  if (found == mListeners.end()) {
    return nullptr;
  }
  FilterChain* chain = FindFilterChain(found->second.Mutable(), type);
  return chain != nullptr ? FindConnectionManager(*chain) : nullptr;
}

// Null when the listener, chain, manager or host is missing.
VirtualHost* ProxyConfiguration::FindVirtualHost(const std::string& listener, ConnectionSourceType type,
                                                 const std::string& name) {
  HttpConnectionManagerConfig* manager = FindManager(listener, type);
  if (manager == nullptr) {
    return nullptr;
  }
  auto& hosts = manager->route_config.virtual_hosts;
  auto found = hosts.find(name);
  return found != hosts.end() ? &found->second : nullptr;
}

// Rebuilds the listener's source-type index after its hosts or domains changed; a missing listener
// is skipped.
void ProxyConfiguration::Reindex(const std::string& listener) {
  auto found = mListeners.find(listener);
  if (found != mListeners.end()) {
    IndexSourceTypes(found->second.Mutable());
  }
}

// The host's route-key index is completed before the lock. Without replace, a host name already
// held leaves the listener unchanged and gives false.
bool ProxyConfiguration::AddVirtualHost(const std::string& listener, ConnectionSourceType type,
                                        VirtualHost virtualHost, bool replace) {
  IndexRoutes(virtualHost);
  ExclusiveLock lock = LockForWrite(listener);
  HttpConnectionManagerConfig* manager = FindManager(listener, type);
  if (manager == nullptr) {
    return false;
  }
  auto& hosts = manager->route_config.virtual_hosts;
  if (!replace && hosts.count(virtualHost.name) != 0) {
    return false;
  }
  std::string name = virtualHost.name;
  hosts.insert_or_assign(std::move(name), std::move(virtualHost));
  // Domains may have changed, so the source-type index is rebuilt.
  Reindex(listener);
  return true;
}

// Without replace, hosts already held keep their contents. Returns true whenever the manager
// exists, even if nothing was added.
bool ProxyConfiguration::AddVirtualHosts(const std::string& listener, ConnectionSourceType type,
                                         VirtualHostMap virtualHosts, bool replace) {
  for (auto& [name, host] : virtualHosts) {
    IndexRoutes(host);
  }
  ExclusiveLock lock = LockForWrite(listener);
  HttpConnectionManagerConfig* manager = FindManager(listener, type);
  if (manager == nullptr) {
    return false;
  }
  auto& hosts = manager->route_config.virtual_hosts;
  for (auto& [name, host] : virtualHosts) {
    if (replace) {
      hosts.insert_or_assign(name, std::move(host));
    } else {
      hosts.emplace(name, std::move(host));
    }
  }
  Reindex(listener);
  return true;
}

// False also when no host by that name was there.
bool ProxyConfiguration::RemoveVirtualHost(const std::string& listener, ConnectionSourceType type,
                                           const std::string& name) {
  ExclusiveLock lock = LockForWrite(listener);
  HttpConnectionManagerConfig* manager = FindManager(listener, type);
  if (manager == nullptr || manager->route_config.virtual_hosts.erase(name) == 0) {
    return false;
  }
  Reindex(listener);
  return true;
}

// Empties the hosts of every filter holding an HTTP connection manager config in every chain of
// every listener, not only the first chain of each type, then reindexes and stamps each listener.
// Returns true when any such manager exists, even if it held no hosts.
bool ProxyConfiguration::RemoveVirtualHosts() {
  ExclusiveLock lock = LockForWrite();
  bool any = false;
  for (auto& [name, held] : mListeners) {
    Listener& listener = held.Mutable();
    for (FilterChain& chain : listener.filter_chains) {
      for (NetworkFilter& filter : chain.filters) {
        if (auto* manager = std::get_if<HttpConnectionManagerConfig>(&filter.config)) {
          manager->route_config.virtual_hosts.clear();
          any = true;
        }
      }
    }
    IndexSourceTypes(listener);
    StampListener(name);
  }
  return any;
}

// True whenever the manager exists, empty or not.
bool ProxyConfiguration::RemoveVirtualHosts(const std::string& listener, ConnectionSourceType type) {
  ExclusiveLock lock = LockForWrite(listener);
  HttpConnectionManagerConfig* manager = FindManager(listener, type);
  if (manager == nullptr) {
    return false;
  }
  manager->route_config.virtual_hosts.clear();
  Reindex(listener);
  return true;
}

// A domain already listed on that host gives false; other hosts are not checked.
bool ProxyConfiguration::AddDomain(const std::string& listener, ConnectionSourceType type,
                                   const std::string& virtualHost, const std::string& domain) {
  ExclusiveLock lock = LockForWrite(listener);
  VirtualHost* host = FindVirtualHost(listener, type, virtualHost);
  if (host == nullptr || std::find(host->domains.begin(), host->domains.end(), domain) != host->domains.end()) {
    return false;
  }
  host->domains.push_back(domain);
  Reindex(listener);
  return true;
}

// Refuses to remove a host's last domain: a host with one domain, or none, gives false.
bool ProxyConfiguration::RemoveDomain(const std::string& listener, ConnectionSourceType type,
                                      const std::string& virtualHost, const std::string& domain) {
  ExclusiveLock lock = LockForWrite(listener);
  VirtualHost* host = FindVirtualHost(listener, type, virtualHost);
  if (host == nullptr || host->domains.size() < 2) {
    return false;
  }
  auto found = std::find(host->domains.begin(), host->domains.end(), domain);
  if (found == host->domains.end()) {
    return false;
  }
  host->domains.erase(found);
  Reindex(listener);
  return true;
}

// Never replaces: a different route under the same key gives CONFLICT.
AddRouteResult ProxyConfiguration::AddRoute(const std::string& listener, ConnectionSourceType type,
                                            const std::string& virtualHost, Route route) {
  ExclusiveLock lock = LockForWrite(listener);
  VirtualHost* host = FindVirtualHost(listener, type, virtualHost);
  if (host == nullptr) {
    return AddRouteResult::NOT_FOUND;
  }
  return PutRoute(*host, std::move(route), false);
}

// Folds each route's result with EvaluateResultConfigs, starting from NOTHING_TO_SAVE, so an empty
// map returns that. Example: routes giving NOT_MODIFIED and CONFLICT return CONFLICT. The map's
// own keys are not used; PutRoute takes each key from the route's match.
AddRouteResult ProxyConfiguration::AddRoutes(const std::string& listener, ConnectionSourceType type,
                                             const std::string& virtualHost, RouteMap routes, bool replace) {
  ExclusiveLock lock = LockForWrite(listener);
  VirtualHost* host = FindVirtualHost(listener, type, virtualHost);
  if (host == nullptr) {
    return AddRouteResult::NOT_FOUND;
  }
  AddRouteResult result = AddRouteResult::NOTHING_TO_SAVE;
  for (auto& [key, route] : routes) {
    result = EvaluateResultConfigs(result, PutRoute(*host, std::move(route), replace));
  }
  return result;
}

// Removes all routes on that match text, whatever headers they match.
bool ProxyConfiguration::RemoveRoute(const std::string& listener, ConnectionSourceType type,
                                     const std::string& virtualHost, const std::string& matchText) {
  ExclusiveLock lock = LockForWrite(listener);
  VirtualHost* host = FindVirtualHost(listener, type, virtualHost);
  return host != nullptr && RemoveRoutesOf(*host, matchText) != 0;
}

// Clears routes and index together; false for a missing host or one with no routes.
bool ProxyConfiguration::RemoveRoutes(const std::string& listener, ConnectionSourceType type,
                                      const std::string& virtualHost) {
  ExclusiveLock lock = LockForWrite(listener);
  VirtualHost* host = FindVirtualHost(listener, type, virtualHost);
  if (host == nullptr || host->routes.empty()) {
    return false;
  }
  host->routes.clear();
  host->route_key_index.clear();
  return true;
}

// True when at least one route went; texts with no routes are passed over.
bool ProxyConfiguration::RemoveRoutes(const std::string& listener, ConnectionSourceType type,
                                      const std::string& virtualHost, const std::vector<std::string>& matchTexts) {
  ExclusiveLock lock = LockForWrite(listener);
  VirtualHost* host = FindVirtualHost(listener, type, virtualHost);
  if (host == nullptr) {
    return false;
  }
  size_t removed = 0;
  for (const std::string& text : matchTexts) {
    removed += RemoveRoutesOf(*host, text);
  }
  return removed != 0;
}

// Checks the writer under the shared lock, then calls the provider with no lock held. An exception
// from the provider leaves out the lock, the generation bump and every stored value. The TLS stamp
// takes the generation just bumped.
void ProxyConfiguration::SetSslContext(EnvoyFilterFlags flags, TlsContextProvider provider) {
  {
    SharedLock lock(mLock);
    VerifyWriter();
  }
  // The provider may talk to the certificate daemon and write files: never
  // under the lock that readers wait on.
  TlsContext context = provider();
  ExclusiveLock lock(mLock);
  MarkChanged();
  mTlsStamp = mGeneration.load(std::memory_order_relaxed);
  mFilterFlags = flags;
  mTlsProvider = std::move(provider);
  mTlsContext = std::move(context);
}

// Reruns the stored provider, copied out under the shared lock so it runs unlocked as in
// SetSslContext. Returns false when no provider is set or it throws.
bool ProxyConfiguration::RefreshTlsContext() {
  TlsContextProvider provider;
  {
    SharedLock lock(mLock);
    VerifyWriter();
    provider = mTlsProvider;
  }
  if (!provider) {
    return false;
  }
  // Chosen before the try so both handlers can log through it.
  const Logging::Logger& logger = mLogger ? *mLogger : Logging::sDefaultLogger.Get();
  try {
    TlsContext context = provider();
    ExclusiveLock lock(mLock);
    MarkChanged();
    mTlsStamp = mGeneration.load(std::memory_order_relaxed);
    mTlsContext = std::move(context);
    return true;
  } catch (const std::exception& error) {
    OMBRIX_LOG(logger, Logging::kError, "Unable to refresh the TLS context, keeping the previous one: %1",
               error.what());
  } catch (...) {
    OMBRIX_LOG(logger, Logging::kError, "Unable to refresh the TLS context, keeping the previous one: %1",
               "unknown error");
  }
  return false;
}

// Fills in the TLS settings of every filter chain of a listener the caller holds, from the current
// context; with no context set the listener is left untouched. A chain TLS context that is absent
// or holds another alternative is replaced by an empty downstream one. Parameters and ALPN are set
// only where missing; certificates are always overwritten.
void ProxyConfiguration::UpdateListenerTlsCertificate(Listener& listener) const {
  SharedLock lock(mLock);
  if (!mTlsContext) {
    return;
  }
  for (FilterChain& chain : listener.filter_chains) {
    if (!chain.tls_context || !std::holds_alternative<DownstreamTlsContext>(*chain.tls_context)) {
      chain.tls_context = DownstreamTlsContext{};
    }
    auto& downstream = std::get<DownstreamTlsContext>(*chain.tls_context);
    if (!downstream.common_tls_context) {
      downstream.common_tls_context = CommonTlsContext{};
    }
    CommonTlsContext& common = *downstream.common_tls_context;
    if (!common.tls_params) {
      common.tls_params = MakeTlsParameters();
    }
    if (!common.alpn_protocols) {
      // Example: with the smart-card flag set, a chain with no ALPN list gets http/1.1 alone.
      common.alpn_protocols = mFilterFlags.HasSmartCard() ? kAlpnHttp1Only : kAlpnHttp2AndHttp1;
    }
    common.tls_certificates = CertificatesOf(*mTlsContext);
  }
}

}  // namespace Http
}  // namespace Ombrix
