// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI budget: once the operating system can run, no single SMI waits on the coprocessor longer
// than this, so that a slow or silent coprocessor cannot stall every processor of a running system
// for the tens of seconds each exchange may otherwise wait. Before that point a firmware boot may
// wait for a coprocessor that is slow to come up, and each exchange keeps its own bound.
//
// The budget learns how long the coprocessor takes to answer on each path from the replies it takes,
// so that an operation whose messages the rest of the budget cannot cover is refused before it
// changes anything (EFI_TIMEOUT), and every wait is cut to what is left of the budget. After a wait
// that ran out, the peer counts as silent: calls fail fast until a cheap exchange shows it answers.
#pragma once

#include "platform/uefi_types.h"

// The platform setting: token 0x10000228 of the store token space (977C97C1-...), the budget in
// microseconds; 0, or a token the platform does not set, takes the image's build-time default.
constexpr UINTN kSmiBudgetToken = 0x10000228;
// One second: a busy operating system survives an SMI of that length (its watchdogs and the
// scheduler's stall detectors allow many seconds), and it covers hundreds of exchanges with a
// coprocessor that answers in a millisecond, so no ordinary operation is refused.
#ifndef COPROCVAR_SMI_BUDGET_MICROSECONDS
#define COPROCVAR_SMI_BUDGET_MICROSECONDS 1000000
#endif
constexpr UINT64 kDefaultSmiBudgetMicroseconds = COPROCVAR_SMI_BUDGET_MICROSECONDS;
static_assert(kDefaultSmiBudgetMicroseconds > 0, "a budget of some time");

// The paths whose latency is learnt, numbered as file_ops numbers them.
constexpr UINT32 kBudgetPathMailbox = 0;
constexpr UINT32 kBudgetPathSigned = 1;
constexpr UINT32 kBudgetPathCount = 2;

// Start-up: the setting as the front end read it from the configuration (0: the default).
VOID SmiBudgetSetup(UINT32 ConfiguredMicroseconds);
// From End of DXE on, the budget holds for every SMI.
VOID SmiBudgetEnforce(VOID);
[[nodiscard]] BOOLEAN SmiBudgetEnforced(VOID);

// An SMI starts and ends: the driver's entry points open a window around their work. Windows nest;
// the outermost one times the SMI.
VOID SmiBudgetBegin(VOID);
VOID SmiBudgetEnd(VOID);
struct SmiBudgetWindow {
  SmiBudgetWindow() { SmiBudgetBegin(); }
  ~SmiBudgetWindow() { SmiBudgetEnd(); }
  SmiBudgetWindow(const SmiBudgetWindow&) = delete;
  SmiBudgetWindow& operator=(const SmiBudgetWindow&) = delete;
};

// A wait of WaitMicroseconds, cut to what is left of the budget (or of a probe's share of it).
[[nodiscard]] UINT64 SmiBudgetCapWait(UINT64 WaitMicroseconds);
// Whether Messages exchanges on Path fit in what is left of the budget at the latency learnt for the
// path: EFI_SUCCESS, or EFI_TIMEOUT with nothing done. Always EFI_SUCCESS before the budget holds.
[[nodiscard]] EFI_STATUS SmiBudgetCovers(UINT32 Path, UINT64 Messages);

// The time-stamp counter's rate, once the delay has measured it: until then no time counts.
VOID SmiBudgetClockRate(UINT64 TscTicksPerMs);
// A timestamp, for timing one exchange, and the microseconds since one.
[[nodiscard]] UINT64 SmiBudgetNow(VOID);
[[nodiscard]] UINT64 SmiBudgetSince(UINT64 Start);
// An exchange on Path took its reply after Microseconds.
VOID SmiBudgetNoteReply(UINT32 Path, UINT64 Microseconds);
// An exchange on Path gave up without its reply: once the budget holds, the peer counts as silent on
// that path, and its estimate starts afresh with the next reply.
VOID SmiBudgetNoteTimeout(UINT32 Path);
// Something came back on Path (a reply no one waits for any more, say): the peer answers again.
VOID SmiBudgetNotePeerAnswers(UINT32 Path);
[[nodiscard]] BOOLEAN SmiBudgetPeerSilent(UINT32 Path);
// An operation refused on the estimate takes no reply that could lower it, so one slow reply would
// refuse every later one: once an SMI the path is asked to be probed (as if silent), and the probe's
// reply starts its estimate afresh. FALSE when this SMI had its probe, or the budget does not hold.
[[nodiscard]] BOOLEAN SmiBudgetRelearn(UINT32 Path);
// While a probe runs its waits get only this share of the budget: a silent peer costs a call little.
constexpr UINT64 kProbeBudgetShare = 8;
VOID SmiBudgetProbing(BOOLEAN Probing);
[[nodiscard]] BOOLEAN SmiBudgetProbeRunning(VOID);

VOID ResetSmiBudgetState(VOID);
