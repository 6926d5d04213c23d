// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/file_ops.h"

#include "platform/base_lib.h"
#include "platform/platform.h"
#include "transport/coprocessor_mode.h"
#include "transport/mailbox.h"
#include "transport/outside_services.h"
#include "transport/signed_messages.h"
#include "transport/smi_budget.h"

namespace {

constexpr UINT8 kFileGroup = 0x0A;
constexpr UINT8 GET_SIZE = 0x0E;
constexpr UINT8 READ = 0x0C;
constexpr UINT8 WRITE = 0x0D;
constexpr UINT32 kGetSizeRequestLength = 29;
constexpr UINT32 kReadRequestLength = 45;
constexpr UINT32 kWriteRequestLength = 49;
constexpr UINT32 kRequestBufferSize = 448;
constexpr UINT32 kMailboxSelector = 0;
constexpr UINT8 kMailboxHostAddress = 0;
constexpr UINT8 kMailboxClientAddress = 7;
constexpr UINT32 kResponseStatusOffset = 3;
constexpr UINT32 kResponseOperandOffset = 4;
constexpr UINT32 kResponseWithStatus = 4;
constexpr UINT32 kResponseWithOperand = 8;

constexpr UINT8 kResponseSuccess = 0;
constexpr UINT8 kResponseInvalidParameter = 1;
constexpr UINT8 kResponseNotFound = 2;
constexpr UINT8 kResponseDeviceError = 3;

// The coprocessor takes only the low 16 bits of a read count; larger reads go in pieces of this
// size through the one transfer buffer. Writes go in pieces of the whole buffer.
constexpr UINT64 kDirectReadPiece = 32768;
constexpr UINT64 kDirectReadSingleLimit = 0xFFFF;

struct TransferArea {
  UINT8* Buffer;
  EFI_PHYSICAL_ADDRESS Address;
  BOOLEAN Configured;  // the fallback from the configuration: zeroed before and after each use
};

struct Exchange {
  alignas(4) UINT8 Buffer[kRequestBufferSize];
  UINT32 ReceivedBytes;
};

BOOLEAN NameIsValid(const CHAR8* FileName) {
  return FileName != nullptr && AsciiStrnLen(FileName, kFileNameField) < kFileNameField;
}

UINT32 ChoosePath(const UINT32* PathOverride) {
  if (PathOverride != nullptr) return *PathOverride;
  return gOutsideServices.Messaging != nullptr ? kPathProtocol : kPathDirect;
}

// The transfer area a direct operation would use, without touching it.
[[nodiscard]] EFI_STATUS LocateTransferArea(TransferArea* Area) {
  if (gFileOps.TransferBuffer != nullptr) {
    *Area = {gFileOps.TransferBuffer, gFileOps.TransferBufferAddress, FALSE};
    return EFI_SUCCESS;
  }
  const EFI_PHYSICAL_ADDRESS Address = gFileOps.ConfiguredTransferBuffer;
  if (Address == 0) return EFI_OUT_OF_RESOURCES;
  // The coprocessor writes there by DMA and the driver zeroes it: never SMRAM, only real memory.
  if (PlatformOverlapsSmram(Address, kTransferBufferSize)) return EFI_OUT_OF_RESOURCES;
  UINT8* Buffer = static_cast<UINT8*>(PlatformMapPhysical(Address, kTransferBufferSize));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  *Area = {Buffer, Address, TRUE};
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS AcquireTransferArea(TransferArea* Area) {
  RETURN_IF_ERROR(LocateTransferArea(Area));
  if (Area->Configured) ZeroMem(Area->Buffer, kTransferBufferSize);
  return EFI_SUCCESS;
}

VOID ReleaseTransferArea(const TransferArea& Area) {
  if (Area.Configured) ZeroMem(Area.Buffer, kTransferBufferSize);
}

VOID BuildRequest(Exchange* Request, UINT8 Command, const CHAR8* FileName, const UINT32* Operands, UINTN OperandCount) {
  ZeroMem(Request, sizeof(*Request));
  MailboxFileRequest Fields = {};
  Fields.Group = kFileGroup;
  Fields.Command = Command;
  CopyMem(Fields.FileName, FileName, AsciiStrnLen(FileName, kFileNameField));
  for (UINTN Index = 0; Index < OperandCount; ++Index) Fields.Operand[Index] = Operands[Index];
  CopyMem(Request->Buffer, &Fields, sizeof(Fields));
}

static_assert(kPathDirect == kBudgetPathMailbox && kPathProtocol == kBudgetPathSigned);

[[nodiscard]] EFI_STATUS DirectPeerAnswers();

// One exchange of the direct path (the mailbox keeps its waits within the SMI's budget); its time
// teaches the budget the mailbox's latency.
[[nodiscard]] EFI_STATUS Send(Exchange* Request, UINT32 Length) {
  RETURN_IF_ERROR(DirectPeerAnswers());
  const UINT64 Start = SmiBudgetNow();
  UINT32 Capacity = kRequestBufferSize;
  const EFI_STATUS Status = MailboxSendReceive(kMailboxSelector, Request->Buffer, Length, &Capacity,
                                               kMailboxHostAddress, kMailboxClientAddress, &Request->ReceivedBytes);
  const UINT64 Took = SmiBudgetSince(Start);
  if (Status == EFI_TIMEOUT) SmiBudgetNoteTimeout(kPathDirect);
  if (!EFI_ERROR(Status)) SmiBudgetNoteReply(kPathDirect, Took);
  return Status;
}

// A response too short to carry its status byte would leave the request's zero there: not a success.
UINT8 ResponseStatus(const Exchange& Response) {
  return Response.ReceivedBytes < kResponseWithStatus ? kResponseDeviceError : Response.Buffer[kResponseStatusOffset];
}

// A response too short to carry its operand would leave request bytes where the operand belongs.
[[nodiscard]] EFI_STATUS ResponseOperand(const Exchange& Response, UINT32* Operand) {
  if (Response.ReceivedBytes < kResponseWithOperand) return EFI_DEVICE_ERROR;
  *Operand = ReadUnaligned32(Response.Buffer + kResponseOperandOffset);
  return EFI_SUCCESS;
}

// One read exchange of at most 65535 bytes into the transfer area. Delivered gets the count the
// coprocessor reported.
[[nodiscard]] EFI_STATUS ReadPiece(const CHAR8* FileName, UINT32 FileOffset, UINT32 Count, const TransferArea& Area,
                                   UINT32* Delivered) {
  Exchange Request;
  const UINT32 Operands[] = {FileOffset, Count & 0xFFFF, static_cast<UINT32>(Area.Address),
                             static_cast<UINT32>(Area.Address >> 32)};
  BuildRequest(&Request, READ, FileName, Operands, 4);
  RETURN_IF_ERROR(Send(&Request, kReadRequestLength));
  if (ResponseStatus(Request) != kResponseSuccess) return EFI_DEVICE_ERROR;
  return ResponseOperand(Request, Delivered);
}

// Reads *ByteCount bytes through the area; Destination holds Room of them (at most the count), and
// what the coprocessor delivers beyond them is counted but not copied.
[[nodiscard]] EFI_STATUS ReadThroughArea(const CHAR8* FileName, UINT32 FileOffset, UINT8* Destination, UINT64 Room,
                                         UINT64* ByteCount, const TransferArea& Area) {
  const UINT64 Requested = *ByteCount;
  const UINT64 Piece = Requested > kDirectReadSingleLimit ? kDirectReadPiece : Requested;
  UINT64 Done = 0;
  do {
    const UINT64 Offset = static_cast<UINT64>(FileOffset) + Done;
    if (Offset > 0xFFFFFFFF) return EFI_INVALID_PARAMETER;
    const UINT64 Left = Requested - Done;
    const UINT32 Asked = static_cast<UINT32>(Left < Piece ? Left : Piece);
    UINT32 Delivered = 0;
    RETURN_IF_ERROR(ReadPiece(FileName, static_cast<UINT32>(Offset), Asked, Area, &Delivered));
    // More than the transfer buffer holds cannot be true: EFI_DEVICE_ERROR, the count and the
    // destination untouched.
    if (Delivered > kTransferBufferSize) return EFI_DEVICE_ERROR;
    *ByteCount = Done + Delivered;
    if (Delivered > Asked) return EFI_BUFFER_TOO_SMALL;
    const UINT64 RoomLeft = Room > Done ? Room - Done : 0;
    if (RoomLeft != 0) CopyMem(Destination + Done, Area.Buffer, Delivered < RoomLeft ? Delivered : RoomLeft);
    Done += Delivered;
    if (Delivered < Asked) break;  // the end of the file
  } while (Done < Requested);
  return EFI_SUCCESS;
}

// One write exchange of at most the transfer buffer's 65536 bytes.
[[nodiscard]] EFI_STATUS WritePiece(const CHAR8* FileName, UINT32 FileOffset, const UINT8* Data, UINT32 Count,
                                    BOOLEAN Truncate, const TransferArea& Area) {
  CopyMem(Area.Buffer, Data, Count);
  Exchange Request;
  const UINT32 Operands[] = {FileOffset, Count, Truncate ? 1u : 0u, static_cast<UINT32>(Area.Address),
                             static_cast<UINT32>(Area.Address >> 32)};
  BuildRequest(&Request, WRITE, FileName, Operands, 5);
  RETURN_IF_ERROR(Send(&Request, kWriteRequestLength));
  return ResponseStatus(Request) == kResponseSuccess ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Larger writes go in pieces of the transfer buffer's size, in file order, the truncation with the
// first: a failure after the first piece leaves the pieces sent so far in the file.
[[nodiscard]] EFI_STATUS WriteThroughArea(const CHAR8* FileName, UINT32 FileOffset, const UINT8* Data,
                                          UINT64 ByteCount, BOOLEAN Truncate, const TransferArea& Area) {
  UINT64 Done = 0;
  do {
    const UINT64 Left = ByteCount - Done;
    const UINT32 Count = static_cast<UINT32>(Left < kTransferBufferSize ? Left : kTransferBufferSize);
    RETURN_IF_ERROR(
        WritePiece(FileName, FileOffset + static_cast<UINT32>(Done), Data + Done, Count, Truncate && Done == 0, Area));
    Done += Count;
  } while (Done < ByteCount);
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS PreflightDirectWrite(UINT32 FileOffset, UINT64 ByteCount) {
  if (!FileSpanFits(FileOffset, ByteCount)) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(CoprocessorModeGate());
  TransferArea Area = {};
  return LocateTransferArea(&Area);
}

// Also waits for a write reply an earlier exchange still owes: none may go out while it is owed.
[[nodiscard]] EFI_STATUS PreflightSignedWrite(UINT32 FileOffset, UINT64 ByteCount) {
  if (!FileSpanFits(FileOffset, ByteCount)) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(CoprocessorModeGate());
  if (gOutsideServices.MessageAuth == nullptr) return EFI_PROTOCOL_ERROR;  // nothing could be signed
  return SignedPathReady(gOutsideServices.Messaging, kCommandWrite);
}

[[nodiscard]] EFI_STATUS PreflightOnPath(UINT32 Path, UINT32 FileOffset, UINT64 ByteCount) {
  if (Path == kPathDirect) return PreflightDirectWrite(FileOffset, ByteCount);
  if (Path == kPathProtocol && gOutsideServices.Messaging != nullptr) {
    return PreflightSignedWrite(FileOffset, ByteCount);
  }
  return EFI_NOT_READY;
}

// DirectReadFile into a destination of Room bytes.
[[nodiscard]] EFI_STATUS DirectReadInto(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination, UINT64 Room,
                                        UINT64* ByteCount) {
  if (!NameIsValid(FileName) || Destination == nullptr || ByteCount == nullptr) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(CoprocessorModeGate());
  TransferArea Area = {};
  RETURN_IF_ERROR(AcquireTransferArea(&Area));
  const EFI_STATUS Status =
      ReadThroughArea(FileName, FileOffset, static_cast<UINT8*>(Destination), Room, ByteCount, Area);
  ReleaseTransferArea(Area);
  return Status;
}

// Once a wait of the mailbox ran out under the budget, nothing more is sent until the size query of a
// file it answered for comes back within a small share of the budget: a silent peer costs a call
// that share, not the whole budget again. Without such a file the exchange goes on, within the budget.
// A probe that gave up leaves one more late answer behind each time.
constexpr UINT32 kLateAnswersDropped = 4;

[[nodiscard]] EFI_STATUS DirectPeerAnswers() {
  if (!SmiBudgetPeerSilent(kPathDirect) || SmiBudgetProbeRunning()) return EFI_SUCCESS;
  const CHAR8* Answered = AnsweredFileName();
  if (Answered == nullptr) return EFI_SUCCESS;
  CHAR8 FileName[kFileNameField] = {};
  CopyMem(FileName, Answered, AsciiStrnLen(Answered, kFileNameField - 1));
  SmiBudgetProbing(TRUE);
  // The answer to the exchange that gave up may have come since: left in the coprocessor's buffer,
  // it would be taken for the probe's. A look without waiting takes it off the link.
  for (UINT32 Look = 0; Look < kLateAnswersDropped; ++Look) {
    Exchange Late;
    UINT32 Capacity = kRequestBufferSize;
    if (EFI_ERROR(MailboxReceive(kMailboxSelector, FALSE, Late.Buffer, &Capacity))) break;
  }
  UINT64 Size = 0;
  const EFI_STATUS Status = DirectGetFileSize(FileName, &Size);
  SmiBudgetProbing(FALSE);
  if (SmiBudgetPeerSilent(kPathDirect)) return EFI_TIMEOUT;
  return Status == EFI_TIMEOUT ? EFI_TIMEOUT : EFI_SUCCESS;
}

// The bytes one message of a path carries, in each direction.
UINT64 PieceSize(UINT32 Path, BOOLEAN Read) {
  if (Path == kPathDirect) return Read ? kDirectReadPiece : kTransferBufferSize;
  return Read ? kChunkRead : kChunkWrite;
}

// Upper bounds of the exchanges of a plan on one path: each read or write takes its share of the
// bytes in the path's pieces, plus one for the piece that a count not a multiple leaves.
UINT64 PlanMessages(const TransferPlan& Plan, UINT32 Path) {
  return Plan.Queries + Plan.Reads + Plan.ReadBytes / PieceSize(Path, TRUE) + Plan.Writes +
         Plan.WriteBytes / PieceSize(Path, FALSE);
}

// A path whose peer fell silent is probed first: EFI_TIMEOUT while it stays silent.
[[nodiscard]] EFI_STATUS PeerAnswersOn(UINT32 Path) {
  if (Path == kPathDirect) return DirectPeerAnswers();
  if (gOutsideServices.Messaging == nullptr) return EFI_SUCCESS;
  return SignedPeerAnswers(gOutsideServices.Messaging);
}

}  // namespace

FileOpsState gFileOps = {};

EFI_STATUS TransferFitsBudget(const TransferPlan* Plan, const UINT32* PathOverride) {
  if (Plan == nullptr) return EFI_INVALID_PARAMETER;
  if (!SmiBudgetEnforced()) return EFI_SUCCESS;
  const UINT32 Path = ChoosePath(PathOverride);
  const UINT64 Messages = PlanMessages(*Plan, Path);
  RETURN_IF_ERROR(PeerAnswersOn(Path));
  const EFI_STATUS Status = SmiBudgetCovers(Path, Messages);
  if (Status != EFI_TIMEOUT || !SmiBudgetRelearn(Path)) return Status;
  // The estimate came from earlier replies: the probe measures the peer as it answers now.
  RETURN_IF_ERROR(PeerAnswersOn(Path));
  return SmiBudgetCovers(Path, Messages);
}

EFI_STATUS DirectGetFileSize(const CHAR8* FileName, UINT64* Size) {
  if (!NameIsValid(FileName) || Size == nullptr) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(CoprocessorModeGate());
  Exchange Request;
  BuildRequest(&Request, GET_SIZE, FileName, nullptr, 0);
  RETURN_IF_ERROR(Send(&Request, kGetSizeRequestLength));
  switch (ResponseStatus(Request)) {
    case kResponseSuccess:
      break;
    case kResponseInvalidParameter:
      return EFI_INVALID_PARAMETER;
    case kResponseNotFound:
      return EFI_NOT_FOUND;
    default:
      return EFI_DEVICE_ERROR;
  }
  UINT32 FileSize = 0;
  RETURN_IF_ERROR(ResponseOperand(Request, &FileSize));
  *Size = FileSize;
  NoteAnsweredFile(FileName);
  return EFI_SUCCESS;
}

EFI_STATUS DirectReadFile(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination, UINT64* ByteCount) {
  if (ByteCount == nullptr) return EFI_INVALID_PARAMETER;
  return DirectReadInto(FileName, FileOffset, Destination, *ByteCount, ByteCount);
}

EFI_STATUS DirectWriteFile(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data, UINT64 ByteCount,
                           BOOLEAN Truncate) {
  if (!NameIsValid(FileName) || Data == nullptr) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(PreflightDirectWrite(FileOffset, ByteCount));
  TransferArea Area = {};
  RETURN_IF_ERROR(AcquireTransferArea(&Area));
  const EFI_STATUS Status =
      WriteThroughArea(FileName, FileOffset, static_cast<const UINT8*>(Data), ByteCount, Truncate, Area);
  ReleaseTransferArea(Area);
  if (!EFI_ERROR(Status)) NoteAnsweredFile(FileName);
  return Status;
}

EFI_STATUS GetFileSize(const CHAR8* FileName, UINT64* Size, const UINT32* PathOverride) {
  if (!NameIsValid(FileName) || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (ChoosePath(PathOverride) == kPathDirect) return DirectGetFileSize(FileName, Size);
  if (gOutsideServices.Messaging == nullptr) return EFI_NOT_READY;
  return SignedGetFileSize(FileName, Size, gOutsideServices.Messaging);
}

EFI_STATUS ReadFile(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination, DeferredQueue* Queue,
                    UINT64* ByteCount, BOOLEAN Deferred, const UINT32* PathOverride) {
  if (!NameIsValid(FileName) || Destination == nullptr || ByteCount == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Path = ChoosePath(PathOverride);
  if (Deferred) {
    if (Queue == nullptr) return EFI_OUT_OF_RESOURCES;
    return QueueReadRequests(FileName, FileOffset, *ByteCount, Queue);
  }
  if (Path == kPathDirect) return DirectReadFile(FileName, FileOffset, Destination, ByteCount);
  if (Path == kPathProtocol && gOutsideServices.Messaging != nullptr) {
    return SignedReadFile(FileName, FileOffset, Destination, ByteCount, gOutsideServices.Messaging);
  }
  return EFI_NOT_READY;
}

EFI_STATUS WriteFile(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data, DeferredQueue* Queue,
                     UINT64 ByteCount, BOOLEAN Truncate, BOOLEAN Deferred, const UINT32* PathOverride) {
  if (!NameIsValid(FileName) || Data == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Path = ChoosePath(PathOverride);
  if (Deferred) {
    if (Queue == nullptr) return EFI_INVALID_PARAMETER;
    return QueueWriteMessages(FileName, FileOffset, Data, ByteCount, Truncate, Queue);
  }
  if (Path == kPathDirect) return DirectWriteFile(FileName, FileOffset, Data, ByteCount, Truncate);
  if (Path == kPathProtocol && gOutsideServices.Messaging != nullptr) {
    return SignedWriteFile(FileName, FileOffset, Data, ByteCount, Truncate, gOutsideServices.Messaging);
  }
  return EFI_NOT_READY;
}

EFI_STATUS ReadFileToEnd(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination, UINT64* ByteCount,
                         const UINT32* PathOverride) {
  if (!NameIsValid(FileName) || Destination == nullptr || ByteCount == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 Room = *ByteCount;
  if (Room == ~UINT64{0} || !FileSpanFits(FileOffset, Room + 1)) return EFI_INVALID_PARAMETER;
  *ByteCount = Room + 1;
  const UINT32 Path = ChoosePath(PathOverride);
  if (Path == kPathDirect) return DirectReadInto(FileName, FileOffset, Destination, Room, ByteCount);
  if (Path == kPathProtocol && gOutsideServices.Messaging != nullptr) {
    return SignedReadFile(FileName, FileOffset, Destination, ByteCount, gOutsideServices.Messaging, Room);
  }
  *ByteCount = Room;
  return EFI_NOT_READY;
}

BOOLEAN WriteIsOneMessage(UINT64 ByteCount, BOOLEAN Deferred, const UINT32* PathOverride) {
  if (!Deferred && ChoosePath(PathOverride) == kPathDirect) return ByteCount <= kTransferBufferSize;
  return ByteCount <= kChunkWrite;
}

UINT64 ImmediateMessageCount(UINT64 ByteCount, BOOLEAN Read, const UINT32* PathOverride) {
  const UINT32 Path = ChoosePath(PathOverride);
  if (Path == kPathDirect && Read && ByteCount <= kDirectReadSingleLimit) return 1;
  const UINT64 Piece = PieceSize(Path, Read);
  return ByteCount <= Piece ? 1 : (ByteCount + Piece - 1) / Piece;
}

EFI_STATUS PreflightWriteFile(const CHAR8* FileName, UINT32 FileOffset, UINT64 ByteCount, const UINT32* PathOverride) {
  if (!NameIsValid(FileName)) return EFI_INVALID_PARAMETER;
  return PreflightOnPath(ChoosePath(PathOverride), FileOffset, ByteCount);
}

EFI_STATUS ImmediateWritesReady(VOID) { return PreflightOnPath(ChoosePath(nullptr), 0, 0); }

EFI_STATUS CarryQueuedMessage(const UINT8* Message, UINT32 Length, BOOLEAN HandedOut) {
  if (Message == nullptr || Length < kReadMessageSize) return EFI_INVALID_PARAMETER;
  const UINT32 Path = ChoosePath(nullptr);
  if (Path == kPathProtocol) {
    if (gOutsideServices.Messaging == nullptr) return EFI_NOT_READY;
    return SignedSendQueued(Message, Length, gOutsideServices.Messaging, HandedOut);
  }
  const auto* Queued = reinterpret_cast<const FileMessage*>(Message);
  if (CommandCode(Queued->Command) != kCommandWrite) return EFI_SUCCESS;
  if (Length != kWriteHeaderSize + Queued->Length) return EFI_INVALID_PARAMETER;
  CHAR8 FileName[kFileNameField] = {};
  CopyMem(FileName, Queued->FileName, kFileNameField - 1);
  return DirectWriteFile(FileName, Queued->FileOffset, Message + kWriteHeaderSize, Queued->Length,
                         Queued->Truncate != 0);
}

VOID FileOpsSetup(VOID) {
  // Read once here: the direct path makes no configuration call from inside an SMI.
  gFileOps.ConfiguredTransferBuffer = PlatformPcdGet32(&kTransferBufferTokenSpaceGuid, kTransferBufferToken);
  // Reserved memory: SMM and the coprocessor write these pages for the whole boot, so the operating
  // system must never take them over as it does boot-services memory at ExitBootServices.
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(PlatformBsAllocatePages(AllocateAnyPages, EfiReservedMemoryType, kTransferBufferPages, &Address))) {
    return;
  }
  VOID* Buffer = PlatformMapPhysical(Address, kTransferBufferSize);
  if (Buffer == nullptr) return;
  gFileOps.TransferBuffer = static_cast<UINT8*>(Buffer);
  gFileOps.TransferBufferAddress = Address;
}

VOID ResetFileOpsState(VOID) { ZeroInstance(&gFileOps); }
