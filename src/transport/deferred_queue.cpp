// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/deferred_queue.h"

#include "platform/base_lib.h"
#include "platform/image_notifications.h"
#include "platform/platform.h"
#include "transport/file_messages.h"
#include "transport/file_ops.h"
#include "transport/mailbox.h"
#include "transport/outside_services.h"
#include "transport/queued_messages.h"
#include "transport/reply_stream.h"
#include "transport/signed_messages.h"
#include "transport/smi_budget.h"
#include "transport/verified_replies.h"

namespace {

// What the flush finds at start-up and keeps for the boot.
struct FlushServices {
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* PeriodicTimer;
  VariableClientProtocol* Client;  // the end-of-flush report goes here
  UINT64 FlushInterval;            // 100-ns units; 0 until chosen
};

// How far the walk of a running flush has come; a walk that starts over starts from none of it.
struct FlushWalk {
  UINT64 MessageTotal;    // messages from the front of the queue, delivered ones included, to carry
  BOOLEAN AwaitingReply;  // the first message not delivered yet has been sent by the flush
  UINT32 SentLength;
  UINT32 ReplyCapacity;
  UINT64 TickCount;
  UINT32 WaitTicks;    // ticks spent on the current message: waiting to send it or for its reply
  BOOLEAN QueueTaken;  // the agent read the queue, or it was emptied, while the flush ran
};

// One run of the flush, from its start to its finish: what the start sets, and its walk. No flush
// runs while it is as it starts, all zero.
struct FlushRun {
  // Packed, but the dispatcher reads its 64-bit fields: aligned as they are.
  alignas(UINT64) EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context;
  BOOLEAN Registered;         // FlushTick is registered with the periodic timer
  EFI_HANDLE DispatchHandle;  // kept, so that a drain before SMRAM is lost can end the flush
  UINT8* FirstMessage;
  UINT64 QueueCapacity;  // the walk never reads past FirstMessage + QueueCapacity
  UINT8* ReplyBuffer;
  UINT64 ReplyBufferSize;
  FlushWalk Walk;
};

// What the agent's last READ_QUEUE handed out and is still queued, and the front of it known to have
// landed: the messages whose replies the agent handed back, in order.
struct QueueReadMark {
  BOOLEAN Set;
  UINT64 Bytes;
  UINT64 Count;
  UINT64 LandedBytes;
  UINT64 LandedCount;
};

// The front messages of the queue that were delivered (their replies taken) but not removed yet: the
// running flush's, removed when it ends or when another consumer takes the queue up. FrontStarted:
// the front request lost messages that landed to an earlier removal, so the rest of it must still go
// out before the queue may be thrown away.
struct QueueProgress {
  UINT64 DoneBytes;
  UINT64 DoneCount;
  BOOLEAN FrontStarted;
};

// Where a drain must be done by.
struct Deadline {
  UINT32 Start;
  UINT32 End;
};

// The shortest message is a read: no more messages than this fit in the ring.
constexpr UINT64 kMaxQueuedMessages = kQueueCapacity / kReadMessageSize + 1;

// What the queue's consumers keep of it beside the ring; an emptied queue keeps none of it.
struct SharedQueue {
  QueueReadMark Read;
  QueueProgress Progress;
  UINT8 RequestEnds[(kMaxQueuedMessages + 7) / 8];  // bit i: message i is the last of its request
};

constexpr DeferredQueue kQueueInitial = {0, 0, kQueueCapacity, 0, nullptr};  // its memory comes at the entry

FlushServices gFlushServices = {};
FlushRun gFlush = {};
SharedQueue gShared = {};

constexpr UINT64 kFlushIntervalBound = 1280000;  // 128 ms
constexpr UINT64 kPeriodTicks = 4;
// A dispatcher that never ends its interval list would hang start-up; no chipset offers this many.
constexpr UINTN kMaxFlushIntervals = 64;
// A reply that has not come after this many ticks (16 s at a 256-ms period) never will: the flush
// gives up and keeps the queue rather than holding the periodic SMI for good.
constexpr UINT32 kReplyWaitTickLimit = 64;
// The drain before S4 or S5 holds the last SMI the platform gives: the whole of it stays within
// about this long, and no single wait for a reply within it passes a second.
constexpr UINT32 kSmramLossDrainMicroseconds = 5000000;
constexpr UINT64 kSmramLossReplyWaitMicroseconds = 1000000;

UINT64 Smaller(UINT64 Left, UINT64 Right) { return Left < Right ? Left : Right; }

[[nodiscard]] EFI_STATUS EFIAPI FlushClientNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID)Protocol, (VOID)Interface, (VOID)Handle;
  return LocateVariableClient(&gFlushServices.Client);
}

