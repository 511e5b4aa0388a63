#include "apps/quillproxy/ads/sharedResponse.h"

#include <cstdint>
#include <string_view>
#include <vector>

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

void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// proto3 leaves empty strings out.
void AppendString(std::string& out, char tag, const std::string& text) {
  if (text.empty()) {
    return;
  }
  out.push_back(tag);
  AppendVarint(out, text.size());
  out.append(text);
}

size_t StringFieldSize(size_t size) { return size == 0 ? 0 : 1 + VarintSize(size) + size; }
size_t StringFieldSize(const std::string& text) { return StringFieldSize(text.size()); }

// Collects the slices of one response: copied bytes in a running buffer,
// large values by reference.
class SliceWriter {
public:
  std::string& Buffer() { return mBuffer; }

  // bytes lie in what resource keeps.
  void Reference(const SharedResource& resource, std::string_view bytes) {
    Flush();
    // The slice keeps its own reference to the resource, which no one
    // changes once made.
    auto* held = new SharedResource(resource);
    mSlices.emplace_back(const_cast<char*>(bytes.data()), bytes.size(),
                         [](void* user) { delete static_cast<SharedResource*>(user); }, held);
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
  std::vector<grpc::Slice> mSlices;
};

void AppendResource(SliceWriter& writer, const SharedResource& resource) {
  const google::protobuf::Any& any = *resource;
  std::string& out = writer.Buffer();
  if (!any.GetReflection()->GetUnknownFields(any).empty()) {
    // Not one of ours; the plain serialization keeps what it carries.
    const std::string bytes = any.SerializeAsString();
    out.push_back(kResourcesTag);
    AppendVarint(out, bytes.size());
    out.append(bytes);
    return;
  }
  size_t valueSize = 0;
  ForEachValuePart(resource, [&valueSize](std::string_view part) { valueSize += part.size(); });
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
      writer.Buffer().append(part);
    } else {
      writer.Reference(resource, part);
    }
  });
}

}  // namespace

grpc::ByteBuffer EncodeResponse(const SharedResponse& response) {
  SliceWriter writer;
  AppendString(writer.Buffer(), kVersionInfoTag, response.versionInfo);
  for (const SharedResource& resource : response.resources) {
    AppendResource(writer, resource);
  }
  AppendString(writer.Buffer(), kTypeUrlTag, response.typeUrl);
  AppendString(writer.Buffer(), kNonceTag, response.nonce);
  return writer.Finish();
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
