// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmmVariableService: the ten-operation SMM protocol through which other SMM drivers use the store.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"
#include "transport/file_ops.h"

// Declares the contract between the variable store and its SMM callers: a GUID to find the
// protocol by and a table of function pointers to call it through. Each operation takes the table
// itself as This. The variable reads and SetVariable carry Defer and Flush and have a Deferred
// output besides the returned status.
inline constexpr EFI_GUID kSmmVariableServiceGuid = {
    0xA073A3A6, 0x96EC, 0x4173, {0xA9, 0xBC, 0x39, 0x95, 0x06, 0xCD, 0xEA, 0xC6}};

// Name (with its terminator) plus data must stay below the transfer buffer less one plain record
// header.
constexpr UINT64 kNameAndDataLimit = kTransferBufferSize - kPlainRecordHeaderSize;

// While deferral is enabled, writes of this vendor GUID are accepted and dropped.
inline constexpr EFI_GUID kSpecialVendorGuid = {
    0xBA57E015, 0x65B3, 0x4C3C, {0xB2, 0x74, 0x65, 0x91, 0x92, 0xF6, 0x99, 0xE3}};

struct SmmVariableService {
  EFI_STATUS(EFIAPI* GetCommandHandlerGuid)(SmmVariableService* This, EFI_GUID* Guid);
  EFI_STATUS(EFIAPI* GetVariable)(SmmVariableService* This, UINT8 Defer, UINT8 Flush, const CHAR16* VariableName,
                                  const EFI_GUID* VendorGuid, UINT32* Attributes, UINT64* DataSize, VOID* Data,
                                  UINT8* Deferred);
  // The first eight parameters match GetVariable, but the ninth is PubKeyIndex here and Deferred
  // there, so the two are not interchangeable.
  EFI_STATUS(EFIAPI* GetAuthenticatedVariable)(SmmVariableService* This, UINT8 Defer, UINT8 Flush,
                                               const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                               UINT32* Attributes, UINT64* DataSize, VOID* Data,
                                               UINT32* PubKeyIndex, UINT64* MonotonicCount, EFI_TIME* TimeStamp,
                                               UINT8* Deferred);
  // Name and GUID are not const: as in the UEFI runtime service, they are the cursor that a call
  // moves on to the next variable.
  EFI_STATUS(EFIAPI* GetNextVariableName)(SmmVariableService* This, UINT64* VariableNameSize, CHAR16* VariableName,
                                          EFI_GUID* VendorGuid, UINT32* Attributes);
  EFI_STATUS(EFIAPI* QueryStorageUsage)(SmmVariableService* This, UINT32 Unused, UINT32* MaximumStorageSize,
                                        UINT32* UsedStorageSize, UINT32* UsedHardwareErrorSize);
  EFI_STATUS(EFIAPI* GetServiceReady)(SmmVariableService* This, UINT8* Ready);
  EFI_STATUS(EFIAPI* SetVariable)(SmmVariableService* This, UINT8 Defer, UINT8 Flush, const CHAR16* VariableName,
                                  const EFI_GUID* VendorGuid, UINT32 Attributes, UINT64 DataSize, const VOID* Data,
                                  UINT32 PubKeyIndex, UINT64 MonotonicCount, const EFI_TIME* TimeStamp,
                                  UINT8* Deferred);
  // Answers by value, unlike GetServiceReady. Nonzero means yes, while zero is success in an
  // EFI_STATUS, so the result must not go through EFI_ERROR.
  BOOLEAN(EFIAPI* IsServiceAvailable)(SmmVariableService* This);
  EFI_STATUS(EFIAPI* NoOperation)(SmmVariableService* This);
  BOOLEAN(EFIAPI* IsDeferralActive)(SmmVariableService* This);
};
// Callers reach an operation by its offset, so member order is part of the interface. This catches
// an added or removed member, but not two swapped ones.
static_assert(sizeof(SmmVariableService) == 10 * sizeof(VOID*));

// The installed table. Read-only: nothing changes it once the image is loaded.
extern const SmmVariableService gSmmVariableService;
