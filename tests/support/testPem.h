// A throwaway self-signed certificate and its key, made in memory for the
// tests that need PEM text OpenSSL reads; keys are never kept in git.
#pragma once

#include <string>

namespace QuillTest {

struct PemPair {
  std::string certificate;
  std::string privateKey;
};

// Made once per process (an EC P-256 key).
const PemPair& TestPem();

}  // namespace QuillTest
