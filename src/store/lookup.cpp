// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/lookup.h"

#include "platform/base_lib.h"
#include "store/cache_changes.h"
#include "store/pending_writes.h"
#include "transport/file_ops.h"
#include "transport/smi_budget.h"

namespace {

struct CriticalVariable {
  const CHAR16* Name;
  EFI_GUID Guid;
};

constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
constexpr EFI_GUID kMemoryConfigGuid = {
    0xB0767CBC, 0x4705, 0x4D35, {0x88, 0x66, 0x17, 0xA9, 0xB8, 0x5E, 0x38, 0x43}};
constexpr EFI_GUID kMemoryTypeInformationGuid = {
    0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};
constexpr EFI_GUID kEpcswGuid = {0xD69A279B, 0x58EB, 0x45D1, {0xA1, 0x48, 0x77, 0x1B, 0xB9, 0xEB, 0x52, 0x51}};
constexpr EFI_GUID kPerfDataMemAddrGuid = {
    0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};
constexpr EFI_GUID kSecureFlashInfoGuid = {
    0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};

constexpr CriticalVariable kCriticalVariables[] = {
    {u"Setup", kSetupGuid},
    {u"MemoryConfig", kMemoryConfigGuid},
    {u"MemoryBootData", kMemoryConfigGuid},
    {u"MemoryTypeInformation", kMemoryTypeInformationGuid},
    {u"EPCSW", kEpcswGuid},
    {u"PerfDataMemAddr", kPerfDataMemAddrGuid},
    {u"SecureFlashInfo", kSecureFlashInfoGuid},
};

BOOLEAN IsEmptyName(const CHAR16* Name) { return Name == nullptr || Name[0] == 0; }

// Exact, case-sensitive equality; stops at the first difference or at the shared terminator.
BOOLEAN StringsEqual(const CHAR16* Left, const CHAR16* Right) {
  for (UINTN Index = 0;; ++Index) {
    if (Left[Index] != Right[Index]) return FALSE;
    if (Left[Index] == 0) return TRUE;
  }
}

// The caller's name with its size in bytes, terminator included, measured once per walk so that a
// record is told apart by its name size before any byte of its name is compared.
struct SearchName {
  const CHAR16* Name;
  UINTN Size;
};
constexpr UINTN kNoRecordHoldsName = ~static_cast<UINTN>(0);

// No record that the walk visits can hold a name longer than the room behind its fixed header, so the
// caller's name is measured no further than that; a longer one matches no record.
[[nodiscard]] SearchName MeasureName(const StoreContext& Context, const CHAR16* Name, const VariablePosition& Position) {
  const UINTN HeaderSize = GetRecordHeaderSize(Context.Authenticated);
  const UINTN First = reinterpret_cast<UINTN>(Position.First);
  const UINTN End = reinterpret_cast<UINTN>(Position.End);
  if (Position.First == nullptr || End <= First || End - First <= HeaderSize) return {Name, kNoRecordHoldsName};
  const UINTN Size = BoundedStrSize(Name, End - First - HeaderSize);
  return {Name, Size == 0 ? kNoRecordHoldsName : Size};
}

// Exact equality of the caller's name and GUID with the record's, whose name size through the guard
// is NameSize. With the sizes equal, the caller's only NUL sits where the record's NameSize bytes end,
// so equal bytes are equal strings; neither name is read past those bytes.
[[nodiscard]] BOOLEAN RecordMatches(const StoreContext& Context, const VariableRecord* Record, UINT32 NameSize,
                                    const SearchName& Wanted, const EFI_GUID* Guid) {
  return NameSize == Wanted.Size && CompareGuid(GetGuidPtr(Record), Guid) &&
         SameNameBytes(GetNamePtr(Record, Context.Authenticated), Wanted.Name, NameSize);
}

// The walk of the lookups: from Position.First, each record that is valid against Position.End, read
// through the guard once, until Accept takes one (returned) or the walk ends (none). The step is
// GetNextRecord's, which ends the walk at the end of the store's own record area.
template <typename AcceptFn>
[[nodiscard]] VariableRecord* WalkRecords(const StoreContext& Context, const VariablePosition& Position,
                                          AcceptFn&& Accept) {
  const VariableRecord* StoreEnd = GetEndOfRecords(Context.Header);
  VariableRecord* Record = Position.First;
  UINT32 NameSize = 0;
  while (ReadValidRecord(Context, Record, Position.End, &NameSize)) {
    if (Accept(Record, NameSize)) return Record;
    Record = Record < StoreEnd ? StepOverRecord(Context, Record, NameSize) : nullptr;
  }
  return nullptr;
}

[[nodiscard]] StoreDescriptor* LoadedStore(const StoreTable* Table, UINT32 Index) {
  if (Table == nullptr || Index >= kStoreCount) return nullptr;
  StoreDescriptor* Store = Table->Stores[Index];
  if (Store == nullptr || !Store->Loaded || Store->Cache == nullptr) return nullptr;
  return Store;
}

[[nodiscard]] StoreHeader* CacheHeader(const StoreDescriptor* Store) {
  return reinterpret_cast<StoreHeader*>(Store->Cache);
}

// The record the table handed out last, when Name and Guid are exactly its own and no store cache has
// changed since; none otherwise, and none for a table that does not remember.
[[nodiscard]] VariableRecord* HandedOutAgain(const CHAR16* Name, const EFI_GUID* Guid, const StoreTable* Table,
                                             UINT32* StoreIndex) {
  const HandedOutRecord& HandedOut = Table->HandedOut;
  if (!Table->Remembers || HandedOut.Record == nullptr || HandedOut.Generation != StoreCacheGeneration()) {
    return nullptr;
  }
  const StoreDescriptor* Store = LoadedStore(Table, HandedOut.StoreIndex);
  if (Store == nullptr) return nullptr;
  BOOLEAN Authenticated = FALSE;
  if (EFI_ERROR(IsAuthenticatedStore(CacheHeader(Store), &Authenticated))) return nullptr;
  // A listed name holds one NUL, at its end: the comparison stops there, or at the first difference,
  // and so never reads past the caller's terminator.
  VariableRecord* Record = HandedOut.Record;
  if (Guid == nullptr || !CompareGuid(GetGuidPtr(Record), Guid)) return nullptr;
  if (!StringsEqual(GetNamePtr(Record, Authenticated), Name)) return nullptr;
  *StoreIndex = HandedOut.StoreIndex;
  return Record;
}

// FindVariable, also telling which store it searched.
[[nodiscard]] EFI_STATUS FindVariableAndStore(const CHAR16* Name, const EFI_GUID* Guid, const StoreTable* Table,
                                              VariablePosition* Position, UINT32* StoreIndex) {
  if (Name == nullptr || Table == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsEmptyName(Name) && Guid == nullptr) return EFI_INVALID_PARAMETER;
  // The variable just handed out, when it has no twin: its record, without a walk. No other live
  // record names it, so none is in deleted transition either.
  if (VariableRecord* Again = HandedOutAgain(Name, Guid, Table, StoreIndex)) {
    if (Table->HandedOut.HasNoTwin) {
      StoreHeader* Header = CacheHeader(Table->Stores[*StoreIndex]);
      *Position = {Again, GetFirstRecord(Header), GetEndOfRecords(Header), nullptr};
      return EFI_SUCCESS;
    }
  }
  // A caller goes on with the position also when nothing is found: it never keeps an old record.
  *Position = {nullptr, nullptr, nullptr, nullptr};
  *StoreIndex = SelectStore(Name, Guid, Table->Stores);
  const StoreDescriptor* Store = LoadedStore(Table, *StoreIndex);
  if (Store == nullptr) return EFI_NOT_FOUND;
  StoreHeader* Header = CacheHeader(Store);
  Position->First = GetFirstRecord(Header);
  Position->End = GetEndOfRecords(Header);
  StoreContext Context = {Header, FALSE};
  RETURN_IF_ERROR(IsAuthenticatedStore(Header, &Context.Authenticated));
  if (Header->RecordCount == 0 || !IsValidRecord(Context, Position->First, Position->End)) return EFI_NOT_FOUND;
  if (EFI_ERROR(FindVariableInStore(Name, Guid, Header, Position))) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// A name that can be fed back into a lookup: at least one character, and its only NUL at its end.
[[nodiscard]] BOOLEAN HasUsableName(const StoreContext& Context, const VariableRecord* Record) {
  const UINT32 NameSize = GetNameSize(Record);
  if (NameSize < 2 * sizeof(CHAR16) || NameSize % sizeof(CHAR16) != 0) return FALSE;
  const CHAR16* Name = GetNamePtr(Record, Context.Authenticated);
  const UINTN Last = NameSize / sizeof(CHAR16) - 1;
  for (UINTN Index = 0; Index < Last; ++Index) {
    if (Name[Index] == 0) return FALSE;
  }
  return Name[Last] == 0;
}

// Whether an enumeration lists this record: it must be exactly the record that FindVariable returns
// for its own name and GUID. A record no lookup reaches (another live copy wins, it lies in the store
// its name does not select, or its name is empty or malformed) could not be fed back as the next
// input: listing it would end the walk early or send it round in a loop. HasNoTwin tells whether the
// record was found to have no twin.
[[nodiscard]] BOOLEAN IsListedRecord(const StoreTable* Table, UINT32 StoreIndex, const StoreContext& Context,
                                     const VariableRecord* Record, BOOLEAN* HasNoTwin) {
  *HasNoTwin = FALSE;
  if (!IsLiveState(Record->State) || !HasUsableName(Context, Record)) return FALSE;
  // Without a twin a live record is the one its lookup returns, in the store its name selects, unless
  // the store counts no records, which no lookup searches.
  if (Table->Remembers && RecordHasNoTwin(StoreIndex, Context, Record)) {
    *HasNoTwin = TRUE;
    return Context.Header->RecordCount != 0 &&
           SelectStore(GetNamePtr(Record, Context.Authenticated), GetGuidPtr(Record), Table->Stores) == StoreIndex;
  }
  VariablePosition Position = {};
  UINT32 FoundIn = 0;
  const EFI_STATUS Status = FindVariableAndStore(GetNamePtr(Record, Context.Authenticated), GetGuidPtr(Record), Table,
                                                 &Position, &FoundIn);
  return !EFI_ERROR(Status) && FoundIn == StoreIndex && Position.Current == Record;
}

// The status of a variable's immediate data read that delivered *Delivered bytes of the record's Size:
// EFI_VOLUME_CORRUPTED when they are not all of them, or more; the size reported stays the record's.
[[nodiscard]] EFI_STATUS DataReadWhole(EFI_STATUS Status, BOOLEAN Deferred, UINT32 Size, UINT64* Delivered) {
  if (Deferred) return Status;
  const BOOLEAN Whole = *Delivered == Size;
  *Delivered = Size;
  if (EFI_ERROR(Status)) return Status;
  return Whole ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

}  // namespace

BOOLEAN RecordNamesVariable(const StoreContext& Context, const VariableRecord* Record, const CHAR16* Name,
                            const EFI_GUID* Guid) {
  if (Record == nullptr || Name == nullptr || Guid == nullptr) return FALSE;
  const UINT32 NameSize = GetNameSize(Record);
  // The caller's name is measured no further than the record's: a longer one is another name.
  const UINTN Size = BoundedStrSize(Name, NameSize);
  return Size != 0 && RecordMatches(Context, Record, NameSize, SearchName{Name, Size}, Guid);
}

BOOLEAN IsCriticalVariable(const CHAR16* Name, const EFI_GUID* Guid) {
  if (Name == nullptr || Guid == nullptr) return FALSE;
  // The first GUID word tells almost every other variable apart; enumeration asks this of each one.
  const UINT32 FirstWord = ReadUnaligned32(Guid);
  for (const CriticalVariable& Critical : kCriticalVariables) {
    if (Critical.Guid.Data1 != FirstWord || !CompareGuid(&Critical.Guid, Guid)) continue;
    if (StringsEqual(Critical.Name, Name)) return TRUE;
  }
  return FALSE;
}

UINT32 SelectStore(const CHAR16* Name, const EFI_GUID* Guid, StoreDescriptor* const* Table) {
  const BOOLEAN CriticalPresent =
      Table != nullptr && Table[kCriticalStore] != nullptr && Table[kCriticalStore]->Present;
  if (!IsEmptyName(Name)) {
    return IsCriticalVariable(Name, Guid) && CriticalPresent ? kCriticalStore : kGeneralStore;
  }
  if (CriticalPresent) return kCriticalStore;
  const BOOLEAN GeneralPresent = Table != nullptr && Table[kGeneralStore] != nullptr && Table[kGeneralStore]->Present;
  return GeneralPresent ? kGeneralStore : kCriticalStore;
}

EFI_STATUS FindVariableInStore(const CHAR16* Name, const EFI_GUID* Guid, StoreHeader* Header,
                               VariablePosition* Position) {
  if (Name == nullptr || Header == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  const BOOLEAN AnyRecord = IsEmptyName(Name);
  if (!AnyRecord && Guid == nullptr) return EFI_INVALID_PARAMETER;
  Position->InDeletedTransition = nullptr;
  StoreContext Context = {Header, FALSE};
  RETURN_IF_ERROR(IsAuthenticatedStore(Header, &Context.Authenticated));
  const SearchName Wanted = AnyRecord ? SearchName{Name, 0} : MeasureName(Context, Name, *Position);
  VariableRecord* Candidate = nullptr;
  VariableRecord* Live = WalkRecords(Context, *Position, [&](VariableRecord* Record, UINT32 NameSize) {
    if (!IsLiveState(Record->State)) return FALSE;
    if (!AnyRecord && !RecordMatches(Context, Record, NameSize, Wanted, Guid)) return FALSE;
    if (Record->State != kRecordYielding) return TRUE;
    Candidate = Record;  // a later 0x3E record replaces an earlier one
    return FALSE;
  });
  if (Live != nullptr) {
    Position->Current = Live;
    Position->InDeletedTransition = Candidate;
    return EFI_SUCCESS;
  }
  Position->Current = Candidate;
  return Candidate != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS FindDeletedVariable(const CHAR16* Name, const EFI_GUID* Guid, StoreHeader* Header,
                               VariablePosition* Position) {
  if (Name == nullptr || Guid == nullptr || Header == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  Position->InDeletedTransition = nullptr;
  StoreContext Context = {Header, FALSE};
  RETURN_IF_ERROR(IsAuthenticatedStore(Header, &Context.Authenticated));
  const SearchName Wanted = MeasureName(Context, Name, *Position);
  Position->Current = WalkRecords(Context, *Position, [&](VariableRecord* Record, UINT32 NameSize) {
    return !IsLiveState(Record->State) && RecordMatches(Context, Record, NameSize, Wanted, Guid);
  });
  return Position->Current != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS FindVariable(const CHAR16* Name, const EFI_GUID* Guid, const StoreTable* Table, VariablePosition* Position) {
  UINT32 StoreIndex = 0;
  return FindVariableAndStore(Name, Guid, Table, Position, &StoreIndex);
}

EFI_STATUS GetNextVariable(const CHAR16* Name, const EFI_GUID* Guid, StoreTable* Table, VariableRecord** Record,
                           BOOLEAN* Authenticated) {
  if (Name == nullptr || Table == nullptr || Record == nullptr || Authenticated == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  StoreContext Contexts[kStoreCount] = {};
  for (UINT32 Index = 0; Index < kStoreCount; ++Index) {
    const StoreDescriptor* Store = LoadedStore(Table, Index);
    if (Store == nullptr) continue;
    Contexts[Index].Header = CacheHeader(Store);
    RETURN_IF_ERROR(IsAuthenticatedStore(Contexts[Index].Header, &Contexts[Index].Authenticated));
  }

  UINT32 StoreIndex = kCriticalStore;
  VariableRecord* Cursor = nullptr;
  if (IsEmptyName(Name)) {
    // The start takes the first record of every loaded store in turn, so an empty or unloaded first
    // store does not hide the variables of the next one.
    if (Contexts[StoreIndex].Header != nullptr) Cursor = GetFirstRecord(Contexts[StoreIndex].Header);
  } else if (VariableRecord* Again = HandedOutAgain(Name, Guid, Table, &StoreIndex)) {
    Cursor = GetNextRecord(Contexts[StoreIndex], Again);
  } else {
    VariablePosition Position = {};
    if (EFI_ERROR(FindVariableAndStore(Name, Guid, Table, &Position, &StoreIndex)) || Position.Current == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Cursor = GetNextRecord(Contexts[StoreIndex], Position.Current);
  }

  BOOLEAN HasNoTwin = FALSE;
  for (;;) {
    while (Contexts[StoreIndex].Header == nullptr ||
           !IsValidRecord(Contexts[StoreIndex], Cursor, GetEndOfRecords(Contexts[StoreIndex].Header))) {
      if (++StoreIndex >= kStoreCount) return EFI_NOT_FOUND;
      Cursor = Contexts[StoreIndex].Header != nullptr ? GetFirstRecord(Contexts[StoreIndex].Header) : nullptr;
    }
    if (IsListedRecord(Table, StoreIndex, Contexts[StoreIndex], Cursor, &HasNoTwin)) break;
    Cursor = GetNextRecord(Contexts[StoreIndex], Cursor);
  }
  *Record = Cursor;
  *Authenticated = Contexts[StoreIndex].Authenticated;
  if (Table->Remembers) Table->HandedOut = {Cursor, StoreIndex, StoreCacheGeneration(), HasNoTwin};
  return EFI_SUCCESS;
}

EFI_STATUS GetVariableData(const StoreTable* Table, const CHAR16* Name, const EFI_GUID* Guid, BOOLEAN Deferred,
                           UINT32* Attributes, UINT64* DataSize, VOID* Data, DeferredQueue* Queue,
                           VariableRecord** Record) {
  if (Name == nullptr || Guid == nullptr || Table == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // No variable has an empty name; a lookup of one would answer with the store's first variable.
  if (IsEmptyName(Name)) return EFI_NOT_FOUND;
  RETURN_IF_ERROR(ReloadMarkedStores());
  const UINT32 StoreIndex = SelectStore(Name, Guid, Table->Stores);
  const StoreDescriptor* Store = LoadedStore(Table, StoreIndex);
  if (Store == nullptr) return EFI_NOT_FOUND;
  VariablePosition Position = {};
  RETURN_IF_ERROR(FindVariable(Name, Guid, Table, &Position));
  if (Position.Current == nullptr) return EFI_NOT_FOUND;
  const VariableRecord* Found = Position.Current;

  const UINT32 Size = GetDataSize(Found);
  // Critical data lies inside the store image; a record that places it elsewhere is damaged, and its
  // read would hand out bytes from past the store, or none, as the variable's data.
  if (StoreIndex == kCriticalStore && UINT64{Found->DataOffset} + Size > Store->StoreSize) return EFI_VOLUME_CORRUPTED;
  if (*DataSize < Size) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  // Its new data still waits in the queue: the file holds older bytes, or none yet. A queued read
  // lands behind those writes and is fine.
  if (!Deferred && RecordDataWritesQueued(StoreIndex, Found)) return EFI_NOT_READY;
  // A read the SMI's budget cannot cover is refused whole rather than cut off part-way; the byte past
  // the data is the one that tells a data file that goes on.
  const TransferPlan Read = {.Queries = 0, .Reads = 1, .ReadBytes = UINT64{Size} + 1, .Writes = 0, .WriteBytes = 0};
  if (!Deferred) RETURN_IF_ERROR(TransferFitsBudget(&Read));
  *DataSize = Size;
  if (Attributes != nullptr) *Attributes = Found->Attributes;
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(StoreIndex, &BaseOffset));
  if (Record != nullptr) *Record = Position.Current;

  // A file that holds fewer bytes than the record's DataSize (or, for a data file, more) is damaged:
  // a write cut off between its messages, or a file from elsewhere. The read fails, whatever bytes
  // came, until the next successful write of the variable. (A queued read only sends requests.)
  if (StoreIndex == kCriticalStore) {
    const UINT32 Offset = BaseOffset + Found->DataOffset;
    return DataReadWhole(ReadFile(Store->FileName, Offset, Data, Queue, DataSize, Deferred), Deferred, Size, DataSize);
  }
  CHAR8 DataFileName[kFileNameField];
  ZeroMem(DataFileName, sizeof(DataFileName));
  RETURN_IF_ERROR(FormatDataFileName(Found->DataOffset, DataFileName));
  if (Deferred) return ReadFile(DataFileName, BaseOffset, Data, Queue, DataSize, Deferred);
  return DataReadWhole(ReadFileToEnd(DataFileName, BaseOffset, Data, DataSize), FALSE, Size, DataSize);
}

EFI_STATUS EFIAPI GetNextVariableName(SmmVariableService* This, UINT64* VariableNameSize, CHAR16* VariableName,
                                      EFI_GUID* VendorGuid, UINT32* Attributes) {
  (VOID)This;
  const SmiBudgetWindow Window;
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr || Attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The size is that of the caller's buffer: the name is read only within it, terminator included.
  const UINTN BufferCharacters = *VariableNameSize / sizeof(CHAR16);
  if (StrnLen(VariableName, BufferCharacters) == BufferCharacters) return EFI_INVALID_PARAMETER;
  RETURN_IF_ERROR(ReloadMarkedStores());
  VariableRecord* Next = nullptr;
  BOOLEAN Authenticated = FALSE;
  RETURN_IF_ERROR(GetNextVariable(VariableName, VendorGuid, &gStoreTable, &Next, &Authenticated));
  const UINT32 NameSize = GetNameSize(Next);
  EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
  if (NameSize <= *VariableNameSize) {
    CopyMem(VariableName, GetNamePtr(Next, Authenticated), NameSize);
    CopyMem(VendorGuid, GetGuidPtr(Next), sizeof(EFI_GUID));
    Status = EFI_SUCCESS;
  }
  *VariableNameSize = NameSize;
  *Attributes = Next->Attributes;
  return Status;
}
