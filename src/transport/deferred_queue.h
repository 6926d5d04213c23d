// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's deferred write queue as its two consumers share it, the agent and the periodic flush
// that sends the queue one message per tick.
#pragma once

#include "platform/pi_protocols.h"
#include "platform/uefi_types.h"
#include "transport/queue_ring.h"

constexpr UINT64 kQueueCapacity = 1375405;

extern DeferredQueue gDeferredQueue;

// Empties the ring. For the driver's queue it also ends what the agent was handed out, and tells a
// running flush that the queue was taken from under it.
[[nodiscard]] EFI_STATUS QueueReset(DeferredQueue* Queue);
// Removes the first Count messages, Bytes long with their alignment, and moves the rest down to
// offset 0; the bytes freed at the end are zeroed, as a reset leaves them. What the agent was handed
// out of the driver's queue moves down with the rest.
[[nodiscard]] EFI_STATUS QueueDropFront(DeferredQueue* Queue, UINT64 Bytes, UINT64 Count);
// The agent's READ_QUEUE handed out everything queued now. Its RESET_QUEUE then removes just that
// (QueueResetRead), and keeps what is appended in between.
VOID QueueMarkRead(const DeferredQueue* Queue);
// RESET_QUEUE: removes what the last READ_QUEUE handed out and is still queued; with no READ_QUEUE
// since the last reset, empties the queue.
[[nodiscard]] EFI_STATUS QueueResetRead(DeferredQueue* Queue);
// Whether a READ_QUEUE has handed the queue out since the last reset.
[[nodiscard]] BOOLEAN QueueHandedOut(VOID);

// Start-up: locates the periodic-timer dispatcher, registers for VariableClientProtocol (the
// end-of-flush report) and chooses the flush interval. Statuses are not examined by start-up.
VOID FlushSetup(VOID);
[[nodiscard]] EFI_STATUS ChooseFlushInterval(VOID);
[[nodiscard]] EFI_STATUS StartFlush(UINT8* FirstMessage, UINT64 QueueCapacity, UINT8* ReplyBuffer,
                                    UINT64 ReplyBufferSize, UINT64 MessageTotal);
EFI_STATUS EFIAPI FlushTick(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize);
// Sends one queued message through the reply accounting, its reply owed to the flush. EFI_NOT_READY,
// nothing sent, while a reply of its code is still owed to someone else.
[[nodiscard]] EFI_STATUS SendQueuedMessage(UINT8* Message, UINT32* SentLength, UINT32* ReplyCapacity);
// Whether the flush is registered with the periodic timer.
[[nodiscard]] BOOLEAN FlushRunning(VOID);

// Returns the queue and the flush to their load-time state.
VOID ResetDeferredQueueState(VOID);
