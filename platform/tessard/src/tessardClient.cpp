// Stand-in for the certificate daemon client: serves PEM files from a folder.
#include "tessard/tessardClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTrustedRootsStore = "TRUSTED_ROOTS";

struct StoreEntry {
  std::string alias;
  std::string pem;
};

// Null and "" both count as not given.
bool IsGiven(const char* text) { return text != nullptr && *text != '\0'; }

// The daemon's folder, or empty when the daemon counts as not running.
std::string DaemonFolder() {
  const char* folder = std::getenv("TESSARD_DIR");
  if (!IsGiven(folder)) {
    return {};
  }
  std::error_code error;
  // The error_code overload returns false instead of throwing, so a missing or inaccessible folder
  // reads as the daemon not running.
  return fs::is_directory(folder, error) ? std::string(folder) : std::string();
}

TessardStatus ReadFile(const fs::path& path, std::string& out) {
  std::error_code error;
  // A missing or non-regular file is NOT_FOUND, kept apart from TESSARD_E_IO for files that exist
  // but fail to open or read.
  if (!fs::is_regular_file(path, error)) {
    return TESSARD_E_NOT_FOUND;
  }
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    return TESSARD_E_IO;
  }
  std::ostringstream content;
  content << stream.rdbuf();
  // Only a hard read error fails here; an empty file yields an empty string with TESSARD_OK.
  if (stream.bad()) {
    return TESSARD_E_IO;
  }
  out = content.str();
  return TESSARD_OK;
}

// A malloc'ed copy, so the caller can release it through TessardFreeString.
char* CopyString(const std::string& text) {
  // One extra byte holds the terminator, so an empty string becomes a 1-byte "".
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text.c_str(), text.size() + 1);
  }
  return copy;
}

}  // namespace

struct CorribCertStore {
  std::vector<StoreEntry> entries;
};

struct CorribEnumeration {
  std::vector<StoreEntry> entries;
  size_t next = 0;
};

