// SPDX-License-Identifier: BSD-2-Clause-Patent
// Which variables of a store image have two live records ("twins"), told by a filter of the hashes of
// their names and GUIDs: a live record whose bit is already set is compared with the records before
// it, so a store of a few hundred variables costs a walk and a few searches.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"

constexpr UINTN kTwinFilterBits = 4096;

struct TwinFilter {
  UINT8 Bits[kTwinFilterBits / 8];
};

// The filter bit of a record's variable, its name size through the guard NameSize.
[[nodiscard]] UINT32 TwinFilterBit(const StoreContext& Context, const VariableRecord* Record, UINT32 NameSize);
[[nodiscard]] BOOLEAN TwinBitSet(const TwinFilter& Filter, UINT32 Bit);
VOID SetTwinBit(TwinFilter* Filter, UINT32 Bit);

// Whether a live record that the walk visits before Until (null: to the end), other than Record
// itself, names Record's variable.
[[nodiscard]] BOOLEAN HasLiveTwin(const StoreContext& Context, const VariableRecord* Record,
                                  const VariableRecord* Until);

// Sets in Twins the bit of every variable of which the walk visits two live records; whether there is
// one. A store that cannot be walked counts as one whose every variable may have a twin.
[[nodiscard]] BOOLEAN FindTwins(StoreHeader* Header, TwinFilter* Twins);
