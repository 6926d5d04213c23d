// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "front_end/smi_commands.h"

#include "front_end/front_end_state.h"
#include "platform/base_lib.h"
#include "platform/platform.h"
#include "store/pending_writes.h"
#include "store/store_format.h"
#include "store/store_loading.h"
#include "transport/deferred_queue.h"
#include "transport/file_messages.h"
#include "transport/smi_budget.h"
#include "transport/verified_replies.h"

// The communication buffer lies outside SMRAM and can change under the handler: every input field is
// fetched once into SMRAM before it is checked, and a reply is verified and used from its SMRAM copy.
namespace {

constexpr UINT64 kCommandHeaderSize = sizeof(SmiCommandHeader);
constexpr UINT64 kQueueCountSize = sizeof(UINT64);
// READ_QUEUE answers with the count and then the whole ring, so the payload may exceed the ring by
// the count; any larger buffer is not answered.
constexpr UINT64 kMaxPayload = kQueueCapacity + kQueueCountSize;

constexpr UINT64 kCapacityPayload = 8;
constexpr UINT64 kReadQueuePayload = 45;
constexpr UINT64 kSubmitReplyPayload = 46;
constexpr UINT64 kNoticePayload = 41;
constexpr UINT64 kAgentModePayload = 4;

constexpr UINT64 kReplyOffset = 9;  // Last, eight bytes not interpreted, then the reply
constexpr UINT32 kReplyCommandOffset = offsetof(FileMessage, Command);
constexpr UINT32 kReplyFixedSize = kReplyCommandOffset + 1;  // AuthCode and the Command byte
// No request asks for more than one read chunk, so no genuine reply carries more data.
constexpr UINT32 kMaxReplySize = kReadReplyHeaderSize + kChunkRead;

// The SMRAM copy of one submitted reply.
UINT8 gReplyCopy[kMaxReplySize];

struct CommandBuffer {
  UINT8* Base;
  UINT64 PayloadSize;
  UINT8* Payload() const { return Base + kCommandHeaderSize; }
};

[[nodiscard]] EFI_STATUS GetQueueCapacity(const CommandBuffer& Buffer) {
  const UINT64 Capacity = gDeferredQueue.Capacity;
  PlatformCopyToOutside(Buffer.Payload(), &Capacity, sizeof(Capacity));
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS ReadQueue(const CommandBuffer& Buffer) {
  if (Buffer.PayloadSize < kQueueCountSize + gDeferredQueue.Capacity) return EFI_BUFFER_TOO_SMALL;
  if (gDeferredQueue.Buffer == nullptr) return EFI_NOT_READY;
  // What the flush has delivered leaves the queue first; RESET_QUEUE then removes what is handed out
  // here and keeps any message appended after this read.
  QueueMarkRead();
  PlatformCopyToOutside(Buffer.Payload() + kQueueCountSize, gDeferredQueue.Buffer, gDeferredQueue.Capacity);
  const UINT64 Count = gDeferredQueue.Count;
  PlatformCopyToOutside(Buffer.Payload(), &Count, sizeof(Count));
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS GetNotice(const CommandBuffer& Buffer) {
  if (gFrontEnd.Notice.AuthWord == 0) return EFI_NOT_READY;
  PlatformCopyToOutside(Buffer.Payload(), &gFrontEnd.Notice, sizeof(gFrontEnd.Notice));
  const UINT32 AgentMode = gFrontEnd.AgentMode;
  PlatformCopyToOutside(Buffer.Payload() + sizeof(gFrontEnd.Notice), &AgentMode, sizeof(AgentMode));
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS SetAgentMode(const CommandBuffer& Buffer) {
  UINT32 AgentMode = 0;
  PlatformCopyFromOutside(&AgentMode, Buffer.Payload(), sizeof(AgentMode));
  gFrontEnd.AgentMode = AgentMode;
  return EFI_SUCCESS;
}

VOID EmptyStagingBuffer() {
  gFrontEnd.StagingFill = 0;
  if (gFrontEnd.StagingBuffer != nullptr) ZeroMem(gFrontEnd.StagingBuffer, kStagingBufferSize);
}

// The store context of the cache that holds Record, when Record is still a whole record there.
BOOLEAN LocateReadRecord(const VariableRecord* Record, StoreContext* Context) {
  for (UINT32 Index = 0; Index < kStoreCount; ++Index) {
    const StoreDescriptor* Store = gStoreTable.Stores[Index];
    if (Store == nullptr || !Store->Loaded || Store->Cache == nullptr) continue;
    auto* Header = reinterpret_cast<StoreHeader*>(Store->Cache);
    const VariableRecord* End = GetEndOfRecords(Header);
    if (Record < GetFirstRecord(Header) || Record >= End) continue;
    BOOLEAN Authenticated = FALSE;
    if (EFI_ERROR(IsAuthenticatedStore(Header, &Authenticated))) return FALSE;
    *Context = StoreContext{Header, Authenticated};
    return IsValidRecord(*Context, Record, End);
  }
  return FALSE;
}

// Hands the gathered read-back data to the client with the fields of the latest read record.
[[nodiscard]] EFI_STATUS DeliverReadBack() {
  const VariableRecord* Record = gFrontEnd.LastReadRecord;
  StoreContext Context = {};
  // A record the caches no longer hold whole (a later reclaim rebuilt them) is treated as no record.
  const UINT32 NameSize = Record != nullptr && LocateReadRecord(Record, &Context) ? GetNameSize(Record) : 0;
  const CHAR16* Name = GetNamePtr(Record, Context.Authenticated);
  if (NameSize < sizeof(CHAR16) || Name[NameSize / sizeof(CHAR16) - 1] != 0) {
    EmptyStagingBuffer();
    return EFI_ABORTED;
  }
  // A plain 36-byte record has no authentication fields: its real name and zeros are delivered.
  const EFI_TIME NoTimeStamp = {};
  const AuthenticatedRecordFields* Auth = Context.Authenticated ? GetAuthFields(Record) : nullptr;
  VariableClientProtocol* Client = gFrontEnd.Client;
  const EFI_STATUS Status = Client->DeliverVariable(
      Name, &Record->VendorGuid, gFrontEnd.StagingBuffer, gFrontEnd.StagingFill, Record->Attributes,
      Auth != nullptr ? Auth->PubKeyIndex : 0, Auth != nullptr ? Auth->MonotonicCount : 0,
      Auth != nullptr ? &Auth->TimeStamp : &NoTimeStamp);
  gFrontEnd.LastReadRecord = nullptr;
  EmptyStagingBuffer();
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS AcceptReply(const CommandBuffer& Buffer) {
  const UINT8* Reply = Buffer.Payload() + kReplyOffset;
  const UINT64 ReplyRoom = Buffer.PayloadSize - kReplyOffset;
  UINT8 Last = 0;
  PlatformCopyFromOutside(&Last, Buffer.Payload(), sizeof(Last));
  PlatformCopyFromOutside(gReplyCopy, Reply, kReplyFixedSize);

  const UINT8 Code = CommandCode(gReplyCopy[kReplyCommandOffset]);
  UINT32 HeaderSize = 0;
  if (Code == kCommandRead) {
    if (gFrontEnd.Client == nullptr) return EFI_NOT_READY;
    HeaderSize = kReadReplyHeaderSize;
  } else if (Code == kCommandWrite) {
    HeaderSize = kWriteReplySize;
  }
  // A reply that does not hold its own header or data is refused before anything is used.
  if (ReplyRoom < HeaderSize) return EFI_INVALID_PARAMETER;
  if (HeaderSize > kReplyFixedSize) {
    PlatformCopyFromOutside(gReplyCopy + kReplyFixedSize, Reply + kReplyFixedSize, HeaderSize - kReplyFixedSize);
  }
  const UINT32 DataSize = Code == kCommandRead ? ReadUnaligned16(gReplyCopy + kReplyLengthOffset) : 0;
  if (UINT64{HeaderSize} + DataSize > ReplyRoom || HeaderSize + DataSize > kMaxReplySize) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 ReplySize = HeaderSize + DataSize;
  PlatformCopyFromOutside(gReplyCopy + HeaderSize, Reply + HeaderSize, DataSize);
  // A reply verified before answers a message that is already done (one the agent delivered again,
  // or a reply handed back twice): it changes nothing, and the verifier need not vouch for it again.
  if (ReplyVerifiedBefore(gReplyCopy, ReplySize)) return EFI_WARN_STALE_DATA;
  if (gFrontEnd.ReplyAuth == nullptr) return EFI_PROTOCOL_ERROR;
  // Data that would carry the fill past the staging buffer is refused whole.
  if (gFrontEnd.StagingBuffer == nullptr || DataSize > kStagingBufferSize - gFrontEnd.StagingFill) {
    return EFI_OUT_OF_RESOURCES;
  }

  BOOLEAN Verified = FALSE;
  (VOID)gFrontEnd.ReplyAuth->VerifyMessage(gReplyCopy, ReplySize, &Verified);
  if (Verified != TRUE) return EFI_SECURITY_VIOLATION;
  NoteVerifiedReply(gReplyCopy, ReplySize);
  QueueNoteAgentReply(gReplyCopy, ReplySize);

  CopyMem(gFrontEnd.StagingBuffer + gFrontEnd.StagingFill, gReplyCopy + HeaderSize, DataSize);
  gFrontEnd.StagingFill += DataSize;
  if (Last == 0 || Code != kCommandRead) return EFI_SUCCESS;
  return DeliverReadBack();
}

// A reset that follows no READ_QUEUE throws the queued writes away, once a request of which some
// messages have landed has been carried to its end (else it is refused: EFI_NOT_READY, the queue as it
// was). The store caches already hold the writes thrown away, and the files never will: each store
// that had messages queued is read back from its files (now, or before the store is next used when
// that fails), so that no later write builds on a change that was dropped (and no later reclaim or
// lookup meets a variable the cache thinks deleted but the file still holds). The last read record
// may now point at other bytes: it is forgotten.
[[nodiscard]] EFI_STATUS ResetQueue(const CommandBuffer&) {
  const BOOLEAN Discards = !QueueHandedOut();
  BOOLEAN Dropped[kStoreCount] = {};
  for (UINT32 Index = 0; Index < kStoreCount; ++Index) Dropped[Index] = Discards && StoreMessagesQueued(Index);
  RETURN_IF_ERROR(QueueResetRead());
  for (UINT32 Index = 0; Index < kStoreCount; ++Index) {
    if (!Dropped[Index]) continue;
    gFrontEnd.LastReadRecord = nullptr;
    // A store that cannot be read back now is read back before it is next used; the reset stands.
    MarkStoreForReload(Index);
  }
  return EFI_SUCCESS;
}

struct CommandEntry {
  UINT64 Function;
  UINT64 MinimumPayload;
  EFI_STATUS (*Run)(const CommandBuffer& Buffer);
};

const CommandEntry kCommands[] = {
    {GET_QUEUE_CAPACITY, kCapacityPayload, GetQueueCapacity},
    {READ_QUEUE, kReadQueuePayload, ReadQueue},
    {SUBMIT_REPLY, kSubmitReplyPayload, AcceptReply},
    {GET_NOTICE, kNoticePayload, GetNotice},
    {RESET_QUEUE, 0, ResetQueue},
    {SET_AGENT_MODE, kAgentModePayload, SetAgentMode},
    {PROBE, 0, [](const CommandBuffer&) { return EFI_SUCCESS; }},
};

[[nodiscard]] EFI_STATUS RunCommand(UINT64 Function, const CommandBuffer& Buffer) {
  for (const CommandEntry& Command : kCommands) {
    if (Command.Function != Function) continue;
    if (Buffer.PayloadSize < Command.MinimumPayload) return EFI_INVALID_PARAMETER;
    return Command.Run(Buffer);
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

VOID ResetSmiCommandsState(VOID) { ZeroInstance(&gReplyCopy); }

EFI_STATUS EFIAPI SmiCommandHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                    UINTN* CommBufferSize) {
  (VOID)DispatchHandle;
  (VOID)Context;
  const SmiBudgetWindow Window;
  if (CommBuffer == nullptr || CommBufferSize == nullptr) return EFI_SUCCESS;
  const UINT64 Size = *CommBufferSize;
  if (Size < kCommandHeaderSize || Size - kCommandHeaderSize > kMaxPayload) return EFI_SUCCESS;
  if (!PlatformIsCommBufferValid(CommBuffer, Size)) return EFI_SUCCESS;

  const CommandBuffer Buffer = {static_cast<UINT8*>(CommBuffer), Size - kCommandHeaderSize};
  UINT64 Function = 0;
  PlatformCopyFromOutside(&Function, Buffer.Base, sizeof(Function));
  const EFI_STATUS Status = RunCommand(Function, Buffer);
  PlatformCopyToOutside(Buffer.Base + offsetof(SmiCommandHeader, ReturnStatus), &Status, sizeof(Status));
  return EFI_SUCCESS;
}
