// SPDX-License-Identifier: BSD-2-Clause-Patent
// State shared by the files of the firmware backend: the tables found at entry and the SMRAM
// knowledge of the buffer check. One instance, constant-initialised; a fresh image starts zeroed.
#pragma once

#include "platform/uefi/uefi_tables.h"
#include "platform/uefi_types.h"

// A range of physical memory, both ends included, so that a range may reach the top of memory.
struct MemoryRange {
  UINT64 First;
  UINT64 Last;
};

// Where a communication buffer may lie outside SMRAM.
enum class CommunicationMemory : UINT8 {
  AnyOutsideSmram,  // before End of DXE
  Recorded,         // the runtime ranges of the memory map taken at End of DXE
  None,             // the map could not be taken: nothing is accepted
};

struct UefiBackendState {
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_SMM_SYSTEM_TABLE2* Smst;
  EFI_PCD_PROTOCOL* Pcd;
  EFI_GET_PCD_INFO_PROTOCOL* PcdInfo;  // without it no token can be shown to exist
  const UINT8* HobList;
  // From the hand-off information block, which may name an old copy of the list; null when it lies
  // before the list.
  const UINT8* HobListEnd;
  BOOLEAN Locked;           // ready-to-lock seen: boot services, the database and the blocks are out of reach

  MemoryRange* Smram;  // SMRAM as the processor and as the bus see it, from the SMRAM access protocol
  UINTN SmramCount;
  BOOLEAN SmramKnown;  // false: every range counts as SMRAM

  CommunicationMemory Communication;
  MemoryRange* CommunicationRanges;  // sorted and merged
  UINTN CommunicationCount;

  VOID* EndOfDxeRegistration;
  VOID* ReadyToLockRegistration;
};
extern UefiBackendState gUefiBackend;

// Records the SMRAM ranges and arms the buffer check's own End of DXE and ready-to-lock notifications.
[[nodiscard]] EFI_STATUS BufferCheckSetup(VOID);
// Releases what the buffer check recorded and unhooks its notifications.
VOID BufferCheckTeardown(VOID);
