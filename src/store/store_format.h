// SPDX-License-Identifier: BSD-2-Clause-Patent
// The store image: a 40-byte header, then a run of variable records. The same bytes are in the
// SMRAM store cache and in the store's file, so a cache offset is a file offset.
#pragma once

#include "platform/base_lib.h"
#include "platform/uefi_types.h"

inline constexpr EFI_GUID kAuthenticatedStoreGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr EFI_GUID kPlainStoreGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

#pragma pack(push, 1)
struct StoreHeader {
  EFI_GUID Signature;
  UINT32 Size;  // 40 + RecordAreaSize + DataAreaSize
  UINT8 Reserved1;
  UINT8 Reserved2;
  UINT8 Format;
  UINT8 StoreState;
  UINT32 DataAreaSize;
  UINT32 RecordCount;
  UINT32 RecordAreaSize;
  UINT32 Reserved3;
};

// The fixed header of a record; the authenticated layout adds AuthenticatedRecordFields.
struct VariableRecord {
  UINT16 StartId;
  UINT8 Reserved;
  UINT8 State;
  UINT32 Attributes;
  UINT32 NameSize;
  UINT32 DataSize;
  UINT32 DataOffset;  // critical store: data offset in the image; general store: data file number
  EFI_GUID VendorGuid;
};

struct AuthenticatedRecordFields {
  UINT64 MonotonicCount;
  EFI_TIME TimeStamp;
  UINT32 PubKeyIndex;
};
#pragma pack(pop)

static_assert(sizeof(StoreHeader) == 40);
static_assert(offsetof(StoreHeader, Size) == 16);
static_assert(offsetof(StoreHeader, Reserved1) == 20);
static_assert(offsetof(StoreHeader, Reserved2) == 21);
static_assert(offsetof(StoreHeader, Format) == 22);
static_assert(offsetof(StoreHeader, StoreState) == 23);
static_assert(offsetof(StoreHeader, DataAreaSize) == 24);
static_assert(offsetof(StoreHeader, RecordCount) == 28);
static_assert(offsetof(StoreHeader, RecordAreaSize) == 32);
static_assert(offsetof(StoreHeader, Reserved3) == 36);
static_assert(sizeof(VariableRecord) == 36);
static_assert(offsetof(VariableRecord, State) == 3);
static_assert(offsetof(VariableRecord, Attributes) == 4);
static_assert(offsetof(VariableRecord, NameSize) == 8);
static_assert(offsetof(VariableRecord, DataSize) == 12);
static_assert(offsetof(VariableRecord, DataOffset) == 16);
static_assert(offsetof(VariableRecord, VendorGuid) == 20);
static_assert(sizeof(VariableRecord) + sizeof(AuthenticatedRecordFields) == 64);
static_assert(sizeof(VariableRecord) + offsetof(AuthenticatedRecordFields, TimeStamp) == 44);
static_assert(sizeof(VariableRecord) + offsetof(AuthenticatedRecordFields, PubKeyIndex) == 60);

constexpr UINT32 kStoreHeaderSize = sizeof(StoreHeader);
constexpr UINT32 kPlainRecordHeaderSize = sizeof(VariableRecord);
constexpr UINT32 kAuthenticatedRecordHeaderSize = sizeof(VariableRecord) + sizeof(AuthenticatedRecordFields);

constexpr UINT8 kStoreFormatValid = 0x5A;
constexpr UINT8 kStoreStateValid = 0xFE;
constexpr UINT8 kCreatedReserved1 = 1;
constexpr UINT32 kCreatedReserved3 = 44;

constexpr UINT16 kRecordStartId = 0x55AA;
constexpr UINT8 kRecordLive = 0x3F;
constexpr UINT8 kRecordYielding = 0x3E;  // live, but gives way to a 0x3F twin
constexpr UINT8 kRecordDeletedBit = 0x02;
constexpr UINT8 kRecordErased = 0xFF;
constexpr UINT32 kAllOnes32 = 0xFFFFFFFF;

// Results of CheckStoreFormat.
enum StoreFormatResult : UINT8 {
  StoreFormatBlank = 0,
  StoreFormatValid = 1,
  StoreFormatCorrupt = 2,
};

// The pair every record walk runs on.
struct StoreContext {
  StoreHeader* Header;
  BOOLEAN Authenticated;
};

[[nodiscard]] EFI_STATUS InitStoreHeader(StoreHeader* Header);
// Inline: every lookup and every step of an enumeration asks it of the stores it walks.
[[nodiscard]] inline EFI_STATUS IsAuthenticatedStore(const StoreHeader* Header, BOOLEAN* Authenticated) {
  if (Header == nullptr || Authenticated == nullptr) return EFI_INVALID_PARAMETER;
  *Authenticated = CompareGuid(&Header->Signature, &kAuthenticatedStoreGuid);
  return EFI_SUCCESS;
}
[[nodiscard]] StoreFormatResult CheckStoreFormat(const StoreHeader* Header);

// The record walk runs once per record of every scan, so its steps are defined here, inline.
namespace StoreFormatDetail {
constexpr UINTN kRecordAlignment = 4;
inline UINTN AlignUp(UINTN Value) { return (Value + kRecordAlignment - 1) & ~(kRecordAlignment - 1); }
inline UINT32 NamePadding(UINT32 NameSize) { return (0u - NameSize) & 3u; }
inline BOOLEAN GuardTrips(const VariableRecord* Record) {
  return Record->State == kRecordErased || Record->DataSize == kAllOnes32 || Record->NameSize == kAllOnes32 ||
         Record->Attributes == kAllOnes32;
}
}  // namespace StoreFormatDetail

