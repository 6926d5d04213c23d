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

// Blocks of kept data this close below one another are read as one run: the placement rule leaves
// gaps of at most 3 bytes between the blocks it stacks.
constexpr UINT64 kRunGap = 3;
// Zero bytes behind the records as read, so that the walk's look at a record header that a damaged
// area cuts off stays inside the buffer.
constexpr UINT32 kLeadSlack = 64;

// The running result of packing the kept records of an image.
struct PackedImage {
  UINT32 RecordEnd;  // offset behind the last packed record
  INT64 DataBottom;  // lowest data offset in use; S - 1 while the data area is empty
  UINT32 RecordCount;
  UINT32 RecordAreaSize;
  UINT32 DataAreaSize;
  UINT64 DataEnd;  // offset behind the highest-ending kept data block
};

// Where the DataOffset of a record that is packed points: into the image itself (the cache), or into
// the live data gathered from the file.
struct DataSource {
  const UINT8* Base;
  UINT64 Length;
};

// The compacted image as it is built: header and records in Lead (from offset 0), the data area in
// Tail (from offset TailStart). Both point into one buffer.
struct ImageParts {
  UINT8* Lead;
  UINT8* Tail;
  UINT32 TailStart;
};

// Kept data as the gather reads it: runs stacked down from the top of Buffer, in walk order.
struct LiveData {
  UINT8* Buffer;  // null: only measure
  UINT64 Length;  // bytes Buffer holds; what it must hold once measured
  UINT32 Runs;
};

// A run of kept blocks that lie one below the other in the file.
struct DataRun {
  UINT64 Start;
  UINT64 End;
};

// The file the live data comes from, and its first HeldLength bytes as already read.
struct FileSource {
  const CHAR8* Name;
  UINT32 BaseOffset;
  const UINT8* Held;
  UINT64 HeldLength;
};

StoreDescriptor* UsableCriticalStore() {
  StoreDescriptor* Descriptor = StoreOfIndex(kCriticalStore);
  if (Descriptor == nullptr || !Descriptor->Present || !Descriptor->Loaded) return nullptr;
  if (Descriptor->Cache == nullptr || Descriptor->FileName == nullptr) return nullptr;
  if (Descriptor->StoreSize < kStoreHeaderSize) return nullptr;
  return Descriptor;
}

UINT32 LeadLength(const StoreHeader* Header, UINT64 Limit) {
  const UINT64 Lead = StoreFormatDetail::AlignUp(static_cast<UINTN>(kStoreHeaderSize) + Header->RecordAreaSize);
  return static_cast<UINT32>(Lead < Limit ? Lead : Limit);
}

// Visits the records of an image of ImageLength bytes in walk order, each with its length. The walk
// never passes the bytes the image holds, whatever its header claims.
template <typename Visit>
[[nodiscard]] EFI_STATUS WalkRecords(StoreHeader* Image, UINT32 ImageLength, Visit&& Visitor) {
  StoreContext Old = {Image, FALSE};
  RETURN_IF_ERROR(IsAuthenticatedStore(Image, &Old.Authenticated));
  const VariableRecord* End = GetEndOfRecords(Image);
  const auto* ImageEnd = reinterpret_cast<const VariableRecord*>(reinterpret_cast<UINT8*>(Image) + ImageLength);
  if (End > ImageEnd) End = ImageEnd;
  VariableRecord* Record = GetFirstRecord(Image);
  while (IsValidRecord(Old, Record, End)) {
    VariableRecord* Next = GetNextRecord(Old, Record);
    if (Next == nullptr || Next > End) break;
    RETURN_IF_ERROR(Visitor(Old, Record, reinterpret_cast<UINTN>(Next) - reinterpret_cast<UINTN>(Record)));
    Record = Next;
  }
  return EFI_SUCCESS;
}

