// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store_write/reclaim.h"

#include "platform/base_lib.h"
#include "platform/platform.h"
#include "store/cache_changes.h"
#include "store/pending_writes.h"
#include "store/store_loading.h"
#include "store_write/record_placement.h"
#include "transport/deferred_queue.h"
#include "transport/file_ops.h"

namespace {

// The running result of packing the kept records of an image.
struct PackedImage {
  UINT32 RecordEnd;  // offset behind the last packed record
  INT64 DataBottom;  // lowest data offset in use; S - 1 while the data area is empty
  UINT32 RecordCount;
  UINT32 RecordAreaSize;
  UINT32 DataAreaSize;
  UINT64 DataEnd;  // offset behind the highest-ending kept data block
};

StoreDescriptor* UsableCriticalStore() {
  StoreDescriptor* Descriptor = StoreOfIndex(kCriticalStore);
  if (Descriptor == nullptr || !Descriptor->Present || !Descriptor->Loaded) return nullptr;
  if (Descriptor->Cache == nullptr || Descriptor->FileName == nullptr) return nullptr;
  if (Descriptor->StoreSize < kStoreHeaderSize) return nullptr;
  return Descriptor;
}

// Packs one kept record and its data. A record whose length disagrees with its name size, whose data
// reaches outside the old image, or whose data no longer fits above the packed records can only come
// from a damaged file: it is dropped, so that the rest of the store survives.
BOOLEAN PackRecord(const StoreContext& Old, UINT32 ImageLength, const VariableRecord* Record, UINTN Length,
                   UINT8* NewImage, PackedImage* Packed) {
  if (Length != RecordLength64(Old.Authenticated, Record->NameSize)) return FALSE;
  const UINT64 DataSize = Record->DataSize;
  if (static_cast<UINT64>(Record->DataOffset) + DataSize > ImageLength) return FALSE;
  CriticalPlacement Placement;
  if (!PlaceCriticalData(Packed->DataBottom, DataSize, Packed->RecordEnd + Length, &Placement)) return FALSE;
  if (NewImage != nullptr) {
    CopyMem(NewImage + Packed->RecordEnd, Record, Length);
    reinterpret_cast<VariableRecord*>(NewImage + Packed->RecordEnd)->DataOffset = Placement.Offset;
    CopyMem(NewImage + Placement.Offset, reinterpret_cast<const UINT8*>(Old.Header) + Record->DataOffset, DataSize);
  }
  Packed->RecordEnd += static_cast<UINT32>(Length);
  Packed->DataBottom = Placement.Offset;
  Packed->RecordCount += 1;
  Packed->RecordAreaSize += static_cast<UINT32>(Length);
  Packed->DataAreaSize += static_cast<UINT32>(DataSize) + Placement.Gap;
  const UINT64 BlockEnd = Placement.Offset + DataSize;
  if (BlockEnd > Packed->DataEnd) Packed->DataEnd = BlockEnd;
  return TRUE;
}

// Whether the store cache holds, at the offset of this record of the file image, the same record
// (same name and GUID) deleted. The cache is what the driver's writes meant: a delete whose write did
// not reach the file (it failed, or its queued message was thrown away) must not bring the old
// variable back beside the one written after it.
BOOLEAN DeletedInCache(const StoreContext& File, const VariableRecord* Record, UINTN Length) {
  const StoreDescriptor* Descriptor = StoreOfIndex(kCriticalStore);
  const UINTN Offset = reinterpret_cast<UINTN>(Record) - reinterpret_cast<UINTN>(File.Header);
  auto* CacheHeader = reinterpret_cast<StoreHeader*>(Descriptor->Cache);
  if (Offset + Length > static_cast<UINTN>(kStoreHeaderSize) + CacheHeader->RecordAreaSize) return FALSE;
  const StoreContext Cache = {CacheHeader, File.Authenticated};
  const auto* Intent = reinterpret_cast<const VariableRecord*>(Descriptor->Cache + Offset);
  if (!IsValidRecord(Cache, Intent, GetEndOfRecords(CacheHeader)) || IsLiveState(Intent->State)) return FALSE;
  // Everything but the state and the data block's place and size names the same record.
  const UINTN Identity = GetRecordHeaderSize(File.Authenticated);
  return Intent->NameSize == Record->NameSize && CompareGuid(GetGuidPtr(Intent), GetGuidPtr(Record)) &&
         CompareMem(reinterpret_cast<const UINT8*>(Intent) + Identity, reinterpret_cast<const UINT8*>(Record) + Identity,
                    Length - Identity) == 0;
}

// Walks the live records of an image of ImageLength bytes, in order, leaving out Dropped, and packs
// them by the placement rule; with NewImage null it only measures. FromFile: the image is the file's,
// checked against the cache's deletes.
[[nodiscard]] EFI_STATUS PackRecords(StoreHeader* Image, UINT32 ImageLength, UINT32 StoreSize,
                                     const VariableRecord* Dropped, UINT8* NewImage, PackedImage* Packed,
                                     BOOLEAN FromFile = FALSE) {
  StoreContext Old = {Image, FALSE};
  RETURN_IF_ERROR(IsAuthenticatedStore(Image, &Old.Authenticated));
  *Packed = {kStoreHeaderSize, static_cast<INT64>(StoreSize) - 1, 0, 0, 0, 0};
  // The walk never passes the bytes the image holds, whatever its header claims.
  const VariableRecord* End = GetEndOfRecords(Image);
  const auto* ImageEnd = reinterpret_cast<const VariableRecord*>(reinterpret_cast<UINT8*>(Image) + ImageLength);
  if (End > ImageEnd) End = ImageEnd;
  const VariableRecord* Record = GetFirstRecord(Image);
  while (IsValidRecord(Old, Record, End)) {
    const VariableRecord* Next = GetNextRecord(Old, Record);
    if (Next == nullptr || Next > End) break;
    const UINTN Length = reinterpret_cast<UINTN>(Next) - reinterpret_cast<UINTN>(Record);
    if (Record != Dropped && IsLiveState(Record->State) && !(FromFile && DeletedInCache(Old, Record, Length))) {
      (VOID)PackRecord(Old, ImageLength, Record, Length, NewImage, Packed);
    }
    Record = Next;
  }
  return EFI_SUCCESS;
}

// Reads the file into OldImage, builds the compacted image in NewImage, writes it back and, once the
// write succeeded, installs it in the cache. Both buffers hold StoreSize bytes and are released by the
// caller.
[[nodiscard]] EFI_STATUS CompactFromFile(StoreDescriptor* Descriptor, UINT8* OldImage, UINT8* NewImage,
                                         BOOLEAN* CacheReplaced) {
  const UINT32 StoreSize = Descriptor->StoreSize;
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(kCriticalStore, &BaseOffset));
  UINT64 FileSize = 0;
  RETURN_IF_ERROR(GetFileSize(Descriptor->FileName, &FileSize));
  // A file longer than the store: only its first StoreSize bytes are the store; the truncating write
  // below cuts the rest off.
  const UINT32 ReadLength = FileSize < StoreSize ? static_cast<UINT32>(FileSize) : StoreSize;
  if (ReadLength < kStoreHeaderSize) return EFI_VOLUME_CORRUPTED;
  UINT64 Delivered = ReadLength;
  RETURN_IF_ERROR(ReadFile(Descriptor->FileName, BaseOffset, OldImage, &gDeferredQueue, &Delivered, FALSE));
  // A short read would look like records without data; a file without a valid header is no store.
  // Either way rebuilding from it would throw variables away.
  if (Delivered != ReadLength) return EFI_DEVICE_ERROR;
  auto* OldHeader = reinterpret_cast<StoreHeader*>(OldImage);
  if (CheckStoreFormat(OldHeader) != StoreFormatValid) return EFI_VOLUME_CORRUPTED;

