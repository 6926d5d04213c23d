// The variable write engine: add, update in place, bring back and delete, each persisted as a short
// fixed sequence of file writes.
#pragma once

#include "platform/uefi_types.h"
#include "store/lookup.h"

struct WriteRequest {
  const CHAR16* Name;
  const EFI_GUID* VendorGuid;
  const VOID* Data;
  UINT64 DataSize;  // 0 asks for a delete
  UINT32 Attributes;
  BOOLEAN Deferred;            // queue every write, allow no reclaim
  VariablePosition* Position;  // the front end's lookup in the variable's store
  UINT32 PubKeyIndex;
  UINT64 MonotonicCount;
  const EFI_TIME* TimeStamp;
};

[[nodiscard]] EFI_STATUS WriteVariable(const WriteRequest* Request);
