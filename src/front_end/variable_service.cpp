// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "front_end/variable_service.h"

#include "front_end/front_end_state.h"
#include "front_end/smi_commands.h"
#include "platform/base_lib.h"
#include "platform/platform.h"
#include "store/lookup.h"
#include "store/store_loading.h"
#include "store_write/write_engine.h"
#include "transport/deferred_queue.h"
#include "transport/file_ops.h"
#include "transport/signed_messages.h"
#include "transport/smi_budget.h"

namespace {

// The agent has asked (AgentMode 2) that nothing be deferred; a warning, not an error.
constexpr EFI_STATUS kDeferralRefusedWarning = 0x400000002B3E53BAull;
constexpr UINT32 kAgentModeRefuseDeferral = 2;

constexpr UINTN kEmptyNameSize = sizeof(CHAR16);

// Bytes of the name, terminator included, or 0 when no terminator lies within Limit bytes.
UINT64 BoundedNameSize(const CHAR16* Name, UINT64 Limit) {
  for (UINT64 Index = 0; (Index + 1) * sizeof(CHAR16) <= Limit; ++Index) {
    if (Name[Index] == 0) return (Index + 1) * sizeof(CHAR16);
  }
  return 0;
}

// The name plus data size rule, without wrap-around for any 64-bit DataSize.
BOOLEAN WithinSizeLimit(const CHAR16* Name, UINT64 DataSize) {
  if (DataSize >= kNameAndDataLimit) return FALSE;
  const UINT64 NameSize = BoundedNameSize(Name, kNameAndDataLimit - DataSize - 1);
  return NameSize != 0;
}

// Whether the record was read from a store in the 64-byte authenticated layout.
BOOLEAN RecordIsAuthenticated(const CHAR16* Name, const EFI_GUID* Guid) {
  const StoreDescriptor* Store = gStoreTable.Stores[SelectStore(Name, Guid, gStoreTable.Stores)];
  BOOLEAN Authenticated = FALSE;
  if (Store == nullptr || Store->Cache == nullptr) return FALSE;
  if (EFI_ERROR(IsAuthenticatedStore(reinterpret_cast<const StoreHeader*>(Store->Cache), &Authenticated))) return FALSE;
  return Authenticated;
}

[[nodiscard]] EFI_STATUS ReadVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINT64* DataSize,
                                      VOID* Data, UINT8* Deferred, VariableRecord** Record) {
  *Deferred = 0;
  const EFI_STATUS Status =
      GetVariableData(&gStoreTable, Name, Guid, FALSE, Attributes, DataSize, Data, &gDeferredQueue, Record);
  if (Status != EFI_SUCCESS) return Status;
  gFrontEnd.LastReadRecord = *Record;
  *Deferred = 0;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS EFIAPI GetCommandHandlerGuid(SmmVariableService* This, EFI_GUID* Guid) {
  (VOID)This;
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  *Guid = kSmiCommandHandlerGuid;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS EFIAPI GetVariable(SmmVariableService* This, UINT8 Defer, UINT8 Flush,
                                            const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                            UINT64* DataSize, VOID* Data, UINT8* Deferred) {
  const SmiBudgetWindow Window;
  (VOID)This, (VOID)Defer, (VOID)Flush;
  // An absent Deferred output is refused like the other required pointers, before anything is done.
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr || Deferred == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VariableRecord* Record = nullptr;
  return ReadVariable(VariableName, VendorGuid, Attributes, DataSize, Data, Deferred, &Record);
}

[[nodiscard]] EFI_STATUS EFIAPI GetAuthenticatedVariable(SmmVariableService* This, UINT8 Defer, UINT8 Flush,
                                                         const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                                         UINT32* Attributes, UINT64* DataSize, VOID* Data,
                                                         UINT32* PubKeyIndex, UINT64* MonotonicCount,
                                                         EFI_TIME* TimeStamp, UINT8* Deferred) {
  const SmiBudgetWindow Window;
  (VOID)This, (VOID)Defer, (VOID)Flush;
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr || PubKeyIndex == nullptr ||
      MonotonicCount == nullptr || TimeStamp == nullptr || Deferred == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VariableRecord* Record = nullptr;
  RETURN_IF_ERROR(ReadVariable(VariableName, VendorGuid, Attributes, DataSize, Data, Deferred, &Record));
  // A record in the plain 36-byte layout has no authentication fields: they read as zeros.
  if (!RecordIsAuthenticated(VariableName, VendorGuid)) {
    *PubKeyIndex = 0;
    *MonotonicCount = 0;
    ZeroMem(TimeStamp, sizeof(*TimeStamp));
    return EFI_SUCCESS;
  }
  const AuthenticatedRecordFields* Auth = GetAuthFields(Record);
  *PubKeyIndex = Auth->PubKeyIndex;
  *MonotonicCount = Auth->MonotonicCount;
  CopyMem(TimeStamp, &Auth->TimeStamp, sizeof(*TimeStamp));
  return EFI_SUCCESS;
}

// Adds one variable's record bytes to the sums of QueryStorageUsage.
[[nodiscard]] EFI_STATUS AccountVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT64* Used,
                                         UINT64* HardwareError) {
  VariablePosition Position = {};
  RETURN_IF_ERROR(FindVariable(Name, Guid, &gStoreTable, &Position));
  const StoreDescriptor* Store = gStoreTable.Stores[SelectStore(Name, Guid, gStoreTable.Stores)];
  if (Store == nullptr) return EFI_NOT_FOUND;
  BOOLEAN Authenticated = FALSE;
  RETURN_IF_ERROR(IsAuthenticatedStore(reinterpret_cast<const StoreHeader*>(Store->Cache), &Authenticated));
  const VariableRecord* Record = Position.Current;
  const UINT64 Bytes = UINT64{GetRecordHeaderSize(Authenticated)} + Record->NameSize + Record->DataSize;
  UINT64* Sum = (Record->Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 ? HardwareError : Used;
  *Sum += Bytes;
  return EFI_SUCCESS;
}

// Replaces the enumeration's name buffer by one of NewSize bytes, keeping the old contents.
[[nodiscard]] EFI_STATUS GrowNameBuffer(CHAR16** Name, UINT64* NameBufferSize, UINT64 NewSize) {
  VOID* Larger = nullptr;
  RETURN_IF_ERROR(AllocateZeroPool(EfiRuntimeServicesData, NewSize, &Larger));
  CopyMem(Larger, *Name, *NameBufferSize < NewSize ? *NameBufferSize : NewSize);
  (VOID)PlatformFreePool(*Name);
  *Name = static_cast<CHAR16*>(Larger);
  *NameBufferSize = NewSize;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS EFIAPI QueryStorageUsage(SmmVariableService* This, UINT32 Unused, UINT32* MaximumStorageSize,
                                                  UINT32* UsedStorageSize, UINT32* UsedHardwareErrorSize) {
  const SmiBudgetWindow Window;
  (VOID)Unused;
  // The outputs are written without a presence check; refuse absent ones before anything is done.
  if (MaximumStorageSize == nullptr || UsedStorageSize == nullptr || UsedHardwareErrorSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Maximum = 0;
  for (const StoreDescriptor* Store : gStoreTable.Stores) {
    if (Store != nullptr && Store->Loaded) Maximum += Store->StoreSize - UINT64{kStoreHeaderSize};
  }
  VOID* Buffer = nullptr;
  if (EFI_ERROR(AllocateZeroPool(EfiRuntimeServicesData, kEmptyNameSize, &Buffer))) return EFI_OUT_OF_RESOURCES;
  CHAR16* Name = static_cast<CHAR16*>(Buffer);
  UINT64 NameBufferSize = kEmptyNameSize;
  EFI_GUID Guid = {};
  UINT64 Used = 0;
  UINT64 HardwareError = 0;
  for (;;) {
    UINT64 NameSize = NameBufferSize;
    UINT32 Attributes = 0;
    EFI_STATUS Status = GetNextVariableName(This, &NameSize, Name, &Guid, &Attributes);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      if (EFI_ERROR(GrowNameBuffer(&Name, &NameBufferSize, NameSize))) {
        (VOID)PlatformFreePool(Name);
        return EFI_OUT_OF_RESOURCES;
      }
      Status = GetNextVariableName(This, &NameSize, Name, &Guid, &Attributes);
    }
    if (Status == EFI_NOT_FOUND) break;
    if (Status == EFI_SUCCESS) Status = AccountVariable(Name, &Guid, &Used, &HardwareError);
    // Any other ending of the walk is returned as it is, with the outputs unwritten.
    if (EFI_ERROR(Status)) {
      (VOID)PlatformFreePool(Name);
      return Status;
    }
  }
  (VOID)PlatformFreePool(Name);
  *MaximumStorageSize = static_cast<UINT32>(Maximum);
  *UsedStorageSize = static_cast<UINT32>(Used);
  *UsedHardwareErrorSize = static_cast<UINT32>(HardwareError);
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS EFIAPI GetServiceReady(SmmVariableService* This, UINT8* Ready) {
  (VOID)This;
  if (Ready == nullptr) return EFI_INVALID_PARAMETER;
  *Ready = 1;
  return EFI_SUCCESS;
}

// Step 7 of SetVariable: the agent's mode, and the notice prepared once per boot or S3 resume.
[[nodiscard]] EFI_STATUS PrepareDeferral() {
  if (gFrontEnd.AgentMode == kAgentModeRefuseDeferral) return kDeferralRefusedWarning;
  if (gFrontEnd.AgentMode != 0 || gFrontEnd.NoticePrepared) return EFI_SUCCESS;
  RETURN_IF_ERROR(PrepareNotice(&gFrontEnd.Notice));
  gFrontEnd.NoticePrepared = 1;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS EFIAPI SetVariable(SmmVariableService* This, UINT8 Defer, UINT8 Flush,
                                            const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                            UINT64 DataSize, const VOID* Data, UINT32 PubKeyIndex,
                                            UINT64 MonotonicCount, const EFI_TIME* TimeStamp, UINT8* Deferred) {
  const SmiBudgetWindow Window;
  (VOID)This;
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr || (DataSize != 0 && Data == nullptr) ||
      Deferred == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (CompareGuid(VendorGuid, &kSpecialVendorGuid) && gFrontEnd.DeferralEnabled) return EFI_SUCCESS;
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && DataSize != 0) return EFI_INVALID_PARAMETER;

  const BOOLEAN DeferWrite = Defer && gFrontEnd.ServicesRegistered && gFrontEnd.DeferralEnabled;
  gFrontEnd.FlushRequested = Flush && gFrontEnd.DeferralEnabled;
  *Deferred = 0;
  if (DeferWrite) {
    // The refusal is a warning, so it is passed on as it is, not as an error.
    const EFI_STATUS Deferral = PrepareDeferral();
    if (Deferral != EFI_SUCCESS) return Deferral;
  }
  if (!WithinSizeLimit(VariableName, DataSize)) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(ReloadMarkedStores());

  VariablePosition Position = {};
  const EFI_STATUS Lookup = FindVariable(VariableName, VendorGuid, &gStoreTable, &Position);
  if (EFI_ERROR(Lookup) && Lookup != EFI_NOT_FOUND) return Lookup;
  if (Lookup == EFI_SUCCESS && Attributes != 0 &&
      (Attributes & ~EFI_VARIABLE_APPEND_WRITE) != Position.Current->Attributes) {
    return EFI_INVALID_PARAMETER;
  }

  const WriteRequest Request = {
      .Name = VariableName,
      .VendorGuid = VendorGuid,
      .Data = Data,
      .DataSize = DataSize,
      .Attributes = Attributes,
      .Deferred = DeferWrite,
      .Position = &Position,
      .PubKeyIndex = PubKeyIndex,
      .MonotonicCount = MonotonicCount,
      .TimeStamp = TimeStamp,
      .FlushRequested = gFrontEnd.FlushRequested,
      .FlushReplyBuffer = gFrontEnd.StagingBuffer,
      .FlushReplyBufferSize = kStagingBufferSize,
  };
  const EFI_STATUS Status = WriteVariable(&Request);
  if (!EFI_ERROR(Status)) *Deferred = Request.Deferred;
  return Status;
}

BOOLEAN EFIAPI IsServiceAvailable(SmmVariableService* This) {
  (VOID)This;
  return TRUE;
}

[[nodiscard]] EFI_STATUS EFIAPI NoOperation(SmmVariableService* This) {
  (VOID)This;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI IsDeferralActive(SmmVariableService* This) {
  (VOID)This;
  return gFrontEnd.ServicesRegistered && gFrontEnd.DeferralEnabled;
}

}  // namespace

const SmmVariableService gSmmVariableService = {
    GetCommandHandlerGuid, GetVariable, GetAuthenticatedVariable, GetNextVariableName, QueryStorageUsage,
    GetServiceReady,       SetVariable, IsServiceAvailable,       NoOperation,         IsDeferralActive,
};
