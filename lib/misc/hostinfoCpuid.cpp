/*
 * Answers questions about the processor and any hypervisor from CPUID leaves and a backdoor
 * channel, both reached through replaceable seams. CPUID reads go through Cpuid(), which uses an
 * installed Source or the real instruction, and backdoor calls go through Backdoor(), which uses
 * an installed channel or one that never answers. The host kernel name, the hypervisor bit and the
 * backdoor kind are cached in atomics that hold 0 until computed, and SetSource clears them so
 * that a new source is seen. The C functions at the end build vendor data, signatures and logs
 * from these helpers.
 */
#include "hostinfoCpuid.h"

#include <sys/utsname.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostinfoCpuidInt.h"
#include "ombrix/utilityHalf.h"
#include "util.h"

namespace HostinfoCpuid {
namespace {

constexpr uint32_t kHypervisorBaseLeaf = 0x40000000;
constexpr uint32_t kHypervisorInterfaceLeaf = 0x40000001;
constexpr uint32_t kBackdoorFeatureLeaf = 0x40000010;
constexpr uint32_t kHypervisorLastLoggedLeaf = 0x400000FF;
constexpr uint32_t kHypervisorPresentBit = 1u << 31;  // leaf 1 ECX

constexpr uint32_t kCommandVcpuInfo = 0x44;
constexpr uint32_t kCommandNestedBuild = 100;
constexpr uint32_t kCommandNesting = 0x2003F;

class CpuidInstruction final : public Source {
public:
  // Off x86 every leaf reads as zeros, which callers see as no CPUID (leaf 0 EAX is 0) and no
  // hypervisor bit.
  Registers Read(uint32_t leaf, uint32_t subleaf) const override {
    Registers r{0, 0, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
  }
};

class NoBackdoor final : public BackdoorChannel {
public:
  uint32_t Call(const BackdoorRequest&) override { return kNoAnswer; }
};

std::atomic<const Source*> gSource{nullptr};
std::atomic<BackdoorChannel*> gChannel{nullptr};

// Cached answers, each computed once; 0 means not yet known.
std::atomic<uint32_t> gHostKernel{0};     // 1 no, 2 yes
std::atomic<uint32_t> gHypervisorBit{0};  // 1 clear, 2 set
std::atomic<uint32_t> gBackdoorKind{0};   // a BackdoorKind

const Source& Cpuid() {
  const Source* source = gSource.load(std::memory_order_acquire);
  return source == nullptr ? RealSource() : *source;
}

Registers Leaf(uint32_t leaf) { return Cpuid().Read(leaf, 0); }

// Two threads may both read leaf 1 before either stores; both store the same value, so the race
// only repeats the read.
bool HypervisorPresent() {
  uint32_t known = gHypervisorBit.load(std::memory_order_acquire);
  if (known == 0) {
    known = (Leaf(1).ecx & kHypervisorPresentBit) != 0 ? 2 : 1;
    gHypervisorBit.store(known, std::memory_order_release);
  }
  return known == 2;
}

// The twelve signature bytes of EBX, ECX, EDX.
std::string Signature(const Registers& r) {
  char bytes[12];
  std::memcpy(bytes, &r.ebx, 4);
  std::memcpy(bytes + 4, &r.ecx, 4);
  std::memcpy(bytes + 8, &r.edx, 4);
  return std::string(bytes, 12);
}

void LogNoSignature() {
  Log("HOSTINFO: CPUID hypervisor bit is set, but no hypervisor vendor signature is present.\n");
}

// The I/O-port kind is the fallback. A hypercall kind is chosen only when the hypervisor bit is
// set and the base leaf carries the expected signature and reports the feature leaf in range; ECX
// bit 1 of that leaf then selects vmcall, otherwise bit 0 selects vmmcall.
BackdoorKind Kind() {
  uint32_t known = gBackdoorKind.load(std::memory_order_acquire);
  if (known == 0) {
    BackdoorKind kind = BackdoorKind::kIoPort;
    if (HypervisorPresent()) {
      const Registers base = Leaf(kHypervisorBaseLeaf);
      if (Signature(base) == "KorvanKorvan" && base.eax >= kBackdoorFeatureLeaf) {
        const uint32_t features = Leaf(kBackdoorFeatureLeaf).ecx;
        if ((features & 2) != 0) {
          kind = BackdoorKind::kVmcall;
        } else if ((features & 1) != 0) {
          kind = BackdoorKind::kVmmcall;
        }
      }
    }
    known = static_cast<uint32_t>(kind);
    gBackdoorKind.store(known, std::memory_order_release);
  }
  return static_cast<BackdoorKind>(known);
}

uint32_t Backdoor(uint32_t command) {
  BackdoorChannel* channel = gChannel.load(std::memory_order_acquire);
  BackdoorChannel& use = channel == nullptr ? UnavailableChannel() : *channel;
  return use.Call({Kind(), kBackdoorMagic, kBackdoorPort, command});
}

// A heap copy that the caller frees; the records copied here end in a zero word, so they read as
// strings.
char* CopyRecord(const void* record, size_t size) {
  auto* copy = static_cast<char*>(Util_SafeMalloc(size));
  std::memcpy(copy, record, size);
  return copy;
}

}  // namespace

const Source& RealSource() {
  static const CpuidInstruction instruction;
  return instruction;
}

BackdoorChannel& UnavailableChannel() {
  static NoBackdoor channel;
  return channel;
}

// Changing the source clears the caches so that answers from the old source are not reused; the
// channel setter clears nothing, as no channel answer is cached.
void SetSource(const Source* source) {
  gSource.store(source, std::memory_order_release);
  ResetCaches();
}

void SetBackdoorChannel(BackdoorChannel* channel) {
  gChannel.store(channel, std::memory_order_release);
}

void ResetCaches() {
  gHostKernel.store(0);
  gHypervisorBit.store(0);
  gBackdoorKind.store(0);
}

}  // namespace HostinfoCpuid

using HostinfoCpuid::BackdoorKind;
using HostinfoCpuid::Leaf;
using HostinfoCpuid::Registers;

extern "C" {

bool HostType_OSIsNBX(void) {
  uint32_t known = HostinfoCpuid::gHostKernel.load(std::memory_order_acquire);
  if (known == 0) {
    struct utsname names;
    known = ::uname(&names) == 0 && std::strcmp(names.sysname, "Nimbix") == 0 ? 2 : 1;
    HostinfoCpuid::gHostKernel.store(known, std::memory_order_release);
  }
  return known == 2;
}

bool HostType_OSIsSimulator(void) { return false; }

bool Hostinfo_GetCpuid(HostinfoCpuIdInfo* info) {
  const Registers zero = Leaf(0);
  // Leaf 0 EAX is the highest standard leaf; 0 also covers the zeros read off x86.
  if (zero.eax == 0) {
    Warning("HOSTINFO: No CPUID information available.\n");
    return false;
  }
  // Leaf 0 stores the vendor string in EBX, EDX, ECX order, so EDX goes in the ecx slot that
  // Signature copies second.
  const std::string vendor = HostinfoCpuid::Signature({0, zero.ebx, zero.edx, zero.ecx});
  if (vendor == "GenuineIntel") {
    info->vendor = CPUID_VENDOR_INTEL;
  } else if (vendor == "AuthenticAMD") {
    info->vendor = CPUID_VENDOR_AMD;
  } else if (vendor == "HygonGenuine") {
    info->vendor = CPUID_VENDOR_HYGON;
  } else {
    info->vendor = CPUID_VENDOR_UNKNOWN;
  }
  const Registers one = Leaf(1);
  // Only the base fields are taken: stepping in bits 0-3, model 4-7, family 8-11, type 12-13. EAX
  // 0x000306A9 gives stepping 9, model 0xA, family 6 and type 0; the extended model and family
  // bits are not folded in.
  info->version = one.eax;
  info->family = static_cast<uint8_t>((one.eax >> 8) & 0xF);
  info->model = static_cast<uint8_t>((one.eax >> 4) & 0xF);
  info->stepping = static_cast<uint8_t>(one.eax & 0xF);
  info->type = static_cast<uint8_t>((one.eax >> 12) & 0x3);
  info->features = one.edx;
  info->extendedFeatures = one.ecx;
  return true;
}

char* Hostinfo_GetCpuidStr(void) {
  static const uint32_t kLists[2][3] = {{0, 1, 0xA}, {0x80000000, 0x80000001, 0x80000008}};
  std::string text;
  for (const auto& list : kLists) {
    const Registers first = Leaf(list[0]);
    const uint32_t highest = first.eax;
    // A range whose highest leaf is below its base is logged and skipped, and the other range
    // still runs.
    if (highest < list[0]) {
      Warning("HOSTINFO: No CPUID information available. Based = %08X.\n", list[0]);
      continue;
    }
    // Each list is ascending, so the first leaf past the highest ends it unread.
    for (uint32_t leaf : list) {
      if (leaf > highest) {
        break;
      }
      const Registers r = leaf == list[0] ? first : Leaf(leaf);
      char group[64];
      std::snprintf(group, sizeof group, "%08X:%08X%08X%08X%08X-", leaf, r.eax, r.ebx, r.ecx,
                    r.edx);
      text += group;
    }
  }
  // Drops the trailing "-"; when no range was read the result is an empty string, not null.
  if (!text.empty()) {
    text.pop_back();  // the last "-"
  }
  return Util_SafeStrdup(text.c_str());
}

char* Hostinfo_HypervisorCPUIDSig(void) {
  if (!HostinfoCpuid::HypervisorPresent()) {
    return nullptr;
  }
  const Registers base = Leaf(HostinfoCpuid::kHypervisorBaseLeaf);
  if (base.eax < HostinfoCpuid::kHypervisorBaseLeaf) {
    HostinfoCpuid::LogNoSignature();
  }
  // Twelve signature bytes then a zero word, so the copy is a terminated string; the record is
  // built even after the log above.
  const uint32_t record[4] = {base.ebx, base.ecx, base.edx, 0};
  return HostinfoCpuid::CopyRecord(record, sizeof record);
}

char* Hostinfo_HypervisorInterfaceSig(void) {
  if (!HostinfoCpuid::HypervisorPresent()) {
    return nullptr;
  }
  if (Leaf(HostinfoCpuid::kHypervisorBaseLeaf).eax < HostinfoCpuid::kHypervisorInterfaceLeaf) {
    Log("HOSTINFO: CPUID hypervisor bit is set, but no hypervisor interface signature is "
        "present.\n");
    return nullptr;
  }
  const uint32_t interface = Leaf(HostinfoCpuid::kHypervisorInterfaceLeaf).eax;
  // An interface of 0 gives null; otherwise its four bytes are followed by a terminating zero
  // word.
  if (interface == 0) {
    return nullptr;
  }
  const uint32_t record[2] = {interface, 0};
  return HostinfoCpuid::CopyRecord(record, sizeof record);
}

void Hostinfo_LogHypervisorCPUID(void) {
  if (!HostinfoCpuid::HypervisorPresent()) {
    Log("HOSTINFO: Hypervisor not found. CPUID hypervisor bit is not set.\n");
    return;
  }
  const uint32_t highest = Leaf(HostinfoCpuid::kHypervisorBaseLeaf).eax;
  if (highest < HostinfoCpuid::kHypervisorBaseLeaf) {
    HostinfoCpuid::LogNoSignature();
    return;
  }
  Log("CPUID level   %10s   %10s   %10s   %10s\n", "EAX", "EBX", "ECX", "EDX");
  // Logging stops at 0x400000FF however high the reported leaf, so at most 256 rows appear.
  const uint32_t last =
      highest < HostinfoCpuid::kHypervisorLastLoggedLeaf ? highest
                                                         : HostinfoCpuid::kHypervisorLastLoggedLeaf;
  for (uint32_t leaf = HostinfoCpuid::kHypervisorBaseLeaf; leaf <= last; ++leaf) {
    const Registers r = Leaf(leaf);
    Log("0x%08x    0x%08x   0x%08x   0x%08x   0x%08x\n", leaf, r.eax, r.ebx, r.ecx, r.edx);
  }
}

bool Hostinfo_HyperV(void) {
  // Compares the terminated signature against a fixed twelve-character one; the copy is freed on
  // every path, including null.
  char* signature = Hostinfo_HypervisorCPUIDSig();
  const bool found = signature != nullptr && std::strcmp(signature, "Microsoft Hv") == 0;
  std::free(signature);
  return found;
}

bool Hostinfo_TouchXen(void) {
  // The plain signature says as much as an emulated CPUID would, without the
  // forced-emulation prefix that faults outside that hypervisor.
  if (!HostinfoCpuid::HypervisorPresent()) {
    return false;
  }
  return HostinfoCpuid::Signature(Leaf(HostinfoCpuid::kHypervisorBaseLeaf)) == "XenVMMXenVMM";
}

bool Hostinfo_TouchVirtualPC(void) { return false; }

bool Hostinfo_TouchBackDoor(void) {
  // Only a hypervisor that announces its hypercall backdoor through CPUID
  // counts; the I/O port is never probed.
  const BackdoorKind kind = HostinfoCpuid::Kind();
  return kind == BackdoorKind::kVmmcall || kind == BackdoorKind::kVmcall;
}

bool Hostinfo_NestingSupported(void) {
  const uint32_t answer = HostinfoCpuid::Backdoor(HostinfoCpuid::kCommandNesting);
  // 0, 1 and the no-answer value all read as unsupported, so with the default channel this is
  // false.
  return answer != 0 && answer != 1 && answer != HostinfoCpuid::kNoAnswer;
}

bool Hostinfo_VCPUInfoBackdoor(uint32_t bit) {
  const uint32_t answer = HostinfoCpuid::Backdoor(HostinfoCpuid::kCommandVcpuInfo);
  // kNoAnswer has bit 31 set, so without a hypervisor every bit reads false; bits 32 and up do not
  // exist in a 32-bit answer.
  if ((answer & 0x80000000u) != 0 || bit >= 32) {
    return false;
  }
  return (answer >> bit & 1) != 0;
}

bool Hostinfo_SynchronizedVTSCs(void) { return Hostinfo_VCPUInfoBackdoor(1); }

bool Hostinfo_NestedHVReplaySupported(void) { return Hostinfo_VCPUInfoBackdoor(2); }

uint32_t Hostinfo_GetNestedBuildNum(void) {
  return HostinfoCpuid::Backdoor(HostinfoCpuid::kCommandNestedBuild);
}

}  // extern "C"
