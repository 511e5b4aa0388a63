// The JSON form of a connection manager's HTTP filters, the throttler's
// settings and the HTTP/1 and HTTP/2 protocol options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/quillproxy/rest/json/jsonConventions.h"
#include "ombrix/http/basicRecords.h"
#include "ombrix/http/listenerRecords.h"

namespace QuillProxy {
namespace Json {

// Appends one entry per element some filter recogniser accepts; the others
// are left out. Fails when the value is no array or no entry results.
bool HttpFiltersFromJson(const Logger* logger, const JsonValue& json, std::vector<Ombrix::Http::HttpFilter>& out);

// The recognisers, in the order HttpFiltersFromJson tries them.
bool KorvanHttpFilterFromJson(const Logger* logger, const JsonValue& json);
bool ThrottlerHttpFilterFromJson(const Logger* logger, const JsonValue& json,
                                 std::optional<Ombrix::Http::ThrottlerHttpConfig>& config);
bool ExpirableRoutesHttpFilterFromJson(const Logger* logger, const JsonValue& json);
bool RouterHttpFilterFromJson(const Logger* logger, const JsonValue& json);
bool ExtRouterHttpFilterFromJson(const Logger* logger, const JsonValue& json, std::string& cluster);
bool ExtClusterHttpFilterFromJson(const Logger* logger, const JsonValue& json);
bool SmartCardHttpFilterFromJson(const Logger* logger, const JsonValue& json);

bool ExtRouterConfigFromJson(const Logger* logger, const JsonValue& json, std::string& cluster);

bool ThrottlerHttpConfigFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::ThrottlerHttpConfig& out);
// Both members are required and neither may be 0.
bool ThrottlerOpConfigFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::ThrottlerOpConfig& out);
void ThrottlerHttpConfigToJson(JsonWriter& writer, const Ombrix::Http::ThrottlerHttpConfig& config);
void ThrottlerOpConfigToJson(JsonWriter& writer, const Ombrix::Http::ThrottlerOpConfig& config);

// Reads over the caller's defaults; sets present, and clears defaulted for
// each member given.
bool Http1ProtocolOptionsFromJson(const Logger* logger, const JsonValue& json,
                                  Ombrix::Http::Http1ProtocolOptions& out);
// The host every reader starts from.
inline constexpr char kDefaultHostForHttp10[] = "localhost";
// {} while defaulted; else every member, the host even when empty (left out,
// it would read back as the default).
void Http1ProtocolOptionsToJson(JsonWriter& writer, const Ombrix::Http::Http1ProtocolOptions& options);

// Values the proxy refuses (no concurrent streams, windows outside
// 65535..2^31-1) are refused here.
bool Http2ProtocolOptionsFromJson(const Logger* logger, const JsonValue& json,
                                  Ombrix::Http::Http2ProtocolOptions& out);
// The numbers as signed 32-bit integers, as the codec reads them back, or
// unsigned, as the proxy's own form has them.
enum class IntegerForm { kSigned, kUnsigned };
void Http2ProtocolOptionsToJson(JsonWriter& writer, const Ombrix::Http::Http2ProtocolOptions& options,
                                IntegerForm form = IntegerForm::kSigned);

// One entry of a connection manager's "http_filters", named by its kind.
void HttpFilterToJson(JsonWriter& writer, const Ombrix::Http::HttpFilter& filter);
void DnsCacheConfigToJson(JsonWriter& writer, const Ombrix::Http::DnsCacheConfig& config);

}  // namespace Json
}  // namespace QuillProxy
