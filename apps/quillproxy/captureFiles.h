// The capture files of a sniffer: the rotated set, its compression and
// pruning, the disk-space budget and the removal of expired files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apps/quillproxy/captureSettings.h"
#include "ombrix/config.h"
#include "ombrix/logging.h"
#include "ombrix/system.h"

namespace QuillProxy {

// Compresses source into destination and removes source; throws
// Ombrix::Exception on failure, leaving source and no destination.
using FileCompressor = std::function<void(const std::string& source, const std::string& destination)>;

// The files this process wrote for one sniffer, by file counter (the
// smallest is the oldest).
class PcapFiles {
public:
  PcapFiles(Ombrix::System::SystemFactory& factory, FileCompressor compressor,
            const Ombrix::Logging::Logger& logger);

  // Records the file and prunes down to maximum.
  void Add(uint32_t counter, const std::string& path, int32_t maximum);
  // Deletes the oldest files while more than maximum remain.
  void Prune(int32_t maximum);
  // Replaces the file by its ".gz"; run on a pool thread. A failure keeps
  // the raw file and its entry.
  void CompressFile(uint32_t counter);

  std::map<uint32_t, std::string> GetFiles() const;

private:
  void PruneLocked(int32_t maximum);
  void DeleteFile(const std::string& path);

  Ombrix::System::SystemFactory& mFactory;
  const FileCompressor mCompressor;
  const Ombrix::Logging::Logger& mLogger;
  mutable Ombrix::System::MutexValue mMutex;  // the capture-files lock: guards mFiles
  std::map<uint32_t, std::string> mFiles;
};

struct CaptureLimits {
  int64_t maxDataInPcapFile;
  int32_t maxPcapFilesCount;
};

// The limits that fit into availableBytes, or nothing when capture must not
// start; logs the reduced and refused cases at level 4.
std::optional<CaptureLimits> ChooseCaptureLimits(const CaptureSettings& settings, uint64_t availableBytes,
                                                 const Ombrix::Logging::Logger& logger);
// The same for the free space of the settings' directory.
std::optional<CaptureLimits> CheckDiskSpace(const CaptureSettings& settings,
                                            const Ombrix::Logging::Logger& logger);

// "<directory>/<prefix>-<pid>-<identity>-<interface>-<counter>.pcap"
std::string CaptureFilePath(const CaptureSettings& settings, pid_t pid, const std::string& identity,
                            uint32_t counter);
// Whether name has the form of a capture file (".pcap" or ".pcap.gz") with
// that prefix, from any process, sniffer and interface.
bool IsCaptureFileName(std::string_view name, std::string_view prefix);
// Whether name is the partial output a compression of such a file leaves
// behind when it is cut short ("<capture file>.pcap.gz.new").
bool IsCompressionLeftoverName(std::string_view name, std::string_view prefix);

// Deletes the capture files in the configured directory that were last
// modified more than "packetCapture/validity" hours before nowUtcMicroseconds.
// Only regular files whose name has the capture files' form, or is a
// compression's leftover of one, are touched.
void RemoveExpiredCaptureFiles(const Ombrix::Service::Config::View& root,
                               Ombrix::System::SystemFactory& factory, int64_t nowUtcMicroseconds,
                               const Ombrix::Logging::Logger& logger);

}  // namespace QuillProxy
