// SPDX-License-Identifier: BSD-2-Clause-Patent
// The microsecond delay of the mailbox, held to its length on a simulated machine.
#pragma once

#include "sim/sim_platform.h"

// Calibrates the delay (once), then expects delays of 1 ms and 20 ms to last at least their time
// and at most 5 % (and a few polls) more, in the machine's virtual time.
void ExpectDelaysKeepTheirLength(sim::SimPlatform& Platform);
