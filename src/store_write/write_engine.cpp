// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store_write/write_engine.h"

#include "platform/base_lib.h"
#include "store/cache_changes.h"
#include "store/pending_writes.h"
#include "store/store_loading.h"
#include "store_write/reclaim.h"
#include "store_write/record_placement.h"
#include "transport/deferred_queue.h"
#include "transport/file_ops.h"

namespace {

constexpr UINT8 kEmptyData = 0;  // the source of the zero-byte write that empties a data file

BOOLEAN IsStoreIndex(UINT32 StoreIndex) { return StoreIndex == kCriticalStore || StoreIndex == kGeneralStore; }

UINT32 ImageOffset(const StoreContext& Context, const VOID* Position) {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(Position) - reinterpret_cast<UINTN>(Context.Header));
}

BOOLEAN RequestHasVariable(const WriteRequest* Request) {
  return Request != nullptr && Request->Name != nullptr && Request->VendorGuid != nullptr;
}

BOOLEAN WritesData(const WriteRequest* Request) {
  return Request->DataSize != 0 && (Request->Attributes & kAccessAttributes) != 0;
}

UINT32 StoredAttributes(const WriteRequest* Request) { return Request->Attributes & ~EFI_VARIABLE_APPEND_WRITE; }

// Whether a record lies wholly inside the record area of the store its context describes.
BOOLEAN IsRecordOfStore(const StoreContext& Context, const VariableRecord* Record) {
  return Record >= GetFirstRecord(Context.Header) && IsValidRecord(Context, Record, GetEndOfRecords(Context.Header));
}

// Writes the fixed header of a live critical record to the file as deleted, leaving the cache as it
// is: the variable is missing from the file, never wrong, until its write-back lands.
[[nodiscard]] EFI_STATUS MarkRecordInTransit(const VariableRecord* Record, const StoreContext& Context,
                                             BOOLEAN Deferred) {
  const StoreDescriptor* Descriptor = StoreOfIndex(kCriticalStore);
  if (Descriptor == nullptr || Descriptor->FileName == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(kCriticalStore, &BaseOffset));
  UINT8 Fixed[kAuthenticatedRecordHeaderSize];
  const UINT32 HeaderSize = GetRecordHeaderSize(Context.Authenticated);
  CopyMem(Fixed, Record, HeaderSize);
  reinterpret_cast<VariableRecord*>(Fixed)->State &= static_cast<UINT8>(~kRecordDeletedBit);
  return WriteFile(Descriptor->FileName, BaseOffset + ImageOffset(Context, Record), Fixed, &gDeferredQueue, HeaderSize,
                   FALSE, Deferred);
}

// Where an add puts its record and data, decided before anything changes: the record the store is to
// append, and the span of the image its write-back covers.
struct AddPlan {
  NewRecord Record;
  UINT32 RecordOffset;
  UINT32 RecordLength;
};

[[nodiscard]] EFI_STATUS PlanAdd(UINT32 StoreIndex, const StoreDescriptor* Descriptor, const WriteRequest* Request,
                                 const StoreContext& Context, const AuthenticationRecord* Auth, AddPlan* Plan) {
  const StoreHeader* Header = Context.Header;
  const UINT64 DataSize = Request->DataSize;
  const UINT64 StoreSize = Descriptor->StoreSize;
  const UINT64 NameSize = StrSize(Request->Name);
  const UINT64 Length = RecordLength64(Context.Authenticated, NameSize);
  const UINT64 RecordOffset = ImageOffset(Context, GetEndOfRecords(Header));
  const UINT64 RecordEnd = RecordOffset + Length;
  if (Header->DataAreaSize > StoreSize || DataSize > StoreSize - Header->DataAreaSize) return EFI_OUT_OF_RESOURCES;
  if (RecordEnd > CacheCapacity(StoreIndex, Descriptor)) return EFI_OUT_OF_RESOURCES;

  Plan->RecordOffset = static_cast<UINT32>(RecordOffset);
  Plan->RecordLength = static_cast<UINT32>(Length);
  Plan->Record = {.Name = Request->Name,
                  .NameSize = static_cast<UINT32>(NameSize),
                  .VendorGuid = Request->VendorGuid,
                  .Attributes = StoredAttributes(Request),
                  .DataSize = static_cast<UINT32>(DataSize),
                  .DataOffset = 0,
                  .DataAreaGrowth = static_cast<UINT32>(DataSize),
                  .Auth = Auth};
  if (StoreIndex == kCriticalStore) {
    const INT64 Bottom = static_cast<INT64>(StoreSize) - 1 - static_cast<INT64>(Header->DataAreaSize);
    CriticalPlacement Placement;
    if (!PlaceCriticalData(Bottom, DataSize, RecordEnd, &Placement)) return EFI_OUT_OF_RESOURCES;
    Plan->Record.DataOffset = Placement.Offset;
    Plan->Record.DataAreaGrowth += Placement.Gap;
    return EFI_SUCCESS;
  }
  // Below StoreSize all terms are small, so the sum cannot wrap.
  if (RecordEnd + Header->DataAreaSize + DataSize > StoreSize) return EFI_OUT_OF_RESOURCES;
  if (Header->RecordCount >= kGeneralDataFileCount) return EFI_OUT_OF_RESOURCES;
  Plan->Record.DataOffset = Header->RecordCount;
  return EFI_SUCCESS;
}

