// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated machine the tool boots the driver on: the SimMachine with its coprocessor, whose
// file store is the tool's store folder, the outside services of the signed path (MessageAuth,
// CoprocMessaging, the periodic timer, the variable client), the sleep dispatcher and the reference
// agent. A restart drops the machine, SMRAM and all driver state, and boots again on the same files.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/reference_agent.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"
#include "sim/sx_dispatch.h"
#include "sim/variable_service_client.h"
#include "tools/coprocvar/observed_file_store.h"
#include "tools/coprocvar/platform_settings.h"
#include "tools/coprocvar/trace.h"

namespace tool {

struct FlushRun {
  size_t Ticks = 0;
  bool Finished = true;  // no flush handler is registered any more
};

class ToolMachine {
 public:
  ToolMachine(std::shared_ptr<ObservedFileStore> Files, const Tracer* Trace);
  ~ToolMachine();
  ToolMachine(const ToolMachine&) = delete;
  ToolMachine& operator=(const ToolMachine&) = delete;

  // Builds the machine from Settings and runs the driver's image entry; with Runtime set, End of DXE
  // follows. Returns the entry's status.
  EFI_STATUS Boot(const PlatformSettings& Settings, bool Runtime);
  // SMRAM and all driver state are lost; the entry runs again on the same files, in the same phase.
  EFI_STATUS Restart(const PlatformSettings& Settings) { return Boot(Settings, Runtime_); }

  // End of DXE: CoprocMessagingProtocol (when the settings have it), then the notification point.
  EFI_STATUS EndOfDxe();
  EFI_STATUS InstallMessaging();
  EFI_STATUS InstallClient() { return Path_->Client().Install(); }
  EFI_STATUS InstallMessageAuth() { return Path_->Auth().Install(); }
  // Entry to a sleep state: the sleep SMI of the sleep dispatcher; the number of handlers that ran.
  // After S4 or S5 the machine is off: its user restarts it.
  size_t EnterSleep(EFI_SLEEP_TYPE Type) { return Sleep_->Enter(Type, SxEntry); }

  // SmmVariableService as another SMM driver finds it, or a driver-error ToolError when the driver
  // did not install it.
  sim::VariableServiceClient Service() const;
  bool ServiceInstalled() const;
  // The OS-side agent, delivering to the coprocessor's signed-message endpoint.
  sim::ReferenceAgent Agent();

  size_t FireTicks(size_t Count) { return Path_->Timer().FireTicks(Count); }
  bool FlushActive() const { return Path_->Timer().HandlerCount() != 0; }
  // Ticks until the flush has unregistered itself, at most Limit of them.
  FlushRun RunFlushToEnd(size_t Limit);

  const sim::SimVariableClient& Client() const { return Path_->Client(); }
  sim::SimPlatform& Platform() { return Machine_->Platform(); }
  const PlatformSettings& Settings() const { return Settings_; }
  bool Runtime() const { return Runtime_; }
  const Tracer& Trace() const { return *Trace_; }
  ObservedFileStore& Files() { return *Files_; }

 private:
  void Shutdown();

  static EFI_STATUS EFIAPI TracedSendAndReceive(UINT32 Selector, VOID* Message, UINT32 Length, UINT32* ReplyLength,
                                                UINT8 HostAddress, UINT8 ClientAddress);
  static EFI_STATUS EFIAPI TracedReceive(UINT32 Selector, UINT32 Blocking, VOID* Buffer, UINT32* Length);
  static EFI_STATUS EFIAPI TracedSend(UINT32 Selector, VOID* Message, UINT32 Length, UINT8 HostAddress,
                                      UINT8 ClientAddress);

  std::shared_ptr<ObservedFileStore> Files_;
  const Tracer* Trace_;
  PlatformSettings Settings_;
  bool Runtime_ = false;
  std::u16string CriticalFileName_;
  const CHAR16* SavedCriticalFileName_;
  std::unique_ptr<sim::SimMachine> Machine_;
  std::unique_ptr<sim::SignedPath> Path_;
  std::unique_ptr<sim::SmmSxDispatch> Sleep_;
  // Installed ahead of the simulated protocol, so that the driver locates it and every message it
  // sends or takes shows in the trace.
  CoprocMessagingProtocol TracedMessaging_{TracedSendAndReceive, TracedReceive, TracedSend};
};

}  // namespace tool
