// What the ADS server remembers of the resources it sent: which objects they
// were, their sizes and a digest of their bytes. The bytes themselves go once
// the digest is known, so the next push does not hold the last one's
// listeners next to the ones it packs anew.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "apps/quillproxy/ads/discoveryResources.h"

namespace QuillProxy {
namespace EnvoyAds {

using ResourceDigest = std::array<uint8_t, 32>;

// A resource's SHA-256, over its type URL's length, its type URL and its
// value, worked out when first asked for: until then the resource is held so
// that its bytes are there to hash. Shared by every list that remembers the
// same object.
class LazyDigest {
public:
  explicit LazyDigest(SharedResource resource) : mResource(std::move(resource)) {}
  explicit LazyDigest(const ResourceDigest& digest) : mDigest(digest) {}

  // Hashes the resource on the first call, and lets it go.
  ResourceDigest Get();
  bool Known();

private:
  std::mutex mLock;  // guards mResource and mDigest
  SharedResource mResource;
  std::optional<ResourceDigest> mDigest;
};

class SentResources {
public:
  SentResources() = default;

  // The resources in their order. A resource that is the very object one of
  // known was made from, or made from the same source, keeps what known
  // holds of it. The others are hashed, unless they are large and differ in
  // size from the one known holds at their place: they are unequal to it
  // anyway, and a changed listener of tens of thousands of routes would
  // otherwise be hashed on every push that changes it. Such a one is hashed
  // only if a later comparison needs it.
  static SentResources Of(const SharedResources& resources, const SentResources& known);

  size_t Size() const { return mEntries.size(); }

  // The same bytes in the same order, as sizes and then SHA-256 digests
  // tell; may hash resources left unhashed.
  bool operator==(const SentResources& other) const;
  bool operator!=(const SentResources& other) const { return !(*this == other); }

  // Hashes what the lists left unhashed, so that no resource is held for
  // it: ahead of a repack of every listener, the old ones then go before the
  // new ones are made.
  static void Settle(const std::vector<SentResources>& lists);

private:
  struct Entry {
    // Only compared by owner: it keeps no bytes alive, and an object made
    // later at the same address is still told apart.
    std::weak_ptr<const void> identity;
    size_t size = 0;  // of the type URL and the value: other sizes, other bytes
    ResourceDigest digest{};
    // Instead of digest, for a resource left unhashed; shared by the lists
    // that remember the same object.
    std::shared_ptr<LazyDigest> unhashed = nullptr;

    ResourceDigest Digest() const;

    bool SameSize(const Entry& other) const { return size == other.size; }
    bool operator==(const Entry& other) const;
  };

  std::vector<Entry> mEntries;
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
