// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/signed_messages.h"

#include "platform/base_lib.h"
#include "transport/coprocessor_mode.h"
#include "transport/queued_messages.h"
#include "transport/reply_stream.h"
#include "transport/smi_budget.h"
#include "transport/verified_replies.h"

namespace {

// Every message of the protocol path and of the queue is built here; a reply on the protocol path
// lands here too and overwrites its request.
struct SignedMessagesState {
  UINT8 MessageBuffer[kMessageBufferSize];
  CHAR8 AnsweredFile[kFileNameField];  // a file the coprocessor has answered for: what a probe asks of
};

SignedMessagesState gSigned = {};

constexpr UINT64 kFileOffsetLimit = 0x100000000ull;

FileMessage* Message() { return reinterpret_cast<FileMessage*>(gSigned.MessageBuffer); }

[[nodiscard]] BOOLEAN NameFits(const CHAR8* FileName) {
  return AsciiStrnLen(FileName, kFileNameField) < kFileNameField;
}

// FileOffset is 32 bits wide: a span that would pass 4 GiB cannot be addressed, so it is refused
// rather than wrapped onto the start of the file.
[[nodiscard]] BOOLEAN SpanFits(UINT32 FileOffset, UINT64 ByteCount) {
  return ByteCount <= kFileOffsetLimit - FileOffset;
}

// Zeroes the message buffer and fills the header of one request; the caller adds the operands.
VOID BuildMessage(UINT8 Code, const CHAR8* FileName, UINT32 FileOffset, UINT16 Length) {
  ZeroMem(gSigned.MessageBuffer, sizeof(gSigned.MessageBuffer));
  FileMessage* Request = Message();
  Request->Command = CommandByte(Code);
  CopyMem(Request->FileName, FileName, AsciiStrnLen(FileName, kFileNameField));
  Request->FileOffset = FileOffset;
  Request->Length = Length;
}

[[nodiscard]] EFI_STATUS Sign(VOID* Buffer, UINT32 HeaderLength, UINT32 DataLength) {
  if (gOutsideServices.MessageAuth == nullptr) return EFI_PROTOCOL_ERROR;
  return gOutsideServices.MessageAuth->SignMessage(Buffer, HeaderLength, DataLength);
}

// A reply of this length that the verifier does not vouch for is a security violation; a verifier
// that cannot check reports its own error.
[[nodiscard]] EFI_STATUS Verify(const VOID* Reply, UINT32 Length) {
  if (gOutsideServices.MessageAuth == nullptr) return EFI_PROTOCOL_ERROR;
  BOOLEAN Verified = FALSE;
  RETURN_IF_ERROR(gOutsideServices.MessageAuth->VerifyMessage(Reply, Length, &Verified));
  return Verified ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// The AuthWord that signing gave the request now in the message buffer; read before the request
// goes out, since its reply overwrites it.
[[nodiscard]] UINT32 RequestAuthWord() { return MessageAuthWord(gSigned.MessageBuffer); }

// One exchange of the protocol path: the request signed in the message buffer goes out, and its
// reply, waited for within the bound, replaces it there. HasShape tells whether a reply of the
// length given has the shape the request asks for.
// Its time from sending to the reply teaches the SMI budget the signed path's latency.
template <typename ShapeCheck>
[[nodiscard]] EFI_STATUS Exchange(CoprocMessagingProtocol* Messaging, UINT8 Code, UINT32 Length, UINT32 Room,
                                  ShapeCheck&& HasShape, BOOLEAN DuplicateCounts = FALSE) {
  const UINT32 AuthWord = RequestAuthWord();
  CHAR8 FileName[kFileNameField];
  CopyMem(FileName, Message()->FileName, sizeof(FileName));
  FileName[kFileNameField - 1] = 0;
  const UINT64 Start = SmiBudgetNow();
  RETURN_IF_ERROR(ReplyStreamSend(Messaging, gSigned.MessageBuffer, Length, Code, ReplyOwner::Caller));
  UINT32 Received = Room;
  const EFI_STATUS Awaited =
      ReplyStreamAwait(Messaging, Code, gSigned.MessageBuffer, &Received, kReplyWaitMicroseconds);
  const UINT64 Took = SmiBudgetSince(Start);
  if (Awaited == EFI_TIMEOUT) SmiBudgetNoteTimeout(kBudgetPathSigned);
  RETURN_IF_ERROR(Awaited);
  SmiBudgetNoteReply(kBudgetPathSigned, Took);
  RETURN_IF_ERROR(CheckReply(Code, gSigned.MessageBuffer, Received, Room, AuthWord,
                             Received <= Room && HasShape(Received), DuplicateCounts));
  NoteAnsweredFile(FileName);
  return EFI_SUCCESS;
}

// The requests a probe may send, in the order it tries them; ExactReply: a reply of any other length
// is not this request's.
struct ProbeRequest {
  UINT8 Code;
  UINT32 MessageSize;
  UINT32 ReplySize;
  BOOLEAN ExactReply;
};
constexpr ProbeRequest kProbeRequests[] = {
    {kCommandGetSize, kGetSizeMessageSize, kGetSizeReplySize, TRUE},
    {kCommandRead, kReadMessageSize, kReadReplyHeaderSize, TRUE},
    {kCommandWrite, kWriteHeaderSize, kWriteReplySize, FALSE},
};

// A request about the answered file that changes nothing, of a kind no reply is owed for: its size,
// a read of no bytes, or a write of no bytes that does not truncate. Its reply comes behind every reply
// still owed, or those are lost. The message buffer is free: no request is built yet.
[[nodiscard]] EFI_STATUS Probe(CoprocMessagingProtocol* Messaging) {
  if (gSigned.AnsweredFile[0] == 0) return EFI_NOT_READY;
  for (const ProbeRequest& Request : kProbeRequests) {
    if (ReplyStreamHoldsBack(Request.Code)) continue;
    BuildMessage(Request.Code, gSigned.AnsweredFile, 0, 0);
    RETURN_IF_ERROR(Sign(gSigned.MessageBuffer, Request.MessageSize, 0));
    return Exchange(Messaging, Request.Code, Request.MessageSize, Request.ReplySize,
                    [&Request](UINT32 Received) { return !Request.ExactReply || Received == Request.ReplySize; });
  }
  return EFI_NOT_READY;
}

[[nodiscard]] UINT32 SmallerChunk(UINT64 Remaining, UINT32 Chunk) {
  return Remaining < Chunk ? static_cast<UINT32>(Remaining) : Chunk;
}

// Builds and signs each WRITE chunk in turn and hands it to Deliver (its length as the argument);
// Truncate goes on the first chunk only. The first failure ends the walk.
template <typename HandOver>
[[nodiscard]] EFI_STATUS ForEachWriteChunk(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data,
                                           UINT64 ByteCount, BOOLEAN Truncate, HandOver&& Deliver) {
  const UINT8* Source = static_cast<const UINT8*>(Data);
  UINT64 Remaining = ByteCount;
  BOOLEAN PendingTruncate = Truncate;
  do {
    const UINT32 Chunk = SmallerChunk(Remaining, kChunkWrite);
    BuildMessage(kCommandWrite, FileName, FileOffset, static_cast<UINT16>(Chunk));
    Message()->Truncate = PendingTruncate ? 1 : 0;
    PendingTruncate = FALSE;
    CopyMem(gSigned.MessageBuffer + kWriteHeaderSize, Source, Chunk);
    RETURN_IF_ERROR(Sign(gSigned.MessageBuffer, kWriteHeaderSize, Chunk));
    RETURN_IF_ERROR(Deliver(kWriteHeaderSize + Chunk));
    Source += Chunk;
    FileOffset += Chunk;
    Remaining -= Chunk;
  } while (Remaining > 0);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SignedPeerAnswers(CoprocMessagingProtocol* Messaging) {
  if (!SmiBudgetPeerSilent(kBudgetPathSigned) || SmiBudgetProbeRunning()) return EFI_SUCCESS;
  if (Messaging == nullptr || gSigned.AnsweredFile[0] == 0) return EFI_SUCCESS;
  SmiBudgetProbing(TRUE);
  EFI_STATUS Status = Probe(Messaging);
  // No probe could go out while a reply of every kind is owed: a reply that comes meanwhile shows the
  // peer answers as well.
  if (Status == EFI_NOT_READY) Status = ReplyStreamMakeRoom(Messaging, kCommandGetSize, kReplyWaitMicroseconds);
  SmiBudgetProbing(FALSE);
  if (SmiBudgetPeerSilent(kBudgetPathSigned)) return EFI_TIMEOUT;
  return Status == EFI_TIMEOUT ? EFI_TIMEOUT : EFI_SUCCESS;
}

const CHAR8* AnsweredFileName(VOID) { return gSigned.AnsweredFile[0] == 0 ? nullptr : gSigned.AnsweredFile; }

VOID NoteAnsweredFile(const CHAR8* FileName) {
  if (FileName == nullptr || !NameFits(FileName)) return;
  ZeroMem(gSigned.AnsweredFile, sizeof(gSigned.AnsweredFile));
  CopyMem(gSigned.AnsweredFile, FileName, AsciiStrnLen(FileName, kFileNameField));
}

EFI_STATUS SignedGetFileSize(const CHAR8* FileName, UINT64* Size, CoprocMessagingProtocol* Messaging) {
  if (FileName == nullptr || Size == nullptr || Messaging == nullptr) return EFI_INVALID_PARAMETER;
  if (!NameFits(FileName)) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(CoprocessorModeGate());

  RETURN_IF_ERROR(SignedPathReady(Messaging, kCommandGetSize));

  BuildMessage(kCommandGetSize, FileName, 0, 0);
  RETURN_IF_ERROR(Sign(gSigned.MessageBuffer, kGetSizeMessageSize, 0));
  // Any other length is not a size reply; checked before the verifier reads that many bytes.
  RETURN_IF_ERROR(Exchange(Messaging, kCommandGetSize, kGetSizeMessageSize, kGetSizeReplySize,
                           [](UINT32 Received) { return Received == kGetSizeReplySize; }));
  *Size = ReadUnaligned32(gSigned.MessageBuffer + kReplyHeaderSize);
  return EFI_SUCCESS;
}

EFI_STATUS SignedReadFile(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination, UINT64* ByteCount,
                          CoprocMessagingProtocol* Messaging, UINT64 DestinationSize) {
  if (FileName == nullptr || Destination == nullptr || ByteCount == nullptr || Messaging == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!NameFits(FileName) || !SpanFits(FileOffset, *ByteCount)) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(CoprocessorModeGate());

  RETURN_IF_ERROR(SignedPathReady(Messaging, kCommandRead));

  UINT8* Target = static_cast<UINT8*>(Destination);
  UINT64 Remaining = *ByteCount;
  const UINT64 Room = DestinationSize < Remaining ? DestinationSize : Remaining;
  UINT64 Position = 0;  // in the destination
  UINT64 Total = 0;
  do {
    const UINT32 Chunk = SmallerChunk(Remaining, kChunkRead);
    BuildMessage(kCommandRead, FileName, FileOffset, static_cast<UINT16>(Chunk));
    RETURN_IF_ERROR(Sign(gSigned.MessageBuffer, kReadMessageSize, 0));
    // More data than the chunk asked for would land past the chunk (and past the caller's buffer on
    // the last one), and a reply longer or shorter than its ReplyLength says is not the reply of that
    // length that the verifier vouches for: nothing of either is verified or copied.
    const EFI_STATUS Status =
        Exchange(Messaging, kCommandRead, kReadMessageSize, Chunk + kReadReplyHeaderSize, [Chunk](UINT32 Received) -> BOOLEAN {
          if (Received < kReadReplyHeaderSize) return FALSE;
          const UINT16 ReplyLength = ReadUnaligned16(gSigned.MessageBuffer + kReplyLengthOffset);
          return ReplyLength <= Chunk && Received == ReplyLength + kReadReplyHeaderSize;
        });
    if (Status == EFI_SECURITY_VIOLATION) return Status;
    if (EFI_ERROR(Status)) {
      *ByteCount = Total;
      return Status;
    }
    const UINT16 ReplyLength = ReadUnaligned16(gSigned.MessageBuffer + kReplyLengthOffset);
    const UINT64 RoomLeft = Room > Position ? Room - Position : 0;
    if (RoomLeft != 0) {
      const UINT64 Copied = ReplyLength < RoomLeft ? ReplyLength : RoomLeft;
      CopyMem(Target + Position, gSigned.MessageBuffer + kReadReplyHeaderSize, Copied);
    }
    Remaining -= Chunk;
    Position += Chunk;
    FileOffset += Chunk;
    Total += ReplyLength;
  } while (Remaining > 0);
  *ByteCount = Total;
  return EFI_SUCCESS;
}

EFI_STATUS SignedWriteFile(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data, UINT64 ByteCount,
                           BOOLEAN Truncate, CoprocMessagingProtocol* Messaging) {
  if (FileName == nullptr || Data == nullptr || Messaging == nullptr) return EFI_INVALID_PARAMETER;
  if (!NameFits(FileName) || !SpanFits(FileOffset, ByteCount)) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(CoprocessorModeGate());

  RETURN_IF_ERROR(SignedPathReady(Messaging, kCommandWrite));

  return ForEachWriteChunk(FileName, FileOffset, Data, ByteCount, Truncate, [Messaging](UINT32 Length) {
    // The verifier decides on the length as it came; room for one write reply each time.
    return Exchange(Messaging, kCommandWrite, Length, kWriteReplySize, [](UINT32) { return TRUE; });
  });
}

EFI_STATUS SignedSendQueued(const UINT8* Message, UINT32 Length, CoprocMessagingProtocol* Messaging,
                            BOOLEAN HandedOut) {
  if (Message == nullptr || Messaging == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Checked = 0;
  UINT32 Room = 0;
  if (EFI_ERROR(QueuedMessageLength(Message, Length, &Checked, &Room)) || Checked != Length) return EFI_DEVICE_ERROR;
  RETURN_IF_ERROR(CoprocessorModeGate());
  const UINT8 Code = CommandCode(Message[offsetof(FileMessage, Command)]);
  RETURN_IF_ERROR(SignedPathReady(Messaging, Code));
  // Sent as it was signed: the exchange goes out of the message buffer, where its reply lands.
  ZeroMem(gSigned.MessageBuffer, sizeof(gSigned.MessageBuffer));
  CopyMem(gSigned.MessageBuffer, Message, Length);
  UINT32 ReplyLength = Room;
  RETURN_IF_ERROR(Exchange(
      Messaging, Code, Length, Room,
      [Code, Room, &ReplyLength](UINT32 Received) -> BOOLEAN {
        ReplyLength = Received;
        if (Code != kCommandRead) return TRUE;
        if (Received < kReadReplyHeaderSize) return FALSE;
        const UINT16 DataLength = ReadUnaligned16(gSigned.MessageBuffer + kReplyLengthOffset);
        return DataLength + kReadReplyHeaderSize <= Room && Received == DataLength + kReadReplyHeaderSize;
      },
      HandedOut));
  NoteVerifiedReply(gSigned.MessageBuffer, ReplyLength);
  return EFI_SUCCESS;
}

EFI_STATUS SignedPathReady(CoprocMessagingProtocol* Messaging, UINT8 Code) {
  // Before any request is built: a probe goes out of the same message buffer.
  RETURN_IF_ERROR(SignedPeerAnswers(Messaging));
  const EFI_STATUS Status = ReplyStreamMakeRoom(Messaging, Code, kOwedReplyWaitMicroseconds);
  if (Status != EFI_NOT_READY || !ReplyStreamNoteMiss(Code)) return Status;
  RETURN_IF_ERROR(Probe(Messaging));
  return ReplyStreamMakeRoom(Messaging, Code, 0);
}

EFI_STATUS CheckReply(UINT8 Code, const VOID* Reply, UINT32 Length, UINT32 Room, UINT32 AuthWord, BOOLEAN HasShape,
                      BOOLEAN DuplicateCounts) {
  if (Reply == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = HasShape && Length <= Room ? Verify(Reply, Length) : EFI_DEVICE_ERROR;
  if (Status == EFI_SECURITY_VIOLATION && DuplicateCounts && ReplyVerifiedBefore(Reply, Length)) Status = EFI_SUCCESS;
  // A reply that verifies can still answer another request (one played again, or one signed for
  // someone else): a peer that echoes AuthWords says so.
  const UINT32 Echoed = EchoedAuthWord(Reply, Length);
  if (!EFI_ERROR(Status) && Echoed != 0 && Echoed != AuthWord) Status = EFI_SECURITY_VIOLATION;
  if (EFI_ERROR(Status) && Echoed != AuthWord) ReplyStreamOweAgain(Code, AuthWord);
  if (!EFI_ERROR(Status) && Echoed == AuthWord) ReplyStreamNoteEcho();
  return Status;
}

EFI_STATUS QueueReadRequests(const CHAR8* FileName, UINT32 FileOffset, UINT64 ByteCount, DeferredQueue* Queue) {
  if (FileName == nullptr || Queue == nullptr) return EFI_INVALID_PARAMETER;
  if (!NameFits(FileName) || !SpanFits(FileOffset, ByteCount)) return EFI_INVALID_PARAMETER;
  if (gOutsideServices.MessageAuth == nullptr) return EFI_PROTOCOL_ERROR;

  UINT64 Remaining = ByteCount;
  do {
    const UINT32 Chunk = SmallerChunk(Remaining, kChunkRead);
    BuildMessage(kCommandRead, FileName, FileOffset, static_cast<UINT16>(Chunk));
    RETURN_IF_ERROR(Sign(gSigned.MessageBuffer, kReadMessageSize, 0));
    RETURN_IF_ERROR(QueueAppend(Queue, gSigned.MessageBuffer, kReadMessageSize, kQueueAlignment));
    FileOffset += Chunk;
    Remaining -= Chunk;
  } while (Remaining > 0);
  return EFI_SUCCESS;
}

EFI_STATUS QueueWriteMessages(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data, UINT64 ByteCount,
                              BOOLEAN Truncate, DeferredQueue* Queue) {
  if (FileName == nullptr || Data == nullptr || Queue == nullptr) return EFI_INVALID_PARAMETER;
  if (!NameFits(FileName) || !SpanFits(FileOffset, ByteCount)) return EFI_INVALID_PARAMETER;
  if (gOutsideServices.MessageAuth == nullptr) return EFI_PROTOCOL_ERROR;

  return ForEachWriteChunk(FileName, FileOffset, Data, ByteCount, Truncate, [Queue](UINT32 Length) {
    return QueueAppend(Queue, gSigned.MessageBuffer, Length, kQueueAlignment);
  });
}

EFI_STATUS PrepareNotice(NoticeMessage* Notice) {
  if (Notice == nullptr) return EFI_INVALID_PARAMETER;
  if (gOutsideServices.MessageAuth == nullptr) return EFI_PROTOCOL_ERROR;
  ZeroMem(Notice, sizeof(*Notice));
  Notice->Command = CommandByte(kCommandNotice);
  return Sign(Notice, kNoticeMessageSize, 0);
}

VOID ResetSignedMessagesState(VOID) { ZeroInstance(&gSigned); }