// --- Request ends --------------------------------------------------------------------------------

BOOLEAN EndMarked(UINT64 Index) {
  return Index < kMaxQueuedMessages && (gShared.RequestEnds[Index / 8] & (1u << (Index % 8))) != 0;
}

// The queue's last message always ends a request: requests are appended whole, within one call.
BOOLEAN EndsRequest(UINT64 Index) { return EndMarked(Index) || Index + 1 == gDeferredQueue.Count; }

// The index of the first message at or after Index that ends its request.
UINT64 RequestEndFrom(UINT64 Index) {
  while (Index + 1 < gDeferredQueue.Count && !EndsRequest(Index)) ++Index;
  return Index;
}

// The marks follow their messages when Count messages leave the front.
VOID ShiftRequestEnds(UINT64 Count) {
  constexpr UINT64 Bytes = sizeof(gShared.RequestEnds);
  const UINT64 ByteShift = Smaller(Count / 8, Bytes);
  const UINT32 BitShift = static_cast<UINT32>(Count % 8);
  for (UINT64 Index = 0; Index < Bytes; ++Index) {
    const UINT64 From = Index + ByteShift;
    const UINT32 Low = From < Bytes ? gShared.RequestEnds[From] : 0;
    const UINT32 High = From + 1 < Bytes ? gShared.RequestEnds[From + 1] : 0;
    gShared.RequestEnds[Index] = static_cast<UINT8>(BitShift == 0 ? Low : (Low >> BitShift) | (High << (8 - BitShift)));
  }
}

// --- Removal from the front ----------------------------------------------------------------------

// A span of messages from the front, once the first Count of them, Bytes long, have left it.
VOID ShortenSpan(UINT64 Bytes, UINT64 Count, UINT64* SpanBytes, UINT64* SpanCount) {
  if (Count >= *SpanCount) {
    *SpanBytes = 0;
    *SpanCount = 0;
    return;
  }
  *SpanBytes -= Smaller(Bytes, *SpanBytes);
  *SpanCount -= Count;
}

// Removes the first Count messages, Bytes long with their alignment, and moves the rest down to offset
// 0; everything that counts messages from the front (what was delivered, what the agent was handed
// out, the request ends, the flush's total) moves with them.
[[nodiscard]] EFI_STATUS DropFront(UINT64 Bytes, UINT64 Count) {
  if (Count == 0) return EFI_SUCCESS;
  const BOOLEAN MidRequest = !EndsRequest(Count - 1);
  UINT64 Dropped = 0;
  RETURN_IF_ERROR(QueueRemoveFront(&gDeferredQueue, Bytes, Count, &Dropped));
  (VOID)Dropped;
  ShiftRequestEnds(Count);
  gShared.Progress.FrontStarted = MidRequest;
  // Spans that end on the last message may reach past Head by its alignment: counted by messages.
  ShortenSpan(Bytes, Count, &gShared.Progress.DoneBytes, &gShared.Progress.DoneCount);
  if (gShared.Read.Set) {
    ShortenSpan(Bytes, Count, &gShared.Read.Bytes, &gShared.Read.Count);
    ShortenSpan(Bytes, Count, &gShared.Read.LandedBytes, &gShared.Read.LandedCount);
  }
  if (gFlush.Registered) gFlush.Walk.MessageTotal -= Smaller(Count, gFlush.Walk.MessageTotal);
  return EFI_SUCCESS;
}

// Whether the agent was handed message Index (and may have delivered it, its reply verified then).
BOOLEAN HandedOut(UINT64 Index) { return gShared.Read.Set && Index < gShared.Read.Count; }

// What was delivered leaves the queue.
VOID RemoveDelivered() { (VOID)DropFront(gShared.Progress.DoneBytes, gShared.Progress.DoneCount); }

