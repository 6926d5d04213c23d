// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/store_table.h"

StoreTable gStoreTable = {{nullptr, nullptr}, {nullptr, 0, 0, FALSE}, TRUE};
