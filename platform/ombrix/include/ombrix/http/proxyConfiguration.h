// The store of one proxy configuration: listeners and clusters, with the
// operations that add, change and remove their parts.
//
// Readers (the getters, the snapshot and UpdateListenerTlsCertificate) may
// run on any thread and get copies or an immutable snapshot. Writers change
// the store under its exclusive lock; once a writer queue is set, every
// writer must run on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ombrix/http/basicRecords.h"
#include "ombrix/http/clusterRecords.h"
#include "ombrix/http/copyOnWriteMap.h"
#include "ombrix/http/copyOnWriteValue.h"
#include "ombrix/http/listenerRecords.h"
#include "ombrix/http/routeRecords.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/threadpool.h"

namespace Ombrix {
namespace Http {

// What adding routes did, from the caller's point of view.
enum class AddRouteResult : int32_t {
  NOT_FOUND = 0,        // the listener, chain or virtual host is missing
  NOTHING_TO_SAVE = 1,  // the route is there already, only its ticket is new
  CHANGED = 2,          // routes were added or replaced: push and save
  NOT_MODIFIED = 3,     // the very same route is there already
  CONFLICT = 4,         // another route holds the key and replace was not asked
};

// One result for two: a change wins (it must be pushed), then a missing
// place, then a conflict, then not modified, then nothing to save.
AddRouteResult EvaluateResultConfigs(AddRouteResult first, AddRouteResult second);

class ProxyConfiguration : public ObjectImpl {
public:
  // Failed TLS refreshes are logged on logger, or on the default logger.
  explicit ProxyConfiguration(Ref<Logging::Logger> logger = {});
  static Ref<ProxyConfiguration> Create(Ref<Logging::Logger> logger = {});

  // From now on every writer VERIFYs that it runs on queue.
  void SetWriterQueue(Ref<System::WorkQueue> queue);

  // Readers: copies.
  ListenerMap GetListeners() const;
  // An empty listener when absent.
  Listener GetListener(const std::string& name) const;
  ClusterMap GetClusters() const;
  // A cluster without a name when absent.
  Cluster GetCluster(const std::string& name) const;

  // For readers that only look: the listener as it stands, immutable and
  // shared with the store until a writer changes it, which then changes a
  // copy; null when absent.
  std::shared_ptr<const Listener> ListenerSnapshot(const std::string& name) const;
  // For readers that only look: the clusters as they stand, immutable and
  // shared with the store and every reader, so reads copy nothing; the
  // next write copies them while a reader still holds them.
  std::shared_ptr<const ClusterMap> ClustersSnapshot() const;
  // Moves on with every writer call, the TLS context included. Read before
  // the content: an unchanged number then means unchanged content.
  uint64_t Generation() const;
  // Per listener held, the generation of the last writer call that could
  // change it: readers that build from single listeners redo only those.
  std::map<std::string, uint64_t> ListenerStamps() const;
  // The generation of the last change of the TLS context or its flags.
  uint64_t TlsStamp() const;
  // The names of the clusters that writer calls after that generation may
  // have changed, added or removed, when the store still knows them all:
  // a reader that built from the clusters as of that generation redoes only
  // those. Nothing when it no longer knows (many names written since).
  std::optional<std::set<std::string>> ClustersWrittenSince(uint64_t generation) const;

  // False, and nothing changes, for an empty listener or a name held already.
  bool AddListener(Listener listener);
  // replace: the listeners become exactly the given ones; otherwise only
  // names not held yet are added.
  void AddListeners(ListenerMap listeners, bool replace);
  // The listeners become exactly the given ones; the ones held before come
  // back, so the caller chooses where a large map is freed.
  ListenerMap ReplaceListeners(ListenerMap listeners);
  // One listener at a time, as ReplaceListeners puts them: takes the place
  // of the one of its name, or is added; the one it replaced comes back (null
  // when none), so the caller chooses where it is freed. Readers holding a
  // snapshot of it keep it.
  std::shared_ptr<const Listener> ReplaceListener(Listener listener);
  // Null when there is none of that name.
  std::shared_ptr<const Listener> RemoveListener(const std::string& name);

  // False for a cluster without name or a name held already.
  bool AddCluster(Cluster cluster);
  // replace: given clusters take the place of those of the same name;
  // otherwise names held already keep their cluster.
  void AddClusters(ClusterMap clusters, bool replace);
  bool RemoveCluster(const std::string& name);
  // All clusters, or the named ones; false when nothing was removed.
  bool RemoveClusters();
  bool RemoveClusters(const std::vector<std::string>& names);

