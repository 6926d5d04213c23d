// SPDX-License-Identifier: BSD-2-Clause-Patent
// The outside services of the signed path on the simulated platform, put together: the host's
// MessageAuthProtocol, the coprocessor's signed-message endpoint behind CoprocMessagingProtocol, the
// periodic-timer dispatcher and the variable client, with End of DXE as the moment the messaging
// protocol appears. The key is a setting: the host side and the coprocessor share it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/coproc_messaging.h"
#include "sim/file_store.h"
#include "sim/message_auth.h"
#include "sim/periodic_timer.h"
#include "sim/variable_client.h"

namespace sim {

struct SignedPathSettings {
  std::vector<uint8_t> Key;  // required; sim::MakeRandomKey() gives a fresh one
  CoprocMessagingSettings Messaging;
  std::vector<uint64_t> PeriodicIntervals = {640000, 320000, 160000};  // 100-ns units, longest first
  bool InstallMessageAuth = true;
  bool InstallPeriodicTimer = true;
  bool InstallClient = true;  // by InstallClient(), after the driver has started
  bool InstallMessaging = true;  // at End of DXE
};

class SignedPath {
 public:
  // Files is the coprocessor's file store, shared with its mailbox file service; not owned.
  SignedPath(const SignedPathSettings& Settings, FileStore* Files);

  // The protocols present when the driver starts (looked up during its start-up), as the settings ask.
  void InstallStartUpProtocols();
  // The variable client, as a client driver dispatched after this one installs it: the driver hears
  // of it through its protocol notifications.
  void InstallClient();
  // End of DXE: the messaging protocol (if asked for), then EFI_SMM_END_OF_DXE_PROTOCOL, whose
  // installation the driver is notified of.
  void EndOfDxe();
  // The two services installed on their own, for set-ups that install them in an order of their own
  // (a wrapper first, say); a snapshot knows what to install again only when it went through here.
  void InstallAuth();
  void InstallMessaging();

  // --- Snapshots, for runs that boot the same machine over and over (fuzzing) ------------------------
  // The periodic-timer dispatcher and the client as they are now, and which services are installed.
  // The message authentication and the messaging endpoint must not have been used yet: a restore
  // builds them anew (and installs them again), so that settings made on them since their
  // construction are to be made again after every restore.
  struct Snapshot;
  std::shared_ptr<const Snapshot> TakeSnapshot() const;
  // Puts them back, without the driver hearing of the installations: restore the platform after.
  void RestoreSnapshot(const Snapshot& Saved);

  SimMessageAuth& Auth() { return Auth_; }
  SimCoprocMessaging& Coprocessor() { return Coprocessor_; }
  SmmPeriodicTimerDispatch& Timer() { return Timer_; }
  SimVariableClient& Client() { return Client_; }
  const SignedPathSettings& Settings() const { return Settings_; }

 private:
  SignedPathSettings Settings_;
  FileStore* Files_;
  bool AuthInstalled_ = false;
  bool MessagingInstalled_ = false;
  SimMessageAuth Auth_;
  SimCoprocMessaging Coprocessor_;
  SmmPeriodicTimerDispatch Timer_;
  SimVariableClient Client_;
};

// Installs EFI_SMM_END_OF_DXE_PROTOCOL (a null interface) in the current platform's SMM database.
EFI_STATUS SignalEndOfDxe();

}  // namespace sim
