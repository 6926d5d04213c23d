// Signed file messages: the protocol path, the queued messages and the notice message.
#pragma once

#include "platform/uefi_types.h"
#include "transport/deferred_queue.h"
#include "transport/outside_services.h"

constexpr UINTN kAuthCodeSize = 32;
constexpr UINTN kFileMessageNameField = 25;

#pragma pack(push, 1)
struct FileMessage {
  UINT8 AuthCode[kAuthCodeSize];
  UINT8 Command;  // bit 0 clear; bits 1..7 the command code
  UINT32 AuthWord;
  CHAR8 FileName[kFileMessageNameField];
  UINT32 FileOffset;
  UINT16 Length;
  UINT8 Truncate;
  // WRITE: Length data bytes follow.
};

struct NoticeMessage {
  UINT8 AuthCode[kAuthCodeSize];
  UINT8 Command;
  UINT32 AuthWord;
};
#pragma pack(pop)

static_assert(sizeof(FileMessage) == 69);
static_assert(offsetof(FileMessage, Command) == 32);
static_assert(offsetof(FileMessage, AuthWord) == 33);
static_assert(offsetof(FileMessage, FileName) == 37);
static_assert(offsetof(FileMessage, FileOffset) == 62);
static_assert(offsetof(FileMessage, Length) == 66);
static_assert(offsetof(FileMessage, Truncate) == 68);
static_assert(sizeof(NoticeMessage) == 37);

constexpr UINT8 kCommandRead = 1;
constexpr UINT8 kCommandWrite = 2;
constexpr UINT8 kCommandGetSize = 3;
constexpr UINT8 kCommandNotice = 5;
constexpr UINT8 CommandByte(UINT8 Code) { return static_cast<UINT8>(Code << 1); }
constexpr UINT8 CommandCode(UINT8 Byte) { return static_cast<UINT8>(Byte >> 1); }

constexpr UINT32 kChunkRead = 468;
constexpr UINT32 kChunkWrite = 1976;
constexpr UINT32 kMessageBufferSize = 2048;
constexpr UINT32 kReadMessageSize = 68;
constexpr UINT32 kWriteHeaderSize = 69;
constexpr UINT32 kGetSizeMessageSize = 62;
constexpr UINT32 kNoticeMessageSize = sizeof(NoticeMessage);
constexpr UINT32 kReplyHeaderSize = 38;     // AuthCode, Command, five unexamined bytes
constexpr UINT32 kReadReplyHeaderSize = 40; // and the 16-bit ReplyLength
constexpr UINT32 kGetSizeReplySize = 42;
constexpr UINT32 kWriteReplySize = 38;
constexpr UINT32 kReplyLengthOffset = 38;
constexpr UINT8 kMessagingSelector = 1;
constexpr UINT8 kMessagingHostAddress = 0;
constexpr UINT8 kMessagingClientAddress = 14;

// Start-up: the file operations' own MessageAuthProtocol lookup (kept unset when it fails).
VOID SignedMessagesSetup(VOID);
// A file the coprocessor has just answered for, on either path: what a size question to learn an
// owed reply lost asks of (SignedPathReady).
VOID NoteAnsweredFile(const CHAR8* FileName);

[[nodiscard]] EFI_STATUS SignedGetFileSize(const CHAR8* FileName, UINT64* Size, CoprocMessagingProtocol* Messaging);
[[nodiscard]] EFI_STATUS SignedReadFile(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination,
                                        UINT64* ByteCount, CoprocMessagingProtocol* Messaging);
[[nodiscard]] EFI_STATUS SignedWriteFile(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data,
                                         UINT64 ByteCount, BOOLEAN Truncate, CoprocMessagingProtocol* Messaging);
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
[[nodiscard]] EFI_STATUS CheckReply(UINT8 Code, const VOID* Reply, UINT32 Length, UINT32 Room, UINT32 AuthWord,
                                    BOOLEAN HasShape);
[[nodiscard]] EFI_STATUS QueueReadRequests(const CHAR8* FileName, UINT32 FileOffset, UINT64 ByteCount,
                                           DeferredQueue* Queue);
[[nodiscard]] EFI_STATUS QueueWriteMessages(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data,
                                            UINT64 ByteCount, BOOLEAN Truncate, DeferredQueue* Queue);
[[nodiscard]] EFI_STATUS PrepareNotice(NoticeMessage* Notice);

VOID ResetSignedMessagesState(VOID);
