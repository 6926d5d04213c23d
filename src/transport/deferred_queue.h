// The deferred write queue in SMRAM, and the periodic flush that sends it one message per tick.
#pragma once

#include "platform/pi_protocols.h"
#include "platform/uefi_types.h"

// One ring of signed file messages, each at a multiple of 4 from offset 0. A consumer reads from 0 and
// then removes what it delivered from the front, moving what was appended since down to offset 0; so
// Tail stays 0 and messages never wrap.
struct DeferredQueue {
  UINT64 Head;
  UINT64 Tail;
  UINT64 Capacity;
  UINT64 Count;
  UINT8* Buffer;
};

constexpr UINT64 kQueueCapacity = 1375405;
constexpr UINT8 kQueueAlignment = 4;

extern DeferredQueue gDeferredQueue;

[[nodiscard]] UINT64 QueueFreeSpace(const DeferredQueue* Queue);
[[nodiscard]] EFI_STATUS QueueAppend(DeferredQueue* Queue, const VOID* Message, UINT64 Length, UINT8 Alignment);
[[nodiscard]] EFI_STATUS QueueReset(DeferredQueue* Queue);
// Removes the first Count messages, Bytes long with their alignment, and moves the rest down to
// offset 0; the bytes freed at the end are zeroed, as a reset leaves them.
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
