// SPDX-License-Identifier: BSD-2-Clause-Patent
// A sample for the module-state check: a unit of the driver with a global of its own and no reset for
// it, as a unit added without its line in ResetModuleState would be. The check's sample program joins
// it to the driver's module state, and the check must fail there, naming the global.
#include "platform/uefi_types.h"

UINT32 gSampleLookupCount = 0;
