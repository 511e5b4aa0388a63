// Certificate, key and CA texts are client text, inline or from the files a
// change names: no text may make the PEM reader read past its end, and a
// block it hands over holds what its body decodes to, never nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "apps/quillproxy/ads/envoyOwnRules.h"
#include "apps/quillproxy/ads/pemBlocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copied to a block of exactly its size, so that any over-read is seen.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) {
    std::memcpy(copy.get(), data, size);
  }
  namespace ADS = QuillProxy::ADS;
  const std::string_view text(copy.get(), size);
  ADS::PemReader reader(text);
  ADS::PemBlock block;
  size_t blocks = 0;
  for (ADS::PemReader::Next next = reader.Read(block); next == ADS::PemReader::Next::kBlock;
       next = reader.Read(block)) {
    if (block.der.empty() || ++blocks > size) {
      std::abort();
    }
  }
  // What the checks make of the text in each of its roles.
  ADS::NotPemCertificates(text);
  ADS::NotPemPrivateKey(text);
  ADS::FindCertificateFaults(text, text);
  return 0;
}
