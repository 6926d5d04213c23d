// SPDX-License-Identifier: BSD-2-Clause-Patent
// Must be rejected: the firmware target has no C++ standard library headers.
#include <vector>

int CountEntries() { return static_cast<int>(std::vector<int>(3).size()); }
