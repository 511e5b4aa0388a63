// A machine identifier from the host name and a network hardware address.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Both parts are computed once per process. hostNameHash: the djb2 hash of
// the host name (0 without one). hostHardwareID: the hardware address of the
// first of eth0 to eth7 that has one, in memory order followed by two zero
// bytes (0 when none does).
void Hostinfo_MachineID(uint32_t* hostNameHash, uint64_t* hostHardwareID);

#ifdef __cplusplus
}
#endif