// Whether the flush waits for the reply to the first message not delivered yet. Once the queue was
// taken from it, the message it sent is no longer the flush's, nor, after a reset, in the queue.
BOOLEAN FlushMessageInFlight() { return gFlush.Registered && gFlush.Walk.AwaitingReply && !gFlush.Walk.QueueTaken; }

// Whether some messages of the front request have landed (or may have: the flush's message in
// flight) and the rest not.
BOOLEAN FrontRequestStarted() {
  if (gDeferredQueue.Count == 0) return FALSE;
  if (FlushMessageInFlight()) return TRUE;
  if (gShared.Progress.DoneCount == 0) return gShared.Progress.FrontStarted;
  return !EndsRequest(gShared.Progress.DoneCount - 1);
}

// --- The flush -----------------------------------------------------------------------------------

UINT8* CurrentMessage() { return gDeferredQueue.Buffer + gShared.Progress.DoneBytes; }

VOID ReportFlushEnd(EFI_STATUS Status) {
  if (gFlushServices.Client != nullptr) (VOID)gFlushServices.Client->FlushComplete(&kSmiCommandHandlerGuid, Status);
}

// Ends the flush. The messages whose replies were accepted were delivered and leave the queue; the
// rest stay, those appended while the flush ran included, for a later flush, the driver or the agent:
// their writes are already in the store cache. A message whose reply did not come is in doubt and
// stays too: sent again, it writes the same bytes. The client hears a failure rather than the
// unregistration status.
[[nodiscard]] EFI_STATUS FinishFlush(EFI_HANDLE DispatchHandle, EFI_STATUS Outcome) {
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* Timer = gFlushServices.PeriodicTimer;
  const EFI_STATUS Unregistered = Timer->UnRegister(Timer, DispatchHandle);
  const FlushRun Ended = gFlush;
  gFlush = {};
  RemoveDelivered();
  if (Ended.Walk.AwaitingReply) ReplyStreamAbandonFlushReply();
  if (Ended.ReplyBuffer != nullptr) ZeroMem(Ended.ReplyBuffer, Ended.ReplyBufferSize);
  ReportFlushEnd(EFI_ERROR(Outcome) ? Outcome : Unregistered);
  return EFI_SUCCESS;
}

// A start after the queue was taken from the flush, before its next tick ended it: the flush goes on
// from the front of what is queued now, as a fresh one would.
VOID RestartWalk() {
  if (gFlush.Walk.AwaitingReply) ReplyStreamAbandonFlushReply();
  gFlush.Walk = {};
}

// One more tick without progress on the current message; past the limit (16 s at a 256-ms period)
// the flush gives up rather than hold the periodic SMI for good.
[[nodiscard]] EFI_STATUS WaitTick(EFI_HANDLE DispatchHandle, EFI_STATUS GiveUpStatus) {
  if (++gFlush.Walk.WaitTicks >= kReplyWaitTickLimit) return FinishFlush(DispatchHandle, GiveUpStatus);
  return EFI_SUCCESS;
}

// The outcome of collecting the flush's reply: once the reply verifies, its message is delivered.
[[nodiscard]] EFI_STATUS AcceptFlushReply(EFI_STATUS Collected, UINT32 Length) {
  gFlush.Walk.AwaitingReply = FALSE;
  // A later message's reply came first: this one's will not come.
  RETURN_IF_ERROR(Collected == EFI_NOT_FOUND ? EFI_TIMEOUT : Collected);
  const UINT8* Message = CurrentMessage();
  const UINT8 Code = CommandCode(Message[offsetof(FileMessage, Command)]);
  const UINT32 AuthWord = MessageAuthWord(Message);
  RETURN_IF_ERROR(CheckReply(Code, gFlush.ReplyBuffer, Length, gFlush.Walk.ReplyCapacity, AuthWord, TRUE,
                             HandedOut(gShared.Progress.DoneCount)));
  NoteVerifiedReply(gFlush.ReplyBuffer, Length);
  gShared.Progress.DoneBytes += QueueAlignUp(gFlush.Walk.SentLength, kQueueAlignment);
  gShared.Progress.DoneCount += 1;
  return EFI_SUCCESS;
}

