// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/twin_filter.h"

#include "platform/base_lib.h"

namespace {

// A multiplicative hash eight bytes at a time: an enumeration of a store that holds a twin hashes
// every record it lists, so the hash must cost little beside the walk.
constexpr UINT64 kHashMultiplier = 0x9E3779B97F4A7C15ull;

// Two records of one variable: the same GUID and the same name, their name sizes through the guard.
BOOLEAN NameOneVariable(const StoreContext& Context, const VariableRecord* Left, UINT32 LeftSize,
                        const VariableRecord* Right, UINT32 RightSize) {
  return LeftSize == RightSize && CompareGuid(GetGuidPtr(Left), GetGuidPtr(Right)) &&
         SameNameBytes(GetNamePtr(Left, Context.Authenticated), GetNamePtr(Right, Context.Authenticated), LeftSize);
}

UINT64 MixWord(UINT64 Hash, UINT64 Word) {
  Hash = (Hash ^ Word) * kHashMultiplier;
  return Hash ^ (Hash >> 29);
}

}  // namespace

UINT32 TwinFilterBit(const StoreContext& Context, const VariableRecord* Record, UINT32 NameSize) {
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

BOOLEAN TwinBitSet(const TwinFilter& Filter, UINT32 Bit) { return (Filter.Bits[Bit / 8] & (1u << (Bit % 8))) != 0; }

VOID SetTwinBit(TwinFilter* Filter, UINT32 Bit) { Filter->Bits[Bit / 8] |= static_cast<UINT8>(1u << (Bit % 8)); }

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
    const UINT32 Bit = TwinFilterBit(Context, Record, NameSize);
    if (TwinBitSet(Seen, Bit) && !TwinBitSet(*Twins, Bit) && HasLiveTwin(Context, Record, Record)) {
      SetTwinBit(Twins, Bit);
      Found = TRUE;
    }
    SetTwinBit(&Seen, Bit);
  }
  return Found;
}
