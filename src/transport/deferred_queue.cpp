// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/deferred_queue.h"

#include "platform/base_lib.h"
#include "platform/image_notifications.h"
#include "platform/platform.h"
#include "transport/file_messages.h"
#include "transport/outside_services.h"
#include "transport/queued_messages.h"
#include "transport/reply_stream.h"
#include "transport/signed_messages.h"

namespace {

struct FlushState {
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* PeriodicTimer;
  VariableClientProtocol* Client;  // the end-of-flush report goes here
  UINT64 FlushInterval;            // 100-ns units; 0 until chosen
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT Context;
  UINT8* FirstMessage;
  UINT64 QueueCapacity;  // the walk never reads past FirstMessage + QueueCapacity
  UINT8* ReplyBuffer;
  UINT64 ReplyBufferSize;
  UINT64 MessageTotal;
  UINT8* CurrentMessage;
  BOOLEAN AwaitingReply;
  UINT32 SentLength;
  UINT32 ReplyCapacity;
  UINT64 SentCount;
  UINT64 TickCount;
  UINT32 WaitTicks;      // ticks spent on the current message: waiting to send it or for its reply
  BOOLEAN Registered;    // FlushTick is registered with the periodic timer
  BOOLEAN AgentTookOver; // the agent read or reset the queue while the flush ran
};

// What the agent's last READ_QUEUE handed out and is still queued.
struct QueueReadMark {
  BOOLEAN Set;
  UINT64 Bytes;
  UINT64 Count;
};

constexpr FlushState kFlushInitial = {};
FlushState gFlush = kFlushInitial;
QueueReadMark gReadMark = {};

constexpr UINT64 kFlushIntervalBound = 1280000;  // 128 ms
constexpr UINT64 kPeriodTicks = 4;
// A dispatcher that never ends its interval list would hang start-up; no chipset offers this many.
constexpr UINTN kMaxFlushIntervals = 64;
// A reply that has not come after this many ticks (16 s at a 256-ms period) never will: the flush
// gives up and keeps the queue rather than holding the periodic SMI for good.
constexpr UINT32 kReplyWaitTickLimit = 64;

EFI_STATUS EFIAPI FlushClientNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID)Protocol, (VOID)Interface, (VOID)Handle;
  VOID* Located = nullptr;
  const EFI_STATUS Status = PlatformSmmLocateProtocol(&kVariableClientProtocolGuid, &Located);
  gFlush.Client = static_cast<VariableClientProtocol*>(Located);
  return Status;
}

// Ends the flush. The messages whose replies were accepted are delivered and leave the queue; the
// rest stay, those appended while the flush ran included, for a later flush or the agent: their
// writes are already in the store cache. A message whose reply did not come is in doubt and stays
// too: sent again, it writes the same bytes. The client hears a failure rather than the
// unregistration status.
EFI_STATUS FinishFlush(EFI_HANDLE DispatchHandle, EFI_STATUS Outcome) {
  const EFI_STATUS Unregistered = gFlush.PeriodicTimer->UnRegister(gFlush.PeriodicTimer, DispatchHandle);
  gFlush.Registered = FALSE;
  // Once the agent has taken the queue over, what it read is its to deliver and remove.
  if (gFlush.SentCount != 0 && !gFlush.AgentTookOver) {
    (VOID)QueueDropFront(&gDeferredQueue, static_cast<UINT64>(gFlush.CurrentMessage - gFlush.FirstMessage),
                         gFlush.SentCount);
  }
  if (gFlush.AwaitingReply) ReplyStreamAbandonFlushReply();
  if (gFlush.ReplyBuffer != nullptr) ZeroMem(gFlush.ReplyBuffer, gFlush.ReplyBufferSize);
  gFlush.SentLength = 0;
  gFlush.ReplyCapacity = 0;
  gFlush.SentCount = 0;
  gFlush.TickCount = 0;
  gFlush.CurrentMessage = nullptr;
  gFlush.AwaitingReply = FALSE;
  gFlush.WaitTicks = 0;
  gFlush.AgentTookOver = FALSE;
  if (gFlush.Client != nullptr) {
    (VOID)gFlush.Client->FlushComplete(&kSmiCommandHandlerGuid, EFI_ERROR(Outcome) ? Outcome : Unregistered);
  }
  return EFI_SUCCESS;
}

