// The SMI command interface for the agent outside SMM: seven commands on a communication buffer.
#pragma once

#include "platform/uefi_types.h"

inline constexpr EFI_GUID kSmiCommandHandlerGuid = {
    0x5D5EDE0B, 0x5D93, 0x4AAE, {0xA8, 0xEC, 0x08, 0x41, 0xD0, 0x53, 0x85, 0xC4}};

// Function codes.
constexpr UINT64 GET_QUEUE_CAPACITY = 1;
constexpr UINT64 READ_QUEUE = 2;
constexpr UINT64 SUBMIT_REPLY = 3;
constexpr UINT64 GET_NOTICE = 4;
constexpr UINT64 RESET_QUEUE = 5;
constexpr UINT64 SET_AGENT_MODE = 6;
constexpr UINT64 PROBE = 7;

#pragma pack(push, 1)
struct SmiCommandHeader {
  UINT64 Function;
  UINT64 ReturnStatus;
  // Payload follows.
};
#pragma pack(pop)
static_assert(sizeof(SmiCommandHeader) == 16);

EFI_STATUS EFIAPI SmiCommandHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                    UINTN* CommBufferSize);
