#include "apps/quillproxy/ads/sharedResponse.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "apps/quillproxy/ads/wireWriter.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

// Length-delimited fields (wire type 2) of DiscoveryResponse and Any.
constexpr char kVersionInfoTag = (1 << 3) | 2;
constexpr char kResourcesTag = (2 << 3) | 2;
constexpr char kTypeUrlTag = (4 << 3) | 2;
constexpr char kNonceTag = (5 << 3) | 2;
constexpr char kAnyTypeUrlTag = (1 << 3) | 2;
constexpr char kAnyValueTag = (2 << 3) | 2;

// Values (or parts of values) from this size on go out from where the source
// keeps them; smaller ones are copied together, so a response of many small clusters does not
// become tens of thousands of slices.
constexpr size_t kReferencedValueSize = 16 * 1024;

void AppendVarint(std::string& out, uint64_t value) { ADS::WireWriter(out).Varint(value); }

// proto3 leaves empty strings out.
void AppendString(std::string& out, char tag, const std::string& text) {
  if (text.empty()) {
    return;
  }
  out.push_back(tag);
  AppendVarint(out, text.size());
  out.append(text);
}

size_t StringFieldSize(size_t size) { return size == 0 ? 0 : 1 + ADS::VarintSize(size) + size; }
size_t StringFieldSize(const std::string& text) { return StringFieldSize(text.size()); }

// Collects the slices of one response: copied bytes in a running buffer,
// large values by reference. The buffer is sized up front for what is left
// to copy: grown by doubling, a response of ten thousand clusters would be
// copied about twice more.
class SliceWriter {
public:
  explicit SliceWriter(size_t toCopy) : mToCopy(toCopy) { mBuffer.reserve(toCopy); }

  std::string& Buffer() { return mBuffer; }

  // Appends bytes that are copied.
  void Copy(std::string_view bytes) {
    mBuffer.append(bytes);
    mToCopy -= std::min(mToCopy, bytes.size());
  }

  // bytes lie in what resource keeps.
  void Reference(const SharedResource& resource, std::string_view bytes) {
    Flush();
    // The slice keeps its own reference to the resource, which no one
    // changes once made.
    auto* held = new SharedResource(resource);
    mSlices.emplace_back(const_cast<char*>(bytes.data()), bytes.size(),
                         [](void* user) { delete static_cast<SharedResource*>(user); }, held);
    mBuffer.reserve(mToCopy);
  }

  grpc::ByteBuffer Finish() {
    Flush();
    return grpc::ByteBuffer(mSlices.data(), mSlices.size());
  }

private:
  // The buffer becomes a slice of its own, not copied: for a response of
  // ten thousand clusters it runs to megabytes.
  void Flush() {
    if (mBuffer.empty()) {
      return;
    }
    auto* held = new std::string(std::move(mBuffer));
    mBuffer = std::string();
    mSlices.emplace_back(held->data(), held->size(), [](void* user) { delete static_cast<std::string*>(user); },
                         held);
  }

  std::string mBuffer;
  size_t mToCopy;  // what is left to copy, framing included, or a little more
  std::vector<grpc::Slice> mSlices;
};

bool IsOurs(const google::protobuf::Any& any) { return any.GetReflection()->GetUnknownFields(any).empty(); }

// What one resource's entry takes, its framing included: the value's size
// is 0 for one of ours without a value.
size_t EntrySize(const std::string& typeUrl, size_t valueSize) {
  const size_t anySize = StringFieldSize(typeUrl) + StringFieldSize(valueSize);
  return 1 + ADS::VarintSize(anySize) + anySize;
}

// Stands for the value size of a resource that is not one of ours.
constexpr size_t kNotOurs = static_cast<size_t>(-1);

// Bytes of the entries that will be copied (an upper bound); each value's
// size, or kNotOurs, goes to valueSizes, in order.
size_t CopiedSize(const SharedResources& resources, std::vector<size_t>& valueSizes) {
  size_t copied = 0;
  valueSizes.reserve(resources.size());
  for (const SharedResource& resource : resources) {
    if (!IsOurs(*resource)) {
      const size_t size = resource->ByteSizeLong();
      valueSizes.push_back(kNotOurs);
      copied += 1 + ADS::VarintSize(size) + size;
      continue;
    }
    size_t referenced = 0;
    size_t valueSize = 0;
    ForEachValuePart(resource, [&](std::string_view part) {
      valueSize += part.size();
      referenced += part.size() >= kReferencedValueSize ? part.size() : 0;
    });
    valueSizes.push_back(valueSize);
    copied += EntrySize(resource->type_url(), valueSize) - referenced;
  }
  return copied;
}

void AppendResource(SliceWriter& writer, const SharedResource& resource, size_t valueSize) {
  const google::protobuf::Any& any = *resource;
  if (valueSize == kNotOurs) {
    // Not one of ours; the plain serialization keeps what it carries.
    const std::string bytes = any.SerializeAsString();
    std::string& out = writer.Buffer();
    out.push_back(kResourcesTag);
    AppendVarint(out, bytes.size());
    writer.Copy(bytes);
    return;
  }
  std::string& out = writer.Buffer();
  out.push_back(kResourcesTag);
  AppendVarint(out, StringFieldSize(any.type_url()) + StringFieldSize(valueSize));
  AppendString(out, kAnyTypeUrlTag, any.type_url());
  if (valueSize == 0) {
    return;
  }
  out.push_back(kAnyValueTag);
  AppendVarint(out, valueSize);
  ForEachValuePart(resource, [&writer, &resource](std::string_view part) {
    if (part.size() < kReferencedValueSize) {
      writer.Copy(part);
    } else {
      writer.Reference(resource, part);
    }
  });
}

}  // namespace

grpc::ByteBuffer EncodeResponse(const SharedResponse& response) {
  std::vector<size_t> valueSizes;
  const size_t copied = CopiedSize(response.resources, valueSizes) + StringFieldSize(response.versionInfo) +
                        StringFieldSize(response.typeUrl) + StringFieldSize(response.nonce);
  SliceWriter writer(copied);
  AppendString(writer.Buffer(), kVersionInfoTag, response.versionInfo);
  for (size_t i = 0; i < response.resources.size(); ++i) {
    AppendResource(writer, response.resources[i], valueSizes[i]);
  }
  AppendString(writer.Buffer(), kTypeUrlTag, response.typeUrl);
  AppendString(writer.Buffer(), kNonceTag, response.nonce);
  return writer.Finish();
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
