// The deferred write queue in SMRAM, and the periodic flush that sends it one message per tick.
#pragma once

#include "platform/pi_protocols.h"
#include "platform/uefi_types.h"

// One ring of signed file messages, each at a multiple of 4 from offset 0. Consumers read from 0 and
// then reset the whole ring, so Tail stays 0 and messages never wrap.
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
// The length of the queued message at Message, from its own Command byte and Length, and the room
// its reply needs. EFI_DEVICE_ERROR for a command other than READ and WRITE, EFI_BAD_BUFFER_SIZE when
// the message does not lie wholly within the Available bytes from Message.
[[nodiscard]] EFI_STATUS QueuedMessageLength(const UINT8* Message, UINT64 Available, UINT32* Length,
                                             UINT32* ReplyCapacity);

// Start-up: locates the periodic-timer dispatcher, registers for VariableClientProtocol (the
// end-of-flush report) and chooses the flush interval. Statuses are not examined by start-up.
VOID FlushSetup(VOID);
[[nodiscard]] EFI_STATUS ChooseFlushInterval(VOID);
[[nodiscard]] EFI_STATUS StartFlush(UINT8* FirstMessage, UINT64 QueueCapacity, UINT8* ReplyBuffer,
                                    UINT64 ReplyBufferSize, UINT64 MessageTotal);
EFI_STATUS EFIAPI FlushTick(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize);
[[nodiscard]] EFI_STATUS SendQueuedMessage(UINT8* Message, UINT32* SentLength, UINT32* ReplyCapacity);

// Returns the queue and the flush to their load-time state.
VOID ResetDeferredQueueState(VOID);
