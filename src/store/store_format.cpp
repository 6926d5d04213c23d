#include "store/store_format.h"

#include "platform/base_lib.h"

namespace {

constexpr UINTN kRecordAlignment = 4;

UINTN AlignUp(UINTN Value) { return (Value + kRecordAlignment - 1) & ~(kRecordAlignment - 1); }

UINT32 NamePadding(UINT32 NameSize) { return (0u - NameSize) & 3u; }

BOOLEAN GuardTrips(const VariableRecord* Record) {
  return Record->State == kRecordErased || Record->DataSize == kAllOnes32 || Record->NameSize == kAllOnes32 ||
         Record->Attributes == kAllOnes32;
}

}  // namespace

EFI_STATUS InitStoreHeader(StoreHeader* Header) {
  if (Header == nullptr) return EFI_INVALID_PARAMETER;
  Header->Signature = kAuthenticatedStoreGuid;
  Header->Size = kStoreHeaderSize;
  Header->Reserved1 = kCreatedReserved1;
  Header->Format = kStoreFormatValid;
  Header->StoreState = kStoreStateValid;
  Header->DataAreaSize = 0;
  Header->RecordCount = 0;
  Header->RecordAreaSize = 0;
  Header->Reserved3 = kCreatedReserved3;
  return EFI_SUCCESS;
}

EFI_STATUS IsAuthenticatedStore(const StoreHeader* Header, BOOLEAN* Authenticated) {
  if (Header == nullptr || Authenticated == nullptr) return EFI_INVALID_PARAMETER;
  *Authenticated = CompareGuid(&Header->Signature, &kAuthenticatedStoreGuid);
  return EFI_SUCCESS;
}

StoreFormatResult CheckStoreFormat(const StoreHeader* Header) {
  if (Header == nullptr) return StoreFormatCorrupt;
  const BOOLEAN KnownSignature =
      CompareGuid(&Header->Signature, &kAuthenticatedStoreGuid) || CompareGuid(&Header->Signature, &kPlainStoreGuid);
  if (KnownSignature && Header->Format == kStoreFormatValid && Header->StoreState == kStoreStateValid) {
    return StoreFormatValid;
  }
  // Blank looks at the five words at offsets 0 to 16 and the two state bytes only.
  const UINT8* Bytes = reinterpret_cast<const UINT8*>(Header);
  for (UINTN Offset = 0; Offset <= 16; Offset += 4) {
    if (ReadUnaligned32(Bytes + Offset) != 0) return StoreFormatCorrupt;
  }
  if (Header->Format != 0 || Header->StoreState != 0) return StoreFormatCorrupt;
  return StoreFormatBlank;
}

UINT32 GetRecordHeaderSize(BOOLEAN Authenticated) {
  return Authenticated ? kAuthenticatedRecordHeaderSize : kPlainRecordHeaderSize;
}

VariableRecord* GetFirstRecord(const StoreHeader* Header) {
  const UINTN Address = reinterpret_cast<UINTN>(Header) + kStoreHeaderSize;
  return reinterpret_cast<VariableRecord*>(AlignUp(Address));
}

VariableRecord* GetEndOfRecords(const StoreHeader* Header) {
  const UINTN Address = reinterpret_cast<UINTN>(Header) + kStoreHeaderSize + Header->RecordAreaSize;
  return reinterpret_cast<VariableRecord*>(AlignUp(Address));
}

BOOLEAN IsValidRecord(const StoreContext& Context, const VariableRecord* Record, const VariableRecord* End) {
  if (Record == nullptr || Record >= End) return FALSE;
  const UINTN Room = reinterpret_cast<UINTN>(End) - reinterpret_cast<UINTN>(Record);
  const UINTN HeaderSize = GetRecordHeaderSize(Context.Authenticated);
  if (Room < HeaderSize) return FALSE;
  if (Record->StartId != kRecordStartId) return FALSE;
  return GetNameSize(Record) <= Room - HeaderSize;
}

UINT32 GetNameSize(const VariableRecord* Record) { return GuardTrips(Record) ? 0 : Record->NameSize; }

UINT32 GetDataSize(const VariableRecord* Record) { return GuardTrips(Record) ? 0 : Record->DataSize; }

CHAR16* GetNamePtr(const VariableRecord* Record, BOOLEAN Authenticated) {
  const UINTN Address = reinterpret_cast<UINTN>(Record) + GetRecordHeaderSize(Authenticated);
  return reinterpret_cast<CHAR16*>(Address);
}

EFI_GUID* GetGuidPtr(const VariableRecord* Record) {
  return const_cast<EFI_GUID*>(&Record->VendorGuid);
}

AuthenticatedRecordFields* GetAuthFields(const VariableRecord* Record) {
  return reinterpret_cast<AuthenticatedRecordFields*>(reinterpret_cast<UINTN>(Record) + sizeof(VariableRecord));
}

VariableRecord* GetNextRecord(const StoreContext& Context, const VariableRecord* Record) {
  const VariableRecord* End = GetEndOfRecords(Context.Header);
  if (Record == nullptr || Record >= End || Record->StartId != kRecordStartId) return nullptr;
  const UINT32 NameSize = GetNameSize(Record);
  // In 64 bits: a hostile NameSize must not wrap the step back onto the same record.
  const UINTN Next = reinterpret_cast<UINTN>(Record) + GetRecordHeaderSize(Context.Authenticated) +
                     static_cast<UINTN>(NameSize) + NamePadding(NameSize);
  return reinterpret_cast<VariableRecord*>(AlignUp(Next));
}

UINT32 RecordLength(BOOLEAN Authenticated, UINT32 NameSize) {
  return GetRecordHeaderSize(Authenticated) + NameSize + NamePadding(NameSize);
}

BOOLEAN IsLiveState(UINT8 State) { return State == kRecordLive || State == kRecordYielding; }