// Packs one kept record and its data. A record whose length disagrees with its name size, whose data
// reaches outside its source, or whose data no longer fits above the packed records can only come
// from a damaged file: it is dropped, so that the rest of the store survives.
BOOLEAN PackRecord(const StoreContext& Old, const DataSource& Source, const VariableRecord* Record, UINTN Length,
                   const ImageParts* New, PackedImage* Packed) {
  if (Length != RecordLength64(Old.Authenticated, Record->NameSize)) return FALSE;
  const UINT64 DataSize = Record->DataSize;
  if (static_cast<UINT64>(Record->DataOffset) + DataSize > Source.Length) return FALSE;
  CriticalPlacement Placement;
  if (!PlaceCriticalData(Packed->DataBottom, DataSize, Packed->RecordEnd + Length, &Placement)) return FALSE;
  if (New != nullptr) {
    CopyMem(New->Lead + Packed->RecordEnd, Record, Length);
    reinterpret_cast<VariableRecord*>(New->Lead + Packed->RecordEnd)->DataOffset = Placement.Offset;
    CopyMem(New->Tail + (Placement.Offset - New->TailStart), Source.Base + Record->DataOffset, DataSize);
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

// The records packing keeps: live ones but Dropped, whose length their name gives and whose data lies
// within the DataLimit bytes of the image; FromFile, the file's, also not deleted in the cache.
BOOLEAN IsKept(const StoreContext& Old, const VariableRecord* Record, UINTN Length, const VariableRecord* Dropped,
               UINT64 DataLimit, BOOLEAN FromFile) {
  if (Record == Dropped || !IsLiveState(Record->State)) return FALSE;
  if (Length != RecordLength64(Old.Authenticated, Record->NameSize)) return FALSE;
  if (static_cast<UINT64>(Record->DataOffset) + Record->DataSize > DataLimit) return FALSE;
  return !(FromFile && DeletedInCache(Old, Record, Length));
}

// Puts one run into its place in Live's buffer, Used bytes below its top: from the bytes already
// read when it lies within them, else read from the file.
[[nodiscard]] EFI_STATUS FetchRun(const FileSource& File, const DataRun& Run, UINT64 Used, const LiveData& Live) {
  const UINT64 Length = Run.End - Run.Start;
  UINT8* Destination = Live.Buffer + (Live.Length - Used - Length);
  if (Run.End <= File.HeldLength) {
    CopyMem(Destination, File.Held + Run.Start, Length);
    return EFI_SUCCESS;
  }
  UINT64 Delivered = Length;
  RETURN_IF_ERROR(ReadFile(File.Name, File.BaseOffset + static_cast<UINT32>(Run.Start), Destination, &gDeferredQueue,
                           &Delivered, FALSE));
  // A short read would look like data of the wrong bytes: rebuilding from it would lose variables.
  return Delivered == Length ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The data of the records packing keeps, in runs of blocks that lie next to each other. Without a
// buffer in Live it only measures (Length, Runs). With one it fetches each run from File into it and
// readies the image for packing from it: each kept record's DataOffset becomes where its block lies
// in the buffer, and every other record is marked not live.
[[nodiscard]] EFI_STATUS GatherLiveData(StoreHeader* Image, UINT32 ImageLength, UINT64 DataLimit,
                                        const VariableRecord* Dropped, BOOLEAN FromFile, const FileSource* File,
                                        LiveData* Live) {
  const BOOLEAN Reading = Live->Buffer != nullptr && File != nullptr;
  UINT64 Used = 0;  // bytes of the runs before the current one
  DataRun Run = {0, 0};
  BOOLEAN InRun = FALSE;
  Live->Runs = 0;
  RETURN_IF_ERROR(WalkRecords(Image, ImageLength, [&](const StoreContext& Old, VariableRecord* Record, UINTN Length) {
    if (!IsKept(Old, Record, Length, Dropped, DataLimit, FromFile)) {
      if (Reading) Record->State = 0;
      return EFI_SUCCESS;
    }
    const UINT64 Start = Record->DataOffset;
    const UINT64 End = Start + Record->DataSize;
    if (Start == End) {
      if (Reading) Record->DataOffset = 0;
      return EFI_SUCCESS;
    }
    if (!InRun || End > Run.Start || Run.Start - End > kRunGap) {
      if (InRun && Reading) RETURN_IF_ERROR(FetchRun(*File, Run, Used, *Live));
      if (InRun) Used += Run.End - Run.Start;
      Run = {Start, End};
      InRun = TRUE;
      Live->Runs += 1;
    } else {
      Run.Start = Start;
    }
    if (Reading) Record->DataOffset = static_cast<UINT32>(Live->Length - Used - (Run.End - Start));
    return EFI_SUCCESS;
  }));
  if (InRun && Reading) RETURN_IF_ERROR(FetchRun(*File, Run, Used, *Live));
  if (InRun) Used += Run.End - Run.Start;
  if (!Reading) Live->Length = Used;
  return EFI_SUCCESS;
}

// Packs the kept records of an image of ImageLength bytes, in order, leaving out Dropped, by the
// placement rule; with New null it only measures.
[[nodiscard]] EFI_STATUS PackRecords(StoreHeader* Image, UINT32 ImageLength, UINT32 StoreSize,
                                     const VariableRecord* Dropped, const DataSource& Source, const ImageParts* New,
                                     PackedImage* Packed) {
  *Packed = {kStoreHeaderSize, static_cast<INT64>(StoreSize) - 1, 0, 0, 0, 0};
  return WalkRecords(Image, ImageLength, [&](const StoreContext& Old, VariableRecord* Record, UINTN Length) {
    if (Record != Dropped && IsLiveState(Record->State)) (VOID)PackRecord(Old, Source, Record, Length, New, Packed);
    return EFI_SUCCESS;
  });
}

UINT64 TailLength(const PackedImage& Packed) {
  const UINT64 Bottom = static_cast<UINT64>(Packed.DataBottom);
  return Packed.DataEnd > Bottom ? Packed.DataEnd - Bottom : 0;
}

// Reads the file's header and records into a buffer of the caller's to release: first as far as the
// cache's record area reaches, and once more when the file's header claims more. Length gets the
// bytes of the header and records, Held those read. A file that one read message carries is read
// whole, its data with it.
[[nodiscard]] EFI_STATUS ReadRecords(const StoreDescriptor* Descriptor, UINT32 BaseOffset, UINT64 ReadLimit,
                                     UINT8** Lead, UINT32* Length, UINT32* Held) {
  UINT32 Want = LeadLength(reinterpret_cast<const StoreHeader*>(Descriptor->Cache), ReadLimit);
  if (Want < kStoreHeaderSize) Want = kStoreHeaderSize;
  if (ImmediateMessageCount(ReadLimit, TRUE) == 1) Want = static_cast<UINT32>(ReadLimit);
  for (;;) {
    VOID* Buffer = nullptr;
    if (EFI_ERROR(AllocateZeroPool(EfiRuntimeServicesData, Want + kLeadSlack, &Buffer))) return EFI_OUT_OF_RESOURCES;
    *Lead = static_cast<UINT8*>(Buffer);
    *Held = Want;
    UINT64 Delivered = Want;
    RETURN_IF_ERROR(ReadFile(Descriptor->FileName, BaseOffset, Buffer, &gDeferredQueue, &Delivered, FALSE));
    // A short read would look like records without data; a file without a valid header is no store.
    // Either way rebuilding from it would throw variables away.
    if (Delivered != Want) return EFI_DEVICE_ERROR;
    auto* Header = static_cast<StoreHeader*>(Buffer);
    if (CheckStoreFormat(Header) != StoreFormatValid) return EFI_VOLUME_CORRUPTED;
    const UINT32 Claimed = LeadLength(Header, ReadLimit);
    *Length = Claimed;
    if (Claimed <= Want) return EFI_SUCCESS;
    (VOID)PlatformFreePool(Buffer);
    *Lead = nullptr;
    Want = Claimed;
  }
}

// Writes the compacted image and, once the file has it, installs it in the cache. A store whose
// whole image one message carries is written whole, as one write lands whole. Otherwise the data area
// goes first and the header and records after it: until they land the file's records still point at
// the old blocks, and a block that did not move still reads right.
[[nodiscard]] EFI_STATUS WriteCompacted(StoreDescriptor* Descriptor, UINT32 BaseOffset, UINT64 FileSize,
                                        const ImageParts& New, UINT32 OldLeadLength, UINT64 WholeLength,
                                        const PackedImage& Packed, BOOLEAN* CacheReplaced) {
  const CHAR8* FileName = Descriptor->FileName;
  const UINT64 Tail = TailLength(Packed);
  if (WriteIsOneMessage(WholeLength, FALSE)) {
    RETURN_IF_ERROR(WriteFile(FileName, BaseOffset, New.Lead, &gDeferredQueue, WholeLength, TRUE, FALSE));
  } else {
    // Only a file longer than the store needs cutting: the loader refuses one. The free space keeps
    // the bytes it had, which nothing reads; the old records behind the new ones are cleared, so no
    // walk of a later torn write-back can meet them.
    const BOOLEAN CutFile = FileSize > Descriptor->StoreSize;
    if (Tail != 0) {
      RETURN_IF_ERROR(
          WriteFile(FileName, BaseOffset + New.TailStart, New.Tail, &gDeferredQueue, Tail, CutFile, FALSE));
    }
    UINT64 Lead = OldLeadLength;
    if (Tail != 0 && Lead > New.TailStart) Lead = New.TailStart;
    if (Lead < Packed.RecordEnd) Lead = Packed.RecordEnd;
    RETURN_IF_ERROR(WriteFile(FileName, BaseOffset, New.Lead, &gDeferredQueue, Lead, CutFile && Tail == 0, FALSE));
  }
  const ImageSpan Spans[] = {{0, New.Lead, Packed.RecordEnd}, {New.TailStart, New.Tail, Tail}};
  RETURN_IF_ERROR(ReplaceStoreImageSpans(kCriticalStore, Spans, Tail != 0 ? 2 : 1));
  *CacheReplaced = TRUE;
  return EFI_SUCCESS;
}

// Builds the compacted image from OldLead (the file's header and records) and Live (their data) in a
// buffer of its own, writes and installs it.
[[nodiscard]] EFI_STATUS CompactGathered(StoreDescriptor* Descriptor, UINT32 BaseOffset, UINT64 FileSize,
                                         UINT8* OldLead, UINT32 OldLeadLength, const LiveData& Live,
                                         BOOLEAN* CacheReplaced) {
  const UINT32 StoreSize = Descriptor->StoreSize;
  auto* OldHeader = reinterpret_cast<StoreHeader*>(OldLead);
  const DataSource Source = {Live.Buffer, Live.Length};
  PackedImage Packed;
  RETURN_IF_ERROR(PackRecords(OldHeader, OldLeadLength, StoreSize, nullptr, Source, nullptr, &Packed));
  const UINT64 Tail = TailLength(Packed);
  const UINT32 TailStart = static_cast<UINT32>(Tail != 0 ? Packed.DataBottom : 0);

  // Written whole, the image keeps the file's length (never more than the store) and covers every
  // kept block, as packing may move one above the old end of the file.
  const UINT64 ReadLimit = FileSize < StoreSize ? FileSize : StoreSize;
  UINT64 WholeLength = ReadLimit;
  if (OldLeadLength > WholeLength) WholeLength = OldLeadLength;
  if (Packed.DataEnd > WholeLength) WholeLength = Packed.DataEnd;
  const BOOLEAN Whole = WriteIsOneMessage(WholeLength, FALSE);
  const UINT64 BufferLength = Whole ? WholeLength : OldLeadLength + Tail;

  VOID* Buffer = nullptr;
  if (EFI_ERROR(AllocateZeroPool(EfiRuntimeServicesData, BufferLength, &Buffer))) return EFI_OUT_OF_RESOURCES;
  auto* Bytes = static_cast<UINT8*>(Buffer);
  const ImageParts New = {Bytes, Whole ? Bytes + TailStart : Bytes + OldLeadLength, TailStart};
  EFI_STATUS Status = PackRecords(OldHeader, OldLeadLength, StoreSize, nullptr, Source, &New, &Packed);
  if (!EFI_ERROR(Status)) {
    auto* NewHeader = reinterpret_cast<StoreHeader*>(Bytes);
    CopyMem(NewHeader, OldHeader, kStoreHeaderSize);
    NewHeader->DataAreaSize = Packed.DataAreaSize;
    NewHeader->RecordCount = Packed.RecordCount;
    NewHeader->RecordAreaSize = Packed.RecordAreaSize;
    NewHeader->Size = kStoreHeaderSize + Packed.RecordAreaSize + Packed.DataAreaSize;
    Status = WriteCompacted(Descriptor, BaseOffset, FileSize, New, OldLeadLength, WholeLength, Packed, CacheReplaced);
  }
  (VOID)PlatformFreePool(Buffer);
  return Status;
}

// Reads the file's header and records, gathers the data of the records it keeps, and compacts them.
[[nodiscard]] EFI_STATUS CompactFromFile(StoreDescriptor* Descriptor, BOOLEAN* CacheReplaced) {
  const UINT32 StoreSize = Descriptor->StoreSize;
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(kCriticalStore, &BaseOffset));
  UINT64 FileSize = 0;
  RETURN_IF_ERROR(GetFileSize(Descriptor->FileName, &FileSize));
  // A file longer than the store: only its first StoreSize bytes are the store; the compacted image's
  // write cuts the rest off.
  const UINT64 ReadLimit = FileSize < StoreSize ? FileSize : StoreSize;
  if (ReadLimit < kStoreHeaderSize) return EFI_VOLUME_CORRUPTED;

  UINT8* OldLead = nullptr;
  UINT32 OldLeadLength = 0;
  UINT32 Held = 0;
  EFI_STATUS Status = ReadRecords(Descriptor, BaseOffset, ReadLimit, &OldLead, &OldLeadLength, &Held);
  auto* OldHeader = reinterpret_cast<StoreHeader*>(OldLead);
  LiveData Live = {nullptr, 0, 0};
  if (!EFI_ERROR(Status)) {
    Status = GatherLiveData(OldHeader, OldLeadLength, ReadLimit, nullptr, TRUE, nullptr, &Live);
  }
  VOID* LiveBuffer = nullptr;
  if (!EFI_ERROR(Status) && EFI_ERROR(AllocateZeroPool(EfiRuntimeServicesData, Live.Length + 1, &LiveBuffer))) {
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    Live.Buffer = static_cast<UINT8*>(LiveBuffer);
    const FileSource File = {Descriptor->FileName, BaseOffset, OldLead, Held};
    Status = GatherLiveData(OldHeader, OldLeadLength, ReadLimit, nullptr, TRUE, &File, &Live);
  }
  if (!EFI_ERROR(Status)) {
    Status = CompactGathered(Descriptor, BaseOffset, FileSize, OldLead, OldLeadLength, Live, CacheReplaced);
  }
  if (LiveBuffer != nullptr) (VOID)PlatformFreePool(LiveBuffer);
  if (OldLead != nullptr) (VOID)PlatformFreePool(OldLead);
  return Status;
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
  return CompactFromFile(Descriptor, CacheReplaced);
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
  if (Plan == nullptr) return EFI_INVALID_PARAMETER;
  ReclaimTransfer Transfer = {};
  RETURN_IF_ERROR(EstimateReclaimTransfer(Dropped, &Transfer));
  // The size query; the records, then each run of live data, read; the data area and the records
  // written. Where one message carries the whole file this counts more than the reclaim sends.
  *Plan = {.Queries = 1,
           .Reads = 1 + Transfer.LiveDataRuns,
           .ReadBytes = Transfer.RecordBytes + Transfer.LiveDataBytes,
           .Writes = 2,
           .WriteBytes = Transfer.DataAreaBytes + Transfer.RecordBytes};
  return EFI_SUCCESS;
}

EFI_STATUS PredictCompactedLayout(const VariableRecord* Dropped, CompactedLayout* Layout) {
  if (Layout == nullptr) return EFI_INVALID_PARAMETER;
  StoreDescriptor* Descriptor = UsableCriticalStore();
  if (Descriptor == nullptr) return EFI_NOT_READY;
  PackedImage Packed;
  const DataSource Cache = {Descriptor->Cache, Descriptor->StoreSize};
  RETURN_IF_ERROR(PackRecords(reinterpret_cast<StoreHeader*>(Descriptor->Cache), Descriptor->StoreSize,
                              Descriptor->StoreSize, Dropped, Cache, nullptr, &Packed));
  Layout->RecordEnd = Packed.RecordEnd;
  Layout->DataBottom = Packed.DataBottom;
  return EFI_SUCCESS;
}

EFI_STATUS EstimateReclaimTransfer(const VariableRecord* Dropped, ReclaimTransfer* Transfer) {
  if (Transfer == nullptr) return EFI_INVALID_PARAMETER;
  StoreDescriptor* Descriptor = UsableCriticalStore();
  if (Descriptor == nullptr) return EFI_NOT_READY;
  auto* Cache = reinterpret_cast<StoreHeader*>(Descriptor->Cache);
  const UINT32 StoreSize = Descriptor->StoreSize;
  LiveData Live = {nullptr, 0, 0};
  RETURN_IF_ERROR(GatherLiveData(Cache, StoreSize, StoreSize, Dropped, FALSE, nullptr, &Live));
  PackedImage Packed;
  const DataSource Source = {Descriptor->Cache, StoreSize};
  RETURN_IF_ERROR(PackRecords(Cache, StoreSize, StoreSize, Dropped, Source, nullptr, &Packed));
  Transfer->RecordBytes = LeadLength(Cache, StoreSize);
  Transfer->LiveDataBytes = Live.Length;
  Transfer->LiveDataRuns = Live.Runs;
  Transfer->DataAreaBytes = TailLength(Packed);
  return EFI_SUCCESS;
}

UINT64 ReclaimMessageCount(const ReclaimTransfer& Transfer) {
  // The size query; the records read; each run read (a run may end in a part message of its own);
  // the data area and the records written (or the whole image in one).
  UINT64 Messages = 1 + ImmediateMessageCount(Transfer.RecordBytes, TRUE);
  if (Transfer.LiveDataRuns != 0) {
    Messages += ImmediateMessageCount(Transfer.LiveDataBytes, TRUE) + Transfer.LiveDataRuns - 1;
  }
  if (Transfer.DataAreaBytes != 0) Messages += ImmediateMessageCount(Transfer.DataAreaBytes, FALSE);
  return Messages + ImmediateMessageCount(Transfer.RecordBytes, FALSE);
}
