// CopyOnWriteMap<Map>: a std::map shared by every copy until one of them
// changes it. Records hold their route tables this way: the same table
// stands in the IPv4 and IPv6 listeners, in the store and its snapshots and
// in the merge, and each copy of a record then costs a pointer, not a table.
//
// It reads like the map it holds. The const members read the shared map; the
// non-const ones that may change it (begin, find, operator[], emplace, erase
// and the like) first make a copy of their own when the map is shared, so
// code that only reads must read through const. It converts to const Map&
// and is made from a Map; equality is by value, shared maps being equal at
// once. An empty holder holds nothing, and a moved-from one is empty.
//
// Threads: a shared map is never changed, and the count of its holders is
// atomic, so holders of one map may live on different threads. One holder is
// no safer than a std::map.
#pragma once

#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>

#include "ombrix/http/copyOnWriteValue.h"

namespace Ombrix {
namespace Http {

template <class Map>
class CopyOnWriteMap {
public:
  using map_type = Map;
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;
  using key_compare = typename Map::key_compare;
  using size_type = typename Map::size_type;
  using difference_type = typename Map::difference_type;
  using reference = typename Map::reference;
  using const_reference = typename Map::const_reference;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;
  using reverse_iterator = typename Map::reverse_iterator;
  using const_reverse_iterator = typename Map::const_reverse_iterator;

  CopyOnWriteMap() noexcept = default;
  CopyOnWriteMap(Map map) : mMap(map.empty() ? Held() : Held(std::move(map))) {}
  CopyOnWriteMap(std::initializer_list<value_type> values) : CopyOnWriteMap(Map(values)) {}

  CopyOnWriteMap(const CopyOnWriteMap&) noexcept = default;
  CopyOnWriteMap(CopyOnWriteMap&& other) noexcept : mMap(std::move(other.mMap)) {}
  CopyOnWriteMap& operator=(const CopyOnWriteMap&) noexcept = default;
  CopyOnWriteMap& operator=(CopyOnWriteMap&& other) noexcept {
    mMap = std::move(other.mMap);
    return *this;
  }

  // Reading: the map as it stands, shared or not.
  const Map& Get() const { return mMap ? *mMap : Empty(); }
  operator const Map&() const { return Get(); }

  // The map for a reader that keeps it: it stays as it is, whatever this
  // holder does next.
  std::shared_ptr<const Map> Share() const {
    if (mMap) {
      return mMap.Share();
    }
    static const std::shared_ptr<const Map> empty = std::make_shared<const Map>();
    return empty;
  }

  // Whether other holders hold the same map; an empty holder shares nothing.
  bool IsShared() const { return mMap.IsShared(); }
  bool SharesWith(const CopyOnWriteMap& other) const { return mMap.SharesWith(other.mMap); }

  // Writing: the map, copied first when it is shared. What was read through
  // const before still reads the old map.
  Map& Mutable() {
    if (!mMap) {
      mMap = Held(Map());
    }
    return mMap.Mutable();
  }

  const_iterator begin() const { return Get().begin(); }
  const_iterator end() const { return Get().end(); }
  const_iterator cbegin() const { return Get().begin(); }
  const_iterator cend() const { return Get().end(); }
  const_reverse_iterator rbegin() const { return Get().rbegin(); }
  const_reverse_iterator rend() const { return Get().rend(); }
  bool empty() const { return !mMap || mMap->empty(); }
  size_type size() const { return mMap ? mMap->size() : 0; }
  key_compare key_comp() const { return Get().key_comp(); }

  const mapped_type& at(const key_type& key) const { return Get().at(key); }
  const_iterator find(const key_type& key) const { return Get().find(key); }
  size_type count(const key_type& key) const { return Get().count(key); }
  const_iterator lower_bound(const key_type& key) const { return Get().lower_bound(key); }
  const_iterator upper_bound(const key_type& key) const { return Get().upper_bound(key); }
  std::pair<const_iterator, const_iterator> equal_range(const key_type& key) const { return Get().equal_range(key); }
  // Lookups by what the comparator compares with a key.
  template <class K>
  const_iterator find(const K& key) const {
    return Get().find(key);
  }
  template <class K>
  size_type count(const K& key) const {
    return Get().count(key);
  }
  template <class K>
  const_iterator lower_bound(const K& key) const {
    return Get().lower_bound(key);
  }
  template <class K>
  const_iterator upper_bound(const K& key) const {
    return Get().upper_bound(key);
  }
  template <class K>
  std::pair<const_iterator, const_iterator> equal_range(const K& key) const {
    return Get().equal_range(key);
  }

