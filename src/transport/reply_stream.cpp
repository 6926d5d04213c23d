// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/reply_stream.h"

#include "platform/base_lib.h"
#include "transport/file_messages.h"
#include "transport/smi_budget.h"

namespace {

// Without echoes one reply of each code (GET_SIZE, READ, WRITE) is owed at a time; with them a few
// given-up exchanges may wait behind one another.
constexpr UINT32 kOwedLimit = 4;
constexpr UINT32 kReplyCodeOffset = offsetof(FileMessage, Command);
// Polls start 1 ms apart and slow down to 32 ms, so that a long wait costs few calls.
constexpr UINT32 kFirstPauseMicroseconds = kPollDelayMicroseconds;
constexpr UINT32 kLongestPauseMicroseconds = 32 * kPollDelayMicroseconds;

struct OwedReply {
  UINT8 Code;
  UINT32 AuthWord;
  ReplyOwner Owner;
  BOOLEAN Missed;  // a call has already given up waiting for it
};

struct HeldReply {
  UINT8 Bytes[kMessageBufferSize];
  UINT32 Length;
  BOOLEAN Present;
};

struct ReplyStreamState {
  OwedReply Owed[kOwedLimit];  // in the order their messages went out
  UINT32 OwedCount;
  BOOLEAN PeerEchoes;     // a genuine reply has carried its request's AuthWord
  HeldReply Arrived;      // the reply just taken off the link
  HeldReply ForCaller;    // the waiting caller's reply, once matched
  HeldReply ForFlush;     // the flush's reply, until its next tick collects it
  BOOLEAN FlushReplyLost; // a later message's reply came before the flush's
  UINT64 WaitLimit;       // microseconds no wait may pass; 0: none
};

ReplyStreamState gStream = {};

template <typename Predicate>
INT32 FindOwed(Predicate Matches) {
  for (UINT32 Index = 0; Index < gStream.OwedCount; ++Index) {
    if (Matches(gStream.Owed[Index])) return static_cast<INT32>(Index);
  }
  return -1;
}

INT32 FindCode(UINT8 Code) {
  return FindOwed([Code](const OwedReply& Owed) { return Owed.Code == Code; });
}

INT32 FindAuthWord(UINT32 AuthWord) {
  return FindOwed([AuthWord](const OwedReply& Owed) { return Owed.AuthWord == AuthWord; });
}

INT32 FindOwner(ReplyOwner Owner) {
  return FindOwed([Owner](const OwedReply& Owed) { return Owed.Owner == Owner; });
}

// Whether a message of this code must wait for an owed reply of the same code first: only while
// replies cannot be told apart by their AuthWord.
BOOLEAN HeldBack(UINT8 Code) { return !gStream.PeerEchoes && FindCode(Code) >= 0; }

// Whether one more entry can be made: there is room, or room that forgetting the oldest given-up entry
// makes (MakeEntryRoom), which replies that carry their AuthWords allow.
BOOLEAN HasRoom() {
  if (gStream.OwedCount < kOwedLimit) return TRUE;
  return gStream.PeerEchoes && FindOwner(ReplyOwner::Nobody) >= 0;
}

// Removes Count entries from Index on.
VOID RemoveOwed(UINT32 Index, UINT32 Count) {
  for (UINT32 Next = Index + Count; Next < gStream.OwedCount; ++Next) gStream.Owed[Next - Count] = gStream.Owed[Next];
  gStream.OwedCount -= Count;
}

// Removes the first Count entries.
VOID DropOwed(UINT32 Count) { RemoveOwed(0, Count); }

// The one step that forgets an entry before its reply came: with the table full, once replies carry
// their AuthWords, the oldest given-up entry makes room. Should its reply still come, it matches
// nothing and is dropped.
VOID MakeEntryRoom() {
  if (gStream.OwedCount < kOwedLimit || !gStream.PeerEchoes) return;
  const INT32 Oldest = FindOwner(ReplyOwner::Nobody);
  if (Oldest >= 0) RemoveOwed(static_cast<UINT32>(Oldest), 1);
}

// Every change of whom a reply is owed to goes through here. A new owner holds no reply yet: a caller
// or the flush waits for the one this entry will bring.
VOID GiveReply(UINT32 Index, ReplyOwner Owner) {
  gStream.Owed[Index].Owner = Owner;
  if (Owner == ReplyOwner::Caller) gStream.ForCaller.Present = FALSE;
  if (Owner == ReplyOwner::Flush) {
    gStream.ForFlush.Present = FALSE;
    gStream.FlushReplyLost = FALSE;
  }
}

// A new entry, at the end: its message went out after every other's.
VOID Enter(UINT8 Code, UINT32 AuthWord, ReplyOwner Owner) {
  gStream.Owed[gStream.OwedCount] = {Code, AuthWord, ReplyOwner::Nobody, FALSE};
  GiveReply(gStream.OwedCount++, Owner);
}

VOID Hold(HeldReply* Holder, const HeldReply& Reply) {
  CopyMem(Holder->Bytes, Reply.Bytes, Reply.Length);
  Holder->Length = Reply.Length;
  Holder->Present = TRUE;
}

// The entry the reply just taken off the link answers: by its AuthWord when it carries one, else the
// first one owed with its code.
INT32 MatchArrived() {
  const HeldReply& Reply = gStream.Arrived;
  const UINT32 Echoed = EchoedAuthWord(Reply.Bytes, Reply.Length);
  if (Echoed != 0) return FindAuthWord(Echoed);
  return FindCode(CommandCode(Reply.Bytes[kReplyCodeOffset]));
}

// Hands the reply just taken off the link to whom it is owed. One that answers nothing owed (played
// again, signed for someone else, or a second answer to a message sent twice) is dropped: it is no
// one's, and the reply a caller waits for may still come behind it.
VOID Deliver() {
  const INT32 Found = MatchArrived();
  if (Found < 0) return;
  // Every message entered before this one went out earlier: had its reply come, it would have come first.
  for (INT32 Index = 0; Index < Found; ++Index) {
    if (gStream.Owed[Index].Owner == ReplyOwner::Flush) gStream.FlushReplyLost = TRUE;
  }
  const ReplyOwner Owner = gStream.Owed[Found].Owner;
  DropOwed(static_cast<UINT32>(Found) + 1);
  if (Owner == ReplyOwner::Caller) Hold(&gStream.ForCaller, gStream.Arrived);
  if (Owner == ReplyOwner::Flush) Hold(&gStream.ForFlush, gStream.Arrived);
}

// Takes one reply off the link if one is there; Taken tells whether one was. A reply too short to
// carry its code, or said to be longer than the room it was given, names no request: the link is not
// working as it should (EFI_DEVICE_ERROR), and what is owed stays owed.
[[nodiscard]] EFI_STATUS TakeOne(CoprocMessagingProtocol* Messaging, BOOLEAN* Taken) {
  *Taken = FALSE;
  UINT32 Length = sizeof(gStream.Arrived.Bytes);
  const EFI_STATUS Status = Messaging->Receive(kMessagingSelector, 0, gStream.Arrived.Bytes, &Length);
  if (Status == EFI_TIMEOUT) return EFI_SUCCESS;
  RETURN_IF_ERROR(Status);
  *Taken = TRUE;
  SmiBudgetNotePeerAnswers(kBudgetPathSigned);
  if (Length <= kReplyCodeOffset || Length > sizeof(gStream.Arrived.Bytes)) return EFI_DEVICE_ERROR;
  gStream.Arrived.Length = Length;
  Deliver();
  return EFI_SUCCESS;
}

// Takes replies off the link until Done holds, looking at least once; EFI_TIMEOUT once
// WaitMicroseconds have passed. Every reply taken counts as the shortest pause, so that a link that
// never stops answering cannot hold the SMI for longer than the wait either.
template <typename Condition>
[[nodiscard]] EFI_STATUS TakeUntil(CoprocMessagingProtocol* Messaging, UINT64 WaitMicroseconds, Condition Done) {
  if (gStream.WaitLimit != 0 && WaitMicroseconds > gStream.WaitLimit) WaitMicroseconds = gStream.WaitLimit;
  WaitMicroseconds = SmiBudgetCapWait(WaitMicroseconds);
  UINT64 Waited = 0;
  UINT32 Pause = kFirstPauseMicroseconds;
  while (!Done()) {
    BOOLEAN Taken = FALSE;
    RETURN_IF_ERROR(TakeOne(Messaging, &Taken));
    if (Done()) break;
    // The SMI budget's clock also counts the time the calls themselves take, which the pauses leave out.
    const UINT64 WaitLeft = Waited >= WaitMicroseconds ? 0 : WaitMicroseconds - Waited;
    const UINT64 Left = SmiBudgetCapWait(WaitLeft);
    if (Left == 0) return EFI_TIMEOUT;
    if (Taken) {
      Waited += kFirstPauseMicroseconds;
      continue;
    }
    // The last pause ends with the wait, never past it.
    const UINT32 ThisPause = Left < Pause ? static_cast<UINT32>(Left) : Pause;
    Delay(ThisPause);
    Waited += ThisPause;
    Pause = Pause * 2 < kLongestPauseMicroseconds ? Pause * 2 : kLongestPauseMicroseconds;
  }
  return EFI_SUCCESS;
}

// Copies a held reply out: no more than the room, the whole length reported.
VOID HandOut(HeldReply* Reply, VOID* Buffer, UINT32* Length) {
  CopyMem(Buffer, Reply->Bytes, Reply->Length < *Length ? Reply->Length : *Length);
  *Length = Reply->Length;
  Reply->Present = FALSE;
}

}  // namespace

