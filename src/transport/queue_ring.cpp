// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/queue_ring.h"

#include "platform/base_lib.h"

UINT64 QueueFreeSpace(const DeferredQueue* Queue) {
  if (Queue == nullptr) return 0;
  if (Queue->Head < Queue->Tail) return Queue->Tail - Queue->Head;
  // Head never passes Tail + Capacity; a queue that says otherwise has no room.
  if (Queue->Head - Queue->Tail >= Queue->Capacity) return 0;
  return Queue->Tail + Queue->Capacity - Queue->Head;
}

EFI_STATUS QueueAppend(DeferredQueue* Queue, const VOID* Message, UINT64 Length, UINT8 Alignment) {
  if (Queue == nullptr || Queue->Buffer == nullptr || Message == nullptr) return EFI_INVALID_PARAMETER;
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0) return EFI_INVALID_PARAMETER;
  if (Length == 0) return EFI_SUCCESS;
  // Rounding comes before the space check so that the padding counts as used; Head keeps it even
  // when the append is refused.
  Queue->Head = QueueAlignUp(Queue->Head, Alignment);
  // Never fill the ring to its last byte, so that Head never reaches Tail.
  if (Length >= QueueFreeSpace(Queue)) return EFI_OUT_OF_RESOURCES;

  // With Tail at 0 the check above leaves Length below ToEnd, so the second copy moves nothing.
  const UINT64 ToEnd = Queue->Capacity - Queue->Head;
  const UINT64 First = Length < ToEnd ? Length : ToEnd;
  CopyMem(Queue->Buffer + Queue->Head, Message, First);
  CopyMem(Queue->Buffer, static_cast<const UINT8*>(Message) + First, Length - First);
  Queue->Count += 1;
  Queue->Head = Length < ToEnd ? Queue->Head + Length : Queue->Head + Length - Queue->Capacity;
  return EFI_SUCCESS;
}

EFI_STATUS QueueEmptyRing(DeferredQueue* Queue) {
  if (Queue == nullptr || Queue->Buffer == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(Queue->Buffer, Queue->Capacity);
  Queue->Head = 0;
  Queue->Tail = 0;
  Queue->Count = 0;
  return EFI_SUCCESS;
}

EFI_STATUS QueueRemoveFront(DeferredQueue* Queue, UINT64 Bytes, UINT64 Count, UINT64* Removed) {
  if (Queue == nullptr || Queue->Buffer == nullptr || Removed == nullptr) return EFI_INVALID_PARAMETER;
  // The last message's aligned length can pass Head: one 70-byte message leaves Head at 70 while
  // its aligned length is 72, so 70 is dropped.
  const UINT64 Dropped = Bytes < Queue->Head ? Bytes : Queue->Head;
  const UINT64 Kept = Queue->Head - Dropped;
  // The ranges overlap when Kept exceeds Dropped, so this relies on CopyMem handling overlap.
  CopyMem(Queue->Buffer, Queue->Buffer + Dropped, Kept);
  ZeroMem(Queue->Buffer + Kept, Dropped);
  Queue->Head = Kept;
  Queue->Count -= Count < Queue->Count ? Count : Queue->Count;
  *Removed = Dropped;
  return EFI_SUCCESS;
}
