// What the ADS server remembers of the resources it sent: which objects they
// were and a digest of their bytes. The bytes themselves can go once written,
// so the next push does not hold the last one's listeners next to the ones it
// packs anew.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "apps/quillproxy/ads/discoveryResources.h"

namespace QuillProxy {
namespace EnvoyAds {

class SentResources {
public:
  SentResources() = default;

  // The resources' digests in their order. A resource that is the very
  // object one of known was made from, or made from the same source, keeps
  // that one's digest; the others are hashed.
  static SentResources Of(const SharedResources& resources, const SentResources& known);

  size_t Size() const { return mEntries.size(); }

  // Equal digests, in the same order: the same bytes, as a SHA-256 tells.
  bool operator==(const SentResources& other) const;
  bool operator!=(const SentResources& other) const { return !(*this == other); }

private:
  using Digest = std::array<uint8_t, 32>;
  struct Entry {
    // Only compared by owner: it keeps no bytes alive, and an object made
    // later at the same address is still told apart.
    std::weak_ptr<const void> identity;
    Digest digest;
  };

  std::vector<Entry> mEntries;
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
