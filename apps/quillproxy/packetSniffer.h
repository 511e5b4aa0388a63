// Packet capture: up to three sniffers, each keeping the TCP/IP headers of
// one interface's traffic in rotated pcap files.
#pragma once

#include <array>
#include <map>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "apps/quillproxy/captureFiles.h"
#include "apps/quillproxy/captureSettings.h"
#include "ombrix/config.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/system.h"
#include "ombrix/threadpool.h"

struct pcap;
struct pcap_dumper;
struct pcap_pkthdr;

namespace QuillProxy {

// One interface's capture. Every capture step runs on the sniffer's own
// serial queue with the capture lock held; a generation counter tells a
// running capture loop and queued tasks that they are out of date.
class PacketSniffer : public Ombrix::ObjectImpl {
public:
  using Settings = CaptureSettings;
  using Interface = CaptureInterface;

  PacketSniffer(Ombrix::System::ThreadPool& pool, Ombrix::System::SystemFactory& factory,
                FileCompressor compressor);

  // With enable false the other arguments are not used.
  void Reset(bool enable, const Ombrix::Service::Config::View& root, const Interface& interface,
             const std::string& filter);
  // Starts (or reconfigures) the capture with settings; null stops it.
  void Reset(std::shared_ptr<const Settings> settings);

  // Makes a running capture loop end, then closes the capture without
  // compressing its file. Blocks until the loop has ended.
  void AdvanceGeneration();
  void StopNow();

  const Ombrix::Logging::Logger& GetLogger() const { return *mLogger; }
  // The capture files written so far and not pruned, by file counter.
  std::map<uint32_t, std::string> GetFiles() const { return mFiles.GetFiles(); }

private:
  struct PcapCloser {
    void operator()(pcap* capture) const noexcept;
  };
  struct DumperCloser {
    void operator()(pcap_dumper* dumper) const noexcept;
  };

  ~PacketSniffer() override;

  void Start(uint32_t generation, std::shared_ptr<const Settings> settings);
  void AsyncStop(uint32_t generation);
  void StopCapture(bool compress);
  bool ApplySettings(std::shared_ptr<const Settings> settings);
  bool OpenCapture();
  bool OpenDevice();
  bool SetFilter();
  bool OpenNextPcapFile();
  void CaptureLoop(uint32_t generation);
  // False when the loop must end; the capture is then stopped or left as it is.
  bool WriteOrRotate(const pcap_pkthdr& header, const uint8_t* bytes);
  void CloseDumper(bool compress);
  bool IsCurrent(uint32_t generation) const { return mGeneration.load() == generation; }

  Ombrix::System::ThreadPool& mPool;
  const std::string mIdentity;  // the sniffer's address, as in its logger's name
  Ombrix::Ref<Ombrix::Logging::Logger> mLogger;

  std::atomic<uint32_t> mGeneration{0};

  // The capture lock: held by a whole capture; guards the members below down
  // to mSettings.
  Ombrix::System::MutexValue mCaptureLock;
  std::unique_ptr<pcap, PcapCloser> mCapture;
  std::unique_ptr<pcap_dumper, DumperCloser> mDumper;
  int mDatalinkType = 0;
  uint32_t mFileCounter = 0;
  uint64_t mBytesInFile = 0;
  int64_t mEffectiveMaxData = 0;
  int32_t mEffectiveMaxFiles = 0;
  std::shared_ptr<const Settings> mSettings;

  // The reset lock: serialises Reset; guards mQueue.
  Ombrix::System::MutexValue mResetLock;
  Ombrix::Ref<Ombrix::System::WorkQueue> mQueue;

  PcapFiles mFiles;
};

// The process's three sniffers and the lock that serialises configuring and
// stopping them.
class PacketSniffers {
public:
  PacketSniffers(Ombrix::System::ThreadPool& pool, Ombrix::System::SystemFactory& factory,
                 FileCompressor compressor);
  ~PacketSniffers();
  PacketSniffers(const PacketSniffers&) = delete;
  PacketSniffers& operator=(const PacketSniffers&) = delete;

  // Configures all sniffers from a fresh read of the core configuration
  // file; the first call also removes expired capture files. Logs failures
  // and throws nothing.
  void Reset(const std::string& coreConfigPath);
  // Stops every capture without compressing the open files.
  void Stop();

  PacketSniffer& operator[](size_t index) const { return *mSniffers[index]; }

private:
  void ResetFromConfiguration(const std::string& coreConfigPath);

  Ombrix::System::SystemFactory& mFactory;
  // The packet-capture lock: serialises Reset and Stop; guards
  // mExpiredFilesRemoved.
  Ombrix::System::MutexValue mLock;
  bool mExpiredFilesRemoved = false;
  std::array<Ombrix::Ref<PacketSniffer>, kMaxCaptureInterfaces> mSniffers;
};

// The process's sniffers, configured from the daemon's core configuration
// at coreConfigPath.
void ResetPacketSniffers(const std::string& coreConfigPath);
// Stops every running capture; harmless when none runs.
void StopPacketSniffers();

}  // namespace QuillProxy
