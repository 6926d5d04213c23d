// SPDX-License-Identifier: BSD-2-Clause-Patent
// The sleep-state dispatcher (EFI_SMM_SX_DISPATCH2_PROTOCOL) of the simulated chipset. It takes
// registrations for the entry to S1 to S5, one type each, as a chipset raises them when the operating
// system enters a sleep state; S3 keeps SMRAM, S4 and S5 lose it once the handlers have run.
#pragma once

#include <vector>

#include "platform/pi_protocols.h"

namespace sim {

class SmmSxDispatch {
 public:
  // Installs the protocol in the simulated SMM protocol database.
  EFI_STATUS Install();
  // Raises the sleep SMI of this type and phase: every handler registered for it runs. After S4 or
  // S5 entry the machine is off: what the driver left in SMRAM is gone (its user restarts it).
  size_t Enter(EFI_SLEEP_TYPE Type, EFI_SLEEP_PHASE Phase);
  size_t HandlerCount() const { return Handlers_.size(); }
  const EFI_SMM_SX_DISPATCH2_PROTOCOL* Protocol() const { return &Protocol_; }

 private:
  struct Registration {
    EFI_SMM_HANDLER_ENTRY_POINT2 Function;
    EFI_SMM_SX_REGISTER_CONTEXT Context;
    EFI_HANDLE Handle;
  };
  static EFI_STATUS EFIAPI Register(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                    EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                    const EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle);
  static EFI_STATUS EFIAPI UnRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle);

  // First member, so that the protocol pointer leads back to this object.
  EFI_SMM_SX_DISPATCH2_PROTOCOL Protocol_{Register, UnRegister};
  std::vector<Registration> Handlers_;
  uintptr_t NextHandle_ = 1;
};

}  // namespace sim
