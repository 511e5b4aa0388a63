#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ombrix/exception.h"
#include "ombrix/service.h"

namespace {

using namespace Ombrix::Service;
using Ombrix::Ref;

// The application exists once per process, so its life is one test.
TEST(ServiceTest, InitAppCreatesTheSingleApplication) {
  EXPECT_THROW(GetApp(), Ombrix::InvalidArgumentException);
  EXPECT_THROW(Ombrix::System::GetThreadPool(), Ombrix::InvalidArgumentException);

  SetAppInfo("quilltest", "1.2.3", "42");
  EXPECT_EQ(GetAppInfo().name, "quilltest");
  EXPECT_EQ(GetAppInfo().version, "1.2.3");
  EXPECT_EQ(GetAppInfo().build, "42");

  Ref<Config::Config> config;
  Config::CreateXmlTextConfig(
      "<c><log><level>6</level></log>"
      "<ombrix><threadPool><minThreads>1</minThreads><maxThreads>2</maxThreads>"
      "<ThreadStackSizeKb>128</ThreadStackSizeKb></threadPool></ombrix></c>",
      config);
  InitApp(config);
  EXPECT_THROW(InitApp(), Ombrix::AlreadyExistsException);

  App& app = GetApp();
  EXPECT_EQ(app.GetLogger().GetLevel(), 6);
  EXPECT_EQ(&app.GetLogger(), &Ombrix::Logging::sDefaultLogger.Get());
  Ref<Config::Config> appConfig;
  app.GetConfig(appConfig);
  EXPECT_EQ(appConfig, config);
  EXPECT_EQ(&Ombrix::System::GetThreadPool(), &app.GetThreadPool());

  // Run blocks until Shutdown, which here comes from a pool thread.
  std::promise<void> ran;
  Ombrix::System::GetThreadPool().Post([&] {
    ran.set_value();
    GetApp().Shutdown();
  });
  app.Run();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  app.Run();  // Shutdown already came: returns at once

  app.GetLogger().SetLevel(Ombrix::Logging::kInfo);
}

}  // namespace
