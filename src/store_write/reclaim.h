// SPDX-License-Identifier: BSD-2-Clause-Patent
// Compaction of the critical store: live records packed at the front, their data restacked at the end.
// It reads and writes the header, the records and the live data, never the whole store.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"
#include "transport/file_ops.h"

[[nodiscard]] EFI_STATUS ReclaimCriticalStore(VOID);

// As ReclaimCriticalStore; CacheReplaced tells whether the store cache holds the compacted image, so a
// caller can undo its own change when the reclaim failed. The cache is replaced only after the final
// write succeeded, so a failed reclaim never leaves it in a layout the file does not have.
[[nodiscard]] EFI_STATUS ReclaimCriticalStoreTracked(BOOLEAN* CacheReplaced);

// Whether the reclaim's final write could be carried out now (FileOps' preflight of a write of the
// whole store to the critical store's file). The reclaim asks before it starts, and the write engine
// before it deletes the record that a reclaim is to drop, so that a reclaim that could not finish is
// refused with nothing changed.
[[nodiscard]] EFI_STATUS PreflightReclaimWrite(VOID);

// The file operations a compaction makes (the file's size, the reads of its records and live data,
// the writes of the compacted data area and records), as byte counts from which the SMI budget
// estimates its exchanges. Dropped (may be null) is the record the compaction is to leave out.
[[nodiscard]] EFI_STATUS PlanReclaimTransfer(const VariableRecord* Dropped, TransferPlan* Plan);

// What a compaction of the critical store cache would leave, without changing anything: the end of
// the packed record area and the data bottom. Dropped (may be null) is left out as if deleted.
struct CompactedLayout {
  UINT32 RecordEnd;
  INT64 DataBottom;
};
[[nodiscard]] EFI_STATUS PredictCompactedLayout(const VariableRecord* Dropped, CompactedLayout* Layout);

// What a reclaim of the critical store would carry now, from the cache (Dropped, may be null, left
// out as if deleted): the file's header and records, read once and written once; the kept records'
// data, read in LiveDataRuns runs of blocks that lie next to each other; the compacted data area,
// written once. None of it follows the store's size: a budget can weigh a reclaim by these.
struct ReclaimTransfer {
  UINT64 RecordBytes;
  UINT64 LiveDataBytes;
  UINT32 LiveDataRuns;
  UINT64 DataAreaBytes;
};
[[nodiscard]] EFI_STATUS EstimateReclaimTransfer(const VariableRecord* Dropped, ReclaimTransfer* Transfer);
// The messages such a reclaim takes on the default immediate path, at most: the size query, the
// reads and the writes (a store whose image one message carries is written in one). The file's
// records read once more when its header claims more than the cache's are not counted.
[[nodiscard]] UINT64 ReclaimMessageCount(const ReclaimTransfer& Transfer);
