// The coprocessor replies verified lately, on any path (an exchange, the flush, the agent's
// SUBMIT_REPLY). A verifier need not vouch for a reply twice, and an agent may hand back a reply to
// a message that is already done (one it delivered again, or one it submits again): such a reply,
// byte for byte one verified before, is a duplicate, told apart from one that does not verify.
#pragma once

#include "platform/uefi_types.h"

// A reply that verified, Length bytes long.
VOID NoteVerifiedReply(const VOID* Reply, UINT32 Length);
// Whether a reply of this length with these bytes verified before. Its AuthCode, which covers the
// whole reply, and the header behind it are compared; a copy with other data behind an AuthCode that
// verified is still taken for that reply, which is harmless: a duplicate changes nothing.
[[nodiscard]] BOOLEAN ReplyVerifiedBefore(const VOID* Reply, UINT32 Length);

VOID ResetVerifiedRepliesState(VOID);
