// SPDX-License-Identifier: BSD-2-Clause-Patent
// A sample for the nodiscard check: a unit whose status function is not [[nodiscard]], so that a caller
// could drop its status unseen. Joined to the core, it must make the check fail, naming the function.
#include "platform/uefi_types.h"

EFI_STATUS SampleStartTransfer(UINT32 Length) { return Length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }
