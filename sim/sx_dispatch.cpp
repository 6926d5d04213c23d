// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/sx_dispatch.h"

#include <algorithm>

#include "sim/sim_platform.h"

namespace sim {

EFI_STATUS SmmSxDispatch::Install() { return SimPlatform::Current().InstallSmmProtocol(kSmmSxDispatch2ProtocolGuid, &Protocol_); }

EFI_STATUS EFIAPI SmmSxDispatch::Register(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                          EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                          const EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext,
                                          EFI_HANDLE* DispatchHandle) {
  if (This == nullptr || DispatchFunction == nullptr || RegisterContext == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* Self = reinterpret_cast<SmmSxDispatch*>(const_cast<EFI_SMM_SX_DISPATCH2_PROTOCOL*>(This));
  SimPlatform::Current().Record("SxDispatchRegister");
  // As the chipset's dispatcher: a type or phase out of range is refused, and only the entry to a
  // sleep state raises an SMI (the exit is a wake-up through the firmware, and S0 is no sleep).
  if (RegisterContext->Type > SxS5 || RegisterContext->Phase > SxExit) return EFI_INVALID_PARAMETER;
  if (RegisterContext->Phase != SxEntry || RegisterContext->Type == SxS0) return EFI_UNSUPPORTED;
  *DispatchHandle = reinterpret_cast<EFI_HANDLE>(Self->NextHandle_++);
  Self->Handlers_.push_back(Registration{DispatchFunction, *RegisterContext, *DispatchHandle});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmSxDispatch::UnRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle) {
  auto* Self = reinterpret_cast<SmmSxDispatch*>(const_cast<EFI_SMM_SX_DISPATCH2_PROTOCOL*>(This));
  auto& Handlers = Self->Handlers_;
  const auto Before = Handlers.size();
  Handlers.erase(std::remove_if(Handlers.begin(), Handlers.end(),
                                [&](const Registration& Entry) { return Entry.Handle == DispatchHandle; }),
                 Handlers.end());
  // An unchanged size means no entry had this handle.
  return Handlers.size() == Before ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

size_t SmmSxDispatch::Enter(EFI_SLEEP_TYPE Type, EFI_SLEEP_PHASE Phase) {
  // Walks a copy, since a handler that registers or unregisters while running would invalidate
  // iterators into Handlers_. One removed midway is still called in this pass.
  const std::vector<Registration> Handlers = Handlers_;
  size_t Called = 0;
  for (const Registration& Entry : Handlers) {
    if (Entry.Context.Type != Type || Entry.Context.Phase != Phase) continue;
    EFI_SMM_SX_REGISTER_CONTEXT Context = Entry.Context;
    Entry.Function(Entry.Handle, &Context, nullptr, nullptr);
    ++Called;
  }
  return Called;
}

}  // namespace sim
