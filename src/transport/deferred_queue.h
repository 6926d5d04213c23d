// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's deferred write queue as its consumers share it: the agent, the periodic flush that
// sends the queue one message per tick, and the driver itself, which carries the front of the queue
// on the immediate path when a write that may not wait is behind it, when a reset would cut a request
// in two, and before SMRAM is lost.
#pragma once

#include "platform/pi_protocols.h"
#include "platform/uefi_types.h"
#include "transport/queue_ring.h"

constexpr UINT64 kQueueCapacity = 1375405;

extern DeferredQueue gDeferredQueue;

// Empties the driver's queue: its ring, what the agent was handed out and what was delivered, and
// tells a running flush that the queue was taken from under it.
[[nodiscard]] EFI_STATUS QueueReset(VOID);
// The last message appended to the driver's queue ends a write request. The write engine says so
// after every deferred request, so that a consumer can tell where a request it has started ends.
VOID QueueEndRequest(VOID);
// The first message of the driver's queue that is not delivered yet: its offset and its index. The
// messages before it were delivered by the running flush and leave the queue when it ends.
VOID QueueUndelivered(UINT64* Offset, UINT64* Index);

// READ_QUEUE, before the queue is copied out: what was delivered leaves the queue first, so that the
// agent is handed only what is still to go. Its RESET_QUEUE then removes just what it was handed
// (QueueResetRead), and keeps what is appended in between.
VOID QueueMarkRead(VOID);
// RESET_QUEUE: removes what the last READ_QUEUE handed out and is still queued; with no READ_QUEUE
// since the last reset, empties the queue, once a request of which some messages have landed is
// carried to its end (EFI_NOT_READY, nothing removed, when that cannot be done now).
[[nodiscard]] EFI_STATUS QueueResetRead(VOID);
// Whether a READ_QUEUE has handed the queue out since the last reset.
[[nodiscard]] BOOLEAN QueueHandedOut(VOID);
// SUBMIT_REPLY, once the reply verified: a reply to the first handed-out message not known to have
// landed (of its command, and with its AuthWord where the peer echoes it) says that message landed.
// The agent delivers what it read in order, so the replies it hands back mark a front that landed.
VOID QueueNoteAgentReply(const VOID* Reply, UINT32 Length);

// Carries the front of the driver's queue, through message LastMessage, on the immediate path, each
// message's reply awaited (the reply the flush waits for first), and removes what was delivered.
// EFI_NOT_READY when the agent holds the queue, or when a message could not be carried now; what was
// delivered by then is removed all the same.
[[nodiscard]] EFI_STATUS QueueCarryThrough(UINT64 LastMessage);
// S4 or S5 entry: SMRAM and the queue are about to be lost. Carries the whole queue on the immediate
// path within a bounded time, whoever holds it, and ends a running flush.
[[nodiscard]] EFI_STATUS QueueDrainBeforeSmramLoss(VOID);

// Start-up: locates the periodic-timer dispatcher, registers for VariableClientProtocol (the
// end-of-flush report) and chooses the flush interval. Statuses are not examined by start-up.
VOID FlushSetup(VOID);
[[nodiscard]] EFI_STATUS ChooseFlushInterval(VOID);
// FirstMessage must be the start of the driver's queue: the flush carries that queue.
[[nodiscard]] EFI_STATUS StartFlush(UINT8* FirstMessage, UINT64 QueueCapacity, UINT8* ReplyBuffer,
                                    UINT64 ReplyBufferSize, UINT64 MessageTotal);
// A write's flush request: the flush over everything queued now, or, when it cannot start, the end
// of it reported at once with the reason. So every flush request is answered by a FlushComplete.
[[nodiscard]] EFI_STATUS RequestFlush(UINT8* ReplyBuffer, UINT64 ReplyBufferSize);
[[nodiscard]] EFI_STATUS EFIAPI FlushTick(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                          UINTN* CommBufferSize);
// Whether the flush is registered with the periodic timer.
[[nodiscard]] BOOLEAN FlushRunning(VOID);

// Returns the queue and the flush to their load-time state.
VOID ResetDeferredQueueState(VOID);
