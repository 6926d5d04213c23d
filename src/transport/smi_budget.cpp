// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/smi_budget.h"

#include "platform/base_lib.h"
#include "platform/platform.h"

namespace {

struct PathLatency {
  UINT64 Microseconds;  // the worst recent reply time: a slower reply raises it at once, faster ones lower it slowly
  BOOLEAN Silent;       // a wait ran out after the budget began to hold; cleared by the next reply
  BOOLEAN Restart;      // the next reply starts the estimate afresh
};

struct SmiBudgetState {
  UINT64 BudgetMicroseconds;
  BOOLEAN Enforced;
  UINT32 Depth;       // nested windows of the SMI running now
  BOOLEAN Started;    // the SMI's clock runs: it starts at the first question put to the budget
  UINT64 StartTsc;
  BOOLEAN Probing;
  BOOLEAN Relearnt;   // this SMI has had its one probe to measure the peer afresh
  UINT64 TscTicksPerMs;  // the clock's rate as the delay measured it; 0: not yet
  PathLatency Paths[kBudgetPathCount];
};

SmiBudgetState gBudget = {};

// A reply faster than the estimate takes an eighth of the difference off it: one fast reply does not
// hide a peer that is slow most of the time.
constexpr UINT64 kLatencyDecayShare = 8;

// The clock of an SMI starts when the budget is first asked, before its first exchange: what bounds
// the SMI is its waiting on the coprocessor, and an SMI that makes none reads no clock at all.
UINT64 Elapsed() {
  if (gBudget.Depth == 0) return 0;
  if (!gBudget.Started) {
    gBudget.Started = TRUE;
    gBudget.StartTsc = SmiBudgetNow();
    return 0;
  }
  return SmiBudgetSince(gBudget.StartTsc);
}

// The waits get the budget less a reserve for the work around them (building, signing and checking
// messages, the clock's own reads), so that the SMI as a whole stays within it.
constexpr UINT64 kReserveShare = 32;

UINT64 Remaining() {
  const UINT64 Used = Elapsed();
  const UINT64 ForWaits = gBudget.BudgetMicroseconds - gBudget.BudgetMicroseconds / kReserveShare;
  const UINT64 Left = Used >= ForWaits ? 0 : ForWaits - Used;
  if (!gBudget.Probing) return Left;
  const UINT64 Share = gBudget.BudgetMicroseconds / kProbeBudgetShare;
  return Left < Share ? Left : Share;
}

PathLatency* PathOf(UINT32 Path) { return Path < kBudgetPathCount ? &gBudget.Paths[Path] : nullptr; }

}  // namespace

VOID SmiBudgetSetup(UINT32 ConfiguredMicroseconds) {
  gBudget.BudgetMicroseconds = ConfiguredMicroseconds != 0 ? ConfiguredMicroseconds : kDefaultSmiBudgetMicroseconds;
}

VOID SmiBudgetEnforce(VOID) {
  if (gBudget.BudgetMicroseconds == 0) gBudget.BudgetMicroseconds = kDefaultSmiBudgetMicroseconds;
  gBudget.Enforced = TRUE;
}

BOOLEAN SmiBudgetEnforced(VOID) { return gBudget.Enforced; }

VOID SmiBudgetBegin(VOID) {
  if (gBudget.Depth++ != 0) return;
  gBudget.Started = FALSE;
  gBudget.Relearnt = FALSE;
}

VOID SmiBudgetEnd(VOID) {
  if (gBudget.Depth != 0) --gBudget.Depth;
}

UINT64 SmiBudgetCapWait(UINT64 WaitMicroseconds) {
  if (!gBudget.Enforced) return WaitMicroseconds;
  const UINT64 Left = Remaining();
  return WaitMicroseconds < Left ? WaitMicroseconds : Left;
}

EFI_STATUS SmiBudgetCovers(UINT32 Path, UINT64 Messages) {
  const PathLatency* Latency = PathOf(Path);
  if (!gBudget.Enforced || Latency == nullptr || Messages == 0) return EFI_SUCCESS;
  const UINT64 Left = Remaining();
  // After a wait ran out the estimate says only that the peer was slow then: the probe that found it
  // answering again decides, and the next reply starts the estimate afresh.
  const UINT64 PerReply = Latency->Restart ? 0 : Latency->Microseconds;
  if (PerReply != 0 && Messages > Left / PerReply) return EFI_TIMEOUT;
  return Left == 0 ? EFI_TIMEOUT : EFI_SUCCESS;
}

UINT64 SmiBudgetNow(VOID) { return PlatformReadTimeStampCounter(); }

UINT64 SmiBudgetSince(UINT64 Start) {
  const UINT64 Rate = gBudget.TscTicksPerMs;
  if (Rate == 0) return 0;
  const UINT64 Ticks = PlatformReadTimeStampCounter() - Start;
  return Ticks / Rate * 1000 + Ticks % Rate * 1000 / Rate;
}

VOID SmiBudgetClockRate(UINT64 TscTicksPerMs) { gBudget.TscTicksPerMs = TscTicksPerMs; }

VOID SmiBudgetNoteReply(UINT32 Path, UINT64 Microseconds) {
  PathLatency* Latency = PathOf(Path);
  if (Latency == nullptr) return;
  // The first reply after a wait ran out starts the estimate afresh: the wait said only that the peer
  // was slower than the budget then.
  const BOOLEAN Restart = Latency->Restart;
  Latency->Silent = FALSE;
  Latency->Restart = FALSE;
  if (Restart || Microseconds >= Latency->Microseconds) {
    Latency->Microseconds = Microseconds;
    return;
  }
  Latency->Microseconds -= (Latency->Microseconds - Microseconds) / kLatencyDecayShare;
}

BOOLEAN SmiBudgetRelearn(UINT32 Path) {
  PathLatency* Latency = PathOf(Path);
  if (!gBudget.Enforced || Latency == nullptr || gBudget.Relearnt) return FALSE;
  gBudget.Relearnt = TRUE;
  Latency->Silent = TRUE;
  Latency->Restart = TRUE;
  return TRUE;
}

VOID SmiBudgetNoteTimeout(UINT32 Path) {
  PathLatency* Latency = PathOf(Path);
  if (Latency == nullptr) return;
  Latency->Restart = TRUE;
  if (gBudget.Enforced) Latency->Silent = TRUE;
}

VOID SmiBudgetNotePeerAnswers(UINT32 Path) {
  PathLatency* Latency = PathOf(Path);
  if (Latency != nullptr) Latency->Silent = FALSE;
}

BOOLEAN SmiBudgetPeerSilent(UINT32 Path) {
  const PathLatency* Latency = PathOf(Path);
  return gBudget.Enforced && Latency != nullptr && Latency->Silent;
}

VOID SmiBudgetProbing(BOOLEAN Probing) { gBudget.Probing = Probing; }

BOOLEAN SmiBudgetProbeRunning(VOID) { return gBudget.Probing; }

VOID ResetSmiBudgetState(VOID) { ZeroInstance(&gBudget); }
