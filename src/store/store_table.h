// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's two stores: their descriptors, by store index, and what the lookups over them remember
// from one call to the next.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"
#include "store/store_indices.h"

#pragma pack(push, 1)
struct StoreDescriptor {
  UINT8 Present;
  UINT8 Loaded;
  UINT32 StoreSize;
  CHAR8* FileName;
  const EFI_GUID* HobGuid;
  UINT8* Cache;
};
#pragma pack(pop)
static_assert(offsetof(StoreDescriptor, StoreSize) == 2);
static_assert(offsetof(StoreDescriptor, FileName) == 6);
static_assert(offsetof(StoreDescriptor, Cache) == 22);

constexpr UINT32 kGeneralStoreSize = 491520;     // index plus data files
constexpr UINT32 kGeneralIndexCapacity = 65536;  // the general store's cache holds the index only
constexpr UINT32 kFullReadRequest = 491520;
constexpr UINT32 kGeneralDataFileCount = 253;  // data files NVS/VAR_000 to NVS/VAR_252

// The record the last GetNextVariable over a table handed out, and the generation of the store caches
// then (store/cache_changes.h). While that generation holds, the record is the one the lookup of its
// own name and GUID returns: an enumeration lists no other.
struct HandedOutRecord {
  VariableRecord* Record;  // null: none
  UINT32 StoreIndex;
  UINT64 Generation;
  BOOLEAN HasNoTwin;  // no other live record names its variable
};

struct StoreTable {
  StoreDescriptor* Stores[kStoreCount];  // index 0 the critical store, index 1 the general store
  HandedOutRecord HandedOut;
  // Whether the lookups over this table step on from the record handed out last and trust what is
  // known of the caches' twins. Without, every candidate is looked up again: the walk that those
  // shortcuts must agree with.
  BOOLEAN Remembers;
};

// The driver's own table, which remembers.
extern StoreTable gStoreTable;

// Back to the load-time table: no descriptors, nothing handed out.
VOID ResetStoreTable(VOID);

// Bytes of a store's cache: the critical store's cache is its whole image, the general store's holds
// the index only.
[[nodiscard]] inline UINT64 CacheCapacity(UINT32 StoreIndex, const StoreDescriptor* Store) {
  return StoreIndex == kCriticalStore ? UINT64{Store->StoreSize} : kGeneralIndexCapacity;
}

// The descriptor of a store index, or null for an index that names no store.
[[nodiscard]] inline StoreDescriptor* StoreOfIndex(UINT32 StoreIndex) {
  return StoreIndex < kStoreCount ? gStoreTable.Stores[StoreIndex] : nullptr;
}
