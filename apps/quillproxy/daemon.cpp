/*
 * Starts and runs the quillproxy daemon process. main hands the command line to Quill_Main, which
 * sets up error reporting, parses the options and calls Run; any exception that escapes becomes
 * exit status 1. Run fixes the order of start-up: signal preparation, loading the core
 * configuration and starting the application, the signal pipes, the PID file lock, the map-file
 * check, the exit and shutdown handlers, the serial work queue and AssembleDaemon. It then blocks
 * in the application's run loop and stops the assembled parts when the loop returns.
 */
#include "apps/quillproxy/daemon.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "apps/quillproxy/ads/adsImpl.h"
#include "apps/quillproxy/daemonAssembly.h"
#include "apps/quillproxy/interposers.h"
#include "apps/quillproxy/packetSniffer.h"
#include "apps/quillproxy/pidFile.h"
#include "apps/quillproxy/processActions.h"
#include "apps/quillproxy/signalPipe.h"
#include "apps/quillproxy/startupOptions.h"
#include "featureStateLib.h"
#include "ombrix/exception.h"
#include "ombrix/logging.h"
#include "ombrix/process.h"
#include "ombrix/service.h"
#include "ombrix/system.h"
#include "ombrix/threadpool.h"
#include "unicode.h"

#ifndef QUILLPROXY_VERSION
// Fallbacks for a build that passes no version or build number; Run hands them to SetAppInfo.
#define QUILLPROXY_VERSION "0.0.0"
#endif
#ifndef QUILLPROXY_BUILD
#define QUILLPROXY_BUILD "0"
#endif

namespace QuillProxy {
namespace {

using Ombrix::Ref;
using Ombrix::Logging::Logger;
using Ombrix::Logging::sDefaultLogger;
namespace Config = Ombrix::Service::Config;
namespace System = Ombrix::System;

// Handlers are installed under a fixed name first, so a failure inside Unicode_Init is still
// reported. Unicode_Init gets argv by address, so the handlers are reset and installed again with
// argv[0] as it stands after the call, and syslog takes that name with the PID added.
void SetUpErrorReporting(int& argc, char**& argv) {
  System::SetErrorLocation("quillproxy", kLogDirectory);
  System::InstallErrorHandlers();
  Unicode_Init(argc, &argv, nullptr);
  System::ResetErrorHandlers();
  System::SetErrorLocation(argv[0], kLogDirectory);
  System::InstallErrorHandlers();
  Ombrix::Logging::OpenSyslog(argv[0], LOG_PID, LOG_USER);
}

// Loads the core configuration, sizes the pool and creates the application;
// then fills what the command line left open.
void InitApplication(StartupValues& values) {
  const std::string path = GetCoreConfigPath();
  // With no core configuration path, the application starts without a configuration, and the pool
  // settings and ApplyCoreConfiguration below are skipped.
  if (path.empty()) {
    const ProcessSignalsBlocked blocked;  // the pool's threads
    Ombrix::Service::InitApp();
    return;
  }
  Ref<Config::Config> config;
  Config::CreateXmlFileConfig(path, -1, 0, config);
  config->Load();
  Ref<Config::View> root;
  config->GetRootView(root);
  // These are written into the loaded configuration before InitApp, so they override the pool
  // settings in the file.
  root->SetInt("ombrix/threadPool/maxThreads", 6);
  root->SetInt("ombrix/threadPool/minThreads", 1);
  root->SetInt("ombrix/threadPool/ioThreads", 1);
  root->SetInt("ombrix/threadPool/ThreadStackSizeKb", kThreadPoolStackSizeKb);
  {
    const ProcessSignalsBlocked blocked;  // the pool's threads
    Ombrix::Service::InitApp(config);
  }

  Ref<Config::Config> appConfig;
  // The values are read back from the configuration the application holds after InitApp.
  Ombrix::Service::GetApp().GetConfig(appConfig);
  Ref<Config::View> appRoot;
  appConfig->GetRootView(appRoot);
  ApplyCoreConfiguration(*appRoot, values);
}

// Locks and writes the PID file; false when another daemon holds it. A PID
// file that cannot be written otherwise is reported and start-up goes on.
bool WritePidFile(PidFile& pidFile) {
  try {
    // An Ombrix exception from either Lock or Write lands in the catch below, which reports it on
    // stderr and still returns true.
    if (!pidFile.Lock(kPidFilePath)) {
      return false;
    }
    pidFile.Write(getpid());
  } catch (const Ombrix::Exception& e) {
    std::cerr << "Failed to write PID file " << kPidFilePath << ": " << e.GetText() << std::endl;
  }
  return true;
}

void InstallShutdownHandler(const Logger& logger) {
  QuillSignalPipe& pipe = GetShutdownPipe();
  bool created = false;
  {
    const ProcessSignalsBlocked blocked;  // the watch may start a pool thread
    created = pipe.Create(&ShutdownAction);
  }
  // Registration is tried only after Create succeeds. Any failure throws with the current system
  // error, which Quill_Main reports before returning 1.
  if (!(created && pipe.RegisterHandler(SIGINT) && pipe.RegisterHandler(SIGTERM))) {
    throw Ombrix::SystemException("Cannot install the shutdown handler", Ombrix::SystemErrorCode());
  }
  OMBRIX_LOG(logger, 5, "Shutdown handler installed.");
}

Ref<AdsImpl> CreateController(const StartupValues& values, const Ref<Logger>& logger,
                              const Ref<System::WorkQueue>& serialQueue) {
  ControllerOptions options;
  options.mapFile = values.mapFile;
  options.mapDirectory = values.mapDirectory;
  options.mappingLines = values.mappingLines;
  options.restPort = values.restPort;
  options.httpPort = values.httpPort;
  options.httpsPort = values.httpsPort;
  options.certificateFile = values.certificateFile;
  options.privateKeyFile = values.privateKeyFile;
  options.certStoreServerName = values.corribServerName;
  // The ADS address is the fixed kAdsAddress and is not taken from the startup values.
  options.adsAddress = kAdsAddress;
  ControllerCollaborators collaborators;
  Ombrix::Service::GetApp().GetConfig(collaborators.coreConfig);
  collaborators.factory = &System::GetSystemFactory();
  collaborators.adsService = ADS::ProcessAdsService();
  collaborators.persisted = ADS::NoPersistedConfiguration();
  // Called after the REST sockets are bound: the families they got are the
  // ones the host serves.
  collaborators.hostFamilies = ADS::HostFamilies{IsIPv4Bound(), IsIPv6Bound(), ADS::ResolveLocalhost};
  return AdsImpl::Create(logger, std::move(options), serialQueue, std::move(collaborators));
}

int Run(StartupValues& values) {
  Ombrix::Service::SetAppInfo("quillproxy", QUILLPROXY_VERSION, QUILLPROXY_BUILD);
  // Signals are prepared before InitApplication starts any pool thread; CreateProcessSignalPipes
  // comes after it because it needs the pool.
  PrepareMainThreadSignals();
  InitApplication(values);
  CreateProcessSignalPipes(System::GetThreadPool(), sDefaultLogger);

  Ref<Logger> logger;
  Ombrix::Logging::CreateLogger(sDefaultLogger, "QuillProxy", logger);

  // New files lose group and other write permission: a file created with mode 0666 ends up 0644.
  umask(022);
  // Held until the run loop returns. A second daemon stops here, before it
  // could take over the running one's PID file and ADS socket.
  PidFile pidFile;
  if (!WritePidFile(pidFile)) {
    OMBRIX_LOG(*logger, 3, "Another quillproxy is running (PID file locked): %1", kPidFilePath);
    std::cerr << "Another quillproxy is running (PID file locked): " << kPidFilePath << std::endl;
    // Pool threads already run: end without tearing down statics under them.
    System::QuickExit(1);
  }

  // A missing map file ends start-up, while a missing map directory below is only logged at level
  // 5.
  if (values.mapFile.empty()) {
    OMBRIX_LOG(*logger, 3, "No proxy config file specified. Stopping quillproxy");
    // Pool threads already run: end without tearing down statics under them.
    System::QuickExit(1);
  }
  if (values.mapDirectory.empty()) {
    OMBRIX_LOG(*logger, 5, "No proxy config directory is specified.");
  }

  // The exit handler and the SIGINT and SIGTERM shutdown pipe are in place before the work queue
  // and the daemon parts are built.
  System::SetExitHandler(&ExitAction);
  InstallShutdownHandler(*logger);

  System::WorkQueueSpec spec{kSerialQueueName, 16, "", 1, nullptr};
  Ref<System::WorkQueue> serialQueue;
  {
    const ProcessSignalsBlocked blocked;
    serialQueue = System::GetThreadPool().CreateWorkQueue(spec);
  }
  VERIFY(serialQueue);

  // The controller factory captures values, logger and serialQueue by reference; they live in
  // Run's frame until after StopDaemonParts returns. The reset lambda keeps its own copy of the
  // core configuration path as it is now.
  DaemonParts parts = AssembleDaemon({values,
                                      logger,
                                      serialQueue,
                                      System::GetThreadPool(),
                                      System::GetSystemFactory(),
                                      GetReloadPipe(),
                                      [&] { return Ref<ADS::Ads>(CreateController(values, logger, serialQueue)); },
                                      Rest::StandardResources(System::GetSystemFactory()),
                                      [path = GetCoreConfigPath()] { ResetPacketSniffers(path); },
                                      SIGHUP});

  // Blocks until the application's run loop ends; the assembled parts are then stopped before Run
  // returns 0.
  Ombrix::Service::GetApp().Run();
  StopDaemonParts(parts);
  return 0;
}

}  // namespace
}  // namespace QuillProxy

