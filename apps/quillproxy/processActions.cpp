/*
 * Both actions stop the packet sniffers. The shutdown action first logs and asks the app to shut
 * down; the exit action then closes the signal pipes.
 */
#include "apps/quillproxy/processActions.h"

#include "apps/quillproxy/packetSniffer.h"
#include "apps/quillproxy/signalPipe.h"
#include "ombrix/logging.h"
#include "ombrix/service.h"

namespace QuillProxy {

void ShutdownAction() {
  OMBRIX_LOG(Ombrix::Logging::sDefaultLogger, 5, "Received a shutdown request.");
  Ombrix::Service::GetApp().Shutdown();
  StopPacketSniffers();
}

void ExitAction() {
  StopPacketSniffers();
  CloseProcessSignalPipes();
}

}  // namespace QuillProxy
