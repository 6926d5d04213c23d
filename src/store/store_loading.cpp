// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/store_loading.h"

#include "platform/base_lib.h"
#include "platform/platform.h"
#include "store/cache_changes.h"
#include "store/store_format.h"
#include "transport/file_ops.h"

namespace {

constexpr CHAR16 kDefaultCriticalStoreFileName[] = u"critical/mrc_trg_data";
constexpr CHAR16 kGeneralStoreFileName[] = u"NVS/INDEX";
constexpr CHAR8 kDataFilePrefix[] = "NVS/VAR_";
constexpr UINTN kDataFilePrefixLength = sizeof(kDataFilePrefix) - 1;
constexpr UINTN kDataFileDigitsBuffer = 8;
constexpr UINTN kDataFileMinDigits = 3;

constexpr UINTN kHobLengthOffset = 2;

constexpr EFI_MEMORY_TYPE kStorePoolType = EfiRuntimeServicesData;

// The name of a store file as the file layer carries it: each UCS-2 character narrowed to its low
// byte. The whole name is kept, so a name the file layer refuses fails that store's loading instead
// of being cut to a different, valid name.
[[nodiscard]] EFI_STATUS NarrowFileName(const CHAR16* Name, CHAR8** Ascii) {
  const UINTN Length = StrSize(Name) / sizeof(CHAR16) - 1;
  VOID* Memory = nullptr;
  if (EFI_ERROR(AllocateZeroPool(kStorePoolType, Length + 1, &Memory))) return EFI_OUT_OF_RESOURCES;
  CHAR8* Narrow = static_cast<CHAR8*>(Memory);
  for (UINTN Index = 0; Index < Length; ++Index) {
    Narrow[Index] = static_cast<CHAR8>(Name[Index] & 0xFF);
  }
  *Ascii = Narrow;
  return EFI_SUCCESS;
}

VOID ReleaseDescriptors(StoreDescriptor** Table) {
  for (UINTN Index = 0; Index < kStoreCount; ++Index) {
    if (Table[Index] == nullptr) continue;
    if (Table[Index]->FileName != nullptr) (VOID)PlatformFreePool(Table[Index]->FileName);
    (VOID)PlatformFreePool(Table[Index]);
    Table[Index] = nullptr;
  }
}

[[nodiscard]] EFI_STATUS FillDescriptors(StoreDescriptor** Table) {
  StoreDescriptor* Critical = Table[kCriticalStore];
  StoreDescriptor* General = Table[kGeneralStore];
  Critical->Present = 0;
  General->Present = 1;

  Critical->FileName = nullptr;
  Critical->Cache = nullptr;
  Critical->Loaded = 0;
  Critical->HobGuid = &kCriticalStoreHobGuid;
  if (gCriticalStoreFileName != nullptr && gCriticalStoreFileName[0] != 0) {
    Critical->StoreSize = PlatformPcdGet32(&kStoreTokenSpaceGuid, kCriticalStoreSizeToken);
    Critical->Present = 1;
    CHAR8* Name = nullptr;
    RETURN_IF_ERROR(NarrowFileName(gCriticalStoreFileName, &Name));
    Critical->FileName = Name;  // the descriptor is packed: its pointers are set by value, never through their address
  }

  General->FileName = nullptr;
  General->Cache = nullptr;
  General->Loaded = 0;
  General->HobGuid = &kGeneralStoreHobGuid;
  General->StoreSize = kGeneralStoreSize;
  CHAR8* Name = nullptr;
  RETURN_IF_ERROR(NarrowFileName(kGeneralStoreFileName, &Name));
  General->FileName = Name;
  return EFI_SUCCESS;
}

// End of the record area that a header claims, as an offset in its image.
[[nodiscard]] UINT64 ClaimedRecordAreaEnd(const StoreHeader* Header) {
  return (static_cast<UINT64>(kStoreHeaderSize) + Header->RecordAreaSize + 3) & ~static_cast<UINT64>(3);
}

// Every walk trusts RecordAreaSize, so an image whose record area would run past its cache is refused
// here. Its file is kept as it is: nothing stored is lost, the store just stays not loaded.
[[nodiscard]] EFI_STATUS CheckImageFitsCache(const StoreHeader* Header, UINT64 CacheSize) {
  if (ClaimedRecordAreaEnd(Header) > CacheSize) return EFI_VOLUME_CORRUPTED;
  return EFI_SUCCESS;
}

// Reads a store image of at most MaximumSize bytes, sized by SizeOf, into Cache, whose room Capacity
// gives (and then gets the file's size).
[[nodiscard]] EFI_STATUS ReadStoreImage(const CHAR8* FileName, UINT32 BaseOffset, UINT64 MaximumSize,
                                        UINT64* Capacity, UINT8* Cache,
                                        EFI_STATUS (*SizeOf)(const CHAR8* FileName, UINT64* Size)) {
  if (FileName == nullptr || Capacity == nullptr || Cache == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 CacheSize = *Capacity;
  if (CacheSize < kStoreHeaderSize) return EFI_BUFFER_TOO_SMALL;
  UINT64 FileSize = 0;
  RETURN_IF_ERROR(SizeOf(FileName, &FileSize));
  *Capacity = FileSize;
  if (FileSize > MaximumSize) return EFI_DEVICE_ERROR;
  if (CacheSize < FileSize) return EFI_BUFFER_TOO_SMALL;

  StoreHeader Header = {};  // the bytes that a short file lacks count as zero
  UINT64 Count = sizeof(Header);
  RETURN_IF_ERROR(ReadFile(FileName, BaseOffset, &Header, nullptr, &Count, FALSE));
  if (CheckStoreFormat(&Header) != StoreFormatValid) return EFI_LOAD_ERROR;

  // The whole file, and not a byte more: the request asks for the size just reported, which fits the
  // cache, and the file layer refuses a reply longer than its request without copying it.
  Count = FileSize;
  RETURN_IF_ERROR(ReadFile(FileName, BaseOffset, Cache, nullptr, &Count, FALSE));
  if (Count > FileSize) return EFI_BUFFER_TOO_SMALL;
  // The file may have changed since its header was read; the cache must hold what was checked.
  const StoreHeader* Loaded = reinterpret_cast<const StoreHeader*>(Cache);
  if (CheckStoreFormat(Loaded) != StoreFormatValid) return EFI_VOLUME_CORRUPTED;
  return CheckImageFitsCache(Loaded, CacheSize);
}

// The size of a file on the default path of the moment.
[[nodiscard]] EFI_STATUS DefaultPathFileSize(const CHAR8* FileName, UINT64* Size) { return GetFileSize(FileName, Size); }

// Steps 4 to 7 of a store's load; TRUE when the cache then holds the store image.
[[nodiscard]] BOOLEAN FillStoreCache(const StoreDescriptor* Store, UINT32 BaseOffset, UINT64 Capacity, UINT8* Cache,
                                     BOOLEAN FromHob) {
  UINT64 Room = Capacity;
  if (FromHob && !EFI_ERROR(LoadStoreFromHob(Store->HobGuid, &Room, Cache))) return TRUE;

  Room = Capacity;
  const EFI_STATUS Status = LoadStoreFromFile(Store->FileName, BaseOffset, Store->StoreSize, &Room, Cache);
  if (Status == EFI_SUCCESS) return TRUE;
  if (Status != EFI_LOAD_ERROR && Status != EFI_NOT_FOUND) return FALSE;
  if (Status == EFI_LOAD_ERROR) {
    // Empty the file so that the create step starts the store afresh.
    if (EFI_ERROR(WriteFile(Store->FileName, BaseOffset, Cache, nullptr, 0, TRUE, FALSE))) return FALSE;
  }

  Room = Capacity;
  if (EFI_ERROR(CreateStoreFile(Store->FileName, BaseOffset, Store->StoreSize, &Room, Cache))) return FALSE;
  // A loaded cache always holds a valid header: a file that showed up with content between the steps
  // left the cache empty, and such a store could never be written correctly.
  return CheckStoreFormat(reinterpret_cast<const StoreHeader*>(Cache)) == StoreFormatValid;
}

// A name whose bytes all landed: at least its NUL, whole UCS-2 characters, and its only NUL at its end.
// A write-back cut off inside a record leaves the rest of its name as the file held it before, zeros
// in a store that grows.
[[nodiscard]] BOOLEAN NameIsWhole(const StoreContext& Context, const VariableRecord* Record) {
  if (Record->State == kRecordErased) return TRUE;  // an erased record carries no name
  const UINT32 NameSize = GetNameSize(Record);
  if (NameSize < sizeof(CHAR16) || NameSize % sizeof(CHAR16) != 0) return FALSE;
  const CHAR16* Name = GetNamePtr(Record, Context.Authenticated);
  const UINTN Last = NameSize / sizeof(CHAR16) - 1;
  for (UINTN Index = 0; Index < Last; ++Index) {
    if (Name[Index] == 0) return FALSE;
  }
  return Name[Last] == 0;
}

// Where the records end for the counters: the end of the walk, before the last record when the
// write-back that appended it was cut off inside its name.
[[nodiscard]] const VariableRecord* EndOfWholeRecords(const StoreContext& Context) {
  const VariableRecord* End = GetEndOfRecords(Context.Header);
  const VariableRecord* Record = GetFirstRecord(Context.Header);
  const VariableRecord* Last = nullptr;
  while (IsValidRecord(Context, Record, End)) {
    Last = Record;
    Record = GetNextRecord(Context, Record);
  }
  return Last != nullptr && !NameIsWhole(Context, Last) ? Last : Record;
}

// A header can disagree with the records its walk visits: a power loss between the two writes of a
// write-back of an older driver (which wrote the header first), a torn write-back, or a file from
// elsewhere. Walks stop at a hole the header claims, adds take their file number from RecordCount and
// their room from DataAreaSize, so the cache's counters are made to follow the records: the next add
// fills the hole, and the next write-back carries the counters to the file.
VOID MendHeaderCounters(UINT32 StoreIndex, UINT64 StoreSize, UINT8* Cache) {
  StoreHeader* Header = reinterpret_cast<StoreHeader*>(Cache);
  StoreContext Context = {Header, FALSE};
  if (EFI_ERROR(IsAuthenticatedStore(Header, &Context.Authenticated))) return;
  const VariableRecord* End = EndOfWholeRecords(Context);
  if (End < GetEndOfRecords(Header)) {
    Header->RecordAreaSize = static_cast<UINT32>(reinterpret_cast<const UINT8*>(End) - Cache) - kStoreHeaderSize;
  }
  const BOOLEAN Critical = StoreIndex == kCriticalStore;
  const UINT64 DataEnd = StoreSize - 1;  // the critical store's last byte never holds data
  UINT32 Count = 0;
  UINT64 NextFileNumber = 0;
  UINT64 LiveData = 0;
  UINT64 Bottom = DataEnd;
  for (const VariableRecord* Record = GetFirstRecord(Header); Record != nullptr && Record < End;
       Record = GetNextRecord(Context, Record)) {
    ++Count;
    const UINT32 DataSize = GetDataSize(Record);
    if (!Critical) {
      // A data file no new variable may take, even where the records' own numbers run ahead of them.
      if (Record->DataOffset < kGeneralDataFileCount && Record->DataOffset >= NextFileNumber) {
        NextFileNumber = Record->DataOffset + 1;
      }
      if (IsLiveState(Record->State)) LiveData += DataSize;
      continue;
    }
    // A deleted record's block stays in the data area until a reclaim; a block outside the data
    // area's room belongs to a damaged record and is no part of it.
    const UINT64 BlockEnd = UINT64{Record->DataOffset} + DataSize;
    if (DataSize != 0 && Record->DataOffset >= ClaimedRecordAreaEnd(Header) && BlockEnd <= DataEnd &&
        Record->DataOffset < Bottom) {
      Bottom = Record->DataOffset;
    }
  }
  Header->RecordCount = Count > NextFileNumber ? Count : static_cast<UINT32>(NextFileNumber);
  Header->DataAreaSize = static_cast<UINT32>(Critical ? DataEnd - Bottom : LiveData);
  Header->Size = kStoreHeaderSize + Header->RecordAreaSize + Header->DataAreaSize;
}

// Loads one present store; only a failed cache allocation is an error of the whole load.
[[nodiscard]] EFI_STATUS LoadOneStore(UINT32 Index, StoreDescriptor* Store, BOOLEAN FromHob) {
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(Index, &BaseOffset));
  const UINT64 Capacity = CacheCapacity(Index, Store);
  VOID* Memory = nullptr;
  if (EFI_ERROR(AllocateZeroPool(kStorePoolType, Capacity, &Memory))) return EFI_OUT_OF_RESOURCES;
  UINT8* Cache = static_cast<UINT8*>(Memory);
  if (!FillStoreCache(Store, BaseOffset, Capacity, Cache, FromHob)) {
    (VOID)PlatformFreePool(Cache);
    return EFI_SUCCESS;
  }
  MendHeaderCounters(Index, Store->StoreSize, Cache);
  return AttachStoreCache(Index, Store, Cache);
}

}  // namespace

