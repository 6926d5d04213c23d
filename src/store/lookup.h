// SPDX-License-Identifier: BSD-2-Clause-Patent
// Store selection, lookup, data reads and enumeration over the store caches.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"
#include "store/store_loading.h"
#include "transport/deferred_queue.h"

struct SmmVariableService;

// A lookup result, handed from lookup to the write engine.
struct VariablePosition {
  VariableRecord* Current;
  VariableRecord* First;
  VariableRecord* End;
  VariableRecord* InDeletedTransition;
};

[[nodiscard]] BOOLEAN IsCriticalVariable(const CHAR16* Name, const EFI_GUID* Guid);
// Whether the record is one of this variable: its GUID, and its name exactly.
[[nodiscard]] BOOLEAN RecordNamesVariable(const StoreContext& Context, const VariableRecord* Record,
                                          const CHAR16* Name, const EFI_GUID* Guid);
[[nodiscard]] UINT32 SelectStore(const CHAR16* Name, const EFI_GUID* Guid, StoreDescriptor* const* Table);
[[nodiscard]] EFI_STATUS FindVariableInStore(const CHAR16* Name, const EFI_GUID* Guid, StoreHeader* Header,
                                             VariablePosition* Position);
[[nodiscard]] EFI_STATUS FindDeletedVariable(const CHAR16* Name, const EFI_GUID* Guid, StoreHeader* Header,
                                             VariablePosition* Position);
[[nodiscard]] EFI_STATUS FindVariable(const CHAR16* Name, const EFI_GUID* Guid, const StoreTable* Table,
                                      VariablePosition* Position);
// On a table that remembers (the driver's own, gStoreTable) it keeps the record it hands out in the
// table, and steps on from it when the next call passes exactly its name and GUID with no store cache
// changed since; a lookup of that name finds it at once when its variable has no twin
// (store/cache_changes.h). A table that does not remember is walked from its first record every time.
[[nodiscard]] EFI_STATUS GetNextVariable(const CHAR16* Name, const EFI_GUID* Guid, StoreTable* Table,
                                         VariableRecord** Record, BOOLEAN* Authenticated);
[[nodiscard]] EFI_STATUS GetVariableData(const StoreTable* Table, const CHAR16* Name, const EFI_GUID* Guid,
                                         BOOLEAN Deferred, UINT32* Attributes, UINT64* DataSize, VOID* Data,
                                         DeferredQueue* Queue, VariableRecord** Record);

// Slot 3 of SmmVariableService.
[[nodiscard]] EFI_STATUS EFIAPI GetNextVariableName(SmmVariableService* This, UINT64* VariableNameSize,
                                                    CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes);
