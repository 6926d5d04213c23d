// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/signed_path.h"

#include <stdexcept>

#include "sim/rebuild_in_place.h"
#include "sim/sim_platform.h"

namespace sim {

// Puts the signed-message services together on one shared key and decides when each is installed:
// message authentication and the timer at start-up, the client after that, messaging at End of
// DXE. InstallAuth and InstallMessaging set flags as they install, and a snapshot saves those
// flags to know what to install again. A restore builds the two keyed services anew but copies the
// timer and the client back.
SignedPath::SignedPath(const SignedPathSettings& Settings, FileStore* Files)
    : Settings_(Settings),
      Files_(Files),
      Auth_(Settings.Key),
      Coprocessor_(Settings.Key, Files, Settings.Messaging),
      Timer_(Settings.PeriodicIntervals) {}

void SignedPath::InstallStartUpProtocols() {
  if (Settings_.InstallMessageAuth) InstallAuth();
  if (Settings_.InstallPeriodicTimer) (void)Timer_.Install();
}

void SignedPath::InstallClient() {
  if (Settings_.InstallClient) (void)Client_.Install();
}

void SignedPath::EndOfDxe() {
  if (Settings_.InstallMessaging) InstallMessaging();
  (void)SignalEndOfDxe();
}

void SignedPath::InstallAuth() {
  (void)Auth_.Install();
  AuthInstalled_ = true;
}

void SignedPath::InstallMessaging() {
  (void)Coprocessor_.Install();
  MessagingInstalled_ = true;
}

struct SignedPath::Snapshot {
  const SignedPath* Of;
  bool AuthInstalled;
  bool MessagingInstalled;
  SmmPeriodicTimerDispatch Timer;
  SimVariableClient Client;
};

std::shared_ptr<const SignedPath::Snapshot> SignedPath::TakeSnapshot() const {
  // A restore makes these two services from their settings alone, so anything they gathered in use
  // would be lost without notice; a snapshot taken after use is refused instead.
  const bool Used = Auth_.SignCalls() != 0 || Auth_.VerifyCalls() != 0 || Coprocessor_.Traffic().Messages != 0 ||
                    Coprocessor_.PendingReplies() != 0;
  if (Used) throw std::logic_error("the signed path was used before its snapshot");
  return std::make_shared<const Snapshot>(Snapshot{this, AuthInstalled_, MessagingInstalled_, Timer_, Client_});
}

void SignedPath::RestoreSnapshot(const Snapshot& Saved) {
  if (Saved.Of != this) throw std::logic_error("a snapshot of another signed path");
  SimPlatform& Platform = SimPlatform::Current();
  // Each Install below would otherwise run the driver's registered notifications. Muted, the
  // installations only add entries to the protocol database.
  Platform.MuteNotifications(true);
  RebuildInPlace(Auth_, Settings_.Key);
  if (Saved.AuthInstalled) (void)Auth_.Install();
  RebuildInPlace(Coprocessor_, Settings_.Key, Files_, Settings_.Messaging);
  if (Saved.MessagingInstalled) (void)Coprocessor_.Install();
  Platform.MuteNotifications(false);
  AuthInstalled_ = Saved.AuthInstalled;
  MessagingInstalled_ = Saved.MessagingInstalled;
  Timer_ = Saved.Timer;
  Client_ = Saved.Client;
}

EFI_STATUS SignalEndOfDxe() { return SimPlatform::Current().InstallSmmProtocol(kSmmEndOfDxeProtocolGuid, nullptr); }

}  // namespace sim