// Stores whose caches are to be read back from their files.
BOOLEAN gStoreReloadPending[kStoreCount] = {FALSE, FALSE};
const CHAR16* gCriticalStoreFileName = kDefaultCriticalStoreFileName;

EFI_STATUS CreateStoreDescriptors(StoreDescriptor** Table) {
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  Table[kCriticalStore] = nullptr;
  Table[kGeneralStore] = nullptr;
  for (UINTN Index = 0; Index < kStoreCount; ++Index) {
    VOID* Memory = nullptr;
    if (EFI_ERROR(AllocateZeroPool(kStorePoolType, sizeof(StoreDescriptor), &Memory))) {
      ReleaseDescriptors(Table);
      return EFI_OUT_OF_RESOURCES;
    }
    Table[Index] = static_cast<StoreDescriptor*>(Memory);
  }
  ForgetStoreCaches();
  const EFI_STATUS Status = FillDescriptors(Table);
  if (EFI_ERROR(Status)) ReleaseDescriptors(Table);
  return Status;
}

EFI_STATUS LoadStores(StoreDescriptor** Table, BOOLEAN Load) {
  return LoadStoresWithHobOption(Table, Load, kLoadStoresFromHob);
}

EFI_STATUS LoadStoresWithHobOption(StoreDescriptor** Table, BOOLEAN Load, BOOLEAN FromHob) {
  if (!Load) return EFI_SUCCESS;
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT32 Index = 0; Index < kStoreCount; ++Index) {
    StoreDescriptor* Store = Table[Index];
    if (Store == nullptr || !Store->Present || Store->Loaded) continue;
    RETURN_IF_ERROR(LoadOneStore(Index, Store, FromHob));
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadStoreFromHob(const EFI_GUID* HobGuid, UINT64* Capacity, UINT8* Cache) {
  if (HobGuid == nullptr || Capacity == nullptr || Cache == nullptr) return EFI_INVALID_PARAMETER;
  if (*Capacity < kStoreHeaderSize) return EFI_BUFFER_TOO_SMALL;
  const UINT8* Hob = static_cast<const UINT8*>(PlatformGetFirstGuidHob(HobGuid));
  if (Hob == nullptr) return EFI_NOT_FOUND;
  const UINT16 HobLength = ReadUnaligned16(Hob + kHobLengthOffset);
  // A block with no byte behind its GUID carries no image.
  if (HobLength <= kGuidHobHeaderSize) return EFI_NOT_FOUND;
  const UINT64 ImageLength = HobLength - kGuidHobHeaderSize;
  if (*Capacity < ImageLength) {
    *Capacity = ImageLength;
    return EFI_BUFFER_TOO_SMALL;
  }
  const UINT8* Image = Hob + kGuidHobHeaderSize;
  if (Image[0] == 0) return EFI_NOT_FOUND;
  // Too short to hold a header, it cannot hold a valid one.
  if (ImageLength < kStoreHeaderSize) return EFI_LOAD_ERROR;
  StoreHeader Header;
  CopyMem(&Header, Image, sizeof(Header));
  if (CheckStoreFormat(&Header) != StoreFormatValid) return EFI_LOAD_ERROR;
  RETURN_IF_ERROR(CheckImageFitsCache(&Header, *Capacity));
  CopyMem(Cache, Image, ImageLength);
  return EFI_SUCCESS;
}

EFI_STATUS LoadStoreFromFile(const CHAR8* FileName, UINT32 BaseOffset, UINT64 MaximumSize, UINT64* Capacity,
                             UINT8* Cache) {
  return ReadStoreImage(FileName, BaseOffset, MaximumSize, Capacity, Cache, DirectGetFileSize);
}

EFI_STATUS CreateStoreFile(const CHAR8* FileName, UINT32 BaseOffset, UINT64 MaximumSize, UINT64* Capacity,
                           UINT8* Cache) {
  if (FileName == nullptr || Capacity == nullptr || Cache == nullptr || MaximumSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Capacity < kStoreHeaderSize) return EFI_BUFFER_TOO_SMALL;
  if (*Capacity > MaximumSize) return EFI_BAD_BUFFER_SIZE;
  UINT64 FileSize = 0;
  const EFI_STATUS Status = DirectGetFileSize(FileName, &FileSize);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  if (!EFI_ERROR(Status)) {
    *Capacity = FileSize;
    // An emptied file counts as missing, whether the coprocessor keeps it at length 0 or drops it.
    if (FileSize != 0) return EFI_SUCCESS;
  }
  StoreHeader* Header = reinterpret_cast<StoreHeader*>(Cache);
  RETURN_IF_ERROR(InitStoreHeader(Header));
  *Capacity = Header->Size;
  return WriteFile(FileName, BaseOffset, Cache, nullptr, kStoreHeaderSize, FALSE, FALSE);
}

EFI_STATUS GetStoreBaseOffset(UINT32 StoreIndex, UINT32* Offset) {
  if (Offset == nullptr) return EFI_INVALID_PARAMETER;
  if (StoreIndex != kCriticalStore && StoreIndex != kGeneralStore) return EFI_NOT_FOUND;
  *Offset = 0;
  return EFI_SUCCESS;
}

EFI_STATUS GetDataFileName(UINT32 StoreIndex, CHAR8* Buffer, UINT32 FileNumber) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (StoreIndex != kCriticalStore && StoreIndex != kGeneralStore) return EFI_INVALID_PARAMETER;
  ZeroMem(Buffer, kFileNameField);
  if (StoreIndex == kGeneralStore) return FormatDataFileName(FileNumber, Buffer);
  const StoreDescriptor* Critical = gStoreTable.Stores[kCriticalStore];
  if (Critical == nullptr || Critical->FileName == nullptr) return EFI_NOT_FOUND;
  // A name of 25 characters or more keeps no NUL here, and the file layer refuses it.
  CopyMem(Buffer, Critical->FileName, AsciiStrnLen(Critical->FileName, kFileNameField));
  return EFI_SUCCESS;
}

