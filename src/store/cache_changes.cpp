// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/cache_changes.h"

#include "platform/base_lib.h"
#include "store/store_indices.h"

namespace {

// A filter of name and GUID hashes on the stack: a live record whose bit is already set is compared
// with the records before it, so a store of a few hundred variables costs a walk and a few searches.
// The bits of the variables found twice are kept per store, in a filter of the same size.
constexpr UINTN kTwinFilterBits = 4096;
// A multiplicative hash eight bytes at a time: an enumeration of a store that holds a twin hashes
// every record it lists, so the hash must cost little beside the walk.
constexpr UINT64 kHashMultiplier = 0x9E3779B97F4A7C15ull;

struct TwinFilter {
  UINT8 Bits[kTwinFilterBits / 8];
};

struct KnownCache {
  const StoreHeader* Header;  // the cache this is known of; null: nothing is known
  BOOLEAN MayHoldTwins;       // some bit of Twins is set
  TwinFilter Twins;           // the filter bits of the variables with two live records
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

UINT64 MixWord(UINT64 Hash, UINT64 Word) {
  Hash = (Hash ^ Word) * kHashMultiplier;
  return Hash ^ (Hash >> 29);
}

UINT32 FilterBit(const StoreContext& Context, const VariableRecord* Record, UINT32 NameSize) {
  const UINT8* Guid = reinterpret_cast<const UINT8*>(GetGuidPtr(Record));
  UINT64 Hash = MixWord(NameSize, ReadUnaligned64(Guid));
  Hash = MixWord(Hash, ReadUnaligned64(Guid + sizeof(UINT64)));
  const UINT8* Name = reinterpret_cast<const UINT8*>(GetNamePtr(Record, Context.Authenticated));
  UINT32 Offset = 0;
  for (; Offset + sizeof(UINT64) <= NameSize; Offset += sizeof(UINT64)) {
    Hash = MixWord(Hash, ReadUnaligned64(Name + Offset));
  }
  UINT64 Tail = 0;
  CopyMem(&Tail, Name + Offset, NameSize - Offset);
  Hash = MixWord(Hash, Tail);
  return static_cast<UINT32>(Hash >> 32) & (kTwinFilterBits - 1);
}

BOOLEAN TestBit(const TwinFilter& Filter, UINT32 Bit) { return (Filter.Bits[Bit / 8] & (1u << (Bit % 8))) != 0; }
VOID SetBit(TwinFilter* Filter, UINT32 Bit) { Filter->Bits[Bit / 8] |= static_cast<UINT8>(1u << (Bit % 8)); }

// Sets in Twins the bit of every variable of which the walk visits two live records; whether there
// is one. A store that cannot be walked counts as one whose every variable may have a twin.
BOOLEAN FindTwins(StoreHeader* Header, TwinFilter* Twins) {
  StoreContext Context = {Header, FALSE};
  if (EFI_ERROR(IsAuthenticatedStore(Header, &Context.Authenticated))) {
    SetMem(Twins->Bits, sizeof(Twins->Bits), 0xFF);
    return TRUE;
  }
  ZeroMem(Twins->Bits, sizeof(Twins->Bits));
  TwinFilter Seen;
  ZeroMem(Seen.Bits, sizeof(Seen.Bits));
  BOOLEAN Found = FALSE;
  const VariableRecord* End = GetEndOfRecords(Header);
  UINT32 NameSize = 0;
  for (const VariableRecord* Record = GetFirstRecord(Header); ReadValidRecord(Context, Record, End, &NameSize);
       Record = StepOverRecord(Context, Record, NameSize)) {
    if (!IsLiveState(Record->State)) continue;
    const UINT32 Bit = FilterBit(Context, Record, NameSize);
    if (TestBit(Seen, Bit) && !TestBit(*Twins, Bit) && HasLiveTwin(Context, Record, Record)) {
      SetBit(Twins, Bit);
      Found = TRUE;
    }
    SetBit(&Seen, Bit);
  }
  return Found;
}

}  // namespace

UINT64 StoreCacheGeneration(VOID) { return gGeneration; }

VOID NoteStoreImage(UINT32 StoreIndex, StoreHeader* Header) {
  ++gGeneration;
  if (StoreIndex >= kStoreCount) return;
  KnownCache& Known = gKnown[StoreIndex];
  Known.Header = Header;
  Known.MayHoldTwins = Header == nullptr || FindTwins(Header, &Known.Twins);
}

VOID NoteStoreChanged(UINT32 StoreIndex, const StoreContext& Context) {
  ++gGeneration;
  // A change in place makes no twin; in a store that may hold some, one may have gone.
  KnownCache* Known = KnownFor(StoreIndex, Context.Header);
  if (Known != nullptr && Known->MayHoldTwins) Known->MayHoldTwins = FindTwins(Context.Header, &Known->Twins);
}

VOID NoteRecordMadeLive(UINT32 StoreIndex, const StoreContext& Context, const VariableRecord* Record) {
  ++gGeneration;
  KnownCache* Known = KnownFor(StoreIndex, Context.Header);
  if (Known == nullptr || Record == nullptr) return;
  // A new live record removes no twin; it makes one when another live record names its variable.
  if (!HasLiveTwin(Context, Record, nullptr)) return;
  SetBit(&Known->Twins, FilterBit(Context, Record, GetNameSize(Record)));
  Known->MayHoldTwins = TRUE;
}

VOID ForgetStoreCaches(VOID) {
  ++gGeneration;
  for (KnownCache& Known : gKnown) Known.Header = nullptr;
}

BOOLEAN StoreHoldsNoTwins(UINT32 StoreIndex, const StoreHeader* Header) {
  const KnownCache* Known = KnownFor(StoreIndex, Header);
  return Known != nullptr && !Known->MayHoldTwins;
}

BOOLEAN RecordHasNoTwin(UINT32 StoreIndex, const StoreContext& Context, const VariableRecord* Record) {
  const KnownCache* Known = KnownFor(StoreIndex, Context.Header);
  if (Known == nullptr || Record == nullptr) return FALSE;
  if (!Known->MayHoldTwins) return TRUE;
  return !TestBit(Known->Twins, FilterBit(Context, Record, GetNameSize(Record)));
}
