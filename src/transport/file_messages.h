// SPDX-License-Identifier: BSD-2-Clause-Patent
// The signed file messages and their replies, as they go through CoprocMessagingProtocol and lie in
// the deferred queue: the layouts that the protocol path, the queue, its flush, the reply accounting
// and the agent share.
#pragma once

#include "platform/base_lib.h"
#include "platform/uefi_types.h"

constexpr UINTN kAuthCodeSize = 32;
constexpr UINTN kFileNameField = 25;  // at most 24 characters and a NUL

#pragma pack(push, 1)
struct FileMessage {
  UINT8 AuthCode[kAuthCodeSize];
  UINT8 Command;  // bit 0 clear; bits 1..7 the command code
  UINT32 AuthWord;
  CHAR8 FileName[kFileNameField];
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

// Where a message's AuthWord ends: a reply shorter than this carries none.
constexpr UINT32 kAuthWordEnd = offsetof(FileMessage, AuthWord) + sizeof(UINT32);

// The AuthWord of a message, or of a reply, at least kAuthWordEnd bytes long.
[[nodiscard]] inline UINT32 MessageAuthWord(const VOID* Message) {
  return ReadUnaligned32(static_cast<const UINT8*>(Message) + offsetof(FileMessage, AuthWord));
}
// The AuthWord that a reply of Length bytes echoes: 0 when it is too short to carry one, as when the
// peer leaves it 0.
[[nodiscard]] inline UINT32 EchoedAuthWord(const VOID* Reply, UINT32 Length) {
  return Length >= kAuthWordEnd ? MessageAuthWord(Reply) : 0;
}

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
