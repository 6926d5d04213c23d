// SPDX-License-Identifier: BSD-2-Clause-Patent
// The two stores, by their index in the descriptor table and in everything kept per store.
#pragma once

#include "platform/uefi_types.h"

constexpr UINT32 kCriticalStore = 0;
constexpr UINT32 kGeneralStore = 1;
constexpr UINTN kStoreCount = 2;