  PackedImage Packed;
  RETURN_IF_ERROR(PackRecords(OldHeader, ReadLength, StoreSize, nullptr, NewImage, &Packed, TRUE));
  auto* NewHeader = reinterpret_cast<StoreHeader*>(NewImage);
  CopyMem(NewHeader, OldHeader, kStoreHeaderSize);
  NewHeader->DataAreaSize = Packed.DataAreaSize;
  NewHeader->RecordCount = Packed.RecordCount;
  NewHeader->RecordAreaSize = Packed.RecordAreaSize;
  NewHeader->Size = kStoreHeaderSize + Packed.RecordAreaSize + Packed.DataAreaSize;

  // Packing moves data up, so a block can now end beyond the old file length: the write covers every
  // kept record and block, and never more than the store.
  UINT64 WriteLength = ReadLength;
  if (Packed.RecordEnd > WriteLength) WriteLength = Packed.RecordEnd;
  if (Packed.DataEnd > WriteLength) WriteLength = Packed.DataEnd;
  if (WriteLength > StoreSize) WriteLength = StoreSize;
  // The cache takes the new layout only once the file has it: after a failed write both keep the old.
  RETURN_IF_ERROR(WriteFile(Descriptor->FileName, BaseOffset, NewImage, &gDeferredQueue, WriteLength, TRUE, FALSE));
  RETURN_IF_ERROR(ReplaceStoreImage(kCriticalStore, NewImage, StoreSize));
  *CacheReplaced = TRUE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReclaimCriticalStore(VOID) {
  BOOLEAN CacheReplaced = FALSE;
  return ReclaimCriticalStoreTracked(&CacheReplaced);
}

EFI_STATUS ReclaimCriticalStoreTracked(BOOLEAN* CacheReplaced) {
  if (CacheReplaced == nullptr) return EFI_INVALID_PARAMETER;
  *CacheReplaced = FALSE;
  StoreDescriptor* Descriptor = UsableCriticalStore();
  if (Descriptor == nullptr) return EFI_NOT_READY;
  // Queued critical writes are not in the file the reclaim rebuilds from, and would later land on the
  // compacted image at offsets that no longer mean the same bytes.
  if (StoreMessagesQueued(kCriticalStore)) return EFI_NOT_READY;
  RETURN_IF_ERROR(PreflightReclaimWrite());

  VOID* OldImage = nullptr;
  VOID* NewImage = nullptr;
  if (EFI_ERROR(AllocateZeroPool(EfiRuntimeServicesData, Descriptor->StoreSize, &OldImage))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(AllocateZeroPool(EfiRuntimeServicesData, Descriptor->StoreSize, &NewImage))) {
    (VOID)PlatformFreePool(OldImage);
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS Status =
      CompactFromFile(Descriptor, static_cast<UINT8*>(OldImage), static_cast<UINT8*>(NewImage), CacheReplaced);
  (VOID)PlatformFreePool(NewImage);
  (VOID)PlatformFreePool(OldImage);
  return Status;
}

EFI_STATUS PreflightReclaimWrite(VOID) {
  const StoreDescriptor* Descriptor = UsableCriticalStore();
  if (Descriptor == nullptr) return EFI_NOT_READY;
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(kCriticalStore, &BaseOffset));
  // The compacted image never passes the end of the store: a path that can carry the whole store
  // can carry it.
  return PreflightWriteFile(Descriptor->FileName, BaseOffset, Descriptor->StoreSize);
}

EFI_STATUS PlanReclaimTransfer(const VariableRecord* Dropped, TransferPlan* Plan) {
  (VOID)Dropped;
  if (Plan == nullptr) return EFI_INVALID_PARAMETER;
  const StoreDescriptor* Descriptor = UsableCriticalStore();
  if (Descriptor == nullptr) return EFI_NOT_READY;
  // CompactFromFile reads the file up to the store's size and writes as much back.
  *Plan = {.Queries = 1, .Reads = 1, .ReadBytes = Descriptor->StoreSize, .Writes = 1, .WriteBytes = Descriptor->StoreSize};
  return EFI_SUCCESS;
}

EFI_STATUS PredictCompactedLayout(const VariableRecord* Dropped, CompactedLayout* Layout) {
  if (Layout == nullptr) return EFI_INVALID_PARAMETER;
  StoreDescriptor* Descriptor = UsableCriticalStore();
  if (Descriptor == nullptr) return EFI_NOT_READY;
  PackedImage Packed;
  RETURN_IF_ERROR(PackRecords(reinterpret_cast<StoreHeader*>(Descriptor->Cache), Descriptor->StoreSize,
                              Descriptor->StoreSize, Dropped, nullptr, &Packed));
  Layout->RecordEnd = Packed.RecordEnd;
  Layout->DataBottom = Packed.DataBottom;
  return EFI_SUCCESS;
}
