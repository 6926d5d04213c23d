// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/store_format.h"

#include "platform/base_lib.h"


EFI_STATUS InitStoreHeader(StoreHeader* Header) {
  if (Header == nullptr) return EFI_INVALID_PARAMETER;
  Header->Signature = kAuthenticatedStoreGuid;
  // Both areas start empty, so the 40 header bytes are the whole image.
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

StoreFormatResult CheckStoreFormat(const StoreHeader* Header) {
  if (Header == nullptr) return StoreFormatCorrupt;
  const BOOLEAN KnownSignature =
      CompareGuid(&Header->Signature, &kAuthenticatedStoreGuid) || CompareGuid(&Header->Signature, &kPlainStoreGuid);
  // A known signature with a wrong state byte ends as corrupt, not blank, since its first word is
  // not zero.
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
