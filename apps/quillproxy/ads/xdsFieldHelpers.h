// Small setters shared by the cluster and listener translations.
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <string>
#include <variant>

#include "envoy/config/core/v3/base.pb.h"
#include "ombrix/http/basicRecords.h"

namespace QuillProxy {
namespace ADS {

inline constexpr char kTypeUrlPrefix[] = "type.googleapis.com/";

inline void SetSeconds(google::protobuf::Duration* duration, Ombrix::Http::Seconds seconds) {
  duration->set_seconds(seconds.count());
}

// As TimeUtil::MillisecondsToDuration, without a temporary message.
inline void SetMilliseconds(google::protobuf::Duration* duration, Ombrix::Http::Milliseconds milliseconds) {
  duration->set_seconds(milliseconds.count() / 1000);
  duration->set_nanos(static_cast<int32_t>(milliseconds.count() % 1000) * 1000000);
}

// Route tables run to megabytes; the default blocks stop growing at 8 KB.
inline google::protobuf::ArenaOptions ArenaOptionsForLargeMessages() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 * 1024;
  options.max_block_size = 4 * 1024 * 1024;
  return options;
}

// Any::PackFrom, with map entries in a fixed order: the same configuration
// then always gives the same bytes, which the discovery server compares
// before it pushes.
inline void PackDeterministic(const google::protobuf::Message& message, google::protobuf::Any* any) {
  any->set_type_url(std::string(kTypeUrlPrefix) + message.GetDescriptor()->full_name());
  // Sized once up front: route tables run to megabytes, and a growing
  // string would copy them over and over.
  const size_t size = message.ByteSizeLong();
  std::string* value = any->mutable_value();
  value->resize(size);
  google::protobuf::io::ArrayOutputStream stream(value->data(), static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&coded);
}

// Appends message's deterministic serialization to out.
inline void AppendDeterministic(const google::protobuf::Message& message, std::string& out) {
  const size_t size = message.ByteSizeLong();
  const size_t at = out.size();
  out.resize(at + size);
  google::protobuf::io::ArrayOutputStream stream(out.data() + at, static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&coded);
}

// Packs a message of type T, filled by fill, into any. T lives on any's
// arena when it has one, so building it costs no heap allocations.
template <typename T, typename Fill>
void PackInto(google::protobuf::Any* any, Fill&& fill) {
  if (google::protobuf::Arena* arena = any->GetArena()) {
    T* message = google::protobuf::Arena::CreateMessage<T>(arena);
    fill(message);
    PackDeterministic(*message, any);
  } else {
    T message;
    fill(&message);
    PackDeterministic(message, any);
  }
}

// The data plane refuses a data source that names nothing, so a source
// with empty content is left out by the caller.
inline bool HasContent(const Ombrix::Http::DataSource& source) {
  if (const auto* inlineString = std::get_if<Ombrix::Http::InlineString>(&source)) return !inlineString->text.empty();
  return !std::get<Ombrix::Http::Filename>(source).path.empty();
}

inline void FillDataSource(const Ombrix::Http::DataSource& source, envoy::config::core::v3::DataSource* out) {
  if (const auto* inlineString = std::get_if<Ombrix::Http::InlineString>(&source)) {
    out->set_inline_string(inlineString->text);
  } else {
    out->set_filename(std::get<Ombrix::Http::Filename>(source).path);
  }
}

}  // namespace ADS
}  // namespace QuillProxy
