// Choosing a code-set back end in tests.
#pragma once

#include <string>

#include "codeset.h"
#include "tests/support/testSupport.h"

namespace QuillTest {

enum class Backend { kIconv, kIcu };

inline const char* BackendName(Backend backend) {
  return backend == Backend::kIcu ? "Icu" : "Iconv";
}

// Selects a back end for the life of the object: the converter library
// through an (empty) data file, or the iconv fallback.
class ScopedBackend {
 public:
  explicit ScopedBackend(Backend backend) {
    if (backend == Backend::kIcu) {
      mDataDir.Write("icudt44l.dat", "");
      CodeSet_Init(mDataDir.Path().c_str());
    } else {
      CodeSet_DontUseIcu();
    }
  }
  ~ScopedBackend() { CodeSet_DontUseIcu(); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  TempDir mDataDir;
};

// Bytes written as hex pairs ("41 00") for readable tables.
inline std::string Bytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return bytes;
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    if (!hex.empty()) {
      hex += ' ';
    }
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace QuillTest
