// The outcome of pushing a configuration change to Envoy.
#pragma once

#include <cstdint>
#include <string>

namespace QuillProxy {
namespace ADS {

// Code 0 with an empty message is success; -1 means Envoy did not answer
// (not connected, disconnected, or silent past the bound); any other code is
// Envoy's rejection code with its message.
struct UpdateResult {
  int32_t code = 0;
  std::string message;

  bool Succeeded() const { return code == 0; }
  friend bool operator==(const UpdateResult& a, const UpdateResult& b) {
    return a.code == b.code && a.message == b.message;
  }
};

}  // namespace ADS
}  // namespace QuillProxy
