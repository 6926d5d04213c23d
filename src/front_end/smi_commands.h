// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI command interface for the agent outside SMM: seven commands on a communication buffer.
#pragma once

#include "platform/uefi_types.h"
#include "transport/outside_services.h"  // kSmiCommandHandlerGuid, the handler's type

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

[[nodiscard]] EFI_STATUS EFIAPI SmiCommandHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                                  UINTN* CommBufferSize);

VOID ResetSmiCommandsState(VOID);
