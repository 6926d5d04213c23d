// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/pending_writes.h"

#include "store/store_loading.h"
#include "transport/deferred_queue.h"
#include "transport/queued_messages.h"

namespace {

BOOLEAN NamesStoreFile(UINT32 StoreIndex, const StoreDescriptor* Store, const FileMessage* Message) {
  if (MessageNamesFile(Message, Store->FileName)) return TRUE;
  return StoreIndex == kGeneralStore && IsDataFileName(Message->FileName, sizeof(Message->FileName));
}

// Walks the messages not delivered yet; see QueueWalk.
template <typename Visitor>
BOOLEAN WalkUndelivered(Visitor Visit) {
  UINT64 Offset = 0;
  UINT64 Index = 0;
  QueueUndelivered(&Offset, &Index);
  return QueueWalk(&gDeferredQueue, Offset, Index, Visit);
}

}  // namespace

BOOLEAN StoreMessagesQueued(UINT32 StoreIndex) {
  const StoreDescriptor* Store = StoreOfIndex(StoreIndex);
  if (Store == nullptr) return FALSE;
  return WalkUndelivered([StoreIndex, Store](UINT64, const FileMessage* Message) {
    return NamesStoreFile(StoreIndex, Store, Message);
  });
}

BOOLEAN RecordDataWritesQueued(UINT32 StoreIndex, const VariableRecord* Record) {
  if (Record == nullptr || StoreOfIndex(StoreIndex) == nullptr) return FALSE;
  CHAR8 DataFile[kFileNameField] = {};
  if (EFI_ERROR(GetDataFileName(StoreIndex, DataFile, Record->DataOffset))) return TRUE;
  const BOOLEAN Critical = StoreIndex == kCriticalStore;
  const UINT64 Start = Record->DataOffset;
  const UINT64 End = Start + Record->DataSize;
  return WalkUndelivered([&](UINT64, const FileMessage* Message) -> BOOLEAN {
    if (CommandCode(Message->Command) != kCommandWrite || !MessageNamesFile(Message, DataFile)) return FALSE;
    if (!Critical) return TRUE;  // a data file is the variable's alone
    const UINT64 WriteStart = Message->FileOffset;
    return WriteStart < End && Start < WriteStart + Message->Length;
  });
}

EFI_STATUS CarryStoreMessages(UINT32 StoreIndex) {
  const StoreDescriptor* Store = StoreOfIndex(StoreIndex);
  if (Store == nullptr) return EFI_SUCCESS;
  BOOLEAN Found = FALSE;
  UINT64 Last = 0;
  const BOOLEAN Broken = WalkUndelivered([&](UINT64 Index, const FileMessage* Message) {
    if (NamesStoreFile(StoreIndex, Store, Message)) {
      Found = TRUE;
      Last = Index;
    }
    return FALSE;
  });
  // A queue that does not walk cleanly is carried whole: its carrying stops where it breaks.
  if (Broken) return QueueCarryThrough(gDeferredQueue.Count == 0 ? 0 : gDeferredQueue.Count - 1);
  return Found ? QueueCarryThrough(Last) : EFI_SUCCESS;
}
