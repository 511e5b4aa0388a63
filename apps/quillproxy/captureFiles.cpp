/*
 * Tracks and bounds the pcap files a sniffer writes, and removes old ones from disk. PcapFiles
 * keeps a counter-ordered map of paths under one mutex: Add records a new file and prunes the
 * oldest past the maximum, and CompressFile swaps an entry's path for its ".gz" once compression,
 * run outside the lock, succeeds. CheckDiskSpace reads free space with statvfs and hands it to
 * ChooseCaptureLimits, which keeps the configured limits, falls back to reduced ones or refuses
 * capture. CaptureFilePath builds the names that IsCaptureFileName and IsCompressionLeftoverName
 * later recognise, and RemoveExpiredCaptureFiles deletes only matching regular files older than
 * the validity period.
 */
#include "apps/quillproxy/captureFiles.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <vector>

#include "ombrix/exception.h"

namespace QuillProxy {

namespace Config = Ombrix::Service::Config;
namespace System = Ombrix::System;
using Ombrix::Ref;
using Ombrix::Logging::Logger;

namespace {

// Below this much room for the configured files, capture shrinks.
constexpr uint64_t kMinNeededBytes = 0xFFFFFFF;
// With less than this, capture is refused.
constexpr uint64_t kMinUsableBytes = 104857599;
// The reduced limits allow at most kReducedMaxFiles files of kReducedMaxData bytes each, which the
// warning in ChooseCaptureLimits reports as staying under kReducedBudgetMb megabytes.
constexpr int64_t kReducedMaxData = 5242880;
constexpr int32_t kReducedMaxFiles = 2;
constexpr int kReducedBudgetMb = 10;
constexpr int64_t kMicrosecondsPerHour = 3600000000;

// ".pcap" is what CaptureFilePath writes, ".pcap.gz" is what a finished compression leaves, and
// ".new" after ".pcap.gz" marks a compression that was cut short.
constexpr std::string_view kPcapSuffix = ".pcap";
constexpr std::string_view kCompressedSuffix = ".pcap.gz";
constexpr std::string_view kPartialSuffix = ".new";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Consumes one or more characters of the class up to and including '-'.
template <class CharTest>
bool ConsumeField(std::string_view& text, CharTest isFieldChar) {
  // A field must be non-empty and followed by '-': "123-0x1a" consumes "123-", while "123" alone
  // or "-0x1a" fails and leaves text untouched.
  size_t length = 0;
  while (length < text.size() && isFieldChar(static_cast<unsigned char>(text[length]))) {
    ++length;
  }
  if (length == 0 || length >= text.size() || text[length] != '-') {
    return false;
  }
  text.remove_prefix(length + 1);
  return true;
}

// The callers pass unsigned char values, as <cctype> requires for bytes above 0x7f.
bool IsDigit(unsigned char c) { return std::isdigit(c) != 0; }
bool IsHexDigit(unsigned char c) { return std::isxdigit(c) != 0; }

// Used only for the log line: the microseconds are truncated to whole seconds and broken down in
// UTC with gmtime_r, which, unlike gmtime, writes into the caller's struct.
std::string UtcDateText(int64_t utcMicroseconds) {
  const time_t seconds = static_cast<time_t>(utcMicroseconds / 1000000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

PcapFiles::PcapFiles(System::SystemFactory& factory, FileCompressor compressor, const Logger& logger)
    : mFactory(factory), mCompressor(std::move(compressor)), mLogger(logger) {}

// A counter already present gets its path overwritten, and the old file is not deleted.
void PcapFiles::Add(uint32_t counter, const std::string& path, int32_t maximum) {
  std::lock_guard<System::MutexValue> lock(mMutex);
  mFiles[counter] = path;
  PruneLocked(maximum);
}

void PcapFiles::Prune(int32_t maximum) {
  std::lock_guard<System::MutexValue> lock(mMutex);
  PruneLocked(maximum);
}

// Callers hold mMutex. The map is ordered by counter, so begin() is the oldest: with maximum 3 and
// counters 4 to 8 present, 4 and 5 are deleted. A maximum of zero or below empties the map, and
// the empty() test ends the loop there.
void PcapFiles::PruneLocked(int32_t maximum) {
  while (!mFiles.empty() && static_cast<int64_t>(mFiles.size()) > maximum) {
    DeleteFile(mFiles.begin()->second);
    mFiles.erase(mFiles.begin());
  }
}

// The path is copied under the lock and the lock is released before compressing, so Add, Prune and
// GetFiles are not blocked for the whole compression; the map must therefore be checked again
// afterwards.
void PcapFiles::CompressFile(uint32_t counter) {
  std::string path;
  {
    std::lock_guard<System::MutexValue> lock(mMutex);
    const auto found = mFiles.find(counter);
    if (found == mFiles.end()) {
      return;
    }
    path = found->second;
  }
  const std::string compressed = path + ".gz";
  try {
    mCompressor(path, compressed);
  } catch (const std::exception& e) {
    OMBRIX_LOG(mLogger, 3, "Cannot compress %1: %2", path, e.what());
    // Removes whatever destination the failed compression may have left; a destination that was
    // never created is not logged, because DeleteFile ignores ENOENT.
    DeleteFile(compressed);
    return;
  }
  std::lock_guard<System::MutexValue> lock(mMutex);
  const auto found = mFiles.find(counter);
  // The swap happens only when the entry still names the raw file that was compressed; otherwise
  // nothing would track the .gz, so it is deleted.
  if (found != mFiles.end() && found->second == path) {
    found->second = compressed;
  } else {
    // Pruned while it was being compressed.
    DeleteFile(compressed);
  }
}

// Returns a copy taken under the lock, so the caller can iterate it without holding mMutex.
std::map<uint32_t, std::string> PcapFiles::GetFiles() const {
  std::lock_guard<System::MutexValue> lock(mMutex);
  return mFiles;
}

void PcapFiles::DeleteFile(const std::string& path) {
  Ref<System::File> file;
  mFactory.GetFile(path, file);
  // A path that is already gone, such as a raw file the compressor removed, stays silent; any
  // other failure is logged at level 4 with the system error text.
  if (!file->Delete() && errno != ENOENT) {
    OMBRIX_LOG(mLogger, 4, "Cannot delete %1: %2", path, Ombrix::SystemErrorCode().GetText());
  }
}

std::optional<CaptureLimits> ChooseCaptureLimits(const CaptureSettings& settings, uint64_t availableBytes,
                                                 const Logger& logger) {
  // Room for every file twice over (one may be compressing beside the next).
  // Limits too large to multiply need more than any disk has.
  uint64_t needed = kMinNeededBytes;
  int64_t configured = 0;
  // Example: 52428800 bytes per file and 5 files give configured 524288000, which exceeds
  // kMinNeededBytes and becomes needed. 5242880 bytes and 2 files give 20971520, so needed stays
  // at kMinNeededBytes.
  if (__builtin_mul_overflow(settings.maxDataInPcapFile, int64_t{2} * settings.maxPcapFilesCount, &configured)) {
    needed = std::numeric_limits<uint64_t>::max();
  } else if (configured > static_cast<int64_t>(kMinNeededBytes)) {
    needed = static_cast<uint64_t>(configured);
  }
  // The comparison is strict. When needed was set to the uint64 maximum it is never true, so
  // limits too large to multiply always end in the reduced or refused case.
  if (availableBytes > needed) {
    return CaptureLimits{settings.maxDataInPcapFile, settings.maxPcapFilesCount};
  }
  // Between kMinUsableBytes and needed, the configured limits are replaced by the reduced ones and
  // are not scaled to fit.
  if (availableBytes > kMinUsableBytes) {
    OMBRIX_LOG(logger, 4,
               "The packet capture will use strictly less than %1 MB as there is insufficient disk space in %2.",
               kReducedBudgetMb, settings.directory);
    return CaptureLimits{kReducedMaxData, kReducedMaxFiles};
  }
  OMBRIX_LOG(logger, 4, "The packet capture cannot be enabled as there is insufficient disk space in %1.",
             settings.directory);
  return std::nullopt;
}

std::optional<CaptureLimits> CheckDiskSpace(const CaptureSettings& settings, const Logger& logger) {
  struct statvfs space {};
  if (::statvfs(settings.directory.c_str(), &space) != 0) {
    OMBRIX_LOG(logger, 4,
               "The packet capture cannot be enabled because we are unable to calculate the amount of "
               "available disk space in %1. Errno: %2.",
               settings.directory, errno);
    return std::nullopt;
  }
  // f_bavail counts fragments of f_frsize bytes.
  uint64_t available = 0;
  // POSIX f_bavail counts the blocks free to unprivileged users. The product saturates instead of
  // wrapping, so a huge filesystem cannot look nearly empty.
  if (__builtin_mul_overflow(static_cast<uint64_t>(space.f_frsize), static_cast<uint64_t>(space.f_bavail),
                             &available)) {
    available = std::numeric_limits<uint64_t>::max();
  }
  OMBRIX_LOG(logger, 5, "Available space in %1: %2 KB", settings.directory, available / 1024);
  return ChooseCaptureLimits(settings, available, logger);
}

// Example: directory "/var/log", prefix "quillproxy", pid 123, identity "0x1a2b", interface "eth0"
// and counter 7 give "/var/log/quillproxy-123-0x1a2b-eth0-7.pcap".
std::string CaptureFilePath(const CaptureSettings& settings, pid_t pid, const std::string& identity,
                            uint32_t counter) {
  return Ombrix::Logging::ASPrintInternal("%1/%2-%3-%4-%5-%6%7", settings.directory, settings.filePrefix, pid,
                                          identity, settings.interfaceName, counter, kPcapSuffix);
}

bool IsCaptureFileName(std::string_view name, std::string_view prefix) {
  if (EndsWith(name, kCompressedSuffix)) {
    name.remove_suffix(kCompressedSuffix.size());
  } else if (EndsWith(name, kPcapSuffix)) {
    name.remove_suffix(kPcapSuffix.size());
  } else {
    return false;
  }
  // Trace for "quillproxy-123-0x1a2b-eth-0-7.pcap.gz": the suffix and "quillproxy-" go, "123-" is
  // consumed as the pid, "0x" and "1a2b-" as the identity, and "eth-0-7" is left for the interface
  // and counter.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '-') {
    return false;
  }
  name.remove_prefix(prefix.size() + 1);
  if (!ConsumeField(name, IsDigit) || name.substr(0, 2) != "0x") {
    return false;
  }
  name.remove_prefix(2);
  if (!ConsumeField(name, IsHexDigit)) {
    return false;
  }
  // The interface name may itself hold '-': the counter follows the last one.
  const size_t lastDash = name.rfind('-');
  // lastDash 0 would mean an empty interface name, and a dash at the end an empty counter; both
  // are rejected. In "eth-0-7" the interface is "eth-0" and the counter "7".
  if (lastDash == std::string_view::npos || lastDash == 0 || lastDash + 1 == name.size()) {
    return false;
  }
  const std::string_view counter = name.substr(lastDash + 1);
  for (char c : counter) {
    if (!IsDigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool IsCompressionLeftoverName(std::string_view name, std::string_view prefix) {
  if (!EndsWith(name, kPartialSuffix)) {
    return false;
  }
  name.remove_suffix(kPartialSuffix.size());
  // "...-7.pcap.gz.new" matches, but "...-7.pcap.new" does not, because ".new" must follow
  // ".pcap.gz".
  return EndsWith(name, kCompressedSuffix) && IsCaptureFileName(name, prefix);
}

void RemoveExpiredCaptureFiles(const Config::View& root, System::SystemFactory& factory,
                               int64_t nowUtcMicroseconds, const Logger& logger) {
  const std::optional<std::string> directory = ReadCaptureDirectory(root);
  // Having no directory configured means there is nothing to scan, not an error.
  if (!directory) {
    OMBRIX_LOG(logger, 5, "[PacketCapture] No capture directory is configured: no pcap files to remove.");
    return;
  }
  const std::string prefix = ReadFilePrefix(root);
  // The prefix is checked with the same rule used for interface names before it is matched against
  // file names.
  if (!IsSafeNamePart(prefix)) {
    OMBRIX_LOG(logger, 3, "[PacketCapture] Invalid value '%1' for %2: not removing expired pcap files.",
               EscapeForLog(prefix), kFilePrefixKey);
    return;
  }
  int32_t validityHours = kDefaultCaptureValidityHours;
  root.GetInt("packetCapture/validity", validityHours);
  // With the default 72 hours, threshold is nowUtcMicroseconds minus 259200000000.
  const int64_t threshold = nowUtcMicroseconds - validityHours * kMicrosecondsPerHour;
  OMBRIX_LOG(logger, 5, "[PacketCapture] Removing pcap files last modified before: %1", UtcDateText(threshold));

  std::vector<std::string> names;
  try {
    // A directory that cannot be listed stops the whole pass; a failure on a single file below
    // only skips or logs that file.
    names = factory.ListDirectory(*directory);
  } catch (const Ombrix::Exception& e) {
    OMBRIX_LOG(logger, 4, "[PacketCapture] Expired pcap files not removed: %1", e.GetText());
    return;
  }
  for (const std::string& name : names) {
    if (!IsCaptureFileName(name, prefix) && !IsCompressionLeftoverName(name, prefix)) {
      continue;
    }
    const std::string path = Ombrix::Logging::ASPrintInternal("%1/%2", *directory, name);
    struct stat status {};
    // lstat does not follow symlinks, so S_ISREG excludes links as well as directories with a
    // matching name; entries that vanished since the listing are skipped.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    // The modification time is turned into microseconds to compare with threshold; a file modified
    // exactly at threshold is kept.
    const int64_t modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000 + status.st_mtim.tv_nsec / 1000;
    if (modified >= threshold) {
      continue;
    }
    Ref<System::File> file;
    factory.GetFile(path, file);
    if (!file->Delete()) {
      OMBRIX_LOG(logger, 4, "[PacketCapture] Cannot delete %1: %2", path, Ombrix::SystemErrorCode().GetText());
    }
  }
}

}  // namespace QuillProxy
