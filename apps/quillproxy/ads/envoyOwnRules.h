// Rules the data plane keeps in its own code rather than in the xDS API's
// validation annotations: it refuses a resource that breaks one when it loads
// it, just as for an annotation. Each check gives the rule broken, or nothing.
// None of them quotes the text it is given: some of it is key material.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QuillProxy {
namespace ADS {

// The longest duration the data plane takes: it keeps them as signed 64-bit
// nanosecond counts.
inline constexpr int64_t kMaxDurationSeconds = 9223372036;

// Whether a header may be added or removed: not "host", nor one of the
// pseudo-headers (":path" and the like).
bool IsModifiableHeader(std::string_view name);

// A header value is read as a substitution format: a "%" is either "%%" or
// starts a command "%NAME%", "%NAME(args)%" or "%NAME(args):N%", NAME made of
// A-Z, 0-9 and "_", args without ")". Only the syntax is checked, not the
// names.
std::optional<std::string> SubstitutionFormatError(std::string_view value);

// What the data plane reads from a data source it loads: a file by name
// must be a readable regular file; inline text given as a certificate chain
// or trusted CAs must hold PEM certificates, one given as a private key a
// PEM private key without a pass phrase.
std::optional<std::string> UnreadableFile(const std::string& path);
std::optional<std::string> NotPemCertificates(std::string_view text);
std::optional<std::string> NotPemPrivateKey(std::string_view text);

}  // namespace ADS
}  // namespace QuillProxy
