// The store image: a 40-byte header, then a run of variable records. The same bytes are in the
// SMRAM store cache and in the store's file, so a cache offset is a file offset.
#pragma once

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
[[nodiscard]] EFI_STATUS IsAuthenticatedStore(const StoreHeader* Header, BOOLEAN* Authenticated);
[[nodiscard]] StoreFormatResult CheckStoreFormat(const StoreHeader* Header);

[[nodiscard]] UINT32 GetRecordHeaderSize(BOOLEAN Authenticated);
[[nodiscard]] VariableRecord* GetFirstRecord(const StoreHeader* Header);
[[nodiscard]] VariableRecord* GetEndOfRecords(const StoreHeader* Header);
// A record is valid when it is present, starts with 0x55AA and lies wholly (fixed header and name)
// before End. A record that runs past End can only come from a damaged image; like a damaged StartId,
// it ends every walk there, so no scan reads outside the record area.
[[nodiscard]] BOOLEAN IsValidRecord(const StoreContext& Context, const VariableRecord* Record,
                                    const VariableRecord* End);
[[nodiscard]] UINT32 GetNameSize(const VariableRecord* Record);
[[nodiscard]] UINT32 GetDataSize(const VariableRecord* Record);
[[nodiscard]] CHAR16* GetNamePtr(const VariableRecord* Record, BOOLEAN Authenticated);
[[nodiscard]] EFI_GUID* GetGuidPtr(const VariableRecord* Record);
[[nodiscard]] VariableRecord* GetNextRecord(const StoreContext& Context, const VariableRecord* Record);

// The authentication fields behind the fixed header of a record in the 64-byte layout.
[[nodiscard]] AuthenticatedRecordFields* GetAuthFields(const VariableRecord* Record);

// Bytes of a record with a name of NameSize bytes: header, name, padding to a multiple of 4.
[[nodiscard]] UINT32 RecordLength(BOOLEAN Authenticated, UINT32 NameSize);
[[nodiscard]] BOOLEAN IsLiveState(UINT8 State);
