/*
 * Wraps two tessard client calls. One reads the host's PNID for a server name and turns any
 * failure into a logged error and an empty string. The other starts enumerating a CORRIB store's
 * entries and throws on any failure. On success the handle and count stay in the caller's
 * EntryEnumeration.
 */
#include "apps/quillproxy/endpoints/corribUtil.h"

#include <memory>

#include "ombrix/exception.h"

namespace QuillProxy {
namespace CorribUtil {

namespace {

// Gives every entry's PEM text.
constexpr uint32_t kEntryInformationLevel = 2;

}  // namespace

std::string GetPnid(const std::string& serverName, const Ombrix::Logging::Logger& logger) {
  char* pnid = nullptr;
  const TessardStatus status = TessardGetPNIDA(serverName.c_str(), &pnid);
  // TessardFreeString receives the returned string when the function exits, including on the error
  // path, so the std::string copy below is made first.
  const std::unique_ptr<char, void (*)(char*)> owner(pnid, TessardFreeString);
  if (status != TESSARD_OK) {
    OMBRIX_LOG(logger, Ombrix::Logging::kError,
               "Unable to get TessardGetPNID for server \"%1\". error: %2", serverName, status);
    return {};
  }
  return pnid != nullptr ? std::string(pnid) : std::string();
}

void BeginEntryEnumeration(EntryEnumeration& enumeration, CorribStoreHandle store) {
  const TessardStatus countStatus = CorribGetEntryCount(store, &enumeration.count);
  // An empty store is treated as a failure, so an enumeration of zero entries is never begun; a
  // non-empty count is then passed on as the number to enumerate.
  if (countStatus != TESSARD_OK || enumeration.count == 0) {
    throw Ombrix::Exception(Ombrix::Logging::ASPrintInternal(
        "Unable to get certificate count from CORRIB. error: %1", countStatus));
  }
  const TessardStatus status = CorribBeginEnumEntries(store, enumeration.count,
                                                      kEntryInformationLevel, &enumeration.handle);
  if (status != TESSARD_OK) {
    throw Ombrix::Exception(
        Ombrix::Logging::ASPrintInternal("Unable to open %1 context from CORRIB. error: %1", status));
  }
}

}  // namespace CorribUtil
}  // namespace QuillProxy
