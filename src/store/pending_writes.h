// SPDX-License-Identifier: BSD-2-Clause-Patent
// A store's messages that still wait in the deferred queue. Until they are delivered the store's files
// are older than its cache: a later write to the store must land behind them, and a read of data they
// change would read the old bytes.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"

// Whether the queue holds a message not delivered yet for one of the store's files (the general
// store's are its index and its data files).
[[nodiscard]] BOOLEAN StoreMessagesQueued(UINT32 StoreIndex);
// Whether the queue holds a write not delivered yet that changes the data of this record: bytes of
// its block in the critical store's file, or the general store's data file it names.
[[nodiscard]] BOOLEAN RecordDataWritesQueued(UINT32 StoreIndex, const VariableRecord* Record);
// Before an immediate write to the store: the driver carries the front of the queue, through the
// store's last queued message, on the immediate path, so that the write lands behind them in the same
// boot, with no agent. EFI_NOT_READY when that cannot be done now (the agent holds the queue, or a
// message could not be carried): the caller's write is then refused before anything of it changed.
[[nodiscard]] EFI_STATUS CarryStoreMessages(UINT32 StoreIndex);