// The refusals of an in-place data write, all tested before the record is touched.
[[nodiscard]] EFI_STATUS CheckInPlaceWrite(UINT32 StoreIndex, const WriteRequest* Request,
                                           const VariablePosition* Position, const StoreContext* Context,
                                           const AuthenticationRecord* Auth) {
  if (!RequestHasVariable(Request) || Position == nullptr || Position->Current == nullptr ||
      Position->End == nullptr || Context == nullptr || Context->Header == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const StoreDescriptor* Descriptor = StoreOfIndex(StoreIndex);
  if (Descriptor == nullptr || Descriptor->Cache == nullptr) return EFI_INVALID_PARAMETER;
  const VariableRecord* Record = Position->Current;
  if (!IsValidRecord(*Context, Record, Position->End) || !IsRecordOfStore(*Context, Record)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Record->NameSize != StrSize(Request->Name)) return EFI_INVALID_PARAMETER;
  if (Request->DataSize > kAllOnes32 || Request->Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Context->Authenticated && Auth == nullptr) return EFI_INVALID_PARAMETER;
  if (StoreIndex == kGeneralStore) return EFI_SUCCESS;
  if (Record->DataSize != Request->DataSize) return EFI_NOT_READY;  // a critical record keeps its size
  // A data block outside the data area can only come from a damaged image; writing it would grow the
  // file past the store and keep the store from loading at the next start.
  const UINT64 DataEnd = static_cast<UINT64>(Record->DataOffset) + Record->DataSize;
  if (Record->DataOffset < static_cast<UINT64>(kStoreHeaderSize) + Context->Header->RecordAreaSize ||
      DataEnd > static_cast<UINT64>(Descriptor->StoreSize) - 1) {
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

// Data size change of a live critical variable outside deferred mode: delete, compact, append.
// The foreseeable refusals (queued critical writes, no room even in the compacted store, a reclaim
// write the transport cannot carry now) are tested before the delete, so that a refused replacement
// leaves the old variable in place.
[[nodiscard]] EFI_STATUS ReplaceCriticalVariable(const WriteRequest* Request, VariableRecord* Current,
                                                 const StoreContext& Context, const AuthenticationRecord* Auth) {
  if (StoreMessagesQueued(kCriticalStore)) return EFI_NOT_READY;
  CompactedLayout Layout;
  RETURN_IF_ERROR(PredictCompactedLayout(Current, &Layout));
  const UINT64 RecordEnd = Layout.RecordEnd + RecordLength64(Context.Authenticated, StrSize(Request->Name));
  CriticalPlacement Placement;
  if (!PlaceCriticalData(Layout.DataBottom, Request->DataSize, RecordEnd, &Placement)) return EFI_OUT_OF_RESOURCES;
  RETURN_IF_ERROR(DeleteAndReclaim(Current, &Context, FALSE));
  return AddVariable(kCriticalStore, Request, &Context, FALSE, Auth);
}

// Data size change of a live critical variable in deferred mode, where no reclaim may run. The new
// record is added first and the old one deleted only then: a refused add leaves the old variable
// readable, and once the new record is in place the old one is no longer found.
[[nodiscard]] EFI_STATUS ReplaceCriticalVariableDeferred(const WriteRequest* Request, VariableRecord* Current,
                                                         const StoreContext& Context,
                                                         const AuthenticationRecord* Auth) {
  RETURN_IF_ERROR(AddVariable(kCriticalStore, Request, &Context, TRUE, Auth));
  return DeleteCriticalVariable(Current, &Context, TRUE);
}

// Marks a general-store record deleted and writes its header back; its data file is left as it is.
[[nodiscard]] EFI_STATUS MarkGeneralRecordDeleted(VariableRecord* Record, const StoreContext& Context, BOOLEAN Deferred) {
  RETURN_IF_ERROR(DeleteRecord(kGeneralStore, Record));
  return WriteBackRecord(ImageOffset(Context, Record), GetRecordHeaderSize(Context.Authenticated), kGeneralStore,
                         Record, Deferred);
}

// Live copies of the variable beside the one its lookup finds are left only by a size change cut
// between its add and its delete (the add lands first), or by a 0x3E record that yields to it. They
// are deleted before the variable is written, so that no older copy comes back once the one found is
// deleted or changed. A general copy that shares the found record's data file keeps the file.
[[nodiscard]] EFI_STATUS DeleteOtherCopies(UINT32 StoreIndex, const WriteRequest* Request, const StoreContext& Context,
                                           const VariableRecord* Kept) {
  const VariableRecord* End = GetEndOfRecords(Context.Header);
  for (VariableRecord* Record = GetFirstRecord(Context.Header); IsValidRecord(Context, Record, End);
       Record = GetNextRecord(Context, Record)) {
    if (Record == Kept || !IsLiveState(Record->State)) continue;
    if (!RecordNamesVariable(Context, Record, Request->Name, Request->VendorGuid)) continue;
    if (StoreIndex == kCriticalStore) {
      RETURN_IF_ERROR(DeleteCriticalVariable(Record, &Context, Request->Deferred));
    } else if (Record->DataOffset == Kept->DataOffset) {
      RETURN_IF_ERROR(MarkGeneralRecordDeleted(Record, Context, Request->Deferred));
    } else {
      RETURN_IF_ERROR(DeleteGeneralVariable(Record, &Context, Request->Deferred));
    }
  }
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS WriteFoundVariable(UINT32 StoreIndex, const WriteRequest* Request,
                                            const StoreContext& Context, const AuthenticationRecord* Auth) {
  VariablePosition* Position = Request->Position;
  VariableRecord* Current = Position->Current;
  RETURN_IF_ERROR(DeleteOtherCopies(StoreIndex, Request, Context, Current));
  if (!WritesData(Request)) {
    return StoreIndex == kCriticalStore ? DeleteCriticalVariable(Current, &Context, Request->Deferred)
                                        : DeleteGeneralVariable(Current, &Context, Request->Deferred);
  }
  if (StoreIndex == kGeneralStore || Current->DataSize == Request->DataSize) {
    return UpdateVariableInPlace(StoreIndex, Request, Position, &Context, Request->Deferred, Auth);
  }
  if (Request->Deferred) return ReplaceCriticalVariableDeferred(Request, Current, Context, Auth);
  return ReplaceCriticalVariable(Request, Current, Context, Auth);
}

[[nodiscard]] EFI_STATUS WriteNewVariable(UINT32 StoreIndex, const WriteRequest* Request, const StoreContext& Context,
                                          const AuthenticationRecord* Auth) {
  VariablePosition Deleted = {nullptr, GetFirstRecord(Context.Header), GetEndOfRecords(Context.Header), nullptr};
  const EFI_STATUS Status = FindDeletedVariable(Request->Name, Request->VendorGuid, Context.Header, &Deleted);
  if (!EFI_ERROR(Status) && Deleted.Current != nullptr) {
    const EFI_STATUS Revived = ReviveVariable(StoreIndex, Request, &Deleted, &Context, Request->Deferred, Auth);
    // A deleted record with a damaged data block stays deleted; the variable gets a record of its own.
    if (Revived != EFI_VOLUME_CORRUPTED) return Revived;
  }
  return AddVariable(StoreIndex, Request, &Context, Request->Deferred, Auth);
}

// Whether an immediate write to the critical store is to compact it first: a size change of the
// variable found or of a deleted copy it brings back, or an add that finds no room.
BOOLEAN WriteReclaims(const StoreDescriptor* Descriptor, const WriteRequest* Request, const StoreContext& Context,
                      const AuthenticationRecord* Auth, const VariableRecord* Current) {
  if (!WritesData(Request)) return FALSE;
  if (Current != nullptr) return Current->DataSize != Request->DataSize;
  VariablePosition Deleted = {nullptr, GetFirstRecord(Context.Header), GetEndOfRecords(Context.Header), nullptr};
  const EFI_STATUS Status = FindDeletedVariable(Request->Name, Request->VendorGuid, Context.Header, &Deleted);
  if (!EFI_ERROR(Status) && Deleted.Current != nullptr && Deleted.Current->DataSize != Request->DataSize) return TRUE;
  AddPlan Plan;
  return EFI_ERROR(PlanAdd(kCriticalStore, Descriptor, Request, Context, Auth, &Plan)) ? TRUE : FALSE;
}

// The file operations an immediate write makes at most, for the SMI budget's estimate: its data, the
// record and the header (one write or two), the record marked in transit or deleted first, the empty
// data file of a general delete; and a compaction's own reads and writes when it is to run.
[[nodiscard]] EFI_STATUS PlanImmediateWrite(UINT32 StoreIndex, const StoreDescriptor* Descriptor, const WriteRequest* Request,
                              const StoreContext& Context, const AuthenticationRecord* Auth,
                              const VariableRecord* Current, TransferPlan* Plan) {
  const UINT64 RecordBytes = RecordLength64(Context.Authenticated, StrSize(Request->Name));
  *Plan = {.Queries = 0,
           .Reads = 0,
           .ReadBytes = 0,
           .Writes = 4,
           .WriteBytes = Request->DataSize + kSingleWriteLimit + RecordBytes + GetRecordHeaderSize(Context.Authenticated)};
  if (StoreIndex != kCriticalStore || !WriteReclaims(Descriptor, Request, Context, Auth, Current)) return EFI_SUCCESS;
  TransferPlan Reclaim = {};
  RETURN_IF_ERROR(PlanReclaimTransfer(Current, &Reclaim));
  Plan->Queries += Reclaim.Queries;
  Plan->Reads += Reclaim.Reads;
  Plan->ReadBytes += Reclaim.ReadBytes;
  Plan->Writes += Reclaim.Writes;
  Plan->WriteBytes += Reclaim.WriteBytes;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS WriteVariable(const WriteRequest* Request) {
  if (!RequestHasVariable(Request) || Request->Position == nullptr) return EFI_INVALID_PARAMETER;
  if (Request->DataSize != 0 && Request->Data == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 StoreIndex = SelectStore(Request->Name, Request->VendorGuid, gStoreTable.Stores);
  if (!IsStoreIndex(StoreIndex)) return EFI_UNSUPPORTED;
  const StoreDescriptor* Descriptor = gStoreTable.Stores[StoreIndex];
  if (Descriptor == nullptr) return EFI_NOT_FOUND;
  StoreContext Context = {reinterpret_cast<StoreHeader*>(Descriptor->Cache), FALSE};
  RETURN_IF_ERROR(IsAuthenticatedStore(Context.Header, &Context.Authenticated));
  if (!Descriptor->Present || !Descriptor->Loaded) return EFI_INVALID_PARAMETER;

  const AuthenticationRecord AuthRecord = {Request->MonotonicCount, Request->PubKeyIndex, Request->TimeStamp};
  const AuthenticationRecord* Auth = Context.Authenticated ? &AuthRecord : nullptr;
  // Only a live record of this store counts: a stale position never makes a delete or update land
  // on a deleted record or outside the store.
  const VariableRecord* Current = Request->Position->Current;
  const BOOLEAN Found = IsValidRecord(Context, Current, Request->Position->End) && IsRecordOfStore(Context, Current) &&
                        IsLiveState(Current->State);
  if (!Found && !WritesData(Request)) return EFI_INVALID_PARAMETER;  // nothing to delete
  // A write that could not go out is refused before it changes the cache, which would otherwise run
  // ahead of the files. One that may not wait lands behind the store's queued writes in this boot:
  // the driver carries them first, since no agent may ever come for them.
  // So is one whose exchanges the SMI's budget cannot cover, at the coprocessor's latency as learnt.
  if (!Request->Deferred) {
    RETURN_IF_ERROR(ImmediateWritesReady());
    TransferPlan Plan = {};
    RETURN_IF_ERROR(PlanImmediateWrite(StoreIndex, Descriptor, Request, Context, Auth, Found ? Current : nullptr, &Plan));
    RETURN_IF_ERROR(TransferFitsBudget(&Plan));
    RETURN_IF_ERROR(CarryStoreMessages(StoreIndex));
  }

  const UINT64 Generation = StoreCacheGeneration();
  const EFI_STATUS Status = Found ? WriteFoundVariable(StoreIndex, Request, Context, Auth)
                                  : WriteNewVariable(StoreIndex, Request, Context, Auth);
  if (Request->Deferred) QueueEndRequest();
  // A failed immediate write leaves the cache ahead of the files, which may hold part of it: read
  // through the cache, the variable would answer with the bytes of neither value. The store is read
  // back from its files before its next use, as a restart would.
  if (EFI_ERROR(Status) && !Request->Deferred && StoreCacheGeneration() != Generation) {
    MarkStoreForReload(StoreIndex, FALSE);
  }
  RETURN_IF_ERROR(Status);
  // The write is done, or queued, whatever becomes of the flush: a flush that cannot start fails
  // nothing (what is queued waits for the agent or a later flush), and the client hears of it.
  if (Request->FlushRequested) (VOID)RequestFlush(Request->FlushReplyBuffer, Request->FlushReplyBufferSize);
  return Status;
}

EFI_STATUS AddVariable(UINT32 StoreIndex, const WriteRequest* Request, const StoreContext* Context, BOOLEAN Deferred,
                       const AuthenticationRecord* Auth) {
  if (!RequestHasVariable(Request) || Context == nullptr || Context->Header == nullptr) return EFI_INVALID_PARAMETER;
  if (!WritesData(Request) || Request->Data == nullptr) return EFI_INVALID_PARAMETER;
  const StoreDescriptor* Descriptor = StoreOfIndex(StoreIndex);
  if (Descriptor == nullptr || Descriptor->Cache == nullptr) return EFI_INVALID_PARAMETER;
  if (Context->Authenticated && Auth == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(StoreIndex, &BaseOffset));

  AddPlan Plan;
  EFI_STATUS Status = PlanAdd(StoreIndex, Descriptor, Request, *Context, Auth, &Plan);
  if (Status == EFI_OUT_OF_RESOURCES && StoreIndex == kCriticalStore) {
    if (Deferred) return EFI_UNSUPPORTED;
    RETURN_IF_ERROR(ReclaimCriticalStore());
    Status = PlanAdd(StoreIndex, Descriptor, Request, *Context, Auth, &Plan);
  }
  RETURN_IF_ERROR(Status);
  CHAR8 DataFileName[kFileNameField] = {};
  RETURN_IF_ERROR(GetDataFileName(StoreIndex, DataFileName, Plan.Record.DataOffset));

  VariableRecord* Record = nullptr;
  RETURN_IF_ERROR(AppendRecord(StoreIndex, Plan.Record, &Record));
  const BOOLEAN General = StoreIndex == kGeneralStore;
  const UINT32 DataFileOffset = BaseOffset + (General ? 0 : Plan.Record.DataOffset);
  RETURN_IF_ERROR(WriteFile(DataFileName, DataFileOffset, Request->Data, &gDeferredQueue, Request->DataSize, General,
                            Deferred));
  return WriteBackRecord(Plan.RecordOffset, Plan.RecordLength, StoreIndex, Record, Deferred);
}

EFI_STATUS UpdateVariableInPlace(UINT32 StoreIndex, const WriteRequest* Request, const VariablePosition* Position,
                                 const StoreContext* Context, BOOLEAN Deferred, const AuthenticationRecord* Auth) {
  RETURN_IF_ERROR(CheckInPlaceWrite(StoreIndex, Request, Position, Context, Auth));
  VariableRecord* Record = Position->Current;
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(StoreIndex, &BaseOffset));
  CHAR8 DataFileName[kFileNameField] = {};
  RETURN_IF_ERROR(GetDataFileName(StoreIndex, DataFileName, Record->DataOffset));
  const BOOLEAN General = StoreIndex == kGeneralStore;
  const UINT32 DataFileOffset = BaseOffset + (General ? 0 : Record->DataOffset);
  const UINT32 RecordOffset = ImageOffset(*Context, Record);
  const UINT32 Length = static_cast<UINT32>(RecordLength64(Context->Authenticated, Record->NameSize));

  const RecordRewrite Rewrite = {StoredAttributes(Request), static_cast<UINT32>(Request->DataSize), Auth};
  const BOOLEAN SizeChanges = Record->DataSize != Rewrite.DataSize;
  RETURN_IF_ERROR(RewriteRecord(StoreIndex, Record, Rewrite));
  const UINT64 Count = Request->DataSize;
  // A data file whose length is not its record's reads as damaged. So a general size change lands its
  // record first: until all its data is down (the first message truncates the file) the file's length
  // is not the new DataSize, where new data under the old one could match it part-way.
  if (SizeChanges) {
    RETURN_IF_ERROR(WriteBackRecord(RecordOffset, Length, StoreIndex, Record, Deferred));
    return WriteFile(DataFileName, DataFileOffset, Request->Data, &gDeferredQueue, Count, General, Deferred);
  }
  // Critical data rewritten where it lies keeps the file's length: a cut between its messages would
  // leave a mix of both values that reads as a success, so the record is on the file as deleted
  // while they go out, and its write-back brings it back.
  if (!General && !WriteIsOneMessage(Count, Deferred)) {
    RETURN_IF_ERROR(MarkRecordInTransit(Record, *Context, Deferred));
  }
  RETURN_IF_ERROR(WriteFile(DataFileName, DataFileOffset, Request->Data, &gDeferredQueue, Count, General, Deferred));
  return WriteBackRecord(RecordOffset, Length, StoreIndex, Record, Deferred);
}

EFI_STATUS ReviveVariable(UINT32 StoreIndex, const WriteRequest* Request, const VariablePosition* Position,
                          const StoreContext* Context, BOOLEAN Deferred, const AuthenticationRecord* Auth) {
  if (!RequestHasVariable(Request) || Position == nullptr || Position->Current == nullptr ||
      Position->End == nullptr || Context == nullptr || Context->Header == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsStoreIndex(StoreIndex)) return EFI_INVALID_PARAMETER;
  VariableRecord* Record = Position->Current;
  if (StoreIndex == kCriticalStore && Record->DataSize != Request->DataSize) {
    if (Deferred) return AddVariable(kCriticalStore, Request, Context, TRUE, Auth);  // the old record stays deleted
    RETURN_IF_ERROR(DeleteAndReclaim(Record, Context, FALSE));
    return AddVariable(kCriticalStore, Request, Context, FALSE, Auth);
  }
  RETURN_IF_ERROR(CheckInPlaceWrite(StoreIndex, Request, Position, Context, Auth));
  RETURN_IF_ERROR(SetRecordLive(StoreIndex, Record, kRecordLive, static_cast<UINT32>(Request->DataSize)));
  return UpdateVariableInPlace(StoreIndex, Request, Position, Context, Deferred, Auth);
}

EFI_STATUS DeleteCriticalVariable(VariableRecord* Record, const StoreContext* Context, BOOLEAN Deferred) {
  if (Record == nullptr || Context == nullptr || Context->Header == nullptr) return EFI_INVALID_PARAMETER;
  const StoreDescriptor* Descriptor = StoreOfIndex(kCriticalStore);
  if (Descriptor == nullptr || Descriptor->FileName == nullptr || !IsRecordOfStore(*Context, Record)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(kCriticalStore, &BaseOffset));
  RETURN_IF_ERROR(DeleteRecord(kCriticalStore, Record));
  return WriteFile(Descriptor->FileName, BaseOffset + ImageOffset(*Context, Record), Record, &gDeferredQueue,
                   GetRecordHeaderSize(Context->Authenticated), FALSE, Deferred);
}

EFI_STATUS DeleteGeneralVariable(VariableRecord* Record, const StoreContext* Context, BOOLEAN Deferred) {
  if (Record == nullptr || Context == nullptr || Context->Header == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsRecordOfStore(*Context, Record)) return EFI_INVALID_PARAMETER;
  CHAR8 DataFileName[kFileNameField] = {};
  RETURN_IF_ERROR(GetDataFileName(kGeneralStore, DataFileName, Record->DataOffset));
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(kGeneralStore, &BaseOffset));
  RETURN_IF_ERROR(MarkGeneralRecordDeleted(Record, *Context, Deferred));
  return WriteFile(DataFileName, BaseOffset, &kEmptyData, &gDeferredQueue, 0, TRUE, Deferred);
}

EFI_STATUS DeleteAndReclaim(VariableRecord* Record, const StoreContext* Context, BOOLEAN Deferred) {
  if (Record == nullptr || Context == nullptr || Context->Header == nullptr) return EFI_INVALID_PARAMETER;
  if (Deferred) return EFI_UNSUPPORTED;  // a deferred request never compacts
  // A reclaim whose final write could not be carried out is refused before the record is deleted.
  RETURN_IF_ERROR(PreflightReclaimWrite());
  const UINT8 OldState = Record->State;
  RETURN_IF_ERROR(DeleteCriticalVariable(Record, Context, FALSE));
  BOOLEAN CacheReplaced = FALSE;
  const EFI_STATUS Status = ReclaimCriticalStoreTracked(&CacheReplaced);
  if (!EFI_ERROR(Status) || CacheReplaced || !IsLiveState(OldState)) return Status;
  // The cache keeps the old layout (also after a failed final write): the record gets its state back,
  // so the failed request loses no variable.
  if (EFI_ERROR(SetRecordLive(kCriticalStore, Record, OldState, Record->DataSize))) return Status;
  UINT32 BaseOffset = 0;
  (VOID)GetStoreBaseOffset(kCriticalStore, &BaseOffset);
  (VOID)WriteFile(StoreOfIndex(kCriticalStore)->FileName, BaseOffset + ImageOffset(*Context, Record), Record,
                  &gDeferredQueue, GetRecordHeaderSize(Context->Authenticated), FALSE, FALSE);
  return Status;
}

EFI_STATUS WriteBackRecord(UINT32 RecordOffset, UINT32 ByteCount, UINT32 StoreIndex, const VariableRecord* Record,
                           BOOLEAN Deferred) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  const StoreDescriptor* Descriptor = StoreOfIndex(StoreIndex);
  if (Descriptor == nullptr || Descriptor->Cache == nullptr || Descriptor->FileName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Span = static_cast<UINT64>(RecordOffset) + ByteCount;
  if (Span > CacheCapacity(StoreIndex, Descriptor)) return EFI_INVALID_PARAMETER;
  UINT32 BaseOffset = 0;
  RETURN_IF_ERROR(GetStoreBaseOffset(StoreIndex, &BaseOffset));
  const CHAR8* FileName = Descriptor->FileName;
  if (kCombinedWrite && Span <= kSingleWriteLimit) {
    return WriteFile(FileName, BaseOffset, Descriptor->Cache, &gDeferredQueue, Span, FALSE, Deferred);
  }
  // The record lands before the header that counts it: a cut between the two leaves a new record
  // behind the record area the old header claims, where no walk sees it, and a changed record under
  // counters that loading puts right; never a header that counts bytes that are not there.
  RETURN_IF_ERROR(WriteFile(FileName, BaseOffset + RecordOffset, Record, &gDeferredQueue, ByteCount, FALSE, Deferred));
  return WriteFile(FileName, BaseOffset, Descriptor->Cache, &gDeferredQueue, kStoreHeaderSize, FALSE, Deferred);
}
