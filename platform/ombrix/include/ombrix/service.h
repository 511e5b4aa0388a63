// The application: its information, configuration, logger, pool and run loop.
#pragma once

#include <string>

#include "ombrix/config.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/threadpool.h"

namespace Ombrix {
namespace Service {

struct AppInfo {
  std::string name;
  std::string version;
  std::string build;
};

void SetAppInfo(const std::string& name, const std::string& version, const std::string& build);
const AppInfo& GetAppInfo();

class App {
public:
  virtual ~App() = default;

  virtual Logging::Logger& GetLogger() = 0;
  virtual void GetConfig(Ref<Config::Config>& config) = 0;
  virtual System::ThreadPool& GetThreadPool() = 0;
  // Blocks until Shutdown; returns at once when Shutdown came first.
  virtual void Run() = 0;
  virtual void Shutdown() = 0;
};

// Creates the application once. The pool is sized from
// "ombrix/threadPool/{minThreads,maxThreads,ioThreads,ThreadStackSizeKb}" and
// the default logger's level from "log/level" (default 5). A second call
// throws AlreadyExistsException.
void InitApp(const Ref<Config::Config>& config);
// The same with an empty configuration.
void InitApp();

// The application; InvalidArgumentException before InitApp.
App& GetApp();

}  // namespace Service
}  // namespace Ombrix
