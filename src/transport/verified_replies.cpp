// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/verified_replies.h"

#include "platform/base_lib.h"
#include "transport/file_messages.h"

namespace {

// The head of a reply's AuthCode: an authentication code, so as unforgeable as a code of this length.
constexpr UINT32 kKeptCodeBytes = 16;
// The replies to the last 256 queued messages: older ones make room for newer ones, and a reply older
// than that, which the verifier no longer vouches for, is refused as one that does not verify.
constexpr UINT32 kKeptReplies = 256;

struct KeptReply {
  UINT32 Length;  // 0: an empty slot
  UINT8 Command;
  UINT8 Code[kKeptCodeBytes];
};

struct VerifiedRepliesState {
  KeptReply Replies[kKeptReplies];
  UINT32 Next;  // the slot the next reply takes
};

VerifiedRepliesState gVerified = {};

BOOLEAN HasCode(UINT32 Length) { return Length > offsetof(FileMessage, Command); }

}  // namespace

VOID NoteVerifiedReply(const VOID* Reply, UINT32 Length) {
  if (Reply == nullptr || !HasCode(Length)) return;
  const UINT8* Bytes = static_cast<const UINT8*>(Reply);
  KeptReply& Slot = gVerified.Replies[gVerified.Next];
  Slot.Length = Length;
  Slot.Command = Bytes[offsetof(FileMessage, Command)];
  CopyMem(Slot.Code, Bytes, kKeptCodeBytes);
  gVerified.Next = (gVerified.Next + 1) % kKeptReplies;
}

BOOLEAN ReplyVerifiedBefore(const VOID* Reply, UINT32 Length) {
  if (Reply == nullptr || !HasCode(Length)) return FALSE;
  const UINT8* Bytes = static_cast<const UINT8*>(Reply);
  for (const KeptReply& Slot : gVerified.Replies) {
    if (Slot.Length == Length && Slot.Command == Bytes[offsetof(FileMessage, Command)] &&
        CompareMem(Slot.Code, Bytes, kKeptCodeBytes) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID ResetVerifiedRepliesState(VOID) { ZeroInstance(&gVerified); }
