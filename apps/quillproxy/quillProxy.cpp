#include "apps/quillproxy/quillProxy.h"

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
  return [daemon = std::move(daemon), queue = std::move(queue)] {
    queue->Enqueue([daemon] { daemon->ReloadConfig(); });
  };
}

}  // namespace QuillProxy
