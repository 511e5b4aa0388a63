#include "apps/quillproxy/ads/sentResources.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace QuillProxy {
namespace EnvoyAds {
namespace {

bool SameObject(const std::weak_ptr<const void>& known, const std::shared_ptr<const void>& identity) {
  return !known.owner_before(identity) && !identity.owner_before(known);
}

// What a resource is known by: its source when it was made from one.
std::shared_ptr<const void> IdentityOf(const SharedResource& resource) {
  if (const auto* madeFrom = std::get_deleter<MadeFrom>(resource)) {
    return madeFrom->source;
  }
  return resource;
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
  std::array<uint8_t, 32> Digest(const SharedResource& resource) {
    const std::string& typeUrl = resource->type_url();
    const uint64_t typeLength = typeUrl.size();
    std::array<uint8_t, 32> digest{};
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

}  // namespace

SentResources SentResources::Of(const SharedResources& resources, const SentResources& known) {
  // Both lists come in the source's order, so a resource is looked for where
  // the last match left off, a few places on at most (past resources gone
  // since); one not found there is hashed.
  constexpr size_t kLookAhead = 8;
  SentResources sent;
  sent.mEntries.reserve(resources.size());
  Hasher hasher;
  size_t next = 0;  // in known
  for (const SharedResource& resource : resources) {
    std::shared_ptr<const void> identity = IdentityOf(resource);
    const Digest* digest = nullptr;
    for (size_t j = next; j < known.mEntries.size() && j < next + kLookAhead; ++j) {
      if (SameObject(known.mEntries[j].identity, identity)) {
        digest = &known.mEntries[j].digest;
        next = j + 1;
        break;
      }
    }
    sent.mEntries.push_back(Entry{identity, digest != nullptr ? *digest : hasher.Digest(resource)});
  }
  return sent;
}

bool SentResources::operator==(const SentResources& other) const {
  if (mEntries.size() != other.mEntries.size()) {
    return false;
  }
  for (size_t i = 0; i < mEntries.size(); ++i) {
    if (mEntries[i].digest != other.mEntries[i].digest) {
      return false;
    }
  }
  return true;
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
