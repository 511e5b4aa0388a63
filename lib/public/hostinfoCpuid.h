// What the process runs on: the host kernel, the processor (CPUID) and the
// hypervisor, if any. Everything is decided from CPUID alone: no I/O-port
// access or hypercall is ever executed.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when the host kernel is the hypervisor kernel ("Nimbix"); cached.
bool HostType_OSIsNBX(void);
bool HostType_OSIsSimulator(void);

enum {
  CPUID_VENDOR_UNKNOWN = 0,
  CPUID_VENDOR_INTEL = 2,
  CPUID_VENDOR_AMD = 3,
  CPUID_VENDOR_HYGON = 6,
};

typedef struct HostinfoCpuIdInfo {
  uint32_t vendor;
  uint32_t version;  // leaf 1 EAX
  uint8_t family;
  uint8_t model;
  uint8_t stepping;
  uint8_t type;
  uint32_t features;          // leaf 1 EDX
  uint32_t extendedFeatures;  // leaf 1 ECX
} HostinfoCpuIdInfo;

// False, with a warning, when CPUID reports no leaves.
bool Hostinfo_GetCpuid(HostinfoCpuIdInfo* info);
// Leaves 0, 1, 0xA, 0x80000000, 0x80000001 and 0x80000008 as far as
// reported, "LEAF:EAXEBXECXEDX" joined by "-"; to free.
char* Hostinfo_GetCpuidStr(void);

// The hypervisor's 12-byte signature as a string (16 bytes, to free), or
// null without a hypervisor.
char* Hostinfo_HypervisorCPUIDSig(void);
// The hypervisor's interface signature (leaf 0x40000001 EAX, then a zero
// word; 8 bytes, to free), or null.
char* Hostinfo_HypervisorInterfaceSig(void);
void Hostinfo_LogHypervisorCPUID(void);
bool Hostinfo_HyperV(void);
bool Hostinfo_TouchXen(void);
bool Hostinfo_TouchVirtualPC(void);

// The backdoor queries. The kind of backdoor comes from CPUID; commands go
// through a channel that here always answers "not available".
bool Hostinfo_TouchBackDoor(void);
bool Hostinfo_NestingSupported(void);
bool Hostinfo_VCPUInfoBackdoor(uint32_t bit);
bool Hostinfo_SynchronizedVTSCs(void);
bool Hostinfo_NestedHVReplaySupported(void);
uint32_t Hostinfo_GetNestedBuildNum(void);

#ifdef __cplusplus
}
#endif
