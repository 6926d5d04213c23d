#include "transport/verified_replies.h"

#include "platform/base_lib.h"
#include "transport/file_messages.h"

namespace {

// The AuthCode and the header of a read reply; a write reply is shorter and kept whole.
constexpr UINT32 kKeptBytes = kReadReplyHeaderSize;
// More than an agent hands back in one retry of a transfer; older entries make room for newer ones.
constexpr UINT32 kKeptReplies = 32;

struct KeptReply {
  UINT32 Length;  // 0: an empty slot
  UINT8 Bytes[kKeptBytes];
};

struct VerifiedRepliesState {
  KeptReply Replies[kKeptReplies];
  UINT32 Next;  // the slot the next reply takes
};

VerifiedRepliesState gVerified = {};

UINT32 KeptLength(UINT32 Length) { return Length < kKeptBytes ? Length : kKeptBytes; }

}  // namespace

VOID NoteVerifiedReply(const VOID* Reply, UINT32 Length) {
  if (Reply == nullptr || Length == 0) return;
  KeptReply& Slot = gVerified.Replies[gVerified.Next];
  ZeroMem(&Slot, sizeof(Slot));
  Slot.Length = Length;
  CopyMem(Slot.Bytes, Reply, KeptLength(Length));
  gVerified.Next = (gVerified.Next + 1) % kKeptReplies;
}

BOOLEAN ReplyVerifiedBefore(const VOID* Reply, UINT32 Length) {
  if (Reply == nullptr || Length == 0) return FALSE;
  for (const KeptReply& Slot : gVerified.Replies) {
    if (Slot.Length == Length && CompareMem(Slot.Bytes, Reply, KeptLength(Length)) == 0) return TRUE;
  }
  return FALSE;
}

VOID ResetVerifiedRepliesState(VOID) { ZeroMem(&gVerified, sizeof(gVerified)); }
