// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store_write/record_placement.h"

#include "store/store_format.h"

UINT64 RecordLength64(BOOLEAN Authenticated, UINT64 NameSize) {
  // The last term pads the name to a multiple of four: 10 bytes gain 2.
  return GetRecordHeaderSize(Authenticated) + NameSize + ((0 - NameSize) & 3);
}

BOOLEAN PlaceCriticalData(INT64 Bottom, UINT64 DataSize, UINT64 RecordEnd, CriticalPlacement* Placement) {
  if (Placement == nullptr || Bottom < 0 || DataSize > static_cast<UINT64>(Bottom)) return FALSE;
  const UINT64 X = static_cast<UINT64>(Bottom) - DataSize;
  // (-x - 2) mod 4 keeps every data offset even.
  const UINT32 Gap = (~static_cast<UINT32>(X) - 1) & 3;
  // X is tested against Gap first, since X - Gap would otherwise wrap and pass.
  if (X < Gap || X - Gap < RecordEnd) return FALSE;
  Placement->Offset = static_cast<UINT32>(X - Gap);
  Placement->Gap = Gap;
  return TRUE;
}
