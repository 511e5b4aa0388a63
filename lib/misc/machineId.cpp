/*
 * Computes two cached machine identity values: a hash of the host name and a 64-bit id built from
 * the hardware address of the first ethN interface that exists. Both values are read through a
 * Sources object. Current returns the fakes installed by SetSources, or the host's sources when
 * none are installed. Once computes each value lazily into a heap cell, publishes that cell by
 * compare-exchange, and returns the cached copy on later calls. SetSources drops both cells, so
 * the next Hostinfo_MachineID recomputes from the new sources. Lookup failures yield 0, with a
 * warning except when no interface is found at all.
 */
#include "machineId.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostinfo.h"
#include "machineIdInt.h"
#include "ombrix/utilityHalf.h"
#include "util.h"

namespace MachineId {
namespace {

constexpr unsigned kInterfaceCount = 8;

class Host final : public Sources {
public:
  char* HostName() override { return Hostinfo_HostName(); }

  // Opens a fresh socket for each query and closes it on every path after the ioctl.
  int HardwareAddress(const char* interfaceName, unsigned char address[6]) override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return errno;
    }
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // snprintf cuts an over-long name to fit ifr_name and always terminates it.
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interfaceName);
    const int result = ::ioctl(fd, SIOCGIFHWADDR, &request);
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
      return error;
    }
    // Only the first 6 bytes of sa_data, the hardware address, are copied out.
    std::memcpy(address, request.ifr_hwaddr.sa_data, 6);
    return 0;
  }
};

// Null until SetSources installs fakes.
std::atomic<Sources*> gSources{nullptr};
// Each part is published once; a thread that loses the race frees its copy.
std::atomic<uint32_t*> gHostNameHash{nullptr};
std::atomic<uint64_t*> gHardwareId{nullptr};

// Falls back to the host sources while no fake is installed.
Sources& Current() {
  Sources* sources = gSources.load(std::memory_order_acquire);
  return sources == nullptr ? HostSources() : *sources;
}

// A null host name gives 0 after a warning. Otherwise the name is hashed and then freed, since the
// Sources contract leaves it to the caller.
uint32_t ComputeHostNameHash() {
  char* name = Current().HostName();
  if (name == nullptr) {
    Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
    return 0;
  }
  const uint32_t hash = HashHostName(name);
  std::free(name);
  return hash;
}

// Tries eth0 through eth7 in order and uses the first that exists. Its 6 address bytes fill the
// low-addressed bytes of the 8-byte id and the last two bytes are 0, so the integer value depends
// on host byte order. Any error other than ENODEV gives 0 with warnings, and so does finding no
// interface.
uint64_t ComputeHardwareId() {
  for (unsigned i = 0; i < kInterfaceCount; ++i) {
    char name[IFNAMSIZ];
    std::snprintf(name, sizeof name, "eth%u", i);
    unsigned char address[6];
    const int error = Current().HardwareAddress(name, address);
    if (error == ENODEV) {
      continue;
    }
    if (error != 0) {
      Warning("%s unexpected failure: %d.\n", "ObtainHardwareID", error);
      Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
              Err_Errno2String(error));
      return 0;
    }
    unsigned char bytes[8] = {0};
    std::memcpy(bytes, address, 6);
    uint64_t id;
    std::memcpy(&id, bytes, 8);
    return id;
  }
  return 0;
}

// Racing threads may each run compute, but all of them return the value that won the
// compare-exchange; the winning cell stays published until SetSources frees it.
template <class Value, class Compute>
Value Once(std::atomic<Value*>& slot, Compute compute) {
  Value* known = slot.load(std::memory_order_acquire);
  if (known == nullptr) {
    auto* mine = static_cast<Value*>(Util_SafeMalloc(sizeof(Value)));
    *mine = compute();
    if (slot.compare_exchange_strong(known, mine, std::memory_order_acq_rel)) {
      known = mine;
    } else {
      std::free(mine);
    }
  }
  return *known;
}

}  // namespace

// A function-local static, so the Host object is built on first use.
Sources& HostSources() {
  static Host host;
  return host;
}

// The caches are swapped to null before they are freed, so a later call recomputes with the new
// sources.
void SetSources(Sources* sources) {
  gSources.store(sources, std::memory_order_release);
  std::free(gHostNameHash.exchange(nullptr));
  std::free(gHardwareId.exchange(nullptr));
}

// Example: "a" gives 5381 * 33 + 97 = 177670; larger names wrap modulo 2^32 under unsigned
// arithmetic.
uint32_t HashHostName(const char* name) {
  uint32_t hash = 5381;
  for (const char* p = name; *p != '\0'; ++p) {
    hash = hash * 33 + static_cast<unsigned char>(*p);
  }
  return hash;
}

}  // namespace MachineId

// Both outputs must be non-null. Each part is computed on the first call and read from its cache
// afterwards.
extern "C" void Hostinfo_MachineID(uint32_t* hostNameHash, uint64_t* hostHardwareID) {
  *hostNameHash = MachineId::Once(MachineId::gHostNameHash, MachineId::ComputeHostNameHash);
  *hostHardwareID = MachineId::Once(MachineId::gHardwareId, MachineId::ComputeHardwareId);
}
