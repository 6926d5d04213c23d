// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the lookups may know of the store caches from one call to the next, and the changes that end
// it: a generation that every change of a store cache bumps, so that a position handed out before a
// change is not trusted after it; and, per store, which variables its cache may hold two live records
// of ("twins"), by a filter of their names and GUIDs. A live record of any other variable is the one
// the lookup of its own name and GUID returns. Loading establishes that for each new image; the write
// engine keeps it by telling every change it makes.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"

// Changes with every change of any store cache.
[[nodiscard]] UINT64 StoreCacheGeneration(VOID);

// The store's cache holds a new image (loaded, read back from its file, rebuilt by a reclaim), or none
// any more (Header null).
VOID NoteStoreImage(UINT32 StoreIndex, StoreHeader* Header);
// Records of the store changed in place: deleted, or their data, attributes or fields rewritten.
VOID NoteStoreChanged(UINT32 StoreIndex, const StoreContext& Context);
// A record of the store became live: added, brought back, or given its state back.
VOID NoteRecordMadeLive(UINT32 StoreIndex, const StoreContext& Context, const VariableRecord* Record);
// The descriptors changed (made anew, or the driver starts over): nothing is known of any cache.
VOID ForgetStoreCaches(VOID);

// TRUE only when the cache whose header this is is known to hold no twins.
[[nodiscard]] BOOLEAN StoreHoldsNoTwins(UINT32 StoreIndex, const StoreHeader* Header);
// TRUE only when the cache is known to hold no other live record of this record's variable: so a
// store with a twin still walks once for each of the twin's records, not for every variable.
[[nodiscard]] BOOLEAN RecordHasNoTwin(UINT32 StoreIndex, const StoreContext& Context, const VariableRecord* Record);
