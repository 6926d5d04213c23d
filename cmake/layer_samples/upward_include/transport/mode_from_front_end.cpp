// SPDX-License-Identifier: BSD-2-Clause-Patent
// Joined to src/ by the layer check: a transport file that reads what the front end set up, so that
// the transport would depend on its own caller.
#include "front_end/driver_startup.h"
