// SPDX-License-Identifier: BSD-2-Clause-Patent
// Signed file messages: the protocol path, the queued messages and the notice message.
#pragma once

#include "platform/uefi_types.h"
#include "transport/file_messages.h"
#include "transport/outside_services.h"
#include "transport/queue_ring.h"

// A file the coprocessor has just answered for, on either path: what a size question to learn an
// owed reply lost asks of (SignedPathReady).
VOID NoteAnsweredFile(const CHAR8* FileName);
// The file the coprocessor last answered for, or null.
[[nodiscard]] const CHAR8* AnsweredFileName(VOID);
// Once a wait on the signed path ran out under the SMI budget: a probe, within a small share of the
// budget, shows whether the peer answers again. EFI_TIMEOUT while it stays silent; EFI_SUCCESS else.
[[nodiscard]] EFI_STATUS SignedPeerAnswers(CoprocMessagingProtocol* Messaging);

[[nodiscard]] EFI_STATUS SignedGetFileSize(const CHAR8* FileName, UINT64* Size, CoprocMessagingProtocol* Messaging);
// Destination holds DestinationSize bytes (by default the whole count): reply data past them is
// counted in *ByteCount but not copied.
[[nodiscard]] EFI_STATUS SignedReadFile(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination,
                                        UINT64* ByteCount, CoprocMessagingProtocol* Messaging,
                                        UINT64 DestinationSize = ~UINT64{0});
[[nodiscard]] EFI_STATUS SignedWriteFile(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data,
                                         UINT64 ByteCount, BOOLEAN Truncate, CoprocMessagingProtocol* Messaging);
// One queued message, Length bytes as it was signed, sent as an exchange of the protocol path: its
// reply awaited and checked as any exchange's. A read's data is not used. HandedOut: the agent was
// handed the message and may have delivered it already; a reply the driver has seen verified before
// (the agent's, the verifier vouching for a reply only once) then counts as this one's.
[[nodiscard]] EFI_STATUS SignedSendQueued(const UINT8* Message, UINT32 Length, CoprocMessagingProtocol* Messaging,
                                          BOOLEAN HandedOut);
// Whether a request of this code can go out on the protocol path now: a reply of its code that an
// earlier exchange still owes is waited for (briefly). The first call that finds it still missing
// fails with EFI_NOT_READY and sends nothing; a later one asks the coprocessor something with no
// effect of a file it has answered for before (its size, a read or a write of no bytes), of a code no
// reply is owed for, whose reply, coming behind every earlier one, proves those lost.
[[nodiscard]] EFI_STATUS SignedPathReady(CoprocMessagingProtocol* Messaging, UINT8 Code);
// Checks a reply taken for the request of this code and AuthWord: no longer than Room, of the shape
// the request asks for (HasShape, tested by the caller), genuine, and not naming another request.
// Offsets 33..36 are compared only when the peer filled them in: a peer need not echo the AuthWord.
// A reply that fails and does not carry the request's AuthWord may answer another request, so the
// request's own reply is owed still.
// DuplicateCounts: a reply verified before is taken as genuine (see SignedSendQueued).
[[nodiscard]] EFI_STATUS CheckReply(UINT8 Code, const VOID* Reply, UINT32 Length, UINT32 Room, UINT32 AuthWord,
                                    BOOLEAN HasShape, BOOLEAN DuplicateCounts = FALSE);
[[nodiscard]] EFI_STATUS QueueReadRequests(const CHAR8* FileName, UINT32 FileOffset, UINT64 ByteCount,
                                           DeferredQueue* Queue);
[[nodiscard]] EFI_STATUS QueueWriteMessages(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data,
                                            UINT64 ByteCount, BOOLEAN Truncate, DeferredQueue* Queue);
[[nodiscard]] EFI_STATUS PrepareNotice(NoticeMessage* Notice);

VOID ResetSignedMessagesState(VOID);
