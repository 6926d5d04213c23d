// SPDX-License-Identifier: BSD-2-Clause-Patent
/* EDK II's Guid/ImageAuthentication.h on the host: see HostEdk2.h. */
#include "../HostEdk2.h"
