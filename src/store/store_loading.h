// SPDX-License-Identifier: BSD-2-Clause-Patent
// The making of the two store descriptors and the loading of each store image from its file into SMRAM.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_table.h"

// Loading a store image from its hand-off block first is a build-time option, off unless the build
// defines COPROCVAR_LOAD_FROM_HOB to 1.
#ifndef COPROCVAR_LOAD_FROM_HOB
#define COPROCVAR_LOAD_FROM_HOB 0
#endif
constexpr BOOLEAN kLoadStoresFromHob = COPROCVAR_LOAD_FROM_HOB != 0;

inline constexpr EFI_GUID kStoreTokenSpaceGuid = {
    0x977C97C1, 0x47E1, 0x4B6B, {0x96, 0x69, 0x43, 0x66, 0x99, 0xCB, 0xE4, 0x5B}};
constexpr UINTN kServicesSuppressedToken = 0x10000225;
constexpr UINTN kCriticalStoreSizeToken = 0x10000226;
constexpr UINTN kServicesEnabledToken = 0x10000227;

inline constexpr EFI_GUID kCriticalStoreHobGuid = {
    0x19C2541A, 0xD0E0, 0x460A, {0x92, 0x66, 0x23, 0xD9, 0x8B, 0xB2, 0x77, 0xC6}};
inline constexpr EFI_GUID kGeneralStoreHobGuid = {
    0x8D97B52D, 0x2805, 0x46A1, {0x97, 0xD4, 0x07, 0xD4, 0x82, 0x7A, 0xA1, 0x5E}};

// The critical store's file name, a build-time text of the image; an empty name leaves the
// critical store not present.
extern const CHAR16* gCriticalStoreFileName;

[[nodiscard]] EFI_STATUS CreateStoreDescriptors(StoreDescriptor** Table);
[[nodiscard]] EFI_STATUS LoadStores(StoreDescriptor** Table, BOOLEAN Load);
// LoadStores with the hand-off-block option given: LoadStores passes kLoadStoresFromHob, and tests
// reach the other setting of the option here without a second build.
[[nodiscard]] EFI_STATUS LoadStoresWithHobOption(StoreDescriptor** Table, BOOLEAN Load, BOOLEAN FromHob);
[[nodiscard]] EFI_STATUS LoadStoreFromHob(const EFI_GUID* HobGuid, UINT64* Capacity, UINT8* Cache);
[[nodiscard]] EFI_STATUS LoadStoreFromFile(const CHAR8* FileName, UINT32 BaseOffset, UINT64 MaximumSize,
                                           UINT64* Capacity, UINT8* Cache);
[[nodiscard]] EFI_STATUS CreateStoreFile(const CHAR8* FileName, UINT32 BaseOffset, UINT64 MaximumSize,
                                         UINT64* Capacity, UINT8* Cache);
[[nodiscard]] EFI_STATUS GetStoreBaseOffset(UINT32 StoreIndex, UINT32* Offset);
[[nodiscard]] EFI_STATUS GetDataFileName(UINT32 StoreIndex, CHAR8* Buffer, UINT32 FileNumber);
[[nodiscard]] EFI_STATUS FormatDataFileName(UINT32 FileNumber, CHAR8* Buffer);
// Whether the NUL-padded name in a field of FieldSize bytes is a general-store data file's: the data
// file prefix and then decimal digits.
[[nodiscard]] BOOLEAN IsDataFileName(const CHAR8* Name, UINTN FieldSize);

// Reads a loaded store's cache again from its file, as at start-up but on the default path of the
// moment: for when writes the cache holds ahead of the file were thrown away. The cache is replaced
// only by a whole, valid image; on a failure it stays as it was.
[[nodiscard]] EFI_STATUS ReloadStore(UINT32 StoreIndex);
// A store whose cache must be read back from its file before it is used again; tried at once unless
// TryNow is clear (the call that marks it has had its time on the link).
VOID MarkStoreForReload(UINT32 StoreIndex, BOOLEAN TryNow = TRUE);
// Reads back every store marked: EFI_NOT_READY while one cannot be, so that no call goes on from a
// cache that holds writes the files will never get. Every operation on the stores asks first.
[[nodiscard]] EFI_STATUS ReloadMarkedStores(VOID);

// Gives back both descriptors with their names and caches, for a start-up that fails after loading.
VOID ReleaseStores(StoreDescriptor** Table);
VOID ResetStoreLoadingState(VOID);
