// SPDX-License-Identifier: BSD-2-Clause-Patent
// Names of the UEFI status codes, for tools and reports.
#pragma once

#include "platform/uefi_types.h"

// "EFI_NOT_FOUND" and so on; null for a value that has no name.
[[nodiscard]] const CHAR8* StatusName(EFI_STATUS Status);
