// SPDX-License-Identifier: BSD-2-Clause-Patent
// The replies the coprocessor owes the driver on the signed path, and who takes each of them.
//
// The messaging protocol hands replies back in the order the coprocessor received their messages,
// and a reply is sure to name its request only by the command code in bits 1..7 of its byte 32: a
// peer may echo the request's AuthWord at offsets 33..36, but is not promised to. So every message
// sent is entered here with the code its reply will carry, and while the peer has not shown that it
// echoes, a message goes out only while no reply of its code is owed. A reply is then matched to its
// message by code alone, and a reply that comes for a later message proves every earlier one's lost,
// since it would have come first. Once a genuine reply has carried its request's AuthWord, replies
// are matched by AuthWord and a reply still owed no longer holds back the next message of its code.
// A reply owed by an exchange that gave up is taken off the link and dropped when it comes; the
// periodic flush's reply is held for the flush by whichever operation takes it off the link.
#pragma once

#include "platform/uefi_types.h"
#include "transport/mailbox.h"
#include "transport/outside_services.h"

enum class ReplyOwner : UINT8 {
  Nobody,  // its exchange gave up: dropped when it comes
  Caller,  // the operation that is waiting for it now
  Flush,   // the periodic flush, which looks for it on its next tick
};

// How long an exchange waits for its reply: the mailbox's own bound for a blocking wait.
constexpr UINT64 kReplyWaitMicroseconds = UINT64{kBlockingPollBudget} * kPollDelayMicroseconds;
// How long a new exchange waits for a reply of its code that an earlier one still owes.
constexpr UINT64 kOwedReplyWaitMicroseconds = 1000000;

// Waits up to WaitMicroseconds while a reply with this command code is owed, taking every reply that
// comes off the link meanwhile. EFI_NOT_READY when it is still owed: nothing may be sent then.
[[nodiscard]] EFI_STATUS ReplyStreamMakeRoom(CoprocMessagingProtocol* Messaging, UINT8 Code,
                                             UINT64 WaitMicroseconds);
// Sends one signed message whose reply carries Code and enters that reply, with the message's
// AuthWord, as owed to Owner. EFI_NOT_READY, nothing sent, while a reply of that code holds it back.
[[nodiscard]] EFI_STATUS ReplyStreamSend(CoprocMessagingProtocol* Messaging, const VOID* Message, UINT32 Length,
                                         UINT8 Code, ReplyOwner Owner);
// Waits up to WaitMicroseconds for the caller's reply of this code. Length holds the room of Buffer
// on input and the reply's length on output; no more than the room is copied. EFI_TIMEOUT when it
// has not come: the reply stays owed, to nobody.
[[nodiscard]] EFI_STATUS ReplyStreamAwait(CoprocMessagingProtocol* Messaging, UINT8 Code, VOID* Buffer,
                                          UINT32* Length, UINT64 WaitMicroseconds);
// The caller could not take the reply it was given as its own (it did not verify, or it answers
// another request): its own may still come, so it is owed again, to nobody.
VOID ReplyStreamOweAgain(UINT8 Code, UINT32 AuthWord);
// A genuine reply carried its request's AuthWord: the peer echoes them.
VOID ReplyStreamNoteEcho(VOID);
// The flush's reply, waiting up to WaitMicroseconds for it (0: a look without waiting): EFI_SUCCESS
// with the reply copied as for ReplyStreamAwait, EFI_TIMEOUT while it is not there, EFI_NOT_FOUND
// when it will not come (a later message's reply came first) or none is owed to the flush.
[[nodiscard]] EFI_STATUS ReplyStreamCollectFlushReply(CoprocMessagingProtocol* Messaging, VOID* Buffer,
                                                      UINT32* Length, UINT64 WaitMicroseconds);
// The flush no longer waits for its reply: when it comes, it is dropped.
VOID ReplyStreamAbandonFlushReply(VOID);
// Whether a reply of this code is owed, and so holds a message of the code back.
[[nodiscard]] BOOLEAN ReplyStreamHoldsBack(UINT8 Code);
// A call found the reply of this code still missing after its wait. TRUE when an earlier call had
// already found it missing.
[[nodiscard]] BOOLEAN ReplyStreamNoteMiss(UINT8 Code);
// Replies owed now, to anyone.
[[nodiscard]] UINT32 ReplyStreamOwedCount(VOID);
// Caps every wait for a reply at Microseconds until it is called again with 0 (no cap): a caller
// with a deadline of its own (the drain before SMRAM is lost) keeps each wait within it.
VOID ReplyStreamLimitWaits(UINT64 Microseconds);

VOID ResetReplyStreamState(VOID);
