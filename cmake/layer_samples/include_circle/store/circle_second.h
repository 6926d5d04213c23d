// SPDX-License-Identifier: BSD-2-Clause-Patent
// Includes nothing: the circle runs through its .cpp, which belongs to the same unit.
#pragma once