// Whether the running flush has sent a message of the queue (its reply taken or not).
BOOLEAN FlushHasSent() { return gFlush.Registered && (gFlush.SentCount != 0 || gFlush.AwaitingReply); }

// A start after the agent took the queue over, before the flush's next tick ended it: the flush goes
// on from the front of what is queued now, as a fresh one would.
VOID RestartWalk() {
  if (gFlush.AwaitingReply) ReplyStreamAbandonFlushReply();
  gFlush.AwaitingReply = FALSE;
  gFlush.CurrentMessage = nullptr;
  gFlush.SentCount = 0;
  gFlush.TickCount = 0;
  gFlush.WaitTicks = 0;
  gFlush.MessageTotal = 0;
  gFlush.AgentTookOver = FALSE;
}

// One more tick without progress on the current message; past the limit (16 s at a 256-ms period)
// the flush gives up rather than hold the periodic SMI for good.
EFI_STATUS WaitTick(EFI_HANDLE DispatchHandle, EFI_STATUS GiveUpStatus) {
  if (++gFlush.WaitTicks >= kReplyWaitTickLimit) return FinishFlush(DispatchHandle, GiveUpStatus);
  return EFI_SUCCESS;
}

// Takes the reply to the current message, if it has come (to this tick or to an operation that read
// it off the link in between).
EFI_STATUS TakeReply(EFI_HANDLE DispatchHandle) {
  UINT32 Length = gFlush.ReplyCapacity;
  EFI_STATUS Status = ReplyStreamCollectFlushReply(gOutsideServices.Messaging, gFlush.ReplyBuffer, &Length);
  if (Status == EFI_TIMEOUT) return WaitTick(DispatchHandle, EFI_TIMEOUT);
  // A later message's reply came first: this one's will not come.
  if (Status == EFI_NOT_FOUND) Status = EFI_TIMEOUT;
  if (EFI_ERROR(Status)) {
    gFlush.AwaitingReply = FALSE;
    return FinishFlush(DispatchHandle, Status);
  }
  gFlush.AwaitingReply = FALSE;
  const UINT8 Code = CommandCode(gFlush.CurrentMessage[offsetof(FileMessage, Command)]);
  const UINT32 AuthWord = ReadUnaligned32(gFlush.CurrentMessage + offsetof(FileMessage, AuthWord));
  Status = CheckReply(Code, gFlush.ReplyBuffer, Length, gFlush.ReplyCapacity, AuthWord, TRUE);
  if (EFI_ERROR(Status)) return FinishFlush(DispatchHandle, Status);
  gFlush.CurrentMessage += QueueAlignUp(gFlush.SentLength, kQueueAlignment);
  gFlush.SentCount += 1;
  if (gFlush.SentCount < gFlush.MessageTotal) return EFI_SUCCESS;
  return FinishFlush(DispatchHandle, EFI_SUCCESS);
}

// Sends the current message, unless a reply of its code is still owed to someone else: then the
// next tick tries again.
EFI_STATUS SendCurrent(EFI_HANDLE DispatchHandle) {
  const EFI_STATUS Status = SendQueuedMessage(gFlush.CurrentMessage, &gFlush.SentLength, &gFlush.ReplyCapacity);
  if (Status == EFI_NOT_READY) return WaitTick(DispatchHandle, EFI_NOT_READY);
  if (EFI_ERROR(Status)) return FinishFlush(DispatchHandle, Status);
  gFlush.AwaitingReply = TRUE;
  gFlush.WaitTicks = 0;
  return EFI_SUCCESS;
}

}  // namespace

DeferredQueue gDeferredQueue = {0, 0, kQueueCapacity, 0, nullptr};