EFI_STATUS FormatDataFileName(UINT32 FileNumber, CHAR8* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  CHAR8 Digits[kDataFileDigitsBuffer];
  RETURN_IF_ERROR(AsciiFormatDecimal(FileNumber, kDataFileMinDigits, Digits, sizeof(Digits)));
  CopyMem(Buffer, kDataFilePrefix, kDataFilePrefixLength);
  CopyMem(Buffer + kDataFilePrefixLength, Digits, AsciiStrnLen(Digits, sizeof(Digits)) + 1);
  return EFI_SUCCESS;
}

BOOLEAN IsDataFileName(const CHAR8* Name, UINTN FieldSize) {
  if (Name == nullptr) return FALSE;
  const UINTN Length = AsciiStrnLen(Name, FieldSize);
  if (Length == FieldSize || Length <= kDataFilePrefixLength) return FALSE;
  if (CompareMem(Name, kDataFilePrefix, kDataFilePrefixLength) != 0) return FALSE;
  for (UINTN Index = kDataFilePrefixLength; Index < Length; ++Index) {
    if (Name[Index] < '0' || Name[Index] > '9') return FALSE;
  }
  return TRUE;
}

EFI_STATUS ReloadStore(UINT32 StoreIndex) {
  if (StoreIndex >= kStoreCount) return EFI_INVALID_PARAMETER;
  StoreDescriptor* Store = StoreOfIndex(StoreIndex);
  if (Store == nullptr || !Store->Loaded || Store->Cache == nullptr) return EFI_NOT_READY;
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(StoreIndex, &BaseOffset));
  const UINT64 Capacity = CacheCapacity(StoreIndex, Store);
  VOID* Memory = nullptr;
  RETURN_IF_ERROR(AllocateZeroPool(kStorePoolType, Capacity, &Memory));
  UINT8* Image = static_cast<UINT8*>(Memory);
  UINT64 Room = Capacity;
  EFI_STATUS Status = ReadStoreImage(Store->FileName, BaseOffset, Store->StoreSize, &Room, Image, DefaultPathFileSize);
  if (!EFI_ERROR(Status)) {
    MendHeaderCounters(StoreIndex, Store->StoreSize, Image);
    Status = ReplaceStoreImage(StoreIndex, Image, Capacity);
  }
  (VOID)PlatformFreePool(Image);
  return Status;
}

