/*
 * Checks a protobuf message against the xDS validation annotations (validate.rules) and the data
 * plane's own rules, and returns each breach as "path: what". FindEnvoyViolations makes a Walker,
 * which descends the message by reflection. For each type it uses a MessagePlan that is worked out
 * once and shared process-wide. It checks required oneofs and the type's own rules first, then
 * each planned field through CheckField, CheckValue and CheckMessageValue, which recurse into
 * nested messages and unpacked Anys. A ChangeMemo, either passed in the options or owned by the
 * walker, holds regex verdicts, file reads and Anys already found clean, so that work done for one
 * resource of a change serves the rest.
 */
#include "apps/quillproxy/ads/envoyValidation.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "apps/quillproxy/ads/envoyOwnRules.h"
#include "apps/quillproxy/ads/regexCost.h"
#include "envoy/type/matcher/v3/regex.pb.h"
#include "validate/validate.pb.h"

namespace QuillProxy {
namespace ADS {
namespace {

namespace pb = google::protobuf;
using Fd = pb::FieldDescriptor;

using DurationKey = std::pair<int64_t, int32_t>;

// The types the walk treats apart, looked up once: a lookup per message
// costs more than the checks themselves.
struct KnownTypes {
  // Compared by pointer against each message's descriptor, so telling a special type apart costs
  // no string compare.
  const pb::Descriptor* any = pb::Any::descriptor();
  const pb::Descriptor* duration = pb::Duration::descriptor();
  const pb::Descriptor* timestamp = pb::Timestamp::descriptor();
  // Every wrapper type (DoubleValue, UInt32Value, StringValue and so on) lives in one file, so
  // comparing a descriptor's file against this one pointer recognises them all.
  const pb::FileDescriptor* wrappers = pb::DoubleValue::descriptor()->file();
  const pb::Descriptor* regexMatcher = envoy::type::matcher::v3::RegexMatcher::descriptor();
};

// Built on first call; a function-local static is initialised once even when several threads call
// at the same time.
const KnownTypes& Known() {
  static const KnownTypes known;
  return known;
}

// The message types the data plane's own rules look at, known by name: the
// check does not link their generated classes.
enum class OwnRules {
  kNone,
  kHeaderValueOption,
  kDataSource,
  kCluster,
  kTlsCertificate,
  kValidationContext,
  kDirectResponse,
  // Has no check of its own in CheckOwnRules. CheckMessage uses it to read the route table's limit
  // on direct response bodies, which then applies to everything nested inside that table.
  kRouteConfiguration,
};

OwnRules OwnRulesOf(const pb::Descriptor* descriptor) {
  // The transparent comparator lets find take the descriptor's full name without building a key; a
  // name not listed maps to kNone.
  static const std::map<std::string, OwnRules, std::less<>> kByName = {
      {"envoy.config.core.v3.HeaderValueOption", OwnRules::kHeaderValueOption},
      {"envoy.config.core.v3.DataSource", OwnRules::kDataSource},
      {"envoy.config.cluster.v3.Cluster", OwnRules::kCluster},
      {"envoy.extensions.transport_sockets.tls.v3.TlsCertificate", OwnRules::kTlsCertificate},
      {"envoy.extensions.transport_sockets.tls.v3.CertificateValidationContext", OwnRules::kValidationContext},
      {"envoy.config.route.v3.DirectResponseAction", OwnRules::kDirectResponse},
      {"envoy.config.route.v3.RouteConfiguration", OwnRules::kRouteConfiguration},
  };
  const auto found = kByName.find(descriptor->full_name());
  return found == kByName.end() ? OwnRules::kNone : found->second;
}

// The lists of headers a route, virtual host or route table removes.
bool RemovesHeaders(const Fd* field) {
  // Matched by field name and shape only, so a repeated string field with either name in any
  // message type is treated as a list of removed headers.
  const std::string& name = field->name();
  return field->is_repeated() && field->cpp_type() == Fd::CPPTYPE_STRING &&
         (name == "request_headers_to_remove" || name == "response_headers_to_remove");
}

// What the walk looks at in a message type: the oneofs that must be set and
// the fields that carry rules or can hold messages. Worked out once per type.
struct MessagePlan {
  // One field the walk visits, with its annotation rules resolved ahead of time.
  struct Field {
    const Fd* field;
    // Points into the field's options, which live as long as the descriptor does.
    const validate::FieldRules* rules;  // null when the field has none
    bool removesHeaders = false;
  };
  // The type's validate.disabled option: a disabled message is skipped whole, nested messages
  // included.
  bool disabled = false;
  OwnRules ownRules = OwnRules::kNone;
  std::vector<const pb::OneofDescriptor*> requiredOneofs;
  // Only fields that carry rules, can hold messages, or remove headers. A plain scalar without
  // rules is never visited.
  std::vector<Field> fields;
};

// One cache for the process, keyed by descriptor. Each plan sits behind a unique_ptr, so the
// reference returned stays valid when the map rehashes and after the lock is released; plans are
// never freed.
const MessagePlan& PlanOf(const pb::Descriptor* descriptor) {
  static std::mutex mutex;  // guards plans
  static std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>> plans;
  std::lock_guard<std::mutex> lock(mutex);
  // operator[] inserts an empty pointer the first time a type is seen, and that empty pointer is
  // the sign that the plan still has to be built.
  std::unique_ptr<MessagePlan>& plan = plans[descriptor];
  if (!plan) {
    plan = std::make_unique<MessagePlan>();
    plan->disabled = descriptor->options().GetExtension(validate::disabled);
    plan->ownRules = OwnRulesOf(descriptor);
    for (int i = 0; i < descriptor->oneof_decl_count(); ++i) {
      if (descriptor->oneof_decl(i)->options().GetExtension(validate::required)) {
        plan->requiredOneofs.push_back(descriptor->oneof_decl(i));
      }
    }
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const Fd* field = descriptor->field(i);
      const bool hasRules = field->options().HasExtension(validate::rules);
      // A message field is kept even without rules because a message nested inside it may carry
      // rules of its own.
      if (hasRules || field->cpp_type() == Fd::CPPTYPE_MESSAGE || RemovesHeaders(field)) {
        plan->fields.push_back(
            {field, hasRules ? &field->options().GetExtension(validate::rules) : nullptr, RemovesHeaders(field)});
      }
    }
  }
  return *plan;
}

// Durations compare as (seconds, nanos) pairs in lexicographic order. Because valid durations
// share one sign, this order matches their length in time: (1, 500000000) < (2, 0).
DurationKey KeyOf(const pb::Duration& duration) { return {duration.seconds(), duration.nanos()}; }

// Scalars compare as themselves, so CheckBounds can treat numbers and durations with one template.
template <typename T>
T KeyOf(T value) { return value; }

// Writes the seconds, then "." with the absolute value of nanos and "e-9" when nanos is non-zero,
// then "s": seconds 2 and nanos 7 give "2.7e-9s".
std::string Show(const pb::Duration& duration) {
  std::string text = std::to_string(duration.seconds());
  if (duration.nanos() != 0) {
    text += "." + std::to_string(duration.nanos() < 0 ? -duration.nanos() : duration.nanos()) + "e-9";
  }
  return text + "s";
}
// Values are echoed to clients and logs; a long one is cut, before the
// character the cut would split. closing ends the part shown.
std::string Cut(const std::string& text, std::string_view closing = "") {
  // For text longer than 64 bytes, the loop backs the cut up past UTF-8 continuation bytes
  // (10xxxxxx) so it lands on a lead byte. A 100-byte text then shows at most 64 bytes, the
  // closing, and "... (100 bytes)".
  constexpr size_t kShownBytes = 64;
  if (text.size() <= kShownBytes) return text + std::string(closing);
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + std::string(closing) + "... (" + std::to_string(text.size()) + " bytes)";
}
// The opening quote is added here and the closing quote is handed to Cut, so the quote comes
// before the byte-count tail: "abc" shows as "\"abc\"".
std::string Show(const std::string& text) { return "\"" + Cut(text, "\""); }
std::string Show(bool value) { return value ? "true" : "false"; }
template <typename T>
std::string Show(T value) { return std::to_string(value); }

// Well-formed durations only; the data plane refuses the rest before any rule.
bool IsValidDuration(const pb::Duration& duration) {
  // The range the google.protobuf.Duration type itself allows, in both directions.
  constexpr int64_t kMaxSeconds = 315576000000;
  if (duration.seconds() > kMaxSeconds || duration.seconds() < -kMaxSeconds) return false;
  // Nanos must stay below one second in magnitude and must not have a sign opposite to a non-zero
  // seconds. With zero seconds, either sign is allowed.
  if (duration.nanos() >= 1000000000 || duration.nanos() <= -1000000000) return false;
  return !((duration.seconds() > 0 && duration.nanos() < 0) ||
           (duration.seconds() < 0 && duration.nanos() > 0));
}

// Counts every byte that is not a UTF-8 continuation byte, so "é" (two bytes) counts once. A stray
// lead byte in malformed text also counts once.
size_t CountCodePoints(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The token characters that HTTP allows in a header name.
bool IsHeaderNameChar(unsigned char c) {
  static const std::string kSymbols = "!#$%&'*+-.^_|~`";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSymbols.find(static_cast<char>(c)) != std::string::npos;
}

bool IsValidHeaderName(const std::string& text, bool strict) {
  // The three-argument string keeps the NUL, which a plain literal would end at. A non-strict name
  // is refused only for NUL, CR or LF.
  if (!strict) return text.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
  // A single leading ':' is allowed for pseudo-headers. Both "" and ":" leave nothing after it and
  // are refused.
  size_t start = (!text.empty() && text[0] == ':') ? 1 : 0;
  if (start == text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](char c) { return IsHeaderNameChar(static_cast<unsigned char>(c)); });
}

bool IsValidHeaderValue(const std::string& text, bool strict) {
  if (!strict) return text.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
  // A strict value refuses control bytes other than tab, and DEL; bytes of 0x80 and above pass.
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// Adds a part to a field path for the length of a scope and takes it off
// again: one buffer serves the whole walk.
class PathPart {
public:
  // For kField a '.' is put before the text unless the path is empty: with path "a", "b" gives
  // "a.b" and then the suffix "[3]" gives "a.b[3]".
  enum Kind { kField, kSuffix };  // "a.b", or "a[3]", "a(key)", "a<type>"
  PathPart(std::string& path, std::string_view text, Kind kind = kField) : mPath(path), mMark(path.size()) {
    if (kind == kField && !path.empty()) path += '.';
    path.append(text);
  }
  // Cuts the path back to the length it had on entry. Parts must therefore end in the reverse
  // order they began, which scoped objects ensure.
  ~PathPart() { mPath.resize(mMark); }
  // Copying is deleted so that no path is cut back twice.
  PathPart(const PathPart&) = delete;
  PathPart& operator=(const PathPart&) = delete;

private:
  std::string& mPath;
  const size_t mMark;
};

// Made fresh for each FindEnvoyViolations call; it holds the violations found and the
// direct-response limit in force.
class Walker {
public:
  // Uses the change's memo when the options give one; otherwise the walker's own memo, built with
  // the same regex program limit.
  explicit Walker(const ValidationOptions& options)
      : mMemo(options.memo != nullptr ? *options.memo : mOwnMemo),
        mOwnMemo(options.maxRegexProgramSize),
        mFirstOnly(options.firstOnly),
        mCheckDataSources(options.checkDataSources) {}

  // Moves the list out, so a second call returns it empty.
  std::vector<std::string> TakeViolations() { return std::move(mViolations); }

  // path holds the message's own path and is as it was on return.
  void CheckMessage(const pb::Message& message, std::string& path) {
    if (Done()) return;
    const pb::Descriptor* descriptor = message.GetDescriptor();
    const MessagePlan& plan = PlanOf(descriptor);
    // A disabled type is not looked at, nor is anything nested inside it.
    if (plan.disabled) return;
    // An Any reached here, whether at the top or nested, goes straight to its packed content; its
    // own fields carry nothing to walk.
    if (descriptor == mKnown.any) {
      CheckAnyContent(message, path);
      return;
    }
    const pb::Reflection* reflection = message.GetReflection();
    if (descriptor == mKnown.regexMatcher) CheckRegexMatcher(message, path);
    for (const pb::OneofDescriptor* oneof : plan.requiredOneofs) {
      if (!reflection->HasOneof(message, oneof)) Report(Join(path, oneof->name()), "one of its members must be set");
    }
    // Own rules run before the fields, so their reports come first. With firstOnly, a breach found
    // here stops the field walk.
    CheckOwnRules(message, plan.ownRules, path);
    // A route table may raise the limit on its direct response bodies.
    const uint64_t outerBodyLimit = mMaxDirectResponseBody;
    if (plan.ownRules == OwnRules::kRouteConfiguration) mMaxDirectResponseBody = DirectResponseBodyLimit(message);
    for (const MessagePlan::Field& field : plan.fields) {
      if (Done()) break;
      CheckField(message, *reflection, field, path);
    }
    mMaxDirectResponseBody = outerBodyLimit;
  }

private:
  static std::string Join(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
  }

  void Report(const std::string& path, const std::string& what) {
    if (Done()) return;
    // The top message has an empty path and is reported as "(message)".
    mViolations.push_back((path.empty() ? std::string("(message)") : path) + ": " + what);
  }

  // With firstOnly the walk stops at the first violation; Report ignores anything after it.
  bool Done() const { return mFirstOnly && !mViolations.empty(); }

  void CheckOwnRules(const pb::Message& message, OwnRules rules, const std::string& path) {
    switch (rules) {
    case OwnRules::kNone: return;
    case OwnRules::kHeaderValueOption: return CheckAddedHeader(message, path);
    case OwnRules::kCluster: return CheckLoadBalancer(message, path);
    case OwnRules::kDataSource: return CheckFileSource(message, path);
    case OwnRules::kTlsCertificate: return CheckTlsCertificate(message, path);
    case OwnRules::kValidationContext: return CheckValidationContext(message, path);
    case OwnRules::kDirectResponse: return CheckDirectResponseBody(message, path);
    case OwnRules::kRouteConfiguration: return;
    }
  }

  // The header a HeaderValueOption adds: the data plane may not set it, or
  // cannot read its value as a format.
  void CheckAddedHeader(const pb::Message& option, const std::string& path) {
    // Fields are found by name. An option without a header, or a type without that field, gives
    // nothing to check.
    const Fd* headerField = option.GetDescriptor()->FindFieldByName("header");
    if (headerField == nullptr || !option.GetReflection()->HasField(option, headerField)) return;
    const pb::Message& header = option.GetReflection()->GetMessage(option, headerField);
    const std::string headerPath = Join(path, "header");
    const std::string key = StringValue(header, "key");
    if (!IsModifiableHeader(key)) Report(Join(headerPath, "key"), Show(key) + " is a header that may not be added");
    // The value is checked as a substitution format even when it is empty; SubstitutionFormatError
    // decides what an empty value means.
    if (const std::optional<std::string> error = SubstitutionFormatError(StringValue(header, "value"))) {
      Report(Join(headerPath, "value"), *error);
    }
  }

  // Reports lb_policy CLUSTER_PROVIDED when no custom cluster_type is set and the discovery type
  // is STATIC, STRICT_DNS, LOGICAL_DNS or EDS. For example, type EDS with CLUSTER_PROVIDED is
  // reported.
  void CheckLoadBalancer(const pb::Message& cluster, const std::string& path) {
    const pb::Descriptor* type = cluster.GetDescriptor();
    const pb::Reflection* reflection = cluster.GetReflection();
    const Fd* policy = type->FindFieldByName("lb_policy");
    const Fd* discovery = type->FindFieldByName("type");
    const Fd* custom = type->FindFieldByName("cluster_type");
    if (policy == nullptr || discovery == nullptr) return;
    const pb::EnumValueDescriptor* providedBy = policy->enum_type()->FindValueByName("CLUSTER_PROVIDED");
    // A descriptor without the CLUSTER_PROVIDED value, or any other policy, ends the check.
    if (providedBy == nullptr || reflection->GetEnumValue(cluster, policy) != providedBy->number()) return;
    if (custom != nullptr && reflection->HasField(cluster, custom)) return;
    const pb::EnumValueDescriptor* kind = reflection->GetEnum(cluster, discovery);
    static const std::set<std::string> kWithoutBalancer = {"STATIC", "STRICT_DNS", "LOGICAL_DNS", "EDS"};
    if (kWithoutBalancer.count(kind->name()) != 0) {
      Report(Join(path, "lb_policy"), "CLUSTER_PROVIDED needs a cluster type that provides a load balancer; " +
                                          kind->name() + " provides none");
    }
  }

  // Whether the data plane can read the file a data source names; the
  // rules on its text read it through the same change-wide reads.
  void CheckFileSource(const pb::Message& source, const std::string& path) {
    // Without checkDataSources, no file is ever opened.
    if (!mCheckDataSources) return;
    const Fd* field = source.GetDescriptor()->FindFieldByName("filename");
    if (field == nullptr || !source.GetReflection()->HasField(source, field)) return;
    std::string scratch;
    const std::string& name = source.GetReflection()->GetStringReference(source, field, &scratch);
    // A file this change has already read, at any bound, is reused. Otherwise it is read up to the
    // full bound. Only kUnreadable is reported here; size is left to the checks that use the text.
    const DataSourceReads::File* file = mMemo.sources.Find(name);
    if (file == nullptr) file = &mMemo.sources.Read(name, kMaxDataFileBytes);
    if (file->read.outcome == DataFile::Outcome::kUnreadable) {
      Report(Join(path, "filename"), Show(name) + " " + file->read.error);
    }
  }

  // The text of a data source, as the data plane loads it: inline, or read
  // from its file with checkDataSources. It views the message or the
  // change's read of the file.
  struct SourceText {
    // Empty also when the source is unset, unreadable, or a file name not read because
    // checkDataSources is off.
    std::string where;  // the member that holds or names it; empty: nothing to judge
    std::string shown;  // for a file, its name quoted and a space
    std::string_view text;
    std::optional<uint64_t> tooLarge;     // a file over the bound read: its size, the text left unread
    // The memo's entry for the file, which lets DigestOf reuse the digest kept with the read.
    DataSourceReads::File* file = nullptr;  // where text is a file's
    std::string digest;                     // of inline text, once asked for
    // GetStringReference may return a reference into this scratch string, so text can point into
    // it. A SourceText must stay where it is while text is in use.
    std::string scratch;
  };

  // An unreadable file gives nothing to judge: the DataSource rule names it.
  void ReadSource(const pb::Message& holder, const char* sourceName, const std::string& path, SourceText& out,
                  uint64_t maxFileBytes = kMaxDataFileBytes) {
    const Fd* field = holder.GetDescriptor()->FindFieldByName(sourceName);
    if (field == nullptr || !holder.GetReflection()->HasField(holder, field)) return;
    const pb::Message& source = holder.GetReflection()->GetMessage(holder, field);
    const pb::Reflection* reflection = source.GetReflection();
    const std::string sourcePath = Join(path, sourceName);
    // inline_string is tried before inline_bytes, and the first that is set is taken.
    for (const char* inlineName : {"inline_string", "inline_bytes"}) {
      const Fd* text = source.GetDescriptor()->FindFieldByName(inlineName);
      if (text == nullptr || !reflection->HasField(source, text)) continue;
      out.where = Join(sourcePath, inlineName);
      out.text = reflection->GetStringReference(source, text, &out.scratch);
      return;
    }
    const Fd* file = source.GetDescriptor()->FindFieldByName("filename");
    if (!mCheckDataSources || file == nullptr || !reflection->HasField(source, file)) return;
    const std::string& name = reflection->GetStringReference(source, file, &out.scratch);
    // The smaller of the caller's limit and the 16 MiB ceiling: a direct response limit of 4096
    // reads at most 4096 bytes.
    const size_t bound = static_cast<size_t>(std::min<uint64_t>(maxFileBytes, kMaxDataFileBytes));
    DataSourceReads::File& read = mMemo.sources.Read(name, bound);
    if (read.read.outcome == DataFile::Outcome::kUnreadable) return;
    out.where = Join(sourcePath, "filename");
    out.shown = Show(name) + " ";
    if (read.read.outcome == DataFile::Outcome::kTooLarge) {
      out.tooLarge = read.read.size;
    } else if (read.read.text.size() > bound) {
      out.tooLarge = read.read.text.size();
    } else {
      out.text = read.read.text;
      out.file = &read;
    }
  }

  // A file's digest is kept with the memo's read, so every source naming that file shares it.
  // Inline text keeps its own digest here. An empty digest, when none could be made, is tried
  // again on the next call.
  const std::string& DigestOf(SourceText& source) {
    if (source.file != nullptr) return DataSourceReads::DigestOf(*source.file);
    if (source.digest.empty()) source.digest = TextDigest(source.text);
    return source.digest;
  }

  // A file too large to read for a check.
  void ReportUnread(const SourceText& source) {
    Report(source.where, source.shown + "is " + Show(*source.tooLarge) + " bytes, over the " +
                             Show(static_cast<uint64_t>(kMaxDataFileBytes)) +
                             " bytes (16 MiB) a certificate, key or CA file is read up to");
  }

  // Whether there is text to judge, and the change may still have it read.
  bool ToJudge(SourceText& source) {
    // Nothing is charged for a source without text, one too large to read, or once the walk is
    // done.
    if (source.where.empty() || source.tooLarge || Done()) return false;
    // Charging by digest counts each distinct text once per change, however many certificates use
    // it.
    if (mMemo.sources.Charge(DigestOf(source), source.text.size())) return true;
    Report(source.where, source.shown + "not read: with it, the distinct certificate, key and CA texts of the change "
                                        "would come to more than the " +
                             Show(kMaxChangeCertificateBytes) + " bytes (" +
                             Show(kMaxChangeCertificateBytes >> 20) + " MiB, each text counted as at least " +
                             Show(kMinCountedCertificateBytes >> 10) +
                             " KiB) a change may have read; send fewer at a time");
    return false;
  }

  // The translation leaves out a data source with nothing in it, such as
  // an empty file name. (One present but empty breaks the annotations.)
  static bool IsMissing(const pb::Message& holder, const char* name) {
    const Fd* field = holder.GetDescriptor()->FindFieldByName(name);
    return field == nullptr || !holder.GetReflection()->HasField(holder, field);
  }

  // The data plane loads no certificate without its chain, nor without its
  // key unless a provider holds it; a PKCS#12 bundle holds both.
  void CheckCertificateParts(const pb::Message& certificate, const std::string& path) {
    // A PKCS#12 bundle holds both chain and key, so nothing else need be present.
    if (!IsMissing(certificate, "pkcs12")) return;
    if (IsMissing(certificate, "certificate_chain")) {
      Report(Join(path, "certificate_chain"),
             "is missing: a certificate is not loaded without its chain (an empty file name names none)");
    }
    // The key may instead come from a private key provider.
    if (IsMissing(certificate, "private_key") && IsMissing(certificate, "private_key_provider")) {
      Report(Join(path, "private_key"),
             "is missing: a certificate is not loaded without its private key (an empty file name names none)");
    }
  }

  // A chain and its key as the data plane loads them, inline or from their
  // files. The text may be key material and is never quoted.
  void CheckTlsCertificate(const pb::Message& certificate, const std::string& path) {
    // With checkDataSources off, even the missing-part check is skipped.
    if (!mCheckDataSources) return;
    CheckCertificateParts(certificate, path);
    if (Done()) return;
    SourceText chain;
    ReadSource(certificate, "certificate_chain", path, chain);
    if (chain.tooLarge) ReportUnread(chain);
    // A key behind a pass phrase is opened with it; it is not judged here.
    const Fd* password = certificate.GetDescriptor()->FindFieldByName("password");
    // A key behind a pass phrase is not even read, so its file does not count towards the change's
    // budget.
    const bool locked = password != nullptr && certificate.GetReflection()->HasField(certificate, password);
    SourceText key;
    if (!locked && !Done()) ReadSource(certificate, "private_key", path, key);
    if (key.tooLarge) ReportUnread(key);
    // Both sources are charged before either is judged. A key refused for the budget still lets
    // the chain be judged, and the other way round.
    const bool judgeChain = ToJudge(chain);
    const bool judgeKey = ToJudge(key);
    if (!judgeChain && !judgeKey) return;
    // An unjudged part goes as nullopt with an empty digest, so neither the verdict cache nor the
    // check looks at it.
    const CertificateFaults faults = CertificateVerdicts::Process().JudgeCertificate(
        judgeChain ? std::optional<std::string_view>(chain.text) : std::nullopt,
        judgeChain ? DigestOf(chain) : std::string(), judgeKey ? std::optional<std::string_view>(key.text) : std::nullopt,
        judgeKey ? DigestOf(key) : std::string());
    // Each fault is reported at the member that holds or names its text; for a file, its quoted
    // name comes first.
    if (faults.chain) Report(chain.where, chain.shown + *faults.chain);
    if (faults.key) Report(key.where, key.shown + *faults.key);
  }

  void CheckValidationContext(const pb::Message& context, const std::string& path) {
    // Pins are checked whether or not data sources are; only the trusted CA text needs
    // checkDataSources.
    CheckPins(context, "verify_certificate_hash", NotCertificateHash, path);
    CheckPins(context, "verify_certificate_spki", NotSpkiHash, path);
    if (!mCheckDataSources) return;
    SourceText trusted;
    ReadSource(context, "trusted_ca", path, trusted);
    if (trusted.tooLarge) ReportUnread(trusted);
    if (!ToJudge(trusted)) return;
    if (const std::optional<std::string> error =
            CertificateVerdicts::Process().JudgeTrustedCas(trusted.text, DigestOf(trusted))) {
      Report(trusted.where, trusted.shown + *error);
    }
  }

  // Pins are digests, not secrets: they are quoted.
  void CheckPins(const pb::Message& context, const char* name, std::optional<std::string> (*check)(std::string_view),
                 const std::string& path) {
    const Fd* field = context.GetDescriptor()->FindFieldByName(name);
    // A type without the field, or with a field of another shape, gives nothing to check.
    if (field == nullptr || !field->is_repeated() || field->cpp_type() != Fd::CPPTYPE_STRING) return;
    const pb::Reflection* reflection = context.GetReflection();
    for (int i = 0; i < reflection->FieldSize(context, field) && !Done(); ++i) {
      const std::string pin = reflection->GetRepeatedString(context, field, i);
      if (const std::optional<std::string> error = check(pin)) {
        // The path names the entry, as in "verify_certificate_hash[2]".
        Report(Join(path, name) + "[" + Show(i) + "]", Show(pin) + " " + *error);
      }
    }
  }

  // The body, inline or from its file, within the route table's limit.
  void CheckDirectResponseBody(const pb::Message& action, const std::string& path) {
    // The current route table's limit, or 4096 outside any table or when the table leaves it
    // unset.
    const uint64_t limit = mMaxDirectResponseBody;
    SourceText body;
    // The limit is also the read bound, so a body file is never read past what it may hold.
    ReadSource(action, "body", path, body, limit);
    // No body, or an unreadable file, which the DataSource rule reports itself.
    if (body.where.empty()) return;
    const uint64_t size = body.tooLarge ? *body.tooLarge : body.text.size();
    if (size <= limit) return;
    Report(body.where, body.shown + "is " + Show(size) + " bytes, over the " + Show(limit) +
                           " bytes a direct response body may have (max_direct_response_body_size_bytes)");
  }

  // Reads the UInt32Value wrapper; unset gives the default 4096. A value of 8192 allows 8192
  // bytes, and a value of 0 refuses any body that is not empty.
  static uint64_t DirectResponseBodyLimit(const pb::Message& routeTable) {
    const Fd* field = routeTable.GetDescriptor()->FindFieldByName("max_direct_response_body_size_bytes");
    if (field == nullptr || field->cpp_type() != Fd::CPPTYPE_MESSAGE ||
        !routeTable.GetReflection()->HasField(routeTable, field)) {
      return kDefaultMaxDirectResponseBodyBytes;
    }
    const pb::Message& wrapper = routeTable.GetReflection()->GetMessage(routeTable, field);
    const Fd* value = wrapper.GetDescriptor()->FindFieldByName("value");
    return value == nullptr || value->cpp_type() != Fd::CPPTYPE_UINT32
               ? kDefaultMaxDirectResponseBodyBytes
               : wrapper.GetReflection()->GetUInt32(wrapper, value);
  }

  // Returns a copy; a missing, repeated or non-string field gives an empty string.
  static std::string StringValue(const pb::Message& message, const char* name) {
    const Fd* field = message.GetDescriptor()->FindFieldByName(name);
    if (field == nullptr || field->cpp_type() != Fd::CPPTYPE_STRING || field->is_repeated()) return {};
    return message.GetReflection()->GetString(message, field);
  }

  void CheckField(const pb::Message& message, const pb::Reflection& reflectionOf, const MessagePlan::Field& planned,
                  std::string& path) {
    const pb::Reflection* reflection = &reflectionOf;
    const Fd* field = planned.field;
    // Changes are checked before each commit: skip, without building the
    // path, a message field without rules that holds nothing.
    if (planned.rules == nullptr &&
        (field->is_repeated() ? reflection->FieldSize(message, field) == 0 : !reflection->HasField(message, field))) {
      return;
    }
    // fieldPath is the same buffer as path, now ending in this field's name, for as long as part
    // lives.
    const PathPart part(path, field->name());
    std::string& fieldPath = path;
    // The default instance has no rules set, so an unannotated field is only descended into.
    const validate::FieldRules& rules =
        planned.rules != nullptr ? *planned.rules : validate::FieldRules::default_instance();

    if (field->is_map()) {
      CheckMap(message, field, rules, fieldPath);
      return;
    }
    if (field->is_repeated()) {
      int size = reflection->FieldSize(message, field);
      if (rules.has_repeated()) {
        const validate::RepeatedRules& repeated = rules.repeated();
        if (repeated.has_min_items() && static_cast<uint64_t>(size) < repeated.min_items()) {
          Report(fieldPath, "needs at least " + Show(repeated.min_items()) + " items, has " + Show(size));
        }
        if (repeated.has_max_items() && static_cast<uint64_t>(size) > repeated.max_items()) {
          Report(fieldPath, "allows at most " + Show(repeated.max_items()) + " items, has " + Show(size));
        }
      }
      // Without repeated rules this reads default instances, so items get no rules but are still
      // descended into.
      const validate::FieldRules& itemRules = rules.repeated().items();
      for (int i = 0; i < size && !Done(); ++i) {
        const PathPart item(fieldPath, "[" + Show(i) + "]", PathPart::kSuffix);
        CheckValue(message, field, i, itemRules, fieldPath);
        // Runs for each item after the item's own rules.
        if (planned.removesHeaders) CheckRemovedHeader(reflection->GetRepeatedString(message, field, i), fieldPath);
      }
      return;
    }
    // Rules of a oneof member hold only for the member that is set.
    if (field->real_containing_oneof() != nullptr && !reflection->HasField(message, field)) return;
    if (field->cpp_type() == Fd::CPPTYPE_MESSAGE) {
      if (!reflection->HasField(message, field)) {
        if (RequiresMessage(rules)) Report(fieldPath, "is required");
        return;
      }
      // skip stops the descent into a set message; the rules checked above still apply.
      if (rules.message().skip()) return;
    } else if (field->has_presence() && !reflection->HasField(message, field)) {
      // An optional scalar that is not set is not checked.
      return;
    }
    CheckValue(message, field, -1, rules, fieldPath);
  }

  void CheckRemovedHeader(const std::string& name, const std::string& path) {
    if (!IsModifiableHeader(name)) Report(path, Show(name) + " is a header that may not be removed");
  }

  // A field counts as required through message.required, or through the required flag of the
  // duration, timestamp or any rules.
  static bool RequiresMessage(const validate::FieldRules& rules) {
    return rules.message().required() || (rules.has_duration() && rules.duration().required()) ||
           (rules.has_timestamp() && rules.timestamp().required()) ||
           (rules.has_any() && rules.any().required());
  }

  // Keys show in the path as "[key]". Rules on a key report under "[key](key)" and rules on a
  // value under "[key]", so field labels with key "a" gives "labels[a](key)".
  void CheckMap(const pb::Message& message, const Fd* field, const validate::FieldRules& rules,
                std::string& fieldPath) {
    const pb::Reflection* reflection = message.GetReflection();
    int size = reflection->FieldSize(message, field);
    const validate::MapRules& mapRules = rules.map();
    if (mapRules.has_min_pairs() && static_cast<uint64_t>(size) < mapRules.min_pairs()) {
      Report(fieldPath, "needs at least " + Show(mapRules.min_pairs()) + " entries, has " + Show(size));
    }
    if (mapRules.has_max_pairs() && static_cast<uint64_t>(size) > mapRules.max_pairs()) {
      Report(fieldPath, "allows at most " + Show(mapRules.max_pairs()) + " entries, has " + Show(size));
    }
    const Fd* keyField = field->message_type()->map_key();
    const Fd* valueField = field->message_type()->map_value();
    for (int i = 0; i < size; ++i) {
      const pb::Message& entry = reflection->GetRepeatedMessage(message, field, i);
      const PathPart entryPart(fieldPath, "[" + KeyText(entry, keyField) + "]", PathPart::kSuffix);
      {
        const PathPart keyPart(fieldPath, "(key)", PathPart::kSuffix);
        CheckValue(entry, keyField, -1, mapRules.keys(), fieldPath);
      }
      CheckValue(entry, valueField, -1, mapRules.values(), fieldPath);
    }
  }

  // String keys are shown as they are, neither quoted nor cut; other key types fall back to "?".
  static std::string KeyText(const pb::Message& entry, const Fd* keyField) {
    const pb::Reflection* reflection = entry.GetReflection();
    switch (keyField->cpp_type()) {
    case Fd::CPPTYPE_STRING: return reflection->GetString(entry, keyField);
    case Fd::CPPTYPE_INT32: return Show(reflection->GetInt32(entry, keyField));
    case Fd::CPPTYPE_INT64: return Show(reflection->GetInt64(entry, keyField));
    case Fd::CPPTYPE_UINT32: return Show(reflection->GetUInt32(entry, keyField));
    case Fd::CPPTYPE_UINT64: return Show(reflection->GetUInt64(entry, keyField));
    case Fd::CPPTYPE_BOOL: return Show(reflection->GetBool(entry, keyField));
    default: return "?";
    }
  }

  // index < 0: the singular field; otherwise one element of a repeated field.
  void CheckValue(const pb::Message& message, const Fd* field, int index, const validate::FieldRules& rules,
                  std::string& path) {
    const pb::Reflection* reflection = message.GetReflection();
    const bool single = index < 0;
    switch (field->cpp_type()) {
    case Fd::CPPTYPE_INT32: {
      int32_t v = single ? reflection->GetInt32(message, field) : reflection->GetRepeatedInt32(message, field, index);
      if (rules.has_int32()) CheckBounds(rules.int32(), v, path);
      if (rules.has_sint32()) CheckBounds(rules.sint32(), v, path);
      if (rules.has_sfixed32()) CheckBounds(rules.sfixed32(), v, path);
      break;
    }
    case Fd::CPPTYPE_INT64: {
      int64_t v = single ? reflection->GetInt64(message, field) : reflection->GetRepeatedInt64(message, field, index);
      if (rules.has_int64()) CheckBounds(rules.int64(), v, path);
      if (rules.has_sint64()) CheckBounds(rules.sint64(), v, path);
      if (rules.has_sfixed64()) CheckBounds(rules.sfixed64(), v, path);
      break;
    }
    case Fd::CPPTYPE_UINT32: {
      uint32_t v = single ? reflection->GetUInt32(message, field) : reflection->GetRepeatedUInt32(message, field, index);
      if (rules.has_uint32()) CheckBounds(rules.uint32(), v, path);
      if (rules.has_fixed32()) CheckBounds(rules.fixed32(), v, path);
      break;
    }
    case Fd::CPPTYPE_UINT64: {
      uint64_t v = single ? reflection->GetUInt64(message, field) : reflection->GetRepeatedUInt64(message, field, index);
      if (rules.has_uint64()) CheckBounds(rules.uint64(), v, path);
      if (rules.has_fixed64()) CheckBounds(rules.fixed64(), v, path);
      break;
    }
    case Fd::CPPTYPE_FLOAT: {
      float v = single ? reflection->GetFloat(message, field) : reflection->GetRepeatedFloat(message, field, index);
      if (rules.has_float_()) CheckBounds(rules.float_(), v, path);
      break;
    }
    case Fd::CPPTYPE_DOUBLE: {
      double v = single ? reflection->GetDouble(message, field) : reflection->GetRepeatedDouble(message, field, index);
      if (rules.has_double_()) CheckBounds(rules.double_(), v, path);
      break;
    }
    case Fd::CPPTYPE_BOOL: {
      bool v = single ? reflection->GetBool(message, field) : reflection->GetRepeatedBool(message, field, index);
      if (rules.has_bool_() && rules.bool_().has_const_() && v != rules.bool_().const_()) {
        Report(path, "must be " + Show(rules.bool_().const_()));
      }
      break;
    }
    case Fd::CPPTYPE_ENUM: {
      int v = single ? reflection->GetEnumValue(message, field) : reflection->GetRepeatedEnumValue(message, field, index);
      if (rules.has_enum_()) CheckEnum(rules.enum_(), field, v, path);
      break;
    }
    case Fd::CPPTYPE_STRING: {
      std::string v = single ? reflection->GetString(message, field) : reflection->GetRepeatedString(message, field, index);
      // Bytes and strings share a C++ type and are told apart by their wire type, so each gets its
      // own rule kind.
      if (field->type() == Fd::TYPE_BYTES) {
        if (rules.has_bytes()) CheckBytes(rules.bytes(), v, path);
      } else if (rules.has_string()) {
        CheckString(rules.string(), v, path);
      }
      break;
    }
    case Fd::CPPTYPE_MESSAGE: {
      const pb::Message& sub = single ? reflection->GetMessage(message, field)
                                      : reflection->GetRepeatedMessage(message, field, index);
      CheckMessageValue(sub, rules, path);
      break;
    }
    }
  }

  void CheckMessageValue(const pb::Message& sub, const validate::FieldRules& rules, std::string& path) {
    const pb::Descriptor* type = sub.GetDescriptor();
    if (type == mKnown.duration) {
      // Copied into a generated Duration so its accessors can be used whatever class holds the
      // value.
      pb::Duration duration;
      duration.CopyFrom(sub);
      // A malformed duration is reported alone; its bounds are not checked.
      if (!IsValidDuration(duration)) {
        Report(path, "is not a valid duration (" + Show(duration) + ")");
        return;
      }
      if (rules.has_duration()) CheckBounds(rules.duration(), duration, path);
      // Applies to every valid duration, annotated or not, because the data plane keeps them as
      // 64-bit nanosecond counts.
      if (duration.seconds() > kMaxDurationSeconds) {
        Report(path, Show(duration) + " is longer than the data plane takes (" + Show(kMaxDurationSeconds) + "s)");
      }
      return;
    }
    // Timestamps are not checked.
    if (type == mKnown.timestamp) return;
    if (type == mKnown.any) {
      if (rules.has_any()) CheckAnyRules(rules.any(), sub, path);
      CheckAnyContent(sub, path);
      return;
    }
    // A UInt32Value under uint32 rules gt 0 is checked as the number it wraps, at the wrapper's
    // own path.
    if (type->file() == mKnown.wrappers) {
      // Rules on a wrapper apply to the value it wraps.
      CheckValue(sub, type->FindFieldByName("value"), -1, rules, path);
      return;
    }
    if (rules.message().skip()) return;
    // The path already ends in this field, so nested reports read "field.member".
    CheckMessage(sub, path);
  }

  void CheckAnyRules(const validate::AnyRules& anyRules, const pb::Message& any, const std::string& path) {
    // The type URL is compared as a whole string against the allowed and refused lists.
    std::string url = any.GetReflection()->GetString(any, any.GetDescriptor()->FindFieldByName("type_url"));
    const auto& in = anyRules.in();
    if (!in.empty() && std::find(in.begin(), in.end(), url) == in.end()) {
      Report(path, "packs " + url + ", which is not among the allowed types");
    }
    const auto& notIn = anyRules.not_in();
    if (std::find(notIn.begin(), notIn.end(), url) != notIn.end()) Report(path, "must not pack " + url);
  }

  void CheckAnyContent(const pb::Message& any, std::string& path) {
    const pb::Reflection* reflection = any.GetReflection();
    std::string url = reflection->GetString(any, any.GetDescriptor()->FindFieldByName("type_url"));
    std::string value = reflection->GetString(any, any.GetDescriptor()->FindFieldByName("value"));
    // The name after the last '/', or the whole URL when there is none, since rfind's npos plus
    // one is 0. "type.googleapis.com/envoy.config.cluster.v3.Cluster" gives
    // "envoy.config.cluster.v3.Cluster".
    std::string typeName = url.substr(url.rfind('/') + 1);
    if (url.empty()) {
      Report(path, "packs no type");
      return;
    }
    // Only types linked into the program can be unpacked; any other type is reported.
    const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(typeName);
    if (type == nullptr) {
      Report(path, "packs " + url + ", a type unknown to the generated pool");
      return;
    }
    // Keyed by type and exact bytes: a packed message found clean once in this change is neither
    // parsed nor walked again.
    std::string seen = url + "\n" + value;
    if (mMemo.cleanAnys.count(seen) != 0) return;
    std::unique_ptr<pb::Message> inner(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
    if (!inner->ParseFromString(value)) {
      Report(path, "holds bytes that do not parse as " + typeName);
      return;
    }
    // The packed type shows in the path in angle brackets, as "filters[0].typed_config<...>".
    const PathPart part(path, "<" + typeName + ">", PathPart::kSuffix);
    const size_t found = mViolations.size();
    CheckMessage(*inner, path);
    // Stored only when the walk inside added nothing, so an Any with violations is checked again
    // each time it appears.
    if (mViolations.size() == found) mMemo.cleanAnys.insert(std::move(seen));
  }

  void CheckEnum(const validate::EnumRules& enumRules, const Fd* field, int v, const std::string& path) {
    // Under defined_only, a number the enum does not declare is reported by its number.
    if (enumRules.defined_only() && field->enum_type()->FindValueByNumber(v) == nullptr) {
      Report(path, Show(v) + " is not a value of " + field->enum_type()->full_name());
    }
    if (enumRules.has_const_() && v != enumRules.const_()) Report(path, "must be " + Show(enumRules.const_()));
    const auto& in = enumRules.in();
    if (!in.empty() && std::find(in.begin(), in.end(), v) == in.end()) Report(path, Show(v) + " is not allowed here");
    const auto& notIn = enumRules.not_in();
    if (std::find(notIn.begin(), notIn.end(), v) != notIn.end()) Report(path, Show(v) + " is not allowed here");
  }

  // A lower bound above the upper one means "outside the range", as the rule language defines.
  template <typename Rules, typename T>
  void CheckBounds(const Rules& r, const T& v, const std::string& path) {
    // With gt 10 and lt 5, the lower bound is above the upper one: 3 passes because it is under 5,
    // 12 passes because it is over 10, and 7 fails both and is reported. With gte 5 and lte 5,
    // both bounds must hold.
    const auto key = KeyOf(v);
    if (r.has_const_() && !(key == KeyOf(r.const_()))) Report(path, Show(v) + " must equal " + Show(r.const_()));
    const bool hasLower = r.has_gt() || r.has_gte();
    const bool hasUpper = r.has_lt() || r.has_lte();
    const bool lowerOk = r.has_gt() ? KeyOf(r.gt()) < key : (!r.has_gte() || KeyOf(r.gte()) <= key);
    const bool upperOk = r.has_lt() ? key < KeyOf(r.lt()) : (!r.has_lte() || key <= KeyOf(r.lte()));
    bool ok = lowerOk && upperOk;
    if (hasLower && hasUpper) {
      const auto lower = r.has_gt() ? KeyOf(r.gt()) : KeyOf(r.gte());
      const auto upper = r.has_lt() ? KeyOf(r.lt()) : KeyOf(r.lte());
      if (upper < lower) ok = lowerOk || upperOk;
    }
    if (!ok) Report(path, Show(v) + " is out of bounds (" + BoundsText(r) + ")");
    // An empty in list allows every value; not_in refuses only the values it lists.
    if (r.in_size() > 0 && std::none_of(r.in().begin(), r.in().end(), [&](const auto& x) { return KeyOf(x) == key; })) {
      Report(path, Show(v) + " is not among the allowed values");
    }
    if (std::any_of(r.not_in().begin(), r.not_in().end(), [&](const auto& x) { return KeyOf(x) == key; })) {
      Report(path, Show(v) + " is not allowed here");
    }
  }

  // Lists the bounds that are set, joined by commas: gt 0 and lte 100 give "> 0, <= 100".
  template <typename Rules>
  static std::string BoundsText(const Rules& r) {
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (r.has_gt()) add("> " + Show(r.gt()));
    if (r.has_gte()) add(">= " + Show(r.gte()));
    if (r.has_lt()) add("< " + Show(r.lt()));
    if (r.has_lte()) add("<= " + Show(r.lte()));
    return text;
  }

  // Each of the exact, minimum and maximum rules is checked on its own, so a value can draw more
  // than one report.
  void CheckLength(const std::string& path, const char* unit, uint64_t actual, bool hasExact, uint64_t exact,
                   bool hasMin, uint64_t min, bool hasMax, uint64_t max) {
    if (hasExact && actual != exact) Report(path, "must have exactly " + Show(exact) + " " + unit + ", has " + Show(actual));
    if (hasMin && actual < min) Report(path, "needs at least " + Show(min) + " " + unit + ", has " + Show(actual));
    if (hasMax && actual > max) Report(path, "allows at most " + Show(max) + " " + unit + ", has " + Show(actual));
  }

  // Length rules count characters as code points and bytes separately: "héllo" has 5 characters
  // and 6 bytes.
  void CheckString(const validate::StringRules& s, const std::string& v, const std::string& path) {
    CheckLength(path, "characters", CountCodePoints(v), s.has_len(), s.len(), s.has_min_len(), s.min_len(),
                s.has_max_len(), s.max_len());
    CheckLength(path, "bytes", v.size(), s.has_len_bytes(), s.len_bytes(), s.has_min_bytes(), s.min_bytes(),
                s.has_max_bytes(), s.max_bytes());
    CheckTextShape(v, s.has_const_(), s.const_(), s.prefix(), s.suffix(), s.contains(), s.in(), s.not_in(), path);
    if (s.has_not_contains() && v.find(s.not_contains()) != std::string::npos) {
      Report(path, Show(v) + " must not contain " + Show(s.not_contains()));
    }
    if (s.has_pattern()) CheckPattern(s.pattern(), v, path);
    // The vendored schema lost "ignore_empty" on two optional header-name
    // fields; every field that must not be empty also carries a length rule.
    if (s.has_well_known_regex() && !v.empty()) {
      // A header name is quoted in the report; a header value is not.
      if (s.well_known_regex() == validate::HTTP_HEADER_NAME && !IsValidHeaderName(v, s.strict())) {
        Report(path, Show(v) + " is not a valid header name");
      }
      if (s.well_known_regex() == validate::HTTP_HEADER_VALUE && !IsValidHeaderValue(v, s.strict())) {
        Report(path, "is not a valid header value");
      }
    }
  }

  void CheckBytes(const validate::BytesRules& b, const std::string& v, const std::string& path) {
    CheckLength(path, "bytes", v.size(), b.has_len(), b.len(), b.has_min_len(), b.min_len(), b.has_max_len(),
                b.max_len());
    CheckTextShape(v, b.has_const_(), b.const_(), b.prefix(), b.suffix(), b.contains(), b.in(), b.not_in(), path);
    if (b.has_pattern()) CheckPattern(b.pattern(), v, path);
  }

  // Shared by strings and bytes. An empty prefix, suffix or contains means that rule is unset.
  template <typename List>
  void CheckTextShape(const std::string& v, bool hasConst, const std::string& constant, const std::string& prefix,
                      const std::string& suffix, const std::string& contains, const List& in, const List& notIn,
                      const std::string& path) {
    if (hasConst && v != constant) Report(path, Show(v) + " must equal " + Show(constant));
    if (!prefix.empty() && v.compare(0, prefix.size(), prefix) != 0) Report(path, Show(v) + " must start with " + Show(prefix));
    // The size test comes first, so compare never starts before the value's first byte.
    if (!suffix.empty() && (v.size() < suffix.size() || v.compare(v.size() - suffix.size(), suffix.size(), suffix) != 0)) {
      Report(path, Show(v) + " must end with " + Show(suffix));
    }
    if (!contains.empty() && v.find(contains) == std::string::npos) Report(path, Show(v) + " must contain " + Show(contains));
    if (!in.empty() && std::find(in.begin(), in.end(), v) == in.end()) Report(path, Show(v) + " is not among the allowed values");
    if (std::find(notIn.begin(), notIn.end(), v) != notIn.end()) Report(path, Show(v) + " is not allowed here");
  }

  // The data plane compiles every regular expression with RE2 and refuses
  // one that does not compile or whose program outgrows its default limit.
  void CheckRegexMatcher(const pb::Message& matcher, const std::string& path) {
    const Fd* field = matcher.GetDescriptor()->FindFieldByName("regex");
    std::string scratch;
    const std::string& regex = matcher.GetReflection()->GetStringReference(matcher, field, &scratch);
    if (regex.empty()) return;  // the length rule reports it
    // The verdict comes from the change's memo; an empty verdict means the expression compiled
    // within the limit.
    const std::string& verdict = mMemo.regexes.Check(regex);
    if (!verdict.empty()) Report(Join(path, "regex"), verdict);
  }

  // A partial match: the value only needs to contain a match unless the pattern is anchored.
  void CheckPattern(const std::string& pattern, const std::string& v, const std::string& path) {
    const re2::RE2* compiled = PatternOf(pattern);
    if (compiled == nullptr) return;  // a pattern RE2 does not read is not checked
    if (!re2::RE2::PartialMatch(v, *compiled)) Report(path, Show(v) + " does not match " + pattern);
  }

  // The patterns come from the schema's annotations, a handful in all:
  // each is compiled once and kept.
  static const re2::RE2* PatternOf(const std::string& pattern) {
    static std::mutex mutex;  // guards patterns
    static std::map<std::string, std::unique_ptr<re2::RE2>> patterns;
    std::lock_guard<std::mutex> lock(mutex);
    auto& compiled = patterns[pattern];
    // Quiet keeps RE2 from logging errors for a pattern that does not compile.
    if (!compiled) compiled = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
    return compiled->ok() ? compiled.get() : nullptr;
  }

  const KnownTypes& mKnown = Known();
  // Either the change's memo or mOwnMemo, bound in the constructor. Every regex, file and Any
  // cache the walk uses goes through it.
  ChangeMemo& mMemo;
  ChangeMemo mOwnMemo;
  const bool mFirstOnly;
  const bool mCheckDataSources;
  // The limit in force for direct response bodies; CheckMessage changes it inside a route table
  // and restores it afterwards.
  uint64_t mMaxDirectResponseBody = kDefaultMaxDirectResponseBodyBytes;
  std::vector<std::string> mViolations;
};

// Counts compiles across all walkers in the process; RegexCompileCount reads it.
std::atomic<uint64_t> gRegexCompiles{0};

// RE2 gives a compile two thirds of its memory budget and stops it at a
// quarter of that in instructions of 8 bytes: this budget lets programs of up
// to four times the limit finish, so their size can be told, and gives up
// early on larger ones instead of building them to RE2's default of 8 MiB.
int64_t RegexMemoryBudget(int maxProgramSize) {
  constexpr int64_t kProgramOverhead = 4096;  // RE2's program itself, generously
  return (int64_t{maxProgramSize} * 4 * 4 * 8 + kProgramOverhead) * 3 / 2;
}

// RE2's message is "<what>: <part of the expression>"; the part is cut like
// every value.
std::string RegexError(const re2::RE2& compiled) {
  // The arg is cut like any other value, since it may be long.
  const std::string& error = compiled.error();
  const std::string& part = compiled.error_arg();
  // When the message does not end with the arg, the whole message is cut instead.
  if (error.size() < part.size() || error.compare(error.size() - part.size(), part.size(), part) != 0) {
    return Cut(error);
  }
  return error.substr(0, error.size() - part.size()) + Cut(part);
}

}  // namespace

// Reads the steady clock on each call; RegexVerdicts times its compiles through whatever clock it
// is given.
RegexClock SteadyRegexClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// Under Cost::kBounded, length and cost limits apply to each expression and to the change;
// otherwise every expression is compiled.
RegexVerdicts::RegexVerdicts(int maxProgramSize, Cost cost, RegexClock clock)
    : mMaxProgramSize(maxProgramSize), mBounded(cost == Cost::kBounded), mClock(std::move(clock)) {}

// Verdicts are kept by exact text, so a repeated expression costs one lookup. The order is: the
// length limit, then the change's cost budget, then the compile.
const std::string& RegexVerdicts::Check(const std::string& regex) {
  const auto found = mVerdicts.find(regex);
  if (found != mVerdicts.end()) return found->second;
  std::string verdict;
  // Too long to be checked, so it is never compiled; the verdict is kept like any other.
  if (mBounded && regex.size() > kMaxCheckedRegexBytes) {
    verdict = Show(regex) + " is longer than the " + Show(kMaxCheckedRegexBytes) +
              " bytes a regular expression is checked for; one that compiles within the limit of " +
              Show(mMaxProgramSize) + " is far shorter";
    return mVerdicts.emplace(regex, std::move(verdict)).first->second;
  }
  const uint64_t textCost = RegexTextCost(regex);
  // The remaining budget is the limit minus the cost so far, capped at zero. mCost can pass the
  // limit because program cost is added after a compile. With limit 100, cost 90 and text cost 20,
  // it is refused.
  if (mBounded && textCost > kMaxChangeRegexCost - std::min(mCost, kMaxChangeRegexCost)) {
    // Not kept: the verdict is on the change, not on this expression.
    static const std::string kOverBound =
        "not checked: with it, the change's distinct regular expressions would cost RE2 more than the " +
        Show(kMaxChangeRegexCost) + " a change may (" + Show(kRegexExpressionCost) + " an expression, " +
        Show(kRegexByteCost) + " a byte, " + Show(kRegexInstructionCost) + " an instruction of its program, " +
        Show(kRegexUnicodeClassCost) + " a Unicode class \\p or \\P, " + Show(kRegexFoldedRangeCost) +
        " a case-insensitive range past ASCII, " + Show(kRegexFoldedPerlClassCost) +
        " a case-insensitive \\W, \\D or \\S); send fewer of them at a time";
    // Not stored, so the next call with this expression checks the budget again.
    return kOverBound;
  }
  re2::RE2::Options options(re2::RE2::Quiet);
  // Caps the compile's memory so an oversized program fails early with ErrorPatternTooLarge
  // instead of being built in full.
  options.set_max_mem(RegexMemoryBudget(mMaxProgramSize));
  gRegexCompiles.fetch_add(1, std::memory_order_relaxed);
  const auto start = mClock();
  const re2::RE2 compiled(regex, options);
  // Each compile's time adds to the total this object keeps.
  mCompileTime += mClock() - start;
  // Text cost is always charged; program cost only when the compile succeeded and there is a
  // program to measure.
  mCost += textCost + (compiled.ok() ? RegexProgramCost(compiled.ProgramSize()) : 0);
  // The memory budget stopped the compile; it is reported as over the limit without a size.
  if (compiled.error_code() == re2::RE2::ErrorPatternTooLarge) {
    verdict = Show(regex) + " compiles to an RE2 program over the limit of " + Show(mMaxProgramSize);
  } else if (!compiled.ok()) {
    verdict = Show(regex) + " is not a valid RE2 expression (" + RegexError(compiled) + ")";
  } else if (compiled.ProgramSize() > mMaxProgramSize) {
    verdict = Show(regex) + " compiles to an RE2 program of size " + Show(compiled.ProgramSize()) +
              ", over the limit of " + Show(mMaxProgramSize);
  }
  // An empty verdict is stored too and means the expression passes.
  return mVerdicts.emplace(regex, std::move(verdict)).first->second;
}

uint64_t RegexCompileCount() { return gRegexCompiles.load(std::memory_order_relaxed); }

namespace {
// Counts the files actually opened, not the reads served from the memo or the paths refused.
std::atomic<uint64_t> gDataFileReads{0};
}  // namespace

// Reuses an earlier read unless it was too large at a smaller bound. A file too large at 4096 is
// read again when 16 MiB is asked for, and the new read replaces the old.
DataSourceReads::File& DataSourceReads::Read(const std::string& path, size_t bound) {
  const auto found = mFiles.find(path);
  if (found != mFiles.end() &&
      (found->second.read.outcome != DataFile::Outcome::kTooLarge || bound <= found->second.bound)) {
    return found->second;
  }
  File file;
  file.bound = bound;
  // A refused path is never opened; it is recorded as unreadable with the reason, and so reported
  // like any file that cannot be read.
  if (std::optional<std::string> refused = RefusedDataFilePath(path)) {
    file.read.outcome = DataFile::Outcome::kUnreadable;
    file.read.error = std::move(*refused);
  } else {
    gDataFileReads.fetch_add(1, std::memory_order_relaxed);
    file.read = ReadDataFile(path, bound);
  }
  // The new read replaces any earlier entry for this path, and the stored entry is returned.
  return mFiles[path] = std::move(file);
}

// Looks up a read without making one; null when the change has not read the path.
const DataSourceReads::File* DataSourceReads::Find(const std::string& path) const {
  const auto found = mFiles.find(path);
  return found == mFiles.end() ? nullptr : &found->second;
}

// Made on first use and kept with the read. An empty digest, when none could be made, is tried
// again next time.
const std::string& DataSourceReads::DigestOf(File& file) {
  if (file.digest.empty()) file.digest = TextDigest(file.read.text);
  return file.digest;
}

bool DataSourceReads::Charge(const std::string& digest, size_t bytes) {
  // A text without a digest cannot be told from another: it is counted.
  if (!digest.empty() && mCharged.count(digest) != 0) return true;
  // Small texts count as at least the minimum, so a 300-byte PEM is charged as
  // kMinCountedCertificateBytes.
  const uint64_t counted = std::max<uint64_t>(bytes, kMinCountedCertificateBytes);
  // The remaining budget is capped at zero in the same way as the regex cost, so a count past the
  // limit cannot wrap around; an unbounded memo accepts everything.
  if (mBounded && counted > kMaxChangeCertificateBytes - std::min(mChargedBytes, kMaxChangeCertificateBytes)) {
    return false;
  }
  // Only a text with a digest is remembered; one without is charged again each time it appears.
  if (!digest.empty()) mCharged.insert(digest);
  mChargedBytes += counted;
  return true;
}

// Reads the process-wide count of files opened.
uint64_t DataFileReadCount() { return gDataFileReads.load(std::memory_order_relaxed); }

// A new walker for each message. Caches shared across a change's messages live in the memo passed
// through the options.
std::vector<std::string> FindEnvoyViolations(const google::protobuf::Message& message,
                                             const ValidationOptions& options) {
  Walker walker(options);
  std::string path;
  walker.CheckMessage(message, path);
  return walker.TakeViolations();
}

// Every option except the regex program limit keeps its default.
std::vector<std::string> FindEnvoyViolations(const google::protobuf::Message& message, int maxRegexProgramSize) {
  ValidationOptions options;
  options.maxRegexProgramSize = maxRegexProgramSize;
  return FindEnvoyViolations(message, options);
}

}  // namespace ADS
}  // namespace QuillProxy