  // Non-const access, as Mutable() gives it.
  iterator begin() { return Mutable().begin(); }
  iterator end() { return Mutable().end(); }
  reverse_iterator rbegin() { return Mutable().rbegin(); }
  reverse_iterator rend() { return Mutable().rend(); }
  mapped_type& at(const key_type& key) { return Mutable().at(key); }
  mapped_type& operator[](const key_type& key) { return Mutable()[key]; }
  mapped_type& operator[](key_type&& key) { return Mutable()[std::move(key)]; }
  iterator find(const key_type& key) { return Mutable().find(key); }
  iterator lower_bound(const key_type& key) { return Mutable().lower_bound(key); }
  iterator upper_bound(const key_type& key) { return Mutable().upper_bound(key); }
  std::pair<iterator, iterator> equal_range(const key_type& key) { return Mutable().equal_range(key); }
  template <class K>
  iterator find(const K& key) {
    return Mutable().find(key);
  }
  template <class K>
  iterator lower_bound(const K& key) {
    return Mutable().lower_bound(key);
  }
  template <class K>
  iterator upper_bound(const K& key) {
    return Mutable().upper_bound(key);
  }
  template <class K>
  std::pair<iterator, iterator> equal_range(const K& key) {
    return Mutable().equal_range(key);
  }

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return Mutable().emplace(std::forward<Args>(args)...);
  }
  // A hint into a map this holder no longer holds is not used.
  template <class... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    const Map* before = mMap.get();
    Map& map = Mutable();
    if (&map != before) {
      return map.emplace(std::forward<Args>(args)...).first;
    }
    return map.emplace_hint(hint, std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const key_type& key, Args&&... args) {
    return Mutable().try_emplace(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(key_type&& key, Args&&... args) {
    return Mutable().try_emplace(std::move(key), std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(const value_type& value) { return Mutable().insert(value); }
  std::pair<iterator, bool> insert(value_type&& value) { return Mutable().insert(std::move(value)); }
  template <class InputIterator>
  void insert(InputIterator first, InputIterator last) {
    Mutable().insert(first, last);
  }
  void insert(std::initializer_list<value_type> values) { Mutable().insert(values); }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const key_type& key, M&& value) {
    return Mutable().insert_or_assign(key, std::forward<M>(value));
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(key_type&& key, M&& value) {
    return Mutable().insert_or_assign(std::move(key), std::forward<M>(value));
  }

  size_type erase(const key_type& key) {
    if (Get().count(key) == 0) {
      return 0;  // nothing to copy for
    }
    return Mutable().erase(key);
  }
  // Iterators read through const from a map that was shared are found again
  // in the copy, by key.
  iterator erase(const_iterator position) {
    const_iterator next = position;
    if (mMap.IsShared()) {
      ++next;
    }
    Map& map = Own(position, next);
    return map.erase(position);
  }
  iterator erase(const_iterator first, const_iterator last) {
    Map& map = Own(first, last);
    return map.erase(first, last);
  }
  void clear() noexcept { mMap.reset(); }
  void swap(CopyOnWriteMap& other) noexcept { mMap.swap(other.mMap); }

  // Moves into this map the entries of source whose keys it lacks; source
  // keeps the others. Into an empty map, source's map is taken whole.
  void merge(CopyOnWriteMap& source) {
    if (empty()) {
      mMap = std::move(source.mMap);
      return;
    }
    if (source.empty() || source.mMap.SharesWith(mMap)) {
      return;
    }
    Mutable().merge(source.Mutable());
  }
  void merge(CopyOnWriteMap&& source) { merge(source); }

  friend bool operator==(const CopyOnWriteMap& a, const CopyOnWriteMap& b) {
    return a.mMap.get() == b.mMap.get() || a.Get() == b.Get();
  }
  friend bool operator!=(const CopyOnWriteMap& a, const CopyOnWriteMap& b) { return !(a == b); }
  friend bool operator==(const CopyOnWriteMap& a, const Map& b) { return a.Get() == b; }
  friend bool operator==(const Map& a, const CopyOnWriteMap& b) { return a == b.Get(); }
  friend bool operator!=(const CopyOnWriteMap& a, const Map& b) { return !(a == b); }
  friend bool operator!=(const Map& a, const CopyOnWriteMap& b) { return !(a == b); }

private:
  static const Map& Empty() {
    static const Map empty;
    return empty;
  }

  // The map of its own, with first and last (from this holder) moved into
  // it when it had to be copied.
  Map& Own(const_iterator& first, const_iterator& last) {
    if (!mMap) {
      Map& map = Mutable();
      first = last = map.cend();  // an empty range of the empty map
      return map;
    }
    if (!mMap.IsShared()) {
      return Mutable();
    }
    const Held shared = mMap;  // read below, after the copy
    Map& map = Mutable();
    auto inCopy = [&shared, &map](const_iterator at) {
      return at == shared->cend() ? map.cend() : map.find(at->first);
    };
    first = inCopy(first);
    last = inCopy(last);
    return map;
  }

  using Held = CopyOnWriteValue<Map>;
  Held mMap;  // empty when the map is
};

template <class Map>
void swap(CopyOnWriteMap<Map>& a, CopyOnWriteMap<Map>& b) noexcept {
  a.swap(b);
}

}  // namespace Http
}  // namespace Ombrix