EFI_STATUS ReplyStreamMakeRoom(CoprocMessagingProtocol* Messaging, UINT8 Code, UINT64 WaitMicroseconds) {
  if (Messaging == nullptr) return EFI_NOT_READY;
  const auto Ready = [Code] { return !HeldBack(Code) && HasRoom(); };
  const EFI_STATUS Status = Ready() ? EFI_SUCCESS : TakeUntil(Messaging, WaitMicroseconds, Ready);
  if (Status == EFI_TIMEOUT) return EFI_NOT_READY;
  RETURN_IF_ERROR(Status);
  // The room is made now, before anything else is taken off the link: the entry forgotten is the
  // oldest given-up one of this moment.
  MakeEntryRoom();
  return EFI_SUCCESS;
}

EFI_STATUS ReplyStreamSend(CoprocMessagingProtocol* Messaging, const VOID* Message, UINT32 Length, UINT8 Code,
                           ReplyOwner Owner) {
  if (Messaging == nullptr || Message == nullptr || Length < kAuthWordEnd) return EFI_INVALID_PARAMETER;
  const UINT32 AuthWord = MessageAuthWord(Message);
  // A message sent again (a queued one whose reply never came) is answered with the same reply:
  // the first that comes is the new owner's.
  const INT32 Again = gStream.PeerEchoes ? FindAuthWord(AuthWord) : -1;
  if (Again < 0 && (HeldBack(Code) || !HasRoom())) return EFI_NOT_READY;
  if (Again < 0) MakeEntryRoom();
  // The messaging protocol takes the message by a pointer it does not write through.
  RETURN_IF_ERROR(Messaging->Send(kMessagingSelector, const_cast<VOID*>(Message), Length, kMessagingHostAddress,
                                  kMessagingClientAddress));
  if (Again >= 0) {
    GiveReply(static_cast<UINT32>(Again), Owner);
  } else {
    Enter(Code, AuthWord, Owner);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReplyStreamAwait(CoprocMessagingProtocol* Messaging, UINT8 Code, VOID* Buffer, UINT32* Length,
                            UINT64 WaitMicroseconds) {
  if (Messaging == nullptr || Buffer == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  const INT32 Caller = FindOwner(ReplyOwner::Caller);
  if (!gStream.ForCaller.Present && (Caller < 0 || gStream.Owed[Caller].Code != Code)) return EFI_NOT_FOUND;
  const EFI_STATUS Status = TakeUntil(Messaging, WaitMicroseconds, [] { return gStream.ForCaller.Present; });
  if (Status == EFI_TIMEOUT) {
    const INT32 Owed = FindOwner(ReplyOwner::Caller);
    if (Owed >= 0) GiveReply(static_cast<UINT32>(Owed), ReplyOwner::Nobody);
  }
  RETURN_IF_ERROR(Status);
  HandOut(&gStream.ForCaller, Buffer, Length);
  return EFI_SUCCESS;
}

VOID ReplyStreamOweAgain(UINT8 Code, UINT32 AuthWord) {
  if (FindAuthWord(AuthWord) >= 0 || gStream.OwedCount == kOwedLimit) return;
  Enter(Code, AuthWord, ReplyOwner::Nobody);
}

VOID ReplyStreamNoteEcho(VOID) { gStream.PeerEchoes = TRUE; }

EFI_STATUS ReplyStreamCollectFlushReply(CoprocMessagingProtocol* Messaging, VOID* Buffer, UINT32* Length,
                                        UINT64 WaitMicroseconds) {
  if (Messaging == nullptr || Buffer == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  if (!gStream.ForFlush.Present && FindOwner(ReplyOwner::Flush) >= 0) {
    const EFI_STATUS Status =
        TakeUntil(Messaging, WaitMicroseconds, [] { return gStream.ForFlush.Present || gStream.FlushReplyLost; });
    if (Status != EFI_TIMEOUT) RETURN_IF_ERROR(Status);
  }
  if (gStream.ForFlush.Present) {
    HandOut(&gStream.ForFlush, Buffer, Length);
    return EFI_SUCCESS;
  }
  return FindOwner(ReplyOwner::Flush) >= 0 ? EFI_TIMEOUT : EFI_NOT_FOUND;
}

VOID ReplyStreamAbandonFlushReply(VOID) {
  const INT32 Owed = FindOwner(ReplyOwner::Flush);
  if (Owed >= 0) GiveReply(static_cast<UINT32>(Owed), ReplyOwner::Nobody);
  gStream.ForFlush.Present = FALSE;
  gStream.FlushReplyLost = FALSE;
}

BOOLEAN ReplyStreamHoldsBack(UINT8 Code) { return HeldBack(Code); }

BOOLEAN ReplyStreamNoteMiss(UINT8 Code) {
  const INT32 Owed = FindCode(Code);
  if (Owed < 0) return FALSE;
  const BOOLEAN Before = gStream.Owed[Owed].Missed;
  gStream.Owed[Owed].Missed = TRUE;
  return Before;
}

UINT32 ReplyStreamOwedCount(VOID) { return gStream.OwedCount; }

VOID ReplyStreamLimitWaits(UINT64 Microseconds) { gStream.WaitLimit = Microseconds; }

VOID ResetReplyStreamState(VOID) { ZeroInstance(&gStream); }
