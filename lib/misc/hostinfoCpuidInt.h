// The seams of processor and hypervisor detection: where CPUID leaves and
// backdoor answers come from. Tests install fakes; the process uses the
// real CPUID instruction and a channel that answers "not available".
#pragma once

#include <cstdint>

namespace HostinfoCpuid {

struct Registers {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
};

class Source {
public:
  virtual ~Source() = default;
  virtual Registers Read(uint32_t leaf, uint32_t subleaf) const = 0;
};

enum class BackdoorKind : uint32_t { kUnknown = 0, kIoPort = 1, kVmmcall = 2, kVmcall = 3 };

struct BackdoorRequest {
  BackdoorKind kind;
  uint32_t magic;
  uint16_t port;  // for the I/O-port kind
  uint32_t command;
};

class BackdoorChannel {
public:
  virtual ~BackdoorChannel() = default;
  // The answer's EAX; all ones means no hypervisor answered.
  virtual uint32_t Call(const BackdoorRequest& request) = 0;
};

// Placeholders of this project, not any hypervisor's real values: nothing
// here ever reaches a real backdoor.
constexpr uint32_t kBackdoorMagic = 0x51504258;  // "QPBX"
constexpr uint16_t kBackdoorPort = 0x5150;
constexpr uint32_t kNoAnswer = 0xFFFFFFFF;

// The CPUID instruction itself (zeros off x86).
const Source& RealSource();
// Answers every call with kNoAnswer.
BackdoorChannel& UnavailableChannel();

// Install fakes (null puts the real ones back) and forget every cached
// answer. Not for use while other threads ask.
void SetSource(const Source* source);
void SetBackdoorChannel(BackdoorChannel* channel);
void ResetCaches();

}  // namespace HostinfoCpuid
