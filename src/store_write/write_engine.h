// SPDX-License-Identifier: BSD-2-Clause-Patent
// The variable write engine: add, update in place, bring back and delete, each persisted as a short
// fixed sequence of file writes. It plans each change of a store cache (where a record and its data
// go, which state or fields it takes); store/cache_changes applies it.
#pragma once

#include "platform/uefi_types.h"
#include "store/cache_changes.h"  // AuthenticationRecord: the three fields of a request, for an authenticated store
#include "store/lookup.h"
#include "transport/file_messages.h"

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
  // Whether to start the periodic flush once the write is done, and the buffer it takes replies in.
  BOOLEAN FlushRequested;
  UINT8* FlushReplyBuffer;
  UINT64 FlushReplyBufferSize;
};

[[nodiscard]] EFI_STATUS WriteVariable(const WriteRequest* Request);

// Header and record go out as one write when they end within one write message; the build can
// turn this off (COPROCVAR_COMBINED_WRITE=0) to always send them as two writes.
#ifndef COPROCVAR_COMBINED_WRITE
#define COPROCVAR_COMBINED_WRITE 1
#endif
inline constexpr BOOLEAN kCombinedWrite = COPROCVAR_COMBINED_WRITE != 0;

constexpr UINT32 kSingleWriteLimit = kChunkWrite;  // the data payload of one write message
constexpr UINT32 kAccessAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

[[nodiscard]] EFI_STATUS AddVariable(UINT32 StoreIndex, const WriteRequest* Request, const StoreContext* Context,
                                     BOOLEAN Deferred, const AuthenticationRecord* Auth);
[[nodiscard]] EFI_STATUS UpdateVariableInPlace(UINT32 StoreIndex, const WriteRequest* Request,
                                               const VariablePosition* Position, const StoreContext* Context,
                                               BOOLEAN Deferred, const AuthenticationRecord* Auth);
[[nodiscard]] EFI_STATUS ReviveVariable(UINT32 StoreIndex, const WriteRequest* Request,
                                        const VariablePosition* Position, const StoreContext* Context,
                                        BOOLEAN Deferred, const AuthenticationRecord* Auth);
[[nodiscard]] EFI_STATUS DeleteCriticalVariable(VariableRecord* Record, const StoreContext* Context,
                                                BOOLEAN Deferred);
[[nodiscard]] EFI_STATUS DeleteGeneralVariable(VariableRecord* Record, const StoreContext* Context,
                                               BOOLEAN Deferred);
[[nodiscard]] EFI_STATUS DeleteAndReclaim(VariableRecord* Record, const StoreContext* Context, BOOLEAN Deferred);
[[nodiscard]] EFI_STATUS WriteBackRecord(UINT32 RecordOffset, UINT32 ByteCount, UINT32 StoreIndex,
                                         const VariableRecord* Record, BOOLEAN Deferred);
