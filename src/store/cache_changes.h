// SPDX-License-Identifier: BSD-2-Clause-Patent
// The store caches' one owner: every change of a store cache goes through here, and nothing else
// writes a byte of one. A change comes as a plan (the record to append and where its data lies, the
// state to set, the fields to rewrite, the image to install), and this unit applies it together with
// what must follow it: the header's counters, a generation that every change bumps, so that a position
// handed out before a change is not trusted after it, and, per store, which variables its cache may
// hold two live records of ("twins", store/twin_filter.h). A live record of any other variable is the
// one the lookup of its own name and GUID returns.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"
#include "store/store_table.h"

// --- What is known of the caches -----------------------------------------------------------------

// Changes with every change of any store cache.
[[nodiscard]] UINT64 StoreCacheGeneration(VOID);
// TRUE only when the cache whose header this is is known to hold no twins.
[[nodiscard]] BOOLEAN StoreHoldsNoTwins(UINT32 StoreIndex, const StoreHeader* Header);
// TRUE only when the cache is known to hold no other live record of this record's variable: so a
// store with a twin still walks once for each of the twin's records, not for every variable.
[[nodiscard]] BOOLEAN RecordHasNoTwin(UINT32 StoreIndex, const StoreContext& Context, const VariableRecord* Record);

// --- Changes of a record -------------------------------------------------------------------------
// Each applies to the cache of the driver's store StoreIndex and refuses, changing nothing, a record
// that is not one of its record area.

// The authentication fields a write gives a record in the 64-byte layout; without a time stamp the
// record keeps the fields it has.
struct AuthenticationRecord {
  UINT64 MonotonicCount;
  UINT32 PubKeyIndex;
  const EFI_TIME* TimeStamp;
};

// A record to append, placed by its writer.
struct NewRecord {
  const CHAR16* Name;
  UINT32 NameSize;  // bytes of Name, its terminator included
  const EFI_GUID* VendorGuid;
  UINT32 Attributes;
  UINT32 DataSize;
  UINT32 DataOffset;      // critical store: the data's offset in the image; general store: its data file number
  UINT32 DataAreaGrowth;  // what the data adds to the data area: its size, and in the critical store its gap
  const AuthenticationRecord* Auth;  // required in an authenticated store
};

// What an in-place write gives a record.
struct RecordRewrite {
  UINT32 Attributes;
  UINT32 DataSize;                   // a critical record keeps its size: its data lies in the image
  const AuthenticationRecord* Auth;  // required in an authenticated store
};

// Appends a live record behind the store's last one (never past its cache) and counts it, and its
// data, in the header. Appended gets where it lies.
[[nodiscard]] EFI_STATUS AppendRecord(UINT32 StoreIndex, const NewRecord& New, VariableRecord** Appended);
// Marks a record deleted. The general store's data area counts live data only, so there the record's
// data leaves it (never below 0); the critical store's data area keeps the block until a reclaim.
[[nodiscard]] EFI_STATUS DeleteRecord(UINT32 StoreIndex, VariableRecord* Record);
// Gives a record a live State back (kRecordLive, or kRecordYielding when a delete is undone). A general
// record comes back with DataSize bytes of data, which its data area counts again; a critical record
// keeps its size.
[[nodiscard]] EFI_STATUS SetRecordLive(UINT32 StoreIndex, VariableRecord* Record, UINT8 State, UINT32 DataSize);
// Rewrites a record's attributes, data size and authentication fields where it lies.
[[nodiscard]] EFI_STATUS RewriteRecord(UINT32 StoreIndex, VariableRecord* Record, const RecordRewrite& Rewrite);

// --- Changes of the whole image ------------------------------------------------------------------

// The cache takes a whole new image of Length bytes, the cache's capacity (CacheCapacity): one that
// the reclaim composed, or one read back from the file. Its header is taken as it is.
[[nodiscard]] EFI_STATUS ReplaceStoreImage(UINT32 StoreIndex, const UINT8* Image, UINT64 Length);
// A run of bytes of an image, at Offset.
struct ImageSpan {
  UINT64 Offset;
  const UINT8* Bytes;
  UINT64 Length;
};
// The cache takes a new image given as spans, each within the cache; what no span covers is zero. The
// reclaim composes its image so (header and records, data area), never holding the whole store twice.
[[nodiscard]] EFI_STATUS ReplaceStoreImageSpans(UINT32 StoreIndex, const ImageSpan* Spans, UINTN SpanCount);
// Loading: Cache, holding the store's image, becomes the cache of Store, the store of StoreIndex.
[[nodiscard]] EFI_STATUS AttachStoreCache(UINT32 StoreIndex, StoreDescriptor* Store, UINT8* Cache);
// The cache leaves Store, which is then not loaded; the caller gives it back to the pool. Null when
// Store had none.
[[nodiscard]] UINT8* DetachStoreCache(UINT32 StoreIndex, StoreDescriptor* Store);
// The descriptors are made anew: nothing is known of any cache.
VOID ForgetStoreCaches(VOID);
// Back to the load-time state: generation 0, nothing known.
VOID ResetCacheChangesState(VOID);
