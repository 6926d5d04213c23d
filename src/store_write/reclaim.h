// Compaction of the critical store: live records packed at the front, their data restacked at the end.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"

[[nodiscard]] EFI_STATUS ReclaimCriticalStore(VOID);

// As ReclaimCriticalStore; CacheReplaced tells whether the store cache holds the compacted image, so a
// caller can undo its own change when the reclaim failed before touching the cache.
[[nodiscard]] EFI_STATUS ReclaimCriticalStoreTracked(BOOLEAN* CacheReplaced);

// What a compaction of the critical store cache would leave, without changing anything: the end of
// the packed record area and the data bottom. Dropped (may be null) is left out as if deleted.
struct CompactedLayout {
  UINT32 RecordEnd;
  INT64 DataBottom;
};
[[nodiscard]] EFI_STATUS PredictCompactedLayout(const VariableRecord* Dropped, CompactedLayout* Layout);