// Takes the reply to the current message, if it has come (to this tick or to an operation that read
// it off the link in between).
[[nodiscard]] EFI_STATUS TakeReply(EFI_HANDLE DispatchHandle) {
  UINT32 Length = gFlush.Walk.ReplyCapacity;
  const EFI_STATUS Collected =
      ReplyStreamCollectFlushReply(gOutsideServices.Messaging, gFlush.ReplyBuffer, &Length, 0);
  if (Collected == EFI_TIMEOUT) return WaitTick(DispatchHandle, EFI_TIMEOUT);
  const EFI_STATUS Status = AcceptFlushReply(Collected, Length);
  if (EFI_ERROR(Status)) return FinishFlush(DispatchHandle, Status);
  if (gShared.Progress.DoneCount < gFlush.Walk.MessageTotal) return EFI_SUCCESS;
  return FinishFlush(DispatchHandle, EFI_SUCCESS);
}

// Sends one queued message through the reply accounting, its reply owed to the flush. EFI_NOT_READY,
// nothing sent, while a reply of its code is still owed to someone else. The message must lie wholly
// within the queue memory and its reply within the reply buffer; one that does not is not sent. The
// reply buffer is emptied for the reply once the message passed those checks.
[[nodiscard]] EFI_STATUS SendQueuedMessage(const UINT8* Message, UINT32* SentLength, UINT32* ReplyCapacity) {
  if (Message == nullptr || SentLength == nullptr || ReplyCapacity == nullptr) return EFI_INVALID_PARAMETER;
  if (gFlush.FirstMessage == nullptr || gFlush.ReplyBuffer == nullptr) return EFI_DEVICE_ERROR;
  if (Message < gFlush.FirstMessage) return EFI_DEVICE_ERROR;
  const UINT64 Offset = static_cast<UINT64>(Message - gFlush.FirstMessage);
  if (Offset >= gFlush.QueueCapacity) return EFI_DEVICE_ERROR;
  UINT32 Length = 0;
  UINT32 Capacity = 0;
  if (EFI_ERROR(QueuedMessageLength(Message, gFlush.QueueCapacity - Offset, &Length, &Capacity))) {
    return EFI_DEVICE_ERROR;
  }
  if (Capacity > gFlush.ReplyBufferSize) return EFI_DEVICE_ERROR;
  CoprocMessagingProtocol* Messaging = gOutsideServices.Messaging;
  if (Messaging == nullptr) return EFI_DEVICE_ERROR;
  ZeroMem(gFlush.ReplyBuffer, gFlush.ReplyBufferSize);
  const UINT8 Code = CommandCode(Message[offsetof(FileMessage, Command)]);
  // Without waiting: a reply owed to someone else is taken if it is there, else the next tick looks.
  RETURN_IF_ERROR(ReplyStreamMakeRoom(Messaging, Code, 0));
  *SentLength = Length;
  *ReplyCapacity = Capacity;
  return ReplyStreamSend(Messaging, Message, Length, Code, ReplyOwner::Flush);
}

// Sends the current message, unless a reply of its code is still owed to someone else: then the
// next tick tries again.
[[nodiscard]] EFI_STATUS SendCurrent(EFI_HANDLE DispatchHandle) {
  const EFI_STATUS Status = SendQueuedMessage(CurrentMessage(), &gFlush.Walk.SentLength, &gFlush.Walk.ReplyCapacity);
  if (Status == EFI_NOT_READY) return WaitTick(DispatchHandle, EFI_NOT_READY);
  if (EFI_ERROR(Status)) return FinishFlush(DispatchHandle, Status);
  gFlush.Walk.AwaitingReply = TRUE;
  gFlush.Walk.WaitTicks = 0;
  return EFI_SUCCESS;
}

// --- The driver's own carrying -------------------------------------------------------------------

BOOLEAN Expired(const Deadline* By) { return By != nullptr && TimerExpired(By->Start, By->End); }

