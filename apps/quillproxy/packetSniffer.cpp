/*
 * Runs one libpcap capture per configured interface and writes only frame headers to rotating pcap
 * files. Each PacketSniffer has a work queue: Reset stamps each request with a new generation and
 * enqueues Start or AsyncStop. Those tasks, like CaptureLoop, act only while their generation is
 * current, so a newer request makes a running loop return and its own task take over the open
 * device. mCaptureLock serializes queue tasks with StopNow. Closed files are compressed on the
 * thread pool through mFiles. PacketSniffers holds a fixed set of sniffers and assigns interfaces
 * by position, and one such object lives for the whole process.
 */
#include "apps/quillproxy/packetSniffer.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "apps/quillproxy/headerTrimming.h"
#include "ombrix/compress.h"
#include "ombrix/exception.h"

namespace QuillProxy {

namespace Config = Ombrix::Service::Config;
namespace System = Ombrix::System;
using Ombrix::Ref;
using Ombrix::Logging::Logger;
using Ombrix::Logging::sDefaultLogger;

namespace {

constexpr int kReadTimeoutMs = 500;
constexpr bpf_u_int32 kFilterNetmask = 0xffffffff;
// Bytes per logged unit: a 104857600-byte limit logs as 100.00 MB.
constexpr double kBytesPerMb = 1048576.0;
// pcap record headers add about this much to the kept bytes.
constexpr double kFileOverhead = 1.35;
// GetHeadersLength drops non-TCP frames in any case; the filter spares reading them at all.
constexpr char kCaptureFilter[] = "tcp";

std::string FormatMb(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

struct DeviceListDeleter {
  void operator()(pcap_if_t* devices) const noexcept { pcap_freealldevs(devices); }
};

// A compiled filter program, freed with its scope.
class FilterProgram {
public:
  FilterProgram() = default;
  ~FilterProgram() { pcap_freecode(&mProgram); }
  FilterProgram(const FilterProgram&) = delete;
  FilterProgram& operator=(const FilterProgram&) = delete;

  bpf_program* Get() { return &mProgram; }

private:
  bpf_program mProgram{};
};

}  // namespace

void PacketSniffer::PcapCloser::operator()(pcap* capture) const noexcept { pcap_close(capture); }

void PacketSniffer::DumperCloser::operator()(pcap_dumper* dumper) const noexcept { pcap_dump_close(dumper); }

PacketSniffer::PacketSniffer(System::ThreadPool& pool, System::SystemFactory& factory, FileCompressor compressor)
    : mPool(pool),
      mIdentity(Ombrix::Logging::ToLogText(static_cast<const void*>(this))),
      mLogger([this] {
        Ref<Logger> logger;
        Ombrix::Logging::CreateLogger(sDefaultLogger, "PacketSniffer[" + mIdentity + "]", logger);
        return logger;
      }()),
      mFiles(factory, std::move(compressor), *mLogger) {}

PacketSniffer::~PacketSniffer() = default;

void PacketSniffer::Reset(bool enable, const Config::View& root, const Interface& interface,
                          const std::string& filter) {
  // A disabled capture or a missing directory both turn into a stop request.
  const std::optional<std::string> directory = ReadCaptureDirectory(root);
  if (!enable || !directory) {
    Reset(nullptr);
    return;
  }
  Reset(std::make_shared<const Settings>(BuildCaptureSettings(root, interface, *directory, filter)));
}

void PacketSniffer::Reset(std::shared_ptr<const Settings> settings) {
  // Holding mResetLock from the generation bump through Enqueue keeps tasks queued in generation
  // order, so the last queued task is the current one.
  std::lock_guard<System::MutexValue> lock(mResetLock);
  if (!mQueue) {
    const System::WorkQueueSpec spec{"quillproxy.packetsniffer[" + mIdentity + "].queue", 16, "", 1, nullptr};
    mQueue = mPool.CreateWorkQueue(spec);
    if (!mQueue) {
      throw Ombrix::Exception("Cannot create the work queue " + spec.name);
    }
  }
  // fetch_add returns the old value. With mGeneration at 4, this task gets 5, and every earlier
  // task and loop stops being current.
  const uint32_t generation = mGeneration.fetch_add(1) + 1;
  // The reference keeps the sniffer alive until the queued task has run.
  Ref<PacketSniffer> self(this);
  if (settings) {
    mQueue->Enqueue([self, generation, settings] { self->Start(generation, settings); });
  } else {
    mQueue->Enqueue([self, generation] { self->AsyncStop(generation); });
  }
}

// Makes the running loop and any queued task stale without queueing anything new.
void PacketSniffer::AdvanceGeneration() { mGeneration.fetch_add(1); }

void PacketSniffer::StopNow() {
  std::lock_guard<System::MutexValue> lock(mCaptureLock);
  // Waits on mCaptureLock until a running loop returns, then closes the last file without
  // compressing it.
  StopCapture(false);
}

void PacketSniffer::Start(uint32_t generation, std::shared_ptr<const Settings> settings) {
  std::lock_guard<System::MutexValue> lock(mCaptureLock);
  // A newer request is queued behind this one, and only that request acts.
  if (!IsCurrent(generation)) {
    return;
  }
  if (!mCapture) {
    OMBRIX_LOG(*mLogger, 5, "Start");
    if (ApplySettings(std::move(settings))) {
      CaptureLoop(generation);
    }
    return;
  }
  // A capture left open by a loop that saw a newer generation.
  if (settings->EqualsExceptFilter(*mSettings)) {
    // Same device, directory and limits: a changed filter goes onto the open handle and the
    // current file keeps growing. A filter that fails to install stops everything.
    if (settings->filter != mSettings->filter) {
      mSettings = std::move(settings);
      if (!SetFilter()) {
        StopCapture(true);
        return;
      }
    }
    CaptureLoop(generation);
    return;
  }
  // A new interface closes the device and compresses the file, and ApplySettings reopens both.
  // Otherwise the device is kept.
  if (settings->interfaceName != mSettings->interfaceName) {
    StopCapture(true);
  } else if (settings->directory != mSettings->directory) {
    // The file stays uncompressed in the old directory.
    CloseDumper(false);
  }
  if (ApplySettings(std::move(settings))) {
    CaptureLoop(generation);
  }
}

void PacketSniffer::AsyncStop(uint32_t generation) {
  std::lock_guard<System::MutexValue> lock(mCaptureLock);
  // A stop for a sniffer with nothing open does nothing.
  if (IsCurrent(generation) && mCapture) {
    OMBRIX_LOG(*mLogger, 5, "AsyncStop");
    StopCapture(true);
  }
}

void PacketSniffer::StopCapture(bool compress) {
  // With mCapture empty afterwards, the next Start takes the full open path.
  CloseDumper(compress);
  mCapture.reset();
  mEffectiveMaxData = 0;
  mEffectiveMaxFiles = 0;
  mSettings.reset();
}

bool PacketSniffer::ApplySettings(std::shared_ptr<const Settings> settings) {
  mSettings = std::move(settings);
  if (!OpenCapture()) {
    // A failure drops the device and any file still open, compressing that file.
    StopCapture(true);
    return false;
  }
  // Example: a 104857600-byte limit logs ~100.00 MB, with an expected file of ~135.00 MB.
  const double maxDataMb = static_cast<double>(mEffectiveMaxData) / kBytesPerMb;
  OMBRIX_LOG(*mLogger, 5,
             "Settings:\nMaximum number of pcap files to rotate amongst: %1.\n"
             "Maximum amount of capture data in each pcap file: ~%2 MB.\n"
             "Expected size of each pcap file: ~%2 MB * ~1.35 = ~%3 MB.",
             mEffectiveMaxFiles, FormatMb(maxDataMb), FormatMb(maxDataMb * kFileOverhead));
  // Runs once the new limits are known, with the file count they give.
  mFiles.Prune(mEffectiveMaxFiles);
  return true;
}

bool PacketSniffer::OpenCapture() {
  // CheckDiskSpace either refuses the capture or gives the per-file data limit and the file count
  // for these settings.
  const std::optional<CaptureLimits> limits = CheckDiskSpace(*mSettings, *mLogger);
  if (!limits) {
    return false;
  }
  mEffectiveMaxData = limits->maxDataInPcapFile;
  mEffectiveMaxFiles = limits->maxPcapFilesCount;
  // A device still open is reused. The filter is installed every time, but a file is opened only
  // when none is, so an update that keeps the interface and directory goes on writing the same
  // file.
  if (!mCapture && !OpenDevice()) {
    return false;
  }
  if (!SetFilter()) {
    return false;
  }
  return mDumper ? true : OpenNextPcapFile();
}

bool PacketSniffer::OpenDevice() {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* found = nullptr;
  if (pcap_findalldevs(&found, error) != 0) {
    OMBRIX_LOG(*mLogger, 3, "pcap_findalldevs() failed with '%1'.", error);
    return false;
  }
  const std::unique_ptr<pcap_if_t, DeviceListDeleter> devices(found);
  // pcap_findalldevs succeeds with a null list when it finds no device.
  if (!devices) {
    OMBRIX_LOG(*mLogger, 3, "pcap_findalldevs() returned an empty list.");
    return false;
  }
  const pcap_if_t* selected = nullptr;
  for (const pcap_if_t* device = devices.get(); device != nullptr; device = device->next) {
    const bool described = device->description != nullptr;
    OMBRIX_LOG(*mLogger, 5, "Found network device '%1'%2%3", device->name, described ? ": " : "",
               described ? device->description : "");
    // The first device with that exact name is used, but every device is still logged.
    if (selected == nullptr && mSettings->interfaceName == device->name) {
      selected = device;
    }
  }
  if (selected == nullptr) {
    OMBRIX_LOG(*mLogger, 3, "Device '%1' NOT FOUND.", mSettings->interfaceName);
    return false;
  }
  OMBRIX_LOG(*mLogger, 5, "Selected device '%1'.", selected->name);

  // Keeps at most kCaptureSnapshotLength bytes per frame, without promiscuous mode, with reads
  // timing out after kReadTimeoutMs.
  std::unique_ptr<pcap, PcapCloser> capture(
      pcap_open_live(selected->name, static_cast<int>(kCaptureSnapshotLength), 0, kReadTimeoutMs, error));
  if (!capture) {
    OMBRIX_LOG(*mLogger, 3, "Couldn't open the '%1' interface: %2", selected->name, error);
    return false;
  }
  // The loop waits with poll: a blocking read need not return while the
  // interface is idle, and a stop must not wait for traffic.
  if (pcap_setnonblock(capture.get(), 1, error) != 0 || pcap_get_selectable_fd(capture.get()) < 0) {
    OMBRIX_LOG(*mLogger, 3, "Couldn't open the '%1' interface: %2", selected->name,
               error[0] != '\0' ? error : "no selectable descriptor");
    return false;
  }
  mDatalinkType = pcap_datalink(capture.get());
  OMBRIX_LOG(*mLogger, 5, "datalinkType = %1", mDatalinkType);
  // GetHeadersLength handles only these two link types and would drop every frame of any other.
  if (mDatalinkType != kLinkTypeEthernet && mDatalinkType != kLinkTypeLinuxCooked) {
    OMBRIX_LOG(*mLogger, 3,
               "Misconfiguration: expected (DLT_EN10MB) Ethernet or (DLT_LINUX_SLL) Linux cooked-mode, got "
               "datalinkType: %1",
               mDatalinkType);
    return false;
  }
  // Stored only after every check, so a failure closes the handle through the unique_ptr and
  // leaves mCapture empty.
  mCapture = std::move(capture);
  return true;
}

bool PacketSniffer::SetFilter() {
  const std::string& filter = mSettings->filter;
  OMBRIX_LOG(*mLogger, 5, "Setting filter to: %1", filter);
  FilterProgram program;
  // Optimized compile. The netmask is libpcap's PCAP_NETMASK_UNKNOWN, so the filter cannot use
  // broadcast tests.
  if (pcap_compile(mCapture.get(), program.Get(), filter.c_str(), 1, kFilterNetmask) != 0) {
    OMBRIX_LOG(*mLogger, 3, "Couldn't parse filter %1: %2", filter, pcap_geterr(mCapture.get()));
    return false;
  }
  // pcap_setfilter keeps its own copy, so freeing program on return leaves the filter in place.
  if (pcap_setfilter(mCapture.get(), program.Get()) != 0) {
    OMBRIX_LOG(*mLogger, 3, "Couldn't install filter %1: %2", filter, pcap_geterr(mCapture.get()));
    return false;
  }
  return true;
}

bool PacketSniffer::OpenNextPcapFile() {
  // mDumper.reset closes any dumper left without compressing it. The counter advances first, so
  // every attempt gets a fresh path, even after a failed one.
  mBytesInFile = 0;
  ++mFileCounter;
  mDumper.reset();
  const std::string path = CaptureFilePath(*mSettings, getpid(), mIdentity, mFileCounter);
  // Never truncate or follow what is already at that name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    OMBRIX_LOG(*mLogger, 3, "Error opening savefile %1 for writing: %2", path, Ombrix::SystemErrorCode().GetText());
    return false;
  }
  FILE* stream = ::fdopen(fd, "wb");
  // On failure the descriptor is closed and the empty file that open created is removed.
  if (stream == nullptr) {
    OMBRIX_LOG(*mLogger, 3, "Error opening savefile %1 for writing: %2", path, Ombrix::SystemErrorCode().GetText());
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  mDumper.reset(pcap_dump_fopen(mCapture.get(), stream));
  if (!mDumper) {
    // libpcap has closed the stream when it could not write the header.
    OMBRIX_LOG(*mLogger, 3, "Error opening savefile %1 for writing: %2", path, pcap_geterr(mCapture.get()));
    ::unlink(path.c_str());
    return false;
  }
  mFiles.Add(mFileCounter, path, mEffectiveMaxFiles);
  return true;
}

void PacketSniffer::CaptureLoop(uint32_t generation) {
  pcap_t* capture = mCapture.get();
  // The descriptor belongs to the handle, so it is read once for the whole loop.
  pollfd readable{pcap_get_selectable_fd(capture), POLLIN, 0};
  while (IsCurrent(generation)) {
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    // In non-blocking mode this returns 0 at once when nothing is buffered.
    const int result = pcap_next_ex(capture, &header, &bytes);
    if (result == 1) {
      if (!WriteOrRotate(*header, bytes)) {
        return;
      }
    } else if (result == 0) {
      // Nothing waiting: sleep until there is, but look at the generation
      // at least every read timeout.
      ::poll(&readable, 1, kReadTimeoutMs);
    } else if (result == PCAP_ERROR) {
      OMBRIX_LOG(*mLogger, 3, "An error occured during Sniff: %1", pcap_geterr(capture));
      StopCapture(true);
      return;
    } else if (result < 0) {
      return;
    }
  }
}

bool PacketSniffer::WriteOrRotate(const pcap_pkthdr& received, const uint8_t* bytes) {
  // A copy, because GetHeadersLength shortens caplen; len still records the frame's full length in
  // the file.
  pcap_pkthdr header = received;
  if (!GetHeadersLength(mDatalinkType, bytes, header.caplen, *mLogger)) {
    // A dropped frame keeps the loop going.
    return true;
  }
  pcap_dump(reinterpret_cast<u_char*>(mDumper.get()), &header, bytes);
  mBytesInFile += header.caplen;
  // The check comes after the write, so a file can pass the limit by one packet's kept bytes. The
  // pcap record headers are not counted.
  if (mBytesInFile <= static_cast<uint64_t>(mEffectiveMaxData)) {
    return true;
  }
  // The full file goes to compression and the next number opens. If it cannot, the capture stops
  // and the loop ends.
  CloseDumper(true);
  if (!OpenNextPcapFile()) {
    StopCapture(true);
    return false;
  }
  return true;
}

void PacketSniffer::CloseDumper(bool compress) {
  if (!mDumper) {
    return;
  }
  pcap_dump_flush(mDumper.get());
  mDumper.reset();
  if (compress) {
    Ref<PacketSniffer> self(this);
    // The number is taken now because the next OpenNextPcapFile changes mFileCounter, possibly
    // before the task runs.
    const uint32_t counter = mFileCounter;
    // A stopped pool (at shutdown) leaves the file uncompressed.
    mPool.Post([self, counter] { self->mFiles.CompressFile(counter); });
  }
}

PacketSniffers::PacketSniffers(System::ThreadPool& pool, System::SystemFactory& factory,
                               FileCompressor compressor)
    : mFactory(factory) {
  // Every slot of mSniffers gets its own sniffer with a copy of compressor. Slots are filled once
  // and never replaced.
  for (Ref<PacketSniffer>& sniffer : mSniffers) {
    sniffer = Ombrix::MakeRef<PacketSniffer>(pool, factory, compressor);
  }
}

// Stop takes mLock and waits for every loop to return.
PacketSniffers::~PacketSniffers() { Stop(); }

void PacketSniffers::Reset(const std::string& coreConfigPath) {
  std::lock_guard<System::MutexValue> lock(mLock);
  // Any std::exception from reading the configuration is logged here and not passed on.
  try {
    ResetFromConfiguration(coreConfigPath);
  } catch (const std::exception& e) {
    OMBRIX_LOG(sDefaultLogger, 3, "[ResetPacketSniffers] %1", e.what());
  }
}

void PacketSniffers::ResetFromConfiguration(const std::string& coreConfigPath) {
  // A fresh read of the file, not the application's configuration.
  Ref<Config::Config> config;
  Config::CreateXmlFileConfig(coreConfigPath, -1, 0, config);
  config->Load();
  Ref<Config::View> root;
  config->GetRootView(root);
  const std::string filter = kCaptureFilter;

  // Expired capture files are removed only at this object's first reset.
  if (!mExpiredFilesRemoved) {
    mExpiredFilesRemoved = true;
    RemoveExpiredCaptureFiles(*root, mFactory, System::GetUtcDateTime(), sDefaultLogger);
  }

  bool enabled = false;
  root->GetBool("packetCapture/enabled", enabled);
  // Stop requests ignore the interface, so one empty interface serves for all of them.
  const CaptureInterface none;
  auto stopAllFrom = [&](size_t first) {
    for (size_t index = first; index < mSniffers.size(); ++index) {
      mSniffers[index]->Reset(false, *root, none, filter);
    }
  };
  if (!enabled) {
    stopAllFrom(0);
    return;
  }
  if (!ReadCaptureDirectory(*root)) {
    OMBRIX_LOG(sDefaultLogger, 4,
               "[PacketCapture] Neither packetCapture/directory nor log/directory is set. Not capturing packets.");
    stopAllFrom(0);
    return;
  }
  const std::string prefix = ReadFilePrefix(*root);
  if (!IsSafeNamePart(prefix)) {
    OMBRIX_LOG(sDefaultLogger, 3, "[PacketCapture] Invalid value '%1' for %2: not capturing packets.",
               EscapeForLog(prefix), kFilePrefixKey);
    stopAllFrom(0);
    return;
  }

  // Interface i always goes to sniffer i. A reordered list hands interfaces to other sniffers, and
  // those sniffers then reopen their devices.
  std::vector<CaptureInterface> interfaces = ReadCaptureInterfaces(*root, sDefaultLogger);
  if (interfaces.size() > mSniffers.size()) {
    OMBRIX_LOG(sDefaultLogger, 4, "[PacketCapture] Packet capture supports up to %1 interfaces.", mSniffers.size());
    for (size_t index = mSniffers.size(); index < interfaces.size(); ++index) {
      OMBRIX_LOG(sDefaultLogger, 4, "[PacketCapture] Not capturing packets on interface: '%1'.",
                 interfaces[index].name);
    }
    // Example: with 4 sniffers and 5 interfaces, the fifth is logged and dropped.
    interfaces.resize(mSniffers.size());
  }
  // Sniffers past the last interface get a stop; the others get the new settings.
  stopAllFrom(interfaces.size());
  for (size_t index = 0; index < interfaces.size(); ++index) {
    mSniffers[index]->Reset(true, *root, interfaces[index], filter);
  }
}

void PacketSniffers::Stop() {
  std::lock_guard<System::MutexValue> lock(mLock);
  // Every loop sees its end first, so the sniffers stop side by side.
  for (const Ref<PacketSniffer>& sniffer : mSniffers) {
    sniffer->AdvanceGeneration();
  }
  for (const Ref<PacketSniffer>& sniffer : mSniffers) {
    OMBRIX_LOG(sniffer->GetLogger(), 5, "Stop");
    sniffer->StopNow();
  }
}

namespace {

// Made by the first ResetPacketSniffers and kept for the life of the process:
// the exit handler may still stop it while other threads run.
std::atomic<PacketSniffers*> gProcessSniffers{nullptr};
std::mutex gProcessSniffersCreation;  // guards creating gProcessSniffers

}  // namespace

void ResetPacketSniffers(const std::string& coreConfigPath) {
  // The atomic load lets later calls skip the mutex. The second load under the lock keeps two
  // threads from creating two objects.
  PacketSniffers* sniffers = gProcessSniffers.load();
  if (sniffers == nullptr) {
    std::lock_guard<std::mutex> lock(gProcessSniffersCreation);
    sniffers = gProcessSniffers.load();
    if (sniffers == nullptr) {
      try {
        System::SystemFactory& factory = System::GetSystemFactory();
        // Never deleted, so StopPacketSniffers may use the pointer at any time.
        sniffers = new PacketSniffers(System::GetThreadPool(), factory,
                                      [&factory](const std::string& source, const std::string& destination) {
                                        System::CompressFile(factory, source, destination, -1);
                                      });
      } catch (const std::exception& e) {
        OMBRIX_LOG(sDefaultLogger, 3, "[ResetPacketSniffers] %1", e.what());
        // gProcessSniffers stays null, so the next call tries again.
        return;
      }
      gProcessSniffers.store(sniffers);
    }
  }
  sniffers->Reset(coreConfigPath);
}

void StopPacketSniffers() {
  // Before the first successful creation there is nothing to stop.
  if (PacketSniffers* sniffers = gProcessSniffers.load()) {
    sniffers->Stop();
  }
}

}  // namespace QuillProxy
