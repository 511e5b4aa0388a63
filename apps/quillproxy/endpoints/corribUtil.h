// The host's primary network identifier and the start of a certificate-store
// enumeration.
#pragma once

#include <cstdint>
#include <string>

#include "ombrix/logging.h"
#include "tessard/tessardClient.h"

namespace QuillProxy {
namespace CorribUtil {

struct EntryEnumeration {
  CorribEnumHandle handle = nullptr;
  uint32_t count = 0;
};

// The PNID, or empty (and a level 3 line) when the daemon does not give one.
std::string GetPnid(const std::string& serverName, const Ombrix::Logging::Logger& logger);

// Counts the store's entries and begins enumerating them all. Throws
// Ombrix::Exception for a failed count, an empty store or a failed start;
// the caller ends a begun enumeration.
void BeginEntryEnumeration(EntryEnumeration& enumeration, CorribStoreHandle store);

}  // namespace CorribUtil
}  // namespace QuillProxy