// Delivers the front of the queue through message Last on the immediate path: first the reply the
// flush waits for is awaited (its message is the first not delivered), then message after message
// goes out as an exchange. What was delivered is removed, also when a message fails: the request it
// belongs to is then known to be started, and its rest is what must go out first.
[[nodiscard]] EFI_STATUS CarryFront(UINT64 Last, const Deadline* By) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (FlushMessageInFlight()) {
    UINT32 Length = gFlush.Walk.ReplyCapacity;
    const EFI_STATUS Collected = ReplyStreamCollectFlushReply(gOutsideServices.Messaging, gFlush.ReplyBuffer,
                                                              &Length, kReplyWaitMicroseconds);
    // Not come yet: still the flush's, which goes on waiting for it.
    if (Collected == EFI_TIMEOUT) return EFI_TIMEOUT;
    Status = AcceptFlushReply(Collected, Length);
  }
  while (!EFI_ERROR(Status) && gShared.Progress.DoneCount <= Last &&
         gShared.Progress.DoneCount < gDeferredQueue.Count) {
    if (Expired(By)) {
      Status = EFI_TIMEOUT;
      break;
    }
    const UINT8* Message = CurrentMessage();
    UINT32 Length = 0;
    UINT32 ReplyCapacity = 0;
    Status = QueuedMessageLength(Message, gDeferredQueue.Head - gShared.Progress.DoneBytes, &Length, &ReplyCapacity);
    if (EFI_ERROR(Status)) break;
    Status = CarryQueuedMessage(Message, Length, HandedOut(gShared.Progress.DoneCount));
    if (EFI_ERROR(Status)) break;
    gShared.Progress.DoneBytes += QueueAlignUp(Length, kQueueAlignment);
    gShared.Progress.DoneCount += 1;
  }
  RemoveDelivered();
  return Status;
}

}  // namespace

DeferredQueue gDeferredQueue = kQueueInitial;

EFI_STATUS QueueReset(VOID) {
  RETURN_IF_ERROR(QueueEmptyRing(&gDeferredQueue));
  gShared = {};
  if (gFlush.Registered) gFlush.Walk.QueueTaken = TRUE;
  return EFI_SUCCESS;
}

VOID QueueEndRequest(VOID) {
  const UINT64 Last = gDeferredQueue.Count - 1;
  if (gDeferredQueue.Count == 0 || Last >= kMaxQueuedMessages) return;
  gShared.RequestEnds[Last / 8] = static_cast<UINT8>(gShared.RequestEnds[Last / 8] | (1u << (Last % 8)));
}

VOID QueueUndelivered(UINT64* Offset, UINT64* Index) {
  if (Offset != nullptr) *Offset = gShared.Progress.DoneBytes;
  if (Index != nullptr) *Index = gShared.Progress.DoneCount;
}

// The queue has one consumer at a time: from the agent's READ_QUEUE to its RESET_QUEUE the agent.
// It delivers what it read, in order, from the first message on; a flush sending beside it could
// land a message behind a later one of the agent's copies (a truncating first chunk behind its
// second, say). A flush with a message in flight ends, and the agent sends that one again; one
// without waits, and goes on once the reset has removed what the agent took.
VOID QueueMarkRead(VOID) {
  RemoveDelivered();
  // The next message is appended at the next multiple of 4: that is where what was read ends. A read
  // again hands out the same front: what landed of it stays known, its replies now duplicates.
  const QueueReadMark Before = gShared.Read;
  gShared.Read = {TRUE, QueueAlignUp(gDeferredQueue.Head, kQueueAlignment), gDeferredQueue.Count,
                  Before.Set ? Before.LandedBytes : 0, Before.Set ? Before.LandedCount : 0};
  if (gFlush.Registered && gFlush.Walk.AwaitingReply) gFlush.Walk.QueueTaken = TRUE;
}

BOOLEAN QueueHandedOut(VOID) { return gShared.Read.Set; }

VOID QueueNoteAgentReply(const VOID* Reply, UINT32 Length) {
  QueueReadMark& Read = gShared.Read;
  if (Reply == nullptr || gDeferredQueue.Buffer == nullptr || !Read.Set || Read.LandedCount >= Read.Count) return;
  if (Length <= offsetof(FileMessage, Command) || Read.LandedBytes >= gDeferredQueue.Head) return;
  const UINT8* Message = gDeferredQueue.Buffer + Read.LandedBytes;
  UINT32 MessageLength = 0;
  UINT32 ReplyCapacity = 0;
  if (EFI_ERROR(QueuedMessageLength(Message, gDeferredQueue.Head - Read.LandedBytes, &MessageLength, &ReplyCapacity))) {
    return;
  }
  const UINT8 Code = CommandCode(static_cast<const UINT8*>(Reply)[offsetof(FileMessage, Command)]);
  if (Code != CommandCode(Message[offsetof(FileMessage, Command)]) || Length > ReplyCapacity) return;
  const UINT32 Echoed = EchoedAuthWord(Reply, Length);
  if (Echoed != 0 && Echoed != MessageAuthWord(Message)) return;
  Read.LandedBytes += QueueAlignUp(MessageLength, kQueueAlignment);
  Read.LandedCount += 1;
}

