// Whether DER reads as a certificate, its public key left undecoded: the
// data plane's TLS library parses every certificate of a chain or CA list
// but decodes a key only when it uses it, and OpenSSL's decoding of keys is
// most of what reading a certificate costs it.
#pragma once

#include <string_view>

namespace QuillProxy {
namespace ADS {

// withTrustData: what follows the certificate, if anything, must read as
// the trust data of a TRUSTED CERTIFICATE block. Otherwise it is ignored.
bool ReadsAsCertificate(std::string_view der, bool withTrustData);

}  // namespace ADS
}  // namespace QuillProxy