[[nodiscard]] inline UINT32 GetRecordHeaderSize(BOOLEAN Authenticated) {
  return Authenticated ? kAuthenticatedRecordHeaderSize : kPlainRecordHeaderSize;
}

[[nodiscard]] inline VariableRecord* GetFirstRecord(const StoreHeader* Header) {
  const UINTN Address = reinterpret_cast<UINTN>(Header) + kStoreHeaderSize;
  return reinterpret_cast<VariableRecord*>(StoreFormatDetail::AlignUp(Address));
}

[[nodiscard]] inline VariableRecord* GetEndOfRecords(const StoreHeader* Header) {
  const UINTN Address = reinterpret_cast<UINTN>(Header) + kStoreHeaderSize + Header->RecordAreaSize;
  return reinterpret_cast<VariableRecord*>(StoreFormatDetail::AlignUp(Address));
}

// NameSize and DataSize through the all-ones guard: 0 for an erased record or an all-ones field.
[[nodiscard]] inline UINT32 GetNameSize(const VariableRecord* Record) {
  return StoreFormatDetail::GuardTrips(Record) ? 0 : Record->NameSize;
}
[[nodiscard]] inline UINT32 GetDataSize(const VariableRecord* Record) {
  return StoreFormatDetail::GuardTrips(Record) ? 0 : Record->DataSize;
}

// A record is valid when it is present, starts with 0x55AA and lies wholly (fixed header and name)
// before End. A record that runs past End can only come from a damaged image; like a damaged StartId,
// it ends every walk there, so no scan reads outside the record area.
// ReadValidRecord also hands out the name size through the guard, which a walk then passes on to its
// comparisons and its step instead of reading the record through the guard again.
[[nodiscard]] inline BOOLEAN ReadValidRecord(const StoreContext& Context, const VariableRecord* Record,
                                             const VariableRecord* End, UINT32* NameSize) {
  if (Record == nullptr || Record >= End) return FALSE;
  const UINTN Room = reinterpret_cast<UINTN>(End) - reinterpret_cast<UINTN>(Record);
  const UINTN HeaderSize = GetRecordHeaderSize(Context.Authenticated);
  if (Room < HeaderSize) return FALSE;
  if (Record->StartId != kRecordStartId) return FALSE;
  *NameSize = GetNameSize(Record);
  return *NameSize <= Room - HeaderSize;
}
[[nodiscard]] inline BOOLEAN IsValidRecord(const StoreContext& Context, const VariableRecord* Record,
                                           const VariableRecord* End) {
  UINT32 NameSize = 0;
  return ReadValidRecord(Context, Record, End, &NameSize);
}

[[nodiscard]] inline CHAR16* GetNamePtr(const VariableRecord* Record, BOOLEAN Authenticated) {
  return reinterpret_cast<CHAR16*>(reinterpret_cast<UINTN>(Record) + GetRecordHeaderSize(Authenticated));
}

[[nodiscard]] inline EFI_GUID* GetGuidPtr(const VariableRecord* Record) {
  return const_cast<EFI_GUID*>(&Record->VendorGuid);
}

// The authentication fields behind the fixed header of a record in the 64-byte layout.
[[nodiscard]] inline AuthenticatedRecordFields* GetAuthFields(const VariableRecord* Record) {
  return reinterpret_cast<AuthenticatedRecordFields*>(reinterpret_cast<UINTN>(Record) + sizeof(VariableRecord));
}

// The position behind a record whose name size through the guard is NameSize.
[[nodiscard]] inline VariableRecord* StepOverRecord(const StoreContext& Context, const VariableRecord* Record,
                                                    UINT32 NameSize) {
  // In 64 bits: a hostile NameSize must not wrap the step back onto the same record.
  const UINTN Next = reinterpret_cast<UINTN>(Record) + GetRecordHeaderSize(Context.Authenticated) +
                     static_cast<UINTN>(NameSize) + StoreFormatDetail::NamePadding(NameSize);
  return reinterpret_cast<VariableRecord*>(StoreFormatDetail::AlignUp(Next));
}

[[nodiscard]] inline VariableRecord* GetNextRecord(const StoreContext& Context, const VariableRecord* Record) {
  const VariableRecord* End = GetEndOfRecords(Context.Header);
  if (Record == nullptr || Record >= End || Record->StartId != kRecordStartId) return nullptr;
  return StepOverRecord(Context, Record, GetNameSize(Record));
}

// Bytes of a record with a name of NameSize bytes: header, name, padding to a multiple of 4.
[[nodiscard]] inline UINT32 RecordLength(BOOLEAN Authenticated, UINT32 NameSize) {
  return GetRecordHeaderSize(Authenticated) + NameSize + StoreFormatDetail::NamePadding(NameSize);
}

[[nodiscard]] inline BOOLEAN IsLiveState(UINT8 State) { return State == kRecordLive || State == kRecordYielding; }

// Equality of two names of Size bytes (even), a word at a time: most records differ from the name
// sought within its first eight bytes, which a call to a byte comparison would cost more than.
[[nodiscard]] inline BOOLEAN SameNameBytes(const CHAR16* Left, const CHAR16* Right, UINTN Size) {
  const UINT8* LeftBytes = reinterpret_cast<const UINT8*>(Left);
  const UINT8* RightBytes = reinterpret_cast<const UINT8*>(Right);
  UINTN Offset = 0;
  for (; Offset + sizeof(UINT64) <= Size; Offset += sizeof(UINT64)) {
    if (ReadUnaligned64(LeftBytes + Offset) != ReadUnaligned64(RightBytes + Offset)) return FALSE;
  }
  for (; Offset < Size; Offset += sizeof(CHAR16)) {
    if (ReadUnaligned16(LeftBytes + Offset) != ReadUnaligned16(RightBytes + Offset)) return FALSE;
  }
  return TRUE;
}
