// SPDX-License-Identifier: BSD-2-Clause-Patent
// The periodic SMI dispatcher (EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL) of the simulated chipset.
// It offers a configurable list of tick intervals, longest first, and raises periodic SMIs only when a
// test fires them: each tick moves the virtual clock on to the earliest due handler and runs every
// handler due by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pi_protocols.h"

namespace sim {

class SmmPeriodicTimerDispatch {
 public:
  // Intervals in 100-ns units, longest first, as the protocol lists them.
  explicit SmmPeriodicTimerDispatch(std::vector<uint64_t> Intervals);

  // Installs the protocol in the current platform's SMM database.
  EFI_STATUS Install();
  const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* Protocol() const { return &Protocol_; }

  // One periodic SMI: returns the number of handlers that ran (0, and no time passes, when none is
  // registered).
  size_t FireTick();
  // Up to Count ticks, stopping early when no handler is left; returns the ticks raised.
  size_t FireTicks(size_t Count);
  // Moves the virtual clock on to the next tick, when that is still to come (nothing when no handler
  // is registered).
  void AdvanceToNextTick();

  size_t HandlerCount() const { return Handlers_.size(); }
  // The virtual time of the next tick: when the earliest handler is due (0 when none is registered).
  uint64_t NextTickNs() const;
  // Every Register call's context, accepted or not, in order.
  const std::vector<EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT>& RegisterContexts() const { return Contexts_; }
  size_t UnRegisterCalls() const { return UnRegisterCalls_; }
  size_t IntervalQueries() const { return IntervalQueries_; }
  // Register answers this status instead of registering (EFI_SUCCESS disarms).
  void FailRegister(EFI_STATUS Status) { RegisterFailure_ = Status; }

  // The context a handler receives: time since its previous run, in 100-ns units.
  struct TickContext {
    uint64_t ElapsedTime;
  };

 private:
  struct Registration {
    EFI_SMM_HANDLER_ENTRY_POINT2 Function;
    EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context;
    EFI_HANDLE Handle;
    uint64_t NextDueNs;
    uint64_t LastRunNs;
  };
  static EFI_STATUS EFIAPI Register(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                                    EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                    const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT* RegisterContext,
                                    EFI_HANDLE* DispatchHandle);
  static EFI_STATUS EFIAPI UnRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                                      EFI_HANDLE DispatchHandle);
  static EFI_STATUS EFIAPI GetNextShorterInterval(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                                                  UINT64** SmiTickInterval);
  static SmmPeriodicTimerDispatch* Self(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This);
  Registration* Find(EFI_HANDLE Handle);

  // First member, so that the protocol pointer leads back to this object.
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL Protocol_{Register, UnRegister, GetNextShorterInterval};
  std::vector<uint64_t> Intervals_;  // never resized: the protocol hands out pointers into it
  std::vector<Registration> Handlers_;
  std::vector<EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT> Contexts_;
  uintptr_t NextHandle_ = 1;
  size_t UnRegisterCalls_ = 0;
  size_t IntervalQueries_ = 0;
  EFI_STATUS RegisterFailure_ = EFI_SUCCESS;
};

}  // namespace sim