EFI_STATUS QueueReset(DeferredQueue* Queue) {
  RETURN_IF_ERROR(QueueEmptyRing(Queue));
  if (Queue == &gDeferredQueue) {
    gReadMark = {};
    if (gFlush.Registered) gFlush.AgentTookOver = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS QueueDropFront(DeferredQueue* Queue, UINT64 Bytes, UINT64 Count) {
  UINT64 Dropped = 0;
  RETURN_IF_ERROR(QueueRemoveFront(Queue, Bytes, Count, &Dropped));
  if (Queue != &gDeferredQueue) return EFI_SUCCESS;
  if (gReadMark.Set) {
    // What the agent was handed out moved down with the rest, or has gone.
    gReadMark.Bytes -= Dropped < gReadMark.Bytes ? Dropped : gReadMark.Bytes;
    gReadMark.Count -= Count < gReadMark.Count ? Count : gReadMark.Count;
  }
  return EFI_SUCCESS;
}

// The queue has one consumer at a time: from the agent's READ_QUEUE to its RESET_QUEUE the agent.
// It delivers what it read, in order, from the first message on; a flush sending beside it could
// land a message behind a later one of the agent's copies (a truncating first chunk behind its
// second, say). A flush that has sent anything ends; one that has not waits, and goes on once the
// reset has removed what the agent took.
VOID QueueMarkRead(const DeferredQueue* Queue) {
  if (Queue != &gDeferredQueue) return;
  // The next message is appended at the next multiple of 4: that is where what was read ends.
  gReadMark = {TRUE, QueueAlignUp(Queue->Head, kQueueAlignment), Queue->Count};
  if (FlushHasSent()) gFlush.AgentTookOver = TRUE;
}

BOOLEAN QueueHandedOut(VOID) { return gReadMark.Set; }

EFI_STATUS QueueResetRead(DeferredQueue* Queue) {
  if (Queue != &gDeferredQueue || !gReadMark.Set) return QueueReset(Queue);
  const QueueReadMark Read = gReadMark;
  gReadMark = {};
  if (FlushHasSent()) {
    gFlush.AgentTookOver = TRUE;
  } else if (gFlush.Registered) {
    // A flush that has sent nothing walks from the front: what is left of its messages moved there.
    gFlush.MessageTotal -= Read.Count < gFlush.MessageTotal ? Read.Count : gFlush.MessageTotal;
  }
  return QueueDropFront(Queue, Read.Bytes, Read.Count);
}

VOID FlushSetup(VOID) {
  VOID* Interface = nullptr;
  if (!EFI_ERROR(PlatformSmmLocateProtocol(&kSmmPeriodicTimerDispatch2ProtocolGuid, &Interface))) {
    gFlush.PeriodicTimer = static_cast<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL*>(Interface);
  }
  (VOID)RegisterImageNotify(&kVariableClientProtocolGuid, FlushClientNotify);
  (VOID)ChooseFlushInterval();
}

EFI_STATUS ChooseFlushInterval(VOID) {
  EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* Timer = gFlush.PeriodicTimer;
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
      gFlush.FlushInterval = Table[Index];
      break;
    }
  }
  // The table has no use once the interval is chosen.
  (VOID)PlatformFreePool(Table);
  // No interval below the bound: the flush is unavailable, and the choice says so.
  return gFlush.FlushInterval == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS StartFlush(UINT8* FirstMessage, UINT64 QueueCapacity, UINT8* ReplyBuffer, UINT64 ReplyBufferSize,
                      UINT64 MessageTotal) {
  if (FirstMessage == nullptr || ReplyBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (gFlush.FlushInterval == 0 || gFlush.PeriodicTimer == nullptr) return EFI_NOT_READY;
  // Without the interface located at End of DXE there is nothing to send through; the messages stay
  // queued for the agent.
  if (gOutsideServices.Messaging == nullptr) return EFI_NOT_READY;
  // A start while the flush runs extends it over the messages queued since, instead of a second
  // handler over the same state. The total never shrinks: the running walk is still valid up to it.
  if (gFlush.Registered) {
    if (FirstMessage != gFlush.FirstMessage) return EFI_ALREADY_STARTED;
    if (gFlush.AgentTookOver) RestartWalk();
    if (MessageTotal > gFlush.MessageTotal) gFlush.MessageTotal = MessageTotal;
    return EFI_SUCCESS;
  }

  gFlush.FirstMessage = FirstMessage;
  gFlush.QueueCapacity = QueueCapacity;
  gFlush.ReplyBuffer = ReplyBuffer;
  gFlush.ReplyBufferSize = ReplyBufferSize;
  gFlush.MessageTotal = MessageTotal;
  gFlush.Context.Period = kPeriodTicks * gFlush.FlushInterval;
  gFlush.Context.SmiTickInterval = gFlush.FlushInterval;
  gFlush.AwaitingReply = FALSE;
  gFlush.AgentTookOver = FALSE;
  EFI_HANDLE DispatchHandle = nullptr;
  const EFI_STATUS Status = gFlush.PeriodicTimer->Register(gFlush.PeriodicTimer, FlushTick, &gFlush.Context,
                                                           &DispatchHandle);
  if (!EFI_ERROR(Status)) gFlush.Registered = TRUE;
  return Status;
}

EFI_STATUS EFIAPI FlushTick(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize) {
  (VOID)Context, (VOID)CommBuffer, (VOID)CommBufferSize;
  if (gFlush.TickCount == 0) {
    gFlush.CurrentMessage = gFlush.FirstMessage;
    if (gFlush.FirstMessage == nullptr || gFlush.ReplyBuffer == nullptr) {
      return FinishFlush(DispatchHandle, EFI_INVALID_PARAMETER);
    }
  }
  gFlush.TickCount += 1;
  if (gFlush.SentCount >= gFlush.MessageTotal) return FinishFlush(DispatchHandle, EFI_SUCCESS);
  // The agent took the queue over: what it read is its to deliver.
  if (gFlush.AgentTookOver) return FinishFlush(DispatchHandle, EFI_ABORTED);
  if (gFlush.AwaitingReply) return TakeReply(DispatchHandle);
  // The agent holds the queue until its reset.
  if (gReadMark.Set) return WaitTick(DispatchHandle, EFI_NOT_READY);
  return SendCurrent(DispatchHandle);
}

EFI_STATUS SendQueuedMessage(UINT8* Message, UINT32* SentLength, UINT32* ReplyCapacity) {
  if (gFlush.ReplyBuffer != nullptr) ZeroMem(gFlush.ReplyBuffer, gFlush.ReplyBufferSize);
  if (Message == nullptr || SentLength == nullptr || ReplyCapacity == nullptr) return EFI_INVALID_PARAMETER;

  // Inside a flush the message must lie wholly within the queue memory and its reply within the
  // reply buffer; a message that does not is not sent.
  UINT64 Available = kMessageBufferSize;
  if (gFlush.FirstMessage != nullptr) {
    if (Message < gFlush.FirstMessage) return EFI_DEVICE_ERROR;
    const UINT64 Offset = static_cast<UINT64>(Message - gFlush.FirstMessage);
    if (Offset >= gFlush.QueueCapacity) return EFI_DEVICE_ERROR;
    Available = gFlush.QueueCapacity - Offset;
  }
  UINT32 Length = 0;
  UINT32 Capacity = 0;
  if (EFI_ERROR(QueuedMessageLength(Message, Available, &Length, &Capacity))) return EFI_DEVICE_ERROR;
  if (gFlush.ReplyBuffer != nullptr && Capacity > gFlush.ReplyBufferSize) return EFI_DEVICE_ERROR;
  if (gOutsideServices.Messaging == nullptr) return EFI_DEVICE_ERROR;
  const UINT8 Code = CommandCode(Message[offsetof(FileMessage, Command)]);
  // Without waiting: a reply owed to someone else is taken if it is there, else the next tick looks.
  RETURN_IF_ERROR(ReplyStreamMakeRoom(gOutsideServices.Messaging, Code, 0));
  *SentLength = Length;
  *ReplyCapacity = Capacity;
  return ReplyStreamSend(gOutsideServices.Messaging, Message, Length, Code, ReplyOwner::Flush);
}

BOOLEAN FlushRunning(VOID) { return gFlush.Registered; }

VOID ResetDeferredQueueState(VOID) {
  gDeferredQueue = {0, 0, kQueueCapacity, 0, nullptr};
  gFlush = kFlushInitial;
  gReadMark = {};
}
