// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/periodic_timer.h"

#include <algorithm>

#include "sim/sim_platform.h"

namespace sim {
namespace {

// Plays the chipset's periodic SMI source on the platform's virtual clock. A driver registers
// handlers through the static protocol functions, which find their object from the protocol
// pointer and keep the entries in Handlers_. Nothing runs by itself: FireTick moves the clock to
// the earliest due time, then calls the handlers due and schedules them again. Periods and elapsed
// times are in 100-ns units while the clock and due times are in nanoseconds, so this factor is
// applied at each crossing.
constexpr uint64_t kNsPerUnit = 100;

}  // namespace

SmmPeriodicTimerDispatch::SmmPeriodicTimerDispatch(std::vector<uint64_t> Intervals) : Intervals_(std::move(Intervals)) {}

// Hands out the address of a member, so this object must stay in place for as long as the protocol
// may be called.
EFI_STATUS SmmPeriodicTimerDispatch::Install() {
  return SimPlatform::Current().InstallSmmProtocol(kSmmPeriodicTimerDispatch2ProtocolGuid, &Protocol_);
}

// Valid only for the Protocol_ inside such an object; a pointer to a copy of the structure would
// lead to unrelated memory.
SmmPeriodicTimerDispatch* SmmPeriodicTimerDispatch::Self(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This) {
  return reinterpret_cast<SmmPeriodicTimerDispatch*>(const_cast<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL*>(This));
}

// The result points into Handlers_, so any registration or removal may invalidate it.
SmmPeriodicTimerDispatch::Registration* SmmPeriodicTimerDispatch::Find(EFI_HANDLE Handle) {
  for (Registration& Entry : Handlers_) {
    if (Entry.Handle == Handle) return &Entry;
  }
  return nullptr;
}

EFI_STATUS EFIAPI SmmPeriodicTimerDispatch::Register(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                                                     EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                     const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT* RegisterContext,
                                                     EFI_HANDLE* DispatchHandle) {
  if (This == nullptr || DispatchFunction == nullptr || RegisterContext == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SmmPeriodicTimerDispatch* Dispatch = Self(This);
  SimPlatform& Platform = SimPlatform::Current();
  Platform.Record("PeriodicTimerRegister");
  // Recorded ahead of the injected failure and the interval check, so refused calls show up too;
  // calls with a null argument do not.
  Dispatch->Contexts_.push_back(*RegisterContext);
  if (Dispatch->RegisterFailure_ != EFI_SUCCESS) return Dispatch->RegisterFailure_;
  // The chipset ticks only at the intervals it offers, and a period shorter than the tick is none.
  const auto& Offered = Dispatch->Intervals_;
  // The interval must match an offered one exactly, but the period need not be a multiple of it:
  // with 10000 offered, a period of 25000 passes and 5000 is refused.
  if (std::find(Offered.begin(), Offered.end(), RegisterContext->SmiTickInterval) == Offered.end() ||
      RegisterContext->Period < RegisterContext->SmiTickInterval) {
    return EFI_INVALID_PARAMETER;
  }
  *DispatchHandle = reinterpret_cast<EFI_HANDLE>(Dispatch->NextHandle_++);
  // The first run falls one full period after registration: 10000 units is 1,000,000 ns from now.
  // Registration also counts as the previous run for the first elapsed time.
  const uint64_t Now = Platform.NowNs();
  Dispatch->Handlers_.push_back(
      Registration{DispatchFunction, *RegisterContext, *DispatchHandle, Now + RegisterContext->Period * kNsPerUnit, Now});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmPeriodicTimerDispatch::UnRegister(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                                                       EFI_HANDLE DispatchHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  SmmPeriodicTimerDispatch* Dispatch = Self(This);
  SimPlatform::Current().Record("PeriodicTimerUnRegister");
  ++Dispatch->UnRegisterCalls_;
  auto& Handlers = Dispatch->Handlers_;
  const auto Before = Handlers.size();
  Handlers.erase(std::remove_if(Handlers.begin(), Handlers.end(),
                                [&](const Registration& Entry) { return Entry.Handle == DispatchHandle; }),
                 Handlers.end());
  // An unchanged size means no entry had this handle, so unregistering twice fails the second
  // time.
  return Handlers.size() == Before ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Walks the list one step per call: a null pointer in yields the first interval, and null comes
// back after the last.
EFI_STATUS EFIAPI SmmPeriodicTimerDispatch::GetNextShorterInterval(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                                                                   UINT64** SmiTickInterval) {
  if (This == nullptr || SmiTickInterval == nullptr) return EFI_INVALID_PARAMETER;
  SmmPeriodicTimerDispatch* Dispatch = Self(This);
  ++Dispatch->IntervalQueries_;
  std::vector<uint64_t>& Intervals = Dispatch->Intervals_;
  if (Intervals.empty()) {
    *SmiTickInterval = nullptr;
    return EFI_SUCCESS;
  }
  if (*SmiTickInterval == nullptr) {
    *SmiTickInterval = Intervals.data();
    return EFI_SUCCESS;
  }
  // The caller passes back a pointer the protocol handed out; anything else ends the list.
  const ptrdiff_t Index = *SmiTickInterval - Intervals.data();
  // Of three intervals, index 1 leads to the third and index 2, the last, ends the list.
  const bool Known = Index >= 0 && static_cast<size_t>(Index) + 1 < Intervals.size();
  *SmiTickInterval = Known ? Intervals.data() + Index + 1 : nullptr;
  return EFI_SUCCESS;
}

uint64_t SmmPeriodicTimerDispatch::NextTickNs() const {
  uint64_t Due = Handlers_.empty() ? 0 : Handlers_.front().NextDueNs;
  for (const Registration& Entry : Handlers_) Due = std::min(Due, Entry.NextDueNs);
  return Due;
}

void SmmPeriodicTimerDispatch::AdvanceToNextTick() {
  if (Handlers_.empty()) return;
  SimPlatform& Platform = SimPlatform::Current();
  const uint64_t Due = NextTickNs();
  // An overdue handler leaves the clock where it is; the test also keeps the unsigned difference
  // from wrapping.
  if (Due > Platform.NowNs()) Platform.AdvanceNs(Due - Platform.NowNs());
}

size_t SmmPeriodicTimerDispatch::FireTick() {
  if (Handlers_.empty()) return 0;
  AdvanceToNextTick();
  SimPlatform& Platform = SimPlatform::Current();

  // A handler may unregister itself or register another while it runs.
  std::vector<EFI_HANDLE> DueHandles;
  // Handles are gathered before any handler runs, since a handler that changes Handlers_ would
  // break this iteration. One registered during the tick waits for a later tick.
  for (const Registration& Entry : Handlers_) {
    if (Entry.NextDueNs <= Platform.NowNs()) DueHandles.push_back(Entry.Handle);
  }
  size_t Ran = 0;
  for (EFI_HANDLE Handle : DueHandles) {
    // Looked up afresh for each handle, because an earlier handler may have moved the entries or
    // removed this one.
    Registration* Entry = Find(Handle);
    if (Entry == nullptr) continue;
    // Read again for each handler, as an earlier one may have moved the clock on.
    const uint64_t Now = Platform.NowNs();
    TickContext Context{(Now - Entry->LastRunNs) / kNsPerUnit};
    Entry->LastRunNs = Now;
    // Counted from the actual run, so a late handler shifts its schedule and does not catch up on
    // missed periods. The entry is updated before the call because the handler may remove it,
    // leaving Entry dangling.
    Entry->NextDueNs = Now + Entry->Context.Period * kNsPerUnit;
    const EFI_SMM_HANDLER_ENTRY_POINT2 Function = Entry->Function;
    Function(Handle, &Context, nullptr, nullptr);
    ++Ran;
  }
  return Ran;
}

// With Count 5 and a sole handler that unregisters itself in its third run, the fourth tick runs
// nothing and the result is 3.
size_t SmmPeriodicTimerDispatch::FireTicks(size_t Count) {
  size_t Raised = 0;
  while (Raised < Count && FireTick() != 0) ++Raised;
  return Raised;
}

}  // namespace sim
