// The daemon object: starts the controller with the packet capture and
// passes reloads on to it.
#pragma once

#include <functional>

#include "apps/quillproxy/ads/ads.h"
#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/threadpool.h"

namespace QuillProxy {

class QuillProxy final : public Ombrix::System::LockableObjectImpl {
public:
  using SnifferReset = std::function<void()>;

  // resetSniffers (re)configures the packet capture from the core
  // configuration; none leaves the capture alone.
  QuillProxy(Ombrix::Ref<Ombrix::Logging::Logger> logger, Ombrix::Ref<ADS::Ads> controller,
             SnifferReset resetSniffers = {});

  // Starts the controller, then the packet capture; the controller's
  // failure is thrown.
  void Start();
  // SIGHUP, on the serial queue.
  void ReloadConfig();

private:
  ~QuillProxy() override = default;

  const Ombrix::Ref<Ombrix::Logging::Logger> mLogger;
  const Ombrix::Ref<ADS::Ads> mController;
  const SnifferReset mResetSniffers;
};

// The reload pipe's action: runs on the I/O thread, so it only puts a
// reload onto the serial queue, and only when none waits there yet: one
// reload running plus at most one queued, however many signals arrive.
std::function<void()> MakeReloadAction(Ombrix::Ref<QuillProxy> daemon, Ombrix::Ref<Ombrix::System::WorkQueue> queue);

}  // namespace QuillProxy
