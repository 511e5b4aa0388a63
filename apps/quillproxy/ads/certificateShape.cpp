#include "apps/quillproxy/ads/certificateShape.h"

#include <limits>
#include <memory>

#include <openssl/asn1t.h>
#include <openssl/x509.h>

// A name as X.509 lays it out, a sequence of sets of entries, without the
// canonical form OpenSSL works out for comparing names: for a name of many
// entries that costs more than all the rest.
typedef STACK_OF(X509_NAME_ENTRY) QuillRdnShape;
typedef STACK_OF(QuillRdnShape) QuillNameShape;

ASN1_ITEM_TEMPLATE(QuillRdnShape) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, RDNS, X509_NAME_ENTRY)
ASN1_ITEM_TEMPLATE_END(QuillRdnShape)

ASN1_ITEM_TEMPLATE(QuillNameShape) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, Name, QuillRdnShape)
ASN1_ITEM_TEMPLATE_END(QuillNameShape)

// A certificate as X.509 lays it out, with the subject's public key read
// as a sequence of anything rather than decoded.
struct QuillTbsShape {
  ASN1_INTEGER* version;
  ASN1_INTEGER* serialNumber;
  X509_ALGOR* signature;
  QuillNameShape* issuer;
  X509_VAL* validity;
  QuillNameShape* subject;
  ASN1_SEQUENCE_ANY* subjectPublicKeyInfo;
  ASN1_BIT_STRING* issuerUniqueId;
  ASN1_BIT_STRING* subjectUniqueId;
  STACK_OF(X509_EXTENSION) * extensions;
};

struct QuillCertificateShape {
  QuillTbsShape* tbsCertificate;
  X509_ALGOR* signatureAlgorithm;
  ASN1_BIT_STRING* signatureValue;
};

DECLARE_ASN1_FUNCTIONS(QuillTbsShape)
DECLARE_ASN1_FUNCTIONS(QuillCertificateShape)

ASN1_SEQUENCE(QuillTbsShape) = {
    ASN1_EXP_OPT(QuillTbsShape, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(QuillTbsShape, serialNumber, ASN1_INTEGER),
    ASN1_SIMPLE(QuillTbsShape, signature, X509_ALGOR),
    ASN1_SIMPLE(QuillTbsShape, issuer, QuillNameShape),
    ASN1_SIMPLE(QuillTbsShape, validity, X509_VAL),
    ASN1_SIMPLE(QuillTbsShape, subject, QuillNameShape),
    ASN1_SEQUENCE_OF(QuillTbsShape, subjectPublicKeyInfo, ASN1_ANY),
    ASN1_IMP_OPT(QuillTbsShape, issuerUniqueId, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(QuillTbsShape, subjectUniqueId, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(QuillTbsShape, extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(QuillTbsShape)

IMPLEMENT_ASN1_FUNCTIONS(QuillTbsShape)

ASN1_SEQUENCE(QuillCertificateShape) = {
    ASN1_SIMPLE(QuillCertificateShape, tbsCertificate, QuillTbsShape),
    ASN1_SIMPLE(QuillCertificateShape, signatureAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(QuillCertificateShape, signatureValue, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(QuillCertificateShape)

IMPLEMENT_ASN1_FUNCTIONS(QuillCertificateShape)

namespace QuillProxy {
namespace ADS {

namespace {

struct ShapeFree {
  void operator()(QuillCertificateShape* shape) const { QuillCertificateShape_free(shape); }
};
struct AuxFree {
  void operator()(X509_CERT_AUX* aux) const { X509_CERT_AUX_free(aux); }
};

}  // namespace

bool ReadsAsCertificate(std::string_view der, bool withTrustData) {
  if (der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) return false;
  const auto* next = reinterpret_cast<const unsigned char*>(der.data());
  const auto* const end = next + der.size();
  // Only a certificate this large can hold a name over the 1 MiB both
  // libraries read names up to; it is read whole, with that limit.
  constexpr size_t kLargestShaped = size_t{1} << 20;
  if (der.size() > kLargestShaped) {
    X509* certificate = withTrustData ? d2i_X509_AUX(nullptr, &next, static_cast<long>(der.size()))
                                      : d2i_X509(nullptr, &next, static_cast<long>(der.size()));
    X509_free(certificate);
    return certificate != nullptr;
  }
  const std::unique_ptr<QuillCertificateShape, ShapeFree> shape(
      d2i_QuillCertificateShape(nullptr, &next, static_cast<long>(der.size())));
  if (!shape) return false;
  if (!withTrustData || next == end) return true;
  return std::unique_ptr<X509_CERT_AUX, AuxFree>(d2i_X509_CERT_AUX(nullptr, &next, end - next)) != nullptr;
}

}  // namespace ADS
}  // namespace QuillProxy
