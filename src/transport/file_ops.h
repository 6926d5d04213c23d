// SPDX-License-Identifier: BSD-2-Clause-Patent
// Named-file operations on the coprocessor file store, and their choice of transport: the direct
// mailbox path until End of DXE, signed messages afterwards, or the deferred queue.
#pragma once

#include "platform/uefi_types.h"
#include "transport/file_messages.h"
#include "transport/queue_ring.h"

constexpr UINT32 kPathDirect = 0;
constexpr UINT32 kPathProtocol = 1;
constexpr UINTN kTransferBufferPages = 16;
constexpr UINTN kTransferBufferSize = kTransferBufferPages * kEfiPageSize;

// File offsets are 32 bits wide on both paths: a span that would pass 4 GiB cannot be addressed, so
// it is refused rather than wrapped onto the start of the file.
[[nodiscard]] constexpr BOOLEAN FileSpanFits(UINT32 FileOffset, UINT64 ByteCount) {
  return ByteCount <= (UINT64{1} << 32) - FileOffset;
}

inline constexpr EFI_GUID kTransferBufferTokenSpaceGuid = {
    0xFFD4675E, 0xFF47, 0x46D9, {0xAC, 0x24, 0x8B, 0x33, 0x1F, 0x93, 0x77, 0x37}};
constexpr UINTN kTransferBufferToken = 0x80000039;

#pragma pack(push, 1)
struct MailboxFileRequest {
  UINT8 Group;
  UINT8 Command;
  UINT8 Reserved;
  UINT8 Status;
  CHAR8 FileName[kFileNameField];
  UINT32 Operand[5];
};
#pragma pack(pop)
static_assert(sizeof(MailboxFileRequest) == 49);
static_assert(offsetof(MailboxFileRequest, Status) == 3);
static_assert(offsetof(MailboxFileRequest, FileName) == 4);
static_assert(offsetof(MailboxFileRequest, Operand) == 29);

// Module state of the direct path, set at start-up.
struct FileOpsState {
  UINT8* TransferBuffer;                    // the 16 pages, or null when the allocation failed
  EFI_PHYSICAL_ADDRESS TransferBufferAddress;
  UINT32 ConfiguredTransferBuffer;          // token 0x80000039, read once at start-up
};
extern FileOpsState gFileOps;

[[nodiscard]] EFI_STATUS GetFileSize(const CHAR8* FileName, UINT64* Size, const UINT32* PathOverride = nullptr);
[[nodiscard]] EFI_STATUS ReadFile(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination, DeferredQueue* Queue,
                                  UINT64* ByteCount, BOOLEAN Deferred, const UINT32* PathOverride = nullptr);
[[nodiscard]] EFI_STATUS WriteFile(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data, DeferredQueue* Queue,
                                   UINT64 ByteCount, BOOLEAN Truncate, BOOLEAN Deferred,
                                   const UINT32* PathOverride = nullptr);
// Whether an immediate WriteFile of ByteCount bytes at FileOffset could be carried out now, on the
// path it would take, without writing anything: EFI_SUCCESS, or the status it would fail with before
// its first byte went out (mode gate, transfer area, span, messaging and signing present, no write
// reply still owed on the signed path). A caller that must not start a write it cannot finish (a
// reclaim) asks first.
[[nodiscard]] EFI_STATUS PreflightWriteFile(const CHAR8* FileName, UINT32 FileOffset, UINT64 ByteCount,
                                            const UINT32* PathOverride = nullptr);
// Whether immediate writes can go out now on the default path, asked before a write changes the store
// cache: the preflight of a write of nothing.
[[nodiscard]] EFI_STATUS ImmediateWritesReady(VOID);
// Carries one queued message, Length bytes as it lies in the queue, on the default immediate path:
// as the signed exchange it is after End of DXE, or before it as the mailbox write it stands for (a
// queued read changes no file and has no one to take its data there: nothing goes out for it).
// HandedOut: as for SignedSendQueued.
[[nodiscard]] EFI_STATUS CarryQueuedMessage(const UINT8* Message, UINT32 Length, BOOLEAN HandedOut);

// The file operations an operation is to make, as byte counts: what its estimate of exchanges
// follows, so that it stays right whatever decides the counts.
struct TransferPlan {
  UINT32 Queries;     // size queries and other exchanges without data
  UINT32 Reads;       // ReadFile calls
  UINT64 ReadBytes;   // over all of them
  UINT32 Writes;      // WriteFile calls
  UINT64 WriteBytes;  // over all of them
};
// Whether the plan's exchanges fit in what is left of the SMI's budget on the path they would take,
// at the latency learnt for it: EFI_SUCCESS (always, before the budget holds), or EFI_TIMEOUT with
// nothing sent; a peer that fell silent is probed first, and EFI_TIMEOUT while it stays silent. An
// operation asks before it changes anything.
[[nodiscard]] EFI_STATUS TransferFitsBudget(const TransferPlan* Plan, const UINT32* PathOverride = nullptr);

// Whether WriteFile would carry ByteCount bytes in one message (one mailbox request, one signed or
// queued FileMessage): a power loss can cut a write of several between them, each landing on its own.
[[nodiscard]] BOOLEAN WriteIsOneMessage(UINT64 ByteCount, BOOLEAN Deferred, const UINT32* PathOverride = nullptr);
// The messages an immediate read (Read) or write of ByteCount bytes takes on the path it would go:
// mailbox requests of one transfer buffer, or signed messages of one read or write chunk; at least one.
[[nodiscard]] UINT64 ImmediateMessageCount(UINT64 ByteCount, BOOLEAN Read, const UINT32* PathOverride = nullptr);
// An immediate read of the *ByteCount bytes that should end the file at FileOffset. It asks for one
// byte more, so that its answer tells a file that goes on past them: in the same exchange on the
// mailbox, and on the signed path too unless the count fills whole read chunks, when the byte takes
// one exchange of its own. Destination gets at most *ByteCount bytes, and *ByteCount the bytes the
// coprocessor delivered: one more than asked for a longer file, fewer for a shorter one.
[[nodiscard]] EFI_STATUS ReadFileToEnd(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination, UINT64* ByteCount,
                                       const UINT32* PathOverride = nullptr);

[[nodiscard]] EFI_STATUS DirectGetFileSize(const CHAR8* FileName, UINT64* Size);
[[nodiscard]] EFI_STATUS DirectReadFile(const CHAR8* FileName, UINT32 FileOffset, VOID* Destination, UINT64* ByteCount);
[[nodiscard]] EFI_STATUS DirectWriteFile(const CHAR8* FileName, UINT32 FileOffset, const VOID* Data, UINT64 ByteCount,
                                         BOOLEAN Truncate);

// Start-up: allocates the transfer buffer (16 pages of reserved memory) and reads the configured
// fallback; a failed allocation leaves the buffer unset.
VOID FileOpsSetup(VOID);

VOID ResetFileOpsState(VOID);
