// SPDX-License-Identifier: BSD-2-Clause-Patent
// The replies to queued messages verified lately, by the flush, the driver's own carrying or the
// agent's SUBMIT_REPLY: only a queued message is ever sent twice. A verifier need not vouch for a
// reply twice, and an agent may hand back a reply to a message that is already done (one it delivered
// again, or one it submits again): such a reply, one verified before, is a duplicate, told apart from
// one that does not verify.
#pragma once

#include "platform/uefi_types.h"

// A reply that verified, Length bytes long.
VOID NoteVerifiedReply(const VOID* Reply, UINT32 Length);
// Whether a reply of this length, command and AuthCode verified before. The AuthCode covers the whole
// reply: other bytes behind one that verified make a reply that is taken for that one, which is
// harmless, since a duplicate changes nothing.
[[nodiscard]] BOOLEAN ReplyVerifiedBefore(const VOID* Reply, UINT32 Length);

VOID ResetVerifiedRepliesState(VOID);