int Quill_Main(int argc, char** argv, bool parseOptions) {
  using namespace QuillProxy;
  StartupValues values;
  FeatureStateLib_Init();
  // The default core configuration path is set first. A parsed command line replaces it with
  // values.coreConfigPath, and with parseOptions false the default stays.
  SetCoreConfigPath(kDefaultCoreConfigPath);

  SetUpErrorReporting(argc, argv);

  if (parseOptions) {
    // A usage message comes back when the arguments cannot be used; it is printed together with
    // the program name.
    if (auto usageMessage = ParseCommandLine(argc, argv, values)) {
      PrintUsageAndExit(argv[0], *usageMessage);
    }
    SetCoreConfigPath(values.coreConfigPath);
  }

  try {
    return Run(values);
  } catch (const Ombrix::Exception& e) {
    // The backtrace is taken once and written both to stderr and to the default logger at level 3.
    const std::string backtrace = e.GetBacktrace();
    std::cerr << "Application error: " << e.GetText() << "\n"
              << "Backtrace:\n" << backtrace << std::endl;
    OMBRIX_LOG(sDefaultLogger, 3, "Application error: %1", e.GetText());
    OMBRIX_LOG(sDefaultLogger, 3, "Backtrace:\n%1", backtrace);
  } catch (const std::exception& e) {
    std::cerr << "General application error: " << e.what() << std::endl;
    OMBRIX_LOG(sDefaultLogger, 3, "General application error: %1", e.what());
  }
  return 1;
}

int main(int argc, char** argv) {
  // Ends through QuickExit with Quill_Main's status; as inside Run, this keeps statics from being
  // torn down under pool threads that may still run.
  Ombrix::System::QuickExit(Quill_Main(argc, argv, true));
}
