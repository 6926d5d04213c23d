// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/cache_changes.h"

#include "platform/base_lib.h"
#include "store/twin_filter.h"

namespace {

struct KnownCache {
  const StoreHeader* Header;  // the cache this is known of; null: nothing is known
  BOOLEAN MayHoldTwins;       // some bit of Twins is set
  TwinFilter Twins;           // the filter bits of the variables with two live records
};

struct CacheKnowledge {
  UINT64 Generation;
  KnownCache Known[kStoreCount];
};

CacheKnowledge gCaches = {};

KnownCache* KnownFor(UINT32 StoreIndex, const StoreHeader* Header) {
  if (StoreIndex >= kStoreCount || Header == nullptr || gCaches.Known[StoreIndex].Header != Header) return nullptr;
  return &gCaches.Known[StoreIndex];
}

// --- What follows each change ---------------------------------------------------------------------

// The store's cache holds a new image, or none any more (Header null).
VOID NoteStoreImage(UINT32 StoreIndex, StoreHeader* Header) {
  ++gCaches.Generation;
  if (StoreIndex >= kStoreCount) return;
  KnownCache& Known = gCaches.Known[StoreIndex];
  Known.Header = Header;
  Known.MayHoldTwins = Header == nullptr || FindTwins(Header, &Known.Twins);
}

// Records changed in place: deleted, or their data, attributes or fields rewritten. A change in place
// makes no twin; in a store that may hold some, one may have gone.
VOID NoteStoreChanged(UINT32 StoreIndex, const StoreContext& Context) {
  ++gCaches.Generation;
  KnownCache* Known = KnownFor(StoreIndex, Context.Header);
  if (Known != nullptr && Known->MayHoldTwins) Known->MayHoldTwins = FindTwins(Context.Header, &Known->Twins);
}

// A record became live: appended or given its state back. That removes no twin; it makes one when
// another live record names its variable.
VOID NoteRecordMadeLive(UINT32 StoreIndex, const StoreContext& Context, const VariableRecord* Record) {
  ++gCaches.Generation;
  KnownCache* Known = KnownFor(StoreIndex, Context.Header);
  if (Known == nullptr || !HasLiveTwin(Context, Record, nullptr)) return;
  SetTwinBit(&Known->Twins, TwinFilterBit(Context, Record, GetNameSize(Record)));
  Known->MayHoldTwins = TRUE;
}

// --- The caches -----------------------------------------------------------------------------------

// The context of the loaded store's cache.
[[nodiscard]] EFI_STATUS CacheOf(UINT32 StoreIndex, StoreContext* Context, UINT64* Capacity = nullptr) {
  const StoreDescriptor* Store = StoreOfIndex(StoreIndex);
  if (Store == nullptr || Store->Cache == nullptr) return EFI_NOT_READY;
  Context->Header = reinterpret_cast<StoreHeader*>(Store->Cache);
  if (Capacity != nullptr) *Capacity = CacheCapacity(StoreIndex, Store);
  return IsAuthenticatedStore(Context->Header, &Context->Authenticated);
}

// The context of the cache that holds Record as one of its records.
[[nodiscard]] EFI_STATUS CacheHolding(UINT32 StoreIndex, const VariableRecord* Record, StoreContext* Context) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(CacheOf(StoreIndex, Context));
  if (Record < GetFirstRecord(Context->Header) || !IsValidRecord(*Context, Record, GetEndOfRecords(Context->Header))) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

VOID RecomputeSize(StoreHeader* Header) {
  Header->Size = kStoreHeaderSize + Header->RecordAreaSize + Header->DataAreaSize;
}

// Data of Size bytes leaves the general store's data area, which never goes below 0: a damaged count
// must not turn into a store that refuses every add.
VOID ReleaseData(StoreHeader* Header, UINT32 Size) {
  Header->DataAreaSize -= Size < Header->DataAreaSize ? Size : Header->DataAreaSize;
}

// The fields of a write, in a store of the 64-byte layout. Auth is required there.
[[nodiscard]] EFI_STATUS CheckAuthentication(const StoreContext& Context, const AuthenticationRecord* Auth) {
  return Context.Authenticated && Auth == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

VOID WriteAuthentication(const StoreContext& Context, VariableRecord* Record, const AuthenticationRecord* Auth) {
  if (!Context.Authenticated || Auth->TimeStamp == nullptr) return;
  AuthenticatedRecordFields* Fields = GetAuthFields(Record);
  Fields->MonotonicCount = Auth->MonotonicCount;
  Fields->PubKeyIndex = Auth->PubKeyIndex;
  CopyMem(&Fields->TimeStamp, Auth->TimeStamp, sizeof(Fields->TimeStamp));
}

}  // namespace

UINT64 StoreCacheGeneration(VOID) { return gCaches.Generation; }

BOOLEAN StoreHoldsNoTwins(UINT32 StoreIndex, const StoreHeader* Header) {
  const KnownCache* Known = KnownFor(StoreIndex, Header);
  return Known != nullptr && !Known->MayHoldTwins;
}

BOOLEAN RecordHasNoTwin(UINT32 StoreIndex, const StoreContext& Context, const VariableRecord* Record) {
  const KnownCache* Known = KnownFor(StoreIndex, Context.Header);
  if (Known == nullptr || Record == nullptr) return FALSE;
  if (!Known->MayHoldTwins) return TRUE;
  return !TwinBitSet(Known->Twins, TwinFilterBit(Context, Record, GetNameSize(Record)));
}

EFI_STATUS AppendRecord(UINT32 StoreIndex, const NewRecord& New, VariableRecord** Appended) {
  if (New.Name == nullptr || New.VendorGuid == nullptr || Appended == nullptr) return EFI_INVALID_PARAMETER;
  StoreContext Context = {};
  UINT64 Capacity = 0;
  RETURN_IF_ERROR(CacheOf(StoreIndex, &Context, &Capacity));
  RETURN_IF_ERROR(CheckAuthentication(Context, New.Auth));
  StoreHeader* Header = Context.Header;
  VariableRecord* Record = GetEndOfRecords(Header);
  const UINT32 HeaderSize = GetRecordHeaderSize(Context.Authenticated);
  const UINT64 Length = UINT64{HeaderSize} + New.NameSize + ((0u - New.NameSize) & 3u);
  const UINT64 Offset = reinterpret_cast<UINTN>(Record) - reinterpret_cast<UINTN>(Header);
  if (Offset + Length > Capacity) return EFI_OUT_OF_RESOURCES;

  Record->StartId = kRecordStartId;
  Record->State = kRecordLive;
  Record->NameSize = New.NameSize;
  Record->DataSize = New.DataSize;
  Record->DataOffset = New.DataOffset;
  UINT8* Name = reinterpret_cast<UINT8*>(GetNamePtr(Record, Context.Authenticated));
  CopyMem(Name, New.Name, New.NameSize);
  ZeroMem(Name + New.NameSize, static_cast<UINTN>(Length) - HeaderSize - New.NameSize);
  Record->VendorGuid = *New.VendorGuid;
  Record->Attributes = New.Attributes;
  WriteAuthentication(Context, Record, New.Auth);
  Header->RecordCount += 1;
  Header->RecordAreaSize += static_cast<UINT32>(Length);
  Header->DataAreaSize += New.DataAreaGrowth;
  RecomputeSize(Header);
  NoteRecordMadeLive(StoreIndex, Context, Record);
  *Appended = Record;
  return EFI_SUCCESS;
}

EFI_STATUS DeleteRecord(UINT32 StoreIndex, VariableRecord* Record) {
  StoreContext Context = {};
  RETURN_IF_ERROR(CacheHolding(StoreIndex, Record, &Context));
  if (StoreIndex == kGeneralStore) {
    ReleaseData(Context.Header, Record->DataSize);
    RecomputeSize(Context.Header);
  }
  Record->State &= static_cast<UINT8>(~kRecordDeletedBit);
  NoteStoreChanged(StoreIndex, Context);
  return EFI_SUCCESS;
}

EFI_STATUS SetRecordLive(UINT32 StoreIndex, VariableRecord* Record, UINT8 State, UINT32 DataSize) {
  if (!IsLiveState(State)) return EFI_INVALID_PARAMETER;
  StoreContext Context = {};
  RETURN_IF_ERROR(CacheHolding(StoreIndex, Record, &Context));
  if (StoreIndex != kGeneralStore && DataSize != Record->DataSize) return EFI_INVALID_PARAMETER;
  Record->State = State;
  if (StoreIndex == kGeneralStore) {
    // Its delete took its old size off the data area.
    Context.Header->DataAreaSize += DataSize;
    Record->DataSize = DataSize;
    RecomputeSize(Context.Header);
  }
  NoteRecordMadeLive(StoreIndex, Context, Record);
  return EFI_SUCCESS;
}

EFI_STATUS RewriteRecord(UINT32 StoreIndex, VariableRecord* Record, const RecordRewrite& Rewrite) {
  StoreContext Context = {};
  RETURN_IF_ERROR(CacheHolding(StoreIndex, Record, &Context));
  RETURN_IF_ERROR(CheckAuthentication(Context, Rewrite.Auth));
  const BOOLEAN SizeChanges = Record->DataSize != Rewrite.DataSize;
  if (SizeChanges && StoreIndex != kGeneralStore) return EFI_INVALID_PARAMETER;
  WriteAuthentication(Context, Record, Rewrite.Auth);
  if (SizeChanges) {
    // Updates are not measured against the store's room; only adds are.
    ReleaseData(Context.Header, Record->DataSize);
    Context.Header->DataAreaSize += Rewrite.DataSize;
    RecomputeSize(Context.Header);
    Record->DataSize = Rewrite.DataSize;
  }
  Record->Attributes = Rewrite.Attributes;
  NoteStoreChanged(StoreIndex, Context);
  return EFI_SUCCESS;
}

EFI_STATUS ReplaceStoreImage(UINT32 StoreIndex, const UINT8* Image, UINT64 Length) {
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  const StoreDescriptor* Store = StoreOfIndex(StoreIndex);
  if (Store == nullptr || Store->Cache == nullptr) return EFI_NOT_READY;
  if (Length != CacheCapacity(StoreIndex, Store)) return EFI_BAD_BUFFER_SIZE;
  const ImageSpan Whole = {0, Image, Length};
  return ReplaceStoreImageSpans(StoreIndex, &Whole, 1);
}

EFI_STATUS ReplaceStoreImageSpans(UINT32 StoreIndex, const ImageSpan* Spans, UINTN SpanCount) {
  if (Spans == nullptr && SpanCount != 0) return EFI_INVALID_PARAMETER;
  const StoreDescriptor* Store = StoreOfIndex(StoreIndex);
  if (Store == nullptr || Store->Cache == nullptr) return EFI_NOT_READY;
  const UINT64 Capacity = CacheCapacity(StoreIndex, Store);
  for (UINTN Index = 0; Index < SpanCount; ++Index) {
    const ImageSpan& Span = Spans[Index];
    if (Span.Length != 0 && Span.Bytes == nullptr) return EFI_INVALID_PARAMETER;
    if (Span.Offset > Capacity || Span.Length > Capacity - Span.Offset) return EFI_BAD_BUFFER_SIZE;
  }
  ZeroMem(Store->Cache, Capacity);
  for (UINTN Index = 0; Index < SpanCount; ++Index) {
    if (Spans[Index].Length != 0) CopyMem(Store->Cache + Spans[Index].Offset, Spans[Index].Bytes, Spans[Index].Length);
  }
  NoteStoreImage(StoreIndex, reinterpret_cast<StoreHeader*>(Store->Cache));
  return EFI_SUCCESS;
}

EFI_STATUS AttachStoreCache(UINT32 StoreIndex, StoreDescriptor* Store, UINT8* Cache) {
  if (StoreIndex >= kStoreCount || Store == nullptr || Cache == nullptr) return EFI_INVALID_PARAMETER;
  Store->Cache = Cache;
  Store->Loaded = 1;
  NoteStoreImage(StoreIndex, reinterpret_cast<StoreHeader*>(Cache));
  return EFI_SUCCESS;
}

UINT8* DetachStoreCache(UINT32 StoreIndex, StoreDescriptor* Store) {
  if (Store == nullptr || Store->Cache == nullptr) return nullptr;
  UINT8* Cache = Store->Cache;
  Store->Cache = nullptr;
  Store->Loaded = 0;
  NoteStoreImage(StoreIndex, nullptr);
  return Cache;
}

VOID ForgetStoreCaches(VOID) {
  ++gCaches.Generation;
  for (KnownCache& Known : gCaches.Known) Known.Header = nullptr;
}

VOID ResetCacheChangesState(VOID) { ZeroInstance(&gCaches); }
