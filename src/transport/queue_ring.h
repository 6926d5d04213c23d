// SPDX-License-Identifier: BSD-2-Clause-Patent
// The ring of the deferred queue: messages appended at multiples of an alignment, and removed from the
// front by its consumers. The ring holds bytes and counts appends; what the bytes say and who
// consumes them is not its business.
#pragma once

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

constexpr UINT8 kQueueAlignment = 4;

// Value rounded up to a multiple of Alignment, a power of two.
constexpr UINT64 QueueAlignUp(UINT64 Value, UINT64 Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

[[nodiscard]] UINT64 QueueFreeSpace(const DeferredQueue* Queue);
[[nodiscard]] EFI_STATUS QueueAppend(DeferredQueue* Queue, const VOID* Message, UINT64 Length, UINT8 Alignment);
// Zeroes all Capacity bytes and empties the ring.
[[nodiscard]] EFI_STATUS QueueEmptyRing(DeferredQueue* Queue);
// Removes the first Count messages, Bytes long with their alignment, and moves the rest down to
// offset 0; the bytes freed at the end are zeroed, as emptying leaves them. Removed gets the bytes
// taken off, never more than the ring holds.
[[nodiscard]] EFI_STATUS QueueRemoveFront(DeferredQueue* Queue, UINT64 Bytes, UINT64 Count, UINT64* Removed);
