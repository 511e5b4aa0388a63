#include "apps/quillproxy/ads/sentResources.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <future>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>

namespace QuillProxy {
namespace EnvoyAds {
namespace {

bool SameObject(const std::weak_ptr<const void>& known, const std::shared_ptr<const void>& identity) {
  return !known.owner_before(identity) && !identity.owner_before(known);
}

class Hasher {
public:
  Hasher() : mContext(EVP_MD_CTX_new()) {
    if (mContext == nullptr) {
      throw std::runtime_error("Cannot make a SHA-256 context for the sent resources");
    }
  }
  ~Hasher() { EVP_MD_CTX_free(mContext); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // The type URL's length goes in first, so that no two (type, value) pairs
  // run together into the same input.
  // A value in parts hashes as the parts joined.
  ResourceDigest Digest(const SharedResource& resource) {
    const std::string& typeUrl = resource->type_url();
    const uint64_t typeLength = typeUrl.size();
    ResourceDigest digest{};
    unsigned int length = 0;
    bool hashed = EVP_DigestInit_ex(mContext, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(mContext, &typeLength, sizeof(typeLength)) == 1 &&
                  EVP_DigestUpdate(mContext, typeUrl.data(), typeUrl.size()) == 1;
    ForEachValuePart(resource, [&](std::string_view part) {
      hashed = hashed && EVP_DigestUpdate(mContext, part.data(), part.size()) == 1;
    });
    if (!hashed || EVP_DigestFinal_ex(mContext, digest.data(), &length) != 1 || length != digest.size()) {
      throw std::runtime_error("Cannot hash a sent resource of type " + typeUrl);
    }
    return digest;
  }

private:
  EVP_MD_CTX* const mContext;
};

size_t ValueSize(const SharedResource& resource) {
  size_t size = 0;
  ForEachValuePart(resource, [&size](std::string_view part) { size += part.size(); });
  return size;
}

// Values this large are hashed on threads of their own, and, when their size
// tells them apart, only if a comparison needs it: the listeners of a large
// map. Smaller ones are hashed at once rather than held.
constexpr size_t kLargeValue = 1024 * 1024;

// One hasher per thread: a push may hash tens of thousands of clusters.
Hasher& ThreadHasher() {
  thread_local Hasher hasher;
  return hasher;
}

// Calls work with each index of sizes, sizes[i] the bytes it hashes: the
// large ones spread over a few threads, largest first (a push of large
// listeners would otherwise spend tens of milliseconds on one core), the
// rest here.
void Spread(const std::vector<size_t>& sizes, const std::function<void(size_t)>& work) {
  constexpr size_t kMaxThreads = 4;
  std::vector<std::pair<size_t, size_t>> large;  // size, index
  std::vector<size_t> small;
  for (size_t index = 0; index < sizes.size(); ++index) {
    if (sizes[index] >= kLargeValue) {
      large.emplace_back(sizes[index], index);
    } else {
      small.push_back(index);
    }
  }
  if (large.size() < 2) {
    for (const auto& [size, index] : large) small.push_back(index);
    large.clear();
  }
  std::sort(large.begin(), large.end(), std::greater<>());
  std::atomic<size_t> next{0};
  auto workLarge = [&] {
    for (size_t at = next++; at < large.size(); at = next++) {
      work(large[at].second);
    }
  };
  std::vector<std::future<void>> helpers;
  for (size_t i = 1; i < std::min(kMaxThreads, large.size()); ++i) {
    helpers.push_back(std::async(std::launch::async, workLarge));
  }
  workLarge();
  for (size_t index : small) {
    work(index);
  }
  for (std::future<void>& helper : helpers) {
    helper.get();  // rethrows what it threw
  }
}

// Hashes the listed resources into their entries.
void HashInto(const SharedResources& resources, const std::vector<size_t>& indexes,
              const std::function<void(size_t, const ResourceDigest&)>& store) {
  std::vector<size_t> sizes;
  sizes.reserve(indexes.size());
  for (size_t index : indexes) {
    sizes.push_back(ValueSize(resources[index]));
  }
  Spread(sizes, [&](size_t at) { store(indexes[at], ThreadHasher().Digest(resources[indexes[at]])); });
}

}  // namespace

ResourceDigest LazyDigest::Get() {
  std::lock_guard<std::mutex> lock(mLock);
  if (!mDigest) {
    mDigest = ThreadHasher().Digest(mResource);
    mResource.reset();
  }
  return *mDigest;
}

bool LazyDigest::Known() {
  std::lock_guard<std::mutex> lock(mLock);
  return mDigest.has_value();
}

SentResources SentResources::Of(const SharedResources& resources, const SentResources& known) {
  // Both lists come in the source's order, so a resource is looked for where
  // the last match left off, a few places on at most (past resources gone
  // since); one not found there is new.
  constexpr size_t kLookAhead = 8;
  SentResources sent;
  sent.mEntries.reserve(resources.size());
  std::vector<size_t> unknown;
  size_t next = 0;  // in known
  for (const SharedResource& resource : resources) {
    std::shared_ptr<const void> identity = IdentityOf(resource);
    const Entry* same = nullptr;
    for (size_t j = next; j < known.mEntries.size() && j < next + kLookAhead; ++j) {
      if (SameObject(known.mEntries[j].identity, identity)) {
        same = &known.mEntries[j];
        next = j + 1;
        break;
      }
    }
    if (same != nullptr) {
      sent.mEntries.push_back(*same);
      continue;
    }
    const size_t valueSize = ValueSize(resource);
    Entry entry{identity, resource->type_url().size() + valueSize};
    // Compared place by place: one of another size than the one at its place
    // is unequal to it without a digest. One of the same size is compared by
    // digest, the one at its place hashed now if it was not, here rather
    // than later with the server's lock held.
    const size_t place = sent.mEntries.size();
    const bool held = place < known.mEntries.size();
    const bool sameSize = held && known.mEntries[place].SameSize(entry);
    if (held && !sameSize && valueSize >= kLargeValue) {
      entry.unhashed = std::make_shared<LazyDigest>(resource);
    } else {
      if (sameSize) {
        known.mEntries[place].Digest();
      }
      unknown.push_back(place);
    }
    sent.mEntries.push_back(std::move(entry));
  }
  // Each entry is written by one thread only.
  HashInto(resources, unknown,
           [&sent](size_t index, const ResourceDigest& digest) { sent.mEntries[index].digest = digest; });
  return sent;
}

ResourceDigest SentResources::Entry::Digest() const { return unhashed ? unhashed->Get() : digest; }

bool SentResources::Entry::operator==(const Entry& other) const {
  if (!SameSize(other)) {
    return false;
  }
  if (unhashed && unhashed == other.unhashed) {
    return true;  // remembered of the same object
  }
  return Digest() == other.Digest();
}

bool SentResources::operator==(const SentResources& other) const {
  if (mEntries.size() != other.mEntries.size()) {
    return false;
  }
  for (size_t i = 0; i < mEntries.size(); ++i) {
    if (!(mEntries[i] == other.mEntries[i])) {
      return false;
    }
  }
  return true;
}

void SentResources::Settle(const std::vector<SentResources>& lists) {
  // Lists remembered of one stream share what they remember of one object.
  std::vector<LazyDigest*> pending;
  std::vector<size_t> sizes;
  std::set<const LazyDigest*> seen;
  for (const SentResources& list : lists) {
    for (const Entry& entry : list.mEntries) {
      if (entry.unhashed && !entry.unhashed->Known() && seen.insert(entry.unhashed.get()).second) {
        pending.push_back(entry.unhashed.get());
        sizes.push_back(entry.size);
      }
    }
  }
  Spread(sizes, [&pending](size_t at) { pending[at]->Get(); });
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
