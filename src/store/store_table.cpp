// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/store_table.h"

#include "platform/base_lib.h"

namespace {

constexpr StoreTable kStoreTableInitial = {{nullptr, nullptr}, {nullptr, 0, 0, FALSE}, TRUE};

}  // namespace

StoreTable gStoreTable = kStoreTableInitial;

VOID ResetStoreTable(VOID) { ResetInstance(&gStoreTable, kStoreTableInitial); }
