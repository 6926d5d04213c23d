// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/queued_messages.h"

#include "platform/base_lib.h"

EFI_STATUS QueuedMessageLength(const UINT8* Message, UINT64 Available, UINT32* Length, UINT32* ReplyCapacity) {
  if (Message == nullptr || Length == nullptr || ReplyCapacity == nullptr) return EFI_INVALID_PARAMETER;
  // Command (offset 32) and Length (66) both lie in the first 68 bytes.
  if (Available < kReadMessageSize) return EFI_BAD_BUFFER_SIZE;
  const FileMessage* Queued = reinterpret_cast<const FileMessage*>(Message);
  const UINT8 Code = CommandCode(Queued->Command);
  // A READ has a fixed size; its Length is the data asked for, so it enlarges only the reply.
  if (Code == kCommandRead) {
    *Length = kReadMessageSize;
    *ReplyCapacity = static_cast<UINT32>(Queued->Length) + kReadReplyHeaderSize;
    return EFI_SUCCESS;
  }
  if (Code != kCommandWrite) return EFI_DEVICE_ERROR;
  *Length = kWriteHeaderSize + Queued->Length;
  *ReplyCapacity = kWriteReplySize;
  // Both outputs are already set when a WRITE is refused for running past Available.
  return *Length <= Available ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

BOOLEAN MessageNamesFile(const FileMessage* Message, const CHAR8* FileName) {
  if (Message == nullptr || FileName == nullptr) return FALSE;
  const UINTN Length = AsciiStrnLen(FileName, kFileNameField);
  // A name with no NUL within the field's size matches nothing.
  if (Length == kFileNameField) return FALSE;
  // The field is NUL-padded: the name and then NUL to its end.
  if (CompareMem(Message->FileName, FileName, Length) != 0) return FALSE;
  // Without this check a name would also match any longer one that starts with it.
  for (UINTN Index = Length; Index < kFileNameField; ++Index) {
    if (Message->FileName[Index] != 0) return FALSE;
  }
  return TRUE;
}
