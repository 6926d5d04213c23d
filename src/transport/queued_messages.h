// SPDX-License-Identifier: BSD-2-Clause-Patent
// The signed messages in the deferred queue, walked as the agent walks them: back to back from
// offset 0, each at a multiple of 4, each as long as its own Command and Length say.
#pragma once

#include "platform/uefi_types.h"
#include "transport/file_messages.h"
#include "transport/queue_ring.h"

// The length of the queued message at Message, from its own Command byte and Length, and the room
// its reply needs. EFI_DEVICE_ERROR for a command other than READ and WRITE, EFI_BAD_BUFFER_SIZE when
// the message does not lie wholly within the Available bytes from Message.
[[nodiscard]] EFI_STATUS QueuedMessageLength(const UINT8* Message, UINT64 Available, UINT32* Length,
                                             UINT32* ReplyCapacity);

// Whether a message's FileName field names exactly this file.
[[nodiscard]] BOOLEAN MessageNamesFile(const FileMessage* Message, const CHAR8* FileName);

// Walks the queue's messages from the one at Offset, the Index-th, calling Visit(Index, Message) on
// each until it returns TRUE. TRUE when Visit stopped the walk, and also when the queue does not walk
// cleanly from there (a message that runs past Head or has no length of its own): its callers then
// refuse, or carry everything, rather than overtake a queued write.
template <typename Visitor>
[[nodiscard]] BOOLEAN QueueWalk(const DeferredQueue* Queue, UINT64 Offset, UINT64 Index, Visitor Visit) {
  if (Queue == nullptr || Queue->Buffer == nullptr) return FALSE;
  for (; Index < Queue->Count; ++Index) {
    if (Offset >= Queue->Head) return TRUE;
    UINT32 Length = 0;
    UINT32 ReplyCapacity = 0;
    if (EFI_ERROR(QueuedMessageLength(Queue->Buffer + Offset, Queue->Head - Offset, &Length, &ReplyCapacity))) {
      return TRUE;
    }
    if (Visit(Index, reinterpret_cast<const FileMessage*>(Queue->Buffer + Offset))) return TRUE;
    Offset = QueueAlignUp(Offset + Length, kQueueAlignment);
  }
  return FALSE;
}
