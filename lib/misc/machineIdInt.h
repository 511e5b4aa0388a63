// Where the machine id's parts come from. Tests install fakes; the process
// asks the host.
#pragma once

#include <cstdint>

namespace MachineId {

class Sources {
public:
  virtual ~Sources() = default;
  // The host name to free, or null.
  virtual char* HostName() = 0;
  // Fills address; 0, or the error number (ENODEV: no such interface).
  virtual int HardwareAddress(const char* interfaceName, unsigned char address[6]) = 0;
};

// Hostinfo_HostName and SIOCGIFHWADDR on an IPv4 datagram socket.
Sources& HostSources();

// Installs fakes (null: the host's) and forgets the cached parts. Not for
// use while other threads ask.
void SetSources(Sources* sources);

// h = h * 33 + byte from 5381, over the name's bytes.
uint32_t HashHostName(const char* name);

}  // namespace MachineId