EFI_STATUS QueueResetRead(VOID) {
  if (!gShared.Read.Set) {
    // Thrown away, the rest of a request whose first messages landed would leave its variable torn:
    // that request goes out to its end first.
    if (FrontRequestStarted() && EFI_ERROR(CarryFront(RequestEndFrom(gShared.Progress.DoneCount), nullptr))) {
      return EFI_NOT_READY;
    }
    return QueueReset();
  }
  const QueueReadMark Read = gShared.Read;
  gShared.Read = {};
  return DropFront(Read.Bytes, Read.Count);
}

EFI_STATUS QueueCarryThrough(UINT64 LastMessage) {
  if (gDeferredQueue.Buffer == nullptr) return EFI_NOT_READY;
  // The agent delivers what it was handed itself; nothing behind it may land before its copies do.
  if (gShared.Read.Set && gShared.Read.Count != 0) return EFI_NOT_READY;
  // Whatever failed, none of the caller's own writes has gone out.
  return EFI_ERROR(CarryFront(LastMessage, nullptr)) ? EFI_NOT_READY : EFI_SUCCESS;
}

EFI_STATUS QueueDrainBeforeSmramLoss(VOID) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (gDeferredQueue.Buffer != nullptr && gDeferredQueue.Count != 0) {
    // The agent, if it read the queue, is gone with the operating system: of its copies, those whose
    // replies it handed back landed, and the rest never will. Carried again, a landed message would
    // put older bytes under the newer ones of the messages the agent delivered behind it, and a drain
    // cut short there would leave a variable torn behind a live record.
    if (gShared.Read.Set && gShared.Progress.DoneCount < gShared.Read.LandedCount) {
      gShared.Progress.DoneBytes = gShared.Read.LandedBytes;
      gShared.Progress.DoneCount = gShared.Read.LandedCount;
    }
    Deadline By = {};
    TimerStart(kSmramLossDrainMicroseconds, &By.Start, &By.End);
    ReplyStreamLimitWaits(kSmramLossReplyWaitMicroseconds);
    Status = CarryFront(gDeferredQueue.Count - 1, &By);
    ReplyStreamLimitWaits(0);
  }
  if (gFlush.Registered) (VOID)FinishFlush(gFlush.DispatchHandle, Status);
  return Status;
}

VOID FlushSetup(VOID) {
  VOID* Interface = nullptr;
  if (!EFI_ERROR(PlatformSmmLocateProtocol(&kSmmPeriodicTimerDispatch2ProtocolGuid, &Interface))) {
    gFlushServices.PeriodicTimer = static_cast<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL*>(Interface);
  }
  (VOID)RegisterImageNotify(&kVariableClientProtocolGuid, FlushClientNotify);
  (VOID)ChooseFlushInterval();
}

