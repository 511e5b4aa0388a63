/*
 * Writes the active configuration to its file and reads it back at start, both under one byte
 * limit, so that whatever is saved fits what is read. FileToConfiguration sorts each reading into
 * a state. ConfigurationFile::Load moves only a kInvalid file aside, under a name stamped by the
 * injected clock, and gives null for every state but kLoaded. Save goes through
 * ConfigurationToFile, which checks the size before any write, so an oversized text leaves the
 * previous file in place.
 */
#include "apps/quillproxy/rest/configurationFile.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "apps/quillproxy/endpoints/mappingFiles.h"
#include "ombrix/exception.h"

namespace QuillProxy {
namespace Rest {

using Ombrix::Logging::kError;
using Ombrix::Logging::kVerbose;

namespace {

constexpr size_t kReadChunk = 8192;
constexpr uint64_t kSavedFileCeiling = uint64_t{1} << 30;
constexpr char kSaveTag[] = "[Quillproxy ConfigurationToFile REST]";
constexpr char kLoadTag[] = "[Quillproxy FileToConfiguration REST]";

// "20261212T203015.123456Z": sorts by time and never ends in ".conf", so a
// file moved aside in the map directory is never read as a map.
std::string UtcStamp(int64_t utcMicroseconds) {
  // Example: 1500000 microseconds gives second 1 and fraction 500000, so the stamp is
  // "19700101T000001.500000Z".
  const std::time_t seconds = static_cast<std::time_t>(utcMicroseconds / 1000000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const size_t length = std::strftime(text, sizeof(text), "%Y%m%dT%H%M%S", &parts);
  char fraction[16];
  // The fraction is zero-padded to six digits, so stamps within the same second still sort by
  // their microseconds.
  std::snprintf(fraction, sizeof(fraction), ".%06lldZ", static_cast<long long>(utcMicroseconds % 1000000));
  return std::string(text, length) + fraction;
}

}  // namespace

std::string ReadStreamToString(Ombrix::System::Reader& reader) {
  std::string text;
  text.reserve(kReadChunk);
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    // A Read that returns 0 ends the stream. The size bound comes from the reader that
    // FileToConfiguration opens with maxBytes, not from this loop.
    const size_t count = reader.Read(chunk.data(), chunk.size());
    if (count == 0) {
      break;
    }
    text.append(chunk.data(), count);
  }
  return text;
}

uint64_t SavedFileLimit() {
  // Computed once per process from the host's physical memory.
  static const uint64_t limit = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    const uint64_t memory =
        pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    // Example: a 4 GiB host gives 512 MiB; a 16 GiB host gives 2 GiB, which is cut to 1 GiB. When
    // sysconf fails, memory is 0 and the map folder's cap is used.
    return std::clamp(memory / 8, kMaxMapFolderFileBytes, kSavedFileCeiling);
  }();
  return limit;
}

bool ConfigurationToFile(const Ombrix::Logging::Logger& logger, const Ombrix::Http::ProxyConfiguration& configuration,
                         const std::string& path, uint64_t maxBytes) {
  const std::optional<std::string> text = ConfigurationToText(logger, configuration);
  if (!text) {
    return false;
  }
  if (text->size() > maxBytes) {
    // A longer file would not load at start: the last one that does stays.
    OMBRIX_LOG(logger, kError, "%1 The configuration takes %2 bytes, over the %3 bytes read at start; not saved.",
               kSaveTag, text->size(), maxBytes);
    return false;
  }
  try {
    Ombrix::System::WriteFileDurably(path, *text, kConfigurationFilePermissions);
  } catch (const std::exception& error) {
    // The previous file stays; the commit reports a failed save.
    OMBRIX_LOG(logger, kVerbose, "%1 Failed to create/update file.", kSaveTag);
    OMBRIX_LOG(logger, kError, "%1 %2", kSaveTag, error.what());
    return false;
  }
  return true;
}

LoadedFile FileToConfiguration(const std::string& path, const Ombrix::Logging::Logger& logger,
                               Ombrix::System::SystemFactory& factory, uint64_t maxBytes) {
  LoadedFile loaded;
  std::string text;
  try {
    Ombrix::Ref<Ombrix::System::File> file;
    factory.GetFile(path, file);
    // A missing file leaves the state at kMissing and the configuration null.
    if (!file->Exists()) {
      return loaded;
    }
    Ombrix::Ref<Ombrix::System::Reader> reader;
    factory.OpenRegularFileForReading(path, maxBytes, reader);
    text = ReadStreamToString(*reader);
  } catch (const std::exception& error) {
    OMBRIX_LOG(logger, kError, "%1 Unable to open \"%2\" : \"%3\"", kLoadTag, path, error.what());
    // A file too large to load is moved aside rather than overwritten by the
    // next save: it may be the only copy of the saved changes.
    const bool tooLarge = dynamic_cast<const Ombrix::System::FileTooLargeException*>(&error) != nullptr;
    // Only a file that is too large counts as kInvalid here, so Load moves it aside. Other open
    // failures stay kUnreadable, and that file is left where it is.
    loaded.state = tooLarge ? LoadedFile::State::kInvalid : LoadedFile::State::kUnreadable;
    return loaded;
  }
  if (text.empty()) {
    // An empty file is neither parsed nor moved aside.
    loaded.state = LoadedFile::State::kEmpty;
    return loaded;
  }
  loaded.configuration = TextToConfiguration(logger, text);
  // A text that does not parse is kInvalid, so Load moves it aside.
  loaded.state = loaded.configuration ? LoadedFile::State::kLoaded : LoadedFile::State::kInvalid;
  return loaded;
}

WallClock SystemWallClock() {
  return [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
}

// The factory is held by reference and must outlive this store.
ConfigurationFile::ConfigurationFile(Ombrix::Ref<Ombrix::Logging::Logger> logger,
                                     Ombrix::System::SystemFactory& factory, WallClock clock, uint64_t maxFileBytes)
    : mLogger(std::move(logger)), mFactory(factory), mClock(std::move(clock)), mMaxFileBytes(maxFileBytes) {}

Ombrix::Ref<Ombrix::Http::ProxyConfiguration> ConfigurationFile::Load(const std::string& path) {
  LoadedFile loaded = FileToConfiguration(path, *mLogger, mFactory, mMaxFileBytes);
  if (loaded.state == LoadedFile::State::kInvalid) {
    // Callers see no state: kMissing, kUnreadable, kEmpty and kInvalid all come back as a null
    // configuration.
    MoveAside(path);
  }
  return loaded.configuration;
}

void ConfigurationFile::MoveAside(const std::string& path) {
  const std::string aside = path + ".invalid-" + UtcStamp(mClock());
  try {
    Ombrix::System::RenameDurably(path, aside);
  } catch (const std::exception& error) {
    // Starting matters more; the file is then overwritten by the next save.
    OMBRIX_LOG(*mLogger, kError, "%1 Unable to move the invalid \"%2\" aside: %3", kLoadTag, path, error.what());
    return;
  }
  // Logged at error level even when the rename succeeds, because the process then starts without
  // the saved changes.
  OMBRIX_LOG(*mLogger, kError, "%1 \"%2\" is invalid and was moved to \"%3\"; starting without it.", kLoadTag, path,
             aside);
}

bool ConfigurationFile::Save(const std::string& path, const Ombrix::Http::ProxyConfiguration& active) {
  return ConfigurationToFile(*mLogger, active, path, mMaxFileBytes);
}

std::shared_ptr<ADS::PersistedConfiguration> MakeConfigurationFile(Ombrix::Ref<Ombrix::Logging::Logger> logger,
                                                                   Ombrix::System::SystemFactory& factory) {
  // Uses the default limit, SavedFileLimit, for both saving and loading.
  return std::make_shared<ConfigurationFile>(std::move(logger), factory, SystemWallClock());
}

}  // namespace Rest
}  // namespace QuillProxy