VOID MarkStoreForReload(UINT32 StoreIndex, BOOLEAN TryNow) {
  if (StoreIndex >= kStoreCount) return;
  gStoreReloadPending[StoreIndex] = TRUE;
  if (TryNow) (VOID)ReloadMarkedStores();
}

EFI_STATUS ReloadMarkedStores(VOID) {
  for (UINT32 Index = 0; Index < kStoreCount; ++Index) {
    if (!gStoreReloadPending[Index]) continue;
    // A store not loaded has no cache to go wrong.
    const StoreDescriptor* Store = gStoreTable.Stores[Index];
    if (Store != nullptr && Store->Loaded && Store->Cache != nullptr && EFI_ERROR(ReloadStore(Index))) {
      return EFI_NOT_READY;
    }
    gStoreReloadPending[Index] = FALSE;
  }
  return EFI_SUCCESS;
}

VOID ReleaseStores(StoreDescriptor** Table) {
  if (Table == nullptr) return;
  for (UINTN Index = 0; Index < kStoreCount; ++Index) {
    UINT8* Cache = DetachStoreCache(static_cast<UINT32>(Index), Table[Index]);
    if (Cache != nullptr) (VOID)PlatformFreePool(Cache);
  }
  ReleaseDescriptors(Table);
}

VOID ResetStoreLoadingState(VOID) {
  gStoreReloadPending[kCriticalStore] = FALSE;
  gStoreReloadPending[kGeneralStore] = FALSE;
  gCriticalStoreFileName = kDefaultCriticalStoreFileName;
}
