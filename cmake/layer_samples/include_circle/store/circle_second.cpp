// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "store/circle_second.h"

#include "store/circle_third.h"