extern "C" {

TessardStatus TessardGetSSLCertificate(const char* serverName, char** certificatePem,
                                       char** privateKeyPem) {
  // The outputs are cleared right after the argument check, so every later failure leaves both
  // null.
  if (!IsGiven(serverName) || certificatePem == nullptr || privateKeyPem == nullptr) {
    return TESSARD_E_INVALID_ARG;
  }
  *certificatePem = nullptr;
  *privateKeyPem = nullptr;
  const std::string folder = DaemonFolder();
  if (folder.empty()) {
    return TESSARD_E_UNAVAILABLE;
  }
  std::string certificate;
  std::string key;
  TessardStatus status = ReadFile(fs::path(folder) / "machine.crt", certificate);
  // The key is read only if the certificate was, so the first failing status is the one returned.
  if (status == TESSARD_OK) {
    status = ReadFile(fs::path(folder) / "machine.key", key);
  }
  if (status != TESSARD_OK) {
    return status;
  }
  char* certificateCopy = CopyString(certificate);
  char* keyCopy = CopyString(key);
  // Either both copies are handed out or neither is.
  if (certificateCopy == nullptr || keyCopy == nullptr) {
    std::free(certificateCopy);
    std::free(keyCopy);
    return TESSARD_E_OUT_OF_MEMORY;
  }
  *certificatePem = certificateCopy;
  *privateKeyPem = keyCopy;
  return TESSARD_OK;
}

TessardStatus TessardGetPNIDA(const char* serverName, char** pnid) {
  if (!IsGiven(serverName) || pnid == nullptr) {
    return TESSARD_E_INVALID_ARG;
  }
  *pnid = nullptr;
  const std::string folder = DaemonFolder();
  if (folder.empty()) {
    return TESSARD_E_UNAVAILABLE;
  }
  std::string content;
  const TessardStatus status = ReadFile(fs::path(folder) / "pnid", content);
  if (status != TESSARD_OK) {
    return status;
  }
  // With no line break, find_first_of gives npos and the whole content is kept. "abc\r\ndef" gives
  // "abc".
  const std::string firstLine = content.substr(0, content.find_first_of("\r\n"));
  // An empty file, or one starting with a line break, has no PNID.
  if (firstLine.empty()) {
    return TESSARD_E_NOT_FOUND;
  }
  *pnid = CopyString(firstLine);
  return *pnid != nullptr ? TESSARD_OK : TESSARD_E_OUT_OF_MEMORY;
}

void TessardFreeString(char* text) { std::free(text); }

TessardStatus CorribOpenCertStoreA(const char* serverName, const char* storeName,
                                   const char* password, CorribStoreHandle* store) {
  // An empty storeName passes this check and fails later as NOT_FOUND.
  if (!IsGiven(serverName) || storeName == nullptr || store == nullptr ||
      (password != nullptr && *password != '\0')) {
    return TESSARD_E_INVALID_ARG;
  }
  *store = nullptr;
  const std::string folder = DaemonFolder();
  if (folder.empty()) {
    return TESSARD_E_UNAVAILABLE;
  }
  // The store name is checked only after the folder, so an unknown store reports
  // TESSARD_E_UNAVAILABLE while the daemon counts as down.
  if (std::strcmp(storeName, kTrustedRootsStore) != 0) {
    return TESSARD_E_NOT_FOUND;
  }
  // nothrow new turns allocation failure into a status instead of an exception crossing the C
  // boundary.
  auto* opened = new (std::nothrow) CorribCertStore;
  if (opened == nullptr) {
    return TESSARD_E_OUT_OF_MEMORY;
  }
  try {
    // A missing store folder is an empty store.
    const fs::path storeFolder = fs::path(folder) / kTrustedRootsStore;
    std::error_code error;
    std::vector<fs::path> files;
    // If iteration fails partway, the loop stops and the files listed so far are kept.
    for (fs::directory_iterator it(storeFolder, error), end; !error && it != end;
         it.increment(error)) {
      // The extension match is case-sensitive, so "a.PEM" is skipped.
      if (it->path().extension() == ".pem") {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      // The alias is the file name without ".pem", e.g. "root1.pem" gives "root1".
      StoreEntry entry{file.stem().string(), {}};
      const TessardStatus status = ReadFile(file, entry.pem);
      // A single unreadable file fails the whole open and discards the entries read so far.
      if (status != TESSARD_OK) {
        delete opened;
        return status;
      }
      opened->entries.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    delete opened;
    return TESSARD_E_OUT_OF_MEMORY;
  }
  *store = opened;
  return TESSARD_OK;
}

TessardStatus CorribGetEntryCount(CorribStoreHandle store, uint32_t* count) {
  if (store == nullptr || count == nullptr) {
    return TESSARD_E_INVALID_ARG;
  }
  *count = static_cast<uint32_t>(store->entries.size());
  return TESSARD_OK;
}

TessardStatus CorribBeginEnumEntries(CorribStoreHandle store, uint32_t count,
                                     uint32_t informationLevel, CorribEnumHandle* enumeration) {
  if (store == nullptr || enumeration == nullptr || informationLevel < 1 ||
      informationLevel > 2) {
    return TESSARD_E_INVALID_ARG;
  }
  *enumeration = nullptr;
  auto* begun = new (std::nothrow) CorribEnumeration;
  if (begun == nullptr) {
    return TESSARD_E_OUT_OF_MEMORY;
  }
  try {
    // With 5 entries and count 3, the first three in name order are taken. A count of 0 gives an
    // enumeration whose first EnumEntries call returns 0.
    const size_t taken = std::min<size_t>(count, store->entries.size());
    // The entries are copied, so the enumeration keeps its own strings apart from the store.
    begun->entries.assign(store->entries.begin(), store->entries.begin() + static_cast<long>(taken));
    // At level 1 each entry keeps its alias with an empty pem.
    if (informationLevel < 2) {
      for (StoreEntry& entry : begun->entries) {
        entry.pem.clear();
      }
    }
  } catch (const std::bad_alloc&) {
    delete begun;
    return TESSARD_E_OUT_OF_MEMORY;
  }
  *enumeration = begun;
  return TESSARD_OK;
}

TessardStatus CorribEnumEntriesA(CorribEnumHandle enumeration, CorribCertEntryA** entries,
                                 uint32_t* count) {
  if (enumeration == nullptr || entries == nullptr || count == nullptr) {
    return TESSARD_E_INVALID_ARG;
  }
  *entries = nullptr;
  *count = 0;
  // The first successful call hands out everything left, so the next call gets 0.
  const size_t remaining = enumeration->entries.size() - enumeration->next;
  if (remaining == 0) {
    return TESSARD_OK;
  }
  // calloc zeroes the array, so the partial cleanup below frees null pointers harmlessly.
  auto* array = static_cast<CorribCertEntryA*>(std::calloc(remaining, sizeof(CorribCertEntryA)));
  if (array == nullptr) {
    return TESSARD_E_OUT_OF_MEMORY;
  }
  for (size_t i = 0; i < remaining; ++i) {
    const StoreEntry& entry = enumeration->entries[enumeration->next + i];
    array[i].alias = CopyString(entry.alias);
    array[i].pem = CopyString(entry.pem);
    if (array[i].alias == nullptr || array[i].pem == nullptr) {
      // i + 1 includes the current entry, one of whose copies may have been made.
      CorribFreeCertEntryArrayA(array, static_cast<uint32_t>(i + 1));
      return TESSARD_E_OUT_OF_MEMORY;
    }
  }
  // next advances only after every copy succeeds, so a call that fails leaves the same entries for
  // a retry.
  enumeration->next += remaining;
  *entries = array;
  *count = static_cast<uint32_t>(remaining);
  return TESSARD_OK;
}

TessardStatus CorribFreeCertEntryArrayA(CorribCertEntryA* entries, uint32_t count) {
  // count must be the number of entries that were filled, as returned by CorribEnumEntriesA.
  if (entries == nullptr) {
    return TESSARD_OK;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::free(entries[i].alias);
    std::free(entries[i].pem);
  }
  std::free(entries);
  return TESSARD_OK;
}

TessardStatus CorribEndEnumEntries(CorribEnumHandle enumeration) {
  if (enumeration == nullptr) {
    return TESSARD_E_INVALID_ARG;
  }
  // The enumeration owns copies, so ending it and closing its store may happen in either order.
  delete enumeration;
  return TESSARD_OK;
}

TessardStatus CorribCloseCertStore(CorribStoreHandle store) {
  if (store == nullptr) {
    return TESSARD_E_INVALID_ARG;
  }
  delete store;
  return TESSARD_OK;
}

}  // extern "C"
