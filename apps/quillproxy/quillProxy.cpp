#include "apps/quillproxy/quillProxy.h"

#include <atomic>
#include <memory>
#include <utility>


namespace QuillProxy {

QuillProxy::QuillProxy(Ombrix::Ref<Ombrix::Logging::Logger> logger, Ombrix::Ref<ADS::Ads> controller,
                       SnifferReset resetSniffers)
    : mLogger(std::move(logger)),
      mController(std::move(controller)),
      mResetSniffers(std::move(resetSniffers)) {}

void QuillProxy::Start() {
  OMBRIX_LOG(Ombrix::Logging::sDefaultLogger, Ombrix::Logging::kInfo, "SideCarIsEnabled: %1", true);
  mController->Start();
  if (mResetSniffers) {
    mResetSniffers();
  }
}

void QuillProxy::ReloadConfig() { mController->ReloadConfig(); }

std::function<void()> MakeReloadAction(Ombrix::Ref<QuillProxy> daemon, Ombrix::Ref<Ombrix::System::WorkQueue> queue) {
  // Set while a reload waits on the queue and has not started: it reads the
  // files as they are when it runs, so a signal meanwhile needs no other.
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  return [daemon = std::move(daemon), queue = std::move(queue), waiting] {
    if (waiting->exchange(true)) {
      return;
    }
    const bool queued = queue->Enqueue([daemon, waiting] {
      // Cleared before reading: a signal from now on queues the next one.
      waiting->store(false);
      daemon->ReloadConfig();
    });
    if (!queued) {
      waiting->store(false);
    }
  };
}

}  // namespace QuillProxy
