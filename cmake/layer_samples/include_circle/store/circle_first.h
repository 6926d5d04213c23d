// SPDX-License-Identifier: BSD-2-Clause-Patent
// Joined to src/ by the layer check, with circle_second and circle_third: three units of one layer
// that reach one another through a chain.
#pragma once

#include "store/circle_second.h"