  // The virtual host of that name in the connection manager of the listener's
  // first chain of that source type. False when the listener or chain is
  // missing, or the virtual host exists and replace is clear.
  bool AddVirtualHost(const std::string& listener, ConnectionSourceType type, VirtualHost virtualHost,
                      bool replace);
  // False only when the listener or chain is missing; with replace clear,
  // names held already keep their virtual host.
  bool AddVirtualHosts(const std::string& listener, ConnectionSourceType type, VirtualHostMap virtualHosts,
                       bool replace);
  bool RemoveVirtualHost(const std::string& listener, ConnectionSourceType type, const std::string& name);
  // Every virtual host of every connection manager; true when one was there.
  bool RemoveVirtualHosts();
  // Those of one chain; true when the chain was found.
  bool RemoveVirtualHosts(const std::string& listener, ConnectionSourceType type);

  // False when the place is missing or the domain is there already.
  bool AddDomain(const std::string& listener, ConnectionSourceType type, const std::string& virtualHost,
                 const std::string& domain);
  // False when not found, or when the virtual host would be left without domains.
  bool RemoveDomain(const std::string& listener, ConnectionSourceType type, const std::string& virtualHost,
                    const std::string& domain);

  // Never replaces: a different route under the same key is a conflict.
  AddRouteResult AddRoute(const std::string& listener, ConnectionSourceType type, const std::string& virtualHost,
                          Route route);
  // One result for the whole map; replace lets given routes take the place
  // of different ones under the same key.
  AddRouteResult AddRoutes(const std::string& listener, ConnectionSourceType type, const std::string& virtualHost,
                           RouteMap routes, bool replace);
  // Every route of that match text; true when one was removed.
  bool RemoveRoute(const std::string& listener, ConnectionSourceType type, const std::string& virtualHost,
                   const std::string& matchText);
  // All routes of the virtual host, or those of the given match texts; true
  // when anything was found.
  bool RemoveRoutes(const std::string& listener, ConnectionSourceType type, const std::string& virtualHost);
  bool RemoveRoutes(const std::string& listener, ConnectionSourceType type, const std::string& virtualHost,
                    const std::vector<std::string>& matchTexts);

  // Keeps the flags and the provider, and takes a first TLS context from the
  // provider at once; the provider's exception passes to the caller, and the
  // previous provider and context then stay.
  void SetSslContext(EnvoyFilterFlags flags, TlsContextProvider provider);
  // Asks the kept provider again. On failure the last good context stays and
  // a level 3 line says why; false then, and also when there is no provider.
  bool RefreshTlsContext();
  // Puts the kept certificate into every chain of the listener copy. No I/O,
  // never throws; without a context the listener stays as it is.
  void UpdateListenerTlsCertificate(Listener& listener) const;

private:
  ~ProxyConfiguration() override = default;

  using ExclusiveLock = std::unique_lock<std::shared_mutex>;

  void VerifyWriter() const;
  // The exclusive lock, for a verified writer whose change readers will see.
  ExclusiveLock LockForWrite();
  // The same, for a writer that may change that listener.
  ExclusiveLock LockForWrite(const std::string& listener);
  void StampListener(const std::string& listener);
  // Under the exclusive lock, after MarkChanged.
  void NoteClusterWritten(const std::string& name);
  // For a writer that changed more clusters than are worth naming.
  void ForgetClusterWrites();
  // Moves the generation on; under the exclusive lock.
  void MarkChanged();
  // The connection manager of the listener's first chain of type, or null.
  HttpConnectionManagerConfig* FindManager(const std::string& listener, ConnectionSourceType type);
  VirtualHost* FindVirtualHost(const std::string& listener, ConnectionSourceType type, const std::string& name);
  void Reindex(const std::string& listener);

  const Ref<Logging::Logger> mLogger;
  Ref<System::WorkQueue> mWriterQueue;  // set once at start-up, before other threads read

  // Guards everything below: shared for readers, exclusive for writers.
  mutable std::shared_mutex mLock;
  // Shared with snapshot readers; writers copy one a reader still holds.
  // Readers take snapshots under the shared lock only, so a writer under the
  // exclusive one that finds a listener unshared is alone with it.
  using SharedListener = CopyOnWriteValue<Listener>;
  using SharedListeners = std::map<std::string, SharedListener, std::greater<>>;
  SharedListeners mListeners;
  CopyOnWriteMap<ClusterMap> mClusters;  // shared with the snapshots handed out
  EnvoyFilterFlags mFilterFlags;
  TlsContextProvider mTlsProvider;
  std::optional<TlsContext> mTlsContext;  // the last good one
  std::atomic<uint64_t> mGeneration{0};    // written under the exclusive lock
  std::map<std::string, uint64_t> mListenerStamps;  // of listeners held
  uint64_t mTlsStamp = 0;
  // The last cluster names written, oldest first, with the generation of
  // their writer: they hold every write after mClusterWritesFrom.
  std::deque<std::pair<uint64_t, std::string>> mClusterWrites;
  uint64_t mClusterWritesFrom = 0;
};

}  // namespace Http
}  // namespace Ombrix
