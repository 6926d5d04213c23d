// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/cache_changes.h"

#include "platform/base_lib.h"
#include "store/store_indices.h"

namespace {

// A filter of name and GUID hashes on the stack: a live record whose bit is already set is compared
// with the records before it, so a store of a few hundred variables costs a walk and a few searches.
constexpr UINTN kTwinFilterBits = 4096;
constexpr UINT32 kHashBasis = 2166136261u;  // FNV-1a
constexpr UINT32 kHashPrime = 16777619u;

struct KnownCache {
  const StoreHeader* Header;  // the cache this is known of; null: nothing is known
  BOOLEAN MayHoldTwins;
};

UINT64 gGeneration = 0;
KnownCache gKnown[kStoreCount] = {};

KnownCache* KnownFor(UINT32 StoreIndex, const StoreHeader* Header) {
  if (StoreIndex >= kStoreCount || Header == nullptr || gKnown[StoreIndex].Header != Header) return nullptr;
  return &gKnown[StoreIndex];
}

// Two records of one variable: the same GUID and the same name, their name sizes through the guard.
BOOLEAN NameOneVariable(const StoreContext& Context, const VariableRecord* Left, UINT32 LeftSize,
                        const VariableRecord* Right, UINT32 RightSize) {
  return LeftSize == RightSize && CompareGuid(GetGuidPtr(Left), GetGuidPtr(Right)) &&
         SameNameBytes(GetNamePtr(Left, Context.Authenticated), GetNamePtr(Right, Context.Authenticated), LeftSize);
}

// Whether a live record that the walk visits before Until (null: to the end), other than Record
// itself, names Record's variable.
BOOLEAN HasLiveTwin(const StoreContext& Context, const VariableRecord* Record, const VariableRecord* Until) {
  const UINT32 Size = GetNameSize(Record);
  const VariableRecord* End = GetEndOfRecords(Context.Header);
  UINT32 NameSize = 0;
  for (const VariableRecord* Other = GetFirstRecord(Context.Header);
       Other != Until && ReadValidRecord(Context, Other, End, &NameSize);
       Other = StepOverRecord(Context, Other, NameSize)) {
    if (Other != Record && IsLiveState(Other->State) && NameOneVariable(Context, Other, NameSize, Record, Size)) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT32 FilterBit(const StoreContext& Context, const VariableRecord* Record, UINT32 NameSize) {
  UINT32 Hash = kHashBasis;
  const UINT8* Guid = reinterpret_cast<const UINT8*>(GetGuidPtr(Record));
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) Hash = (Hash ^ Guid[Index]) * kHashPrime;
  Hash = (Hash ^ NameSize) * kHashPrime;
  const UINT8* Name = reinterpret_cast<const UINT8*>(GetNamePtr(Record, Context.Authenticated));
  for (UINT32 Index = 0; Index < NameSize; ++Index) Hash = (Hash ^ Name[Index]) * kHashPrime;
  return (Hash ^ (Hash >> 16)) & (kTwinFilterBits - 1);
}

// Whether two live records that the walk visits name one variable; a store that cannot be walked
// counts as one that may.
BOOLEAN FindsTwins(StoreHeader* Header) {
  StoreContext Context = {Header, FALSE};
  if (EFI_ERROR(IsAuthenticatedStore(Header, &Context.Authenticated))) return TRUE;
  UINT8 Seen[kTwinFilterBits / 8];
  ZeroMem(Seen, sizeof(Seen));
  const VariableRecord* End = GetEndOfRecords(Header);
  UINT32 NameSize = 0;
  for (const VariableRecord* Record = GetFirstRecord(Header); ReadValidRecord(Context, Record, End, &NameSize);
       Record = StepOverRecord(Context, Record, NameSize)) {
    if (!IsLiveState(Record->State)) continue;
    const UINT32 Bit = FilterBit(Context, Record, NameSize);
    const UINT8 Mask = static_cast<UINT8>(1u << (Bit % 8));
    if ((Seen[Bit / 8] & Mask) != 0 && HasLiveTwin(Context, Record, Record)) return TRUE;
    Seen[Bit / 8] |= Mask;
  }
  return FALSE;
}

}  // namespace

UINT64 StoreCacheGeneration(VOID) { return gGeneration; }

VOID NoteStoreImage(UINT32 StoreIndex, StoreHeader* Header) {
  ++gGeneration;
  if (StoreIndex >= kStoreCount) return;
  gKnown[StoreIndex] = {Header, Header == nullptr || FindsTwins(Header)};
}

VOID NoteStoreChanged(UINT32 StoreIndex, const StoreContext& Context) {
  ++gGeneration;
  // A change in place makes no twin; in a store that may hold some, the last one may have gone.
  KnownCache* Known = KnownFor(StoreIndex, Context.Header);
  if (Known != nullptr && Known->MayHoldTwins) Known->MayHoldTwins = FindsTwins(Context.Header);
}

VOID NoteRecordMadeLive(UINT32 StoreIndex, const StoreContext& Context, const VariableRecord* Record) {
  ++gGeneration;
  KnownCache* Known = KnownFor(StoreIndex, Context.Header);
  if (Known == nullptr || Record == nullptr) return;
  Known->MayHoldTwins = Known->MayHoldTwins ? FindsTwins(Context.Header) : HasLiveTwin(Context, Record, nullptr);
}

VOID ForgetStoreCaches(VOID) {
  ++gGeneration;
  for (KnownCache& Known : gKnown) Known = {nullptr, TRUE};
}

BOOLEAN StoreHoldsNoTwins(UINT32 StoreIndex, const StoreHeader* Header) {
  const KnownCache* Known = KnownFor(StoreIndex, Header);
  return Known != nullptr && !Known->MayHoldTwins;
}
