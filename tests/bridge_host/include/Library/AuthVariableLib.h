// SPDX-License-Identifier: BSD-2-Clause-Patent
/* EDK II's Library/AuthVariableLib.h on the host: see HostEdk2.h. */
#include "../HostEdk2.h"
