#include "sim/signed_path.h"

#include "sim/sim_platform.h"

namespace sim {

SignedPath::SignedPath(const SignedPathSettings& Settings, FileStore* Files)
    : Settings_(Settings),
      Auth_(Settings.Key),
      Coprocessor_(Settings.Key, Files, Settings.Messaging),
      Timer_(Settings.PeriodicIntervals) {}

void SignedPath::InstallStartUpProtocols() {
  if (Settings_.InstallMessageAuth) (void)Auth_.Install();
  if (Settings_.InstallPeriodicTimer) (void)Timer_.Install();
}

void SignedPath::InstallClient() {
  if (Settings_.InstallClient) (void)Client_.Install();
}

void SignedPath::EndOfDxe() {
  if (Settings_.InstallMessaging) (void)Coprocessor_.Install();
  (void)SignalEndOfDxe();
}

EFI_STATUS SignalEndOfDxe() { return SimPlatform::Current().InstallSmmProtocol(kSmmEndOfDxeProtocolGuid, nullptr); }

}  // namespace sim
