// SPDX-License-Identifier: BSD-2-Clause-Patent
// Loading the driver on the simulated platform, as the SMM core dispatches a fresh image.
#pragma once

#include "platform/uefi_types.h"

namespace sim {

// Returns every module-level instance to its load-time value and calls the image entry point. The
// critical store file name set in gCriticalStoreFileName is kept: it stands for the image built with it.
EFI_STATUS StartDriver();

}  // namespace sim