EFI_STATUS ChooseFlushInterval(VOID) {
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* Timer = gFlushServices.PeriodicTimer;
  if (Timer == nullptr) return EFI_NOT_READY;

  UINTN Calls = 0;
  UINT64* Interval = nullptr;
  do {
    if (Calls > kMaxFlushIntervals) return EFI_DEVICE_ERROR;
    if (EFI_ERROR(Timer->GetNextShorterInterval(Timer, &Interval))) Interval = nullptr;
    ++Calls;
  } while (Interval != nullptr);

  VOID* Memory = nullptr;
  if (EFI_ERROR(AllocateZeroPool(EfiRuntimeServicesData, Calls * sizeof(UINT64), &Memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64* Table = static_cast<UINT64*>(Memory);
  // The second walk fills at most the entries the first one counted; the last entry stays 0.
  Interval = nullptr;
  for (UINTN Index = 0; Index + 1 < Calls; ++Index) {
    if (EFI_ERROR(Timer->GetNextShorterInterval(Timer, &Interval)) || Interval == nullptr) break;
    Table[Index] = *Interval;
  }
  // The longest interval comes first: take the first one below the bound.
  for (UINTN Index = 0; Table[Index] != 0; ++Index) {
    if (Table[Index] < kFlushIntervalBound) {
      gFlushServices.FlushInterval = Table[Index];
      break;
    }
  }
  // The table has no use once the interval is chosen.
  (VOID)PlatformFreePool(Table);
  // No interval below the bound: the flush is unavailable, and the choice says so.
  return gFlushServices.FlushInterval == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS StartFlush(UINT8* FirstMessage, UINT64 QueueCapacity, UINT8* ReplyBuffer, UINT64 ReplyBufferSize,
                      UINT64 MessageTotal) {
  if (FirstMessage == nullptr || ReplyBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (FirstMessage != gDeferredQueue.Buffer) return EFI_INVALID_PARAMETER;
  if (gFlushServices.FlushInterval == 0 || gFlushServices.PeriodicTimer == nullptr) return EFI_NOT_READY;
  // Without the interface located at End of DXE there is nothing to send through; the messages stay
  // queued for the agent.
  if (gOutsideServices.Messaging == nullptr) return EFI_NOT_READY;
  // A start while the flush runs extends it over the messages queued since, instead of a second
  // handler over the same state. The total never shrinks: the running walk is still valid up to it.
  if (gFlush.Registered) {
    if (gFlush.Walk.QueueTaken) RestartWalk();
    if (MessageTotal > gFlush.Walk.MessageTotal) gFlush.Walk.MessageTotal = MessageTotal;
    return EFI_SUCCESS;
  }

  const UINT64 Interval = gFlushServices.FlushInterval;
  gFlush = {.Context = {kPeriodTicks * Interval, Interval},
            .Registered = FALSE,
            .DispatchHandle = nullptr,
            .FirstMessage = FirstMessage,
            .QueueCapacity = QueueCapacity,
            .ReplyBuffer = ReplyBuffer,
            .ReplyBufferSize = ReplyBufferSize,
            .Walk = {MessageTotal, FALSE, 0, 0, 0, 0, FALSE}};
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* Timer = gFlushServices.PeriodicTimer;
  EFI_HANDLE DispatchHandle = nullptr;
  const EFI_STATUS Status = Timer->Register(Timer, FlushTick, &gFlush.Context, &DispatchHandle);
  if (EFI_ERROR(Status)) {
    gFlush = {};
    return Status;
  }
  gFlush.Registered = TRUE;
  gFlush.DispatchHandle = DispatchHandle;
  return EFI_SUCCESS;
}

EFI_STATUS RequestFlush(UINT8* ReplyBuffer, UINT64 ReplyBufferSize) {
  const EFI_STATUS Status = StartFlush(gDeferredQueue.Buffer, gDeferredQueue.Capacity, ReplyBuffer, ReplyBufferSize,
                                       gDeferredQueue.Count);
  if (EFI_ERROR(Status)) ReportFlushEnd(Status);
  return Status;
}

EFI_STATUS EFIAPI FlushTick(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize) {
  (VOID)Context, (VOID)CommBuffer, (VOID)CommBufferSize;
  const SmiBudgetWindow Window;
  if (gFlush.Walk.TickCount == 0 && (gFlush.FirstMessage == nullptr || gFlush.ReplyBuffer == nullptr)) {
    return FinishFlush(DispatchHandle, EFI_INVALID_PARAMETER);
  }
  gFlush.Walk.TickCount += 1;
  if (gShared.Progress.DoneCount >= gFlush.Walk.MessageTotal && !gFlush.Walk.AwaitingReply) {
    return FinishFlush(DispatchHandle, EFI_SUCCESS);
  }
  // The queue was taken from under the flush: what the agent read is its to deliver.
  if (gFlush.Walk.QueueTaken) return FinishFlush(DispatchHandle, EFI_ABORTED);
  if (gFlush.Walk.AwaitingReply) return TakeReply(DispatchHandle);
  // The agent holds the queue until its reset.
  if (gShared.Read.Set) return WaitTick(DispatchHandle, EFI_NOT_READY);
  return SendCurrent(DispatchHandle);
}

BOOLEAN FlushRunning(VOID) { return gFlush.Registered; }

VOID ResetDeferredQueueState(VOID) {
  ResetInstance(&gDeferredQueue, kQueueInitial);
  ZeroInstance(&gFlushServices);
  ZeroInstance(&gFlush);
  ZeroInstance(&gShared);
}
