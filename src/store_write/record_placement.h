// SPDX-License-Identifier: BSD-2-Clause-Patent
// Where records and their data go: the rules that the write engine places a new record by and that
// the reclaim packs the kept ones by.
#pragma once

#include "platform/uefi_types.h"

// Bytes of a record with a name of NameSize bytes, in 64 bits so that no name size can wrap it.
[[nodiscard]] UINT64 RecordLength64(BOOLEAN Authenticated, UINT64 NameSize);

// Where a block of critical-store data lands below Bottom (the lowest data byte in use, S - 1 in an
// empty area): at an even Offset, with Gap bytes left between the block and Bottom. FALSE when the
// block and its gap do not fit above RecordEnd, the end of the record area they must not overlap.
struct CriticalPlacement {
  UINT32 Offset;
  UINT32 Gap;
};
[[nodiscard]] BOOLEAN PlaceCriticalData(INT64 Bottom, UINT64 DataSize, UINT64 RecordEnd,
                                        CriticalPlacement* Placement);
