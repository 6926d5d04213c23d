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

}  // namespace

BOOLEAN StoreMessagesQueued(UINT32 StoreIndex) {
  if (StoreIndex >= kStoreCount || gStoreTable[StoreIndex] == nullptr) return FALSE;
  const StoreDescriptor* Store = gStoreTable[StoreIndex];
  return QueueHoldsMessage(&gDeferredQueue, [StoreIndex, Store](const FileMessage* Message) {
    return NamesStoreFile(StoreIndex, Store, Message);
  });
}

BOOLEAN RecordDataWritesQueued(UINT32 StoreIndex, const VariableRecord* Record) {
  if (Record == nullptr || StoreIndex >= kStoreCount || gStoreTable[StoreIndex] == nullptr) return FALSE;
  CHAR8 DataFile[kFileNameField] = {};
  if (EFI_ERROR(GetDataFileName(StoreIndex, DataFile, Record->DataOffset))) return TRUE;
  const BOOLEAN Critical = StoreIndex == kCriticalStore;
  const UINT64 Start = Record->DataOffset;
  const UINT64 End = Start + Record->DataSize;
  return QueueHoldsMessage(&gDeferredQueue, [&](const FileMessage* Message) -> BOOLEAN {
    if (CommandCode(Message->Command) != kCommandWrite || !MessageNamesFile(Message, DataFile)) return FALSE;
    if (!Critical) return TRUE;  // a data file is the variable's alone
    const UINT64 WriteStart = Message->FileOffset;
    return WriteStart < End && Start < WriteStart + Message->Length;
  });
}
