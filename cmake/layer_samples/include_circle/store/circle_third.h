// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "store/circle_first.h"
