/*
 * Keeps the single process-wide application: InitApp builds a HostApp from a config, or from a
 * scratch config when given none. The HostApp sets the default logger's level and creates the
 * thread pool from that config. GetApp and System::GetThreadPool reach it afterwards and throw
 * until InitApp has run. Run blocks until Shutdown is called. Application info is stored apart
 * under its own mutex.
 */
#include "ombrix/service.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ombrix/exception.h"

namespace Ombrix {
namespace Service {
namespace {

struct AppInfoSlot {
  std::mutex mutex;  // guards info
  AppInfo info;
};

AppInfoSlot& GetAppInfoSlot() {
  static auto* slot = new AppInfoSlot;
  return *slot;
}

// Starts from default ThreadPoolSettings and hands each field to GetInt under its own key.
System::ThreadPoolSettings ReadPoolSettings(const Config::View& root) {
  System::ThreadPoolSettings settings;
  root.GetInt("ombrix/threadPool/minThreads", settings.minThreads);
  root.GetInt("ombrix/threadPool/maxThreads", settings.maxThreads);
  root.GetInt("ombrix/threadPool/ioThreads", settings.ioThreads);
  root.GetInt("ombrix/threadPool/ThreadStackSizeKb", settings.threadStackSizeKb);
  return settings;
}

class HostApp final : public App {
public:
  // kInfo is the starting value passed for "log/level". The default logger is shared, so creating
  // the app changes the level for every user of it.
  explicit HostApp(Ref<Config::Config> config) : mConfig(std::move(config)) {
    Ref<Config::View> root;
    mConfig->GetRootView(root);
    int32_t level = Logging::kInfo;
    root->GetInt("log/level", level);
    Logging::sDefaultLogger->SetLevel(level);
    mPool = System::CreateThreadPool(ReadPoolSettings(*root));
  }

  Logging::Logger& GetLogger() override { return Logging::sDefaultLogger; }
  void GetConfig(Ref<Config::Config>& config) override { config = mConfig; }
  System::ThreadPool& GetThreadPool() override { return *mPool; }

  // The predicate covers spurious wakeups, and it returns at once when Shutdown came before Run.
  void Run() override {
    std::unique_lock<std::mutex> lock(mRunMutex);
    mShutdownSignal.wait(lock, [this] { return mShutdownRequested; });
  }

  // The flag is set under the mutex, so a Run between its check and its wait cannot miss the
  // notify.
  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mRunMutex);
      mShutdownRequested = true;
    }
    mShutdownSignal.notify_all();
  }

private:
  const Ref<Config::Config> mConfig;
  std::unique_ptr<System::ThreadPool> mPool;
  std::mutex mRunMutex;  // guards mShutdownRequested
  std::condition_variable mShutdownSignal;
  bool mShutdownRequested = false;
};

std::mutex gInitMutex;  // serialises InitApp
// Never destroyed: pool threads may still use it while the process ends.
std::atomic<App*> gApp{nullptr};

}  // namespace

void SetAppInfo(const std::string& name, const std::string& version, const std::string& build) {
  AppInfoSlot& slot = GetAppInfoSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.info = AppInfo{name, version, build};
}

// The reference stays valid, but only start-up code should call SetAppInfo.
const AppInfo& GetAppInfo() {
  AppInfoSlot& slot = GetAppInfoSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.info;
}

// A second call throws AlreadyExistsException. The mutex keeps two concurrent calls from both
// creating an app, and the HostApp made here is never deleted.
void InitApp(const Ref<Config::Config>& config) {
  std::lock_guard<std::mutex> lock(gInitMutex);
  if (gApp.load(std::memory_order_acquire) != nullptr) {
    throw AlreadyExistsException("The application is already initialised");
  }
  Ref<Config::Config> source = config;
  if (!source) {
    Config::CreateScratchConfig(source);
  }
  gApp.store(new HostApp(std::move(source)), std::memory_order_release);
}

void InitApp() { InitApp(nullptr); }

// Throws InvalidArgumentException before InitApp. The acquire load pairs with InitApp's release
// store, so the app is fully built when seen.
App& GetApp() {
  App* app = gApp.load(std::memory_order_acquire);
  if (app == nullptr) {
    throw InvalidArgumentException("The application is not initialised");
  }
  return *app;
}

}  // namespace Service

namespace System {

ThreadPool& GetThreadPool() { return Service::GetApp().GetThreadPool(); }

}  // namespace System
}  // namespace Ombrix
